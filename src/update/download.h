#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace tess {

/// Downloads `url` into `dest`, computing the SHA-256 digest while the bytes arrive: the body
/// goes to `dest` + ".part", which becomes `dest` only when its digest equals `expectedSha256`
/// (blanks around it and letter case ignored). A digest that is missing or not 64 hexadecimal
/// digits is refused before anything is fetched. On any failure no ".part" file is left. The
/// error is the operator's message.
Status downloadRelease(const std::string& url, const std::filesystem::path& dest,
                       const std::string& expectedSha256);

}  // namespace tess
