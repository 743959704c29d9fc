/*
 * Parses the command line into Flags using a fixed table of known flags, and prints the same table
 * as usage text. parseFlags walks the arguments in order and looks each name up in the table. It
 * reads a boolean from an optional "=value", or a text value from "=value" or the next argument.
 * The first bad argument ends parsing with a message.
 */
#include "app/flags.h"

#include <optional>

namespace tess {
namespace {

enum class Kind { Text, Boolean };

struct FlagDef {
  const char* name;
  Kind kind;
  const char* defaultText;  // as shown in the usage; "" shows no default
  const char* help;
};

// Sorted by name, the order of the usage text.
constexpr FlagDef kDefs[] = {
    {"addr", Kind::Text, "\"127.0.0.1:50001\"", "监听地址"},
    {"data", Kind::Text, "", "数据目录（默认 exe 目录下 data/，与启动位置无关）"},
    {"no-tray", Kind::Boolean, "", "不显示托盘图标（无界面后台运行）"},
    {"open", Kind::Boolean, "true", "启动后打开浏览器"},
};

const FlagDef* findDef(const std::string& name) {
  for (const auto& d : kDefs)
    if (name == d.name) return &d;
  return nullptr;
}

// Only these spellings are accepted. "yes", "on" or a mixed case such as "tRUE" give nullopt,
// which parseFlags reports as a parse error.
std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return std::nullopt;
}

// A text flag passes false for b and a boolean flag passes empty text; each field reads only the
// argument it uses.
void assign(Flags& f, const std::string& name, const std::string& text, bool b) {
  if (name == "addr") f.addr = text;
  if (name == "data") f.data = text;
  if (name == "open") f.open = b;
  if (name == "no-tray") f.noTray = b;
}

FlagParse bad(std::string msg) {
  FlagParse p;
  p.outcome = FlagOutcome::Bad;
  p.error = std::move(msg);
  return p;
}

}  // namespace

FlagParse parseFlags(const std::vector<std::string>& args) {
  FlagParse out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(dashes);
    // After the dashes, the name must not start with '-' or '=', so "---x" and "-=x" are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + s);
    std::optional<std::string> value;
    // The split is at the first '=' only, so "-data=a=b" gives the name "data" and the value
    // "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = findDef(name);
    if (!def) {
      if (name == "h" || name == "help") {
        out.outcome = FlagOutcome::Help;
        return out;
      }
      return bad("flag provided but not defined: -" + name);
    }
    if (def->kind == Kind::Boolean) {
      bool b = true;
      if (value) {
        auto parsed = parseBool(*value);
        if (!parsed)
          return bad("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
        b = *parsed;
      }
      assign(out.flags, name, "", b);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      // The next argument is taken even when it starts with '-', so "-addr -open" sets addr to
      // "-open".
      value = args[++i];
    }
    assign(out.flags, name, *value, false);
  }
  return out;
}

std::string usageText(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& d : kDefs) {
    out += "  -";
    out += d.name;
    if (d.kind == Kind::Text) out += " string";
    out += "\n    \t";
    out += d.help;
    if (*d.defaultText) {
      out += " (default ";
      out += d.defaultText;
      out += ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace tess
