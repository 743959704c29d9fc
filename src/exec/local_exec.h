#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "exec/executor.h"
#include "platform/process.h"

namespace tess {

/// The interpreter a local script of `lang` for `os` runs under (searched on the path), or
/// nothing when the combination has none. PowerShell is not in the table: it runs by its
/// full path (see localCommand).
std::optional<std::string> localInterpreter(const std::string& lang, const std::string& os);

/// The process environment: `base` ("NAME=value") without the names that `extra` sets,
/// followed by every entry of `extra` whose value is not empty. With `foldCase` names that
/// differ only in letter case count as one.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const StrMap& extra,
                                  bool foldCase);

/// Everything about the child of a local run but its environment: the program, its arguments
/// (the script's path first, then the split argument line) and the working folder, which is
/// `scriptsDir` itself. `systemRoot` locates Windows PowerShell. The errors are the
/// operator's messages.
Result<ProcessSpec> localCommand(const std::filesystem::path& scriptsDir, const Script& script,
                                 const RunRequest& req, const std::string& systemRoot);

/// Runs a catalog script as a child process of this program (target "local").
ExecResult execLocal(const ExecCall& call);

}  // namespace tess
