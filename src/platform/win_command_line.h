#pragma once

// How a program, its arguments and its environment are written for Windows process creation.
// Plain text work, kept apart from the Win32 calls so that it builds and is tested everywhere.
// Texts are UTF-8; the Windows side widens them as a whole.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tess {

/// `arg` written so that CommandLineToArgvW and the C runtime read it back unchanged: as it
/// is when it holds no blank, tab, line break or double quote; otherwise in double quotes,
/// with backslashes doubled before a quote and at the end, and each quote escaped.
std::string quoteWindowsArg(std::string_view arg);

/// The command line for `program` and `args`: the program in double quotes (the first word
/// is read without escapes, and Windows file names hold no quote), then each argument quoted
/// by `quoteWindowsArg`. Fails for a NUL in any argument or a double quote in the program.
Result<std::string> windowsCommandLine(const std::string& program,
                                       const std::vector<std::string>& args);

/// True when `program` is a batch file (".bat" or ".cmd", any letter case): Windows runs it
/// through cmd.exe, which reads the line by its own rules.
bool isBatchFile(const std::filesystem::path& program);

/// The command line that runs the batch file `script` with `args` under `cmdExe`
/// ("cmd.exe /d /e:ON /v:OFF /s /c \"...\""). cmd.exe has no escape for a double quote or
/// for "%" inside quotes, so arguments holding a double quote, "%", a line break or NUL are
/// refused rather than let them change what runs.
Result<std::string> batchCommandLine(const std::string& cmdExe, const std::string& script,
                                     const std::vector<std::string>& args);

/// The environment block for CreateProcess (Unicode form before widening): each "NAME=value"
/// entry followed by NUL, sorted by name without regard to letter case, with a final NUL.
/// Of entries whose names differ only in letter case, the last one wins. Fails for a NUL
/// inside an entry or an entry without a name.
Result<std::string> windowsEnvironmentBlock(const std::vector<std::string>& entries);

/// The program's extensions Windows tries, from a PATHEXT value (".COM;.EXE;.BAT;.CMD" when
/// empty), lower-cased.
std::vector<std::string> programExtensions(const std::string& pathext);

/// Looks `name` up the way Windows process creation should: an absolute path is taken as it
/// stands, a relative one holding a separator is refused (it would resolve against the
/// working folder); otherwise each absolute entry of `searchPath` (split at `separator`,
/// surrounding double quotes removed) is tried in turn. A name whose extension is one of
/// `extensions` is tried as it is, any other with each extension appended. `isFile` says
/// whether a candidate exists. Empty and relative entries are skipped, so that nothing runs
/// from the current folder. An empty path when nothing is found.
std::filesystem::path searchProgram(
    const std::string& name, const std::string& searchPath, char separator,
    const std::vector<std::string>& extensions,
    const std::function<bool(const std::filesystem::path&)>& isFile);

}  // namespace tess
