#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "exec/cancel.h"
#include "exec/line_queue.h"
#include "store/records.h"

namespace tess {

class Store;
class SshClient;

/// How many lines a run keeps in memory for late subscribers; later lines reach only the log
/// file and the subscribers already following.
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
/// the buffer, the log file and the followers in one order. Lives as long as the program.
class liveRun {
 public:
  /// A running run over the shared `run` record, writing to the open `log` (owned from now on).
  liveRun(std::shared_ptr<Run> run, Store& store, std::FILE* log);
  ~liveRun();
  liveRun(const liveRun&) = delete;
  liveRun& operator=(const liveRun&) = delete;

  /// The record shared with the store's run list; read it through `Store::RunSnapshot`.
  const std::shared_ptr<Run>& run() const { return run_; }
  /// The run's cancellation trigger.
  CancelToken& cancel() { return cancel_; }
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
  CancelToken cancel_;
  OneShot done_;

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  size_t lineBytes_ = 0;
  bool replayFull_ = false;  // once a line did not fit, no later line is kept either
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
  // With mu_ held: writes the held lines to the log file, then offers them to every follower.
  void publish();
};

}  // namespace tess
