#include "net/ssh_auth.h"

#include <cerrno>
#include <vector>

#include "core/base64.h"
#include "platform/sockets.h"

namespace tess {
namespace {

constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshMagic{"openssh-key-v1\0", 15};

// The body of the first PEM block that begins with `begin`, white space removed.
std::string pemBody(std::string_view text, std::string_view begin) {
  size_t start = text.find(begin);
  if (start == std::string_view::npos) return "";
  start += begin.size();
  size_t end = text.find("-----END", start);
  if (end == std::string_view::npos) return "";
  std::string body;
  for (char c : text.substr(start, end - start)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
  }
  return body;
}

// Answers every keyboard-interactive prompt with the password until the server decides.
int keyboardInteractive(ssh_session s, const std::string& password) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  // A PAM conversation asks a few questions at most; a server that keeps asking is refused.
  for (int round = 0; rc == SSH_AUTH_INFO && round < 8; ++round) {
    int prompts = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < prompts; ++i) {
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str()) < 0) {
        return SSH_AUTH_ERROR;
      }
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

// Frees a key when it goes out of scope.
struct KeyGuard {
  ssh_key key;
  ~KeyGuard() { ssh_key_free(key); }
};

}  // namespace

bool sshKeyEncrypted(std::string_view keyText) {
  if (keyText.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos ||
      keyText.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) {
    return true;
  }
  auto raw = base64Decode(pemBody(keyText, kOpensshBegin));
  if (!raw || raw->size() < kOpensshMagic.size() + 4 || raw->compare(0, kOpensshMagic.size(), kOpensshMagic) != 0)
    return false;
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data()) + kOpensshMagic.size();
  size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
  size_t at = kOpensshMagic.size() + 4;
  if (len > raw->size() - at) return false;
  return raw->compare(at, len, "none") != 0;
}

Result<ssh_key> importSshKey(const std::string& keyText, const std::string& passphrase) {
  const bool encrypted = sshKeyEncrypted(keyText);
  if (encrypted && passphrase.empty()) return Error("私钥已加密，请填写私钥口令");
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(keyText.c_str(), encrypted ? passphrase.c_str() : nullptr,
                                         nullptr, nullptr, &key);
  if (rc == SSH_OK && key) return key;
  if (key) ssh_key_free(key);
  if (encrypted) return Error("私钥口令错误");
  return Error("私钥无法识别（支持 OpenSSH 格式的 ed25519、ECDSA、RSA 私钥）");
}

Result<std::string> sshAgentSocket(const std::string& configured) {
  std::string path = configured.empty() ? defaultAgentSocket() : configured;
  if (path.empty())
    return Error("未找到 SSH 代理：本程序的会话中没有 SSH_AUTH_SOCK（请在启动本程序的会话中运行 ssh-agent）");
  TESS_TRY(checkAgentSocket(path));
  return path;
}

Result<std::string> sshLogin(ssh_session s, const SshEndpoint& ep, const std::string& address) {
  std::vector<std::string> failures;
  auto refused = [&] {
    std::string text;
    for (const std::string& f : failures) text += (text.empty() ? "" : "；") + f;
    return Error("用户 " + ep.user + " 登录 " + address + " 失败：" + text, EACCES);
  };
  auto authError = [&](const std::string& method) {
    return Error("SSH 认证出错 (" + address + ", " + method + "): " + ssh_get_error(s));
  };

  if (ep.auth == SshAuth::Key) {
    if (ep.privateKey.empty()) {
      failures.push_back("私钥登录失败：未填写私钥");
    } else if (auto key = importSshKey(ep.privateKey, ep.passphrase); !key) {
      failures.push_back("私钥登录失败：" + key.error().message);
    } else {
      KeyGuard guard{*key};
      int rc = ssh_userauth_publickey(s, nullptr, guard.key);
      if (rc == SSH_AUTH_SUCCESS) return std::string("私钥");
      if (rc == SSH_AUTH_ERROR) return authError("私钥");
      failures.push_back("私钥登录失败：服务器拒绝了此密钥");
    }
  } else if (ep.auth == SshAuth::Agent) {
    auto socket = sshAgentSocket(ep.agentSocket);
    if (!socket) {
      failures.push_back("SSH 代理登录失败：" + socket.error().message);
    } else {
      ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, socket->c_str());
#ifdef _WIN32
      // libssh declares no agent login on Windows; checkAgentSocket has refused already.
      int rc = SSH_AUTH_DENIED;
#else
      int rc = ssh_userauth_agent(s, nullptr);
#endif
      if (rc == SSH_AUTH_SUCCESS) return std::string("SSH 代理");
      if (rc == SSH_AUTH_ERROR) {
        failures.push_back(std::string("SSH 代理登录失败：") + ssh_get_error(s));
      } else {
        failures.push_back("SSH 代理登录失败：服务器拒绝了代理中的全部密钥（或代理中没有密钥）");
      }
    }
  }

  // With a key or an agent chosen, the password is a fallback only when one is given.
  if (ep.auth == SshAuth::Password || !ep.password.empty()) {
    int rc = ssh_userauth_password(s, nullptr, ep.password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return std::string("密码");
    if (rc != SSH_AUTH_ERROR) {
      rc = keyboardInteractive(s, ep.password);
      if (rc == SSH_AUTH_SUCCESS) return std::string("键盘交互");
    }
    if (rc == SSH_AUTH_ERROR) return authError("密码");
    failures.push_back(std::string("密码错误，或服务器不允许密码和键盘交互登录 (") + ssh_get_error(s) + ")");
  }
  return refused();
}

}  // namespace tess
