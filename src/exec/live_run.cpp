#include "exec/live_run.h"

#include <algorithm>
#include <cstring>

#include "net/ssh_client.h"
#include "platform/file_io.h"
#include "store/store.h"

namespace tess {

namespace {

// Past this many bytes not yet written a batch hands its lines on.
constexpr size_t kLogChunk = 64 * 1024;
// The room of a run's first block, doubled for each next one up to kChunkMax: a run that
// prints three lines holds a few KiB, a chatty one few blocks.
constexpr size_t kChunkMin = 16 * 1024;
constexpr size_t kChunkMax = 256 * 1024;
// How much of the log a follower reads at a time once behind the window.
constexpr size_t kFollowRead = 256 * 1024;
// How many log bytes one shared encoded block stands for, about: whole blocks of the run's
// memory are added until this much is reached.
constexpr size_t kEncodeBlock = 256 * 1024;
// How many encoded bytes one take hands out at most, so that a follower far behind does not
// hold on to much of the run's memory while it writes.
constexpr size_t kTakeEncoded = 256 * 1024;
// How many bytes of encoded blocks a run keeps at most for followers far apart.
constexpr size_t kEncodedKeep = 8u << 20;
// How many encoded blocks' memory a run keeps for the next ones.
constexpr size_t kSpareBlocks = 64;
// The room of an encoded block's buffer: a block of kEncodeBlock log bytes encoded as events
// fits with room to spare.
constexpr size_t kBlockRoom = kEncodeBlock + kEncodeBlock / 4;
// How much output a follower encodes at a time on its own, from memory or the log (until it
// reaches a shared block).
constexpr size_t kOwnRead = 32 * 1024;

uint64_t countFeeds(std::string_view text) {
  // Eight bytes at a time: every output byte passes here once per block or read, so a plain
  // count, which the compiler widens to 64-bit sums per byte, showed up in profiles.
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kFeeds = 0x0A0A0A0A0A0A0A0Aull;
  uint64_t n = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    uint64_t x = w ^ kFeeds;  // a zero byte where a line feed was
    // The high bit set exactly for the zero bytes of x; the sum of those bits, one per byte,
    // gathers in the top byte of the product (no population count instruction needed).
    uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    n += ((zero >> 7) * 0x0101010101010101ull) >> 56;
  }
  for (; i < text.size(); ++i) n += text[i] == '\n' ? 1 : 0;
  return n;
}

}  // namespace

LiveRun::LiveRun(std::shared_ptr<Run> run, Store& store, std::FILE* log,
                 std::filesystem::path logPath)
    : run_(std::move(run)), store_(store), logPath_(std::move(logPath)), log_(log) {}

LiveRun::~LiveRun() {
  if (log_) std::fclose(log_);
}

void LiveRun::dropSpares() {
  std::lock_guard lock(spareMu_);
  spare_.clear();
  spare_.shrink_to_fit();
}

void LiveRun::put(std::string_view line) {
  if (finished_) {
    late_.emplace_back(line);
    return;
  }
  if (window_.empty() || !window_.back()->fits(line)) {
    size_t room = window_.empty() ? kChunkMin : std::min(window_.back()->room() * 2, kChunkMax);
    auto chunk = std::make_shared<OutputChunk>(std::max(room, line.size() + 1), head_, headLines_);
    std::lock_guard lock(mu_);
    window_.push_back(std::move(chunk));
  }
  // Followers read a block only up to what was published, so the emitter appends to it
  // without mu_.
  const auto& chunk = window_.back();
  chunk->append(line);
  uint64_t inner = line.find('\n') == std::string_view::npos ? 0 : countFeeds(line);
  if (!replayFull_) {
    if (keptLines_ < kReplayLines && lineBytes_ + line.size() <= kReplayBytes) {
      ++keptLines_;
      lineBytes_ += line.size();
      if (replay_.empty() || replay_.back() != chunk) replay_.push_back(chunk);
      // A line holding line feeds is one line of the replay, though several in the file.
      if (inner > 0) multiLines_.emplace_back(head_, line.size());
      replayLogBytes_ = head_ + line.size() + 1;
    } else {
      replayFull_ = true;
    }
  }
  head_ += line.size() + 1;
  headLines_ += inner + 1;
  if (++batchLines_ >= kPublishLines || head_ - published_ >= kLogChunk) publish();
}

