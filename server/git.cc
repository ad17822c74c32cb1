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

// The start of every git command line: env(1) sets the variables for the
// one child, without touching the environment that every thread shares.
// git reads neither the system's configuration nor the owner's
// ~/.gitconfig and ~/.config/git/config: a dotfile being edited in the
// served repository (or a broken one anywhere) must not break the service,
// and what a capture needs of git is passed on its command line.
std::vector<std::string> gitLine(std::vector<std::string> vars = {}) {
  std::vector<std::string> line{"env", "GIT_CONFIG_NOSYSTEM=1",
                                "GIT_CONFIG_GLOBAL=/dev/null"};
  line.insert(line.end(), vars.begin(), vars.end());
  line.push_back("git");
  return line;
}

result<std::string> runGit(std::vector<std::string> line,
                           const std::vector<std::string>& args,
                           const std::string_view* input = nullptr) {
  line.insert(line.end(), args.begin(), args.end());
  std::string errText;
  auto out = input != nullptr ? captureOutputFed(line, *input, &errText)
                              : captureOutput(line, &errText);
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
  auto line = gitLine();
  line.insert(line.end(), {"-C", repo, "--literal-pathspecs"});
  return runGit(std::move(line), args);
}

result<std::string> gitWithIndex(const std::string& repo,
                                 const std::string& index,
                                 const std::vector<std::string>& args) {
  auto line = gitLine({"GIT_INDEX_FILE=" + index});
  line.insert(line.end(), {"-C", repo, "--literal-pathspecs"});
  return runGit(std::move(line), args);
}

result<std::string> gitFed(const std::string& repo, const std::string& index,
                           const std::vector<std::string>& args,
                           std::string_view input) {
  auto line = index.empty() ? gitLine() : gitLine({"GIT_INDEX_FILE=" + index});
  line.insert(line.end(), {"-C", repo, "--literal-pathspecs"});
  return runGit(std::move(line), args, &input);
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
  auto line = gitLine();
  line.insert(line.end(), {"-C", repo, "symbolic-ref", "-q", "--short", "HEAD"});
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
  auto line = gitLine();
  line.insert(line.end(),
              {"-C", repo, "rev-parse", "-q", "--verify", "HEAD^{commit}"});
  std::string errText;
  auto out = captureOutput(line, &errText);
  if (out) return std::string(trimSpace(*out));
  // No commit yet: --verify -q fails without a word.
  std::string why = firstLine(errText);
  if (why.empty()) return std::string();
  return fail(fmt::format("git rev-parse: {}", why));
}

}  // namespace tovalin
