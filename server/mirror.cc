#include "mirror.h"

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

mirror::mirror(std::string repo, std::string branch, std::string remote)
    : repo_(std::move(repo)),
      branch_(std::move(branch)),
      remote_(std::move(remote)),
      worker_([this] { run(); }) {}

mirror::~mirror() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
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
    // No prompt for a password: nobody is there to answer it, and the
    // push would wait for ever.
    auto pushed = captureOutput({"env", "GIT_TERMINAL_PROMPT=0", "git", "-C",
                                 repo_, "push", "--quiet", "--", remote_,
                                 ref + ":" + ref},
                                &errText);
    if (pushed) {
      logLine(fmt::format("pushed {} to {}", branch_, remote_));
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
