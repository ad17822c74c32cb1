// tovalin-server's payload tag when it is asked whether the payload is
// unchanged: kept digests answer 304 only while every served file is as it
// was read, and any change a payload would carry gives the new tag.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "http.h"
#include "platform.h"
#include "server_harness.h"

namespace tovalin::testing {
namespace {

namespace fs = std::filesystem;

class ServedTag : public servedRepoTest {
 protected:
  httpResponse get(const std::string& ifNoneMatch) const {
    return payloadAnswer("ubuntu", ifNoneMatch);
  }
  // The tag a plain download gives now, its bytes read whole.
  std::string servedTag() const {
    auto r = get("");
    EXPECT_EQ(r.status, 200);
    return r.etag;
  }
  // Asks with `tag` until the kept digests are settled and answer alone: a
  // file's times must lie well before its digest was taken.
  void settle(const std::string& tag) const {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(get(tag).status, 304) << i;
  }
  std::string path(const std::string& rel) const {
    return repo_.path() + "/" + rel;
  }
  // Sets the modification time of `rel` to `t`, as touch -d does.
  void setModified(const std::string& rel, const struct timespec& t) const {
    struct timespec times[2] = {{0, UTIME_OMIT}, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(rel).c_str(), times, 0), 0);
  }
  struct timespec modified(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::stat(path(rel).c_str(), &st), 0);
    return modifiedTime(st);
  }
};

// Each change is made after the digests are kept and settled; `changes`:
// whether a payload read whole then has another tag.
TEST_F(ServedTag, AChangeAPayloadWouldCarryGivesItsTagAndNoOtherDoes) {
  const std::string rc = "dotfiles/dot-vimrc";
  struct scene {
    std::string name;
    std::function<void()> change;
    bool changes;
  };
  const std::vector<scene> scenes = {
      {"same size, mtime put back (only ctime moves)",
       [&] {
         auto was = modified(rc);
         std::string text = slurp(path(rc));
         text[0] = text[0] == 'x' ? 'y' : 'x';
         writeFile(path(rc), text);
         setModified(rc, was);
       },
       true},
      {"two same-size edits in the same second, mtime kept",
       [&] {
         auto was = modified(rc);
         std::string text = slurp(path(rc));
         text[1] = 'A';
         writeFile(path(rc), text);
         setModified(rc, was);
         ASSERT_NE(get("\"asked\"").status, 304);  // read while racy
         text[1] = 'B';
         writeFile(path(rc), text);
         setModified(rc, was);
       },
       true},
      {"a file swapped for a link to the same bytes",
       [&] {
         fs::copy_file(path(rc), path("outside"));
         fs::remove(path(rc));
         fs::create_symlink(path("outside"), path(rc));
       },
       true},
      {"a file swapped for a FIFO",
       [&] {
         fs::remove(path("dotfiles/dot-profile"));
         ASSERT_EQ(::mkfifo(path("dotfiles/dot-profile").c_str(), 0644), 0);
       },
       true},
      {"a file added", [&] { writeFile(path("dotfiles/dot-new"), "n\n"); },
       true},
      {"a file removed", [&] { fs::remove(path("dotfiles/dot-bashrc")); },
       true},
      {"owner may now run it",
       [&] { ASSERT_EQ(::chmod(path(rc).c_str(), 0744), 0); }, true},
      {"bits a payload does not carry",
       [&] { ASSERT_EQ(::chmod(path(rc).c_str(), 0600), 0); }, false},
      {"the same bytes written again",
       [&] { writeFile(path(rc), slurp(path(rc))); }, false},
  };
  for (const auto& s : scenes) {
    SCOPED_TRACE(s.name);
    const std::string before = servedTag();
    settle(before);
    s.change();
    auto asked = get(before);
    const std::string now = servedTag();
    EXPECT_EQ(now != before, s.changes);
    EXPECT_EQ(asked.status, s.changes ? 200 : 304);
    EXPECT_EQ(asked.etag, now);
    settle(now);
    fs::remove(path("outside"));
    git({"reset", "-q", "--hard"});
    git({"clean", "-q", "-fdx"});
  }
}

// What a download would refuse is never answered 304 from kept digests.
TEST_F(ServedTag, ARefusedPayloadIsRefusedWhenAskedIfUnchanged) {
  const std::string before = servedTag();
  settle(before);
  fs::remove(path("packages/ubuntu.txt"));
  fs::create_symlink("/etc/passwd", path("packages/ubuntu.txt"));
  auto r = get(before);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("packages/ubuntu.txt in the repository is not a "
                        "regular file"),
            std::string::npos)
      << r.body;
}

// Requests during a capture: each 304 carries a tag the tree had, and each
// tag sent with bytes always with the same bytes.
TEST_F(ServedTag, RequestsDuringACaptureGetTagsOfWhatTheyWouldBeServed) {
  tempDir home;
  login(home.path());
  ASSERT_EQ(tool(home.path(), {"apply", "--os", "ubuntu", "--skip-packages",
                               "--skip-setup"})
                .status,
            0);
  const std::string before = servedTag();
  settle(before);
  writeFile(home.path() + "/.vimrc", "set nowrap\n");
  writeFile(home.path() + "/.bashrc", std::string(5000, 'b'));
  std::atomic<bool> done{false};
  std::mutex mu;
  std::map<std::string, std::string> bodies;  // by tag
  std::vector<std::string> notModified;
  auto ask = [&](bool withTag) {
    for (int n = 0; n < 60 && !done; ++n) {
      auto r = get(withTag ? before : "");
      std::lock_guard lock(mu);
      if (r.status == 304) {
        notModified.push_back(r.etag);
      } else {
        ASSERT_EQ(r.status, 200);
        auto [it, fresh] = bodies.emplace(r.etag, r.body);
        EXPECT_EQ(it->second, r.body) << "one tag, two payloads";
      }
    }
  };
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t) askers.emplace_back(ask, t % 2 == 0);
  auto captured = tool(home.path(), {"capture", "--os", "ubuntu",
                                     "--skip-packages"});
  done = true;
  for (auto& t : askers) t.join();
  ASSERT_EQ(captured.status, 0) << captured.err;
  const std::string after = servedTag();
  ASSERT_NE(after, before);
  for (const auto& tag : notModified) EXPECT_EQ(tag, before);
  EXPECT_EQ(get(before).etag, after);
  settle(after);
}

}  // namespace
}  // namespace tovalin::testing
