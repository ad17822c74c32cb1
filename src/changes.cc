#include "changes.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "console.h"
#include "dotfiles.h"
#include "files.h"

namespace tovalin {
namespace {

constexpr std::string_view kPrefix = "dotfiles/";

// A tracked dotfile waiting to be compared: its path below "dotfiles/" and
// the repository's contents.
struct tracked {
  std::string rel;
  std::string data;
};

// Compares tracked dotfiles with their local copies, one at a time.
class dotfileDiff {
 public:
  explicit dotfileDiff(std::string_view home) : home_(home) {}

  void compare(const std::string& rel, const std::string& data) {
    auto dest = dotDest(home_, rel);
    if (!dest) return;
    auto local = reader_.read(*dest);
    if (!local || *local == data) return;
    changed_.insert_or_assign(rel, std::move(*local));
  }

  changedDotfiles take() { return std::move(changed_); }

 private:
  std::string_view home_;
  fileReader reader_;
  changedDotfiles changed_;
};

// Reading the local copies is mostly time in the kernel, and decompressing
// the payload is time in zlib: with a second core the two overlap. The
// payload is read on the calling thread and hands its dotfiles, in batches,
// to a thread that compares them. The queue is bounded, so the payload's
// contents are still never all in memory.
class pipeline {
 public:
  explicit pipeline(std::string_view home) : diff_(home) {
    if (std::thread::hardware_concurrency() < 2) return;
    try {
      worker_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      // No thread to be had: compare on this one.
    }
  }

  ~pipeline() { stop(); }

  void add(payloadFile& f) {
    if (!f.rel.starts_with(kPrefix)) return;
    ++tracked_;
    std::string rel = f.rel.substr(kPrefix.size());
    if (!worker_.joinable()) {
      diff_.compare(rel, f.data);
      return;
    }
    batchBytes_ += f.data.size() + rel.size();
    batch_.push_back({std::move(rel), std::move(f.data)});
    if (batch_.size() >= kBatchFiles || batchBytes_ >= kBatchBytes) send();
  }

  // The changed dotfiles, once every tracked one has been compared.
  changedDotfiles finish() {
    if (worker_.joinable()) send();
    stop();
    if (tracked_ > 0) {
      step(fmt::format("dotfiles: {} changed of {} tracked", changed_.size(),
                       tracked_));
    }
    return std::move(changed_);
  }

 private:
  static constexpr size_t kBatchFiles = 128;
  static constexpr size_t kBatchBytes = size_t{1} << 20;
  static constexpr size_t kMaxQueuedBytes = size_t{8} << 20;

  void send() {
    if (batch_.empty()) return;
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return queuedBytes_ < kMaxQueuedBytes; });
    queuedBytes_ += batchBytes_;
    queue_.push_back({std::move(batch_), batchBytes_});
    batch_.clear();
    batchBytes_ = 0;
    ready_.notify_all();
  }

  void work() {
    for (;;) {
      queued next;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
        if (queue_.empty()) break;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      for (const auto& t : next.files) diff_.compare(t.rel, t.data);
      std::lock_guard lock(mutex_);
      queuedBytes_ -= next.bytes;
      ready_.notify_all();
    }
  }

  // Ends the worker after it has compared everything sent, and takes over
  // what it found. Safe to call more than once.
  void stop() {
    if (worker_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        closed_ = true;
      }
      ready_.notify_all();
      worker_.join();
    }
    auto found = diff_.take();
    changed_.merge(found);
  }

  struct queued {
    std::vector<tracked> files;
    size_t bytes = 0;
  };

  dotfileDiff diff_;
  changedDotfiles changed_;
  size_t tracked_ = 0;
  std::vector<tracked> batch_;
  size_t batchBytes_ = 0;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<queued> queue_;
  size_t queuedBytes_ = 0;
  bool closed_ = false;
};

}  // namespace

result<changedDotfiles> captureDotfiles(const client& c, std::string_view os) {
  auto bytes = c.payload(os);
  if (!bytes) return std::unexpected(bytes.error());
  // HOME is looked at first but reported only after the payload was read,
  // so a broken payload is still the error the user sees.
  const char* home = std::getenv("HOME");
  bool homeless = home == nullptr || *home == '\0';
  if (homeless) {
    auto read = visitPayload(*bytes, [](payloadFile&) {});
    if (!read) return std::unexpected(read.error());
    return fail("$HOME is not defined");
  }
  // Each file is compared as soon as it is read and then dropped: the
  // payload's contents are never all in memory.
  pipeline diff(home);
  auto read = visitPayload(*bytes, [&](payloadFile& f) { diff.add(f); });
  if (!read) return std::unexpected(read.error());
  return diff.finish();
}

changedDotfiles diffDotfiles(std::vector<payloadFile> files,
                             std::string_view home) {
  pipeline diff(home);
  for (auto& f : files) diff.add(f);
  return diff.finish();
}

}  // namespace tovalin
