#include "exec/live_run.h"

#include <algorithm>
#include <cstring>

#include "net/ssh_client.h"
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
constexpr size_t kTakeEncoded = 1 << 20;

uint64_t countFeeds(std::string_view text) {
  return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

liveRun::liveRun(std::shared_ptr<Run> run, Store& store, std::FILE* log,
                 std::filesystem::path logPath)
    : run_(std::move(run)), store_(store), logPath_(std::move(logPath)), log_(log) {}

liveRun::~liveRun() {
  if (log_) std::fclose(log_);
}

void liveRun::put(std::string_view line) {
  if (finished_) {
    late_.emplace_back(line);
    return;
  }
  if (window_.empty() || !window_.back()->fits(line)) {
    size_t room = window_.empty() ? kChunkMin : std::min(window_.back()->room() * 2, kChunkMax);
    window_.push_back(std::make_shared<OutputChunk>(std::max(room, line.size() + 1), head_,
                                                    headLines_));
  }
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

void liveRun::publish() {
  if (published_ == head_) return;
  if (log_ && !logFailed_) {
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
      if (n > 0 && std::fwrite(c.data() + (from - c.logStart()), 1, n, log_) != n)
        logFailed_ = true;
    }
    if (std::fflush(log_) != 0) logFailed_ = true;
  }
  published_ = head_;
  batchLines_ = 0;
  // The window keeps at least kFollowWindowBytes of the latest output; older blocks live on
  // only as long as the replay or a follower holds them.
  while (window_.size() > 1 && head_ - window_[1]->logStart() >= kFollowWindowBytes)
    window_.pop_front();
  while (!encoded_.empty() && encoded_.front()->to <= windowStart()) encoded_.pop_front();
  if (waiting_ > 0) moved_.notify_all();
}

void liveRun::emit(std::string_view line) {
  std::lock_guard lock(mu_);
  put(line);
  publish();
}

liveRun::Batch::Batch(liveRun& l) : l_(l), lock_(l.mu_) {}

liveRun::Batch::~Batch() { l_.publish(); }

void liveRun::Batch::emit(std::string_view line) { l_.put(line); }

bool liveRun::finish(const std::string& status, int64_t exitCode) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return false;
    publish();
    finished_ = true;
    store_.EndRun(run_, status, exitCode);
    if (log_) {
      if (std::fclose(log_) != 0) logFailed_ = true;
      log_ = nullptr;
    }
    if (logReadable()) {
      // From now on the replay comes from the file; the latest output stays only as long as
      // a follower may still read it, so memory ends up holding only what a late emit adds.
      replay_.clear();
      replay_.shrink_to_fit();
      if (followers_ == 0) {
        window_.clear();
        encoded_.clear();
      }
      replayInLog_ = true;
    }
    client_.reset();
  }
  moved_.notify_all();
  done_.fire();
  return true;
}

Subscription liveRun::subscribe(FollowOptions opts) {
  Subscription s;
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
  return s;
}

Subscription liveRun::subscribe() { return subscribe(OutputEncoder{}); }

Subscription liveRun::subscribe(OutputEncoder encode) {
  FollowOptions opts;
  {
    std::lock_guard lock(mu_);
    opts = followOpts_;
  }
  if (encode) opts.encode = encode;
  return subscribe(std::move(opts));
}

void liveRun::setFollowOptions(FollowOptions opts) {
  std::lock_guard lock(mu_);
  followOpts_ = std::move(opts);
}

bool liveRun::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void liveRun::setClient(std::shared_ptr<SshClient> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
  if (client_ && cancel_.stop_requested()) client_->Cancel();
}

void liveRun::clearClient() {
  std::lock_guard lock(mu_);
  client_.reset();
}

void liveRun::closeClient() {
  std::lock_guard lock(mu_);
  if (client_) client_->Cancel();
}

RunFollower::RunFollower(liveRun& run, uint64_t pos, uint64_t line, FollowOptions opts)
    : run_(run),
      pos_(pos),
      line_(line),
      clock_(opts.clock ? std::move(opts.clock) : [] { return std::chrono::steady_clock::now(); }),
      stall_(opts.stall),
      lastReturn_(clock_()),
      encode_(opts.encode) {}

RunFollower::~RunFollower() {
  hold_.reset();
  holdBlocks_.clear();
  std::lock_guard lock(run_.mu_);
  if (--run_.followers_ == 0 && run_.finished_ && run_.logReadable()) {
    run_.window_.clear();
    run_.encoded_.clear();
  }
}

bool RunFollower::readLog(uint64_t end, Piece& out) {
  if (!log_.is_open()) {
    log_.open(run_.logPath_, std::ios::binary);
    if (!log_) return false;
  }
  // Whole lines only: a block that ends inside a line reads on until its line feed (the
  // window's start, `end`, always follows one).
  log_.clear();
  log_.seekg(static_cast<std::streamoff>(pos_));
  buf_.clear();
  uint64_t at = pos_;
  for (;;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(end - at, kFollowRead));
    size_t had = buf_.size();
    buf_.resize(had + want);
    log_.read(buf_.data() + had, static_cast<std::streamsize>(want));
    size_t got = static_cast<size_t>(log_.gcount());
    buf_.resize(had + got);
    if (got == 0) return false;  // an error, or a file cut short since
    at += got;
    if (at == end) break;
    size_t nl = buf_.rfind('\n');
    if (nl != std::string::npos) {
      buf_.resize(nl + 1);  // the rest is read again with its line
      break;
    }
  }
  out.text = buf_;
  pos_ += buf_.size();
  line_ += countFeeds(buf_);
  return true;
}

