// What an installed tovalin brings besides the binary: the man page, shell
// completion and the Debian package.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>

#include "commands.h"
#include "harness.h"
#include "options.h"

namespace tovalin::testing {
namespace {

// Holds the man pages, shell completions and Debian packages to what the programs say about
// themselves. The references are the usage texts, from which regexes pull flags and commands, and
// commandTable(). Bash completion is run in a real bash, while the zsh and fish files and the man
// pages are read as text and searched. The packages are built by cpack, unpacked into a scratch
// directory and run from there. All this needs a finished build in TOVALIN_BUILD_DIR and system
// tools at fixed paths, which mostly run with just the PATH below.
const std::map<std::string, std::string> kEnv = {{"PATH", "/usr/bin:/bin"}};

// Runs the binary anew on each call and returns stdout without checking the status. Callers that
// parse the text therefore first assert that they found enough in it.
std::string usage() { return runTool({"help"}, {}).out; }

TEST(ManPage, CoversEveryFlagAndCommandOfTheUsageText) {
  std::string roff = slurp(std::string(TOVALIN_BUILD_DIR) + "/tovalin.1");
  // slurp returns this marker for a file it cannot find, so stopping here reports a page that was
  // not built instead of a long list of missing words.
  ASSERT_NE(roff, "<missing>");
  // Plain text: no font changes, no zero-width breaks, no escaped hyphens.
  roff = std::regex_replace(roff, std::regex(R"(\\f[BIRP]|\\&)"), "");
  // After both replacements a source text like \fB\-\-os\fR reads --os, the form in which the
  // flags are searched for.
  roff = std::regex_replace(roff, std::regex(R"(\\-)"), "-");

  std::set<std::string> words;
  // The first group demands a separator before the flag, so the inner hyphen of --dry-run starts
  // no match of its own. From "-n, --dry-run" the second group yields -n and then --dry-run.
  std::regex flag(R"((^|[\s/|,\[])(-{1,2}[a-z][a-z-]*))");
  // The iterator points into this string, so it needs a name: iterating over the temporary
  // returned by usage() would leave it dangling.
  std::string text = usage();
  for (std::sregex_iterator it(text.begin(), text.end(), flag), end; it != end; ++it) {
    words.insert((*it)[2]);
  }
  // Without a lower bound, an empty usage text or a pattern that no longer matches would leave no
  // flags to look for and the test would pass.
  ASSERT_GE(words.size(), 10u);  // --os ... --token: the usage text's flags
  // These are words the flag pattern cannot collect: commands, systems, variables, paths and
  // section headings.
  for (const char* w : {"login", "logout", "status", "apply", "capture", "setup", "omarchy",
                        "macos", "ubuntu", "TOVALIN_URL", "TOVALIN_TOKEN",
                        "~/.config/tovalin/token", ".tovalin.bak", "EXIT STATUS", "EXAMPLES"}) {
    words.insert(w);
  }
  for (const auto& w : words) EXPECT_NE(roff.find(w), std::string::npos) << w;
}

TEST(BashCompletion, OffersCommandsFlagsAndSystems) {
  // c() does what bash does before calling a completion function: it fills COMP_WORDS and points
  // COMP_CWORD at the last word. For "c tovalin ap" there are two arguments, so COMP_CWORD is 1.
  // Each call prints its replies joined by blanks on one line, and an empty reply still prints a
  // blank line.
  const std::string script = std::string("source '") + TOVALIN_SOURCE_DIR +
                             "/completions/tovalin.bash'\n"
                             "c() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=();"
                             " _tovalin; echo \"${COMPREPLY[*]}\"; }\n"
                             "c tovalin ''\n"
                             "c tovalin ap\n"
                             "c tovalin s\n"
                             "c tovalin --url http://x st\n"
                             "c tovalin apply --skip-\n"
                             "c tovalin apply --os ''\n"
                             "c tovalin capture --os m\n"
                             "c tovalin snapshot -\n"
                             "c tovalin --url ''\n"
                             "c tovalin help ca\n"
                             "c tovalin help apply ''\n";
  auto r = runProgram({"/bin/bash", "--norc", "-c", script}, kEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "login logout status whoami version apply capture snapshot add diff restore setup help "
            "--url "
            "--token --help\n"
            "apply\n"
            "status snapshot setup\n"
            "status\n"
            "--skip-packages --skip-dotfiles --skip-setup\n"
            "omarchy macos ubuntu\n"
            "macos\n"
            "--os --merge -m --replace-packages --skip-packages --skip-dotfiles "
      "--dry-run -n --force "
            "--allow-secret\n"
            "\n"
            "capture\n"
            "\n");
}

// The command words the usage text lists: on each "  tovalin " line, the
// first word of each " / "-separated name before the description.
std::set<std::string> usageCommands() {
  std::set<std::string> names;
  const std::string lead = "  tovalin ";
  std::string text = usage();
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(lead)) continue;
    std::string head = line.substr(lead.size());
    // Two blanks end the names and begin the description. On a line without a description find
    // gives npos and the whole head is kept.
    head = head.substr(0, head.find("  "));
    // For a head of "login / logout" the first separator is at 5, giving "login". The search goes
    // on at 8 and finds no other, so "logout" is taken and npos ends the loop.
    for (size_t at = 0; at != std::string::npos;) {
      size_t next = head.find(" / ", at);
      // When no separator is left, next - at is a huge count, which substr cuts down to the rest
      // of the string.
      std::string part = head.substr(at, next - at);
      // Drops whatever follows the name, so "add [flags] PATH" counts as add.
      names.insert(part.substr(0, part.find(' ')));
      at = next == std::string::npos ? next : next + 3;
    }
  }
  return names;
}

