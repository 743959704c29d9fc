#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// The command texts sent to Windows hosts, over WinRM and over SSH alike. Pure string builders:
// the texts are the remote hosts' interface and must stay exactly as they are.
namespace tess {

/// The remote working folder on Windows hosts.
inline constexpr char kWindowsRemoteDir[] = "C:\\Windows\\Temp\\tessaline";
/// The host test command for Windows hosts.
inline constexpr char kWindowsTestCommand[] =
    "powershell -NoProfile -Command \"echo ok; [System.Environment]::OSVersion.VersionString\"";
/// The OS probe command for Windows hosts.
inline constexpr char kWindowsOSCommand[] =
    "powershell -NoProfile -Command \"$o=Get-CimInstance Win32_OperatingSystem; Write-Output "
    "($o.Caption.Trim() + ' ' + $o.Version)\"";
/// The OS probe's fallback over WinRM.
inline constexpr char kWinrmFallbackCommand[] = "ver";
/// Characters of base64 text per upload command; a multiple of 4, so every piece decodes alone.
inline constexpr size_t kUploadPieceChars = 6000;

/// `text` for the inside of a PowerShell single-quoted string: every quote character that
/// PowerShell would end the string at (the ASCII one and U+2018 to U+201B) written twice.
std::string psSingleQuoted(std::string_view text);

/// The last element of a catalog path split at "/": "." for an empty path, trailing slashes
/// ignored, "/" for a path of slashes only.
std::string remoteBaseName(std::string_view catalogPath);

/// The remote path of a catalog file in the Windows working folder.
std::string windowsRemotePath(std::string_view catalogPath);

/// The PowerShell statement that runs `file` with the argument line for `language`
/// ("powershell", "python", "groovy", "playwright"); empty for other languages.
std::string winrmInner(std::string_view language, std::string_view file, std::string_view args);

/// The PowerShell text of a run: the UTF-8 output setting, the "$env:" assignments of the
/// non-empty `env` entries as single-quoted literals (quotes doubled), then the winrmInner
/// statement, whose argument line PowerShell parses.
std::string windowsRunScript(const std::map<std::string, std::string>& env,
                             std::string_view language, std::string_view file,
                             std::string_view args);

/// The command line that has PowerShell run `script` given as -EncodedCommand (base64 of its
/// UTF-16LE text), so that no command shell between the caller and PowerShell parses it.
std::string powershellEncoded(std::string_view script);

/// The Windows command of a run: powershellEncoded(windowsRunScript(...)).
std::string windowsRunCommand(const std::map<std::string, std::string>& env,
                              std::string_view language, std::string_view file,
                              std::string_view args);

/// The PowerShell command that makes a folder (and its parents) on a Windows host; a quote in
/// the folder is doubled so it stays inside its single-quoted string.
std::string windowsMkdirCommand(std::string_view folder);

/// Whether a file name can stand inside the -Command "…" texts of the upload commands: cmd.exe
/// parses those first, and a double quote ends the quoted text, a percent sign may expand a
/// variable, a control character may end the line.
bool windowsCommandSafeName(std::string_view name);

/// The PowerShell command that prints the SHA-256 of the file at `path` in hexadecimal, to
/// check that an upload arrived whole.
std::string winrmDigestCommand(std::string_view path);

/// The base64 pieces of an upload: at most kUploadPieceChars each; one empty piece for no content.
std::vector<std::string> uploadPieces(std::string_view content);

/// The PowerShell command that writes one decoded piece to `path`: "Create" for the first
/// piece (creates or empties the file), "Append" for the others. Quotes in the path are doubled.
std::string winrmUploadCommand(std::string_view piece, std::string_view path, bool first);

}  // namespace tess
