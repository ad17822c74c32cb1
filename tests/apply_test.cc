// apply through the real binary: a payload served from 127.0.0.1, fake
// package managers on the PATH that record how they were called, dotfiles
// placed in a temp HOME and the setup script run under a temp TMPDIR.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "harness.h"
#include "record.h"
#include "store.h"
#include "tarball.h"
#include "testserver.h"

namespace tovalin::testing {
namespace {

namespace fs = std::filesystem;

// The last step line of an apply that succeeds, dry runs included. Runs that fail end in a
// "tovalin: ..." line instead.
const std::string kDone = "done. Open a new shell to pick up the changes.";
// What the usual payload does to an empty home.
const std::string kTwoNew =
    "dotfiles: 2 new \u2014 .bashrc new, .config/nvim/init.lua new";

// The step lines for `messages`, in order.
std::string steps(const std::vector<std::string>& messages) {
  // Standard error is compared whole, so a missing, extra or misplaced step fails a test as surely
  // as a wrong one.
  std::string s;
  for (const auto& m : messages) s += stepLine(m);
  return s;
}

// The step line of a payload that holds neither packages nor dotfiles.
std::string holdsNothing(const std::string& os) {
  // An empty packages.txt counts as no list and brings this line. One that holds just a comment
  // counts as a list, so it brings "no packages listed" alone.
  return "the payload for " + os +
         " holds no package list and no dotfiles \u2014 nothing to install or place";
}

// `n` counts the dotfiles the run sets out to place: it includes one that later fails, but not
// those refused as the tool's own files. `home` appears as HOME spells it, so a trailing slash
// stays.
std::string placing(size_t n, const std::string& home) {
  return fmt::format(
      "placing {} dotfile(s) in {} (existing \u2192 *.tovalin.bak)", n, home);
}

// Every path below `dir`, sorted; directories end in "/".
std::vector<std::string> tree(const std::string& dir) {
  // A directory that is missing or cannot be read ends the loop through `ec` and gives an empty
  // list rather than an exception.
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    // A link to a directory gets no slash and is not entered, since the iterator does not follow
    // links by default.
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    names.push_back(rel);
  }
  std::sort(names.begin(), names.end());
  return names;
}

using names = std::vector<std::string>;

// A fake package manager: its name, how it ends (an exit status, or -1 for
// a SIGTERM of its own), and what it prints on standard output.
struct fakeProgram {
  std::string name;
  // Any negative value makes the script end itself with SIGTERM; zero or more is its exit status.
  int status = 0;
  std::string out = "";
};

// The package text most tests serve: a comment, a duplicate, a name with
// a "+" inside and a cask, so the command lines show each rule.
const char kPackages[] =
    "vim # editor\ngit\n\n# tools\ngit+vim\ncask:firefox\ngit\n";

class Apply : public ::testing::Test {
 protected:
  Apply() {
    // The setup script runs with whatever sh the PATH finds; nothing else of
    // the system is on it, so no real package manager can ever run.
    fs::create_symlink("/bin/sh", bin_ / "sh");
    // The package inventory after the installers: nothing installed.
    writeScript(bin_.path(), "apt-mark", "exit 0\n");
  }

  // Tests with several rows call this again for each one and count on the latest payload being the
  // one that is answered.
  void serve(const std::string& payload) {
    server_.on("/cli/payload",
               answer(200, payload, "application/octet-stream"));
  }

  // The usual payload: packages, a setup script, two dotfiles and an entry
  // outside the layout.
  static std::string fullPayload() {
    // A leading "dot-" in a path element stands for a dot, so "dotfiles/dot-config/nvim/init.lua"
    // lands at .config/nvim/init.lua. README.md must turn up neither in the output nor in the
    // home.
    return makePayload(
        {{"packages.txt", kPackages},
         {"setup.sh", "echo setup ran\n"},
         {"dotfiles/dot-bashrc", "export A=1\n", 0644},
         {"README.md", "not placed"},
         {"dotfiles/dot-config/nvim/init.lua", "set nu\n", 0600}});
  }

  // Puts exactly `programs` on the PATH and empties the log. Each appends its
  // name and its arguments, each in brackets, as one line to the log.
  void fakes(const std::vector<fakeProgram>& programs) {
    ::unlink(log_.c_str());
    // Clears every name the tests use and leaves sh alone. A fake under a new name has to join
    // this list, or it would stay on the PATH for the rows that follow.
    for (const char* name : {"sudo", "apt-get", "pacman", "yay", "brew"}) {
      ::unlink((bin_ / name).c_str());
    }
    for (const auto& p : programs) {
      // The shell repeats the ' [%s]' format for each argument, so `sudo apt-get update -qq` is
      // logged as "sudo [apt-get] [update] [-qq]" and argument boundaries show. Doubled braces are
      // fmt's escape for single ones. `out` goes between single quotes, so it must not contain
      // one.
      std::string body = fmt::format(
          "{{ printf '%s' \"${{0##*/}}\"; printf ' [%s]' \"$@\"; echo; }} >> "
          "'{}'\n"
          "printf '%s' '{}'\n",
          log_, p.out);
      // The script signals its own shell, so the tool sees a death by signal and not an exit
      // status.
      body +=
          p.status < 0 ? "kill -TERM $$\n" : fmt::format("exit {}\n", p.status);
      writeScript(bin_.path(), p.name, body);
    }
  }

