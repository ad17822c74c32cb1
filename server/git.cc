#include "git.h"

#include <sys/stat.h>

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

result<std::string> runGit(std::vector<std::string> line,
                           const std::vector<std::string>& args) {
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

}  // namespace

result<std::string> git(const std::string& repo,
                        const std::vector<std::string>& args) {
  return runGit({"git", "-C", repo, "--literal-pathspecs"}, args);
}

result<std::string> gitWithIndex(const std::string& repo,
                                 const std::string& index,
                                 const std::vector<std::string>& args) {
  // env(1): the one way to give a single child its own variable without
  // touching the environment every thread shares.
  return runGit({"env", "GIT_INDEX_FILE=" + index, "git", "-C", repo,
                 "--literal-pathspecs"},
                args);
}

std::string operationInProgress(const std::string& gitDir) {
  const std::pair<const char*, const char*> marks[] = {
      {"MERGE_HEAD", "a merge"},    {"rebase-merge", "a rebase"},
      {"rebase-apply", "a rebase"}, {"CHERRY_PICK_HEAD", "a cherry-pick"},
      {"REVERT_HEAD", "a revert"},
  };
  for (const auto& [name, what] : marks) {
    struct stat st {};
    if (::lstat((gitDir + "/" + name).c_str(), &st) == 0) return what;
  }
  return "";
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
