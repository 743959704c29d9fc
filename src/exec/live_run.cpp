#include "exec/live_run.h"

#include "net/ssh_client.h"
#include "store/store.h"

namespace tess {

namespace {

// Past this many held log bytes a batch hands its lines on.
constexpr size_t kLogChunk = 64 * 1024;

}  // namespace

liveRun::liveRun(std::shared_ptr<Run> run, Store& store, std::FILE* log)
    : run_(std::move(run)), store_(store), log_(log) {}

liveRun::~liveRun() {
  if (log_) std::fclose(log_);
}

void liveRun::put(std::string_view line) {
  if (!replayFull_) {
    if (lines_.size() < kReplayLines && lineBytes_ + line.size() <= kReplayBytes) {
      lines_.emplace_back(line);
      lineBytes_ += line.size();
    } else {
      replayFull_ = true;
    }
  }
  if (log_) {
    logBuf_.append(line);
    logBuf_ += '\n';
  }
  if (!subs_.empty()) pending_.add(line);
  if (pending_.size() >= kPublishLines || logBuf_.size() >= kLogChunk) publish();
}

void liveRun::publish() {
  if (log_ && !logBuf_.empty()) {
    // The file first: whatever a follower has seen is in the log, even if the program dies.
    // Errors are ignored: the lines still reach memory and the followers.
    std::fwrite(logBuf_.data(), 1, logBuf_.size(), log_);
    std::fflush(log_);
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
      std::fclose(log_);
      log_ = nullptr;
    }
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
  std::lock_guard lock(mu_);
  s.snapshot = lines_;
  if (finished_)
    s.queue->end();
  else
    subs_.push_back(s.queue);
  return s;
}

bool liveRun::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void liveRun::setClient(std::shared_ptr<SshClient> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
  if (client_ && cancel_.triggered()) client_->Cancel();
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
