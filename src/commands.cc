/*
 * Defines the tool's commands as rows of one table and reads command lines against those rows.
 * findCommand picks a row by name or alias, and parseFlags walks the arguments by that row into a
 * parsedFlags, which a command then questions through has and value. A word that matches no flag
 * goes through unknownFlag, suggestion, closest and editDistance to become an error text.
 * asksForHelp and commandHelp work from the same row. The table is the only shared state: it is
 * built on first use and then only read, so pointers and views into it stay good.
 */
#include "commands.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "account.h"
#include "add.h"
#include "apply.h"
#include "capture.h"
#include "diff.h"
#include "proc.h"
#include "restore.h"
#include "text.h"
#include "token.h"
#include "version.h"

namespace tovalin {
namespace {

// Shown in the help as the name of the value of --os. Being non-empty is also what makes --os take
// a value; parseFlags does not check the value against this list.
constexpr std::string_view kSystems = "omarchy|macos|ubuntu";

void write(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

result<> logout(client&, const std::vector<std::string>&) {
  // Whatever stands there, file or empty directory, goes; a failure changes
  // nothing the user can act on, so it is not reported.
  for (const std::string& path : {tokenPath(), savedURLPath()}) {
    if (!path.empty()) ::remove(path.c_str());
  }
  write(stdout, "Logged out.\n");
  return {};
}

result<> setup(client& c, const std::vector<std::string>&) {
  std::string url = c.base + "/?tab=settings";
  // Printed before the browser is tried, so the user has the address even when openBrowser fails.
  write(stderr, fmt::format("Bind or change your config repo at {}\n", url));
  return openBrowser(url);
}

result<> version(client&, const std::vector<std::string>&) {
  write(stdout, fmt::format("tovalin {}\n", kVersion));
  return {};
}

// The flag rows are positional: long name, short name, value name, help. An empty value name makes
// the flag a plain switch. The lambdas capture nothing, which lets them convert to the
// commandHandler function pointer. The texts are string literals, so the views stored here never
// dangle.
std::vector<commandSpec> makeTable() {
  const flagSpec os{"--os", "", kSystems, "override OS detection"};
  return {
      {.name = "login",
       .summary = "authenticate (opens the token page, then paste)",
       .example = "tovalin --url https://tovalin.example login",
       .handler = [](client& c, const std::vector<std::string>&) {
         return cmdLogin(c);
       }},
      {.name = "logout",
       .summary = "remove the saved token and the service it was for",
       .example = "tovalin logout",
       .handler = logout},
      {.name = "status",
       .aliases = {"whoami"},
       .summary = "show who is signed in and which repo is bound",
       .example = "tovalin status",
       .handler = [](client& c, const std::vector<std::string>&) {
         return cmdStatus(c);
       },
       .asksService = true},
      {.name = "apply",
       .summary = "set this machine up from the bound repo",
       .flags =
           {
               os,
               {"--dry-run", "-n", "", "print what would happen, change nothing"},
               {"--prune", "", "", "also list installed packages not in the repo"},
               {"--skip-packages", "", "",
                "leave out the packages (needs no sudo)"},
               {"--skip-dotfiles", "", "", "leave out the dotfiles"},
               {"--skip-setup", "", "", "do not run the repo's setup.sh"},
           },
       .example = "tovalin apply --dry-run",
       .handler = [](client& c, const std::vector<std::string>& args) {
         return cmdApply(c, args);
       },
       .asksService = true},
      {.name = "capture",
       .aliases = {"snapshot"},
       .summary = "snapshot this machine's packages and changed dotfiles "
                  "back to the repo",
       .flags =
           {
               os,
               {"--merge", "-m", "", "union packages into the existing list"},
               {"--replace-packages", "", "",
                "send the whole inventory as the package list"},
               {"--skip-packages", "", "", "leave out the packages"},
               {"--skip-dotfiles", "", "", "leave out the dotfiles"},
               {"--dry-run", "-n", "", "print what would be sent, send nothing"},
               {"--force", "", "",
                "send this machine's side of a conflict, or with no apply "
                "on record"},
               {"--allow-secret", "", "PATH",
                "send PATH though it holds a secret (repeatable)"},
           },
       .example = "tovalin capture --dry-run",
       .handler = [](client& c, const std::vector<std::string>& args) {
         return cmdCapture(c, args);
       },
       .asksService = true},
      {.name = "add",
       .operands = "PATH...",
       .summary = "start tracking files of the home: send them to the repo as "
                  "new dotfiles",
       .flags =
           {
               os,
               {"--dry-run", "-n", "", "print what would be sent, send nothing"},
               {"--allow-secret", "", "PATH",
                "send PATH though it holds a secret (repeatable)"},
           },
       .example = "tovalin add ~/.inputrc ~/.config/tool/config.toml",
       .handler = [](client& c, const std::vector<std::string>& args) {
         return cmdAdd(c, args);
       },
       .asksService = true},
      {.name = "diff",
       .summary = "show how this machine's dotfiles and packages differ from "
                  "the repo",
       .flags = {os,
                 {"--skip-packages", "", "",
                  "leave out the packages (no package manager is asked)"}},
       .example = "tovalin diff --os ubuntu",
       .handler = [](client& c, const std::vector<std::string>& args) {
         return cmdDiff(c, args);
       },
       .asksService = true},
      {.name = "restore",
       .summary = "undo the last apply from the backup history",
       .flags =
           {
               {"--run", "", "ID", "undo that earlier run instead"},
               {"--list", "", "", "list the runs and what each changed"},
               {"--dry-run", "-n", "",
                "print what would be restored, change nothing"},
               {"--force", "", "",
                "restore files changed since, keeping them first"},
           },
       .example = "tovalin restore --dry-run",
       .handler = [](client&, const std::vector<std::string>& args) {
         return cmdRestore(args);
       }},
      {.name = "setup",
       .summary = "open the web page to bind / change the repo",
       .example = "tovalin setup",
       .handler = setup},
      {.name = "version",
       .summary = "print the version",
       .example = "tovalin version",
       .handler = version},
  };
}

// The optimal string alignment distance: insertions, deletions,
// substitutions and swaps of two neighbours, each counting one. Bytes, not
// characters: the names it compares against are ASCII.
size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of `a` and the first j bytes of `b`; the
  // extra row and column stand for the empty prefix.
  std::vector<std::vector<size_t>> d(a.size() + 1,
                                     std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + cost});
      // The swap case: "statsu" against "status" reaches i = j = 6 with the last two bytes
      // crossed, so it costs d[4][4] + 1 = 1 instead of two substitutions. The tests on i and j
      // come first because they keep the - 2 indexes in range.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Matches whole words only, so "--os=ubuntu" finds no flag. The pointer leads into spec.flags and
// lives as long as the spec does.
const flagSpec* findFlag(const commandSpec& spec, std::string_view word) {
  for (const auto& f : spec.flags) {
    // Without the test for an empty short name, an empty argument would match the first flag that
    // has none.
    if (word == f.name || (!f.shortName.empty() && word == f.shortName))
      return &f;
  }
  return nullptr;
}

std::vector<std::string_view> flagWords(const commandSpec& spec) {
  std::vector<std::string_view> words;
  for (const auto& f : spec.flags) {
    words.push_back(f.name);
    if (!f.shortName.empty()) words.push_back(f.shortName);
  }
  // No row lists --help, so it is added by hand; "--hlep" can then be met with a suggestion.
  words.push_back("--help");
  return words;
}

std::string unknownFlag(const commandSpec& spec, std::string_view word) {
  std::string message = "unknown flag " + quote(word);
  // Someone who puts a global option after the command word knows the
  // option; what they miss is where it goes.
  if (word == "--url" || word == "--token") {
    // For `tovalin apply --url` the message ends with "tovalin --url URL apply".
    return message + fmt::format(" \u2014 {} goes before the command: tovalin "
                                 "{} {} {}",
                                 word, word,
                                 word == "--url" ? "URL" : "TOKEN", spec.name);
  }
  return message + suggestion(word, flagWords(spec));
}

}  // namespace

const std::vector<commandSpec>& commandTable() {
  // Built on the first call and kept until the program ends; findCommand's pointers and the names
  // in parsedFlags rely on that.
  static const std::vector<commandSpec> table = makeTable();
  return table;
}

const commandSpec* findCommand(std::string_view word) {
  for (const auto& spec : commandTable()) {
    if (word == spec.name) return &spec;
    for (std::string_view alias : spec.aliases) {
      if (word == alias) return &spec;
    }
  }
  return nullptr;
}

// Knows long names only: parseFlags stores the long name even when "-n" was typed, so asking for
// "-n" finds nothing.
bool parsedFlags::has(std::string_view name) const {
  return std::find(seen.begin(), seen.end(), name) != seen.end();
}

std::string parsedFlags::value(std::string_view name) const {
  // Searched from the back so that the last one wins: `--os macos --os ubuntu` gives "ubuntu". A
  // value given as an empty string looks the same as none; has tells them apart.
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return "";
}

result<parsedFlags> parseFlags(const commandSpec& spec,
                               const std::vector<std::string>& args) {
  parsedFlags got;
  bool flagsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // A command without operands skips this block, so "--" is looked up as a flag there and
    // refused.
    if (!spec.operands.empty()) {
      // Only the first "--" is dropped; a second one is an operand like any word after it.
      if (!flagsEnded && word == "--") {
        flagsEnded = true;
        continue;
      }
      // A lone "-" also starts with a dash, so it counts as an operand only after "--".
      if (flagsEnded || !word.starts_with("-")) {
        got.operands.push_back(word);
        continue;
      }
    }
    const flagSpec* flag = findFlag(spec, word);
    if (flag == nullptr) return fail(unknownFlag(spec, word));
    got.seen.push_back(flag->name);
    if (!flag->value.empty()) {
      if (i + 1 == args.size())
        return fail(std::string(flag->name) + " needs a value");
      // The next word is taken whatever it looks like: `--os --dry-run` sets the system to
      // "--dry-run" and leaves the dry run off. Advancing i keeps that word from being read again
      // as a flag.
      got.values.emplace_back(flag->name, args[++i]);
    }
  }
  return got;
}

