#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "store/records.h"

namespace tess {

/// The script language a file name stands for: "api", "bash", "python", "playwright",
/// "groovy", or "powershell" for every other name.
std::string langByExt(std::string_view file);

/// Checks that the language is known, that the file name fits it and that bash targets Linux
/// and PowerShell Windows; the error is the operator's message.
Status validateLang(const std::string& lang, std::string_view file, const std::string& os);

/// The operator's message refusing `file` to a script because `owner` uses it already.
std::string fileTakenMessage(const std::string& file, const Script& owner);

}  // namespace tess
