/*
 * Masks secret parameter values in the environments of run and schedule records. findScript
 * locates each record's script by id, and maskSecretEnv walks the record's environment.
 * isSecretParam decides for each name by a case-insensitive match against the parameters marked
 * secret.
 */
#include "store/secret_params.h"

#include <algorithm>

#include "core/text.h"
#include "store/store.h"

namespace tess {

bool isSecretParam(const Script& script, std::string_view name) {
  return std::any_of(script.params.begin(), script.params.end(),
                     [&](const Param& p) { return p.secret && equalsNoCase(p.name, name); });
}

StrMap maskSecretEnv(const Script& script, StrMap env) {
  // Empty values stay empty rather than masked; with PW secret, {PW:"", pw:"x"} becomes {PW:"",
  // pw:"******"}.
  for (auto& [name, value] : env)
    if (!value.empty() && isSecretParam(script, name)) value = std::string(kPasswordMask);
  return env;
}

const Script* findScript(const std::vector<Script>& scripts, std::string_view id) {
  for (const Script& s : scripts)
    if (s.id == id) return &s;
  return nullptr;
}

void maskRunSecrets(const std::vector<Script>& scripts, std::vector<Run>& runs) {
  for (Run& r : runs)
    if (const Script* s = findScript(scripts, r.scriptId)) r.env = maskSecretEnv(*s, std::move(r.env));
}

void maskScheduleSecrets(const std::vector<Script>& scripts, std::vector<Schedule>& scheds) {
  for (Schedule& sc : scheds)
    if (const Script* s = findScript(scripts, sc.scriptId)) sc.env = maskSecretEnv(*s, std::move(sc.env));
}

}  // namespace tess
