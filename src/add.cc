#include "add.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "commands.h"
#include "console.h"
#include "dotfiles.h"
#include "files.h"
#include "payload.h"
#include "record.h"
#include "secrets.h"
#include "state.h"
#include "store.h"
#include "target.h"
#include "text.h"

namespace tovalin {
namespace {

// A file that passed the checks made on this machine.
struct candidate {
  std::string shown;  // as the user gave it, escaped
  std::string path;   // clean and absolute, links left as they are
  std::string rel;    // its repository path below "dotfiles/"
  std::string data;
};

// The path `given` as messages show it.
std::string shownPath(const std::string& given) {
  return given.empty() ? quote(given) : escapeControls(given);
}

// `path` with every link resolved; empty, with errno set, when it cannot be.
std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(
      ::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// What `home` and `realHome` (the same, links resolved) say of the file
// `given`: a candidate, or why it cannot be added.
result<candidate> check(const std::string& given, const std::string& home,
                        const std::string& realHome, ownFiles& own,
                        fileReader& reader) {
  candidate c{shownPath(given), belowHome(absolutePath(given), home), {}, {}};
  if (given.empty() || c.path == home || !isWithinClean(home, c.path))
    return fail(fmt::format("it is not below the home directory ({})",
                            escapeControls(home)));
  std::string real = resolved(c.path);
  if (real.empty()) return fail(std::strerror(errno));
  if (!isWithinClean(realHome, real))
    return fail(fmt::format("it leads outside the home directory, to {}",
                            escapeControls(real)));
  if (own.covers(c.path)) return fail("it is tovalin's own");
  auto rel = repoPathFor(home, c.path);
  if (!rel) return std::unexpected(rel.error());
  // Sent as JSON, a name that is not UTF-8 would arrive as another one.
  if (!isUTF8(*rel)) return fail("its name is not valid UTF-8");
  // Refused here, not by the service after "adding" was said.
  for (std::string_view rest = *rel; !rest.empty();) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == ".git")
      return fail(fmt::format(
          "git cannot track it: as dotfiles/{} it has a \".git\" element",
          escapeControls(*rel)));
    rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  }
  c.rel = std::move(*rel);
  struct stat st {};
  if (int err = reader.stat(c.path, st); err != 0)
    return fail(std::strerror(err));
  // A FIFO or a device is never opened: reading one could wait for ever.
  if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
  auto data = reader.readUpTo(c.path, kMaxEntryBytes);
  if (!data) return std::unexpected(data.error());
  if (!*data) return fail("it is larger than 32 MiB");
  c.data = std::move(**data);
  return c;
}

// Names each refusal in a step line and fails, when there are any.
result<> refuse(const std::vector<std::string>& refusals) {
  if (refusals.empty()) return {};
  for (const auto& r : refusals) step("not adding " + r);
  return fail(
      fmt::format("nothing sent: {} path(s) cannot be added", refusals.size()));
}

// The candidates the repository already tracks, each as "SHOWN: why":
// a tracked dotfile lands on the same file (also as ".x" for "dot-x", or
// in another case where the home ignores case).
result<std::vector<std::string>> tracked(const std::string& bytes,
                                         const std::string& home,
                                         const std::vector<candidate>& cands) {
  std::vector<std::string> refusals;
  std::vector<bool> seen(cands.size());
  auto read = visitPayload(bytes, [&](payloadFile& f) {
    if (!f.rel.starts_with("dotfiles/")) return;
    std::string_view rel = std::string_view(f.rel).substr(9);
    auto dest = dotDest(home, rel);
    if (!dest) return;
    for (size_t i = 0; i < cands.size(); ++i) {
      if (seen[i]) continue;
      // The service could not commit a file where the repository has a
      // directory, or below one of its files: said here, not as a race.
      const std::string& mine = cands[i].rel;
      if (rel != mine && isWithinClean(rel, mine)) {
        seen[i] = true;
        refusals.push_back(fmt::format(
            "{}: the repo tracks dotfiles/{} as a file, where this needs a "
            "directory",
            cands[i].shown, escapeControls(rel)));
        continue;
      }
      if (rel != mine && isWithinClean(mine, rel)) {
        seen[i] = true;
        refusals.push_back(fmt::format(
            "{}: the repo tracks files below dotfiles/{}, where this is a "
            "file",
            cands[i].shown, escapeControls(mine)));
        continue;
      }
      if (!oneFileHere(*dest, cands[i].path)) continue;
      seen[i] = true;
      refusals.push_back(fmt::format(
          "{}: the repo tracks it already, as dotfiles/{} \u2014 `tovalin "
          "capture` sends its changes",
          cands[i].shown, escapeControls(rel)));
    }
  });
  if (!read) return std::unexpected(read.error());
  return refusals;
}

// Fails when a candidate holds a secret that no --allow-secret lets
// through, naming each file and line, never the secret.
result<> refuseSecrets(const std::vector<candidate>& cands,
                       const std::vector<std::string>& allowed,
                       std::string_view token) {
  bool held = false;
  for (const auto& c : cands) {
    if (std::find(allowed.begin(), allowed.end(), c.path) != allowed.end())
      continue;
    for (const auto& s : findSecrets(c.data, token)) {
      step(fmt::format("secret: {} line {} holds what looks like a {}", c.shown,
                       s.line, s.kind));
      held = true;
    }
  }
  if (!held) return {};
  return fail(
      "nothing sent: take the secret out, or add the file anyway with "
      "`tovalin add --allow-secret PATH PATH`");
}

// Counts what was sent as applied, so that the next apply and capture take
// it for placed. A machine with no apply on record is left without one:
// a record that knew only these would let capture send every other
// dotfile that differs, unasked.
void record(const client& c, const std::string& os,
            const std::vector<candidate>& sent) {
  stateStore store = openStore(false);
  auto known = store ? store.known(c.base, os) : result<bool>(false);
  if (!known || !*known) {
    step(
        "not in the apply record: this machine has no apply on record "
        "(`tovalin apply` starts one)");
    return;
  }
  std::vector<stateStore::entryChange> rows;
  for (const auto& f : sent)
    rows.emplace_back(f.rel,
                      recordEntry{contentDigest(f.data), {}, std::nullopt});
  if (auto saved = store.writeEntries(c.base, os, rows); !saved)
    step("apply record not updated: " + saved.error().message);
}

// The candidates for `paths`, each file once; refusals go to `refusals`.
std::vector<candidate> checkAll(const std::vector<std::string>& paths,
                                const std::string& home,
                                std::vector<std::string>& refusals) {
  std::vector<candidate> cands;
  std::string realHome = resolved(home);
  if (realHome.empty()) realHome = home;
  ownFiles own;
  fileReader reader;
  for (const auto& given : paths) {
    auto c = check(given, home, realHome, own, reader);
    if (!c) {
      refusals.push_back(
          fmt::format("{}: {}", shownPath(given), c.error().message));
    } else if (std::none_of(cands.begin(), cands.end(),
                            [&](const candidate& o) {
                              return oneFileHere(o.path, c->path);
                            })) {
      cands.push_back(std::move(*c));
    }
  }
  return cands;
}

}  // namespace

