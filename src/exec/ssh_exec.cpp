#include "exec/ssh_exec.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/text.h"
#include "exec/cancel.h"
#include "exec/host_settings.h"
#include "exec/line_writer.h"
#include "exec/live_run.h"
#include "exec/ssh_commands.h"
#include "net/ssh_client.h"
#include "net/ssh_dial.h"
#include "net/ssh_session.h"
#include "net/winrm/commands.h"
#include "platform/utf8_paths.h"
#include "store/catalog.h"
#include "store/store.h"

namespace tess {
namespace {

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
  RegisteredClient(LiveRun& live, std::shared_ptr<SshClient> client) : live_(live) {
    live_.setClient(std::move(client));
  }
  ~RegisteredClient() { live_.clearClient(); }
  RegisteredClient(const RegisteredClient&) = delete;
  RegisteredClient& operator=(const RegisteredClient&) = delete;

 private:
  LiveRun& live_;
};

// How long stopping a cancelled script's processes may keep the connection open.
constexpr std::chrono::seconds kStopLimit{5};

// Where a cancel goes. Before the script starts it aborts the connection at once. While a Linux
// script runs it only interrupts the script's session, so that the run's task can still end the
// script's processes on the host over the open connection, and closes it after that.
class CancelRoute {
 public:
  explicit CancelRoute(SshClient& client) : client_(client) {}
  void fire() {
    std::lock_guard lock(mu_);
    if (script_)
      script_->interrupt();
    else
      client_.cancel();
  }
  void toScript(SshSession* script) {
    std::lock_guard lock(mu_);
    script_ = script;
  }