  std::string log() const {
    // The file exists only once a fake has run, so a missing log means that nothing was called.
    std::string s = slurp(log_);
    return s == "<missing>" ? "" : s;
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()},
            {"PATH", bin_.path()},
            {"TMPDIR", tmp_.path()},
            {"TOVALIN_URL", server_.url()},
            {"TOVALIN_TOKEN", "tok"},
            {"XDG_STATE_HOME", state_.path()}};
  }

  // `tovalin apply args` under the file-creation mask `umask`, so the modes
  // it leaves do not depend on the mask of whoever runs the tests.
  runResult apply(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& e,
                  const std::string& umask = "022") const {
    // With `sh -c`, the first word after the script becomes $0, here the binary, and "apply" and
    // the rest become "$@". exec then replaces the shell, so the status the test sees is the
    // tool's own. /bin/sh is named in full so that a test may take sh off the PATH.
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "umask " + umask + "; exec \"$0\" \"$@\"",
                                  TOVALIN_BIN, "apply"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, e);
  }
  runResult apply(const std::vector<std::string>& args) const {
    return apply(args, env());
  }

  tempDir home_, bin_, tmp_, state_;
  // Its initialiser uses state_, and members are built in the order they are declared, so it must
  // stay below. The log lives in the state directory because the trees of home_ and tmp_ are
  // compared with an exact listing.
  std::string log_ = state_ / "log";
  testServer server_;
};

TEST_F(Apply, DryRunShowsThePlanOnEachSystemAndChangesNothing) {
  serve(fullPayload());
  const std::string out = "   .bashrc\n   .config/nvim/init.lua\n";
  struct row {
    std::vector<fakeProgram> fakes;
    std::vector<std::string> args;
    std::string os;
    std::vector<std::string> packageSteps;
  };
  // Names come out sorted and without duplicates: the seven lines of kPackages give four names.
  // apt and pacman have no casks, so "cask:firefox" is passed to them as it stands.
  const std::vector<std::string> apt = {
      "would run: sudo apt-get update -qq",
      "would run: sudo apt-get install -y cask:firefox git git+vim vim"};
  const std::vector<std::string> pacman = {
      "would run: sudo pacman -S --needed --noconfirm cask:firefox git git+vim "
      "vim"};
  const std::vector<std::string> yay = {
      "would run: yay -S --needed --noconfirm cask:firefox git git+vim vim"};
  // Root with no sudo on the search path runs the installers itself.
  const bool root = ::geteuid() == 0;
  const std::vector<std::string> aptAsRoot = {
      "would run: apt-get update -qq",
      "would run: apt-get install -y cask:firefox git git+vim vim"};
  const std::vector<std::string> pacmanAsRoot = {
      "would run: pacman -S --needed --noconfirm cask:firefox git git+vim vim"};
  // pacman on the PATH means omarchy; with neither pacman nor --os the answer is ubuntu. yay is
  // preferred and takes no sudo. An empty --os falls back to detection, and of several the last
  // one counts. On macos the "cask:" names move to a second command without their prefix.
  const row cases[] = {
      {{}, {"--dry-run"}, "ubuntu", root ? aptAsRoot : apt},
      {{{"sudo"}, {"apt-get"}}, {"-n"}, "ubuntu", apt},
      {{{"pacman"}, {"sudo"}}, {"-n"}, "omarchy", pacman},
      {{{"pacman"}, {"yay"}}, {"--dry-run", "--dry-run"}, "omarchy", yay},
      {{{"yay"}}, {"--os", "omarchy", "-n"}, "omarchy", yay},
      {{{"pacman"}}, {"--os", "", "-n"}, "omarchy", root ? pacmanAsRoot : pacman},
      {{{"pacman"}},
       {"--os", "ubuntu", "-n", "--os", "macos"},
       "macos",
       {"would run: brew install git git+vim vim",
        "would run: brew install --cask firefox"}},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    fakes(c.fakes);
    auto r = apply(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, out);
    // The line says "detected" even when --os chose the system.
    std::vector<std::string> want = {"detected " + c.os};
    want.insert(want.end(), c.packageSteps.begin(), c.packageSteps.end());
    want.insert(want.end(),
                {placing(2, home_.path()), kTwoNew, "would run setup.sh", kDone});
    EXPECT_EQ(r.err, steps(want));
    // The fakes log every call, so an empty log shows that the dry run started none of them, not
    // even to refresh the package index.
    EXPECT_EQ(log(), "");
    EXPECT_EQ(tree(home_.path()), names{});
    EXPECT_EQ(tree(tmp_.path()), names{});
    auto reqs = server_.requests();
    // Counting one more per row shows that each run fetches the payload once, dry run or not.
    ASSERT_EQ(reqs.size(), ++n);
    EXPECT_EQ(reqs.back().method, "GET");
    EXPECT_EQ(reqs.back().target, "/cli/payload?os=" + c.os);
    EXPECT_EQ(reqs.back().header("Authorization"), "Bearer tok");
  }
}

TEST_F(Apply, RunsEveryStageInOrder) {
  serve(fullPayload());
  // The fake sudo records its arguments without running them, so apt-get itself need not exist. It
  // prints its line twice because the tool calls it twice, for the update and for the install.
  fakes({{"sudo", 0, "sudo says hi\n"}});
  auto r = apply({"--prune"});
  EXPECT_EQ(r.status, 0);
  // The destination lines come before what the setup script prints.
  EXPECT_EQ(r.out,
            "sudo says hi\nsudo says hi\n   .bashrc\n   "
            ".config/nvim/init.lua\nsetup ran\n");
  EXPECT_EQ(
      r.err,
      steps({"detected ubuntu", "running: sudo apt-get update -qq",
             "running: sudo apt-get install -y cask:firefox git git+vim vim",
             placing(2, home_.path()), kTwoNew, "running setup.sh",
             "--prune: apt has no clean explicit-install list; skipping",
             kDone}));
  EXPECT_EQ(
      log(),
      "sudo [apt-get] [update] [-qq]\n"
      "sudo [apt-get] [install] [-y] [cask:firefox] [git] [git+vim] [vim]\n");
  // The listing is complete, so it also shows that README.md was not placed and that no backup was
  // made for a new file.
  EXPECT_EQ(tree(home_.path()), (names{".bashrc", ".config/", ".config/nvim/",
                                       ".config/nvim/init.lua"}));
  EXPECT_EQ(slurp(home_ / ".bashrc"), "export A=1\n");
  EXPECT_EQ(modeOf(home_ / ".bashrc"), 0644);
  EXPECT_EQ(slurp(home_ / ".config/nvim/init.lua"), "set nu\n");
  EXPECT_EQ(modeOf(home_ / ".config/nvim/init.lua"), 0600);
  // The payload has no entry for this directory; the tool creates it, and the 022 mask leaves
  // 0755.
  EXPECT_EQ(modeOf(home_ / ".config/nvim"), 0755);
  // The setup script has run by now, so its temporary directory must be gone as well.
  EXPECT_EQ(tree(tmp_.path()), names{});
}