void LiveRun::publish() {
  if (published_ == head_) return;
  bool failed = logFailed_;
  // A parked log is opened for this write only.
  std::FILE* parked = nullptr;
  if (!log_ && parked_ && !failed) {
    auto opened = openForAppend(logPath_);
    if (opened)
      parked = *opened;
    else
      failed = true;
  }
  if (std::FILE* out = log_ ? log_ : parked; out && !failed) {
    // The file first: whatever a follower has seen is in the log, even if the program dies.
    // A failed write keeps the lines in memory for the followers and for the replay after
    // the end, since the file can no longer give them back.
    auto it = window_.end();
    while (it != window_.begin() && (*std::prev(it))->logStart() > published_) --it;
    if (it != window_.begin()) --it;
    for (; it != window_.end(); ++it) {
      const OutputChunk& c = **it;
      uint64_t from = std::max(published_, c.logStart());
      size_t n = static_cast<size_t>(c.logStart() + c.size() - from);
      if (n > 0 && std::fwrite(c.data() + (from - c.logStart()), 1, n, out) != n) failed = true;
    }
    if (std::fflush(out) != 0) failed = true;
  }
  if (parked && std::fclose(parked) != 0) failed = true;
  batchLines_ = 0;
  bool wake;
  {
    std::lock_guard lock(mu_);
    logFailed_ = failed;
    published_ = head_;
    publishedLines_ = headLines_;
    // The window keeps at least kFollowWindowBytes of the latest output; older blocks live
    // on only as long as the replay or a follower holds them.
    while (window_.size() > 1 && head_ - window_[1]->logStart() >= kFollowWindowBytes)
      window_.pop_front();
    wake = waiting_ > 0;
  }
  if (wake) moved_.notify_all();
}

void LiveRun::parkLog() {
  std::lock_guard emitting(emitMu_);
  if (!log_ || logPath_.empty()) return;
  publish();
  bool failed = std::fclose(log_) != 0;
  log_ = nullptr;
  parked_ = true;
  if (failed) {
    std::lock_guard lock(mu_);
    logFailed_ = true;
  }
}

void LiveRun::resumeLog() {
  std::lock_guard emitting(emitMu_);
  if (!parked_ || finished_) return;
  parked_ = false;
  if (logFailed_) return;
  auto opened = openForAppend(logPath_);
  if (opened) {
    log_ = *opened;
    std::setvbuf(log_, nullptr, _IOFBF, 64 * 1024);
  } else {
    std::lock_guard lock(mu_);
    logFailed_ = true;
  }
}

void LiveRun::emit(std::string_view line) {
  std::lock_guard lock(emitMu_);
  put(line);
  publish();
}

LiveRun::Batch::Batch(LiveRun& l) : l_(l), lock_(l.emitMu_) {}

LiveRun::Batch::~Batch() { l_.publish(); }

void LiveRun::Batch::emit(std::string_view line) { l_.put(line); }

bool LiveRun::finish(const std::string& status, int64_t exitCode) {
  {
    std::lock_guard emitting(emitMu_);
    if (finished_) return false;
    publish();
    bool failed = logFailed_;
    if (log_) {
      if (std::fclose(log_) != 0) failed = true;
      log_ = nullptr;
    }
    parked_ = false;
    std::lock_guard lock(mu_);
    finished_ = true;
    logFailed_ = failed;
    store_.EndRun(run_, status, exitCode);
    if (logReadable()) {
      // From now on the replay comes from the file; the latest output stays only as long as
      // a follower may still read it, so memory ends up holding only what a late emit adds.
      replay_.clear();
      replay_.shrink_to_fit();
      replayEncoded_.clear();
      replayEncoded_.shrink_to_fit();
      if (followers_ == 0) {
        window_.clear();
        encoded_.clear();
        overflow_.reset();
        encodedBytes_ = 0;
        dropSpares();
      }
      replayInLog_ = true;
    }
    client_.reset();
  }
  moved_.notify_all();
  done_.fire();
  return true;
}