// Has to step over values and stop at "--" just as parseFlags does, or the two would disagree on
// which words are flags. Unknown words are passed over instead of failing, so help is still found
// after a mistyped flag.
bool asksForHelp(const commandSpec& spec, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") return true;
    if (!spec.operands.empty() && args[i] == "--") return false;
    // A value is the user's, whatever it reads.
    const flagSpec* flag = findFlag(spec, args[i]);
    // In `capture --allow-secret -h` the "-h" is a path, so this skips it and the answer is false.
    if (flag != nullptr && !flag->value.empty()) ++i;
  }
  return false;
}

std::string commandHelp(const commandSpec& spec) {
  std::string usage = "tovalin " + std::string(spec.name);
  if (!spec.flags.empty()) usage += " [flags]";
  if (!spec.operands.empty()) usage += " " + std::string(spec.operands);
  std::string text = fmt::format("usage: {}\n", usage);
  // The 8 is the length of "tovalin ". For capture, substr(15) leaves " [flags]", which gives
  // "tovalin snapshot [flags]". With nothing after the name the offset equals the length, which
  // substr allows, and the rest is empty.
  for (std::string_view alias : spec.aliases)
    text += fmt::format("   or: tovalin {}{}\n", alias,
                        usage.substr(8 + spec.name.size()));
  text += fmt::format("\n{}\n", spec.summary);

  // The rows are collected before any is printed, since the column width depends on the longest
  // left side.
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const auto& f : spec.flags) {
    std::string left = f.shortName.empty()
                           ? std::string(f.name)
                           : fmt::format("{}, {}", f.shortName, f.name);
    if (!f.value.empty()) left += " " + std::string(f.value);
    rows.emplace_back(std::move(left), f.help);
  }
  rows.emplace_back("-h, --help", "show this help");
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  text += "\nflags:\n";
  for (const auto& [left, help] : rows)
    text += fmt::format("  {:<{}}  {}\n", left, width, help);
  text += fmt::format("\nexample:\n  {}\n", spec.example);
  return text;
}

