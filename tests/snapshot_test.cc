// Capture against the payload snapshot kept in state.db: with the real
// tovalin-server answering 304 to a payload it finds unchanged, each scene
// is captured twice from the same home and the same state, once from the
// snapshot and once with a download, and both must say, send, commit and
// record exactly the same.
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "changes.h"
#include "client.h"
#include "harness.h"
#include "http.h"
#include "incoming.h"
#include "payload.h"
#include "server_harness.h"
#include "snapshot.h"
#include "store.h"

namespace tovalin::testing {
namespace {

namespace fs = std::filesystem;

class Snapshot : public servedRepoTest {
 protected:
  void SetUp() override {
    servedRepoTest::SetUp();
    packages("");
  }
  // What apt-mark showmanual lists on every machine here.
  void packages(const std::string& lines) {
    writeScript(bin_.path(), "apt-mark", "printf '" + lines + "'\n");
  }
  static std::string stateDir(const std::string& home) {
    return home + "/.local/state/tovalin";
  }
  result<stateStore> store(const std::string& home) const {
    return stateStore::openAt(stateDir(home) + "/state.db");
  }
  runResult apply(const std::string& home) const {
    return tool(home, {"apply", "--os", "ubuntu", "--skip-packages",
                       "--skip-setup"});
  }
  // Keeps the snapshot of the payload as the service serves it now, as an
  // apply of it would.
  void prime(const std::string& home) const {
    client c;
    c.base = server_->url();
    c.token = token();
    auto got = c.payloadIf("ubuntu", "");
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_FALSE(got->etag.empty());
    auto sorted = readSortedPayload(got->bytes, true);
    ASSERT_TRUE(sorted) << sorted.error().message;
    fs::create_directories(stateDir(home));
    auto s = store(home);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->setSnapshot(server_->url(), "ubuntu", got->etag,
                               snapshotOf(*sorted)));
  }
  // The statuses of the payload requests logged since `from` bytes of the
  // log.
  std::string payloadAnswers(size_t from) const {
    std::string log = server_->log().substr(from), seen;
    for (size_t at = 0; (at = log.find("GET /cli/payload ", at)) !=
                        std::string::npos;) {
      at += 17;
      seen += log.substr(at, 3) + " ";
    }
    return seen;
  }

  // What a capture left: its output, the repository and the state.
  struct outcome {
    runResult run;
    std::string answers;  // of the payload requests
    std::string head, tree;
    std::string record;  // every entry and the package inventory
    bool snapshotKept = false;
  };
  outcome captureOnce(const std::string& home,
                      const std::vector<std::string>& args) {
    outcome o;
    size_t from = server_->log().size();
    o.run = tool(home, args);
    o.answers = payloadAnswers(from);
    o.head = head();
    o.tree = trimmed(git({"rev-parse", "HEAD^{tree}"}));
    // The commit's id names its time: the line is compared without it.
    if (auto arrow = o.run.out.find("\u2192 "); arrow != std::string::npos)
      o.run.out.resize(arrow);
    auto s = store(home);
    if (!s) return o;
    auto entries = s->entries(server_->url(), "ubuntu");
    std::map<std::string, recordEntry> sorted(entries->begin(), entries->end());
    for (const auto& [rel, e] : sorted) {
      o.record += rel + (e.placed ? " placed" : "") +
                  fmt::format(" ahead {}", e.ahead.size());
      if (e.stamp)
        o.record += fmt::format(" stamp {} {}.{}", e.stamp->size, e.stamp->sec,
                                e.stamp->nsec);
      o.record += "\n";
    }
    auto inventory = s->packageInventory(server_->url(), "ubuntu");
    if (inventory && *inventory)
      for (const auto& name : **inventory) o.record += "package " + name + "\n";
    o.snapshotKept = s->storedSnapshot(server_->url(), "ubuntu").has_value();
    return o;
  }