Subscription LiveRun::subscribe(FollowOptions opts) {
  Subscription s;
  const OutputEncoder encode = opts.encode;
  {
    std::lock_guard emitting(emitMu_);
    std::lock_guard lock(mu_);
    if (replayInLog_) {
      s.replay.file_ = logPath_;
    } else {
      s.replay.chunks_.assign(replay_.begin(), replay_.end());
    }
    s.replay.bytes_ = replayLogBytes_;
    s.replay.multiLines_ = multiLines_;
    s.replay.late_ = late_;
    // Outside a batch everything emitted is published: the follower starts where the run is.
    ++followers_;
    s.follower.reset(new RunFollower(*this, head_, headLines_, std::move(opts)));
    followerList_.push_back(s.follower.get());
    if (!encode || !s.replay.file_.empty() || !s.replay.late_.empty()) return s;
    if (!encoder_) encoder_ = encode;
    if (encoder_ != encode) return s;
  }
  // The replay encoded once for every follower: each of its blocks of memory as far as the
  // replay reaches into it.
  std::lock_guard encoding(encodeMu_);
  const auto& chunks = s.replay.chunks_;
  for (size_t i = 0; i < chunks.size(); ++i) {
    uint64_t from = chunks[i]->logStart();
    uint64_t to = std::min(i + 1 < chunks.size() ? chunks[i + 1]->logStart() : s.replay.bytes_,
                           s.replay.bytes_);
    if (to <= from) break;
    std::shared_ptr<const EncodedBlock> made;
    {
      std::lock_guard lock(mu_);
      if (i < replayEncoded_.size() && replayEncoded_[i] && replayEncoded_[i]->to == to)
        made = replayEncoded_[i];
    }
    if (!made) {
      auto block = std::make_shared<EncodedBlock>();
      block->from = from;
      block->to = to;
      std::string_view text(chunks[i]->data(), static_cast<size_t>(to - from));
      encode(block->text, text);
      block->lines = countFeeds(text);
      made = block;
      std::lock_guard lock(mu_);
      if (!replayInLog_) {
        if (replayEncoded_.size() <= i) replayEncoded_.resize(i + 1);
        replayEncoded_[i] = made;
      }
    }
    s.replay.encoded_.push_back(std::move(made));
  }
  s.replay.hasEncoded_ = true;
  return s;
}

Subscription LiveRun::subscribe() { return subscribe(OutputEncoder{}); }

Subscription LiveRun::subscribe(OutputEncoder encode) {
  FollowOptions opts;
  {
    std::lock_guard lock(mu_);
    opts = followOpts_;
  }
  if (encode) opts.encode = encode;
  return subscribe(std::move(opts));
}

void LiveRun::setFollowOptions(FollowOptions opts) {
  std::lock_guard lock(mu_);
  followOpts_ = std::move(opts);
}

bool LiveRun::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

int LiveRun::followerCount() const {
  std::lock_guard lock(mu_);
  return followers_;
}

void LiveRun::setClient(std::shared_ptr<SshClient> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
  if (client_ && cancel_.stop_requested()) client_->cancel();
}

void LiveRun::clearClient() {
  std::lock_guard lock(mu_);
  client_.reset();
}

void LiveRun::closeClient() {
  std::lock_guard lock(mu_);
  if (client_) client_->cancel();
}

RunFollower::RunFollower(LiveRun& run, uint64_t pos, uint64_t line, FollowOptions opts)
    : run_(run),
      pos_(pos),
      line_(line),
      clock_(opts.clock ? std::move(opts.clock) : [] { return std::chrono::steady_clock::now(); }),
      stall_(opts.stall),
      lastReturn_(clock_()),
      encode_(opts.encode),
      shownPos_(pos),
      shownAt_(lastReturn_) {}

