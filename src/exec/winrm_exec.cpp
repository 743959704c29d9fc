#include "exec/winrm_exec.h"

#include "exec/host_settings.h"

#include <chrono>
#include <stop_token>
#include <vector>

#include "exec/host_settings.h"
#include "exec/line_writer.h"
#include "exec/live_run.h"
#include "exec/ssh_commands.h"
#include "net/winrm/cert_pins.h"
#include "net/winrm/client.h"
#include "net/winrm/commands.h"
#include "store/catalog.h"
#include "store/store.h"

namespace tess {
namespace {

constexpr std::chrono::seconds kWinrmExecTimeout{30};

}  // namespace

ExecResult execWinRM(const ExecCall& call) {
  const Host& host = call.host;
  call.live.emit("[WinRM] 连接 " + host.user + "@" + host.addr + ":" + std::to_string(host.port) +
                 " (https=" + (host.https ? "true" : "false") + ")...");

  auto made =
      winrmClientTimeout(winrmConfigOf(host, kWinrmExecTimeout, winrm::winrmKnownCertsFile(call.store.Dir())));
  if (!made) return ExecResult::fail(made.error().wrap("WinRM 客户端初始化失败: "));
  WinrmClient& client = **made;
  // Every command of the run (folder, uploads, script) stops when the run is cancelled.
  const std::stop_token stop = call.cancel;
  auto failed = [&call](Error e) {
    return call.cancel.stop_requested() ? ExecResult::exited(-1) : ExecResult::fail(std::move(e));
  };

  const std::vector<std::string> files =
      call.script.files.empty() ? std::vector<std::string>{call.script.file} : call.script.files;
  // Upload commands carry each name inside -Command "…"; a name that would end that text or
  // expand in it could run something else on the host, so the run stops before any contact.
  for (const std::string& file : files) {
    if (!windowsCommandSafeName(remoteBaseName(file))) {
      return failed(Error("上传 " + file +
                          " 失败: 文件名含有不能安全传给 Windows 命令行的字符（\"、% 或控制字符）"));
    }
  }

  // The first contact with the host: unreachable hosts, refused logins and hosts without
  // remoting all surface here. The folder command's exit code is not looked at.
  WinrmRunResult folder =
      winrmRun(stop, std::nullopt, client, windowsMkdirCommand(kWindowsRemoteDir));
  if (!folder.status) {
    return failed(
        folder.status.error().wrap("WinRM 连接/建目录失败(目标机需 Enable-PSRemoting): "));
  }

  for (const std::string& file : files) {
    auto content = call.store.ScriptContent(file);
    if (!content) return failed(content.error().wrap("读取脚本 " + file + " 失败: "));
    if (Status st = winrmUpload(stop, client, *content, windowsRemotePath(file)); !st) {
      return failed(st.error().wrap("上传 " + file + " 失败: "));
    }
    call.live.emit("[上传] " + file);
  }

  const std::string lang = effectiveLang(call.script);
  if (Status st = checkEnvNames(call.req.env); !st) return failed(st.error());
  const std::string command = windowsRunCommand(
      call.req.env, lang, psQuoteDoubled(windowsRemotePath(call.script.file)), call.req.args);
  call.live.emit("[远端执行] " + call.script.file + " " + call.req.args);

  // Both streams share one writer: its writes are serialised, so lines never mix.
  LineWriter writer(call.live);
  auto write = [&writer](std::string_view bytes) { writer.write(bytes); };
  WinrmOutcome o = client.run(stop, std::nullopt, command, write, write);
  writer.flush();
  if (call.cancel.stop_requested()) return ExecResult::exited(-1);
  if (!o.status) return ExecResult{o.exitCode, o.status.error()};
  return ExecResult::exited(o.exitCode);
}

}  // namespace tess