TEST_F(Apply, GivesEachSystemsPackageManagerItsCommandLines) {
  serve(makePayload({{"packages.txt", kPackages}}));
  struct row {
    std::vector<fakeProgram> fakes;
    std::vector<std::string> args;
    std::string os;
    std::string log;
  };
  const row cases[] = {
      {{{"sudo"}, {"apt-get"}},
       {},
       "ubuntu",
       "sudo [apt-get] [update] [-qq]\n"
       "sudo [apt-get] [install] [-y] [cask:firefox] [git] [git+vim] [vim]\n"},
      {{{"pacman"}, {"sudo"}},
       {},
       "omarchy",
       "sudo [pacman] [-S] [--needed] [--noconfirm] [cask:firefox] [git] [git+"
       "vim] [vim]\npacman [-Qqe]\n"},
      {{{"pacman"}, {"sudo"}, {"yay"}},
       {},
       "omarchy",
       "yay [-S] [--needed] [--noconfirm] [cask:firefox] [git] [git+vim] "
       "[vim]\npacman [-Qqe]\n"},
      {{{"brew"}, {"sudo"}},
       {"--os", "macos"},
       "macos",
       "brew [install] [git] [git+vim] [vim]\nbrew [install] [--cask] "
       "[firefox]\nbrew [leaves]\nbrew [list] [--cask]\n"},
  };
  // After the installers, the inventory is listed for the record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    fakes(c.fakes);
    auto r = apply(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(log(), c.log);
    EXPECT_TRUE(r.err.starts_with(stepLine("detected " + c.os))) << r.err;
    EXPECT_TRUE(r.err.ends_with(stepLine(kDone))) << r.err;
  }
}

// A package listing that fails after the installers is named, and the
// apply goes on and ends as it would have.
TEST_F(Apply, SaysWhenThePackageInventoryCannotBeKept) {
  serve(fullPayload());
  fakes({{"sudo"}});
  writeScript(bin_.path(), "apt-mark", "echo broken >&2\nexit 4\n");
  auto r = apply({"--skip-setup"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            steps({"detected ubuntu", "running: sudo apt-get update -qq",
                   "running: sudo apt-get install -y cask:firefox git git+vim "
                   "vim",
                   "package inventory not kept: apt-mark showmanual: exit "
                   "status 4",
                   placing(2, home_.path()), kTwoNew, kDone}));
  EXPECT_EQ(slurp(home_ / ".bashrc"), "export A=1\n");
}

TEST_F(Apply, AFailingInstallCommandEndsTheApply) {
  serve(fullPayload());
  struct row {
    std::vector<fakeProgram> fakes;
    std::vector<std::string> args;
    std::string log;
    std::string out;
    std::string err;
  };
  const row cases[] = {
      {{{"brew", 3, "installing\n"}},
       {"--os", "macos", "--prune"},
       "brew [install] [git] [git+vim] [vim]\nbrew [leaves]\n",
       "installing\n",
       steps({"detected macos", "running: brew install git git+vim vim",
              "package inventory not kept: brew leaves: exit status 3"}) +
           "tovalin: brew: exit status 3\n"},
      {{{"sudo", 100}},
       {"--prune"},
       "sudo [apt-get] [update] [-qq]\n",
       "",
       steps({"detected ubuntu", "running: sudo apt-get update -qq"}) +
           "tovalin: sudo: exit status 100\n"},
      {{{"pacman"}, {"yay", -1}},
       {"--prune"},
       "yay [-S] [--needed] [--noconfirm] [cask:firefox] [git] [git+vim] "
       "[vim]\npacman [-Qqe]\n",
       "",
       steps({"detected omarchy",
              "running: yay -S --needed --noconfirm cask:firefox git git+vim "
              "vim"}) +
           "tovalin: yay: signal: Terminated\n"},
      {{},
       {"--os", "macos"},
       "",
       "",
       steps({"detected macos", "running: brew install git git+vim vim",
              "package inventory not kept: brew leaves: exec: \"brew\": "
              "executable file not found in $PATH"}) +
           "tovalin: brew: exec: \"brew\": executable file not found in "
           "$PATH\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    fakes(c.fakes);
    auto r = apply(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // No prune listing either: only the inventory, kept for capture even
    // when an installer failed.
    EXPECT_EQ(log(), c.log);
    EXPECT_EQ(tree(home_.path()), names{});
    EXPECT_EQ(tree(tmp_.path()), names{});
  }
}

TEST_F(Apply, FlagErrorsComeBeforeAnything) {
  serve(fullPayload());
  fakes({{"pacman"}, {"sudo"}});
  // --os takes the next word as its value even if it looks like a flag, hence the complaint about
  // the value for "--prune". That value is judged after all the words are read, so "stray" is
  // reported ahead of "plan9". Short flags do not combine, system names are case-sensitive, and
  // unknown flags are quoted with their control characters escaped.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"stray"}, "unknown flag \"stray\""},
      {{"-n", "--url", "http://x"},
       "unknown flag \"--url\" \u2014 --url goes before the command: tovalin --url URL "
       "apply"},
      {{"--dry-run=true"}, "unknown flag \"--dry-run=true\""},
      {{"-nq"}, "unknown flag \"-nq\""},
      {{""}, "unknown flag \"\""},
      {{"a\"b\\\t\x01"}, "unknown flag \"a\\\"b\\\\\\t\\x01\""},
      {{"--os", "plan9", "stray"}, "unknown flag \"stray\""},
      {{"--os"}, "--os needs a value"},
      {{"--os", "macos", "--os"}, "--os needs a value"},
      {{"--os", "--prune"}, "--os must be omarchy, macos or ubuntu"},
      {{"--os", "Ubuntu", "-n"}, "--os must be omarchy, macos or ubuntu"},
      {{"--os", "mac"}, "--os must be omarchy, macos or ubuntu"},
  };
  for (const auto& [args, message] : cases) {
    auto r = apply(args);
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tovalin: " + message + "\n");
  }
  // The bad command line is refused before the payload is asked for, and without a "detected"
  // line.
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_EQ(log(), "");
  EXPECT_EQ(tree(home_.path()), names{});
}

TEST_F(Apply, WithoutATokenFailsAfterTheDetectionLine) {
  serve(fullPayload());
  auto e = env();
  // The home has no token file, so removing the variable leaves the run without any token.
  e.erase("TOVALIN_TOKEN");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"-n"}, {"--prune"}}) {
    auto r = apply(args, e);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, stepLine("detected ubuntu") +
                         "tovalin: not logged in \u2014 run `tovalin login`\n");
  }
  // A missing token is noticed before the service is asked, and a dry run needs one as well.
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(Apply, PayloadErrorsFollowTheDetectionLine) {
  fakes({{"sudo"}});
  std::string cut = fullPayload();
  // The gzip trailer is 8 bytes long, so cutting off 12 removes it and the end of the compressed
  // data too.
  cut.resize(cut.size() - 12);
  struct row {
    int status;
    std::string body;
    std::string contentType;
    std::string error;
  };
  // The magic bytes in the second row are simply "<h". One bad name spoils the whole payload. A
  // refusal with a JSON "error" shows that text, even for a 401, while HTML gives the bare status;
  // a 204 is not a payload and fails like the others.
  const row cases[] = {
      {200, "", "application/octet-stream", "payload is not gzip: empty input"},
      {200, "<html>", "text/html",
       "payload is not gzip: wrong magic bytes 3c 68, want 1f 8b"},
      {200, cut, "application/octet-stream", "damaged gzip stream: cut short"},
      {200, makePayload({{"dotfiles/../x", "x"}}), "application/octet-stream",
       "unsafe name in payload: \"dotfiles/../x\" has a \"..\" element"},
      {401, R"({"error":"token revoked"})", "application/json",
       "token revoked"},
      {500, "<h1>oops</h1>", "text/html", "payload: HTTP 500"},
      {204, "", "application/octet-stream", "payload: HTTP 204"},
  };
  for (const auto& c : cases) {
    server_.on("/cli/payload", answer(c.status, c.body, c.contentType));
    auto r = apply({});
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              stepLine("detected ubuntu") + "tovalin: " + c.error + "\n");
  }
  // The payload is unpacked and checked before the package stage, so the fake sudo is not called
  // for any of these.
  EXPECT_EQ(log(), "");
  EXPECT_EQ(tree(home_.path()), names{});
}

