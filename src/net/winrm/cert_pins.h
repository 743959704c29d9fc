#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace tess::winrm {

/// Certificates of WinRM servers that the system's roots do not vouch for, trusted on first use
/// and remembered per "address:port" in one text file of the data directory. Each line holds an
/// address, a blank and "sha256:" followed by the certificate's fingerprint in hexadecimal.
class CertPins {
 public:
  explicit CertPins(std::filesystem::path file) : file_(std::move(file)) {}

  /// Accepts the certificate when it matches the remembered one, or remembers it when the
  /// address has none yet; refuses a different certificate with an operator message.
  Status check(const std::string& hostPort, const std::string& sha256Hex) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace tess::winrm
