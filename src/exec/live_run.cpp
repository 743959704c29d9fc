#include "exec/live_run.h"

#include <cstring>
#include <fstream>

#include "net/ssh_client.h"
#include "store/store.h"

namespace tess {

namespace {

// Past this many held log bytes a batch hands its lines on.
constexpr size_t kLogChunk = 64 * 1024;

}  // namespace

liveRun::liveRun(std::shared_ptr<Run> run, Store& store, std::FILE* log,
                 std::filesystem::path logPath)
    : run_(std::move(run)), store_(store), logPath_(std::move(logPath)), log_(log) {}

liveRun::~liveRun() {
  if (log_) std::fclose(log_);
}

void liveRun::put(std::string_view line) {
  if (!replayFull_) {
    if (keptLines_ < kReplayLines && lineBytes_ + line.size() <= kReplayBytes) {
      lines_.emplace_back(line);
      ++keptLines_;
      lineBytes_ += line.size();
      if (log_) {
        // A line holding line feeds is one line of the replay, though several in the file.
        for (size_t p = line.find('\n'); p != std::string_view::npos && !keepReplay_;
             p = line.find('\n', p + 1)) {
          innerFeeds_.push_back(logBytes_ + p);
          if (innerFeeds_.size() > kReplayLines) {
            keepReplay_ = true;
            std::vector<uint64_t>().swap(innerFeeds_);
          }
        }
        replayLogBytes_ = logBytes_ + line.size() + 1;
      }
    } else {
      replayFull_ = true;
    }
  }
  if (log_) {
    logBuf_.append(line);
    logBuf_ += '\n';
    logBytes_ += line.size() + 1;
  }
  if (!subs_.empty()) pending_.add(line);
  if (pending_.size() >= kPublishLines || logBuf_.size() >= kLogChunk) publish();
}

void liveRun::publish() {
  if (log_ && !logBuf_.empty()) {
    // The file first: whatever a follower has seen is in the log, even if the program dies.
    // Errors are ignored: the lines still reach memory and the followers, and the replay stays
    // in memory after the end, since the file can no longer give it back.
    if (std::fwrite(logBuf_.data(), 1, logBuf_.size(), log_) != logBuf_.size()) keepReplay_ = true;
    if (std::fflush(log_) != 0) keepReplay_ = true;
  }
  logBuf_.clear();
  if (!pending_.empty())
    for (auto& q : subs_) q->offerAll(pending_);
  pending_.clear();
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
    finished_ = true;
    store_.EndRun(run_, status, exitCode);
    if (log_) {
      if (std::fclose(log_) != 0) keepReplay_ = true;
      log_ = nullptr;
      if (!logPath_.empty() && !keepReplay_) {
        // From now on the replay comes from the file; memory keeps only what a late emit adds.
        std::vector<std::string>().swap(lines_);
        replayInLog_ = true;
      }
    }
    std::string().swap(logBuf_);
    pending_ = PackedLines();
    for (auto& q : subs_) q->end();
    subs_.clear();
    client_.reset();
  }
  done_.fire();
  return true;
}

Subscription liveRun::subscribe() {
  Subscription s;
  s.queue = std::make_shared<LineQueue>(kSubscriberRoom);
  uint64_t replayBytes = 0;
  std::vector<uint64_t> inner;
  std::vector<std::string> late;
  {
    std::lock_guard lock(mu_);
    if (!replayInLog_) {
      s.snapshot = lines_;
      if (finished_)
        s.queue->end();
      else
        subs_.push_back(s.queue);
      return s;
    }
    s.queue->end();
    replayBytes = replayLogBytes_;
    inner = innerFeeds_;
    late = lines_;
  }
  // The file is closed and no longer written: it is read without holding the run's lock.
  s.snapshot = readReplay(replayBytes, inner);
  for (auto& line : late) s.snapshot.push_back(std::move(line));
  return s;
}

std::vector<std::string> liveRun::readReplay(uint64_t bytes,
                                             const std::vector<uint64_t>& inner) const {
  std::vector<std::string> out;
  if (bytes == 0) return out;
  std::ifstream in(logPath_, std::ios::binary);
  if (!in) return out;
  std::string text(static_cast<size_t>(bytes), '\0');
  in.read(text.data(), static_cast<std::streamsize>(bytes));
  text.resize(static_cast<size_t>(in.gcount()));
  size_t start = 0, pos = 0, k = 0;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (hit == nullptr) break;
    size_t nl = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    pos = nl + 1;
    while (k < inner.size() && inner[k] < nl) ++k;
    if (k < inner.size() && inner[k] == nl) continue;  // a line feed inside a line
    out.emplace_back(text, start, nl - start);
    start = nl + 1;
  }
  // A file cut short (replaced or truncated since) still gives what it holds.
  if (start < text.size()) out.emplace_back(text, start, std::string::npos);
  return out;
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

}  // namespace tess
