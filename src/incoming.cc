/*
 * Passes bytes from one writing thread to readers through a fixed buffer: append() copies past the
 * published size, then raises it under the mutex and wakes the waiters. Readers get views into the
 * buffer itself, so the object must outlive them.
 */
#include "incoming.h"

#include <cstring>
#include <utility>

#include "platform.h"

namespace tovalin {

incomingBytes::incomingBytes(std::size_t cap)
    : room_(std::make_unique_for_overwrite<char[]>(cap)), cap_(cap) {
  adviseHugePages(room_.get(), cap);
}

bool incomingBytes::append(std::string_view bytes) {
  std::size_t at = 0;
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Subtracting cannot wrap, as size_ never passes cap_. With a cap of 10 and 8 held, 2 bytes
    // fit and 3 are refused whole.
    if (ended_ || bytes.size() > cap_ - size_) return false;
    at = size_;
  }
  // Past size_, where no reader looks, and only this side writes: the copy
  // needs no lock.
  std::memcpy(room_.get() + at, bytes.data(), bytes.size());
  std::lock_guard<std::mutex> hold(mu_);
  // Raised only after the copy, or a reader could see unwritten bytes.
  size_ = at + bytes.size();
  grown_.notify_all();
  return true;
}

void incomingBytes::setTag(std::string tag) {
  std::lock_guard<std::mutex> hold(mu_);
  tag_ = std::move(tag);
}

std::string incomingBytes::tag() {
  std::lock_guard<std::mutex> hold(mu_);
  return tag_;
}

void incomingBytes::setAnnounced(std::size_t n) {
  std::lock_guard<std::mutex> hold(mu_);
  announced_ = n;
}

std::size_t incomingBytes::announced() {
  std::lock_guard<std::mutex> hold(mu_);
  return announced_;
}

void incomingBytes::end(result<> outcome) {
  std::lock_guard<std::mutex> hold(mu_);
  if (ended_) return;
  ended_ = true;
  outcome_ = std::move(outcome);
  grown_.notify_all();
}

std::string_view incomingBytes::beyond(std::size_t have) {
  std::unique_lock<std::mutex> hold(mu_);
  // A view no longer than `have` means the end came; until end() is called, a reader that has
  // everything keeps waiting.
  grown_.wait(hold, [&] { return ended_ || size_ > have; });
  return std::string_view(room_.get(), size_);
}

result<> incomingBytes::outcome() {
  std::unique_lock<std::mutex> hold(mu_);
  grown_.wait(hold, [&] { return ended_; });
  return outcome_;
}

std::string_view incomingBytes::all() {
  std::lock_guard<std::mutex> hold(mu_);
  return std::string_view(room_.get(), size_);
}

}  // namespace tovalin
