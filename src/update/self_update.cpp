#include "update/self_update.h"

#include <cstdlib>
#include <thread>

#include "core/log.h"
#include "platform/log_file.h"
#include "platform/desktop.h"
#include "platform/launch.h"

namespace tess {
namespace {

Status logged(const std::string& prefix, const Error& err) {
  logLine(prefix + err.message);
  return err.wrap(prefix);
}

Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec)
    return Error("rename " + from.string() + " " + to.string() + ": " + ec.message(), ec.value());
  return {};
}

// Moves the old executable back to its path after a failed swap.
void putBack(const std::filesystem::path& old, const std::filesystem::path& exe) {
  if (Status st = renameFile(old, exe); !st.ok()) logLine("升级回滚失败: " + st.error().message);
}

}  // namespace

Status selfUpdate(const std::filesystem::path& file, const std::string& version,
                  const SelfUpdateOptions& opts) {
  std::this_thread::sleep_for(opts.answerDelay);

  auto exe = opts.exePath ? opts.exePath() : exePath();
  if (!exe.ok()) return logged("升级定位 exe 失败: ", exe.error());
  const std::filesystem::path path = *exe;
  // Appended to the path itself: a path made again from its text would lose a folder name
  // that is not ASCII on Windows.
  std::filesystem::path old = path;
  old += ".old";

  // Before anything moves: a file that cannot be made executable would leave nothing to start.
  if (Status st = makeExecutable(file); !st.ok()) return logged("升级替换失败: ", st.error());
  std::error_code ignored;
  std::filesystem::remove(old, ignored);
  if (Status st = renameFile(path, old); !st.ok()) return logged("升级改名失败: ", st.error());
  if (Status st = renameFile(file, path); !st.ok()) {
    putBack(old, path);
    return logged("升级替换失败: ", st.error());
  }

  std::vector<std::string> args{"-open=false"};
  args.insert(args.end(), opts.restartArgs.begin(), opts.restartArgs.end());
  auto pid = launchProcess({path, args, path.parent_path(), LaunchWindow::Hidden});
  if (!pid.ok()) {
    putBack(old, path);
    return logged("升级拉起新进程失败: ", pid.error());
  }
  if (auto end = waitLaunched(*pid, opts.startCheck)) {
    putBack(old, path);
    return logged("升级拉起新进程失败: ", Error("新进程启动后随即退出（" + *end + "）"));
  }
  releaseLaunched(*pid);

  logLine("已升级到 " + version + "，重启中");
  if (opts.exit) {
    opts.exit();
    return {};
  }
  flushLog();
  std::_Exit(0);
}

}  // namespace tess
