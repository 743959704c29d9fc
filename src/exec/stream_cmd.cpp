#include "exec/stream_cmd.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/thread_guard.h"
#include "exec/line_writer.h"
#include "exec/live_run.h"

namespace tess {
namespace {

using Clock = std::chrono::steady_clock;

// Reads one stream to its end, emitting each line the moment it is complete. The lines one
// read completes go out as one batch: one hold of the run's lock, one wake-up per follower.
void readStream(ChildProcess& child, OutStream which, LiveRun& live) {
  std::vector<char> buf(64 * 1024);
  LineCutter cut;
  for (;;) {
    auto n = child.read(which, buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    LiveRun::Batch batch(live);
    cut.feed(std::string_view(buf.data(), *n), [&batch](std::string_view line) { batch.emit(line); });
  }
  cut.flush([&live](std::string_view line) { live.emit(line); });
}

}  // namespace

ExecResult streamCmd(std::stop_token cancel, LiveRun& live, const ProcessSpec& spec,
                     const StreamTimings& timings) {
  auto started = ChildProcess::start(spec);
  if (!started.ok()) return ExecResult::fail(started.error());
  ChildProcess& child = **started;

  std::mutex mu;
  std::condition_variable cv;
  int readersLeft = 2;
  std::optional<Clock::time_point> cancelledAt;

  auto reader = [&](OutStream which) {
    guardThread("script output reader", [&] { readStream(child, which, live); });
    {
      std::lock_guard lock(mu);
      --readersLeft;
    }
    cv.notify_all();
  };
  std::thread outReader(reader, OutStream::Out);
  std::thread errReader(reader, OutStream::Err);

  {
    // Cancelling asks the whole group to end at once; SIGKILL follows after the grace.
    std::stop_callback onCancel(cancel, [&] {
      child.terminate();
      {
        std::lock_guard lock(mu);
        cancelledAt = Clock::now();
      }
      cv.notify_all();
    });

    bool killed = false;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return readersLeft == 0 || cancelledAt.has_value(); });
      if (readersLeft > 0) {
        // Cancelled while the pipes are open: wait for the group to go, then force it.
        if (!cv.wait_until(lock, *cancelledAt + timings.grace, [&] { return readersLeft == 0; })) {
          child.kill();
          killed = true;
          if (!cv.wait_for(lock, timings.abandon, [&] { return readersLeft == 0; }))
            child.abandonOutput();  // pipes held by processes that left the group
        }
      }
    }
    outReader.join();
    errReader.join();

    // The pipes are closed; the child itself may still run (it closed its outputs), so wait
    // without blocking and escalate on cancellation here too.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      auto r = child.tryWait();
      if (!r.ok())
        return cancel.stop_requested() ? ExecResult::exited(-1) : ExecResult::fail(r.error());
      if (r->has_value()) {
        const ExitInfo& info = **r;
        if (cancel.stop_requested()) return ExecResult::exited(-1);
        if (info.exited) return ExecResult::exited(info.code);
        return ExecResult::fail(Error(info.reason));
      }
      std::optional<Clock::time_point> at;
      {
        std::lock_guard lock(mu);
        at = cancelledAt;
      }
      if (at && !killed && Clock::now() >= *at + timings.grace) {
        child.kill();
        killed = true;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
}

}  // namespace tess
