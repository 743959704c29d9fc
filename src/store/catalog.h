#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "store/records.h"

namespace tess {

/// The script language a file name stands for: "api", "bash", "python", "playwright",
/// "groovy", or "powershell" for every other name.
std::string langByExt(std::string_view file);

/// The language `script` runs as: its declared `lang`, or when that is empty the one its file
/// name stands for. Every place that picks an executor or a check by language asks this.
std::string effectiveLang(const Script& script);

/// Writes the effective language into an empty `lang`, and into an empty `os` the system that
/// language runs on: Linux for bash, Windows for every other language.
void fillLangAndOS(Script& script);

/// Checks that the language is known, that the file name fits it and that bash targets Linux
/// and PowerShell Windows; the error is the operator's message.
Status validateLang(const std::string& lang, std::string_view file, const std::string& os);

/// The operator's message refusing `file` to a script because `owner` uses it already.
std::string fileTakenMessage(const std::string& file, const Script& owner);

}  // namespace tess
