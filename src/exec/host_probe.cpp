/*
 * Tests and probes hosts. overWinRM picks WinRM or SSH. On the SSH path, the endpoint is resolved
 * together with any jump host, the connection is made with a timeout, an OS-specific command is
 * run, and the outcome is packed into a result struct. A probe reports "offline" only when no
 * connection could be made; any failure after login is still "online".
 */
#include "exec/host_probe.h"

#include <thread>

#include "core/text.h"
#include "exec/ssh_exec.h"
#include "net/ssh_client.h"
#include "net/winrm/cert_pins.h"
#include "net/winrm/commands.h"
#include "platform/utf8_paths.h"

namespace tess {
namespace {

// The dispatch of runs: WinRM only for Windows hosts that ask for it.
bool overWinRM(const Host& host) { return host.os == "windows" && host.transport == "winrm"; }

}  // namespace

// For "Linux 5.15.0\nUbuntu 22.04 LTS\n" the result is "Ubuntu 22.04 LTS". With a single line, or
// a blank second line, the trimmed first line is used.
std::string linuxProbeOS(std::string_view output) {
  std::string_view text = output;
  size_t nl = text.find('\n');
  std::string first(trimSpace(text.substr(0, nl)));
  if (nl == std::string_view::npos) return first;
  std::string_view rest = text.substr(nl + 1);
  std::string second(trimSpace(rest.substr(0, rest.find('\n'))));
  return second.empty() ? first : second;
}

HostTestResult testHostSSH(const Host& host, const SshTrust& trust, const HostLookup& lookup) {
  auto endpoint = sshEndpointOf(host, lookup);
  // The result carries, in order, the output, the error and the login method used; the method
  // stays empty until a connection exists.
  if (!endpoint) return {"", endpoint.error(), ""};
  auto client = SshClient::connect(*endpoint, trust, kSshExecConnectTimeout);
  if (!client) return {"", client.error(), ""};
  auto r = (*client)->run(host.os == "windows" ? kWindowsTestCommand : kLinuxTestCommand);
  // A command that fails still reports the login method, since the connection was already made.
  if (!r) return {"", r.error(), (*client)->authUsed()};
  return {std::string(trimSpace(r->combined)), r->exitError(), (*client)->authUsed()};
}

HostProbeResult probeHostSSH(const Host& host, const SshTrust& trust, const HostLookup& lookup) {
  auto endpoint = sshEndpointOf(host, lookup);
  // Endpoint errors, such as a port out of range or a missing jump host, also count as "offline".
  if (!endpoint) return {"offline", "", endpoint.error().message, ""};
  auto client = SshClient::connect(*endpoint, trust, kProbeSshConnectTimeout);
  if (!client) return {"offline", "", client.error().message, ""};
  // From here on the host answered: whatever goes wrong, it is online.
  const std::string method = (*client)->authUsed();
  const bool windows = host.os == "windows";
  auto r = (*client)->run(windows ? kWindowsOSCommand : kLinuxOSCommand);
  if (!r) return {"online", "", r.error().message, method};
  std::string out(trimSpace(r->combined));
  if (out.empty()) {
    Status st = r->exitError();
    // With empty output, the third field holds the command's exit error message, or stays empty
    // when the command succeeded.
    return {"online", "", st ? "" : st.error().message, method};
  }
  // A Windows host's OS text is its first output line, and a Linux host's text comes from
  // linuxProbeOS; the full trimmed output goes in the third field.
  return {"online", windows ? probeFirstLine(out) : linuxProbeOS(out), out, method};
}

HostTestResult testHost(const Host& host, const std::filesystem::path& dataDir, const HostLookup& lookup) {
  // Remembered WinRM certificates and SSH host keys are both kept in files under dataDir.
  if (overWinRM(host)) return testHostWinRM(host, winrm::winrmKnownCertsFile(dataDir));
  return testHostSSH(host, SshTrust{sshKnownHostsFile(utf8FromPath(dataDir))}, lookup);
}

HostProbeResult probeHost(const Host& host, const std::filesystem::path& dataDir, const ProbePause& pause,
                          const HostLookup& lookup) {
  if (overWinRM(host)) {
    // When no pause is given, a real sleep is used between WinRM attempts.
    ProbePause wait = pause ? pause : ProbePause([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    return probeHostWinRM(host, winrm::winrmKnownCertsFile(dataDir), wait);
  }
  return probeHostSSH(host, SshTrust{sshKnownHostsFile(utf8FromPath(dataDir))}, lookup);
}

}  // namespace tess
