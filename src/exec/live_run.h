#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "exec/cancel.h"
#include "exec/run_output.h"
#include "store/records.h"

namespace tess {

class Store;
class SshClient;

/// How many lines a run replays to late subscribers; later lines reach the log file and the
/// followers. A running run keeps them in memory; a finished one reads them back from its log.
inline constexpr size_t kReplayLines = 50'000;
/// How many bytes of lines a run keeps in memory at most: with lines of up to 1 MiB the line
/// count alone would let one run hold gigabytes. The replay stays a prefix of the run.
inline constexpr size_t kReplayBytes = 64u << 20;
/// How many lines a batch holds at most before handing them on, so that followers see a long
/// batch while it is still being cut.
inline constexpr size_t kPublishLines = 1024;
/// How many bytes of the latest output a running run keeps in memory for its followers; a
/// follower further behind reads the log file until it catches up.
inline constexpr size_t kFollowWindowBytes = 4u << 20;
/// How long a follower may keep the output it took before it counts as stalled: one that comes
/// back later and is behind the run's memory skips to it, with one line saying how many lines
/// it missed, instead of receiving the whole log in one go.
inline constexpr std::chrono::milliseconds kFollowerStall{5000};

/// Turns log text (whole lines) into what a follower's client receives, appending it to `out`.
/// The same text always gives the same bytes, so one encoding serves every follower.
using OutputEncoder = void (*)(EncodedText& out, std::string_view text);

/// How a follower judges a stall; the defaults are the production ones.
struct FollowOptions {
  /// The clock of stalls; null means the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::chrono::milliseconds stall = kFollowerStall;
  /// When set, `take` hands out the output as this encoder makes it, in blocks that the
  /// followers of a run using the same encoder share instead of each encoding them again.
  OutputEncoder encode = nullptr;
};

class LiveRun;

/// One follower of a running run: it takes the run's output in order from the run's own
/// memory, or from the log file once it has fallen behind that, so a follower that keeps
/// reading misses no line; the run never waits for it. Must not outlive its run.
class RunFollower {
 public:
  ~RunFollower();
  RunFollower(const RunFollower&) = delete;
  RunFollower& operator=(const RunFollower&) = delete;

  /// What `take` gave.
  struct Piece {
    /// Whole lines as the log holds them, each followed by a line feed; valid until the next
    /// `take`. Empty when only `skipped` is news, and always with an encoder.
    std::string_view text;
    /// How many lines (line feeds of the log) were skipped just before `text`, because the
    /// follower had stalled.
    uint64_t skipped = 0;
    /// With an encoder: the output taken, encoded, in order; valid until the next `take`.
    std::vector<std::string_view> encoded;
    /// For each of `encoded`: the block of the run that other followers share, or null for
    /// output encoded for this follower alone.
    std::vector<const EncodedBlock*> shared;
  };
  enum class Take { Text, Ended, Timeout };
  /// The output after what was taken before, waiting up to `timeout` when there is none yet.
  /// `Ended` once the run has ended and everything was taken.
  Take take(Piece& out, std::chrono::milliseconds timeout);

 private:
  friend class LiveRun;
  RunFollower(LiveRun& run, uint64_t pos, uint64_t line, FollowOptions opts);
  // Reads the log from `pos_` up to `end`, whole lines only; false when it cannot.
  bool readLog(uint64_t end, Piece& out);
  // Reads the log from `pos_` into `into`: whole lines up to `end`, about `most` bytes (more
  // when one line is longer). False when it cannot.
  bool readLogInto(std::string& into, uint64_t end, size_t most);
  // With the run's lock held by `lock`, an encoder set and output published past `pos_`:
  // hands out encoded output from `pos_` on, shared blocks where they exist, else making the
  // next one, and lets go of the lock. False, with the lock held, when the window moved past
  // `pos_` while the lock was let go.
  bool takeEncoded(std::unique_lock<std::mutex>& lock, Piece& out);

