// Consoles to hosts: the web terminal's WebSocket, the local terminal programs and Remote
// Desktop.
#include "api/console_api.h"

#include <boost/asio/io_context.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "api/api.h"
#include "api/handlers.h"
#include "api/json_reply.h"
#include "core/ids.h"
#include "core/log.h"
#include "exec/host_settings.h"
#include "http/cross_site.h"
#include "platform/console_tools.h"
#include "platform/file_io.h"
#include "platform/utf8_paths.h"
#include "store/store.h"

namespace tess {
namespace {

void plainText(http::Response& res, int status, const std::string& text) {
  res.setStatus(status);
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.write(text);
}

// How long a key file written for a terminal launch may stay: ssh reads it when it logs in.
// Linux terminals remove theirs when ssh ends; the others' are removed at a later launch.
constexpr auto kLaunchKeyLife = std::chrono::minutes(10);

// Writes a host's private key for one terminal launch into a folder of the data directory that
// only this user may enter, as a file only this user may read (as ssh demands of key files).
Result<std::filesystem::path> writeLaunchKey(const std::filesystem::path& dataDir, std::string key) {
  namespace fs = std::filesystem;
  const fs::path dir = dataDir / "console-keys";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(ec.message());
  fs::permissions(dir, fs::perms::owner_all, ec);
  const auto now = fs::file_time_type::clock::now();
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code age;
    auto written = e.last_write_time(age);
    if (!age && now - written > kLaunchKeyLife) fs::remove(e.path(), age);
  }
  // ssh reads a key only up to its final line feed.
  if (key.empty() || key.back() != '\n') key += '\n';
  const fs::path file = dir / newID("key");
  if (Status st = writeFileDurable(file, key, uniqueTempPath(file), 0600); !st) return st.error();
  return file;
}

}  // namespace