TEST_F(Apply, PlacesDotfilesWithTheirModesUnderTheUmask) {
  // The "." element in the last name drops out, and "dot-" is translated in each path element,
  // which gives .x/dot-y its directory .x but leaves the final dot-y as the test expects it.
  serve(makePayload({{"dotfiles/dot-zero", "z", 0},
                     {"dotfiles/dot-private", "p", 0600},
                     {"dotfiles/bin/tool", "#!/bin/sh\n", 0755},
                     {"dotfiles/dot-config/app/conf", "c", 0640},
                     {"dotfiles/./dot-x/dot-y", "d", 0644}}));
  writeFile(home_ / ".private", "old", 0644);
  // A directory that exists already must keep its own mode, which differs from what the tool would
  // create under this mask.
  ASSERT_EQ(::mkdir((home_ / ".config").c_str(), 0750), 0);
  auto r = apply({"--skip-packages"}, env(), "077");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "   .zero\n   .private\n   bin/tool\n   .config/app/conf\n   .x/dot-y\n");
  EXPECT_EQ(r.err,
            steps({"detected ubuntu", placing(5, home_.path()),
                   "dotfiles: 4 new, 1 replaced \u2014 .zero new, .private "
                   "replaced (backup: .private.tovalin.bak), bin/tool new, "
                   ".config/app/conf new, .x/dot-y new",
                   kDone}));
  // The 077 mask takes away all group and other bits: 0755 becomes 0700 and 0640 becomes 0600. An
  // entry with mode 0 still ends up readable and writable by its owner, and the backup of a 0644
  // file is narrowed to 0600 as well.
  const std::pair<const char*, int> modes[] = {
      {".zero", 0600},
      {".private", 0600},
      {".private.tovalin.bak", 0600},
      {"bin/tool", 0700},
      {"bin", 0700},
      {".config", 0750},
      {".config/app", 0700},
      {".config/app/conf", 0600},
      {".x/dot-y", 0600},
  };
  for (const auto& [rel, mode] : modes)
    EXPECT_EQ(modeOf(home_ / rel), mode) << rel;
  EXPECT_EQ(slurp(home_ / ".private"), "p");
  EXPECT_EQ(slurp(home_ / ".private.tovalin.bak"), "old");
}