result<std::string> repoPathFor(std::string_view home, std::string_view path) {
  if (path == home || !isWithinClean(home, path))
    return fail(fmt::format("{} is not below {}", escapeControls(path),
                            escapeControls(home)));
  // The root as the home has its slash already.
  std::string rel(
      path.substr(home.ends_with('/') ? home.size() : home.size() + 1));
  if (rel.starts_with('.')) rel = "dot-" + rel.substr(1);
  auto back = dotDest(home, rel);
  if (!back) return std::unexpected(back.error());
  if (*back != path) {
    std::string_view placed = *back;
    if (placed.starts_with(std::string(home) + "/"))
      placed.remove_prefix(home.size() + 1);
    return fail(fmt::format(
        "its name cannot be kept in the repo: as dotfiles/{} apply would "
        "place it at ~/{}",
        escapeControls(rel), escapeControls(placed)));
  }
  return rel;
}

result<> cmdAdd(const client& c, const std::vector<std::string>& args) {
  auto parsed = parseFlags(*findCommand("add"), args);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->operands.empty())
    return fail("add needs at least one PATH, as in `tovalin add ~/.inputrc`");
  auto os = resolveOS(parsed->value("--os"));
  if (!os) return std::unexpected(os.error());
  const char* env = std::getenv("HOME");
  if (env == nullptr || *env == '\0') return fail("$HOME is not defined");
  std::string home = cleanPath(env);

  // Held to the end: an apply in between would leave the record saying
  // what this run did not see.
  bool dryRun = parsed->has("--dry-run");
  auto lock = dryRun ? lockHomeToRead() : lockHome();
  if (!lock) return std::unexpected(lock.error());
  std::vector<std::string> refusals;
  auto cands = checkAll(parsed->operands, home, refusals);
  if (auto refused = refuse(refusals); !refused) return refused;

  auto bytes = c.payload(*os);
  if (!bytes) return std::unexpected(bytes.error());
  auto already = tracked(*bytes, home, cands);
  if (!already) return std::unexpected(already.error());
  if (auto refused = refuse(*already); !refused) return refused;
  std::vector<std::string> allowed;
  for (const auto& [name, value] : parsed->values) {
    if (name == "--allow-secret")
      allowed.push_back(belowHome(absolutePath(value), home));
  }
  if (auto held = refuseSecrets(cands, allowed, c.token); !held) return held;

  std::map<std::string, std::string> dotfiles, bases;
  for (auto& f : cands) {
    step(fmt::format("{} {} as dotfiles/{}", dryRun ? "would add" : "adding",
                     f.shown, escapeControls(f.rel)));
    dotfiles.emplace(f.rel, f.data);
    bases.emplace(f.rel, "");  // new to the repository
  }
  if (dryRun) {
    step(fmt::format("dry run: would send {} dotfile(s); nothing sent",
                     dotfiles.size()));
    return {};
  }
  long status = 0;
  auto resp = c.capture(*os, std::nullopt, false, dotfiles, &bases, &status);
  if (!resp) {
    if (status == 409)
      return fail(resp.error().message +
                  " \u2014 the repo changed meanwhile: `tovalin diff` shows "
                  "whether it tracks these now");
    return std::unexpected(resp.error());
  }
  record(c, *os, cands);
  fmt::print(stdout, "committed {} ({} packages, {} dotfiles) \u2192 {}\n",
             escapeControls(resp->OS), resp->Count, resp->Dotfiles,
             escapeControls(resp->SHA));
  return {};
}

}  // namespace tovalin