  // Captures with `args` from the scene in `home` both ways, from the same
  // state and repository, and expects the same of both. `recorded`: an
  // apply is on record there.
  void bothWays(const std::string& name, const std::string& home,
                const std::vector<std::string>& args, bool recorded = true) {
    SCOPED_TRACE(name);
    // Stamps are trusted only once the file's time is well past.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    tempDir saved;
    fs::copy(stateDir(home), saved.path() + "/state", fs::copy_options::recursive);
    const std::string before = head();
    auto restore = [&] {
      fs::remove_all(stateDir(home));
      fs::copy(saved.path() + "/state", stateDir(home),
               fs::copy_options::recursive);
      if (head() != before) git({"reset", "-q", "--hard", before});
    };
    outcome kept = captureOnce(home, args);
    restore();
    {
      auto s = store(home);
      ASSERT_TRUE(s);
      ASSERT_TRUE(s->dropSnapshot(server_->url(), "ubuntu"));
    }
    outcome fetched = captureOnce(home, args);
    EXPECT_EQ(kept.answers, "304 ");
    EXPECT_EQ(fetched.answers, "200 ");
    EXPECT_EQ(kept.run.status, fetched.run.status);
    EXPECT_EQ(kept.run.out, fetched.run.out);
    EXPECT_EQ(kept.run.err, fetched.run.err);
    EXPECT_EQ(kept.tree, fetched.tree);
    EXPECT_EQ(kept.head == before, fetched.head == before);
    EXPECT_EQ(kept.record, fetched.record);
    // A dry run writes nothing; any other download keeps the new payload's
    // snapshot where an apply is on record.
    EXPECT_TRUE(kept.snapshotKept);
    bool dry = std::find(args.begin(), args.end(), "-n") != args.end();
    EXPECT_EQ(fetched.snapshotKept, !dry && recorded);
    restore();
  }
};

TEST_F(Snapshot, EveryScenePassesTheSameWayFromTheSnapshotAndTheDownload) {
  const std::vector<std::string> dotfilesOnly{"capture", "--os", "ubuntu",
                                              "--skip-packages"};
  auto with = [&](std::vector<std::string> more) {
    auto args = dotfilesOnly;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct scene {
    std::string name;
    bool applied = true;
    std::function<void(const std::string& home)> make;
    std::vector<std::string> args;
  };
  const std::vector<scene> scenes = {
      {"unchanged", true, [](const std::string&) {}, dotfilesOnly},
      {"changed here", true,
       [](const std::string& h) { writeFile(h + "/.vimrc", "set hlsearch\n"); },
       dotfilesOnly},
      {"changed here, dry run", true,
       [](const std::string& h) { writeFile(h + "/.vimrc", "set hlsearch\n"); },
       with({"-n"})},
      {"changed in the repo", true,
       [&](const std::string&) {
         commit({{"dotfiles/dot-profile", "from another machine\n"}});
       },
       dotfilesOnly},
      {"changed on both sides", true,
       [&](const std::string& h) {
         commit({{"dotfiles/dot-profile", "from another machine\n"}});
         writeFile(h + "/.profile", "from this one\n");
       },
       dotfilesOnly},
      {"changed on both sides, forced", true,
       [&](const std::string& h) {
         commit({{"dotfiles/dot-profile", "from another machine\n"}});
         writeFile(h + "/.profile", "from this one\n");
       },
       with({"--force"})},
      {"missing here", true,
       [](const std::string& h) { fs::remove(h + "/.bashrc"); }, dotfilesOnly},
      {"one file spelt twice", true,
       [&](const std::string& h) {
         commit({{"dotfiles/.inputrc", "set bell-style none\n"},
                 {"dotfiles/dot-inputrc", "set editing-mode vi\n"}});
         writeFile(h + "/.inputrc", "set editing-mode emacs\n");
       },
       with({"--force"})},
      {"a secret held back", true,
       [](const std::string& h) {
         writeFile(h + "/.vimrc", "let key = 'AKIAABCDEFGHIJKLMNOP'\n");
       },
       dotfilesOnly},
      {"secrets in two files, dry run", true,
       [](const std::string& h) {
         writeFile(h + "/.vimrc",
                   "set ruler\nlet key = 'AKIAABCDEFGHIJKLMNOP'\n");
         writeFile(h + "/.profile",
                   "export T=ghp_0123456789abcdefghijABCDEFGHIJ012345\n");
       },
       with({"-n"})},
      {"no apply on record", false,
       [](const std::string& h) { writeFile(h + "/.vimrc", "set ruler\n"); },
       dotfilesOnly},
      {"no apply on record, forced", false,
       [](const std::string& h) { writeFile(h + "/.vimrc", "set ruler\n"); },
       with({"--force"})},
  };
  const std::string start = head();
  for (const auto& s : scenes) {
    git({"reset", "-q", "--hard", start});
    tempDir home;
    login(home.path());
    if (s.applied) {
      ASSERT_EQ(apply(home.path()).status, 0) << s.name;
    }
    s.make(home.path());
    prime(home.path());
    bothWays(s.name, home.path(), s.args, s.applied);
  }
}

TEST_F(Snapshot, PackagesAreJudgedAgainstTheKeptListTheSameWay) {
  tempDir home;
  login(home.path());
  ASSERT_EQ(apply(home.path()).status, 0);
  // The inventory as an apply with packages would have kept it.
  ASSERT_TRUE(store(home.path())->setPackageInventory(server_->url(), "ubuntu",
                                                      {"git", "vim"}));
  // Installed here since the apply: one added, one removed, and another
  // machine's addition to the list stays.
  commit({{"packages/ubuntu.txt", inRepo("packages/ubuntu.txt") + "htop\n"}});
  packages("git\\ntmux\\n");
  prime(home.path());
  bothWays("three-way", home.path(), {"capture", "--os", "ubuntu"});
  bothWays("three-way, dry run", home.path(),
           {"capture", "--os", "ubuntu", "-n"});
  bothWays("three-way, dotfiles skipped", home.path(),
           {"capture", "--os", "ubuntu", "--skip-dotfiles", "-n"});
}

// The bench's scene: apply, edit, capture. The capture needs no download,
// and the one after a change in the repository downloads and keeps the new
// payload's snapshot in place of the old.
TEST_F(Snapshot, TheCaptureAfterAnApplyNeedsNoDownloadUntilTheRepoChanges) {
  tempDir home;
  login(home.path());
  ASSERT_EQ(apply(home.path()).status, 0);
  writeFile(home / ".vimrc", "set list\n");
  const std::vector<std::string> dry{"capture", "--os", "ubuntu",
                                     "--skip-packages", "-n"};
  size_t from = server_->log().size();
  auto first = tool(home.path(), dry);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "   .vimrc\n");
  EXPECT_EQ(payloadAnswers(from), "304 ");

  commit({{"dotfiles/dot-vimrc", "set list\n"},
          {"dotfiles/dot-profile", "moved on\n"}});
  auto old = store(home.path())->storedSnapshot(server_->url(), "ubuntu");
  ASSERT_TRUE(old);
  from = server_->log().size();
  auto second = tool(home.path(), {"capture", "--os", "ubuntu",
                                   "--skip-packages"});
  EXPECT_EQ(payloadAnswers(from), "200 ");
  // The repository holds this machine's edit now: nothing left to send.
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            stepLine("dotfiles: 1 changed of 5 tracked") +
                stepLine("not sent: .profile changed in the repo since the "
                         "last apply, not here \u2014 `tovalin apply` takes "
                         "the repo's version") +
                "tovalin: nothing to capture: no tracked dotfiles changed\n");
  auto fresh = store(home.path())->storedSnapshot(server_->url(), "ubuntu");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->etag, old->etag);

  from = server_->log().size();
  auto third = tool(home.path(), dry);
  EXPECT_EQ(payloadAnswers(from), "304 ");
  EXPECT_EQ(third.err, second.err);
}

