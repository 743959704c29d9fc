#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess {

/// A block of a run's output as its log file holds it: whole lines, each followed by a line
/// feed. Its room is fixed when it is made, so appending never moves what is already there:
/// followers read the bytes the run has published without copying them and without the
/// run's lock, while the run keeps appending behind them.
class OutputChunk {
 public:
  /// An empty block for at least `room` bytes whose first byte is byte `logStart` of the log
  /// and whose first line is line `firstLine` (both counted from 0).
  OutputChunk(size_t room, uint64_t logStart, uint64_t firstLine);
  OutputChunk(const OutputChunk&) = delete;
  OutputChunk& operator=(const OutputChunk&) = delete;

  /// True when `line` and its line feed still fit.
  bool fits(std::string_view line) const { return size_ + line.size() + 1 <= room_; }
  /// Appends `line` and a line feed; the run's thread only, after `fits`.
  void append(std::string_view line);
  /// The bytes held; read beyond what the run has published only under the run's lock.
  const char* data() const { return text_.get(); }
  /// How many bytes are held (the run's lock).
  size_t size() const { return size_; }
  /// The room fixed at creation.
  size_t room() const { return room_; }
  /// Where the block's first byte lies in the log.
  uint64_t logStart() const { return logStart_; }
  /// The number of the block's first line in the log, counting every line feed.
  uint64_t firstLine() const { return firstLine_; }

 private:
  std::unique_ptr<char[]> text_;
  size_t room_;
  size_t size_ = 0;
  uint64_t logStart_;
  uint64_t firstLine_;
};

/// Takes memory of 64 KiB and more straight from the system and gives it back when let go;
/// less comes from the heap. Encoded output is made by one follower's thread and let go by
/// another's: from the heap, each thread's share of it stays behind in that thread's malloc
/// arena, where other threads cannot use it, and fifty followers leave tens of MiB behind.
void* allocateOutputMemory(size_t bytes);
void freeOutputMemory(void* p, size_t bytes) noexcept;
template <typename T>
struct OutputAllocator {
  using value_type = T;
  OutputAllocator() = default;
  template <typename U>
  OutputAllocator(const OutputAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(allocateOutputMemory(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { freeOutputMemory(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const OutputAllocator<U>&) const noexcept {
    return true;
  }
};
/// Output encoded for followers.
using EncodedText = std::basic_string<char, std::char_traits<char>, OutputAllocator<char>>;

/// Published output of a run as a follower's client receives it: the log bytes [from, to)
/// encoded once, then shared by every follower that reaches them.
struct EncodedBlock {
  uint64_t from = 0, to = 0;
  uint64_t lines = 0;  // the line feeds of [from, to)
  EncodedText text;
  /// The text compressed, for followers whose clients take it so: made once, under
  /// `packOnce`, by the first of them that needs it, then shared like the text.
  mutable std::once_flag packOnce;
  mutable EncodedText packed;
  mutable uint32_t packedCrc = 0;  // the CRC-32 of `text`
};

/// The lines a run replays to a new follower, shared with the run instead of copied: the
/// run's own blocks while it runs, or the start of its log file once it has ended, plus the
/// lines emitted after the end. Cheap to hold: fifty followers of one run share one replay.
class RunReplay {
 public:
  /// Calls `fn` with the replay's text in order, in pieces of at most about 256 KiB that end on a
  /// line feed (a log file cut short since may end without one). Returns false when the log
  /// file could not be read; what was read was handed on.
  bool forEach(const std::function<void(std::string_view)>& fn) const;
  /// The replay as a list of lines; a line holding line feeds stays one line.
  std::vector<std::string> lines() const;
  /// With a follower's encoder: the replay encoded by it, shared with every other follower of
  /// the run, in order; null when the replay was not encoded (it is read from the log file).
  const std::vector<std::shared_ptr<const EncodedBlock>>* encoded() const {
    return hasEncoded_ ? &encoded_ : nullptr;
  }

 private:
  friend class LiveRun;
  std::vector<std::shared_ptr<const OutputChunk>> chunks_;  // in memory: [0, bytes_) of the log
  std::filesystem::path file_;                              // else: read from this file
  uint64_t bytes_ = 0;
  // The lines of the replay that hold line feeds: where each starts in the log, and its length.
  std::vector<std::pair<uint64_t, uint64_t>> multiLines_;
  std::vector<std::string> late_;  // emitted after the end, in memory only
  bool hasEncoded_ = false;
  std::vector<std::shared_ptr<const EncodedBlock>> encoded_;
};

/// Cuts log text into lines at every line feed, except those inside the lines listed in
/// `multi` (start in the log and length, ascending), where `base` is the text's place in the
/// log; a last piece without line feed is a line too.
void cutLogLines(std::string_view text, uint64_t base,
                 const std::vector<std::pair<uint64_t, uint64_t>>& multi,
                 std::vector<std::string>& out);

}  // namespace tess
