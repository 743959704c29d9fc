#pragma once

namespace tess {

/// A wake-up channel: the read end polls readable once `signal` was called, until drained.
class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  /// The end to poll for readable; -1 when the channel could not be made.
  int readFd() const { return read_; }
  void signal();
  /// Reads every pending wake-up.
  void drain();

 private:
  int read_ = -1, write_ = -1;
};

}  // namespace tess
