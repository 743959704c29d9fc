#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "store/records.h"

// The command texts the SSH executor sends to managed hosts. Pure string builders: the texts are
// what the hosts' shells parse, so they stay exactly as they are; the Windows run command and
// its PowerShell statement are shared with WinRM (net/winrm/commands.h).
namespace tess {

/// The Linux remote working folder.
inline constexpr char kLinuxRemoteDir[] = "/tmp/tessaline";

/// The remote working folder of a host: the Windows folder for "windows", the Linux one otherwise.
std::string remoteDir(std::string_view os);

/// Where a catalog file lands on a host of `os`: the working folder and the file's base name.
std::string remotePath(std::string_view os, std::string_view catalogPath);

/// `text` as one POSIX shell word in single quotes, a quote inside written as '\''.
std::string shellQuote(std::string_view text);

/// `text` as one POSIX shell word: unchanged when every character is one the shell takes
/// literally, else shellQuote(text). Plain file names therefore keep their bare form.
std::string shellWord(std::string_view text);

/// `text` for a PowerShell single-quoted string: every quote doubled (psSingleQuoted).
std::string psQuoteDoubled(std::string_view text);

/// The command that makes the remote working folder of a host of `os`.
std::string sshMkdirCommand(std::string_view os);

/// The command that writes its standard input to `path`: on Linux hosts into ".upload-<tmpTag>"
/// beside it first, then renamed over `path`, so that a run still reading the old file (bash reads its
/// script as it goes) never sees it emptied; Set-Content on Windows hosts.
std::string sshUploadCommand(std::string_view path, bool windows, std::string_view tmpTag);

/// The interpreter a Linux host runs `language` with, or nothing when it has none.
std::optional<std::string> linuxInterpreter(std::string_view language);

/// Refuses environment names with a non-empty value that are not shell identifiers (letters,
/// digits and "_", not starting with a digit): the names go into the remote command line bare.
Status checkEnvNames(const StrMap& env);

/// The Linux command of a run: enter the working folder, strip carriage returns at line ends
/// from the script file, export the non-empty `env` entries, and run the script under
/// `interpreter` with the argument line, which the remote shell parses.
std::string linuxRunCommand(const StrMap& env, std::string_view interpreter,
                            std::string_view baseName, std::string_view args);

}  // namespace tess
