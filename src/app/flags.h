#pragma once

#include <string>
#include <vector>

namespace tess {

/// The command line's settings.
struct Flags {
  std::string addr = "127.0.0.1:50001";
  std::string data;
  bool open = true;
  bool noTray = false;
};

/// What the command line asks for.
enum class FlagOutcome { Run, Help, Bad };

struct FlagParse {
  FlagOutcome outcome = FlagOutcome::Run;
  Flags flags;
  /// The parser's message when `outcome` is Bad.
  std::string error;
};

/// Parses the arguments after the program name: "-name" or "--name", the value joined by "="
/// or given as the next argument; a boolean flag alone means true. Parsing stops at the first
/// argument that is not a flag (or after "--"); the rest is ignored. "-h"/"-help" ask for help.
FlagParse parseFlags(const std::vector<std::string>& args);

/// The usage text: each flag with its help text and default.
std::string usageText(const std::string& program);

}  // namespace tess