// Every match of the first group of `pattern` in `text`, split at blanks.
std::set<std::string> wordsOf(const std::string& text, const std::string& pattern) {
  std::set<std::string> words;
  std::regex re(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    // Splitting lets one match of a whole list, such as fish's line of commands, give several
    // words. The set then forgets order and repeats, so callers compare contents only.
    std::istringstream split((*it)[1].str());
    for (std::string w; split >> w;) words.insert(w);
  }
  return words;
}

TEST(Completions, EveryShellOffersTheSameCommandsAndAllOfTheUsageText) {
  const std::set<std::string> listed = usageCommands();
  // Pins the parsed list, so a usage line that usageCommands() no longer understands stops the
  // test here. Aliases such as whoami and snapshot are not in this list, though the completions
  // offer them.
  ASSERT_EQ(listed, (std::set<std::string>{"add", "apply", "capture", "diff", "help", "login",
                                           "logout", "restore", "setup", "status",
                                           "version"}));
  const std::string dir = std::string(TOVALIN_SOURCE_DIR) + "/completions/";

  // Completing an empty first word offers commands and global options together; grep drops the
  // options. Printing one word per line suits the pattern given to wordsOf, which needs the
  // newline.
  const std::string script = "source '" + dir + "tovalin.bash'\n" +
                             "COMP_WORDS=(tovalin ''); COMP_CWORD=1; _tovalin\n"
                             "printf '%s\\n' \"${COMPREPLY[@]}\" | grep -v '^-'\n";
  auto r = runProgram({"/bin/bash", "--norc", "-c", script}, kEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::set<std::string> bash = wordsOf(r.out, R"(([a-z]+)\n)");

  const std::string zsh = slurp(dir + "_tovalin");
  // Keeps only the text before the first closing parenthesis of a list, so that quoted entries
  // further down in the same form are not taken for commands.
  const std::string zshCommands = zsh.substr(0, zsh.find("\n  )\n"));
  const std::string fish = slurp(dir + "tovalin.fish");
  // Fish names its commands in two places, the commands variable and the -a words of the lines
  // that test against it. Both are checked, so a command added to just one of them fails.
  const std::pair<std::string, std::set<std::string>> shells[] = {
      {"bash", bash},
      {"zsh", wordsOf(zshCommands, R"(\n    '([a-z]+):)")},
      {"fish, its command list", wordsOf(fish, R"(\nset -l commands ([a-z ]+)\n)")},
      {"fish, what it offers",
       wordsOf(fish, R"(subcommand_from \$commands" -a '?([a-z ]+)'? -d)")},
  };
  for (const auto& [shell, offered] : shells) {
    // Two checks are needed: the usage text lacks the aliases, so it can only be a subset, while
    // the shells must agree with bash exactly, aliases included.
    for (const auto& command : listed)
      EXPECT_TRUE(offered.contains(command)) << shell << ": " << command;
    EXPECT_EQ(offered, bash) << shell;
  }
}

// The flags `command`'s table row names, long and short.
std::set<std::string> tableFlags(const commandSpec& spec) {
  std::set<std::string> flags;
  for (const auto& f : spec.flags) {
    flags.insert(std::string(f.name));
    // A flag without a short form has an empty shortName. Inserting that would put an empty word
    // into the set, which no completion could match.
    if (!f.shortName.empty()) flags.insert(std::string(f.shortName));
  }
  return flags;
}

// The lines of `text` from the one that opens the zsh case arm for `name`
// up to its ";;".
std::string zshArm(const std::string& text, std::string_view name) {
  std::smatch m;
  // An arm headed "capture|snapshot)" is found under either name, and \b keeps a name from
  // matching inside a longer word. The body is read up to the first semicolon, which must be the
  // one of ";;".
  std::regex arm("\\n {8}([a-z|]*\\b" + std::string(name) + "\\b[a-z|]*)\\)\\n([^;]*);;");
  // No arm gives an empty text and so an empty set of flags, which is right for a command whose
  // table row has none.
  if (!std::regex_search(text, m, arm)) return "";
  return m[2].str();
}

TEST(Completions, OfferEveryFlagOfTheCommandTable) {
  const std::string dir = std::string(TOVALIN_SOURCE_DIR) + "/completions/";
  const std::string zsh = slurp(dir + "_tovalin");
  const std::string fish = slurp(dir + "tovalin.fish");
  std::string roff = slurp(std::string(TOVALIN_BUILD_DIR) + "/tovalin.1");
  roff = std::regex_replace(roff, std::regex(R"(\\f[BIRP]|\\&)"), "");
  roff = std::regex_replace(roff, std::regex(R"(\\-)"), "-");
  const std::string text = usage();
  for (const auto& spec : commandTable()) {
    std::vector<std::string_view> words = {spec.name};
    // An alias is held to the same flags as its command, so a completion that knows capture but
    // forgets snapshot fails.
    words.insert(words.end(), spec.aliases.begin(), spec.aliases.end());
    const std::set<std::string> want = tableFlags(spec);
    for (std::string_view word : words) {
      const std::string name(word);
      // The word being completed is a lone "-", third in COMP_WORDS, hence COMP_CWORD=2. For a
      // command without flags printf still prints one blank line, which the pattern below does not
      // match, so the set stays empty.
      auto r = runProgram({"/bin/bash", "--norc", "-c",
                           "source '" + dir + "tovalin.bash'\n"
                           "COMP_WORDS=(tovalin " + name + " -); COMP_CWORD=2; _tovalin\n"
                           "printf '%s\\n' \"${COMPREPLY[@]}\"\n"},
                          kEnv);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(wordsOf(r.out, R"((-[^\n]*)\n)"), want) << "bash: " << name;

      // Counts a flag only after an opening brace, a comma or a quoted star, so {-n,--dry-run}
      // gives both forms while flags mentioned elsewhere in the arm are passed over.
      EXPECT_EQ(wordsOf(zshArm(zsh, name), R"((?:\{|'\*|,)(-{1,2}[a-z-]+))"), want)
          << "zsh: " << name;

      std::set<std::string> offered;
      // Takes the complete lines whose condition lists this command as a whole word. Stopping at
      // the newline keeps the options of the next line from being credited to it.
      std::regex line("\n(complete -c tovalin -n \"__fish_seen_subcommand_from [a-z ]*\\b" +
                      name + "\\b[^\n]*)");
      for (std::sregex_iterator it(fish.begin(), fish.end(), line), end; it != end; ++it) {
        std::smatch opt;
        std::string l = (*it)[1].str();
        // Fish writes options without dashes, so they are put back to compare with the table: " -l
        // dry-run" becomes --dry-run and " -s n" becomes -n. One line may give both.
        for (auto [re, dashes] : {std::pair{std::regex(R"( -l ([a-z-]+))"), "--"},
                                  std::pair{std::regex(R"( -s ([a-z]))"), "-"}}) {
          if (std::regex_search(l, opt, re)) offered.insert(dashes + opt[1].str());
        }
      }
      EXPECT_EQ(offered, want) << "fish: " << name;
      EXPECT_NE(roff.find(name), std::string::npos) << "man page: " << name;
    }
    for (const auto& flag : want)
      EXPECT_NE(roff.find(flag), std::string::npos) << "man page: " << spec.name << " " << flag;
    // The usage text has to show the long name only, while the man page check above covers the
    // short names too.
    for (const auto& f : spec.flags)
      EXPECT_NE(text.find(f.name), std::string::npos) << "usage: " << spec.name << " " << f.name;
  }
}

TEST(Completions, TheServerGetsItsOwnInEveryShell) {
  std::set<std::string> options;
  const std::string text = serverUsage();
  std::regex option(R"((^|[\s,])(-{1,2}[a-z][a-z-]*))");
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
    options.insert((*it)[2]);
  // Guards the comparisons below against an empty set, as in the man page test.
  ASSERT_GE(options.size(), 11u);

  const std::string dir = std::string(TOVALIN_SOURCE_DIR) + "/completions/";
  tempDir work;
  ::mkdir((work / "config").c_str(), 0755);
  // The script runs inside the scratch directory, whose only entry is config, so completing "co"
  // as a path has exactly one answer.
  auto r = runProgram({"/bin/bash", "--norc", "-c",
                       "source '" + dir + "tovalin-server.bash'\n"
                       "c() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=();"
                       " _tovalin_server; echo \"${COMPREPLY[*]}\"; }\n"
                       "c tovalin-server ''\n"
                       "c tovalin-server --repo co\n"
                       "c tovalin-server --port ''\n"
                       "c tovalin-server --repo config --to\n"},
                      kEnv, "", work.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string all, repo, port, token;
  std::getline(lines, all);
  std::getline(lines, repo);
  std::getline(lines, port);
  std::getline(lines, token);
  // getline took the newline that the pattern needs, so it is put back. wordsOf then splits the
  // line into single options.
  EXPECT_EQ(wordsOf(all + "\n", R"(([^\n]+)\n)"), options);
  EXPECT_EQ(repo, "config");
  EXPECT_EQ(port, "");
  EXPECT_EQ(token, "--token-file");

  const std::string zsh = slurp(dir + "_tovalin-server");
  const std::string fish = slurp(dir + "tovalin-server.fish");
  // Flags directly after an opening parenthesis or a blank do not count. In '(-h
  // --help)'{-h,--help} the exclusion list is skipped and the pair in braces is read.
  EXPECT_EQ(wordsOf(zsh, R"((?:'|\{|,|\))(-{1,2}[a-z][a-z-]*))"), options);
  std::set<std::string> offered = wordsOf(fish, R"( -l ([a-z-]+))");
  // Fish's names get their dashes back here, two for long and one for short, before they are
  // compared with the usage text.
  std::set<std::string> dashed;
  for (const auto& o : offered) dashed.insert("--" + o);
  for (const auto& s : wordsOf(fish, R"( -s ([a-z]))")) dashed.insert("-" + s);
  EXPECT_EQ(dashed, options);
}

TEST(TryScript, PrintsOneLinePerStageAndKeepsAptsOutputForAFailure) {
  // Only fakes and a few plain tools on the search path: no real apt-get,
  // sudo or cmake can run.
  tempDir bin;
  for (const char* tool : {"bash", "sh", "env", "mktemp", "rm", "cat", "dirname", "id",
                           "grep"}) {
    // Where a tool lives differs between systems, so /bin is tried when /usr/bin has no executable
    // of that name.
    std::string real = std::string("/usr/bin/") + tool;
    if (::access(real.c_str(), X_OK) != 0) real = std::string("/bin/") + tool;
    ASSERT_EQ(::symlink(real.c_str(), (bin / tool).c_str()), 0) << tool;
  }
  // A failing dpkg-query makes every package look absent, which sends the script into its install
  // stage.
  writeScript(bin.path(), "dpkg-query", "exit 1\n");
  const std::string noise =
      "echo 'debconf: delaying package configuration, since apt-utils is not installed' >&2\n"
      "echo 'Selecting previously unselected package'\n";
  // This apt-get succeeds but is noisy on both streams. None of its text may appear in the output
  // expected below.
  writeScript(bin.path(), "apt-get", noise);
  // Runs its arguments as they are, so an apt-get called through sudo is still found on the search
  // path, where only the fake exists.
  writeScript(bin.path(), "sudo", "exec \"$@\"\n");
  // The error is written to stdout on purpose: the script must have captured it and must repeat it
  // on stderr.
  writeScript(bin.path(), "cmake", "echo 'CMake Error: no compiler'\nexit 1\n");

  auto r = runProgram({std::string(TOVALIN_SOURCE_DIR) + "/scripts/try"},
                      {{"PATH", bin.path()}, {"TMPDIR", bin.path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "installing build dependencies (about 2 min)…\nbuilding…\n");
  // Only the output of the stage that failed is shown, followed by the name of that stage.
  EXPECT_EQ(r.err, "CMake Error: no compiler\nfailed: building…\n");
}

TEST(ManPage, CoversEveryOptionOfTheServer) {
  std::string roff = slurp(std::string(TOVALIN_BUILD_DIR) + "/tovalin-server.1");
  ASSERT_NE(roff, "<missing>");
  roff = std::regex_replace(roff, std::regex(R"(\\f[BIRP]|\\&)"), "");
  roff = std::regex_replace(roff, std::regex(R"(\\-)"), "-");
  std::set<std::string> words;
  std::regex flag(R"((^|[\s,])(-{1,2}[a-z][a-z-]*))");
  std::string text = serverUsage();
  for (std::sregex_iterator it(text.begin(), text.end(), flag), end; it != end; ++it) {
    words.insert((*it)[2]);
  }
  // Makes sure the pattern found the server's options before the page is searched for them.
  ASSERT_GE(words.size(), 9u);
  for (const char* w : {"tovalin-server.service", "TOVALIN_REPO", "TOVALIN_SERVER_ARGS",
                        "systemctl --user enable --now tovalin-server", "EXIT STATUS"}) {
    words.insert(w);
  }
  for (const auto& w : words) EXPECT_NE(roff.find(w), std::string::npos) << w;
}

// Both Debian packages, made by cpack from this build into `dir`.
struct debs {
  std::string tool, server;
};
// A function that returns a value cannot use ASSERT, so failures are only recorded and the paths
// come back regardless. Callers must check HasFailure() before they use them.
debs makePackages(const std::string& dir) {
  auto packed = runProgram({"/usr/bin/cpack", "-G", "DEB", "-B", dir, "--config",
                            std::string(TOVALIN_BUILD_DIR) + "/CPackConfig.cmake"},
                           kEnv, "", TOVALIN_BUILD_DIR);
  EXPECT_EQ(packed.status, 0) << packed.out << packed.err;
  auto arch = runProgram({"/usr/bin/dpkg", "--print-architecture"}, kEnv);
  // Rebuilds the file name Debian expects, name_version_architecture.deb. dpkg ends its answer
  // with a newline, which is cut off.
  std::string suffix = "_" TOVALIN_VERSION "_" + arch.out.substr(0, arch.out.find('\n')) + ".deb";
  auto found = runProgram({"/bin/sh", "-c", "cd '" + dir + "' && ls *.deb"}, kEnv);
  EXPECT_EQ(found.status, 0) << found.err;
  // Comparing the whole listing also rules out a third package. The server comes first because "-"
  // sorts before "_" when no locale is set.
  EXPECT_EQ(found.out, "tovalin-server" + suffix + "\ntovalin" + suffix + "\n");
  return {dir + "/tovalin" + suffix, dir + "/tovalin-server" + suffix};
}

// Asked for one field, dpkg-deb prints its bare value and a newline, which is why the expected
// values end in one.
std::string field(const std::string& deb, const std::string& name) {
  auto r = runProgram({"/usr/bin/dpkg-deb", "-f", deb, name}, kEnv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(DebianPackage, TwoPackagesInstallIntoAScratchRootAndRun) {
  tempDir work;
  debs d = makePackages(work / "pkg");
  // Without the packages each later check would fail too and bury the cause.
  if (::testing::Test::HasFailure()) return;

  EXPECT_EQ(field(d.tool, "Package"), "tovalin\n");
  EXPECT_EQ(field(d.server, "Package"), "tovalin-server\n");
  const std::string toolDepends = field(d.tool, "Depends");
  // The names carry library ABI numbers, so they change when the system's libraries do. A suffix
  // is accepted, since only the beginning is matched: libcurl4t64 passes for libcurl4.
  for (const char* lib : {"libcurl4", "libisal2", "libutf8proc2", "libfmt9"}) {
    EXPECT_NE(toolDepends.find(lib), std::string::npos) << toolDepends;
  }
  EXPECT_EQ(toolDepends.find("git"), std::string::npos) << toolDepends;
  // The completions do nothing without it.
  EXPECT_EQ(field(d.tool, "Recommends"), "bash-completion\n");
  EXPECT_EQ(field(d.server, "Recommends"), "bash-completion\n");
  // The server runs git for everything it does with the repository, and
  // serves HTTP through libmicrohttpd.
  const std::string serverDepends = field(d.server, "Depends");
  // The comma after git rules out a package whose name merely begins that way, and it means that
  // git cannot be the last entry.
  for (const char* lib : {"git,", "libarchive13", "libfmt9", "libmicrohttpd12"}) {
    EXPECT_NE(serverDepends.find(lib), std::string::npos) << serverDepends;
  }
  // What they depend on is what this machine has, so what they hold runs
  // here as it would where dpkg -i put them.
  for (const std::string& depends : {toolDepends, serverDepends}) {
    // With -d the tool checks the given string instead of a control file's build dependencies, so
    // /dev/null can stand in for the file. It exits with an error if something is not installed.
    auto met = runProgram({"/usr/bin/dpkg-checkbuilddeps", "-d", depends, "/dev/null"}, kEnv);
    EXPECT_EQ(met.status, 0) << met.out << met.err;
  }

  const std::string root = work / "root";
  for (const auto& deb : {d.tool, d.server}) {
    // dpkg -x only unpacks files: it needs no root, runs no maintainer scripts and registers
    // nothing with the system.
    ASSERT_EQ(runProgram({"/usr/bin/dpkg", "-x", deb, root}, kEnv).status, 0) << deb;
  }
  for (const char* program : {"tovalin", "tovalin-server"}) {
    auto kind = runProgram({"/usr/bin/file", "-b", root + "/usr/bin/" + program}, kEnv);
    // The comma matters: file reports an unstripped binary as ", not stripped", which also ends in
    // "stripped".
    EXPECT_TRUE(kind.out.ends_with(", stripped\n")) << kind.out;
  }
  auto help = runProgram({root + "/usr/bin/tovalin", "help"}, kEnv);
  EXPECT_EQ(help.status, 0);
  // The packaged binary must print the same text as the one in the build directory, which ties the
  // package to this build.
  EXPECT_EQ(help.out, usage());
  auto serverHelp = runProgram({root + "/usr/bin/tovalin-server", "--help"}, kEnv);
  EXPECT_EQ(serverHelp.status, 0);
  EXPECT_EQ(serverHelp.out, serverUsage());

  for (const char* page : {"tovalin", "tovalin-server"}) {
    // man -l renders a file by its path instead of searching the manual. The fixed width and cat
    // as pager make the output independent of a terminal.
    auto shown = runProgram(
        {"/usr/bin/man", "-l", root + "/usr/share/man/man1/" + page + ".1.gz"},
        {{"PATH", "/usr/bin:/bin"}, {"MANWIDTH", "80"}, {"MANPAGER", "cat"}});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(shown.out.starts_with(std::string(page) + "(1)")) << shown.out;
    EXPECT_NE(shown.out.find("SYNOPSIS"), std::string::npos) << shown.out;
  }
  for (const char* package : {"tovalin", "tovalin-server"}) {
    const std::string doc = root + "/usr/share/doc/" + package;
    EXPECT_EQ(slurp(doc + "/copyright"), slurp(std::string(TOVALIN_SOURCE_DIR) + "/packaging/copyright"));
    EXPECT_NE(slurp(doc + "/changelog.gz"), "<missing>");
  }
  // The shells load completions by file name: bash looks for the command's own name, zsh for a
  // leading underscore, fish for the .fish ending. Directory and name must therefore both be
  // exact.
  EXPECT_NE(slurp(root + "/usr/share/bash-completion/completions/tovalin"), "<missing>");
  EXPECT_NE(slurp(root + "/usr/share/zsh/vendor-completions/_tovalin"), "<missing>");
  EXPECT_NE(slurp(root + "/usr/share/fish/vendor_completions.d/tovalin.fish"), "<missing>");
  EXPECT_NE(slurp(root + "/usr/share/bash-completion/completions/tovalin-server"), "<missing>");
  EXPECT_NE(slurp(root + "/usr/share/zsh/vendor-completions/_tovalin-server"), "<missing>");
  EXPECT_NE(slurp(root + "/usr/share/fish/vendor_completions.d/tovalin-server.fish"),
            "<missing>");

  // The user unit starts the binary the package put there.
  const std::string unit = slurp(root + "/usr/lib/systemd/user/tovalin-server.service");
  // systemd treats the two variables differently: ${TOVALIN_REPO} stays one argument even if the
  // path has blanks, while the bare $TOVALIN_SERVER_ARGS is split into several.
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/tovalin-server --repo ${TOVALIN_REPO} "
                      "$TOVALIN_SERVER_ARGS\n"),
            std::string::npos)
      << unit;
  // In a user unit %E is the user's configuration directory. There is no "-" before the path, so
  // the unit does not start while the file is missing.
  EXPECT_NE(unit.find("\nEnvironmentFile=%E/tovalin-server/env\n"), std::string::npos) << unit;
  EXPECT_NE(slurp(root + "/usr/share/doc/tovalin-server/examples/tovalin-server.env"),
            "<missing>");
}

TEST(DebianPackage, LintianFindsNoError) {
  tempDir work;
  debs d = makePackages(work / "pkg");
  if (::testing::Test::HasFailure()) return;
  // --no-cfg and the scratch HOME keep this machine's lintian settings out of the result. Only
  // errors fail the run; warnings are let through.
  auto checked = runProgram({"/usr/bin/lintian", "--no-cfg", "--fail-on", "error", d.tool, d.server},
                            {{"PATH", "/usr/bin:/bin"}, {"HOME", work.path()}});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out.find("E: "), std::string::npos) << checked.out;
}

TEST(CmakeInstall, PutsTheUserUnitBesideTheBinaryItStarts) {
  tempDir work;
  // DESTDIR redirects where files are written, while the prefix is where they will be used from.
  // The files thus land below stage/opt/tov, but what they say must refer to /opt/tov.
  auto installed = runProgram({"/usr/bin/cmake", "--install", TOVALIN_BUILD_DIR, "--prefix",
                               "/opt/tov", "--component", "server"},
                              {{"PATH", "/usr/bin:/bin"}, {"DESTDIR", work / "stage"}});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const std::string root = work / "stage/opt/tov";
  // Owner, group and others must all be able to execute it.
  EXPECT_EQ(modeOf(root + "/bin/tovalin-server") & 0111, 0111);
  const std::string unit = slurp(root + "/lib/systemd/user/tovalin-server.service");
  // The same build directory gives /usr/bin in the package and /opt/tov/bin here, so the unit's
  // path has to follow the prefix given at install time. The stage directory must not show up in
  // it.
  EXPECT_NE(unit.find("\nExecStart=/opt/tov/bin/tovalin-server --repo"), std::string::npos)
      << unit;
  EXPECT_NE(slurp(root + "/share/man/man1/tovalin-server.1.gz"), "<missing>");
}

}  // namespace
}  // namespace tovalin::testing
