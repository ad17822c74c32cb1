#include "restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "console.h"
#include "files.h"
#include "history.h"
#include "interrupt.h"
#include "record.h"
#include "state.h"
#include "store.h"
#include "text.h"

namespace tovalin {
namespace {

std::string shownTime(std::int64_t t) {
  std::time_t when = static_cast<std::time_t>(t);
  struct tm utc {};
  ::gmtime_r(&when, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

std::string shownPath(const std::string& path) {
  return "~/" + escapeControls(path);
}

void printList(const std::vector<historyRun>& runs) {
  std::string out;
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    size_t replaced = 0, created = 0;
    for (const auto& e : it->entries) ++(e.created ? created : replaced);
    out += fmt::format("{}  {} of {} for {}, {}: {} replaced, {} created{}\n",
                       it->id, it->kind, escapeControls(it->service), it->os,
                       shownTime(it->time), replaced, created,
                       it->restored == 0
                           ? ""
                           : ", restored " + shownTime(it->restored));
    for (const auto& e : it->entries) {
      out += fmt::format("   {} {}\n", shownPath(e.path),
                         e.created ? "created" : "replaced");
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// Where a path below the home stands: its directory, opened element by
// element from the home without following a symbolic link, and its name
// there. What a link leads to is not what the apply found there, or no
// longer: restore changes nothing through one.
struct spot {
  uniqueFd dir;
  std::string name;
};

// The outcome of reaching a path's directory.
enum class reached { ok, missing, link, failed };

// Opens the directory of `path` (below `home`) into `at`. `make` creates
// the directories that are missing, 0755 under the file-creation mask.
// `why` gets the path of a link in the way, or the system's error.
reached reach(const std::string& home, const std::string& path, bool make,
              spot& at, std::string& why) {
  at.dir.reset(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.dir) {
    why = sysError("open", home, errno).message;
    return reached::failed;
  }
  std::string sofar;
  size_t from = 0;
  for (size_t slash; (slash = path.find('/', from)) != std::string::npos;
       from = slash + 1) {
    std::string name = path.substr(from, slash - from);
    sofar += (sofar.empty() ? "" : "/") + name;
    int fd = ::openat(at.dir.get(), name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make &&
        (::mkdirat(at.dir.get(), name.c_str(), 0755) == 0 || errno == EEXIST))
      fd = ::openat(at.dir.get(), name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      struct stat st {};
      if (::fstatat(at.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
              0 &&
          S_ISLNK(st.st_mode)) {
        why = sofar;
        return reached::link;
      }
      if (err == ENOENT && !make) return reached::missing;
      why = sysError("open", home + "/" + sofar, err).message;
      return reached::failed;
    }
    at.dir.reset(fd);
  }
  at.name = path.substr(from);
  return reached::ok;
}

// Writes `data` with exactly the bits `mode` beside `at.name` under a
// temporary name, then renames it over that name: whole or not at all.
result<> replaceAt(const spot& at, const std::string& shown,
                   std::string_view data, unsigned mode) {
  std::string tmp = tempName(".");
  uniqueFd fd(::openat(at.dir.get(), tmp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600));
  if (!fd) return std::unexpected(sysError("create", shown, errno));
  auto failed = [&](error e) {
    fd.reset();
    ::unlinkat(at.dir.get(), tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  if (auto written = writeAll(fd.get(), data, shown); !written)
    return failed(written.error());
  if (::fchmod(fd.get(), static_cast<mode_t>(mode & 0777)) != 0)
    return failed(sysError("chmod", shown, errno));
  if (int err = fd.close(); err != 0) return failed(sysError("close", shown, err));
  if (::renameat(at.dir.get(), tmp.c_str(), at.dir.get(), at.name.c_str()) != 0)
    return failed(sysError("rename", shown, errno));
  return {};
}

// Undoes one run, file by file.
class restorer {
 public:
  restorer(const historyRun& run, std::string home, const restoreFlags& flags)
      : run_(run), home_(std::move(home)), flags_(flags),
        kept_("restore", run.service, run.os) {}

  void undo(const historyEntry& e);
  // Removes the directories the run made that are empty now (in a dry run:
  // would be, once the files are undone), the innermost first.
  void removeDirs();
  // Writes what is on disk now into the record of the run's service and
  // system.
  void settleRecord();
  size_t failures() const { return failures_; }
  size_t changes() const { return changes_; }
  // The directories the run made that hold something of the user's still.
  size_t dirsLeft() const { return dirsLeft_; }

 private:
  // Keeps what `e`'s destination holds now, before --force replaces it.
  bool keepCurrent(const historyEntry& e, std::string_view now, unsigned mode,
                   const std::string& placing);
  void undoCreated(const historyEntry& e, const spot& at,
                   const std::optional<std::string>& now, unsigned mode);
  void undoReplaced(const historyEntry& e, spot& at, bool missing,
                    const std::optional<std::string>& now, unsigned mode);
  // Says why a link in the way leaves `e` as it is.
  void throughLink(const historyEntry& e, const std::string& link);
  void leftAlone(const std::string& why) {
    step(why);
    ++failures_;
  }

  const historyRun& run_;
  std::string home_;
  const restoreFlags& flags_;
  historyWriter kept_;
  std::map<std::string, std::optional<std::string>> settled_;  // rel -> digest
  std::set<std::string> gone_;  // paths removed, or that a dry run would
  size_t failures_ = 0, changes_ = 0, dirsLeft_ = 0;
};

void restorer::undo(const historyEntry& e) {
  std::string dest = home_ + "/" + e.path;
  std::optional<std::string> now;
  unsigned mode = 0;
  spot at;
  std::string why;
  bool missing = false;
  switch (reach(home_, e.path, false, at, why)) {
    case reached::ok:
      break;
    case reached::missing:
      missing = true;  // its directory is gone, and so is the file
      break;
    case reached::link:
      throughLink(e, why);
      return;
    case reached::failed:
      leftAlone(fmt::format("{} cannot be read \u2014 left as it is: {}",
                            shownPath(e.path), why));
      return;
  }
  struct stat st {};
  if (!missing && ::fstatat(at.dir.get(), at.name.c_str(), &st,
                            AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      throughLink(e, e.path);
      return;
    }
    // Opened without following a link, and never waited on: what is not a
    // regular file is refused before a read.
    uniqueFd fd(::openat(at.dir.get(), at.name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                             O_CLOEXEC));
    result<std::string> read = std::unexpected(sysError("open", dest, errno));
    if (fd && ::fstat(fd.get(), &st) != 0) {
      read = std::unexpected(sysError("stat", dest, errno));
    } else if (fd && !S_ISREG(st.st_mode)) {
      read = fail(fmt::format("open {}: not a regular file", dest));
    } else if (fd) {
      read = readAll(fd.get(), dest, static_cast<size_t>(st.st_size));
    }
    if (!read) {
      leftAlone(fmt::format("{} cannot be read \u2014 left as it is: {}",
                            shownPath(e.path), read.error().message));
      return;
    }
    now = std::move(*read);
    mode = st.st_mode & 07777;
  } else if (!missing && errno != ENOENT) {
    leftAlone(fmt::format("{} cannot be read \u2014 left as it is: {}",
                          shownPath(e.path),
                          sysError("stat", dest, errno).message));
    return;
  }
  if (e.created) {
    undoCreated(e, at, now, mode);
  } else {
    undoReplaced(e, at, missing, now, mode);
  }
}

void restorer::throughLink(const historyEntry& e, const std::string& link) {
  std::string why = fmt::format(
      "{} left as it is: {} is a symbolic link, which restore does not "
      "follow",
      shownPath(e.path), shownPath(link));
  if (!e.created && e.kept)
    why += fmt::format("; its earlier content is in {}", run_.copyOf(e));
  leftAlone(why);
}

bool restorer::keepCurrent(const historyEntry& e, std::string_view now,
                           unsigned mode, const std::string& placing) {
  if (flags_.dryRun) return true;
  auto kept = kept_.keep(e.path, e.rel, now, mode, placing);
  if (!kept) {
    leftAlone(fmt::format("{} not restored: {}", shownPath(e.path),
                          kept.error().message));
    return false;
  }
  return true;
}

void restorer::undoCreated(const historyEntry& e, const spot& at,
                           const std::optional<std::string>& now,
                           unsigned mode) {
  if (!now) {
    settled_[e.rel] = std::nullopt;
    gone_.insert(e.path);
    return;  // gone already
  }
  if (hexDigest(*now) != e.placed) {
    if (!flags_.force) {
      leftAlone(fmt::format(
          "{} changed since that apply \u2014 left as it is; it did not exist "
          "before",
          shownPath(e.path)));
      return;
    }
    if (!keepCurrent(e, *now, mode, "")) return;
  }
  if (flags_.dryRun) {
    step(fmt::format("would remove {}", shownPath(e.path)));
    gone_.insert(e.path);
    return;
  }
  if (::unlinkat(at.dir.get(), at.name.c_str(), 0) != 0) {
    leftAlone(fmt::format("{} not removed: {}", shownPath(e.path),
                          sysError("remove", home_ + "/" + e.path, errno)
                              .message));
    return;
  }
  step(fmt::format("removed {} (that apply created it)", shownPath(e.path)));
  gone_.insert(e.path);
  settled_[e.rel] = std::nullopt;
  ++changes_;
}

void restorer::undoReplaced(const historyEntry& e, spot& at, bool missing,
                            const std::optional<std::string>& now,
                            unsigned mode) {
  std::optional<std::string> digest;
  if (now) digest = hexDigest(*now);
  if (digest && *digest == e.earlier) {
    settled_[e.rel] = e.earlier;
    return;  // holds its earlier content already
  }
  if (!e.kept) {
    leftAlone(fmt::format(
        "{}: what that apply replaced was an earlier apply's output, which "
        "the history does not keep \u2014 left as it is",
        shownPath(e.path)));
    return;
  }
  std::string copy = run_.copyOf(e);
  if (digest && *digest != e.placed) {
    if (!flags_.force) {
      leftAlone(fmt::format(
          "{} changed since that apply \u2014 left as it is; its earlier "
          "content is in {}",
          shownPath(e.path), copy));
      return;
    }
    if (!keepCurrent(e, *now, mode, e.earlier)) return;
  }
  auto earlier = readKept(run_, e);
  if (!earlier) {
    leftAlone(fmt::format("{} not restored: {}", shownPath(e.path),
                          earlier.error().message));
    return;
  }
  if (flags_.dryRun) {
    step(fmt::format("would restore {}", shownPath(e.path)));
    return;
  }
  std::string why;
  result<> put;
  if (missing) {
    switch (reach(home_, e.path, true, at, why)) {
      case reached::ok:
        break;
      case reached::link:
        throughLink(e, why);
        return;
      case reached::missing:
      case reached::failed:
        put = fail(why);
    }
  }
  if (put) put = replaceAt(at, home_ + "/" + e.path, *earlier, e.mode);
  if (!put) {
    leftAlone(fmt::format("{} not restored: {}", shownPath(e.path),
                          put.error().message));
    return;
  }
  step(fmt::format("restored {}", shownPath(e.path)));
  settled_[e.rel] = e.earlier;
  ++changes_;
}

void restorer::removeDirs() {
  std::vector<std::string> dirs = run_.dirs;
  // The deepest first: a directory empties as those below it go.
  std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) {
    return std::count(a.begin(), a.end(), '/') >
           std::count(b.begin(), b.end(), '/');
  });
  for (const auto& d : dirs) {
    spot at;
    std::string why;
    if (reach(home_, d, false, at, why) != reached::ok) continue;
    struct stat st {};
    if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
            0 ||
        !S_ISDIR(st.st_mode))
      continue;
    // Empty once the files are undone, all but what a killed run left
    // under a temporary name of the tool's: what the user put there since
    // keeps it.
    uniqueFd fd(::openat(at.dir.get(), at.name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* list = fd ? ::fdopendir(fd.get()) : nullptr;
    if (list == nullptr) continue;
    const int inside = fd.release();
    bool empty = true;
    std::vector<std::string> leftovers;
    while (const struct dirent* entry = ::readdir(list)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || gone_.contains(d + "/" + name))
        continue;
      struct stat left {};
      if (isTempName(name) &&
          ::fstatat(inside, name.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(left.st_mode)) {
        leftovers.push_back(name);
      } else {
        empty = false;
      }
    }
    if (empty && !flags_.dryRun) {
      for (const auto& name : leftovers) ::unlinkat(inside, name.c_str(), 0);
    }
    ::closedir(list);
    if (!empty) {
      ++dirsLeft_;
      continue;
    }
    if (flags_.dryRun) {
      step(fmt::format("would remove {}/", shownPath(d)));
      gone_.insert(d);
      continue;
    }
    if (::unlinkat(at.dir.get(), at.name.c_str(), AT_REMOVEDIR) != 0) continue;
    gone_.insert(d);
    step(fmt::format("removed {}/ (that apply made it; it is empty now)",
                     shownPath(d)));
    ++changes_;
  }
}

void restorer::settleRecord() {
  if (flags_.dryRun || settled_.empty()) return;
  stateStore store = openStore(false);
  auto known = store ? store.known(run_.service, run_.os) : result<bool>(false);
  if (!known || !*known) return;
  std::vector<stateStore::entryChange> changes;
  std::vector<std::pair<std::string, std::string>> putBack;
  for (const auto& [rel, hex] : settled_) {
    if (!rel.empty() && hex) putBack.emplace_back(rel, *hex);
  }
  // Said before the record: should the record then count such a file as
  // placed, the next apply still keeps it.
  if (auto noted = restoredFiles::add(run_.service, run_.os, putBack);
      !noted) {
    step("apply record not updated: " + noted.error().message);
    return;
  }
  for (const auto& [rel, hex] : settled_) {
    if (rel.empty()) continue;
    // A file put back holds its earlier content, not the repository's: the
    // record says so, and a capture then does not take it for an edit made
    // on this machine.
    if (!hex) {
      changes.emplace_back(rel, std::nullopt);
    } else if (auto d = digestOfHex(*hex)) {
      recordEntry e;
      e.placed = *d;
      changes.emplace_back(rel, std::move(e));
    }
  }
  if (auto saved = store.writeEntries(run_.service, run_.os, changes); !saved)
    step("apply record not updated: " + saved.error().message);
}

}  // namespace

result<restoreFlags> parseRestoreFlags(const std::vector<std::string>& args) {
  restoreFlags f;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-n" || a == "--dry-run") {
      f.dryRun = true;
    } else if (a == "--list") {
      f.list = true;
    } else if (a == "--force") {
      f.force = true;
    } else if (a == "--run") {
      if (i + 1 == args.size()) return fail("--run needs a value");
      f.run = args[++i];
    } else {
      return fail("unknown flag " + quote(a));
    }
  }
  // --list changes nothing and undoes no run: a flag that would is refused
  // rather than left unheard.
  if (f.list) {
    for (auto [given, name] : {std::pair{!f.run.empty(), "--run"},
                               std::pair{f.force, "--force"},
                               std::pair{f.dryRun, "--dry-run"}}) {
      if (given) return fail(fmt::format("--list cannot be combined with {}", name));
    }
  }
  return f;
}

result<> cmdRestore(const std::vector<std::string>& args) {
  auto flags = parseRestoreFlags(args);
  if (!flags) return std::unexpected(flags.error());
  const char* env = std::getenv("HOME");
  if (env == nullptr || *env == '\0') return fail("$HOME is not defined");
  std::string home = cleanPath(env);

  runLock lock;
  std::vector<historyRun> runs;
  if (!flags->list && !flags->dryRun) {
    // Without a state directory there is no history to undo: none is made
    // only to find that out.
    auto held = lockHomeToRead();
    if (!held) return std::unexpected(held.error());
    lock = std::move(*held);
    catchStops();
    // Unlocked, a history begun meanwhile is an apply's at work.
    if (lock) runs = listRuns();
  } else {
    runs = listRuns();
  }
  if (flags->list) {
    if (runs.empty()) step("the backup history is empty");
    printList(runs);
    return {};
  }
  const historyRun* run = nullptr;
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (flags->run.empty() ? it->kind == "apply" : it->id == flags->run) {
      run = &*it;
      break;
    }
  }
  if (run == nullptr) {
    if (flags->run.empty())
      return fail("nothing to restore: no apply in the backup history");
    return fail(fmt::format(
        "no run {} in the backup history (see `tovalin restore --list`)",
        quote(flags->run)));
  }
  // Undone whole already: going through it again would change nothing and
  // say only "done.", as if it had just been undone. Named runs and --force
  // still go through, to finish what was edited or left since.
  if (run->restored != 0 && flags->run.empty() && !flags->force) {
    step(fmt::format(
        "the last apply, {} of {} for {} ({}), was already restored {}: "
        "nothing to do (`tovalin restore --list` shows the runs; `tovalin "
        "restore --run ID` undoes an earlier one)",
        run->id, escapeControls(run->service), run->os, shownTime(run->time),
        shownTime(run->restored)));
    return {};
  }
  step(fmt::format("{}undoing {} {} of {} for {} ({})",
                   flags->dryRun ? "would be " : "", run->kind, run->id,
                   escapeControls(run->service), run->os,
                   shownTime(run->time)));

  restorer r(*run, home, *flags);
  bool stopped = false;
  // The latest change first.
  for (auto it = run->entries.rbegin(); it != run->entries.rend(); ++it) {
    if (stopRequested()) {
      stopped = true;
      break;
    }
    r.undo(*it);
  }
  if (!stopped) r.removeDirs();
  r.settleRecord();
  // Only once nothing of the run is left, a directory it made included: a
  // later restore then has nothing to do. Before the pruning, which may take
  // the run's folder with it.
  if (!flags->dryRun && !stopped && r.failures() == 0 && r.dirsLeft() == 0) {
    if (auto noted =
            markRestored(*run, static_cast<std::int64_t>(std::time(nullptr)));
        !noted)
      step("restore not noted in the backup history: " +
           noted.error().message);
  }
  if (!flags->dryRun)
    pruneHistory(static_cast<std::int64_t>(std::time(nullptr)));
  if (stopped) return fail("interrupted");
  if (r.failures() > 0)
    return fail(fmt::format("{} file(s) of {} could not be restored",
                            r.failures(), run->id));

  step(flags->dryRun ? "done (dry run: nothing changed)." : "done.");
  return {};
}

}  // namespace tovalin
