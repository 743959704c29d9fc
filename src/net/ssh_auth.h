#pragma once

#include <libssh/libssh.h>

#include <string>
#include <string_view>

#include "core/result.h"
#include "net/ssh_client.h"

namespace tess {

/// Whether private key text is protected by a passphrase: an OpenSSH key whose cipher is not
/// "none", or a PEM key marked encrypted.
bool sshKeyEncrypted(std::string_view keyText);

/// Reads private key text (OpenSSH or PEM form; ed25519, ECDSA or RSA). The errors say what is
/// wrong in the operator's words: a missing or wrong passphrase, or text that is no key.
Result<ssh_key> importSshKey(const std::string& keyText, const std::string& passphrase);

/// Where the agent of this session listens: `configured` when given, else SSH_AUTH_SOCK (on
/// Windows the OpenSSH agent's pipe when that variable is not set). An error says clearly that
/// no agent is reachable.
Result<std::string> sshAgentSocket(const std::string& configured);

/// Logs the connected session in as `endpoint` says: the key or the agent first when chosen,
/// then the password, then keyboard-interactive with the password. Returns the method that got
/// in; the error names every method tried and why it failed (code EACCES when the server
/// refused them all).
Result<std::string> sshLogin(ssh_session session, const SshEndpoint& endpoint,
                             const std::string& address);

}  // namespace tess
