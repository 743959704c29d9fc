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

/// The start of the Linux remote working folder's name; the login account's numeric user id
/// completes it. A folder of the account's own: in a folder shared by every account, whoever
/// made it first could refuse the others' uploads or swap their scripts before they run.
inline constexpr char kLinuxRemoteDirPrefix[] = "/tmp/tessaline-";

/// The exit status of a Linux folder, upload or run command that found the working folder not
/// safe: a symbolic link, a non-folder, owned by another account, or writable by others.
inline constexpr int kUnsafeFolderStatus = 86;

/// The Linux working folder of the account with numeric user id `uid`.
std::string linuxRemoteDir(std::string_view uid);

/// Whether `text` (surrounding white space removed) is a Linux working folder name, that is
/// kLinuxRemoteDirPrefix and a user id; returns the name, or "" when it is not one.
std::string parseLinuxRemoteDir(std::string_view text);

/// The remote working folder of a Windows host.
std::string windowsRemoteDir();

/// Where a catalog file lands in the working folder `folder` of a host of `os`: the folder and
/// the file's base name.
std::string remotePath(std::string_view folder, std::string_view os, std::string_view catalogPath);

/// The message for a working folder that failed the safety check.
std::string unsafeFolderMessage(std::string_view folder);

/// `text` as one POSIX shell word in single quotes, a quote inside written as '\''.
std::string shellQuote(std::string_view text);

/// `text` as one POSIX shell word: unchanged when every character is one the shell takes
/// literally, else shellQuote(text). Plain file names therefore keep their bare form.
std::string shellWord(std::string_view text);

/// `text` for a PowerShell single-quoted string: every quote doubled (psSingleQuoted).
std::string psQuoteDoubled(std::string_view text);

/// The command that makes the remote working folder of a host of `os`. On Linux hosts it prints
/// the folder's name (for the login account), makes it private to the account when missing, and
/// exits with kUnsafeFolderStatus when the folder found fails the safety check.
std::string sshMkdirCommand(std::string_view os);

/// The command that writes its standard input to `path`: on Linux hosts, after the safety check
/// of the folder holding `path`, into ".upload-<tmpTag>" beside it first, then renamed over
/// `path`, so that a run still reading the old file (bash reads its script as it goes) never
/// sees it emptied; Set-Content on Windows hosts.
std::string sshUploadCommand(std::string_view path, bool windows, std::string_view tmpTag);

/// The line the Linux folder-and-upload command prints once the folder passed its check.
inline constexpr std::string_view kFolderReadyLine = "tessaline-folder-ready";
/// The Linux folder command and the upload of the command's input to `baseName` in that folder
/// as one command: a run's first file costs the host one shell instead of two. Its output is
/// the folder command's, then kFolderReadyLine once the folder passed its check; a failure
/// after that line is the upload's (exit 1, its complaint on standard error).
std::string sshMkdirUploadCommand(std::string_view baseName, std::string_view tmpTag);

/// The interpreter a Linux host runs `language` with, or nothing when it has none.
std::optional<std::string> linuxInterpreter(std::string_view language);

/// Refuses environment names with a non-empty value that are not shell identifiers (letters,
/// digits and "_", not starting with a digit): the names go into the remote command line bare.
Status checkEnvNames(const StrMap& env);

/// The Linux command of a run: enter the working folder `folder` after its safety check, strip
/// carriage returns at line ends from the script file, then, in a process group of its own
/// whose id is written to the file `pidFile` in the folder while it runs, export the non-empty
/// `env` entries and run the script under `interpreter` with the argument line, which the login
/// shell parses. The exit status is the script's (128 plus the signal when one ended it).
/// With `envFile` (a file in `folder` holding linuxEnvFile's text) the values are read from it,
/// and it is removed, before the script starts.
std::string linuxRunCommand(std::string_view folder, const StrMap& env, std::string_view interpreter,
                            std::string_view baseName, std::string_view args, std::string_view pidFile,
                            std::string_view envFile = {});

/// The non-empty `env` entries as shell lines that export them, for a file the run reads.
std::string linuxEnvFile(const StrMap& env);

/// The command that ends the process group of a run started by linuxRunCommand with the same
/// `folder` and `pidFile`: SIGTERM, then SIGKILL to what is left after a short grace. It waits
/// a moment for the file when the run is just starting, and does nothing when there is none.
std::string linuxStopCommand(std::string_view folder, std::string_view pidFile);

}  // namespace tess
