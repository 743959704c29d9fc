// GET /api/events: one server-sent event stream of record changes, so that every view of the
// page shows the current state without polling. Each event names the record list that changed
// ("runs" when a run started or ended, "hosts" after a probe, "schedules" when one fired,
// "workspace" when an import replaced everything); the page reloads what it shows of it.
#include <algorithm>

#include "api/api.h"
#include "api/handlers.h"
#include "api/record_events.h"
#include "core/json.h"
#include "store/store.h"

namespace tess {

std::vector<std::string> RecordEvents::Follower::take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return !pending_.empty(); });
  std::vector<std::string> out(pending_.begin(), pending_.end());
  pending_.clear();
  return out;
}

void RecordEvents::publish(std::string_view list) {
  std::lock_guard lock(mu_);
  for (const auto& f : followers_) {
    {
      std::lock_guard fl(f->mu_);
      f->pending_.emplace(list);
    }
    f->cv_.notify_one();
  }
}

std::shared_ptr<RecordEvents::Follower> RecordEvents::follow() {
  auto f = std::make_shared<Follower>();
  std::lock_guard lock(mu_);
  followers_.push_back(f);
  return f;
}

void RecordEvents::drop(const std::shared_ptr<Follower>& f) {
  std::lock_guard lock(mu_);
  std::erase(followers_, f);
}

size_t RecordEvents::followers() const {
  std::lock_guard lock(mu_);
  return followers_.size();
}

API::API(Store& store) : store(store), events(std::make_shared<RecordEvents>()) {
  // The listener holds the hub itself: the store may outlive this API.
  store.AddListListener([ev = events](std::string_view list) { ev->publish(list); });
}

namespace {

// How often an idle stream looks whether its client went away, and how often it sends a
// comment line so that a connection that died without closing is noticed by the failed write.
constexpr std::chrono::milliseconds kEventsGoneCheck{250};
constexpr std::chrono::seconds kKeepAlive{15};

}  // namespace

namespace handlers {

// GET /api/events
void events(API& api, http::Request&, http::Response& res) {
  res.setHeader("Content-Type", "text/event-stream");
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("X-Accel-Buffering", "no");
  std::shared_ptr<RecordEvents::Follower> me = api.events->follow();
  struct Drop {
    RecordEvents& ev;
    std::shared_ptr<RecordEvents::Follower>& f;
    ~Drop() { ev.drop(f); }
  } drop{*api.events, me};

  // The browser reconnects two seconds after a lost connection; the first event tells the page
  // the stream is (again) open, so it reloads what may have changed while it was away.
  res.write("retry: 2000\ndata: {\"list\":\"hello\"}\n\n");
  if (!res.flush()) return;
  auto lastSent = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<std::string> lists = me->take(kEventsGoneCheck);
    if (res.clientGone()) return;
    std::string out;
    for (const std::string& list : lists)
      out += "data: " + dumpJson(Json{{"list", list}}) + "\n\n";
    auto now = std::chrono::steady_clock::now();
    if (out.empty() && now - lastSent < kKeepAlive) continue;
    if (out.empty()) out = ": keep-alive\n\n";
    if (!res.write(out) || !res.flush()) return;
    lastSent = now;
  }
}

}  // namespace handlers

}  // namespace tess
