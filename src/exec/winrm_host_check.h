#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "store/records.h"

// The WinRM branches of the host test and the OS probe, for Windows hosts whose transport is
// "winrm". The SSH branches and the dispatch between them live with testHost and probeHost.
namespace tess {

/// The part of `text` before its first line feed, without trailing carriage returns and
/// surrounding white space.
std::string probeFirstLine(std::string_view text);

/// Output and error of a host test.
struct HostTestResult {
  std::string output;
  Status status;
  std::string method;  // the login method that got in ("私钥", "密码", …); "" when none did
};

/// Status ("online" or "offline"), OS text and detail of a probe.
struct HostProbeResult {
  std::string status;
  std::string os;
  std::string detail;
  std::string method;  // the login method that got in; "" when none did
};

/// Waits between probe attempts; tests pass one that only counts.
using ProbePause = std::function<void(std::chrono::milliseconds)>;

/// Logs in over WinRM (30-second client time-out) and runs the Windows test command; the output
/// with surrounding white space removed and the command's error.
HostTestResult testHostWinRM(const Host& host, const std::filesystem::path& pinFile);

/// Probes a WinRM host: three attempts of the OS command (10-second client time-out, 20 seconds
/// per command, 1.2-second pauses), then "ver"; "offline" only when the service was never reached.
HostProbeResult probeHostWinRM(const Host& host, const std::filesystem::path& pinFile,
                               const ProbePause& pause);

}  // namespace tess