RunFollower::~RunFollower() {
  hold_.reset();
  holdBlocks_.clear();
  std::lock_guard lock(run_.mu_);
  std::erase(run_.followerList_, this);
  if (--run_.followers_ == 0 && run_.finished_ && run_.logReadable()) {
    run_.window_.clear();
    run_.encoded_.clear();
    run_.overflow_.reset();
    run_.encodedBytes_ = 0;
    run_.dropSpares();
  } else {
    run_.pruneEncoded();
  }
}

bool RunFollower::readLogInto(std::string& into, uint64_t end, size_t most) {
  if (!log_.is_open()) {
    log_.open(run_.logPath_, std::ios::binary);
    if (!log_) return false;
  }
  // Whole lines only: a block that ends inside a line reads on until its line feed (`end`
  // always follows one).
  log_.clear();
  log_.seekg(static_cast<std::streamoff>(pos_));
  into.clear();
  uint64_t at = pos_;
  for (;;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(end - at, most));
    size_t had = into.size();
    into.resize(had + want);
    log_.read(into.data() + had, static_cast<std::streamsize>(want));
    size_t got = static_cast<size_t>(log_.gcount());
    into.resize(had + got);
    if (got == 0) return false;  // an error, or a file cut short since
    at += got;
    if (at == end) break;
    size_t nl = into.rfind('\n');
    if (nl != std::string::npos) {
      into.resize(nl + 1);  // the rest is read again with its line
      break;
    }
  }
  return true;
}

bool RunFollower::readLog(uint64_t end, Piece& out) {
  if (!readLogInto(buf_, end, kFollowRead)) return false;
  out.text = buf_;
  pos_ += buf_.size();
  line_ += countFeeds(buf_);
  return true;
}

