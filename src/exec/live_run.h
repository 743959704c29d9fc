#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "exec/cancel.h"
#include "exec/line_queue.h"
#include "store/records.h"

namespace tess {

class Store;
class SshClient;

/// How many lines a run replays to late subscribers; later lines reach only the log file and
/// the subscribers already following. A running run keeps them in memory; a finished one
/// reads them back from its log file.
inline constexpr size_t kReplayLines = 50'000;
/// How many bytes of lines a run keeps in memory at most: with lines of up to 1 MiB the line
/// count alone would let one run hold gigabytes. The replay stays a prefix of the run.
inline constexpr size_t kReplayBytes = 64u << 20;
/// How many lines a subscriber's queue holds before it drops lines.
inline constexpr size_t kSubscriberRoom = 256;
/// How many lines a batch holds at most before handing them on, so that a follower can
/// drain its queue while a long batch is still being cut.
inline constexpr size_t kPublishLines = kSubscriberRoom / 2;

/// What `subscribe` hands a follower: the lines so far and a queue for what follows.
struct Subscription {
  std::shared_ptr<LineQueue> queue;
  std::vector<std::string> snapshot;
};

/// The in-memory state of one run: its lines, its followers, its log file, its cancellation
/// trigger and end signal. Every line of every executor passes through `emit`, which keeps
/// the buffer, the log file and the followers in one order. Lives as long as the program, but
/// once finished it keeps no lines: its replay is read back from the log file, so a program
/// that runs a schedule every minute does not grow with every run.
class liveRun {
 public:
  /// A running run over the shared `run` record, writing to the open `log` (owned from now on)
  /// whose file is `logPath`. Without a path the lines stay in memory after the end.
  liveRun(std::shared_ptr<Run> run, Store& store, std::FILE* log,
          std::filesystem::path logPath = {});
  ~liveRun();
  liveRun(const liveRun&) = delete;
  liveRun& operator=(const liveRun&) = delete;

  /// The record shared with the store's run list; read it through `Store::RunSnapshot`.
  const std::shared_ptr<Run>& run() const { return run_; }
  /// The run's cancellation: `request_stop()` cancels it, its token goes to the executor.
  std::stop_source& cancel() { return cancel_; }
  /// Fires when the run has ended.
  const OneShot& done() const { return done_; }

  /// Adds one line to the buffer (up to kReplayLines and kReplayBytes), the log file and every
  /// follower.
  void emit(std::string_view line);

  /// Emits many lines under one hold of the run's lock: the path of output readers, which
  /// complete many lines per read. The lines reach the log file in one write and every
  /// follower's queue in one offer, every kPublishLines lines and when the batch ends; a
  /// follower never sees a line before the log file holds it. Other emitters wait until the
  /// batch ends, so lines never interleave.
  class Batch {
   public:
    /// Takes the run's lock for the batch's lifetime.
    explicit Batch(liveRun& l);
    /// Hands the lines still held to the log file and the followers, and releases the lock.
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    /// Emits one line, in the same order and to the same places as `emit`.
    void emit(std::string_view line);

   private:
    liveRun& l_;
    std::lock_guard<std::mutex> lock_;
  };

  /// Ends the run once: sets its end fields through the store, closes the log and ends every
  /// follower's queue, then fires `done`. False (and nothing done) when it had already ended.
  bool finish(const std::string& status, int64_t exitCode);
  /// The lines so far and a queue for the following ones (already ended for a finished run).
  /// For a finished run the lines are read from its log file, outside the run's lock; a log
  /// file that is gone gives no lines.
  Subscription subscribe();
  /// True once `finish` ran.
  bool finished() const;

  /// Registers the run's SSH connection so that cancelling closes it; closes it at once when
  /// the run is already cancelled.
  void setClient(std::shared_ptr<SshClient> client);
  /// Forgets the registered connection.
  void clearClient();
  /// Closes the registered connection, if any (Cancel, StopAll).
  void closeClient();

 private:
  const std::shared_ptr<Run> run_;
  Store& store_;
  std::stop_source cancel_;
  OneShot done_;

  mutable std::mutex mu_;
  // The replay: while running, every kept line; once finished and read back from the log,
  // only lines emitted after the end.
  std::vector<std::string> lines_;
  size_t keptLines_ = 0;     // lines of the replay, also those since released to the log
  size_t lineBytes_ = 0;     // their bytes
  bool replayFull_ = false;  // once a line did not fit, no later line is kept either
  // Where the replay's lines lie in the log file: its first `replayLogBytes_` bytes, where the
  // line feeds at `innerFeeds_` belong to a line and do not end it.
  const std::filesystem::path logPath_;
  uint64_t logBytes_ = 0;
  uint64_t replayLogBytes_ = 0;
  std::vector<uint64_t> innerFeeds_;
  // The replay stays in memory after the end: a write did not reach the file, or the lines
  // hold so many line feeds that their places would outweigh the lines.
  bool keepReplay_ = false;
  bool replayInLog_ = false; // finished, and the replay's lines were released
  std::vector<std::shared_ptr<LineQueue>> subs_;
  std::FILE* log_;
  // Lines of the current batch not yet handed on: their log text and, when anybody follows,
  // their copies for the queues. One write and one offer per queue serve the whole batch.
  std::string logBuf_;
  PackedLines pending_;
  std::shared_ptr<SshClient> client_;
  bool finished_ = false;

  // With mu_ held: adds one line to the replay buffer and to the lines to hand on.
  void put(std::string_view line);
  // Without mu_: the replay's lines from the first `bytes` of the log file.
  std::vector<std::string> readReplay(uint64_t bytes, const std::vector<uint64_t>& inner) const;
  // With mu_ held: writes the held lines to the log file, then offers them to every follower.
  void publish();
};

}  // namespace tess
