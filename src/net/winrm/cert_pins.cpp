/*
 * Keeps trust-on-first-use fingerprints of WinRM server certificates in one text file, one
 * "hostPort sha256:hex" line per address. Both check and remember take one process-wide mutex and
 * then call lookup, which reads the whole file into `text` and scans it for the address's line.
 * remember reuses that same `text` to append its line and replace the file, so the read, the
 * comparison and the rewrite all happen under one hold of the lock.
 */
#include "net/winrm/cert_pins.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace tess::winrm {
namespace {

// Probes of many hosts run at once; the read-compare-append of the pin file must not interleave.
std::mutex& pinFileMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::filesystem::path winrmKnownCertsFile(const std::filesystem::path& dataDir) {
  return dataDir / "winrm_known_certs";
}

Result<bool> CertPins::lookup(const std::string& hostPort, const std::string& pin,
                              std::string& text) const {
  text.clear();
  {
    std::ifstream in(file_, std::ios::binary);
    // A missing or unreadable file leaves `text` empty, so every address reads as not yet known
    // (false).
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Drops a trailing CR, so a file with CRLF line endings still matches.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto blank = line.find(' ');
    // The address must match exactly up to the first blank, and lines without a blank are skipped.
    // Only the first matching line decides the outcome.
    if (blank == std::string::npos || line.substr(0, blank) != hostPort) continue;
    if (line.substr(blank + 1) == pin) return true;
    return Error("WinRM 服务器 " + hostPort +
                 " 出示的 HTTPS 证书与首次连接时记录的不同，已拒绝连接（可能有人冒充该主机）。" +
                 "如确认该主机的证书已正常更换，请删除文件 " + file_.string() + " 中以 " +
                 hostPort + " 开头的那一行，再重新连接以记录新证书");
  }
  return false;
}

Result<bool> CertPins::check(const std::string& hostPort, const std::string& sha256Hex) const {
  if (file_.empty())
    return Error("WinRM 服务器 " + hostPort + " 的证书不受系统信任，且未指定证书记录文件");
  std::lock_guard lock(pinFileMutex());
  std::string text;
  return lookup(hostPort, "sha256:" + sha256Hex, text);
}

Status CertPins::remember(const std::string& hostPort, const std::string& sha256Hex) const {
  if (file_.empty())
    return Error("WinRM 服务器 " + hostPort + " 的证书不受系统信任，且未指定证书记录文件");
  const std::string pin = "sha256:" + sha256Hex;
  std::lock_guard lock(pinFileMutex());
  std::string text;
  auto known = lookup(hostPort, pin, text);
  if (!known) return known.error();
  if (*known) return Status{};
  std::error_code ec;
  // A failure here is not reported on its own; it shows up as the failed write of the temporary
  // file below.
  if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
  // Rewritten whole through a temporary file, so a crash never leaves half a pin list.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += hostPort + " " + pin + "\n";
  auto tmp = file_;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return Error("写入证书记录文件 " + tmp.string() + " 失败");
  }
  // The rename replaces the old file in one step, so readers see either the old list or the new
  // one.
  std::filesystem::rename(tmp, file_, ec);
  if (ec) return Error("写入证书记录文件 " + file_.string() + " 失败: " + ec.message(), ec.value());
  return Status{};
}

}  // namespace tess::winrm