// A snapshot that does not decode is no snapshot: the capture asks for the
// whole payload and decides by it.
TEST_F(Snapshot, ADamagedSnapshotMeansADownload) {
  tempDir home;
  login(home.path());
  ASSERT_EQ(apply(home.path()).status, 0);
  writeFile(home / ".vimrc", "set list\n");
  auto row = store(home.path())->storedSnapshot(server_->url(), "ubuntu");
  ASSERT_TRUE(row);
  const std::vector<std::string> dry{"capture", "--os", "ubuntu",
                                     "--skip-packages", "-n"};
  for (const std::string& blob :
       {row->blob.substr(0, row->blob.size() - 1),
        std::string(row->blob).replace(row->blob.size() / 2, 1, "\x7f"),
        std::string("TVSNAPSH\x01") + row->blob.substr(9), std::string()}) {
    ASSERT_TRUE(
        store(home.path())->setSnapshot(server_->url(), "ubuntu", row->etag, blob));
    size_t from = server_->log().size();
    auto r = tool(home.path(), dry);
    EXPECT_EQ(payloadAnswers(from), "200 ");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "   .vimrc\n");
    EXPECT_EQ(r.err, stepLine("dotfiles: 1 changed of 5 tracked") +
                         stepLine("dry run: would send 0 package(s) and 1 "
                                  "dotfile(s); nothing sent"));
  }
}

