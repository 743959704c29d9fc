#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "support/temp_dir.h"

namespace tess::test {

/// A key pair made by ssh-keygen for one test.
struct SshKeyPair {
  std::filesystem::path file;  // the private key file; its public half is file + ".pub"
  std::string privateText;     // the private key file's text (OpenSSH form)
  std::string publicLine;      // the authorized_keys line
};

/// Makes a key of `type` ("ed25519", "ecdsa", "rsa") in `dir` named `name`, encrypted with
/// `passphrase` when it is not empty.
Result<SshKeyPair> makeSshKey(const std::filesystem::path& dir, const std::string& name,
                              const std::string& type, const std::string& passphrase = "");

/// An ssh-agent of the test's own on a private socket, ended with the object.
class SshAgent {
 public:
  /// Why no agent can run here ("" when one can).
  static std::string unavailableReason();
  /// Starts the agent and waits until its socket answers.
  static Result<std::unique_ptr<SshAgent>> start();
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

  /// The agent's socket (what SSH_AUTH_SOCK would name).
  std::string socket() const { return (dir_.path() / "agent.sock").string(); }
  /// Loads the key file (not encrypted) into the agent with ssh-add.
  Status add(const std::filesystem::path& keyFile);

 private:
  SshAgent() = default;
  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace tess::test
