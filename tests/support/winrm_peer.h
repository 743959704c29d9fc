#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"

namespace tess::test {

/// How to start the WinRM test service.
struct WinrmPeerOptions {
  int port = 0;                // 0: a free port
  std::filesystem::path cert;  // with key: serve HTTPS with this certificate
  std::filesystem::path key;
  bool denyShell = false;  // refuse shell creation like a host without remoting
  bool emptyOS = false;    // the OS probe command prints nothing ("ver" still answers)
  double idleTimeout = 0;  // > 0: idle connections are dropped silently after these seconds
  // Faults shown once: the connection is closed without an answer after the first command whose
  // text contains this was started, or after its output was handed to a Receive.
  std::string dropAfterCommand;
  std::string dropAfterReceive;
  bool shortAppend = false;  // the first appended upload piece is half written, answering success
};

/// The WinRM test service (tests/fixtures/winrm_server.py) on 127.0.0.1, with the NTLM user
/// domain "TESS", user "alice" and password "Pa55-word'中", and a second user "josé" whose name
/// has a letter beyond ASCII to upper-case. Windows paths of commands map below
/// root() ("C:\Windows\Temp\x" -> root()/C/Windows/Temp/x). Stopped by the destructor.
class WinrmPeer {
 public:
  static constexpr char kDomain[] = "TESS";
  static constexpr char kUser[] = "alice";
  static constexpr char kPassword[] = "Pa55-word'中";
  static constexpr char kUnicodeUser[] = "josé";
  static constexpr char kUnicodePassword[] = "Mañana-Ω9";

  /// Starts the service in a fresh temporary folder; null (with a gtest failure) on failure.
  static std::unique_ptr<WinrmPeer> start(const WinrmPeerOptions& opts = {});
  ~WinrmPeer();

  int port() const { return port_; }
  /// "TESS\alice".
  static std::string qualifiedUser() { return std::string(kDomain) + "\\" + kUser; }
  /// The local file a Windows path of a command maps to.
  std::filesystem::path hostPath(const std::string& windowsPath) const;
  /// The texts of the PowerShell scripts that encoded run commands carried, in order.
  std::vector<std::string> powershellScripts() const;
  /// Commands a command shell would have run besides the one sent (a split command line).
  std::vector<std::string> injected() const;
  /// Every event the service logged so far (authentications, commands, signals, deletes).
  std::vector<Json> events() const;
  /// The texts of the commands run so far, in order.
  std::vector<std::string> commands() const;
  /// Stops the service (the destructor does it too).
  void stop();

 private:
  WinrmPeer() = default;

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

/// Writes a self-signed certificate for 127.0.0.1 and its key into `dir` with the openssl CLI.
bool makeSelfSignedCert(const std::filesystem::path& dir, const std::string& name,
                        std::filesystem::path& cert, std::filesystem::path& key);

/// Writes a test CA (`caCert`) and a certificate for 127.0.0.1 signed by it, with its key.
bool makeCaSignedCert(const std::filesystem::path& dir, std::filesystem::path& caCert,
                      std::filesystem::path& cert, std::filesystem::path& key);

/// A loopback TCP port held bound but not listening, so connections to it are refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tess::test
