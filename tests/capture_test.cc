// capture (and snapshot) through the real binary: fake listing commands on
// a controlled PATH, a temp HOME, and a service stand-in on 127.0.0.1 that
// serves the payload and records the capture request byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "record.h"
#include "tarball.h"
#include "testserver.h"

namespace tovalin::testing {
namespace {

// What the service answers a capture with, unless a case says otherwise.
constexpr char kAnswer[] =
    R"({"count":7,"dotfiles":2,"sha":"c0ffee","os":"ubuntu"})";
// The numbers come from kAnswer and not from the listing, so a case that sends two omarchy
// packages still expects "ubuntu (7 packages, 2 dotfiles)" on stdout.
constexpr char kCommitted[] =
    "committed ubuntu (7 packages, 2 dotfiles) \u2192 c0ffee\n";
// Expected when no flag switched off either half and neither gave anything to send, also after a
// failed download. Runs with one half skipped expect a shorter text that names only the other
// half.
constexpr char kNothing[] =
    "tovalin: nothing to capture: no packages found and no tracked dotfiles "
    "changed\n";

// A local copy that is not a regular file.
constexpr char kDirectory[] = "<directory>";
// Like kDirectory, a marker that check() compares with the whole contents string: a home entry
// with exactly this text becomes a FIFO instead of a file holding it.
constexpr char kFifo[] = "<fifo>";

// A fake program's body (after "#!/bin/sh"): prints `out`, exits `status`.
std::string prints(const std::string& out, int status = 0) {
  std::string quoted;
  // Within single quotes the shell takes each character literally except the quote itself, so a
  // quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char ch : out)
    quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  // The text is an argument to %s and not the format, so a percent sign in it prints unchanged.
  // The exit also ends the whole script, which keeps the cask branch in brew() from running on
  // into the leaves output.
  return "printf '%s' '" + quoted + "'\nexit " + std::to_string(status) + "\n";
}

// brew: `leaves` for "brew leaves", `casks` for "brew list --cask".
std::string brew(const std::string& leaves, const std::string& casks,
                 int caskStatus = 0) {
  // Any arguments other than "list --cask" get `leaves` and status 0. A non-zero caskStatus
  // affects the cask listing alone, which still prints `casks` before it fails.
  return "if [ \"$1 $2\" = \"list --cask\" ]; then\n" +
         prints(casks, caskStatus) + "fi\n" + prints(leaves);
}

// The step line of a capture that unites `n` names with the repo's list.
std::string unites(size_t n, const std::string& why =
                                 "no inventory of this machine on record "
                                 "yet: nothing is removed",
                   const std::string& after = "") {
  return stepLine("package list: " + std::to_string(n) +
                  " to add to the repo's list, 0 to remove (" + why + ")" +
                  after);
}
const std::string kUnread = " \u2014 the repo's list was not read";

const std::vector<payloadEntry> kNoDotfiles = {
    {"packages.txt", "# none listed yet\n"},
    {"setup.sh", "echo hi\n", 0755},
};

// One run: the machine and service to set up, then what must be observed. The expected results
// default to success with no output, no requests and no calls, and check() compares them all, so a
// forgotten expectation fails the case. Cases use designated initializers, which must follow
// declaration order; reordering fields breaks them.
struct row {
  std::string name{};
  std::vector<std::string> args{};             // after the command word
  std::map<std::string, std::string> fakes{};  // program -> body
  std::vector<payloadEntry> payload = kNoDotfiles;
  bool payloadFails = false;  // the service refuses the download instead
  // Must not exceed the length of the built payload, since check() subtracts it from an unsigned
  // size.
  size_t payloadCut = 0;      // bytes dropped from the end of the payload
  std::map<std::string, std::string> home{};  // path under home -> contents
  std::vector<std::string> unset{};           // variables left out
  int answerStatus = 200;
  std::string answer = kAnswer;
  // What comes out.
  int status = 0;
  std::string out{};
  std::string err{};
  // In the order the server recorded them; left empty, it demands that the tool made no request.
  std::vector<std::string> asked{};  // "METHOD target" of every request
  std::string sent{};                // the capture request's body
  // One line per call, the program's name and then its arguments, in call order. Left empty, it
  // demands that no fake ran, even if some are on PATH.
  std::string ran{};                 // the fake programs' calls
};

// Holds no members of its own: check() creates the directories and the server as locals, so no
// case sees files, calls or requests left by another, even within one test.
class CaptureCommand : public ::testing::Test {
 protected:
  // Runs one case under `word` on a fresh machine with a fresh service.
  void check(const row& c, const std::string& word) {
    SCOPED_TRACE(word + ": " + c.name);
    tempDir root, bin;
    testServer server;
    const std::string home = root / "home";
    std::filesystem::create_directories(home);
    for (const auto& [name, body] : c.fakes) {
      // The call is logged before the body because the body ends in exit. The chatter on stderr
      // appears in no expected text, so a case fails if the tool passes a successful listing's
      // stderr through.
      writeScript(bin.path(), name,
                  "echo \"" + name + " $*\" >> \"" + (root / "ran") +
                      "\"\necho chatter >&2\n" + body);
    }
    // The path is joined as it stands, so "../secret" lands in root beside the home, and parents
    // are made first for nested names.
    for (const auto& [rel, what] : c.home) {
      std::string path = home + "/" + rel;
      std::filesystem::create_directories(
          std::filesystem::path(path).parent_path());
      if (what == kDirectory) {
        std::filesystem::create_directories(path);
      } else if (what == kFifo) {
        // Opening a FIFO for reading blocks until a writer comes, so a tool that opened this one
        // without looking at its type first could hang. A failed assertion leaves only this
        // check(); checkAll() goes on with the next run.
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
      } else {
        writeFile(path, what);
      }
    }
    if (c.payloadFails) {
      server.on("/cli/payload", answer(404, R"({"error":"no repo bound"})"));
    } else {
      // Served as raw bytes: the server would gzip a text type on its own.
      std::string bytes = makePayload(c.payload);
      // Cutting the finished archive damages the stream while the HTTP response stays well formed,
      // so the error must come from unpacking and not from the transfer.
      bytes.resize(bytes.size() - c.payloadCut);
      server.on("/cli/payload", answer(200, bytes, "application/octet-stream"));
    }
    server.on("/cli/capture", answer(c.answerStatus, c.answer));

    // PATH holds nothing but the fakes, so a package manager installed on the host can't change
    // which system is detected or what is listed.
    std::map<std::string, std::string> env = {{"HOME", home},
                                              {"PATH", bin.path()},
                                              {"TOVALIN_URL", server.url()},
                                              {"TOVALIN_TOKEN", "tok"}};
    // Erasing leaves the variable out altogether, which is not the same as setting it to an empty
    // string.
    for (const auto& name : c.unset) env.erase(name);
    std::vector<std::string> args{word};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runTool(args, env);

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> asked;
    std::string sent;
    // The token is checked on the download as well as on the capture. Should the tool post twice,
    // `sent` keeps the last body, but `asked` then holds an extra entry and the case fails.
    for (const auto& req : server.requests()) {
      asked.push_back(req.method + " " + req.target);
      EXPECT_EQ(req.header("Authorization"), "Bearer tok");
      if (req.path == "/cli/capture") {
        EXPECT_EQ(req.header("Content-Type"), "application/json");
        sent = req.body;
      }
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(sent, c.sent);
    std::string ran = slurp(root / "ran");
    // The log is created by the first fake that runs, so a missing file counts as no calls.
    EXPECT_EQ(ran == "<missing>" ? "" : ran, c.ran);
  }

  void checkAll(const std::vector<row>& cases) {
    for (const auto& c : cases) {
      // Both words share one set of expectations, error texts included, so they must behave
      // identically.
      for (const char* word : {"capture", "snapshot"}) check(c, word);
    }
  }
};

const std::string kPayload = "GET /cli/payload?os=";
const std::string kPost = "POST /cli/capture";

TEST_F(CaptureCommand, SendsEachSystemsInventory) {
  checkAll({
      {.name = "omarchy, detected by pacman",
       .fakes = {{"pacman", prints("zsh\ngit\ngit\n")}},
       .out = kCommitted,
       .err = stepLine("packages: 2 installed for omarchy") + unites(2),
       .asked = {kPayload + "omarchy", kPost},
       .sent = R"({"merge":true,"os":"omarchy","packages":["git","zsh"]})",
       .ran = "pacman -Qqe\n"},
      {.name = "ubuntu, with CR line ends",
       .fakes = {{"apt-mark", prints("vim\r\ncurl\r\n")}},
       .out = kCommitted,
       .err = stepLine("packages: 2 installed for ubuntu") + unites(2),
       .asked = {kPayload + "ubuntu", kPost},
       .sent = R"({"merge":true,"os":"ubuntu","packages":["curl","vim"]})",
       .ran = "apt-mark showmanual\n"},
      {.name = "macos, a formula and a cask with one name",
       .args = {"--os", "macos"},
       .fakes = {{"brew", brew("firefox\ncurl\nbat\n", "firefox\n")}},
       .out = kCommitted,
       .err = stepLine("packages: 4 installed for macos") + unites(4),
       .asked = {kPayload + "macos", kPost},
       .sent = R"({"merge":true,"os":"macos","packages":)"
               R"(["bat","cask:firefox","curl","firefox"]})",
       .ran = "brew leaves\nbrew list --cask\n"},
      {.name = "macos, the cask listing fails",
       .args = {"--os", "macos"},
       .fakes = {{"brew", brew("curl\n", "half\n", 1)}},
       .out = kCommitted,
       .err = stepLine("packages: 1 installed for macos") + unites(1),
       .asked = {kPayload + "macos", kPost},
       .sent = R"({"merge":true,"os":"macos","packages":["curl"]})",
       .ran = "brew leaves\nbrew list --cask\n"},
      {.name = "a later --os wins; -m and --merge",
       .args = {"--os", "macos", "-m", "--os", "ubuntu", "--merge"},
       .fakes = {{"apt-mark", prints("git\n")}, {"pacman", prints("zsh\n")}},
       .out = kCommitted,
       .err = stepLine("packages: 1 installed for ubuntu") +
              unites(1, "--merge: nothing is removed"),
       .asked = {kPayload + "ubuntu", kPost},
       .sent = R"({"merge":true,"os":"ubuntu","packages":["git"]})",
       .ran = "apt-mark showmanual\n"},
      {.name = "an empty --os detects",
       .args = {"--os", "", "-m"},
       .fakes = {{"pacman", prints("zsh\n")}},
       .out = kCommitted,
       .err = stepLine("packages: 1 installed for omarchy") +
              unites(1, "--merge: nothing is removed"),
       .asked = {kPayload + "omarchy", kPost},
       .sent = R"({"merge":true,"os":"omarchy","packages":["zsh"]})",
       .ran = "pacman -Qqe\n"},
  });
}

// Unlike the cask listing, the main listing is required: its failure ends the run before any
// request, so `asked` stays empty in both cases.
TEST_F(CaptureCommand, AFailingListingSendsNothing) {
  checkAll({
      {.name = "pacman fails",
       .fakes = {{"pacman", prints("zsh\n", 3)}},
       .status = 1,
       .err = "tovalin: pacman -Qqe: exit status 3\n",
       .ran = "pacman -Qqe\n"},
      {.name = "no brew: the cask listing is not tried",
       .args = {"--os", "macos"},
       .status = 1,
       .err = "tovalin: brew leaves: exec: \"brew\": executable file not found "
              "in $PATH\n"},
  });
}

TEST_F(CaptureCommand, SendsChangedDotfilesUnderTheirRepositoryPaths) {
  const std::vector<payloadEntry> payload = {
      {"packages.txt", "git\n"},
      {"dotfiles/dot-bashrc", "old\n"},
      {"dotfiles/dot-config/a<b>&.conf", "x=1\n"},
      {"dotfiles/bin/empty", "content\n", 0755},
      {"dotfiles/dot-gitconfig", "same\n"},
      {"dotfiles/dot-profile", "missing\n"},
      {"dotfiles/dot-cache", "a directory here\n"},
      {"dotfiles/dot-pipe", "a FIFO here\n"},
      {"dotfiles/dot-./secret", "outside home\n"},
      {"setup.sh", "echo hi\n", 0755},
  };
  const std::map<std::string, std::string> home = {
      {".bashrc", "new\n"},
      {"dot-bashrc", "not this one\n"},
      {".config/a<b>&.conf", "x=2\n"},
      {"bin/empty", ""},
      {".gitconfig", "same\n"},
      {".cache", kDirectory},
      {".pipe", kFifo},
      {"../secret", "never read\n"},
  };
  // No apply on record here: only --force sends, with the digest of each
  // repository copy it compared with.
  const std::string dotfiles =
      R"("base":{"bin/empty":")" + hexDigest(contentDigest("content\n")) +
      R"(","dot-bashrc":")" + hexDigest(contentDigest("old\n")) +
      R"(","dot-config/a\u003cb\u003e\u0026.conf":")" + hexDigest(contentDigest("x=1\n")) +
      R"("},"dotfiles":{"bin/empty":"","dot-bashrc":"bmV3Cg==",)"
      R"("dot-config/a\u003cb\u003e\u0026.conf":"eD0yCg=="},)";
  const std::string listed = "   bin/empty\n   .bashrc\n   .config/a<b>&.conf\n";
  const std::string forced =
      stepLine("sending anyway: 3 dotfile(s) differ from the repo, and this "
               "machine has no apply on record:");
  checkAll({
      {.name = "with packages",
       .args = {"--force"},
       .fakes = {{"apt-mark", prints("git\n")}},
       .payload = payload,
       .home = home,
       .out = listed + kCommitted,
       .err = stepLine("packages: 1 installed for ubuntu") +
              stepLine("dotfiles: 3 changed of 8 tracked") +
              stepLine("package list: no change to the repo's list") + forced,
       .asked = {kPayload + "ubuntu", kPost},
       // The repo lists git already: no package goes.
       .sent = "{" + dotfiles +
               R"("merge":false,"os":"ubuntu","packages":null})",
       .ran = "apt-mark showmanual\n"},
      {.name = "packages skipped",
       .args = {"--skip-packages", "--force"},
       .fakes = {{"pacman", prints("zsh\n")}},
       .payload = payload,
       .home = home,
       .out = listed + kCommitted,
       .err = stepLine("dotfiles: 3 changed of 8 tracked") + forced,
       .asked = {kPayload + "omarchy", kPost},
       .sent =
           "{" + dotfiles + R"("merge":false,"os":"omarchy","packages":null})"},
  });
}

// Checks come in a fixed order: a bad --os is reported before the clash of both skips, and that
// clash before any listing or download. A skipped half costs nothing: --skip-dotfiles makes no
// request, --skip-packages runs no program. A blank line in a listing is no package.
TEST_F(CaptureCommand, RefusesToSendNothing) {
  const std::vector<payloadEntry> unchanged = {
      {"dotfiles/dot-zshrc", "same\n"}};
  checkAll({
      {.name = "both skips",
       .args = {"--skip-packages", "--skip-dotfiles"},
       .fakes = {{"pacman", prints("zsh\n")}},
       .status = 1,
       .err = "tovalin: nothing to capture: both --skip-packages and "
              "--skip-dotfiles were set\n"},
      {.name = "both skips, a bad --os first",
       .args = {"--skip-dotfiles", "--os", "windows", "--skip-packages"},
       .status = 1,
       .err = "tovalin: --os must be omarchy, macos or ubuntu\n"},
      {.name = "dotfiles skipped, no packages",
       .args = {"--skip-dotfiles"},
       .fakes = {{"pacman", prints("\n")}},
       .status = 1,
       .err = stepLine("packages: 0 installed for omarchy") +
              "tovalin: nothing to capture: no packages found\n",
       .ran = "pacman -Qqe\n"},
      {.name = "packages skipped, dotfiles unchanged",
       .args = {"--skip-packages"},
       .payload = unchanged,
       .home = {{".zshrc", "same\n"}},
       .status = 1,
       .err = stepLine("dotfiles: 0 changed of 1 tracked") +
              "tovalin: nothing to capture: no tracked dotfiles changed\n",
       .asked = {kPayload + "ubuntu"}},
      {.name = "no packages, no dotfiles tracked",
       .fakes = {{"apt-mark", prints("")}},
       .status = 1,
       .err = stepLine("packages: 0 installed for ubuntu") + kNothing,
       .asked = {kPayload + "ubuntu"},
       .ran = "apt-mark showmanual\n"},
  });
}

TEST_F(CaptureCommand, AFailedDotfileDetectionIsSkippedOnlyWithPackages) {
  checkAll({
      {.name = "download fails, packages found",
       .fakes = {{"apt-mark", prints("git\n")}},
       .payloadFails = true,
       .out = kCommitted,
       .err = stepLine("packages: 1 installed for ubuntu") +
              stepLine("dotfiles: no repo bound \u2014 skipping") +
              unites(1, "no inventory of this machine on record yet: "
                        "nothing is removed", kUnread),
       .asked = {kPayload + "ubuntu", kPost},
       .sent = R"({"merge":true,"os":"ubuntu","packages":["git"]})",
       .ran = "apt-mark showmanual\n"},
      {.name = "download fails, no packages",
       .fakes = {{"apt-mark", prints(" \n")}},
       .payloadFails = true,
       .status = 1,
       .err = stepLine("packages: 0 installed for ubuntu") +
              stepLine("dotfiles: no repo bound \u2014 skipping") + kNothing,
       .asked = {kPayload + "ubuntu"},
       .ran = "apt-mark showmanual\n"},
      {.name = "download fails, packages skipped",
       .args = {"--skip-packages"},
       .payloadFails = true,
       .status = 1,
       .err = "tovalin: no repo bound\n",
       .asked = {kPayload + "ubuntu"}},
      {.name = "payload cut short after a changed dotfile",
       .args = {"--skip-packages"},
       .payload = {{"dotfiles/dot-a", "repo\n"},
                   {"dotfiles/dot-b", std::string(9000, 'b')}},
       .payloadCut = 30,
       .home = {{".a", "local\n"}},
       .status = 1,
       .err = "tovalin: damaged gzip stream: cut short\n",
       .asked = {kPayload + "ubuntu"}},
      {.name = "HOME unset, packages found",
       .fakes = {{"apt-mark", prints("git\n")}},
       .unset = {"HOME"},
       .out = kCommitted,
       .err = stepLine("packages: 1 installed for ubuntu") +
              stepLine("dotfiles: $HOME is not defined \u2014 skipping") +
              unites(1, "no inventory of this machine on record yet: "
                        "nothing is removed", kUnread),
       .asked = {kPayload + "ubuntu", kPost},
       .sent = R"({"merge":true,"os":"ubuntu","packages":["git"]})",
       .ran = "apt-mark showmanual\n"},
      {.name = "HOME unset, packages skipped: after the download",
       .args = {"--skip-packages"},
       .unset = {"HOME"},
       .status = 1,
       .err = "tovalin: $HOME is not defined\n",
       .asked = {kPayload + "ubuntu"}},
      {.name = "not logged in",
       .fakes = {{"apt-mark", prints("git\n")}},
       .unset = {"TOVALIN_TOKEN"},
       .status = 1,
       .err = stepLine("packages: 1 installed for ubuntu") +
              stepLine("dotfiles: not logged in \u2014 run `tovalin login` "
                       "\u2014 skipping") +
              unites(1, "no inventory of this machine on record yet: "
                        "nothing is removed", kUnread) +
              "tovalin: not logged in \u2014 run `tovalin login`\n",
       .ran = "apt-mark showmanual\n"},
  });
}

TEST_F(CaptureCommand, PrintsTheCommitAsTheServiceReportsIt) {
  const row base = {
      .fakes = {{"apt-mark", prints("git\n")}},
      .err = stepLine("packages: 1 installed for ubuntu") + unites(1),
      .asked = {kPayload + "ubuntu", kPost},
      .sent = R"({"merge":true,"os":"ubuntu","packages":["git"]})",
      .ran = "apt-mark showmanual\n",
  };
  struct answerCase {
    std::string name;
    int status;
    std::string body;
    int exit;
    std::string out;
    std::string err;  // after the packages step line
  };
  const answerCase answers[] = {
      {"201", 201, R"({"OS":"macos","Count":3,"sha":"1a2b","extra":[1]})", 0,
       "committed macos (3 packages, 0 dotfiles) \u2192 1a2b\n", ""},
      {"204 without a body", 204, "", 0,
       "committed  (0 packages, 0 dotfiles) \u2192 \n", ""},
      {"no fields", 200, "{}", 0,
       "committed  (0 packages, 0 dotfiles) \u2192 \n", ""},
      {"the service refuses", 403, R"({"error":"repo is archived"})", 1, "",
       "tovalin: repo is archived\n"},
      {"the repository moved on", 409, R"({"error":"dot-bashrc moved"})", 1,
       "",
       stepLine("conflict: the repo changed while this capture was compared "
                "\u2014 nothing was committed") +
           "tovalin: dot-bashrc moved \u2014 run `tovalin diff` to see what "
           "changed, then capture again\n"},
      {"an answer that is not JSON", 200, "<html>", 1, "",
       "tovalin: [json.exception.parse_error.101] parse error at line 1, "
       "column "
       "1: syntax error while parsing value - invalid literal; last read: "
       "'<'\n"},
  };
  std::vector<row> cases;
  for (const auto& a : answers) {
    row c = base;
    c.name = a.name;
    c.answerStatus = a.status;
    c.answer = a.body;
    c.status = a.exit;
    c.out = a.out;
    c.err += a.err;
    cases.push_back(c);
  }
  checkAll(cases);
}

// Arguments are judged left to right, so "extra" is reported before the --os that lacks its value.
// Short flags don't combine (-mq is unknown), --os=macos isn't split, and control characters,
// quotes and backslashes are escaped in the message. The hints say "capture" even when the word
// was snapshot.
TEST_F(CaptureCommand, RefusesBadFlagsBeforeDoingAnything) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"extra"}, "unknown flag \"extra\""},
      {{""}, "unknown flag \"\""},
      {{"--os=macos"}, "unknown flag \"--os=macos\""},
      {{"-mq"}, "unknown flag \"-mq\""},
      {{"a\tb\x01\"\\"}, "unknown flag \"a\\tb\\x01\\\"\\\\\""},
      {{"-m", "--url", "http://127.0.0.1:1"},
       "unknown flag \"--url\" \u2014 --url goes before the command: tovalin --url URL "
       "capture"},
      {{"--token", "t"},
       "unknown flag \"--token\" \u2014 --token goes before the command: tovalin --token "
       "TOKEN capture"},
      {{"--hepl"}, "unknown flag \"--hepl\" \u2014 did you mean \"--help\"?"},
      {{"extra", "--os"}, "unknown flag \"extra\""},
      {{"--skip-packages", "--os"}, "--os needs a value"},
      {{"--os", "Ubuntu"}, "--os must be omarchy, macos or ubuntu"},
  };
  std::vector<row> rows;
  for (const auto& [args, message] : cases) {
    // pacman is there to be found, so the empty `ran` and `asked` show that the arguments were
    // refused before any listing or request.
    rows.push_back({.name = message,
                    .args = args,
                    .fakes = {{"pacman", prints("zsh\n")}},
                    .status = 1,
                    .err = "tovalin: " + message + "\n"});
  }
  checkAll(rows);
}

}  // namespace
}  // namespace tovalin::testing
