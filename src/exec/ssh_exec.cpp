#include "exec/ssh_exec.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <random>
#include <memory>
#include <vector>

#include "exec/cancel.h"
#include "exec/line_writer.h"
#include "exec/live_run.h"
#include "exec/ssh_commands.h"
#include "net/ssh_client.h"
#include "net/ssh_session.h"
#include "net/winrm/commands.h"
#include "store/catalog.h"
#include "store/store.h"

namespace tess {
namespace {

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// A name part no other upload uses at the same time, here or in another program on the host.
std::string uploadTag() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32);
  char buf[40];
  std::snprintf(buf, sizeof buf, "tmp%016llx%llu", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(counter++));
  return buf;
}

// Keeps the run's connection registered with the run while execSSH works, and lets go of it
// (the last reference disconnects) when execSSH returns.
class RegisteredClient {
 public:
  RegisteredClient(liveRun& live, std::shared_ptr<SshClient> client) : live_(live) {
    live_.setClient(std::move(client));
  }
  ~RegisteredClient() { live_.clearClient(); }
  RegisteredClient(const RegisteredClient&) = delete;
  RegisteredClient& operator=(const RegisteredClient&) = delete;

 private:
  liveRun& live_;
};

// The script's session: its output cut into lines and emitted as it arrives; the exit status.
ExecResult runScript(const ExecCall& call, SshClient& client, const std::string& command) {
  auto session = client.OpenSession();
  if (!session) return ExecResult::fail(session.error());
  if (Status st = (*session)->Exec(command); !st) return ExecResult::fail(st.error());

  LineCutter out, err;
  auto emit = [&call](std::string_view line) { call.live.emit(line); };
  SshPumpHandlers handlers;
  // The lines one arrival completes go out as one batch.
  auto feed = [&call](LineCutter& cut, std::string_view bytes) {
    liveRun::Batch batch(call.live);
    cut.feed(bytes, [&batch](std::string_view line) { batch.emit(line); });
  };
  handlers.onStdout = [&](std::string_view bytes) { feed(out, bytes); };
  handlers.onStderr = [&](std::string_view bytes) { feed(err, bytes); };
  Result<int> status = (*session)->Pump(handlers);
  out.flush(emit);
  err.flush(emit);
  session->reset();  // the session closes before the connection

  if (call.cancel.triggered()) return ExecResult::exited(-1);
  if (!status) return ExecResult::fail(status.error());
  return ExecResult::exited(*status);
}

}  // namespace

SshTrust sshTrustOf(const Store& store) { return SshTrust{sshKnownHostsFile(store.Dir().string())}; }

Status upload(SshClient& client, std::string_view content, const std::string& remotePath, bool windows) {
  auto r = client.Run(sshUploadCommand(remotePath, windows, uploadTag()), content);
  if (!r) return r.error();
  if (Status st = r->exitError(); !st) {
    // The command's own complaint (a full disk, a read-only folder) says more than the status.
    std::string said = trimSpace(r->combined);
    if (said.empty()) return st;
    return Error(st.error().message + ": " + said);
  }
  return Status::Ok();
}

Status sshRun(SshClient& client, const std::string& command) {
  auto r = client.Run(command);
  if (!r) return Error(r.error().message + ": ", r.error().code);
  if (Status st = r->exitError(); !st) return Error(st.error().message + ": " + trimSpace(r->combined));
  return Status::Ok();
}

ExecResult execSSH(const ExecCall& call) {
  const Host& host = call.host;
  const bool windows = host.os == "windows";
  call.live.emit("[SSH] 连接 " + host.user + "@" + host.addr + ":" + std::to_string(host.port) + " (" +
                 host.os + ")...");

  auto connected = sshClientTimeout(kSshExecConnectTimeout, host, sshTrustOf(call.store));
  if (!connected) return ExecResult::fail(connected.error().wrap("SSH 连接失败: "));
  std::shared_ptr<SshClient> client = std::move(*connected);
  RegisteredClient registered(call.live, client);
  // Also watch the trigger handed to us, whoever fires it; closing twice is harmless.
  CancelCallback onCancel(call.cancel, [c = client.get()] { c->Cancel(); });
  auto failed = [&call](Error e) {
    return call.cancel.triggered() ? ExecResult::exited(-1) : ExecResult::fail(std::move(e));
  };

  if (Status st = sshRun(*client, sshMkdirCommand(host.os)); !st)
    return failed(st.error().wrap("创建远端目录失败: "));

  const std::vector<std::string> files =
      call.script.files.empty() ? std::vector<std::string>{call.script.file} : call.script.files;
  for (const std::string& file : files) {
    auto content = call.store.ScriptContent(file);
    if (!content) return failed(content.error().wrap("读取脚本 " + file + " 失败: "));
    if (Status st = upload(*client, *content, remotePath(host.os, file), windows); !st)
      return failed(st.error().wrap("上传 " + file + " 失败: "));
    call.live.emit("[上传] " + file);
  }

  const std::string lang = call.script.lang.empty() ? langByExt(call.script.file) : call.script.lang;
  if (Status st = checkEnvNames(call.req.env); !st) return failed(st.error());
  std::string command;
  if (windows) {
    command = windowsRunCommand(call.req.env, lang, psQuoteDoubled(windowsRemotePath(call.script.file)),
                                call.req.args);
  } else {
    auto interpreter = linuxInterpreter(lang);
    if (!interpreter) return failed(Error("语言 " + lang + " 不支持 linux 目标"));
    command = linuxRunCommand(call.req.env, *interpreter, remoteBaseName(call.script.file), call.req.args);
  }

  call.live.emit("[远端执行] " + call.script.file + " " + call.req.args);
  return runScript(call, *client, command);
}

}  // namespace tess
