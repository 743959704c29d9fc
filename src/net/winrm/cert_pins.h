#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace tess::winrm {

/// The pin file of a data directory: "<dataDir>/winrm_known_certs".
std::filesystem::path winrmKnownCertsFile(const std::filesystem::path& dataDir);

/// Certificates of WinRM servers that the system's roots do not vouch for, trusted on first use
/// and remembered per "address:port" in one text file of the data directory. Each line holds an
/// address, a blank and "sha256:" followed by the certificate's fingerprint in hexadecimal.
class CertPins {
 public:
  explicit CertPins(std::filesystem::path file) : file_(std::move(file)) {}

  /// True when the certificate is the one remembered for the address, false when the address
  /// has none yet; a different certificate is refused with an operator message.
  Result<bool> check(const std::string& hostPort, const std::string& sha256Hex) const;
  /// Remembers the certificate for the address (after a successful login), unless one was
  /// remembered meanwhile: the same one is fine, a different one is refused as in check.
  Status remember(const std::string& hostPort, const std::string& sha256Hex) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  Result<bool> lookup(const std::string& hostPort, const std::string& pin, std::string& text) const;

  std::filesystem::path file_;
};

}  // namespace tess::winrm
