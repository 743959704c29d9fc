#pragma once

#include <string_view>
#include <vector>

#include "store/records.h"

namespace tess {

// Secret parameters: a script declares a parameter `secret` when its value is a password. Such
// a value travels to the script in its environment only; every record that keeps it (run
// records, listings, packages, backups) shows the mask instead, and schedules keep it protected
// at rest as host passwords are.

/// True when `name` is a parameter of `script` marked secret. Environment names are compared
/// without regard to case, as Windows treats them.
bool isSecretParam(const Script& script, std::string_view name);

/// `env` with the non-empty value of every secret parameter of `script` replaced by the mask.
StrMap maskSecretEnv(const Script& script, StrMap env);

/// The script with `id` in `scripts`, or null.
const Script* findScript(const std::vector<Script>& scripts, std::string_view id);

/// Masks the secret values of every run and schedule whose script is in `scripts`; records of
/// scripts that are gone stay as they are.
void maskRunSecrets(const std::vector<Script>& scripts, std::vector<Run>& runs);
void maskScheduleSecrets(const std::vector<Script>& scripts, std::vector<Schedule>& scheds);

}  // namespace tess