namespace handlers {

// GET /api/hosts/{id}/console
void consoleWS(API& api, http::Request& req, http::Response& res) {
  serveConsoleWS(api, req, res, {});
}

// GET /api/console/tools: detected anew on every request.
void consoleTools(API&, http::Request&, http::Response& res) {
  Json list = nullptr;  // none found: null, as the page expects
  for (const ConsoleTool& t : detectConsoleTools(toolSearchFromEnvironment())) {
    if (list.is_null()) list = Json::array();
    Json item = Json::object();
    item["id"] = t.id;
    item["name"] = t.name;
    list.push_back(item);
  }
  writeJSON(res, JsonMap{{"tools", list}});
}

// POST /api/hosts/{id}/console/open {"tool": id}
void consoleOpen(API& api, http::Request& req, http::Response& res) {
  std::optional<Host> host = api.store.Host(req.param("id"));
  if (!host) return writeErr(res, 404, "主机不存在");
  if (host->os != "linux") return writeErr(res, 400, "远程控制台仅支持 Linux 主机");
  Json body;
  if (!decodeBody(req, res, body)) return;
  std::string toolId;
  if (!body.is_object() || !readField(body, "tool", toolId).ok())
    return writeErr(res, 400, "请求格式错误");

  std::optional<ConsoleTool> tool;
  for (const ConsoleTool& t : detectConsoleTools(toolSearchFromEnvironment())) {
    if (t.id == toolId) tool = t;
  }
  if (!tool) return writeErr(res, 400, "未检测到该终端工具");

  ConsoleTarget target{host->user, host->addr, host->port == 0 ? 22 : static_cast<int>(host->port)};
  ConsoleLogin login;
  login.agent = host->authMethod == "agent";
  const bool withKey = host->authMethod == "key";
  if (!host->jumpHostId.empty()) {
    std::optional<Host> jump = api.store.Host(host->jumpHostId);
    if (!jump) return writeErr(res, 400, "跳板机不存在，请重新选择跳板机");
    login.jumpUser = jump->user;
    login.jumpAddr = jump->addr;
    login.jumpPort = jump->port == 0 ? 22 : static_cast<int>(jump->port);
  }
  if ((withKey || !login.jumpAddr.empty()) && !consoleToolTakesKeys(tool->id))
    return writeErr(res, 400, tool->name + " 无法从命令行指定私钥或跳板机，请使用网页终端或其他终端工具");
  if (withKey && host->keyUnreadable)
    return writeErr(res, 400, api.store.UnreadableKeyMessage("主机 " + host->name));
  if (withKey && host->privateKey.empty()) return writeErr(res, 400, "主机未保存私钥");
  if (Status st = checkConsoleTarget(target, login); !st) return writeErr(res, 400, st.error().message);
  if (withKey) {
    auto keyFile = writeLaunchKey(api.store.Dir(), host->privateKey);
    if (!keyFile) return writeErr(res, 500, "写入私钥临时文件失败: " + keyFile.error().message);
    login.keyFile = utf8FromPath(*keyFile);
    if (Status st = checkConsoleTarget(target, login); !st) {
      std::error_code ec;
      std::filesystem::remove(*keyFile, ec);
      return writeErr(res, 400, st.error().message);
    }
  }
  auto started = startConsoleTool(*tool, consoleToolArgs(tool->id, target, login));
  if (!started.ok()) {
    if (!login.keyFile.empty()) {
      std::error_code ec;
      std::filesystem::remove(pathFromUtf8(login.keyFile), ec);
    }
    return writeErr(res, 500, "启动 " + tool->name + " 失败: " + started.error().message);
  }
  writeJSON(res, JsonMap{{"ok", true}, {"tool", tool->name}});
}

// POST /api/hosts/{id}/rdp
void rdpHost(API& api, http::Request& req, http::Response& res) {
  std::optional<Host> host = api.store.Host(req.param("id"));
  if (!host) return writeErr(res, 404, "主机不存在");
  if (host->os != "windows") return writeErr(res, 400, "仅 Windows 主机支持远程桌面");
  // A password this user's key cannot read would reach the client empty: it is named instead.
  if (host->passwordUnreadable) {
    return writeErr(res, 400, api.store.UnreadablePasswordMessage("主机 " + host->name));
  }
  auto started =
      startRemoteDesktop(toolSearchFromEnvironment(), host->addr, host->user, host->password);
  if (!started.ok()) {
    return writeErr(res, 500,
                    std::string("拉起 ") + rdpClientName() + " 失败: " + started.error().message);
  }
  JsonMap answer{
      {"ok", "1"}, {"target", host->addr}, {"cred", started->cred}, {"pid", started->pid}};
  if (!started->note.empty()) answer["note"] = started->note;
  writeJSON(res, answer);
}

}  // namespace handlers

void serveConsoleWS(API& api, http::Request& req, http::Response& res,
                    const ConsoleLimits& limits) {
  std::optional<Host> host = api.store.Host(req.param("id"));
  if (!host) return plainText(res, 404, "主机不存在");
  if (host->os != "linux") return plainText(res, 400, "网页终端仅支持 Linux 主机");
  // The router refuses cross-site requests before any handler; the handshake keeps its own
  // same-origin rule so that the terminal never depends on that order.
  std::string origin = req.header("Origin");
  if (!origin.empty() && !http::sameOrigin(origin, req.header("Host"))) {
    return plainText(res, 403, "跨站请求被拒绝");
  }
  // A plain GET (a link opened in a tab, a probe) gets a clear answer instead of a connection
  // closed without a word.
  if (!boost::beast::websocket::is_upgrade(req.message())) {
    res.setHeader("Upgrade", "websocket");
    return plainText(res, 426, "网页终端需要 WebSocket 连接");
  }
  std::optional<http::TakenConnection> taken = res.takeOver();
  if (!taken) return plainText(res, 500, "连接无法接管");
  boost::asio::io_context ioc;
  Result<SshEndpoint> endpoint = sshEndpointOf(api.store, *host);
  if (endpoint) {
    if (std::string why = hostSecretsUnreadable(api.store, *host); !why.empty()) endpoint = Error(why);
  }
  serveConsole(ioc, taken->moveTo(ioc), req.message(), taken->buffered, endpoint,
               SshTrust{sshKnownHostsFile(utf8FromPath(api.store.Dir()))}, limits);
}

}  // namespace tess
