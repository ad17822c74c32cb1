// A second home for the repository: after each capture the served branch is
// pushed to a git remote (a repository on a git host, say), on a thread of
// its own, so no answer waits for the network.
#pragma once

#include <chrono>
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

// How long one push may take, how long ssh waits for a host to answer, and
// how long a push under way may go on once the server is stopping.
inline constexpr std::chrono::seconds kPushLimit{300};
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kStopGrace{3};

class mirror {
 public:
  // Pushes `branch` of the work tree at `repo` to `remote` when asked; a
  // push that runs longer than `limit` is ended and logged.
  mirror(std::string repo, std::string branch, std::string remote,
         std::chrono::seconds limit = kPushLimit);
  // Gives a push under way, or one asked for, kStopGrace from now, then
  // ends it (git and the ssh it started) and logs so.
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
  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point stopBy_ =
      std::chrono::steady_clock::time_point::max();
  std::condition_variable wake_, done_;
  bool asked_ = false, busy_ = false, stopping_ = false;
  std::thread worker_;  // last: starts once the rest is ready
};

}  // namespace tovalin