bool RunFollower::takeEncoded(std::unique_lock<std::mutex>& lock, Piece& out) {
  liveRun& r = run_;
  if (!r.encoder_) r.encoder_ = encode_;
  const bool shared = r.encoder_ == encode_;
  for (;;) {
    // The window may have moved on while the lock was let go.
    if (pos_ < r.windowStart()) return false;
    if (shared) {
      // The blocks that begin where this follower stands, one after the other.
      auto it = std::lower_bound(
          r.encoded_.begin(), r.encoded_.end(), pos_,
          [](const std::shared_ptr<const EncodedBlock>& b, uint64_t p) { return b->from < p; });
      size_t bytes = 0;
      for (; it != r.encoded_.end() && (*it)->from == pos_ && bytes < kTakeEncoded; ++it) {
        holdBlocks_.push_back(*it);
        out.encoded.emplace_back((*it)->text);
        bytes += (*it)->text.size();
        pos_ = (*it)->to;
        line_ += (*it)->lines;
      }
      if (!out.encoded.empty()) {
        lock.unlock();
        return true;
      }
    }
    // Nothing made yet from here. Past the newest block the follower makes the next shared
    // one; before it (just joined, or back from the log) it encodes on its own up to where a
    // shared block begins or ends.
    const bool frontier = shared && pos_ >= r.encodedTo_;
    uint64_t limit = r.published_;
    if (shared && !frontier) {
      auto it = std::upper_bound(
          r.encoded_.begin(), r.encoded_.end(), pos_,
          [](uint64_t p, const std::shared_ptr<const EncodedBlock>& b) { return p < b->from; });
      if (it != r.encoded_.begin() && (*std::prev(it))->to > pos_)
        limit = std::min(limit, (*std::prev(it))->to);
      else if (it != r.encoded_.end())
        limit = std::min(limit, (*it)->from);
    }
    // The published text from `pos_`, whole blocks of memory (which end on a line feed) up to
    // about kEncodeBlock. The caller made sure that `pos_` lies in the window.
    std::vector<std::pair<std::shared_ptr<const OutputChunk>, std::string_view>> src;
    auto c = std::prev(std::upper_bound(
        r.window_.begin(), r.window_.end(), pos_,
        [](uint64_t p, const std::shared_ptr<OutputChunk>& ch) { return p < ch->logStart(); }));
    uint64_t from = pos_, end = pos_;
    for (; c != r.window_.end() && end < limit && end - from < kEncodeBlock; ++c) {
      uint64_t cEnd = std::min<uint64_t>(limit, (*c)->logStart() + (*c)->size());
      src.emplace_back(*c, std::string_view((*c)->data() + (end - (*c)->logStart()),
                                            static_cast<size_t>(cEnd - end)));
      end = cEnd;
    }
    auto encodeInto = [&](std::string& text) {
      uint64_t lines = 0;
      for (const auto& piece : src) {
        encode_(text, piece.second);
        lines += countFeeds(piece.second);
      }
      return lines;
    };
    if (!frontier) {
      lock.unlock();
      own_.clear();
      line_ += encodeInto(own_);
      pos_ = end;
      out.encoded.emplace_back(own_);
      return true;
    }
    lock.unlock();
    std::unique_lock encoding(r.encodeMu_);
    lock.lock();
    if (pos_ < r.encodedTo_) continue;  // another follower made it meanwhile
    lock.unlock();
    auto block = std::make_shared<EncodedBlock>();
    block->from = from;
    block->to = end;
    block->lines = encodeInto(block->text);
    lock.lock();
    r.encoded_.push_back(block);
    r.encodedTo_ = end;
    lock.unlock();
    holdBlocks_.push_back(block);
    out.encoded.emplace_back(block->text);
    pos_ = end;
    line_ += block->lines;
    return true;
  }
}

RunFollower::Take RunFollower::take(Piece& out, std::chrono::milliseconds timeout) {
  out.text = {};
  out.skipped = 0;
  out.encoded.clear();
  hold_.reset();
  holdBlocks_.clear();
  const bool stalled = clock_() - lastReturn_ >= stall_;
  auto done = [&](Take t) {
    lastReturn_ = clock_();
    return t;
  };
  std::unique_lock lock(run_.mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t windowStart = run_.windowStart();
    if (pos_ < windowStart) {
      if (!stalled && run_.logReadable()) {
        lock.unlock();
        if (readLog(windowStart, out)) {
          if (encode_) {
            own_.clear();
            encode_(own_, out.text);
            out.text = {};
            out.encoded.emplace_back(own_);
          }
          return done(Take::Text);
        }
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
    if (pos_ < run_.published_ && encode_) {
      if (takeEncoded(lock, out)) return done(Take::Text);
      continue;
    }
    if (pos_ < run_.published_) {
      // The block holding `pos_`: the last one that starts at or before it.
      auto it = std::upper_bound(
          run_.window_.begin(), run_.window_.end(), pos_,
          [](uint64_t p, const std::shared_ptr<OutputChunk>& c) { return p < c->logStart(); });
      hold_ = *std::prev(it);
      uint64_t end = std::min<uint64_t>(hold_->logStart() + hold_->size(), run_.published_);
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