TEST_F(Apply, KeepsWhatTheUserHadInABackup) {
  const std::string none = "<missing>";  // what slurp says of no file
  struct row {
    std::string name;
    std::string before;  // the destination's contents and mode
    int beforeMode;
    std::string backup;  // the backup's contents and mode, before and after
    int backupMode;
    std::string wantBackup;
    int wantBackupMode;
  };
  // Each destination gets "n" with mode 0644.
  const row cases[] = {
      {"new", none, 0, none, 0, none, 0},
      {"changed", "mine", 0600, none, 0, "mine", 0600},
      // Content already there needs no backup: a copy equal to the file
      // protects nothing (its bits still follow the entry).
      {"same", "n", 0640, none, 0, none, 0},
      // Unchanged content must not replace the one copy of what came before.
      {"same-with-backup", "n", 0600, "orig", 0644, "orig", 0644},
      // A backup is never more open than the file it copies...
      {"private", "secret", 0600, "older", 0644, "secret", 0600},
      // ...and keeps its own bits when they are the narrower.
      {"open", "mine", 0644, "older", 0600, "mine", 0600},
  };
  // All the rows go into one payload and one run, so each needs a name of its own to keep the
  // destinations and backups apart.
  std::vector<payloadEntry> entries;
  std::string out;
  for (const auto& c : cases) {
    std::string dest = home_ / ("." + c.name);
    // Rows whose `before` or `backup` is "<missing>" leave that file out, so the tool meets no
    // file there.
    if (c.before != none) writeFile(dest, c.before, c.beforeMode);
    if (c.backup != none)
      writeFile(dest + ".tovalin.bak", c.backup, c.backupMode);
    entries.push_back({"dotfiles/dot-" + c.name, "n", 0644});
    out += "   ." + c.name + "\n";
  }
  serve(makePayload(entries));
  auto r = apply({"--skip-packages"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, out);
  for (const auto& c : cases) {
    std::string dest = home_ / ("." + c.name);
    // For a file that existed the mode is 0644 & (before | 0700). With 0640 before, that is 0644 &
    // 0740 = 0640, so others gain no access. A new file just gets the entry's 0644.
    EXPECT_EQ(slurp(dest), "n") << c.name;
    // Never wider than the file was; the owner's bits follow the entry.
    EXPECT_EQ(modeOf(dest), c.beforeMode == 0 ? 0644 : 0644 & (c.beforeMode | 0700))
        << c.name;
    std::string backup = dest + ".tovalin.bak";
    EXPECT_EQ(slurp(backup), c.wantBackup) << c.name;
    // modeOf gives -1 for a file that is not there.
    EXPECT_EQ(modeOf(backup), c.wantBackup == none ? -1 : c.wantBackupMode)
        << c.name;
  }
}

TEST_F(Apply, ReapplyingKeepsTheBackupOfWhatCameBefore) {
  writeFile(home_ / ".bashrc", "mine", 0644);
  // The runs share one home and one state directory, so each meets the files and the record the
  // previous one left. They must stay in this order.
  const std::pair<std::string, std::string> runs[] = {
      {"first", "mine"},
      {"first", "mine"},  // unchanged repository: the user's copy stays
      // The repository moved on: what is replaced is the tool's own output,
      // which the repository keeps, so the user's copy still stays.
      {"second", "mine"},
  };
  for (const auto& [data, backup] : runs) {
    serve(makePayload({{"dotfiles/dot-bashrc", data}}));
    auto r = apply({"--skip-packages"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(home_ / ".bashrc"), data);
    EXPECT_EQ(slurp(home_ / ".bashrc.tovalin.bak"), backup) << data;
  }
}

TEST_F(Apply, WritesThroughASymlinkedDestination) {
  writeFile(home_ / "dots/bashrc", "mine", 0600);
  // The link is relative, and the check below that it still reads "dots/bashrc" shows that it was
  // neither replaced nor rewritten.
  fs::create_symlink("dots/bashrc", home_ / ".bashrc");
  serve(makePayload({{"dotfiles/dot-bashrc", "new", 0640}}));
  auto r = apply({"--skip-packages"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "   .bashrc\n");
  EXPECT_TRUE(fs::is_symlink(home_ / ".bashrc"));
  EXPECT_EQ(fs::read_symlink(home_ / ".bashrc"), "dots/bashrc");
  // The new text goes to the file behind the link. Its mode stays 0600 although the entry says
  // 0640, while the backup is a plain file next to the link and not next to the target.
  EXPECT_EQ(slurp(home_ / "dots/bashrc"), "new");
  EXPECT_EQ(modeOf(home_ / "dots/bashrc"), 0600) << "private stays private";
  EXPECT_FALSE(fs::is_symlink(home_ / ".bashrc.tovalin.bak"));
  EXPECT_EQ(slurp(home_ / ".bashrc.tovalin.bak"), "mine");
  EXPECT_EQ(modeOf(home_ / ".bashrc.tovalin.bak"), 0600);
}

// The apply stops at the first dotfile it cannot place; those before it stay
// placed, those after it are not touched.
TEST_F(Apply, StopsAtTheFirstDotfileItCannotPlace) {
  writeFile(home_ / ".b", "mine", 0644);
  ASSERT_EQ(::mkdir((home_ / ".vim").c_str(), 0755), 0);
  writeFile(home_ / ".x", "a file", 0644);
  struct row {
    std::string rel;
    std::vector<std::string> args;
    std::string error;  // after "tovalin: "; the home directory is H
  };
  // "dot-" turns into ".", so "dot-./x" means ../x and "dot-." means "..", both outside the home,
  // while a bare "dot-" is the home itself. The outside check applies in a dry run too; the other
  // rows fail when the file system refuses.
  const row cases[] = {
      {"dot-./x",
       {},
       "dotfile \"dot-./x\" would land outside the home directory"},
      {"dot-.",
       {"-n"},
       "dotfile \"dot-.\" would land outside the home directory"},
      {"dot-vim", {}, "open H/.vim: Is a directory"},
      {"dot-", {}, "open H: Is a directory"},
      {"dot-x/y", {}, "mkdir H/.x: Not a directory"},
      // The user's file is never overwritten without its backup.
      {"dot-b", {}, "open H/.b.tovalin.bak: Is a directory"},
  };
  // A directory at the backup's path makes the backup impossible to write, so .b must keep "mine"
  // rather than be overwritten.
  ASSERT_EQ(::mkdir((home_ / ".b.tovalin.bak").c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    ::unlink((home_ / ".a").c_str());
    // The bad entry sits between two good ones: .a shows what happens before the failure and .c
    // what happens after it.
    serve(makePayload({{"dotfiles/dot-a", "a"},
                       {"dotfiles/" + c.rel, "new"},
                       {"dotfiles/dot-c", "c"}}));
    std::vector<std::string> args = c.args;
    args.push_back("--skip-packages");
    auto r = apply(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "   .a\n");
    std::string error = c.error;
    // Swaps the lone H for the real home path, which is known only at run time. The search
    // includes the space, so `h + 1` is the H itself; messages without a path have no match and
    // stay as they are.
    if (size_t h = error.find(" H"); h != std::string::npos)
      error.replace(h + 1, 1, home_.path());
    // A dry run places nothing, so it has nothing to sum up.
    std::vector<std::string> want = {"detected ubuntu", placing(3, home_.path())};
    if (std::find(args.begin(), args.end(), "-n") == args.end())
      want.push_back("placed 1 of 3 dotfiles; the rest were left as they were");
    EXPECT_EQ(r.err, steps(want) + "tovalin: " + error + "\n");
    // The one row with arguments of its own is the dry run, which lists .a but does not write it.
    EXPECT_EQ(slurp(home_ / ".a"), c.args.empty() ? "a" : "<missing>");
    EXPECT_EQ(slurp(home_ / ".c"), "<missing>");
    EXPECT_EQ(slurp(home_ / ".b"), "mine");
    EXPECT_EQ(slurp(home_ / ".x"), "a file");
    EXPECT_EQ(tree(home_ / ".vim"), names{});
  }
}

// A repository naming the tool's own files (the token, the saved service,
// the state directory) gets none of them replaced; its other dotfiles are
// placed and recorded as ever.
TEST_F(Apply, NeverPlacesADotfileOnTheToolsOwnFiles) {
  const std::string bashrc = "export A=1\n";
  // What an apply of the ordinary dotfile alone records.
  serve(makePayload({{"dotfiles/dot-bashrc", bashrc}}));
  ASSERT_EQ(apply({"--skip-packages"}).status, 0);
  // The record of the one dotfile, as a run leaves it in its store.
  auto recordIn = [&](const std::string& dir) {
    std::unordered_map<std::string, recordEntry> got;
    if (slurp(dir + "/state.db") == "<missing>") return got;
    auto store = stateStore::openAt(dir + "/state.db");
    EXPECT_TRUE(store) << store.error().message;
    if (!store) return got;
    auto all = store->entries(server_.url(), "ubuntu");
    EXPECT_TRUE(all);
    return all ? *all : got;
  };
  const auto record = recordIn(state_ / "tovalin");
  ASSERT_EQ(record.size(), 1u);
  ASSERT_EQ(record.at("dot-bashrc").placed, contentDigest(bashrc));

  struct row {
    std::string name;
    bool xdg;                        // XDG_STATE_HOME is H/xdg, else unset
    bool linkedConfig;               // H/.config is a link to H/real-config
    std::vector<std::string> rels;   // below "dotfiles/"
    std::vector<std::string> shown;  // in the step lines, in their order
    bool linkedState = false;        // H/st is a link to H/xdg, made ahead
  };
  const row cases[] = {
      {"all three",
       false,
       false,
       {"dot-config/tovalin/token", "dot-local/state/tovalin/state.db",
        "dot-config/tovalin/url"},
       {".config/tovalin/token", ".config/tovalin/url",
        ".local/state/tovalin/state.db"}},
      {"the lock, twice",
       false,
       false,
       {"dot-local/state/tovalin/lock", "./dot-local/state/tovalin/lock"},
       {".local/state/tovalin/lock"}},
      {"XDG_STATE_HOME",
       true,
       false,
       {"xdg/tovalin/state.db"},
       {"xdg/tovalin/state.db"}},
      {"linked ~/.config",
       false,
       true,
       {"real-config/tovalin/token", "dot-config/tovalin/url"},
       {".config/tovalin/url", "real-config/tovalin/token"}},
      {"through a link, below a directory not made yet",
       true,
       false,
       {"st/tovalin/new/x"},
       {"st/tovalin/new/x"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir home;
    std::string config = home / ".config";
    if (c.linkedConfig) {
      config = home / "real-config";
      ASSERT_EQ(::mkdir(config.c_str(), 0755), 0);
      fs::create_symlink("real-config", home / ".config");
    }
    if (c.linkedState) {
      fs::create_directories(home / "xdg/tovalin");
      fs::create_symlink("xdg", home / "st");
    }
    writeFile(config + "/tovalin/token", "my token\n", 0600);
    writeFile(config + "/tovalin/url", "https://mine.example\n", 0600);
    const std::string state =
        c.xdg ? home / "xdg/tovalin" : home / ".local/state/tovalin";
    std::vector<payloadEntry> entries;
    for (const auto& rel : c.rels)
      entries.push_back({"dotfiles/" + rel, "the repository's\n"});
    entries.insert(entries.begin() + 1, {"dotfiles/dot-bashrc", bashrc});
    serve(makePayload(entries));
    auto e = env();
    e["HOME"] = home.path();
    if (c.xdg) {
      e["XDG_STATE_HOME"] = home / "xdg";
    } else {
      e.erase("XDG_STATE_HOME");
    }
    std::vector<std::string> want = {"detected ubuntu",
                                     placing(1, home.path())};
    for (const auto& dest : c.shown)
      want.push_back("dotfiles: not placing " + dest +
                     " \u2014 it is tovalin's own");
    want.push_back("dotfiles: 1 new \u2014 .bashrc new");
    want.push_back(kDone);

    for (bool dryRun : {true, false}) {
      SCOPED_TRACE(dryRun ? "dry run" : "real run");
      std::vector<std::string> args = {"--skip-packages"};
      if (dryRun) args.push_back("-n");
      auto r = apply(args, e);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "   .bashrc\n");
      EXPECT_EQ(r.err, steps(want));
      EXPECT_EQ(slurp(config + "/tovalin/token"), "my token\n");
      EXPECT_EQ(slurp(config + "/tovalin/url"), "https://mine.example\n");
      EXPECT_EQ(slurp(home / ".bashrc"), dryRun ? "<missing>" : bashrc);
      // Stamps left out: whether one is trusted yet depends on how long
      // ago the file was placed, which a loaded machine stretches.
      auto unstamped = [](std::unordered_map<std::string, recordEntry> all) {
        for (auto& entry : all) entry.second.stamp.reset();
        return all;
      };
      EXPECT_EQ(unstamped(recordIn(state)),
                dryRun ? decltype(record){} : unstamped(record));
      for (const auto& dest : c.shown)
        EXPECT_EQ(slurp(home / (dest + ".tovalin.bak")), "<missing>") << dest;
    }
    EXPECT_EQ(slurp(state + "/lock"), "");
  }
}

TEST_F(Apply, AHomeWithATrailingSlashShowsWholePaths) {
  serve(fullPayload());
  auto e = env();
  e["HOME"] = home_.path() + "/";
  for (bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "real run");
    std::vector<std::string> args = {"--skip-packages", "--skip-setup"};
    if (dryRun) args.push_back("-n");
    auto r = apply(args, e);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "   " + (home_ / ".bashrc") + "\n   " +
                         (home_ / ".config/nvim/init.lua") + "\n");
    EXPECT_EQ(r.err, steps({"detected ubuntu", placing(2, home_.path() + "/"),
                            fmt::format("dotfiles: 2 new \u2014 {} new, {} new",
                                        home_ / ".bashrc",
                                        home_ / ".config/nvim/init.lua"),
                            kDone}));
    EXPECT_EQ(slurp(home_ / ".bashrc"), dryRun ? "<missing>" : "export A=1\n");
  }
}

TEST_F(Apply, WithoutAHomeFailsAfterThePackageStage) {
  serve(fullPayload());
  fakes({{"sudo"}});
  // The word "unset" stands for removing the variable; the empty string sets it to nothing. Both
  // give the same error.
  for (const char* home : {"unset", ""}) {
    ::unlink(log_.c_str());
    auto e = env();
    if (std::string(home) == "unset") {
      e.erase("HOME");
    } else {
      e["HOME"] = home;
    }
    auto r = apply({}, e);
    EXPECT_EQ(r.status, 1) << home;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        steps(
            {"detected ubuntu", "running: sudo apt-get update -qq",
             "running: sudo apt-get install -y cask:firefox git git+vim vim"}) +
            "tovalin: $HOME is not defined\n");
    // Both package commands have run by the time the error comes, as the home is first needed for
    // the dotfiles. The log is deleted at the start of each round, so it holds this round's calls
    // alone.
    EXPECT_EQ(
        log(),
        "sudo [apt-get] [update] [-qq]\n"
        "sudo [apt-get] [install] [-y] [cask:firefox] [git] [git+vim] [vim]\n");
    EXPECT_EQ(tree(tmp_.path()), names{});
  }
}

TEST_F(Apply, RunsTheSetupScriptInAPrivateDirectoryAndRemovesIt) {
  // The script's notes go to the state directory, because the tool's temporary directory is
  // deleted and tmp_ must end up empty.
  const std::string record = state_ / "setup";
  struct row {
    std::string tmpdir;  // "<unset>" leaves TMPDIR out
    std::string end;     // how the script ends
    bool failed;
  };
  // A non-zero exit or a kill only brings a warning. An unset or empty TMPDIR means /tmp, which is
  // why the directory itself is checked below and not just tmp_.
  const row cases[] = {
      {tmp_.path(), "exit 0", false},
      {tmp_.path(), "exit 7", true},
      {tmp_.path(), "kill -KILL $$", true},
      {"<unset>", "true", false},
      {"", "exit 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir + " " + c.end);
    ::unlink(record.c_str());
    // The script notes its directory, its own path and HOME, then the directory's mode and
    // contents. stat and ls are called by full path because the PATH has no system programs.
    serve(makePayload(
        {{"setup.sh", "printf '%s\\n' \"$PWD\" \"$0\" \"$HOME\" > '" + record +
                          "'\n"
                          "/usr/bin/stat -c %a . >> '" +
                          record +
                          "'\n"
                          "/usr/bin/ls -A >> '" +
                          record +
                          "'\n"
                          "echo to stdout\necho to stderr >&2\n" +
                          c.end + "\n"}}));
    auto e = env();
    if (c.tmpdir == "<unset>") {
      e.erase("TMPDIR");
    } else {
      e["TMPDIR"] = c.tmpdir;
    }
    auto r = apply({"--prune"}, e);
    // The apply goes on after a failed script: the prune step and the final line still follow, and
    // the status stays 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "to stdout\n");
    std::string err =
        steps({"detected ubuntu", holdsNothing("ubuntu"), "no packages listed",
               "running setup.sh"}) +
        "to stderr\n";
    if (c.failed)
      err += stepLine("setup.sh exited non-zero \u2014 check the output above");
    err += steps(
        {"--prune: apt has no clean explicit-install list; skipping", kDone});
    EXPECT_EQ(r.err, err);

    std::string seen = slurp(record);
    // The first line is the script's working directory, from which the rest of the expected notes
    // is built.
    std::string dir = seen.substr(0, seen.find('\n'));
    std::string parent =
        c.tmpdir.empty() || c.tmpdir == "<unset>" ? "/tmp" : c.tmpdir;
    EXPECT_TRUE(dir.starts_with(parent + "/tovalin-setup-")) << dir;
    // Mode 700 keeps other users out, and setup.sh is the only thing in the directory.
    EXPECT_EQ(seen, dir + "\n" + dir + "/setup.sh\n" + home_.path() +
                        "\n700\nsetup.sh\n");
    // The directory goes away however the script ended, including by SIGKILL.
    EXPECT_FALSE(fs::exists(dir)) << dir;
    EXPECT_EQ(tree(tmp_.path()), names{});
  }
}

// A script that runs and fails is a warning, but one whose shell cannot be found ends the apply:
// the status is 1 and there is no final line. The temporary directory is removed here too.
TEST_F(Apply, ASetupScriptThatCannotStartIsAnError) {
  ::unlink((bin_ / "sh").c_str());
  serve(makePayload({{"setup.sh", "echo never\n"}}));
  auto r = apply({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, steps({"detected ubuntu", holdsNothing("ubuntu"),
                          "no packages listed", "running setup.sh"}) +
                       "tovalin: setup.sh: exec: \"sh\": executable file not "
                       "found in $PATH\n");
  EXPECT_EQ(tree(tmp_.path()), names{});
}

TEST_F(Apply, SkipsAndEmptyPartsPrintNothingOfTheirStage) {
  fakes({{"pacman", 0, "zsh\n"}, {"sudo"}});
  struct row {
    std::string payload;
    std::vector<std::string> args;
    std::vector<std::string> steps;
    std::string out;
  };
  const row cases[] = {
      {fullPayload(),
       {"--skip-packages", "--skip-dotfiles", "--skip-setup"},
       {"detected omarchy", kDone},
       ""},
      {fullPayload(),
       {"--skip-setup", "-n", "--skip-dotfiles", "--skip-packages"},
       {"detected omarchy", kDone},
       ""},
      {makePayload({{"setup.sh", ""}, {"packages.txt", "# nothing yet\n"}}),
       {},
       {"detected omarchy", "no packages listed", kDone},
       ""},
      {makePayload({{"setup.sh", "echo ran\n"}, {"./packages.txt", "git\n"}}),
       {"-n"},
       {"detected omarchy", holdsNothing("omarchy"), "no packages listed",
        "would run setup.sh", kDone},
       ""},
      {fullPayload(),
       {"--skip-packages", "--skip-dotfiles"},
       {"detected omarchy", "running setup.sh", kDone},
       "setup ran\n"},
      {makePayload({}),
       {},
       {"detected omarchy", holdsNothing("omarchy"), "no packages listed", kDone},
       ""},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    serve(c.payload);
    auto r = apply(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, steps(c.steps));
    EXPECT_EQ(server_.requests().size(), ++n);
  }
  // Nothing installed; the inventory listed after each package step that
  // ran for real, for the record.
  EXPECT_EQ(log(), "pacman [-Qqe]\npacman [-Qqe]\n");
  EXPECT_EQ(tree(home_.path()), names{});
  EXPECT_EQ(tree(tmp_.path()), names{});
}

TEST_F(Apply, ReportsInstalledPackagesTheRepoDoesNotList) {
  const std::string advisory =
      "--prune: installed but not in the repo (advisory \u2014 remove by "
      "hand):";
  const std::string nothing =
      "--prune: nothing installed that isn't in the repo";
  struct row {
    std::string os;
    std::vector<fakeProgram> fakes;
    // Without a value the payload has no packages.txt; an empty string gives it an empty one.
    std::optional<std::string> packages;
    std::vector<std::string> args;
    std::vector<std::string> steps;  // between the detection and the final line
    std::string out;
    std::string log;
  };
  // Names are split at any white space, so "tools zsh" is two packages, and the repeated vim is
  // reported twice.
  const std::string listing = "base\ngit\ntools zsh\n\tvim\nvim\n";
  // Installed names are compared with the words of the list as written. In the first row "base"
  // and "tools" count as listed because the comment mentions them, while "vim#old" is a word of
  // its own and leaves vim unlisted; likewise "cask:firefox" does not cover firefox. A lister that
  // fails or is missing gives no prune line, and the apply still succeeds. A dry run asks for the
  // listing as well, since that changes nothing.
  const row cases[] = {
      {"omarchy",
       {{"pacman", 0, listing}},
       "# base tools\ngit\nvim#old\n",
       {"--prune", "--skip-packages"},
       {advisory},
       "   zsh\n   vim\n   vim\n",
       "pacman [-Qqe]\n"},
      {"omarchy",
       {{"pacman", 0, listing}},
       std::nullopt,
       {"--skip-packages", "--prune"},
       {advisory},
       "   base\n   git\n   tools\n   zsh\n   vim\n   vim\n",
       "pacman [-Qqe]\n"},
      {"omarchy",
       {{"pacman", 0, listing}, {"sudo"}},
       "base\ntools\ngit\nvim\nzsh\n",
       {"--prune", "-n"},
       {"would run: sudo pacman -S --needed --noconfirm base git tools vim zsh",
        nothing},
       "",
       "pacman [-Qqe]\n"},
      {"omarchy",
       {{"pacman", 1, "zsh\n"}},
       "",
       {"--prune", "--skip-packages"},
       {},
       "",
       "pacman [-Qqe]\n"},
      {"macos",
       {{"brew", 0, "firefox\ngit\nvim\n"}},
       "git vim\ncask:firefox\n",
       {"--os", "macos", "--skip-packages", "--prune"},
       {advisory},
       "   firefox\n",
       "brew [leaves]\n"},
      {"macos",
       {},
       "git\n",
       {"--os", "macos", "--skip-packages", "--prune"},
       {},
       "",
       ""},
      {"ubuntu",
       {{"sudo"}, {"brew"}},
       "git\n",
       {"--prune", "--skip-packages"},
       {"--prune: apt has no clean explicit-install list; skipping"},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    fakes(c.fakes);
    std::vector<payloadEntry> entries;
    if (c.packages) entries.push_back({"packages.txt", *c.packages});
    serve(makePayload(entries));
    auto r = apply(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    std::vector<std::string> want = {"detected " + c.os};
    // A missing list and an empty one are alike here: with no dotfiles in the payload either, both
    // bring the line about holding nothing, even under --skip-packages.
    if (!c.packages || c.packages->empty()) want.push_back(holdsNothing(c.os));
    want.insert(want.end(), c.steps.begin(), c.steps.end());
    want.push_back(kDone);
    EXPECT_EQ(r.err, steps(want));
    // For ubuntu the log stays empty although brew is on the PATH: the system decides which lister
    // is asked, not the programs found.
    EXPECT_EQ(log(), c.log);
  }
}

}  // namespace
}  // namespace tovalin::testing
