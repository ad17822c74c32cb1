// Several machines (each a throw-away HOME) sharing one repository on the real
// tovalin-server: what apply remembers, what capture sends from each, and
// which service a saved login talks to.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "harness.h"
#include "server_harness.h"
#include "testserver.h"

namespace tovalin::testing {
namespace {

// Sets the modification time of `path` to `ago` seconds before now.
void age(const std::string& path, time_t ago) {
  struct timespec times[2] {};
  ::clock_gettime(CLOCK_REALTIME, &times[1]);
  times[1].tv_sec -= ago;
  times[0] = times[1];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Overwrites the file at `path` in place and gives it back its modification
// time: an edit that stat cannot tell from the file as it was.
void editUnseen(const std::string& path, const std::string& data) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  writeFile(path, data, st.st_mode & 0777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A port on 127.0.0.1 that closes every connection at once: a proxy nobody
// should use. connections() counts what reached it.
class connectionTrap {
 public:
  connectionTrap() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("connection trap");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ::close(c);
        ++count_;
      }
    });
  }
  ~connectionTrap() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  int connections() const { return count_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> count_{0};
  std::thread thread_;
};

class Machines : public servedRepoTest {
 protected:
  void SetUp() override {
    servedRepoTest::SetUp();
    // Nothing installed: diff asks the package manager, never this host's.
    writeScript(bin_.path(), "apt-mark", "exit 0\n");
  }
  // A machine's environment: every proxy variable points at the trap, so
  // any request that is not for 127.0.0.1 shows up there.
  std::map<std::string, std::string> env(
      const std::string& home) const override {
    auto e = servedRepoTest::env(home);
    std::string trap = trap_.url();
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY"})
      e[name] = trap;
    return e;
  }
  // apply of the dotfiles alone, as every machine here runs it.
  runResult applyIn(const std::string& home) {
    return tool(home, {"apply", "--os", "ubuntu", "--skip-packages",
                       "--skip-setup"});
  }
  // capture of the dotfiles alone, with `extra` flags.
  runResult captureIn(const std::string& home,
                      std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"capture", "--os", "ubuntu",
                                  "--skip-packages"};
    args.insert(args.end(), extra.begin(), extra.end());
    return tool(home, args);
  }

  connectionTrap trap_;
};

TEST_F(Machines, LoginRemembersItsServiceAndKeepsTheTokenThere) {
  tempDir home;
  const std::string base = server_->url();
  login(home.path());
  EXPECT_EQ(slurp(home / ".config/tovalin/url"), base);
  EXPECT_EQ(modeOf(home / ".config/tovalin/url"), 0600);
  EXPECT_EQ(slurp(home / ".config/tovalin/token"), token());

  auto st = tool(home.path(), {"status"});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_TRUE(st.out.starts_with("logged in as alice\n")) << st.out;
  EXPECT_TRUE(st.out.ends_with("\nservice: " + base + "\n")) << st.out;

  // Aimed at another service without a token of its own: refused before
  // anything is sent or run.
  testServer other;
  other.on("/cli/status", answer(200, R"({"login":"bob"})"));
  writeScript(bin_.path(), "apt-mark",
              "echo ran >> \"" + (home / "ran") + "\"\n");
  const std::string host = "127.0.0.1:" + std::to_string(other.port());
  const std::string refusal = "tovalin: not logged in to " + host +
                              " \u2014 run `tovalin --url " + other.url() +
                              " login`\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--url", other.url(), "status"},
           {"--url", other.url() + "/", "whoami"},
           {"--url", other.url(), "capture", "--os", "ubuntu"},
           {"--url", other.url(), "apply", "--os", "ubuntu"},
           {"--url", other.url(), "diff", "--os", "ubuntu"},
       }) {
    auto r = tool(home.path(), args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_EQ(r.err, refusal) << args.back();
  }
  auto viaEnv = env(home.path());
  viaEnv["TOVALIN_URL"] = other.url();
  EXPECT_EQ(runTool({"status"}, viaEnv).err, refusal);
  EXPECT_EQ(other.requests().size(), 0u);
  EXPECT_EQ(slurp(home / "ran"), "<missing>");

  // A token of its own goes where it is told.
  viaEnv["TOVALIN_TOKEN"] = "bobs";
  auto own = runTool({"status"}, viaEnv);
  EXPECT_EQ(own.status, 0) << own.err;
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), "Bearer bobs");

  auto out = tool(home.path(), {"logout"});
  EXPECT_EQ(out.out, "Logged out.\n");
  EXPECT_EQ(slurp(home / ".config/tovalin/url"), "<missing>");
  EXPECT_EQ(slurp(home / ".config/tovalin/token"), "<missing>");
  auto after = tool(home.path(), {"status"});
  EXPECT_EQ(after.out, "Not logged in. Run `tovalin login`.\n");

  // Nothing went to the built-in service, though it is just a token away.
  EXPECT_EQ(trap_.connections(), 0);
  auto builtIn = tool(home.path(), {"--token", "t", "status"});
  EXPECT_EQ(builtIn.status, 1);
  EXPECT_EQ(trap_.connections(), 1);
}

