#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tess::test {

/// A TCP listener on 127.0.0.1 that accepts connections and never says a word, so that a
/// client's set-up hangs until the test releases it. Counts how many connections it held at
/// the same time: a check that clients dialled concurrently without timing anything.
class SilentListener {
 public:
  /// Listens on `port` (0: a free one). Check ok(): a fixed port may be taken.
  explicit SilentListener(int port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  /// Whether the listener is up.
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

  /// Waits up to `limit` until `n` connections are held at once; true when they were.
  bool waitHeld(int n, std::chrono::milliseconds limit);
  /// Closes every held connection, and from now on every new one at once.
  void release();
  /// How many connections were accepted so far.
  int accepted();
  /// The most connections held at the same time.
  int maxHeld();

 private:
  void loop();

  int fd_ = -1;
  int port_ = 0;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> held_;
  int accepted_ = 0;
  int maxHeld_ = 0;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace tess::test
