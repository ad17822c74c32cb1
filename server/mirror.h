// A second home for the repository: after each capture the served branch is
// pushed to a git remote (a repository on a git host, say), on a thread of
// its own, so no answer waits for the network.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "error.h"

namespace tovalin {

// `remote` is usable by `git push` from `repo`: a remote the repository
// names, or a URL or path (anything with a "/" or ":"). Fails with
// "--push: <repo> has no remote named <remote>" otherwise, so a typo shows
// at start rather than in the log after the first capture.
result<> checkRemote(const std::string& repo, const std::string& remote);

class mirror {
 public:
  // Pushes `branch` of the work tree at `repo` to `remote` when asked.
  mirror(std::string repo, std::string branch, std::string remote);
  // Lets a push under way, and one asked for, finish; then stops.
  ~mirror();
  mirror(const mirror&) = delete;
  mirror& operator=(const mirror&) = delete;

  // Asks for a push of the branch as it stands and returns at once. Asks
  // that come while a push runs fold into one more push after it. A push
  // that fails is logged with git's words and leaves everything as it was;
  // the next ask pushes again, the commits made since included.
  void push();

  // Waits until no push runs or is asked for: for orderly tests and stops.
  void idle();

 private:
  void run();

  const std::string repo_, branch_, remote_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  bool asked_ = false, busy_ = false, stopping_ = false;
  std::thread worker_;  // last: starts once the rest is ready
};

}  // namespace tovalin
