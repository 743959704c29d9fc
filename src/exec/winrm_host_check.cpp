/*
 * Tests and probes Windows hosts over WinRM. testHostWinRM makes one client and runs the test
 * command once. probeHostWinRM tries the OS command up to three times, pausing before each retry,
 * then runs one fallback command. It reports "online" when a command gives output or the service
 * answered at all, and "offline" otherwise. Pauses go through the caller's ProbePause, so tests
 * need not sleep.
 */
#include "exec/winrm_host_check.h"

#include <cstdio>

#include "core/text.h"
#include "net/winrm/client.h"
#include "net/winrm/commands.h"
#include "exec/host_settings.h"

namespace tess {
namespace {

using namespace std::chrono_literals;

constexpr auto kTestClientTimeout = 30s;
constexpr auto kProbeClientTimeout = 10s;
constexpr auto kProbeCommandLimit = 20s;
constexpr auto kProbePause = 1200ms;

}  // namespace

// Text without a line feed is taken whole; "Windows\r\nmore" gives "Windows".
std::string probeFirstLine(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(trimSpace(line));
}

HostTestResult testHostWinRM(const Host& host, const std::filesystem::path& pinFile) {
  auto client = winrmClientTimeout(winrmConfigOf(host, kTestClientTimeout, pinFile));
  if (!client) return {"", client.error(), ""};
  WinrmRunResult r = winrmRun({}, std::nullopt, **client, kWindowsTestCommand);
  // The login method is set only when the command succeeded; a failed client gives empty output
  // and method.
  return {std::string(trimSpace(r.output)), r.status, r.status ? "密码" : ""};
}

HostProbeResult probeHostWinRM(const Host& host, const std::filesystem::path& pinFile,
                               const ProbePause& pause) {
  bool reached = false;
  std::string lastErr;
  // A client that cannot be made does not mark the host as reached; its message just becomes
  // lastErr.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) pause(kProbePause);
    auto client = winrmClientTimeout(winrmConfigOf(host, kProbeClientTimeout, pinFile));
    if (!client) {
      lastErr = client.error().message;
      continue;
    }
    WinrmRunResult r =
        winrmRun({}, winrm::Clock::now() + kProbeCommandLimit, **client, kWindowsOSCommand);
    if (!r.status) {
      lastErr = r.status.error().message;
      // Errors that winrmDialErr does not flag came after the service answered, so the host counts
      // as reached.
      if (!winrmDialErr(r.status.error())) reached = true;
      continue;
    }
    std::string out(trimSpace(r.output));
    if (!out.empty()) return {"online", probeFirstLine(out), r.output, "密码"};
    lastErr = "探测无输出 (exit=" + std::to_string(r.exitCode) + ")";
    // Empty output still means the command ran, so the host counts as reached.
    reached = true;
  }

  // The fallback uses the same time limits, and its errors never replace lastErr from the loop.
  pause(kProbePause);
  if (auto client = winrmClientTimeout(winrmConfigOf(host, kProbeClientTimeout, pinFile))) {
    WinrmRunResult r =
        winrmRun({}, winrm::Clock::now() + kProbeCommandLimit, **client, kWinrmFallbackCommand);
    if (!r.status) {
      if (!winrmDialErr(r.status.error())) reached = true;
    } else {
      std::string out(trimSpace(r.output));
      if (!out.empty()) return {"online", probeFirstLine(out), r.output, "密码"};
      reached = true;
    }
  }
  return {reached ? "online" : "offline", "", lastErr, ""};
}

}  // namespace tess
