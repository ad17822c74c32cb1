// The command table: every command's words, flags, usage line, example and
// handler. The flag parser, the help pages and the suggestions for typing
// errors all read it, and the completions and the man page are checked
// against it, so a new flag is one row here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "error.h"

namespace tovalin {

struct flagSpec {
  std::string_view name;       // "--dry-run"
  std::string_view shortName;  // "-n", or empty
  std::string_view value;      // what its value is called; empty: it takes none
  std::string_view help;       // one line
};

using commandHandler = result<> (*)(client&, const std::vector<std::string>&);

struct commandSpec {
  std::string_view name = {};                  // "capture"
  std::vector<std::string_view> aliases = {};  // "snapshot"
  // What follows the flags, "PATH..."; empty: the command takes none.
  std::string_view operands = {};
  std::string_view summary = {};  // one line
  std::vector<flagSpec> flags = {};
  std::string_view example = {};  // a whole command line
  commandHandler handler = nullptr;
  // The command talks to the service, so a token saved for another one
  // must not go out with it.
  bool asksService = false;
};

// All commands, in the order the help lists them.
const std::vector<commandSpec>& commandTable();

// The command named by `word` (its name or an alias), or nullptr.
const commandSpec* findCommand(std::string_view word);

// The flags and operands of one run of a command, as parseFlags read them.
struct parsedFlags {
  std::vector<std::string_view> seen;  // long names, in order, repeats kept
  std::vector<std::pair<std::string_view, std::string>> values;
  std::vector<std::string> operands;
  // Whether the flag with the long name `name` was given.
  bool has(std::string_view name) const;
  // The last value given to `name`, or "" when it was not given.
  std::string value(std::string_view name) const;
};

// Reads `args` by `spec`'s flags, left to right, byte for byte. Fails at the
// first argument that is no flag with "unknown flag %q" (and a suggestion
// when one flag is close), or with "NAME needs a value" when a flag that
// takes one comes last. Words that do not begin with "-", and every word
// after "--", are operands when the command takes any; otherwise they are
// unknown flags too.
result<parsedFlags> parseFlags(const commandSpec& spec,
                               const std::vector<std::string>& args);

// True when "-h" or "--help" stands where a flag may (not as a flag's value).
bool asksForHelp(const commandSpec& spec, const std::vector<std::string>& args);

// The help page of one command: usage line, summary, one line per flag, and
// the example. Ends with a line feed.
std::string commandHelp(const commandSpec& spec);

// The one word of `candidates` close to `typed` (by edit distance, with a
// transposition counting once), or nullopt when none or several are close.
// Short words get no suggestion: nearly every short word is close to some.
std::optional<std::string_view> closest(
    std::string_view typed, const std::vector<std::string_view>& candidates);

// " — did you mean %q?" for the one candidate close to `typed`, else "".
std::string suggestion(std::string_view typed,
                       const std::vector<std::string_view>& candidates);

}  // namespace tovalin
