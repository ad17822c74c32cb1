#include "mirror.h"

#include <cstdlib>

#include <fmt/format.h>

#include "git.h"
#include "log.h"
#include "proc.h"
#include "text.h"

namespace tovalin {
namespace {

// What git push said, on one line: its errors and rejections, hints left
// out ("! [rejected] main -> main (fetch first); error: failed to push ...").
std::string complaint(std::string_view errText) {
  std::string out;
  while (!errText.empty()) {
    size_t end = errText.find('\n');
    std::string_view line = trimSpace(errText.substr(0, end));
    errText.remove_prefix(end == std::string_view::npos ? errText.size()
                                                        : end + 1);
    if (line.empty() || line.starts_with("hint:")) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

}  // namespace

result<> checkRemote(const std::string& repo, const std::string& remote) {
  if (remote.empty() || remote.front() == '-') {
    return fail(fmt::format("--push needs a git remote, not {}", quote(remote)));
  }
  if (remote.find_first_of("/:") != std::string::npos) return {};
  if (!git(repo, {"remote", "get-url", remote})) {
    return fail(
        fmt::format("--push: {} has no remote named {}", repo, remote));
  }
  return {};
}

mirror::mirror(std::string repo, std::string branch, std::string remote,
               std::chrono::seconds limit)
    : repo_(std::move(repo)),
      branch_(std::move(branch)),
      remote_(std::move(remote)),
      limit_(limit),
      worker_([this] { run(); }) {}

mirror::~mirror() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    stopBy_ = std::chrono::steady_clock::now() + kStopGrace;
  }
  wake_.notify_all();
  worker_.join();
}

void mirror::push() {
  {
    std::lock_guard lock(mu_);
    asked_ = true;
  }
  wake_.notify_all();
}

void mirror::idle() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return !asked_ && !busy_; });
}

void mirror::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return asked_ || stopping_; });
    if (!asked_) return;
    asked_ = false;
    busy_ = true;
    lock.unlock();

    const std::string ref = "refs/heads/" + branch_;
    std::string errText;
    // No prompt for a password or a host key: nobody is there to answer,
    // and the push would wait for ever. ssh gives up on a host that does
    // not answer; a remote that answers and then goes silent meets the
    // time limit. The owner's own ssh command, when set, is left alone.
    std::vector<std::string> line{"env", "GIT_TERMINAL_PROMPT=0"};
    if (std::getenv("GIT_SSH_COMMAND") == nullptr &&
        std::getenv("GIT_SSH") == nullptr) {
      line.push_back(
          "GIT_SSH_COMMAND=ssh -o BatchMode=yes -o ConnectTimeout=" +
          std::to_string(kConnectTimeout.count()));
    }
    line.insert(line.end(), {"git", "-C", repo_, "push", "--quiet", "--",
                             remote_, ref + ":" + ref});
    auto deadline = std::chrono::steady_clock::now() + limit_;
    bool stopped = false;
    auto pushed = captureOutputUntil(
        line,
        [&] {
          auto now = std::chrono::steady_clock::now();
          std::lock_guard hold(mu_);
          stopped = stopping_ && now >= stopBy_;
          return stopped || now >= deadline;
        },
        &errText);
    if (pushed) {
      logLine(fmt::format("pushed {} to {}", branch_, remote_));
    } else if (stopped) {
      logLine(fmt::format("push of {} to {} ended unfinished: the server is "
                          "stopping",
                          branch_, remote_));
    } else if (std::chrono::steady_clock::now() >= deadline) {
      logLine(fmt::format(
          "push of {} to {} ended unfinished after {} s (tried again after "
          "the next capture)",
          branch_, remote_,
          std::chrono::duration_cast<std::chrono::seconds>(limit_).count()));
    } else {
      std::string why = complaint(errText);
      logLine(fmt::format(
          "push of {} to {} failed: {} (tried again after the next capture)",
          branch_, remote_, why.empty() ? pushed.error().message : why));
    }

    lock.lock();
    busy_ = false;
    done_.notify_all();
  }
}

}  // namespace tovalin