TEST_F(Machines, EachCaptureSendsOnlyItsOwnMachinesChanges) {
  tempDir a, b;
  for (const auto* h : {&a, &b}) {
    login(h->path());
    auto r = applyIn(h->path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // B changes .bashrc and captures it.
  std::string fromB = slurp(b / ".bashrc") + "alias b=1\n";
  writeFile(b / ".bashrc", fromB);
  auto first = captureIn(b.path());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(inRepo("dotfiles/dot-bashrc"), fromB);

  // A, which has not applied since, changes only .vimrc: B's .bashrc stays.
  std::string fromA = slurp(a / ".vimrc") + "set number\n";
  writeFile(a / ".vimrc", fromA);
  auto dry = captureIn(a.path(), {"-n"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  const std::string stale = stepLine(
      "not sent: .bashrc changed in the repo since the last apply, not here "
      "\u2014 `tovalin apply` takes the repo's version");
  EXPECT_EQ(dry.err, stepLine("dotfiles: 2 changed of 5 tracked") + stale +
                         stepLine("dry run: would send 0 package(s) and 1 "
                                  "dotfile(s); nothing sent"));
  EXPECT_EQ(dry.out, "   .vimrc\n");
  std::string before = head();
  auto second = captureIn(a.path());
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(head(), before);
  EXPECT_EQ(second.err, stepLine("dotfiles: 2 changed of 5 tracked") + stale);
  EXPECT_EQ(inRepo("dotfiles/dot-bashrc"), fromB);
  EXPECT_EQ(inRepo("dotfiles/dot-vimrc"), fromA);
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}),
            "dotfiles/dot-vimrc\n");

  // A's next capture has nothing of its own left to send; B's apply brings
  // A's change without a backup, since B's copy was what B had applied.
  auto third = captureIn(a.path());
  EXPECT_EQ(third.status, 1);
  auto back = applyIn(b.path());
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(slurp(b / ".vimrc"), fromA);
}

TEST_F(Machines, AConflictSendsNothingUntilForced) {
  tempDir a, b;
  for (const auto* h : {&a, &b}) {
    login(h->path());
    ASSERT_EQ(applyIn(h->path()).status, 0);
  }
  writeFile(b / ".profile", "from b\n");
  ASSERT_EQ(captureIn(b.path()).status, 0);
  writeFile(a / ".profile", "from a\n");
  writeFile(a / ".vimrc", "a's vimrc\n");
  const std::string listed =
      stepLine("conflict: 1 dotfile(s) changed both here and in the repo "
               "since the last apply:");
  const std::string refusal =
      "tovalin: nothing sent: `tovalin apply` takes the repo's version (this "
      "machine's goes to *.tovalin.bak), `tovalin capture --force` sends "
      "this machine's\n";
  std::string before = head();
  for (const auto& flags : std::vector<std::vector<std::string>>{{}, {"-n"}}) {
    auto r = captureIn(a.path(), flags);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "   .profile\n");
    EXPECT_EQ(r.err,
              stepLine("dotfiles: 2 changed of 5 tracked") + listed + refusal);
    EXPECT_EQ(head(), before);
  }
  auto forced = captureIn(a.path(), {"--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.err, stepLine("dotfiles: 2 changed of 5 tracked") +
                            stepLine("sending anyway: 1 dotfile(s) changed "
                                     "both here and in the repo since the "
                                     "last apply:"));
  EXPECT_EQ(inRepo("dotfiles/dot-profile"), "from a\n");
  EXPECT_EQ(inRepo("dotfiles/dot-vimrc"), "a's vimrc\n");
}

TEST_F(Machines, ReapplyKeepsTheUsersOriginalInTheBackup) {
  tempDir a, b;
  login(a.path());
  login(b.path());
  writeFile(a / ".bashrc", "my own bashrc\n");
  ASSERT_EQ(applyIn(a.path()).status, 0);
  ASSERT_EQ(applyIn(b.path()).status, 0);
  EXPECT_EQ(slurp(a / ".bashrc.tovalin.bak"), "my own bashrc\n");

  // The repository moves on (from B); A changes .vimrc by hand.
  writeFile(b / ".bashrc", "new bashrc\n");
  ASSERT_EQ(captureIn(b.path()).status, 0);
  writeFile(a / ".vimrc", "edited on a\n");
  // .profile leaves the repository.
  git({"rm", "-q", "dotfiles/dot-profile"});
  git({"commit", "-q", "-m", "drop profile"});

  struct stat untouched {};
  ASSERT_EQ(::stat((a / ".config/git/config").c_str(), &untouched), 0);
  auto again = applyIn(a.path());
  ASSERT_EQ(again.status, 0) << again.err;
  // What neither side touched stays as the first apply left it: not backed
  // up (the backup of the tool's own output would be clutter), not
  // rewritten.
  for (const char* name : {".config/git/config", ".local/bin/hello"})
    EXPECT_EQ(slurp(a / (std::string(name) + ".tovalin.bak")), "<missing>");
  struct stat after {};
  ASSERT_EQ(::stat((a / ".config/git/config").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, untouched.st_ino);
  EXPECT_EQ(slurp(a / ".bashrc"), "new bashrc\n");
  EXPECT_EQ(slurp(a / ".bashrc.tovalin.bak"), "my own bashrc\n");
  EXPECT_EQ(slurp(a / ".vimrc.tovalin.bak"), "edited on a\n");
  EXPECT_EQ(slurp(a / ".profile.tovalin.bak"), "<missing>");
  EXPECT_NE(slurp(a / ".profile"), "<missing>");
  EXPECT_EQ(again.err,
            stepLine("detected ubuntu") +
                stepLine("placing 4 dotfile(s) in " + a.path() +
                         " (existing \u2192 *.tovalin.bak)") +
                stepLine("no longer in the repo, left in place: .profile") +
                stepLine(".vimrc changed since the last apply \u2014 kept in "
                         ".vimrc.tovalin.bak") +
                stepLine("dotfiles: 2 unchanged, 1 replaced, 1 changed here "
                         "\u2014 .bashrc replaced, .vimrc changed here (kept "
                         "in .vimrc.tovalin.bak and the history)") +
                stepLine("done. Open a new shell to pick up the changes."));

  // A damaged record is said, set aside and read as no record: apply backs
  // up as on a first run.
  const std::string db = a / ".local/state/tovalin/state.db";
  writeFile(db, std::string(4096, 'x'));
  ::unlink((db + "-wal").c_str());
  ::unlink((db + "-shm").c_str());
  writeFile(a / ".bashrc", "changed once more\n");
  auto damaged = applyIn(a.path());
  ASSERT_EQ(damaged.status, 0) << damaged.err;
  EXPECT_EQ(damaged.err,
            stepLine("detected ubuntu") +
                stepLine("placing 4 dotfile(s) in " + a.path() +
                         " (existing \u2192 *.tovalin.bak)") +
                stepLine("apply record unreadable: " + db +
                         ": file is not a database \u2014 set aside as "
                         "state.db.damaged, treated as absent") +
                stepLine("dotfiles: 3 unchanged, 1 replaced \u2014 .bashrc replaced "
                         "(backup: .bashrc.tovalin.bak)") +
                stepLine("done. Open a new shell to pick up the changes."));
  EXPECT_EQ(slurp(a / ".bashrc.tovalin.bak"), "changed once more\n");
  EXPECT_EQ(slurp(db + ".damaged"), std::string(4096, 'x'));
}

TEST_F(Machines, CaptureNeverReadsTheToolsOwnFiles) {
  tempDir a;
  login(a.path());
  ASSERT_EQ(applyIn(a.path()).status, 0);
  writeFile(repo_ / "dotfiles/dot-config/tovalin/token", "repo's\n");
  writeFile(repo_ / "dotfiles/dot-config/tovalin/url", "repo's\n");
  writeFile(repo_ / "dotfiles/dot-local/state/tovalin/applied.json", "{}\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "name the tool's files"});
  auto r = captureIn(a.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            stepLine("dotfiles: not reading .config/tovalin/token \u2014 it "
                     "is tovalin's own") +
                stepLine("dotfiles: not reading .config/tovalin/url \u2014 it "
                         "is tovalin's own") +
                stepLine("dotfiles: not reading "
                         ".local/state/tovalin/applied.json \u2014 it is "
                         "tovalin's own") +
                stepLine("dotfiles: 0 changed of 8 tracked") +
                "tovalin: nothing to capture: no tracked dotfiles changed\n");
  EXPECT_EQ(inRepo("dotfiles/dot-config/tovalin/token"), "repo's\n");
}

TEST_F(Machines, CaptureReadsOnlyWhatStatShowsChangedSinceTheApply) {
  tempDir a;
  login(a.path());
  // Applied an hour ago, then again now: the second apply leaves .bashrc
  // and .vimrc as they are, and its record vouches for them.
  ASSERT_EQ(applyIn(a.path()).status, 0);
  for (const char* name : {".bashrc", ".vimrc"}) age(a / name, 3600);
  ASSERT_EQ(applyIn(a.path()).status, 0);
  std::string applied = slurp(a / ".bashrc");
  std::string edited = applied;
  edited[0] = edited[0] == '#' ? '!' : '#';
  editUnseen(a / ".bashrc", edited);
  // The repository's .vimrc changes meanwhile; this machine's is as applied.
  writeFile(repo_ / "dotfiles/dot-vimrc",
            inRepo("dotfiles/dot-vimrc") + "set hidden\n");
  git({"commit", "-q", "-am", "vimrc from elsewhere"});
  const std::string stale = stepLine(
      "not sent: .vimrc changed in the repo since the last apply, not here "
      "\u2014 `tovalin apply` takes the repo's version");
  auto unseen = captureIn(a.path());
  EXPECT_EQ(unseen.status, 1);
  EXPECT_EQ(unseen.err, stepLine("dotfiles: 1 changed of 5 tracked") + stale +
                            "tovalin: nothing to capture: no tracked dotfiles "
                            "changed\n");
  // apply, too, leaves what its record vouches for unread when the
  // repository still has that content: it neither backs it up nor
  // rewrites it.
  auto reapply = applyIn(a.path());
  ASSERT_EQ(reapply.status, 0) << reapply.err;
  EXPECT_EQ(slurp(a / ".bashrc"), edited);
  EXPECT_EQ(slurp(a / ".bashrc.tovalin.bak"), "<missing>");
  EXPECT_EQ(slurp(a / ".vimrc"), inRepo("dotfiles/dot-vimrc"));
  // Any edit that stat shows is read (and .vimrc is the repository's now).
  writeFile(a / ".bashrc", edited);
  auto seen = captureIn(a.path());
  ASSERT_EQ(seen.status, 0) << seen.err;
  EXPECT_EQ(seen.err, stepLine("dotfiles: 1 changed of 5 tracked"));
  EXPECT_EQ(inRepo("dotfiles/dot-bashrc"), edited);
}

// Files an apply placed in its last moments get no stamp from it; a
// capture that reads them whole and finds them as placed stamps them, and
// the next capture leaves them unread.
TEST_F(Machines, CaptureStampsWhatItReadUnchanged) {
  tempDir a;
  login(a.path());
  ASSERT_EQ(applyIn(a.path()).status, 0);
  // Back-dated, as if placed long ago (an apply never vouches for a file
  // in its own clock tick), and read whole by the first capture.
  for (const char* name : {".bashrc", ".vimrc", ".profile"}) age(a / name, 60);
  const std::string nothing =
      "tovalin: nothing to capture: no tracked dotfiles changed\n";
  auto first = captureIn(a.path());
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.err, stepLine("dotfiles: 0 changed of 5 tracked") + nothing);
  // An edit that stat cannot see now goes unread: the stamp vouches.
  std::string edited = slurp(a / ".bashrc");
  edited[0] = edited[0] == '#' ? '!' : '#';
  editUnseen(a / ".bashrc", edited);
  auto second = captureIn(a.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, stepLine("dotfiles: 0 changed of 5 tracked") + nothing);
  // Any edit stat shows is read, stamp or not.
  writeFile(a / ".profile", "edited here\n");
  age(a / ".profile", 60);
  auto sent = captureIn(a.path());
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.err, stepLine("dotfiles: 1 changed of 5 tracked"));
  EXPECT_EQ(inRepo("dotfiles/dot-profile"), "edited here\n");
}

TEST_F(Machines, DiffShowsWhichSideChanged) {
  tempDir a, b;
  for (const auto* h : {&a, &b}) {
    login(h->path());
    ASSERT_EQ(applyIn(h->path()).status, 0);
  }
  writeFile(b / ".vimrc", "set b\n");
  ASSERT_EQ(captureIn(b.path()).status, 0);
  writeFile(a / ".profile", "here\n");
  writeFile(a / "hello", "x");
  auto r = tool(a.path(), {"diff", "--os", "ubuntu"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, stepLine("dotfiles: 2 changed of 5 tracked"));
  EXPECT_EQ(r.out.substr(0, r.out.find('@')),
            ".profile: changed here\n"
            "--- repo/dotfiles/dot-profile\n"
            "+++ ~/.profile\n");
  EXPECT_NE(r.out.find("\n+here\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(".vimrc: changed in the repo\n"
                       "--- repo/dotfiles/dot-vimrc\n"
                       "+++ ~/.vimrc\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n-set b\n"), std::string::npos) << r.out;

}

TEST_F(Machines, DiffWithoutARecordCannotTellTheSide) {
  tempDir c;
  login(c.path());
  writeFile(c / ".vimrc", "set c\n");
  auto r = tool(c.path(), {"diff", "--os", "ubuntu"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('@')),
            ".vimrc: differs (no record of the last apply)\n"
            "--- repo/dotfiles/dot-vimrc\n"
            "+++ ~/.vimrc\n");
  // The tracked files this machine lacks come last.
  EXPECT_TRUE(r.out.ends_with("\n+set c\n"
                              ".bashrc: missing here\n"
                              ".config/git/config: missing here\n"
                              ".local/bin/hello: missing here\n"
                              ".profile: missing here\n"))
      << r.out;
  EXPECT_EQ(r.err, stepLine("dotfiles: 1 changed of 5 tracked"));
  for (const auto& [args, err] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"diff", "--merge"}, "unknown flag \"--merge\""},
           {{"diff", "--os"}, "--os needs a value"},
           {{"diff", "--os", "beos"}, "--os must be omarchy, macos or ubuntu"},
       }) {
    auto bad = tool(c.path(), args);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "tovalin: " + err + "\n");
  }
}

}  // namespace
}  // namespace tovalin::testing
