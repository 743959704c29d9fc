#pragma once

#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "store/records.h"

namespace tess {

/// The largest number of backups kept on the server; 0 or less means the default of 10.
inline constexpr int64_t kMaxKeep = 100;

/// True when `url` reads as an http or https address with a host.
bool validCloudURL(std::string_view url);

/// The settings as the operator sent them, made ready to save: the address trimmed and
/// checked, the folder with "/" separators and no slash at either end, the user trimmed and
/// `keep` within 1 to 100 (0 or less becomes 10). The error is the operator's message.
Result<CloudBackup> cleanCloudSettings(CloudBackup c);

/// The settings as the page sees them, keys sorted: the password only as `hasPassword`.
Json cloudInfoJson(const CloudBackup& c);

}  // namespace tess
