#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tess {

/// How to start a child process.
struct ProcessSpec {
  /// The program: a path, or a bare name looked up on the search path of this process.
  std::string program;
  /// The arguments after the program's own name.
  std::vector<std::string> args;
  /// The working folder.
  std::filesystem::path dir;
  /// The whole environment of the child, "NAME=value" entries.
  std::vector<std::string> env;
};

/// One of the two output streams of a child.
enum class OutStream { Out, Err };

/// How a child ended.
struct ExitInfo {
  /// True when it exited by itself; `code` then holds its exit status.
  bool exited = false;
  /// The exit status (as an unsigned 32-bit value on Windows).
  int64_t code = -1;
  /// Why there is no exit status ("signal: killed"), when `exited` is false.
  std::string reason;
};

/// A child process with its standard output and standard error on pipes and its standard
/// input on the null device. It runs in a process group (a job on Windows) of its own, so
/// that `terminate` and `kill` reach the processes it starts in turn, which may hold its
/// pipes open. Reads of the two streams may run on two threads at once; the other calls
/// may come from any thread.
class ChildProcess {
 public:
  /// Starts the child; the error names the cause (program not found, folder missing, ...).
  static Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec);
  /// Ends the group forcibly and reaps the child when `wait` was never called.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Reads up to `n` bytes of `stream`; 0 at its end or once `abandonOutput` was called.
  Result<size_t> read(OutStream stream, char* buf, size_t n);
  /// Asks the child and every process of its group to end (SIGTERM; on Windows, ends the job).
  void terminate();
  /// Ends the child and every process of its group at once (SIGKILL).
  void kill();
  /// Makes blocked and later reads report the end of their stream, for pipes still held by
  /// processes that left the group.
  void abandonOutput();
  /// Waits for the child to end and reaps it. After that the group can no longer be signalled,
  /// so call it once both streams were read to their end.
  Result<ExitInfo> wait();
  /// Reaps the child when it has ended; nothing when it still runs.
  Result<std::optional<ExitInfo>> tryWait();

  /// The child's process id.
  long pid() const;

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The environment of this process as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

/// True when this system treats environment names that differ only in letter case as one.
bool envNamesFoldCase();

/// The full path of `program` found on this process's search path (absolute entries only); a
/// name holding a separator is taken as it is. The error says that the program was not found.
Result<std::string> lookPath(const std::string& program);

}  // namespace tess
