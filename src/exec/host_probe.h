#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "exec/host_settings.h"
#include "exec/winrm_host_check.h"
#include "store/records.h"

// The host test and the OS probe, over SSH or WinRM as a run would reach the host. Neither
// touches a run; each opens and closes its own connections, so any number may run at once.
namespace tess {

struct SshTrust;

/// The host test command for Linux hosts.
inline constexpr char kLinuxTestCommand[] = "echo ok && uname -a";
/// The OS probe command for Linux hosts: kernel name and release on the first line, the
/// distribution's pretty name (quotes removed) on the second when an os-release file exists.
inline constexpr char kLinuxOSCommand[] =
    "uname -sr; (grep -h ^PRETTY_NAME /etc/os-release /usr/lib/os-release 2>/dev/null || true) | "
    "head -1 | cut -d= -f2- | tr -d '\"'";
/// How long the probe gives the SSH set-up.
inline constexpr std::chrono::seconds kProbeSshConnectTimeout{8};

/// Logs in to `host` and runs the test command for its OS: WinRM for Windows hosts whose
/// transport is "winrm", SSH otherwise (through the jump host that `lookup` finds, when the
/// host names one). Remembered keys and certificates live in `dataDir`.
HostTestResult testHost(const Host& host, const std::filesystem::path& dataDir,
                        const HostLookup& lookup = {});

/// Decides whether `host` is "online" or "offline" and reads its OS text; `pause` waits between
/// WinRM attempts (a real sleep when empty).
HostProbeResult probeHost(const Host& host, const std::filesystem::path& dataDir, const ProbePause& pause = {},
                          const HostLookup& lookup = {});

/// The SSH branch of testHost: a 15-second set-up, then the test command for the host's OS.
HostTestResult testHostSSH(const Host& host, const SshTrust& trust, const HostLookup& lookup = {});

/// The SSH branch of probeHost: "offline" only when no connection was made.
HostProbeResult probeHostSSH(const Host& host, const SshTrust& trust, const HostLookup& lookup = {});

/// The OS text of the Linux probe's output: its second line when that is not blank, else its
/// first line, without surrounding white space.
std::string linuxProbeOS(std::string_view output);

}  // namespace tess
