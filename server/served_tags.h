// The payload's tag without reading the work tree again: each served file's
// digest is kept beside the stat it was read under, and a request reads
// again only the files whose stat has moved or is too recent to trust.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.h"
#include "store.h"

namespace tovalin {

class servedTags {
 public:
  // The tag payloadTag would give the payload of `os` in `repo` read now.
  // Fails as payloadStats or the reading does, or when a file goes while it
  // is looked at; the payload read whole then says why. Safe to call from
  // any number of threads at once.
  result<std::string> tag(const std::string& repo, std::string_view os);

  // What the stat of a file must still say for its kept digest to hold:
  // an edit moves the size, a time, the inode (a file renamed into place)
  // or the type and bits.
  struct stamp {
    std::uint64_t size = 0, ino = 0, dev = 0;
    std::int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    std::uint32_t mode = 0;
    bool operator==(const stamp&) const = default;
  };
  static stamp stampOf(const struct stat& st);

  // Whether a file whose stat said `s` can be known by a digest of bytes
  // read from the wall-clock time `readAt` on: an edit in the same step of
  // the file system's clock would leave its times as they were, so both
  // must be older than `readAt` by two such steps, and by 100 ms at least
  // for a clock that lags or a file system's that leads.
  static bool settled(const stamp& s, const struct timespec& readAt);

 private:
  struct known {
    stamp seen;
    struct timespec readAt {};
    digest sum{};
    unsigned mode = 0;  // as served
  };
  std::mutex mu_;
  std::unordered_map<std::string, known> files_;  // by path in the work tree
};

}  // namespace tovalin