std::shared_ptr<EncodedBlock> LiveRun::newBlock() {
  // The blocks' memory goes round within the run, in buffers of one size: made by one
  // follower's thread and let go by another's, fresh allocations of every size would leave
  // freed memory behind in many threads' heaps.
  EncodedText text;
  {
    std::lock_guard lock(spareMu_);
    if (!spare_.empty()) {
      text = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  text.clear();
  if (text.capacity() < kBlockRoom) text.reserve(kBlockRoom);
  auto* block = new EncodedBlock;
  block->text = std::move(text);
  return std::shared_ptr<EncodedBlock>(block, [this](EncodedBlock* b) {
    {
      // A buffer that grew past the usual room (a long line, much invalid UTF-8) is freed.
      std::lock_guard lock(spareMu_);
      if (b->text.capacity() == kBlockRoom && spare_.size() < kSpareBlocks)
        spare_.push_back(std::move(b->text));
    }
    delete b;
  });
}

void LiveRun::pruneEncoded() {
  // A block goes once every follower is past it. When the blocks kept reach their limit (the
  // followers are far apart) no new one is kept; then followers away for longer than a stall
  // no longer hold them back, since they skip ahead or read the log when they come back.
  auto lowest = [&](bool skipAway) {
    uint64_t low = UINT64_MAX;
    for (const RunFollower* f : followerList_) {
      if (skipAway && f->clock_() - f->shownAt_ >= f->stall_) continue;
      low = std::min(low, f->shownPos_);
    }
    return low;
  };
  auto dropBefore = [&](uint64_t low) {
    while (!encoded_.empty() && encoded_.front()->to <= low) {
      encodedBytes_ -= encoded_.front()->text.size();
      encoded_.pop_front();
    }
  };
  dropBefore(lowest(false));
  if (encodedBytes_ >= kEncodedKeep) dropBefore(lowest(true));
}

bool RunFollower::takeEncoded(std::unique_lock<std::mutex>& lock, Piece& out) {
  LiveRun& r = run_;
  if (!r.encoder_) r.encoder_ = encode_;
  const bool shared = r.encoder_ == encode_;
  // Hands out a block the followers share.
  auto hand = [&](const std::shared_ptr<const EncodedBlock>& b) {
    holdBlocks_.push_back(b);
    out.encoded.emplace_back(b->text);
    out.shared.push_back(b.get());
    pos_ = b->to;
    line_ += b->lines;
  };
  for (;;) {
    if (shared) {
      // The blocks that begin where this follower stands, one after the other.
      auto it = std::lower_bound(
          r.encoded_.begin(), r.encoded_.end(), pos_,
          [](const std::shared_ptr<const EncodedBlock>& b, uint64_t p) { return b->from < p; });
      size_t bytes = 0;
      for (; it != r.encoded_.end() && (*it)->from == pos_ && bytes < kTakeEncoded; ++it) {
        bytes += (*it)->text.size();
        hand(*it);
      }
      if (out.encoded.empty() && r.overflow_ && r.overflow_->from == pos_) hand(r.overflow_);
      if (!out.encoded.empty()) {
        lock.unlock();
        return true;
      }
    }
    // Nothing made yet from here. Inside a block (just joined, or come back) the follower
    // encodes on its own up to the block's end, to share from there on; between blocks it
    // makes the next shared one, up to where the next block begins.
    bool inBlock = false;
    uint64_t limit = r.published_;
    auto gapEnd = [&] {
      auto it = std::upper_bound(
          r.encoded_.begin(), r.encoded_.end(), pos_,
          [](uint64_t p, const std::shared_ptr<const EncodedBlock>& b) { return p < b->from; });
      if (it != r.encoded_.begin() && (*std::prev(it))->to > pos_) {
        inBlock = true;
        return (*std::prev(it))->to;
      }
      inBlock = false;
      return it != r.encoded_.end() ? (*it)->from : UINT64_MAX;
    };
    if (shared) limit = std::min(limit, gapEnd());
    const bool frontier = shared && !inBlock;
    const bool fromLog = pos_ < r.windowStart();
    if (fromLog && !r.logReadable()) return false;
    // From memory: the published text from `pos_`, whole blocks of memory (which end on a
    // line feed) up to about kEncodeBlock.
    std::vector<std::pair<std::shared_ptr<const OutputChunk>, std::string_view>> src;
    const uint64_t from = pos_;
    uint64_t end = pos_;
    if (!fromLog) {
      auto c = std::prev(std::upper_bound(
          r.window_.begin(), r.window_.end(), pos_,
          [](uint64_t p, const std::shared_ptr<OutputChunk>& ch) { return p < ch->logStart(); }));
      for (; c != r.window_.end() && end < limit; ++c) {
        // A block ends where the next begins; the last one is still being filled.
        uint64_t cEnd = std::next(c) != r.window_.end() ? std::min(limit, (*std::next(c))->logStart())
                                                        : limit;
        if (!src.empty() && cEnd - from > kEncodeBlock) break;  // the next encoded block's
        src.emplace_back(*c, std::string_view((*c)->data() + (end - (*c)->logStart()),
                                              static_cast<size_t>(cEnd - end)));
        end = cEnd;
      }
    }
    // Encodes the text into `text`, from memory or from the log; false when the log
    // cannot be read.
    auto encodeInto = [&](EncodedText& text, uint64_t& lines, uint64_t& to, size_t most,
                          std::string& raw) {
      lines = 0;
      if (fromLog) {
        if (!readLogInto(raw, limit, most)) return false;
        encode_(text, raw);
        lines = countFeeds(raw);
        to = from + raw.size();
        return true;
      }
      for (const auto& piece : src) {
        encode_(text, piece.second);
        lines += countFeeds(piece.second);
      }
      to = end;
      return true;
    };
    if (!frontier) {
      // A slice of about kOwnRead bytes at a time, from memory as from the log: fifty
      // followers joining inside a block would otherwise each hold the rest of that block
      // encoded, each in its own thread's heap, for as long as they follow.
      if (!fromLog && !src.empty()) {
        std::string_view first = src.front().second;
        if (first.size() > kOwnRead) {
          size_t nl = first.rfind('\n', kOwnRead - 1);
          if (nl == std::string_view::npos) nl = first.find('\n');
          first = first.substr(0, nl == std::string_view::npos ? first.size() : nl + 1);
        }
        src.resize(1);
        src.front().second = first;
        end = from + first.size();
      }
      lock.unlock();
      // A long line made it grow: its memory goes back rather than stay with the follower.
      if (own_.capacity() > 4 * kOwnRead) EncodedText().swap(own_);
      own_.clear();
      uint64_t lines = 0, to = 0;
      if (!encodeInto(own_, lines, to, kOwnRead, buf_)) {
        lock.lock();
        return false;
      }
      line_ += lines;
      pos_ = to;
      out.encoded.emplace_back(own_);
      out.shared.push_back(nullptr);
      return true;
    }
    lock.unlock();
    std::unique_lock encoding(r.encodeMu_);
    lock.lock();
    // Another follower may have made a block here meanwhile; a new one keeps to the gap.
    if (std::min(r.published_, gapEnd()) < limit || inBlock) continue;
    if (r.overflow_ && r.overflow_->from == from) continue;
    lock.unlock();
    std::shared_ptr<EncodedBlock> block = r.newBlock();
    block->from = from;
    if (!encodeInto(block->text, block->lines, block->to, kEncodeBlock, r.encodeRaw_)) {
      lock.lock();
      return false;
    }
    lock.lock();
    // Kept for the others while there is room; past it, only the last such block is, for the
    // followers that stand where it begins.
    if (r.encodedBytes_ + block->text.size() > kEncodedKeep) {
      r.overflow_ = block;
    } else {
      r.encoded_.insert(
          std::upper_bound(r.encoded_.begin(), r.encoded_.end(), block->from,
                           [](uint64_t p, const std::shared_ptr<const EncodedBlock>& b) {
                             return p < b->from;
                           }),
          block);
      r.encodedBytes_ += block->text.size();
    }
    lock.unlock();
    hand(block);
    return true;
  }
}

RunFollower::Take RunFollower::take(Piece& out, std::chrono::milliseconds timeout) {
  out.text = {};
  out.skipped = 0;
  out.encoded.clear();
  out.shared.clear();
  hold_.reset();
  holdBlocks_.clear();
  const bool stalled = clock_() - lastReturn_ >= stall_;
  auto done = [&](Take t) {
    lastReturn_ = clock_();
    return t;
  };
  std::unique_lock lock(run_.mu_);
  shownPos_ = pos_;
  shownAt_ = lastReturn_;
  run_.pruneEncoded();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t windowStart = run_.windowStart();
    if (encode_ && pos_ < run_.published_ &&
        (pos_ >= windowStart || (!stalled && run_.logReadable()))) {
      if (takeEncoded(lock, out)) return done(Take::Text);
      windowStart = run_.windowStart();  // the log could not give the lines back
    }
    if (pos_ < windowStart) {
      if (!encode_ && !stalled && run_.logReadable()) {
        lock.unlock();
        if (readLog(windowStart, out)) return done(Take::Text);
        lock.lock();
        windowStart = run_.windowStart();
      }
      // Stalled, or the log cannot give the lines back: on from the oldest line in memory.
      uint64_t to = run_.windowStartLine();
      if (pos_ < windowStart) {
        out.skipped += to - line_;
        pos_ = windowStart;
        line_ = to;
      }
      continue;
    }
    if (pos_ < run_.published_) {
      // The block holding `pos_`: the last one that starts at or before it.
      auto it = std::upper_bound(
          run_.window_.begin(), run_.window_.end(), pos_,
          [](uint64_t p, const std::shared_ptr<OutputChunk>& c) { return p < c->logStart(); });
      hold_ = *std::prev(it);
      // The block ends where the next begins; the last one is still being filled.
      uint64_t end = it != run_.window_.end() ? std::min((*it)->logStart(), run_.published_)
                                              : run_.published_;
      out.text = std::string_view(hold_->data() + (pos_ - hold_->logStart()),
                                  static_cast<size_t>(end - pos_));
      pos_ = end;
      lock.unlock();
      line_ += countFeeds(out.text);
      return done(Take::Text);
    }
    if (out.skipped > 0) return done(Take::Text);
    if (run_.finished_) return done(Take::Ended);
    ++run_.waiting_;
    bool woke = run_.moved_.wait_until(lock, deadline, [&] {
      return run_.published_ > pos_ || run_.finished_;
    });
    --run_.waiting_;
    if (!woke) return done(Take::Timeout);
  }
}

}  // namespace tess