  LiveRun& run_;
  uint64_t pos_;   // the next byte of the log to hand on
  uint64_t line_;  // how many line feeds lie before it
  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::chrono::milliseconds stall_;
  std::chrono::steady_clock::time_point lastReturn_;
  std::shared_ptr<const OutputChunk> hold_;  // keeps the text handed out alive
  std::string buf_;                          // text read from the log
  std::ifstream log_;                        // the log, opened once behind the window
  OutputEncoder encode_;
  std::vector<std::shared_ptr<const EncodedBlock>> holdBlocks_;  // the blocks handed out
  EncodedText own_;  // encoded text of this follower alone (read from the log, mid-block)
  uint64_t shownPos_;  // `pos_` as of the last take, under the run's lock: blocks before it may go
  std::chrono::steady_clock::time_point shownAt_;  // when it last took, under the run's lock
};

/// What `subscribe` hands a follower: the lines so far and the follower of what comes next.
struct Subscription {
  RunReplay replay;
  std::unique_ptr<RunFollower> follower;
};

/// The in-memory state of one run: its output, its followers, its log file, its cancellation
/// trigger and end signal. Every line of every executor passes through `emit`, which keeps
/// the memory, the log file and the followers in one order. The output lives in blocks shared
/// with the followers: the replay (the run's first lines) and a window of the latest output;
/// a follower behind that window reads the log file. Lives as long as the program, but once
/// finished it keeps no lines: its replay is read back from the log file, so a program that
/// runs a schedule every minute does not grow with every run.
class LiveRun {
 public:
  /// A running run over the shared `run` record, writing to the open `log` (owned from now on)
  /// whose file is `logPath`. Without a path the lines stay in memory after the end.
  LiveRun(std::shared_ptr<Run> run, Store& store, std::FILE* log,
          std::filesystem::path logPath = {});
  ~LiveRun();
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  /// The record shared with the store's run list; read it through `Store::RunSnapshot`.
  const std::shared_ptr<Run>& run() const { return run_; }
  /// The run's cancellation: `request_stop()` cancels it, its token goes to the executor.
  std::stop_source& cancel() { return cancel_; }
  /// Fires when the run has ended.
  const OneShot& done() const { return done_; }

  /// Adds one line to the memory (the replay up to kReplayLines and kReplayBytes), the log
  /// file and every follower.
  void emit(std::string_view line);

  /// Emits many lines under one hold of the run's lock: the path of output readers, which
  /// complete many lines per read. The lines reach the log file in one write and the followers
  /// in one wake-up, every kPublishLines lines or 64 KiB and when the batch ends; a follower
  /// never sees a line before the log file holds it. Other emitters wait until the batch
  /// ends, so lines never interleave.
  class Batch {
   public:
    /// Takes the run's lock for the batch's lifetime.
    explicit Batch(LiveRun& l);
    /// Hands the lines still held to the log file and the followers, and releases the lock.
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    /// Emits one line, in the same order and to the same places as `emit`.
    void emit(std::string_view line);

   private:
    LiveRun& l_;
    std::lock_guard<std::mutex> lock_;
  };

  /// Closes the log file while the run waits in the queue, so that a thousand waiting runs
  /// hold no descriptors: each later line is appended by opening the file for that write.
  void parkLog();
  /// Keeps the log file open again for the rest of the run (it starts). A file that cannot be
  /// opened counts as a failed write: the lines stay in memory.
  void resumeLog();

  /// Ends the run once: sets its end fields through the store, closes the log and tells every
  /// follower, then fires `done`. False (and nothing done) when it had already ended.
  bool finish(const std::string& status, int64_t exitCode);
  /// The replay so far and a follower of the lines after it (one that ends at once for a
  /// finished run). A finished run's replay is read from its log file, outside the run's
  /// lock; a log file that is gone gives no lines.
  Subscription subscribe(FollowOptions opts);
  /// The same with the run's follow options (the production ones unless set).
  Subscription subscribe();
  /// The same, handing out the output encoded by `encode` (see FollowOptions::encode).
  Subscription subscribe(OutputEncoder encode);
  /// Sets the follow options of later `subscribe()` calls: tests hand the event stream a
  /// clock of their own here.
  void setFollowOptions(FollowOptions opts);
  /// True once `finish` ran.
  bool finished() const;
  /// How many followers the run has now.
  int followerCount() const;

  /// Registers the run's SSH connection so that cancelling closes it; closes it at once when
  /// the run is already cancelled.
  void setClient(std::shared_ptr<SshClient> client);
  /// Forgets the registered connection.
  void clearClient();
  /// Closes the registered connection, if any (Cancel, StopAll).
  void closeClient();

 private:
  friend class RunFollower;

  const std::shared_ptr<Run> run_;
  Store& store_;
  std::stop_source cancel_;
  OneShot done_;

