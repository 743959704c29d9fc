#include "exec/live_run.h"

#include "net/ssh_client.h"
#include "store/store.h"

namespace tess {

liveRun::liveRun(std::shared_ptr<Run> run, Store& store, std::FILE* log)
    : run_(std::move(run)), store_(store), log_(log) {}

liveRun::~liveRun() {
  if (log_) std::fclose(log_);
}

void liveRun::emit(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!replayFull_) {
    if (lines_.size() < kReplayLines && lineBytes_ + line.size() <= kReplayBytes) {
      lines_.emplace_back(line);
      lineBytes_ += line.size();
    } else {
      replayFull_ = true;
    }
  }
  if (log_) {
    // One write per line: the stream is fully buffered and flushed here. Errors are ignored:
    // the line still reaches memory and the followers.
    std::fwrite(line.data(), 1, line.size(), log_);
    std::fputc('\n', log_);
    std::fflush(log_);
  }
  for (auto& q : subs_) q->offer(std::string(line));
}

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
