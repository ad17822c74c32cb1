#include "restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>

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
    out += fmt::format("{}  {} of {} for {}, {}: {} replaced, {} created\n",
                       it->id, it->kind, escapeControls(it->service), it->os,
                       shownTime(it->time), replaced, created);
    for (const auto& e : it->entries) {
      out += fmt::format("   {} {}\n", shownPath(e.path),
                         e.created ? "created" : "replaced");
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// The file that the destination `dest` names: a symbolic link there stays,
// and the file it leads to is restored, as apply places through one.
std::string fileBehind(const std::string& dest) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return dest;
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(dest, ec);
  return ec ? dest : real.string();
}

// Undoes one run, file by file.
class restorer {
 public:
  restorer(const historyRun& run, std::string home, const restoreFlags& flags)
      : run_(run), home_(std::move(home)), flags_(flags),
        kept_("restore", run.service, run.os) {}

  void undo(const historyEntry& e);
  // Writes what is on disk now into the record of the run's service and
  // system.
  void settleRecord();
  size_t failures() const { return failures_; }
  size_t changes() const { return changes_; }

 private:
  // Keeps what `e`'s destination holds now, before --force replaces it.
  bool keepCurrent(const historyEntry& e, std::string_view now, unsigned mode,
                   const std::string& placing);
  void undoCreated(const historyEntry& e, const std::string& dest,
                   const std::optional<std::string>& now, unsigned mode);
  void undoReplaced(const historyEntry& e, const std::string& dest,
                    const std::optional<std::string>& now, unsigned mode);
  void leftAlone(const std::string& why) {
    step(why);
    ++failures_;
  }

  const historyRun& run_;
  std::string home_;
  const restoreFlags& flags_;
  historyWriter kept_;
  std::map<std::string, std::optional<std::string>> settled_;  // rel -> digest
  size_t failures_ = 0, changes_ = 0;
};

void restorer::undo(const historyEntry& e) {
  std::string dest = home_ + "/" + e.path;
  std::optional<std::string> now;
  unsigned mode = 0;
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0) {
    auto read = readFile(dest);
    if (!read) {
      leftAlone(fmt::format("{} cannot be read \u2014 left as it is: {}",
                            shownPath(e.path), read.error().message));
      return;
    }
    now = std::move(*read);
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    leftAlone(fmt::format("{} cannot be read \u2014 left as it is: {}",
                          shownPath(e.path),
                          sysError("stat", dest, errno).message));
    return;
  }
  if (e.created) {
    undoCreated(e, dest, now, mode);
  } else {
    undoReplaced(e, dest, now, mode);
  }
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

void restorer::undoCreated(const historyEntry& e, const std::string& dest,
                           const std::optional<std::string>& now,
                           unsigned mode) {
  if (!now) {
    settled_[e.rel] = std::nullopt;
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
    return;
  }
  if (::unlink(dest.c_str()) != 0) {
    leftAlone(fmt::format("{} not removed: {}", shownPath(e.path),
                          sysError("remove", dest, errno).message));
    return;
  }
  step(fmt::format("removed {} (that apply created it)", shownPath(e.path)));
  settled_[e.rel] = std::nullopt;
  ++changes_;
}

void restorer::undoReplaced(const historyEntry& e, const std::string& dest,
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
  std::string file = fileBehind(dest);
  auto put = makeParentDirs(file, 0755);
  if (put) put = replaceFile(file, *earlier, e.mode & 07777);
  if (!put) {
    leftAlone(fmt::format("{} not restored: {}", shownPath(e.path),
                          put.error().message));
    return;
  }
  step(fmt::format("restored {}", shownPath(e.path)));
  settled_[e.rel] = e.earlier;
  ++changes_;
}

void restorer::settleRecord() {
  if (flags_.dryRun || settled_.empty()) return;
  stateStore store = openStore(false);
  auto known = store ? store.known(run_.service, run_.os) : result<bool>(false);
  if (!known || !*known) return;
  std::vector<stateStore::entryChange> changes;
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
  return f;
}

result<> cmdRestore(const std::vector<std::string>& args) {
  auto flags = parseRestoreFlags(args);
  if (!flags) return std::unexpected(flags.error());
  const char* env = std::getenv("HOME");
  if (env == nullptr || *env == '\0') return fail("$HOME is not defined");
  std::string home = cleanPath(env);

  runLock lock;
  if (!flags->list && !flags->dryRun) {
    auto held = lockHome();
    if (!held) return std::unexpected(held.error());
    lock = std::move(*held);
    catchStops();
  }
  std::vector<historyRun> runs = listRuns();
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
  step(fmt::format("{}undoing {} {} of {} for {} ({})",
                   flags->dryRun ? "would be " : "", run->kind, run->id,
                   escapeControls(run->service), run->os,
                   shownTime(run->time)));

  restorer r(*run, home, *flags);
  bool stopped = false;
  // The latest change first, should one path be named twice.
  for (auto it = run->entries.rbegin(); it != run->entries.rend(); ++it) {
    if (stopRequested()) {
      stopped = true;
      break;
    }
    r.undo(*it);
  }
  r.settleRecord();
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