  // Two locks, taken in this order: emitMu_ orders the emitters (a whole batch holds it) and
  // the log file's writes; mu_ guards what followers look at and is held only briefly, so a
  // follower never waits for a batch being cut or a write to the log file. The window's
  // structure, `published_`, `finished_` and `logFailed_` change only under both.
  std::mutex emitMu_;
  mutable std::mutex mu_;
  std::condition_variable moved_;  // followers wait here for published output or the end
  int waiting_ = 0;                // followers waiting on `moved_`
  int followers_ = 0;              // followers not yet destroyed
  FollowOptions followOpts_;

  // The output in memory. `window_` holds the blocks of [windowStart(), head_), the last one
  // being filled; `replay_` those of the replay, [0, replayLogBytes_). A block may be in both.
  std::deque<std::shared_ptr<OutputChunk>> window_;
  // Encoded blocks of published output, ascending and apart, each made once by the first
  // follower that needed it and kept while a follower may still need it. Only the encoder
  // of the first follower that encoded is cached (encoder_).
  std::mutex encodeMu_;  // one follower encodes a shared block at a time; taken before mu_
  OutputEncoder encoder_ = nullptr;
  std::string encodeRaw_;  // log text read for a shared block (encodeMu_)
  std::mutex spareMu_;     // a leaf: taken last, by whoever lets go of a block
  std::vector<EncodedText> spare_;  // the memory of blocks let go, for the next ones
  std::deque<std::shared_ptr<const EncodedBlock>> encoded_;
  // The last block made past the limit of what is kept: the followers standing where it
  // begins share it instead of each making its own.
  std::shared_ptr<const EncodedBlock> overflow_;
  size_t encodedBytes_ = 0;
  std::vector<const RunFollower*> followerList_;  // the followers not yet destroyed
  std::vector<std::shared_ptr<const OutputChunk>> replay_;
  // The replay's blocks encoded by encoder_, one per block of `replay_`, made by the first
  // follower that joined once they were complete (encodeMu_ to make, mu_ to read and change).
  std::vector<std::shared_ptr<const EncodedBlock>> replayEncoded_;
  uint64_t head_ = 0;       // bytes emitted, as the log counts them
  uint64_t headLines_ = 0;  // line feeds emitted
  uint64_t published_ = 0;  // bytes written to the log and shown to the followers
  uint64_t publishedLines_ = 0;  // line feeds in them
  size_t batchLines_ = 0;   // lines emitted since the last publish
  size_t keptLines_ = 0;    // lines of the replay
  size_t lineBytes_ = 0;    // their bytes
  bool replayFull_ = false; // once a line did not fit, no later line is kept either
  uint64_t replayLogBytes_ = 0;
  // Lines of the replay that hold line feeds of their own: start in the log and length.
  std::vector<std::pair<uint64_t, uint64_t>> multiLines_;
  std::vector<std::string> late_;  // lines emitted after the end: memory only
  const std::filesystem::path logPath_;
  // The log file lost a write: followers cannot read it back, and the replay stays in memory
  // after the end.
  bool logFailed_ = false;
  bool replayInLog_ = false;  // finished, and the replay's lines were released
  std::FILE* log_;
  bool parked_ = false;  // log_ is closed until resumeLog; writes open the file each time
  std::shared_ptr<SshClient> client_;
  bool finished_ = false;

  // With emitMu_ held: adds one line to the memory and, past a batch's size, publishes.
  void put(std::string_view line);
  // With emitMu_ held: writes what was emitted since the last publish to the log file, then
  // under mu_ shows it to the followers and lets go of the blocks that fell out of the window.
  void publish();
  // With mu_ held: where the window begins in the log, and the line feeds before it.
  // An empty window is one before any output or after the end: nothing unpublished then.
  uint64_t windowStart() const {
    return window_.empty() ? published_ : window_.front()->logStart();
  }
  uint64_t windowStartLine() const {
    return window_.empty() ? publishedLines_ : window_.front()->firstLine();
  }
  // A new encoded block, its memory reused from blocks let go when there is some.
  std::shared_ptr<EncodedBlock> newBlock();
  // Frees the memory kept for blocks (the run has ended and nobody follows it).
  void dropSpares();
  // With mu_ held: lets go of the encoded blocks every follower is past (at the limit of what
  // is kept, every follower that took output within its stall time).
  void pruneEncoded();
  // With mu_ held: whether a follower behind the window can read the log file.
  bool logReadable() const { return !logPath_.empty() && !logFailed_; }
};

}  // namespace tess
