#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace tess {

/// One local terminal program found on this machine.
struct ConsoleTool {
  /// "xshell", "moba" or "wt" on Windows; the program's own name on Linux ("gnome-terminal").
  std::string id;
  /// What the page shows: "Xshell", "MobaXterm", "Windows Terminal", "GNOME Terminal", ...
  std::string name;
  /// The full path of the program's executable (never sent to the page).
  std::filesystem::path path;
};

/// Where local programs are looked for. The platform fills it from the environment; tests point
/// it at fake installation folders.
struct ToolSearch {
  /// Windows: the program roots, ProgramFiles then ProgramFiles(x86); empty entries are skipped.
  std::vector<std::filesystem::path> programRoots;
  /// The executable search path in this platform's form (PATH).
  std::string searchPath;
  /// Windows: the system root holding System32\mstsc.exe (SystemRoot).
  std::filesystem::path systemRoot;
};

/// The search places of this process's environment.
ToolSearch toolSearchFromEnvironment();

/// The local terminal programs installed now, in this platform's order. Detection problems only
/// leave a program out.
std::vector<ConsoleTool> detectConsoleTools(const ToolSearch& where);

/// Xshell, MobaXterm and Windows Terminal below the Windows program roots and on the search path
/// (entries separated by ";"), in that order. Used by the Windows side; plain file look-ups.
std::vector<ConsoleTool> detectWindowsConsoleTools(const ToolSearch& where);

/// The desktop terminal emulators on the search path (entries separated by ":"): GNOME Terminal,
/// Konsole, Xfce Terminal, MATE Terminal, XTerm, then the desktop's default terminal unless it is
/// one of those. Used by the Linux side.
std::vector<ConsoleTool> detectLinuxTerminals(const ToolSearch& where);

/// The first executable file named `name` in the directories of `searchPath` split at
/// `separator`; an empty path when there is none.
std::filesystem::path findOnSearchPath(const std::string& name, const std::string& searchPath,
                                       char separator);

/// Where a terminal program's SSH client should log in.
struct ConsoleTarget {
  std::string user;
  std::string addr;
  int port = 22;
};

/// How the terminal's SSH client logs in besides the password it asks for itself.
struct ConsoleLogin {
  /// A private key file written for this launch, readable by the user alone (ssh -i); empty
  /// for none. The key's text itself never goes on a command line.
  std::string keyFile;
  /// Log in with the agent of the terminal's environment (IdentityAgent=SSH_AUTH_SOCK).
  bool agent = false;
  /// The jump host (ssh -J); an empty address for none.
  std::string jumpUser;
  std::string jumpAddr;
  int jumpPort = 22;
};

/// Refuses a user or address (of the target or its jump host) that a command line or command
/// text would read as something else (a leading "-", blanks, control characters, quotes or
/// shell characters), and a key file path that a command text could not hold.
Status checkConsoleTarget(const ConsoleTarget& target, const ConsoleLogin& login = {});

/// Whether the program with id `toolId` can be handed a key file and a jump host.
bool consoleToolTakesKeys(const std::string& toolId);

/// The arguments (after the program itself) that open an SSH login to `target` in the program
/// with id `toolId`; the password and passphrase are never among them. On Linux, a key file is
/// removed by the terminal's shell once ssh ends.
std::vector<std::string> consoleToolArgs(const std::string& toolId, const ConsoleTarget& target,
                                         const ConsoleLogin& how = {});

/// `text` escaped as URL user information ("a@b" gives "a%40b").
std::string escapeUserInfo(const std::string& text);

/// Starts `tool` with `args` as a detached process that outlives this one; its process id.
Result<long> startConsoleTool(const ConsoleTool& tool, const std::vector<std::string>& args);

/// What starting Remote Desktop did.
struct RdpLaunch {
  /// True when the password was handed to the client (stored for it on Windows).
  bool cred = false;
  /// The client's process id.
  long pid = 0;
  /// How the password travelled, for the answer ("" when nothing was handed over).
  std::string note;
};

/// The name of this platform's Remote Desktop client in messages: "mstsc" or "xfreerdp".
const char* rdpClientName();

/// Starts the Remote Desktop client for `addr` as `user` without waiting for it, handing
/// `password` (when not empty) over in memory: the Credential Manager on Windows, the client's
/// standard input on Linux; never an argument or a file.
Result<RdpLaunch> startRemoteDesktop(const ToolSearch& where, const std::string& addr,
                                     const std::string& user, const std::string& password);

}  // namespace tess