 private:
  std::mutex mu_;
  SshClient& client_;
  SshSession* script_ = nullptr;
};

// Ends the cancelled script's process group over a session of its own. A host that does not
// answer in time gets its connection aborted instead.
void stopRemote(SshClient& client, const std::string& command) {
  OneShot finished;
  std::thread guard([&] {
    if (!finished.waitUntil(std::chrono::steady_clock::now() + kStopLimit)) client.cancel();
  });
  [[maybe_unused]] auto r = client.run(command);
  finished.fire();
  guard.join();
}

// The script's session: its output cut into lines and emitted as it arrives; the exit status.
// `stopCommand` (Linux hosts) ends what the script started when the run is cancelled.
ExecResult runScript(const ExecCall& call, SshClient& client, CancelRoute& route, const std::string& command,
                     const std::string& stopCommand) {
  auto session = client.openSession();
  if (!session) return ExecResult::fail(session.error());
  if (!stopCommand.empty()) {
    // The run's registration would let Cancel abort the connection that the stop needs; from
    // here the route alone carries a cancel to this session, which ends before the connection.
    call.live.clearClient();
    route.toScript(session->get());
  }
  struct Unroute {
    CancelRoute& route;
    ~Unroute() { route.toScript(nullptr); }
  } unroute{route};
  if (call.cancel.stop_requested() && client.canceled()) return ExecResult::exited(-1);
  if (Status st = (*session)->exec(command); !st) {
    if (call.cancel.stop_requested()) return ExecResult::exited(-1);
    return ExecResult::fail(st.error());
  }
  // The script gets no input: a command that reads it (cat, read, a prompt) sees its end at once
  // instead of waiting for input that never comes.
  (*session)->postEof();

  LineCutter out, err;
  auto emit = [&call](std::string_view line) { call.live.emit(line); };
  SshPumpHandlers handlers;
  // The lines one arrival completes go out as one batch.
  auto feed = [&call](LineCutter& cut, std::string_view bytes) {
    LiveRun::Batch batch(call.live);
    cut.feed(bytes, [&batch](std::string_view line) { batch.emit(line); });
  };
  handlers.onStdout = [&](std::string_view bytes) { feed(out, bytes); };
  handlers.onStderr = [&](std::string_view bytes) { feed(err, bytes); };
  Result<int> status = (*session)->pump(handlers);
  out.flush(emit);
  err.flush(emit);
  // A host that stopped answering keep-alives answers nothing else either: nothing more is
  // asked of the connection, whose closing steps would only wait on it.
  if (!status && status.error().is(ErrorKind::Timeout)) client.cancel();

  if (call.cancel.stop_requested()) {
    if (!stopCommand.empty()) stopRemote(client, stopCommand);
    route.toScript(nullptr);
    session->reset();  // the session closes before the connection
    return ExecResult::exited(-1);
  }
  route.toScript(nullptr);
  session->reset();
  if (!status) return ExecResult::fail(status.error());
  return ExecResult::exited(*status);
}

// The folder's name from the Linux folder command's output: the first line that is one.
std::string folderFromOutput(std::string_view out) {
  size_t at = 0;
  while (at <= out.size()) {
    size_t nl = out.find('\n', at);
    std::string name = parseLinuxRemoteDir(out.substr(at, nl == std::string_view::npos ? out.npos : nl - at));
    if (!name.empty()) return name;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return "";
}

// Makes the Linux working folder of the login account and returns its name.
Result<std::string> makeLinuxFolder(SshClient& client) {
  auto r = client.run(sshMkdirCommand("linux"));
  if (!r) return Error(r.error().message + ": ", r.error().kind, r.error().code);
  std::string folder = folderFromOutput(r->out);
  if (r->exitStatus == kUnsafeFolderStatus && !folder.empty()) return Error(unsafeFolderMessage(folder));
  if (Status st = r->exitError(); !st) return Error(st.error().message + ": " + std::string(trimSpace(r->combined)));
  if (folder.empty()) return Error("远端目录命令没有给出目录名: " + std::string(trimSpace(r->combined)));
  return folder;
}

ExecResult execWith(const ExecCall& call, const SshExecOptions& options);

}  // namespace

SshTrust sshTrustOf(const Store& store) { return SshTrust{sshKnownHostsFile(utf8FromPath(store.Dir()))}; }

Status upload(SshClient& client, std::string_view content, const std::string& remotePath, bool windows) {
  auto r = client.run(sshUploadCommand(remotePath, windows, uploadTag()), content);
  if (!r) return r.error();
  if (!windows && r->exitStatus == kUnsafeFolderStatus) {
    return Error(unsafeFolderMessage(remotePath.substr(0, remotePath.rfind('/'))));
  }
  if (Status st = r->exitError(); !st) {
    // The command's own complaint (a full disk, a read-only folder) says more than the status.
    std::string said(trimSpace(r->combined));
    if (said.empty()) return st;
    return Error(st.error().message + ": " + said);
  }
  return Status{};
}

Status sshRun(SshClient& client, const std::string& command) {
  auto r = client.run(command);
  if (!r) return Error(r.error().message + ": ", r.error().kind, r.error().code);
  if (Status st = r->exitError(); !st) return Error(st.error().message + ": " + std::string(trimSpace(r->combined)));
  return Status{};
}

ExecResult execSSH(const ExecCall& call) { return execWith(call, SshExecOptions{}); }

Executor sshExecutor(SshExecOptions options) {
  return [options = std::move(options)](const ExecCall& call) { return execWith(call, options); };
}

namespace {

ExecResult execWith(const ExecCall& call, const SshExecOptions& options) {
  const Host& host = call.host;
  const bool windows = host.os == "windows";
  auto endpoint = sshEndpointOf(call.store, host);
  if (!endpoint) return ExecResult::fail(endpoint.error());
  // A password host's line stays as it always was; other logins and a jump host are named.
  std::string how;
  if (endpoint->auth != SshAuth::Password) how += "，" + authMethodLabel(host.authMethod) + "认证";
  if (endpoint->jump) how += "，经跳板机 " + endpoint->jump->user + "@" + sshAddress(*endpoint->jump);
  call.live.emit("[SSH] 连接 " + host.user + "@" + host.addr + ":" + std::to_string(host.port) + " (" +
                 host.os + how + ")...");

  // On a Windows host each upload names its file inside a PowerShell command that the host's
  // shell parses first; a name that would end that text or expand in it could run something
  // else, so the run stops before any contact, as over WinRM.
  if (windows) {
    for (const std::string& file : call.script.files.empty() ? std::vector<std::string>{call.script.file}
                                                             : call.script.files) {
      if (!windowsCommandSafeName(remoteBaseName(file)))
        return ExecResult::fail(Error("上传 " + file +
                                      " 失败: 文件名含有不能安全传给 Windows 命令行的字符（\"、% 或控制字符）"));
    }
  }

  std::shared_ptr<SshClient> client;
  {
    // A cancel during the set-up cuts it short instead of waiting for its time limit.
    SshConnectOptions setup;
    setup.timeout = kSshExecConnectTimeout;
    setup.cancel = call.cancel;
    setup.pause = options.connectPause;
    setup.keepAlive = options.keepAlive;
    auto connected = SshClient::connect(*endpoint, sshTrustOf(call.store), setup);
    if (!connected) {
      if (call.cancel.stop_requested()) return ExecResult::exited(-1);
      return ExecResult::fail(connected.error().wrap("SSH 连接失败: "));
    }
    client = std::move(*connected);
  }
  if (client->attempt() > 1) {
    call.live.emit("[SSH] 第 " + std::to_string(client->attempt()) +
                   " 次尝试连接成功（之前的连接在握手时被主机断开）");
  }
  RegisteredClient registered(call.live, client);
  CancelRoute route(*client);
  // Also watch the trigger handed to us, whoever fires it; closing twice is harmless.
  std::stop_callback onCancel(call.cancel, [&route] { route.fire(); });
  auto failed = [&call](Error e) {
    return call.cancel.stop_requested() ? ExecResult::exited(-1) : ExecResult::fail(std::move(e));
  };

  std::string folder;
  if (windows) {
    if (Status st = sshRun(*client, sshMkdirCommand(host.os)); !st)
      return failed(st.error().wrap("创建远端目录失败: "));
    folder = windowsRemoteDir();
  } else {
    auto made = makeLinuxFolder(*client);
    if (!made) return failed(made.error().wrap("创建远端目录失败: "));
    folder = *made;
  }

  const std::vector<std::string> files =
      call.script.files.empty() ? std::vector<std::string>{call.script.file} : call.script.files;
  for (const std::string& file : files) {
    auto content = call.store.ScriptContent(file);
    if (!content) return failed(content.error().wrap("读取脚本 " + file + " 失败: "));
    if (Status st = upload(*client, *content, remotePath(folder, host.os, file), windows); !st)
      return failed(st.error().wrap("上传 " + file + " 失败: "));
    call.live.emit("[上传] " + file);
  }

  const std::string lang = effectiveLang(call.script);
  if (Status st = checkEnvNames(call.req.env); !st) return failed(st.error());
  std::string command, stopCommand;
  if (windows) {
    command = windowsRunCommand(call.req.env, lang, psQuoteDoubled(windowsRemotePath(call.script.file)),
                                call.req.args);
  } else {
    auto interpreter = linuxInterpreter(lang);
    if (!interpreter) return failed(Error("语言 " + lang + " 不支持 linux 目标"));
    const std::string tag = uploadTag();
    const std::string pidFile = ".run-" + tag + ".pid";
    // The variables (passwords among them) travel as a file of the private folder, not in the
    // command, whose text any account of the host can read while the script runs.
    std::string envFile;
    if (std::string text = linuxEnvFile(call.req.env); !text.empty()) {
      envFile = ".env-" + tag;
      if (Status st = upload(*client, text, folder + "/" + envFile, false); !st)
        return failed(st.error().wrap("上传环境变量失败: "));
    }
    command = linuxRunCommand(folder, {}, *interpreter, remoteBaseName(call.script.file), call.req.args, pidFile,
                              envFile);
    stopCommand = linuxStopCommand(folder, pidFile);
  }

  call.live.emit("[远端执行] " + call.script.file + " " + call.req.args);
  return runScript(call, *client, route, command, stopCommand);
}

}  // namespace

}  // namespace tess
