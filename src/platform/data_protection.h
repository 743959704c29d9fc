#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tess {

/// Marks a protected secret in record files; a stored value without it is plain text.
inline constexpr std::string_view kProtectedPrefix = "enc:v1:";

/// True when `stored` is in the protected form rather than plain text.
bool isProtectedSecret(std::string_view stored);

/// The platform's per-user data-protection service, used for passwords at rest.
/// Implementations are safe to use from several threads at once.
class DataProtector {
 public:
  virtual ~DataProtector() = default;

  /// The protected text form of `plain`: kProtectedPrefix followed by base64 text.
  virtual Result<std::string> protectSecret(std::string_view plain) = 0;

  /// The plain text of a protected value; fails for damaged text or another user's key.
  virtual Result<std::string> unprotectSecret(std::string_view stored) = 0;

  /// Where the key lives, for the operator's messages: the key file's path, or the name of
  /// the platform's per-user key store.
  virtual std::string keyLocation() const = 0;
};

/// The current user's protector. `keyFile` replaces the per-user key location where the
/// platform keeps its own key (Linux); empty means the user's default location.
std::shared_ptr<DataProtector> newDataProtector(const std::filesystem::path& keyFile = {});

}  // namespace tess
