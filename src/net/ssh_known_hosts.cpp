#include "net/ssh_known_hosts.h"

#include "core/text.h"
#include "platform/utf8_paths.h"
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace tess {
namespace {

// One lock for every known-hosts file of the process: libssh appends a line with stdio, so two
// connections storing at once could interleave, and a reader could see half a line.
std::mutex& knownHostsMutex() {
  static std::mutex mu;
  return mu;
}

std::string presentedFingerprint(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) return "";
  unsigned char* hash = nullptr;
  size_t len = 0;
  std::string out;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == SSH_OK) {
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    if (text) {
      out = text;
      ssh_string_free_char(text);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  return out;
}

Error keyChangedError(ssh_session session, const std::string& addr, int port,
                      const SshTrust& trust) {
  std::string fp = presentedFingerprint(session);
  std::string msg =
      "主机 " + addr + ":" + std::to_string(port) + " 出示的主机密钥与首次连接时记下的不一致";
  if (!fp.empty()) msg += "（新密钥指纹 " + fp + "）";
  msg +=
      "，可能是主机重装或更换了密钥，也可能是有人冒充该主机，已拒绝连接，未发送密码和命令。"
      "如确认新密钥可信，请删除文件 " +
      trust.knownHostsFile + " 中以 " + knownHostsEntryName(addr, port) + " 开头的行后重新连接。";
  return Error(msg, EPERM);
}

// Reads the verdict of libssh under the file lock; the lock is held by the caller.
Result<HostKeyVerdict> verdictLocked(ssh_session session, const std::string& addr, int port,
                                     const SshTrust& trust) {
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return HostKeyVerdict::Known;
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return HostKeyVerdict::Unknown;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return keyChangedError(session, addr, port, trust);
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return Error("read known hosts " + trust.knownHostsFile + ": " + ssh_get_error(session));
  }
}

}  // namespace

std::string sshKnownHostsFile(const std::string& dataDir) {
  return utf8FromPath(pathFromUtf8(dataDir) / "ssh_known_hosts");
}

std::string knownHostsEntryName(const std::string& addr, int port) {
  std::string host = lowerAscii(addr);
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

Result<HostKeyVerdict> checkHostKey(ssh_session session, const std::string& addr, int port,
                                    const SshTrust& trust) {
  std::lock_guard lock(knownHostsMutex());
  return verdictLocked(session, addr, port, trust);
}

Status rememberHostKey(ssh_session session, const std::string& addr, int port,
                       const SshTrust& trust) {
  std::lock_guard lock(knownHostsMutex());
  // Another connection to the same address may have stored the key while this one logged in.
  auto verdict = verdictLocked(session, addr, port, trust);
  if (!verdict.ok()) return verdict.error();
  if (*verdict == HostKeyVerdict::Known) return Status{};

  std::error_code ec;
  auto dir = pathFromUtf8(trust.knownHostsFile).parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  if (ec) return Error("remember host key: " + ec.message(), ec.value());
  if (ssh_session_update_known_hosts(session) != SSH_OK) {
    return Error("remember host key in " + trust.knownHostsFile + ": " + ssh_get_error(session));
  }
  return Status{};
}

}  // namespace tess
