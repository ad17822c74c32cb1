#include "git.h"

#include <fmt/format.h>

#include "proc.h"
#include "text.h"

namespace tovalin {
namespace {

// git's first line of complaint, without its "fatal: " or "error: ".
std::string firstLine(std::string_view text) {
  text = trimSpace(text);
  text = text.substr(0, text.find('\n'));
  for (std::string_view prefix : {"fatal: ", "error: "}) {
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  return std::string(trimSpace(text));
}

}  // namespace

result<std::string> git(const std::string& repo,
                        const std::vector<std::string>& args) {
  std::vector<std::string> line{"git", "-C", repo, "--literal-pathspecs"};
  line.insert(line.end(), args.begin(), args.end());
  std::string errText;
  auto out = captureOutput(line, &errText);
  if (out) return out;
  // Named for its command, past any "-c name=value" settings.
  size_t command = 0;
  while (command + 1 < args.size() && args[command] == "-c") command += 2;
  std::string why = firstLine(errText);
  return fail(fmt::format("git {}: {}",
                          command < args.size() ? args[command] : "",
                          why.empty() ? out.error().message : why));
}

result<std::string> currentBranch(const std::string& repo) {
  // symbolic-ref works on a branch with no commit yet, where rev-parse fails.
  std::vector<std::string> line{"git", "-C",      repo,  "symbolic-ref",
                                "-q",  "--short", "HEAD"};
  std::string errText;
  auto out = captureOutput(line, &errText);
  if (out) {
    std::string branch(trimSpace(*out));
    if (!branch.empty()) return branch;
  }
  std::string why = firstLine(errText);
  if (why.empty()) return fail(fmt::format("{} has a detached HEAD", repo));
  return fail(fmt::format("{} is not a git work tree: {}", repo, why));
}

result<std::string> headCommit(const std::string& repo) {
  std::vector<std::string> line{"git", "-C",       repo,           "rev-parse",
                                "-q",  "--verify", "HEAD^{commit}"};
  std::string errText;
  auto out = captureOutput(line, &errText);
  if (out) return std::string(trimSpace(*out));
  // No commit yet: --verify -q fails without a word.
  std::string why = firstLine(errText);
  if (why.empty()) return std::string();
  return fail(fmt::format("git rev-parse: {}", why));
}

}  // namespace tovalin
