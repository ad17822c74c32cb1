// The lock captures and readers of the work tree share: shared for readers,
// exclusive for a capture, and fair to the capture. A capture that waits
// holds back every reader that comes after it, so it waits only for the
// readers already running, however many keep arriving (the standard shared
// mutex may let a steady stream of readers keep a writer out for ever).
#pragma once

#include <condition_variable>
#include <mutex>

namespace tovalin {

class fairLock {
 public:
  // Exclusive: waits for the writer before it, then holds back new readers
  // and waits for those running to leave.
  void lock() {
    std::unique_lock hold(mu_);
    writerTurn_.wait(hold, [this] { return !writing_ && !writerWaiting_; });
    writerWaiting_ = true;
    readersGone_.wait(hold, [this] { return readers_ == 0; });
    writerWaiting_ = false;
    writing_ = true;
  }
  void unlock() {
    {
      std::lock_guard hold(mu_);
      writing_ = false;
    }
    writerTurn_.notify_all();
  }
  // Shared: waits while a capture runs or waits.
  void lock_shared() {
    std::unique_lock hold(mu_);
    writerTurn_.wait(hold, [this] { return !writing_ && !writerWaiting_; });
    ++readers_;
  }
  // Shared only if that needs no wait: false while a capture runs or waits.
  bool try_lock_shared() {
    std::lock_guard hold(mu_);
    if (writing_ || writerWaiting_) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard hold(mu_);
      last = --readers_ == 0;
    }
    if (last) readersGone_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable writerTurn_, readersGone_;
  int readers_ = 0;
  bool writing_ = false, writerWaiting_ = false;
};

}  // namespace tovalin