// The service's side: a strong tag on every payload, 304 for a request
// that holds it however the header lists it, and a new tag as soon as the
// work tree serves other bytes, committed or not.
TEST_F(Snapshot, TheServiceTagsEachPayloadAndAnswers304ToItsTag) {
  auto get = [&](const std::string& os, const std::string& ifNoneMatch) {
    return payloadAnswer(os, ifNoneMatch);
  };
  auto first = get("ubuntu", "");
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.etag;
  ASSERT_EQ(strongETag(tag), tag);
  EXPECT_FALSE(first.body.empty());
  for (const std::string& asked :
       {tag, std::string("*"), "\"other\", " + tag, "W/" + tag}) {
    auto again = get("ubuntu", asked);
    EXPECT_EQ(again.status, 304) << asked;
    EXPECT_EQ(again.etag, tag) << asked;
    EXPECT_EQ(again.body, "") << asked;
  }
  auto other = get("ubuntu", "\"other\"");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.etag, tag);
  EXPECT_EQ(other.body, first.body);
  EXPECT_NE(get("macos", "").etag, tag);
  EXPECT_EQ(get("macos", tag).status, 200);

  // An edit the owner has not committed is served, and so changes the tag.
  writeFile(repo_ / "dotfiles/dot-vimrc", "set nowrap\n");
  auto edited = get("ubuntu", tag);
  EXPECT_EQ(edited.status, 200);
  EXPECT_NE(edited.etag, tag);
  EXPECT_EQ(get("ubuntu", edited.etag).status, 304);
}

// The payload read as it arrives: a 200 hands on its bytes and its tag, the
// tag known from the first byte on; a 304 comes with no bytes at all, ended
// well, and says the payload is unchanged.
TEST_F(Snapshot, ThePayloadReadAsItArrivesCarriesItsTag) {
  client c;
  c.base = server_->url();
  c.token = token();
  auto whole = c.payloadIf("ubuntu", "");
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_FALSE(whole->etag.empty());
  {
    payloadDownload download(c, "ubuntu");
    auto answer = download.answer();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_FALSE(answer->unchanged);
    EXPECT_EQ(answer->etag, whole->etag);
    EXPECT_EQ(answer->bytes, "");
    ASSERT_TRUE(download.bytes().outcome());
    EXPECT_EQ(download.bytes().all(), whole->bytes);
  }
  {
    payloadDownload download(c, "ubuntu", whole->etag);
    auto answer = download.answer();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(answer->unchanged);
    EXPECT_EQ(answer->etag, whole->etag);
    EXPECT_TRUE(download.bytes().outcome());
    EXPECT_EQ(download.bytes().all(), "");
  }
  {
    payloadDownload download(c, "ubuntu", "\"other\"");
    auto answer = download.answer();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_FALSE(answer->unchanged);
    EXPECT_EQ(answer->etag, whole->etag);
    ASSERT_TRUE(download.bytes().outcome());
    EXPECT_EQ(download.bytes().all(), whole->bytes);
  }
  // A refusal is the answer, and the end of the bytes, with nothing in.
  c.token = "not-the-token";
  payloadDownload refused(c, "ubuntu", whole->etag);
  auto answer = refused.answer();
  ASSERT_FALSE(answer);
  auto ended = refused.bytes().outcome();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, answer.error().message);
  EXPECT_EQ(refused.bytes().all(), "");
}

}  // namespace
}  // namespace tovalin::testing