std::optional<std::string_view> closest(
    std::string_view typed, const std::vector<std::string_view>& candidates) {
  // Leading dashes are not counted, as they would earn a short flag edits it should not have:
  // "--os" has a stem of 2 and so no edits at all.
  size_t stem = typed.size();
  for (char ch : typed) {
    if (ch != '-') break;
    --stem;
  }
  // One edit for every three characters, two at most: "aply" finds "apply",
  // while "-v" finds nothing rather than "-h".
  size_t allowed = std::min<size_t>(2, stem / 3);
  if (allowed == 0) return std::nullopt;
  std::optional<std::string_view> found;
  for (std::string_view candidate : candidates) {
    if (editDistance(typed, candidate) > allowed) continue;
    // A second, different word within the limit makes the answer ambiguous, even if one of the two
    // is nearer. The same word listed twice does not.
    if (found && *found != candidate) return std::nullopt;
    found = candidate;
  }
  return found;
}

// The text starts with a space and a dash so it can be appended to a finished message; the empty
// string leaves that message as it was.
std::string suggestion(std::string_view typed,
                       const std::vector<std::string_view>& candidates) {
  auto near = closest(typed, candidates);
  if (!near) return "";
  return fmt::format(" \u2014 did you mean {}?", quote(*near));
}

}  // namespace tovalin
