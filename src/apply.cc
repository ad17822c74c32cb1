#include "apply.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "changes.h"
#include "commands.h"
#include "console.h"
#include "dotfiles.h"
#include "files.h"
#include "history.h"
#include "interrupt.h"
#include "inventory.h"
#include "packages.h"
#include "payload.h"
#include "proc.h"
#include "prune.h"
#include "record.h"
#include "snapshot.h"
#include "spellings.h"
#include "state.h"
#include "store.h"
#include "target.h"
#include "text.h"

namespace tovalin {
namespace {

// Threads that make new files ahead of placement, and how many entries
// ahead they may go. Placing 20,000 new files across 300 directories took
// about 360 ms with two, 225 with four, 165 with six and 150 with eight
// (15 cores, ext4); a wider window changed nothing.
constexpr unsigned kWriters = 6;
constexpr size_t kWriteAhead = 128;

result<> installPackages(const sortedPayload& p, const std::string& os,
                         bool dryRun) {
  auto lists = installablePackages(p.packages, os);
  if (!lists) return std::unexpected(lists.error());
  auto lines = installCmds(os, lists->packages, lists->casks);
  if (lines.empty()) step("no packages listed");
  for (const auto& line : lines) {
    std::string text = escapeControls(fmt::format("{}", fmt::join(line, " ")));
    if (dryRun) {
      step("would run: " + text);
      continue;
    }
    if (stopRequested()) return fail("interrupted");
    step("running: " + text);
    if (auto ran = runCmd(line); !ran) {
      if (stopRequested()) return fail("interrupted");
      error failed = wrap(line[0], ran.error());
      // Without sudo the packages cannot go in, but the rest can.
      if (line[0] == "sudo" && !childFailed(ran.error()))
        failed.message +=
            " \u2014 without sudo, `tovalin apply --skip-packages` places the "
            "dotfiles alone";
      return std::unexpected(failed);
    }
  }
  return {};
}

// Keeps this machine's package inventory as the package step left it, for
// capture to tell what is installed or removed here from then on: after the
// installers, also when one failed (what it had installed counts), but not
// after a stop. A listing that fails or lists nothing keeps the earlier
// inventory (a failure is named, the apply goes on): an older one only
// makes capture send again what the list may hold already, and without any
// capture removes nothing.
void keepInventory(const std::string& service, const std::string& os) {
  if (stopRequested()) return;
  auto listed = capturePackages(os);
  if (!listed) {
    step("package inventory not kept: " + listed.error().message);
    return;
  }
  if (listed->empty()) return;
  stateStore store = openStore(true);
  if (!store) return;  // said so in a step line
  if (auto kept = store.setPackageInventory(service, os, *listed); !kept)
    step("package inventory not recorded: " + kept.error().message);
}

// Keeps the snapshot `blob` of the payload the service tagged `etag`.
void keepSnapshot(const std::string& service, const std::string& os,
                  const std::string& etag, const std::string& blob) {
  if (stopRequested()) return;
  stateStore store = openStore(true);
  if (!store) return;  // said so in a step line
  if (auto kept = store.setSnapshot(service, os, etag, blob); !kept)
    step("payload snapshot not kept: " + kept.error().message);
}

// Destination lines go out in batches rather than one write each: a
// repository can hold tens of thousands of dotfiles, and standard output is
// unbuffered (so that lines and the installers' output keep their order):
// 20,000 dotfiles would be 20,000 writes, batched they are about 15. What
// is batched is written before the stage returns, so it still precedes any
// later line and the error that ends the stage.
class batchedOut {
 public:
  ~batchedOut() { flush(); }
  void add(std::string_view line) {
    text_ += line;
    if (text_.size() >= kBatch) flush();
  }
  // A line of its own naming `shown`, indented, escaped.
  void addName(std::string_view shown) {
    appendNameLine(text_, shown);
    if (text_.size() >= kBatch) flush();
  }
  static void appendNameLine(std::string& text, std::string_view shown) {
    text += "   ";
    appendEscapedControls(text, shown);
    text += '\n';
  }
  void flush() {
    std::fwrite(text_.data(), 1, text_.size(), stdout);
    text_.clear();
  }
  // Lines made ahead, after those added.
  void addLines(std::string_view lines) {
    flush();
    std::fwrite(lines.data(), 1, lines.size(), stdout);
  }

 private:
  static constexpr size_t kBatch = 64 << 10;
  std::string text_;
};

// Lists in one step line the dotfiles the record has and the payload no
// longer does; they stay where they are.
void stepDropped(const std::vector<std::string>& dropped,
                 const std::string& home) {
  if (dropped.empty()) return;
  std::string names;
  for (const auto& rel : dropped) {
    auto dest = dotDest(home, rel);
    std::string_view shown = dest ? std::string_view(*dest) : rel;
    if (shown.starts_with(home + "/")) shown.remove_prefix(home.size() + 1);
    if (!names.empty()) names += ", ";
    names += escapeControls(shown);
  }
  step("no longer in the repo, left in place: " + names);
}

// Names once each, in byte order, the tool's own files that dotfiles of the
// payload would have landed on; `prefix` is the home directory and "/".
void stepOwn(std::vector<std::string_view> dests, const std::string& prefix) {
  std::sort(dests.begin(), dests.end());
  dests.erase(std::unique(dests.begin(), dests.end()), dests.end());
  for (std::string_view dest : dests) {
    if (dest.starts_with(prefix)) dest.remove_prefix(prefix.size());
    step(fmt::format("dotfiles: not placing {} \u2014 it is tovalin's own",
                     escapeControls(dest)));
  }
}

// What a run does, or would do, at one destination.
enum class mark {
  fresh,        // nothing stands there: created
  unchanged,    // holds the content and the bits already: left alone
  replaced,     // holds an earlier apply's output (or only other bits)
  backedUp,     // holds something else: kept in the backup and the history
  changedHere,  // changed since the last apply: kept the same way
};

// 3001 -> "3,001", as counts of files read in messages.
std::string grouped(size_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The one step line that says what the stage did to each destination:
// counts, then each destination that something happens to (the first
// kNamed of them). The destination lines on standard output stay bare
// paths, for scripts that read them.
void stepMarks(const std::vector<std::pair<size_t, mark>>& marks,
               const std::function<std::string_view(size_t)>& shownAt) {
  constexpr size_t kNamed = 20;
  size_t counts[5] = {};
  for (const auto& [entry, m] : marks) ++counts[static_cast<int>(m)];
  std::vector<std::string> parts;
  if (size_t n = counts[0]; n > 0) parts.push_back(grouped(n) + " new");
  if (size_t n = counts[1]; n > 0) parts.push_back(grouped(n) + " unchanged");
  if (size_t n = counts[2] + counts[3]; n > 0)
    parts.push_back(grouped(n) + " replaced");
  if (size_t n = counts[4]; n > 0) parts.push_back(grouped(n) + " changed here");
  std::string line = fmt::format("dotfiles: {}", fmt::join(parts, ", "));
  std::vector<std::string> named;
  size_t more = 0;
  for (const auto& [entry, m] : marks) {
    if (m == mark::unchanged) continue;
    if (named.size() == kNamed) {
      ++more;
      continue;
    }
    std::string name = escapeControls(shownAt(entry));
    switch (m) {
      case mark::fresh:
        named.push_back(name + " new");
        break;
      case mark::replaced:
        named.push_back(name + " replaced");
        break;
      case mark::backedUp:
        named.push_back(fmt::format("{} replaced (backup: {}{})", name, name,
                                    kBackupSuffix));
        break;
      case mark::changedHere:
        named.push_back(
            fmt::format("{} changed here (kept in {}{} and the history)", name,
                        name, kBackupSuffix));
        break;
      case mark::unchanged:
        break;
    }
  }
  if (more > 0) named.push_back(fmt::format("and {} more", grouped(more)));
  if (named.empty()) {
    line += " \u2014 nothing to do";
  } else {
    line += fmt::format(" \u2014 {}", fmt::join(named, ", "));
  }
  step(line);
}

// What placing `f` at `dest` would do, found by looking only: the dry
// run's mark, judged as the real run judges it.
mark preview(fileReader& reader, const applyLog& log, const payloadFile& f,
             const std::string& dest, restoredFiles& restored,
             const std::string& base, const std::string& os) {
  struct stat st {};
  if (reader.stat(dest, st) != 0) return mark::fresh;
  auto now = reader.read(dest);
  if (!now) return mark::backedUp;  // the real run stops here with an error
  if (*now == f.data)
    return dotfilePlacer::wouldKeep(f.mode, st) ? mark::unchanged
                                                : mark::replaced;
  switch (log.judge(f.rel, *now)) {
    case applyLog::standing::applied:
      if (restored.holds(base, os, f.rel, hexDigest(*now)))
        return mark::backedUp;
      return mark::replaced;
    case applyLog::standing::changed:
      return mark::changedHere;
    case applyLog::standing::none:
      break;
  }
  return mark::backedUp;
}

// Where each dotfile lands, in payload order, up to the first destination
// that dotDest refuses.
struct destinations {
  std::vector<std::string> dests;
  std::vector<bool> own;  // the tool's own files, which are left alone
  // In a dry run that looked as it read the payload: nothing was there.
  std::vector<bool> absent;
  std::optional<error> refused;
  // Every destination but the tool's own, noted as it is added.
  std::optional<spellingGroups> spellings;
  // With `listing`, the destination lines of every destination but the
  // tool's own, written as each is added: a dry run works them out while
  // the payload is still inflating, which it waits for anyway.
  bool listing = false;
  std::string lines;

  void reserve(size_t n) {
    dests.reserve(n);
    own.reserve(n);
    absent.reserve(n);
  }

  // Adds the destination of `rel` under `home`, unless one was refused.
  void add(const std::string& home, std::string_view rel, ownFiles& tools) {
    if (refused) return;
    auto dest = dotDest(home, rel);
    if (!dest) {
      refused = dest.error();
      return;
    }
    if (!spellings) spellings.emplace(home);
    dests.push_back(std::move(*dest));
    own.push_back(tools.covers(dests.back()));
    if (own.back()) return;
    spellings->add(rel, dests.back());
    if (listing) {
      std::string_view shown = dests.back();
      if (shown.size() > home.size() && shown.starts_with(home) &&
          shown[home.size()] == '/')
        shown.remove_prefix(home.size() + 1);
      batchedOut::appendNameLine(lines, shown);
    }
  }
};

// `seen`, when it holds every dotfile's destination (a dry run works them
// out as it reads the payload), spares working them out again.
result<> placeDotfiles(const sortedPayload& p, bool dryRun, destinations seen,
                       const std::string& base, const std::string& os) {
  // A home that is not there is not made: the files would be lost from
  // sight in a directory nobody uses.
  if (auto there = homeDir(); !there) return std::unexpected(there.error());
  std::string home = std::getenv("HOME");
  std::string prefix = home + "/";
  // Every destination is worked out before anything is placed. Of entries
  // that land on one destination only the last is placed: placing an
  // earlier one first would put its content, not the user's, in the backup.
  // A refused path still ends the stage where it stands. An entry that lands
  // on the tool's own files is left out: a repository must not replace the
  // user's token or the record of what was applied.
  if (seen.dests.size() != p.dotfiles.size() && !seen.refused) {
    seen = destinations{};
    seen.dests.reserve(p.dotfiles.size());
    ownFiles tools;
    for (const auto& f : p.dotfiles) seen.add(home, f.rel, tools);
  }
  std::vector<std::string>& dests = seen.dests;
  const std::vector<bool>& own = seen.own;
  const std::vector<bool>& absent = seen.absent;
  std::optional<error>& refused = seen.refused;
  std::vector<std::string_view> ownDests;
  for (size_t i = 0; i < dests.size(); ++i) {
    if (own[i]) ownDests.push_back(dests[i]);
  }
  // Entries whose destinations are one file under other spellings (a home
  // that ignores case) are placed once too, by the last of them, once the
  // file system can tell: when both names are there, as after an apply.
  // Placing the others first would back up the tool's own output as the
  // user's.
  if (!seen.spellings) seen.spellings.emplace(home);
  bool apart = false;
  auto groups = seen.spellings->groups(&apart);
  // Where no two destinations even hash alike, each entry is the last to
  // land where it does: the map of the last ones, a node for every
  // dotfile, is left unbuilt.
  std::unordered_map<std::string_view, size_t> lastOf;
  if (!apart) {
    lastOf.reserve(dests.size());
    for (size_t i = 0; i < dests.size(); ++i) {
      if (!own[i]) lastOf[dests[i]] = i;
    }
    if (!groups.empty()) {
      std::unordered_map<std::string_view, size_t> at;
      for (size_t i = 0; i < dests.size(); ++i) {
        if (!own[i]) at[p.dotfiles[i].rel] = i;
      }
      for (const auto& g : groups) {
        for (const auto& rel : g.others) lastOf[dests[at[rel]]] = at[g.winner];
      }
    }
  }
  auto isLast = [&](size_t i) { return apart || lastOf[dests[i]] == i; };
  step(
      fmt::format("placing {} dotfile(s) in {} (existing \u2192 *.tovalin.bak)",
                  p.dotfiles.size() - ownDests.size(), home));
  stepOwn(std::move(ownDests), prefix);

  // What the last apply placed decides which destinations need a backup:
  // one that still holds the tool's own output had its user's content
  // backed up back then, and that backup must stay. A dry run reads it too,
  // to say what each destination would go through.
  std::optional<stateStore> store;  // outlives the log
  std::optional<applyLog> log;
  if (dryRun) {
    store.emplace(openStore(false));
    log.emplace(*store, base, os);
    // Without a record the marks are judged as on a first apply.
    (void)log->load();
  } else {
    auto opened = stateStore::open(true);
    if (!opened) return std::unexpected(wrap("apply record", opened.error()));
    store.emplace(std::move(*opened));
    log.emplace(*store, base, os);
    if (auto loaded = log->load(); !loaded)
      return std::unexpected(wrap("apply record", loaded.error()));
    std::vector<std::string> rels;
    for (const auto& f : p.dotfiles) rels.push_back(f.rel);
    std::vector<std::pair<std::string, std::string_view>> placing;
    for (size_t i = 0; i < dests.size(); ++i) {
      if (!own[i] && isLast(i))
        placing.emplace_back(p.dotfiles[i].rel, p.dotfiles[i].data);
    }
    auto dropped = log->dropped(rels);
    stepDropped(dropped, home);
    if (auto begun = log->begin(placing, dropped); !begun)
      return std::unexpected(wrap("apply record", begun.error()));
  }

  dotfilePlacer placer;
  fileReader reader;
  batchedOut out;
  auto addLine = [&](std::string_view shown) { out.addName(shown); };
  // Every content the user had that a placement replaces goes to the
  // history as well, before the replacement.
  historyWriter history("apply", base, os);
  const payloadFile* current = nullptr;
  std::string placedDigest;
  auto homeRel = [&](std::string_view dest) {
    return std::string(dest.starts_with(prefix) ? dest.substr(prefix.size())
                                                : dest);
  };
  // What an entry's placement leaves at its destination, as the history
  // names it: the digest written ahead, not worked out again.
  auto placedHex = [&](const payloadFile& f) {
    const digest* d = log->announced(f.rel);
    return d != nullptr ? hexDigest(*d) : hexDigest(f.data);
  };
  placer.keeping = [&](const std::string& dest, std::string_view old,
                       unsigned bits) -> result<> {
    placedDigest = placedHex(*current);
    if (auto kept = history.keep(homeRel(dest), current->rel, old, bits,
                                 placedDigest);
        !kept)
      return std::unexpected(wrap("backup history", kept.error()));
    return {};
  };
  // A file about to be created, and the directories made for it, are in
  // the history before they are on disk: restore can remove whatever a run
  // made, even one that was killed.
  bool announced = false;  // the entry in hand was told of as created
  placer.creating = [&](const std::string& dest,
                        const std::vector<std::string>& dirs) -> result<> {
    std::vector<std::string> made;
    for (const auto& d : dirs) {
      if (d.starts_with(prefix)) made.push_back(homeRel(d));
    }
    if (auto noted = history.creating(homeRel(dest), current->rel, made,
                                      placedHex(*current));
        !noted)
      return std::unexpected(wrap("backup history", noted.error()));
    announced = true;
    return {};
  };
  // The history's note of a file that a placement created, or of content
  // of an earlier apply's that it replaced (`earlier`, its digest).
  auto noteInHistory = [&](const std::string& dest,
                           const std::string& earlier) -> result<> {
    if (auto noted = history.note(homeRel(dest), current->rel, earlier,
                                  placedHex(*current));
        !noted)
      return std::unexpected(wrap("backup history", noted.error()));
    return {};
  };
  restoredFiles restored;
  // By entry: a dry run into an empty home reads no destination again (each
  // one a cache miss, 20,000 of them 1.3 ms) until the few that are named.
  std::vector<std::pair<size_t, mark>> marks;
  auto shownAt = [&](size_t k) {
    std::string_view shown = dests[k];
    if (shown.starts_with(prefix)) shown.remove_prefix(prefix.size());
    return shown;
  };
  // A new file in a directory this run made needs no look at what was
  // there: worker threads make it ahead, in order, several directories at
  // once, each file whole before it has its name. A home of many new files
  // spends most of its time in those calls. The history hears of each batch
  // before any of it is made, so restore can remove whatever a run made,
  // even one that was killed; a run that fails or stops removes what was
  // made past the file it stopped at.
  // Each worker holds a descriptor while it makes a file: a sixteenth of
  // what the process may open at most goes to them.
  unsigned workers = std::min(std::thread::hardware_concurrency(), kWriters);
  if (struct rlimit open {};
      ::getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur != RLIM_INFINITY)
    workers = static_cast<unsigned>(
        std::min<rlim_t>(workers, open.rlim_cur / 16));
  std::optional<newFileWriter> writer;
  if (!dryRun && workers > 0 && std::thread::hardware_concurrency() > 1)
    writer.emplace(workers);
  constexpr size_t kNoTicket = SIZE_MAX;
  std::vector<size_t> tickets(writer ? dests.size() : 0, kNoTicket);
  std::vector<size_t> ticketed;  // the entry of each ticket
  std::vector<historyEntry> notes;
  std::vector<std::pair<size_t, unsigned>> claimed;  // entry, bits
  size_t frontier = 0;  // the first entry not looked at for making ahead
  bool batched = true;  // the history took every batch
  auto writeAhead = [&](size_t i) {
    // In batches, so that the workers seldom wait and are seldom woken.
    if (!batched || frontier > i + kWriteAhead / 2) return;
    claimed.clear();
    for (; frontier < dests.size() && frontier < i + kWriteAhead; ++frontier) {
      size_t k = frontier;
      if (own[k] || !isLast(k)) continue;
      if (unsigned bits = 0; placer.claimNew(dests[k], p.dotfiles[k].mode, bits)) {
        claimed.emplace_back(k, bits);
      } else if (k > i) {
        break;  // an earlier entry may yet make its directory
      } else {
        placer.holdName(dests[k]);
      }
    }
    if (claimed.empty()) return;
    notes.clear();
    for (auto [k, bits] : claimed) {
      historyEntry e;
      e.path = homeRel(dests[k]);
      e.rel = p.dotfiles[k].rel;
      e.placed = placedHex(p.dotfiles[k]);
      notes.push_back(std::move(e));
    }
    // Not made ahead then: each is placed in its turn, and the first one
    // the history cannot take ends the stage.
    if (!history.creating(notes)) {
      batched = false;
      return;
    }
    for (auto [k, bits] : claimed) {
      tickets[k] = writer->add(dests[k], p.dotfiles[k].data, bits);
      ticketed.push_back(k);
    }
    writer->start();
  };
  // Places entry `i` and says what it did there.
  auto placeOne = [&](size_t i) -> result<mark> {
    const auto& f = p.dotfiles[i];
    current = &f;
    announced = false;
    // Told of as created, it was found otherwise: the note says that
    // nothing changed there after all, unless the content it held was
    // kept (a later line then says so).
    auto settleNote = [&]() -> result<> {
      if (!announced) return {};
      return noteInHistory(dests[i], placedHex(f));
    };
    if (writer && tickets[i] != kNoTicket) {
      announced = true;
      struct stat after {};
      if (auto placed = placer.tookNew(dests[i], f.data, f.mode,
                                       writer->take(tickets[i]), &after);
          !placed)
        return std::unexpected(placed.error());
      fileStamp stamp = stampOf(after);
      log->placed(f.rel, &stamp);
      // Something came to stand there meanwhile, and was placed over.
      switch (placer.lastOutcome()) {
        case dotfilePlacer::outcome::unchanged:
          if (auto noted = settleNote(); !noted)
            return std::unexpected(noted.error());
          return mark::unchanged;
        case dotfilePlacer::outcome::rewritten:
          if (auto noted = settleNote(); !noted)
            return std::unexpected(noted.error());
          return mark::replaced;
        case dotfilePlacer::outcome::backedUp:
          return mark::backedUp;
        case dotfilePlacer::outcome::created:
          break;
      }
    } else {
      auto standing = applyLog::standing::none;
      struct stat st {};
      if (log->known() && reader.stat(dests[i], st) == 0 &&
          log->holdsAnnounced(f.rel, st) &&
          dotfilePlacer::wouldKeep(f.mode, st)) {
        // As the last apply left it, and that is this content: nothing to
        // read, back up or write. (Only ever a reason to leave a file as
        // it is, never to replace one unread.)
        placer.keepAsPlaced(st);
        fileStamp stamp = stampOf(st);
        log->placed(f.rel, &stamp);
        return mark::unchanged;
      }
      std::string earlier;
      if (log->known()) {
        // A copy that cannot be read is the placer's to report. One that
        // holds what the last apply left needs no backup, even when it is
        // the new content as well: that content is in the repository.
        if (auto now = reader.read(dests[i]); now) {
          auto judged = log->judge(f.rel, *now);
          if (*now != f.data || judged == applyLog::standing::applied)
            standing = judged;
          if (*now != f.data && judged == applyLog::standing::applied)
            earlier = hexDigest(*now);
          // Put back by restore: the user's, whatever the record says.
          if (!earlier.empty() && restored.holds(base, os, f.rel, earlier)) {
            standing = applyLog::standing::none;
            earlier.clear();
          }
        }
      }
      auto backup = standing == applyLog::standing::applied
                        ? backupChoice::skip
                        : backupChoice::make;
      struct stat after {};
      if (auto placed = placer.place(dests[i], f.data, f.mode, backup, &after);
          !placed)
        return std::unexpected(placed.error());
      fileStamp stamp = stampOf(after);
      log->placed(f.rel, &stamp);
      std::string_view shown = dests[i];
      if (shown.starts_with(prefix)) shown.remove_prefix(prefix.size());
      switch (placer.lastOutcome()) {
        case dotfilePlacer::outcome::unchanged:
          if (auto noted = settleNote(); !noted)
            return std::unexpected(noted.error());
          return mark::unchanged;
        case dotfilePlacer::outcome::rewritten:
          if (!earlier.empty()) {
            if (auto noted = noteInHistory(dests[i], earlier); !noted)
              return std::unexpected(noted.error());
          } else if (auto noted = settleNote(); !noted) {
            return std::unexpected(noted.error());
          }
          return mark::replaced;
        case dotfilePlacer::outcome::backedUp: {
          if (standing != applyLog::standing::changed) return mark::backedUp;
          out.flush();
          std::string name = escapeControls(shown);
          step(fmt::format(
              "{} changed since the last apply \u2014 kept in {}{}", name,
              name, kBackupSuffix));
          return mark::changedHere;
        }
        case dotfilePlacer::outcome::created:
          break;
      }
    }
    return mark::fresh;
  };

  const size_t total = p.dotfiles.size() - ownDests.size();
  // A dry run has nothing to say between the lines, and no stop is caught
  // in one: they were made ahead.
  const bool listed = dryRun && seen.listing;
  size_t done = 0;
  std::optional<error> failed;
  bool stopped = false;
  for (size_t i = 0; i < dests.size(); ++i) {
    if (own[i]) continue;
    // Between files, never inside one: what is placed stays whole.
    if (stopRequested()) {
      stopped = true;
      break;
    }
    if (dryRun) {
      if (isLast(i))
        marks.emplace_back(i, i < absent.size() && absent[i]
                                  ? mark::fresh
                                  : preview(reader, *log, p.dotfiles[i],
                                            dests[i], restored, base, os));
    } else if (isLast(i)) {
      if (writer) writeAhead(i);
      auto placed = placeOne(i);
      if (!placed) {
        failed = placed.error();
        // Told of as made, and nothing came of it: the history says so.
        if (struct stat st {};
            announced && ::lstat(dests[i].c_str(), &st) != 0 && errno == ENOENT)
          (void)noteInHistory(dests[i], placedHex(p.dotfiles[i]));
        break;
      }
      marks.emplace_back(i, *placed);
    }
    ++done;
    if (!listed) addLine(shownAt(i));
  }
  if (listed && !stopped) out.addLines(seen.lines);
  if (writer) {
    // Made past where the run stopped: nothing stood there, so removing it
    // loses nothing, and what was placed stays the entries before that
    // point. One that cannot be removed is placed and said to be. The
    // history, told of each as made, hears that nothing changed there.
    for (const auto& [ticket, made] : writer->stop()) {
      const std::string& dest = writer->dest(ticket);
      size_t k = ticketed[ticket];
      current = &p.dotfiles[k];
      bool stays = false;
      if (made.err == 0 && made.written) {
        struct stat st {};
        if (::lstat(dest.c_str(), &st) != 0) {
          stays = errno != ENOENT;
        } else if (st.st_dev == made.st.st_dev && st.st_ino == made.st.st_ino) {
          stays = ::unlink(dest.c_str()) != 0;
        }
      }
      if (!stays) {
        std::string placed = placedHex(*current);
        (void)noteInHistory(dest, placed);
        continue;
      }
      fileStamp stamp = stampOf(made.st);
      log->placed(p.dotfiles[k].rel, &stamp);
      ++done;
      std::string_view shown = dests[k];
      if (shown.starts_with(prefix)) shown.remove_prefix(prefix.size());
      addLine(shown);
    }
  }
  out.flush();
  if (!dryRun) {
    // A failure leaves the record written ahead, which still covers
    // everything that may be in place.
    if (auto settled = log->finish(); !settled)
      step("apply record not updated: " + settled.error().message);
    if (!history.id().empty())
      pruneHistory(static_cast<std::int64_t>(std::time(nullptr)));
    if (!failed && !refused && !stopped) restoredFiles::forget(base, os);
  }
  if (failed || refused || stopped) {
    if (!dryRun)
      step(fmt::format("placed {} of {} dotfiles; the rest were left as they were",
                       grouped(done), grouped(total)));
    if (failed) return std::unexpected(*failed);
    if (refused) return std::unexpected(*refused);
    return fail("interrupted");
  }
  stepMarks(marks, shownAt);
  return {};
}

}  // namespace

result<applyFlags> parseApplyFlags(const std::vector<std::string>& args) {
  auto parsed = parseFlags(*findCommand("apply"), args);
  if (!parsed) return std::unexpected(parsed.error());
  applyFlags f;
  f.os = parsed->value("--os");
  f.dryRun = parsed->has("--dry-run");
  f.prune = parsed->has("--prune");
  f.skipPackages = parsed->has("--skip-packages");
  f.skipDotfiles = parsed->has("--skip-dotfiles");
  f.skipSetup = parsed->has("--skip-setup");
  if (!f.os.empty()) {
    if (auto checked = resolveOS(f.os); !checked)
      return std::unexpected(checked.error());
  }
  return f;
}

result<> cmdApply(const client& c, const std::vector<std::string>& args) {
  auto flags = parseApplyFlags(args);
  if (!flags) return std::unexpected(flags.error());
  auto os = resolveOS(flags->os);
  if (!os) return std::unexpected(os.error());
  step("detected " + *os);

  sortedPayload payload;
  // In a dry run, worked out as the payload is read, while it is still
  // being inflated.
  destinations seen;
  seen.listing = flags->dryRun;
  std::string etag;
  {
    // Read as it arrives: inflating it hides the transfer.
    payloadDownload download(c, *os);
    // A dry run compares the contents too, to say what each file would go
    // through, but only where there is a file to compare with: a payload's
    // contents are most of the memory a run touches.
    fileReader looking;
    const char* env = std::getenv("HOME");
    std::string home = env != nullptr ? env : "";
    std::optional<ownFiles> tools;
    auto keep = [&](std::string_view rel) {
      if (flags->skipDotfiles) return false;
      if (!flags->dryRun || home.empty()) return true;
      if (!tools) {
        tools.emplace();
        // As the payload's own list (readSortedPayload): room for all at
        // once rather than moves while the inflating waits.
        seen.reserve(likelyFiles(download.bytes().announced()));
      }
      size_t had = seen.dests.size();
      seen.add(home, rel, *tools);
      if (seen.dests.size() == had) return true;  // refused
      struct stat st {};
      bool there = looking.stat(seen.dests.back(), st) == 0;
      seen.absent.push_back(!there);
      return there;
    };
    auto sorted = readSortedPayload(download.bytes(), keep);
    if (!sorted) return std::unexpected(sorted.error());
    // Read whole, so the answer is in: its tag names what was read.
    auto answer = download.answer();
    if (answer) etag = std::move(answer->etag);
    payload = std::move(*sorted);
  }
  // The payload's snapshot, for the capture after this apply to compare
  // with should the service find the payload unchanged; made meanwhile, and
  // kept once the dotfiles are placed. Joined before `payload` goes.
  std::string snapshot;
  std::jthread snapping;
  if (!flags->dryRun && !flags->skipDotfiles && !etag.empty()) {
    try {
      snapping = std::jthread([&] { snapshot = snapshotOf(payload); });
    } catch (const std::system_error&) {
      snapshot = snapshotOf(payload);
    }
  }
  // Most often a repository laid out other than the service expects.
  if (payload.packages.empty() && payload.dotfiles.empty())
    step(fmt::format("the payload for {} holds no package list and no "
                     "dotfiles \u2014 nothing to install or place",
                     *os));

  // Held to the end: a second apply or a capture in this home waits, so no
  // run reads a file the other is replacing. A dry run changes nothing.
  runLock lock;
  if (!flags->dryRun) {
    auto held = lockHome();
    if (!held) return std::unexpected(held.error());
    lock = std::move(*held);
    // From here a stop ends the run at the next safe point: between two
    // files, or once the child in hand has ended.
    catchStops();
  }

  if (!flags->skipPackages) {
    auto done = installPackages(payload, *os, flags->dryRun);
    if (!flags->dryRun) keepInventory(c.base, *os);
    if (!done) return done;
  }
  if (!flags->skipDotfiles && !payload.dotfiles.empty()) {
    if (auto done =
            placeDotfiles(payload, flags->dryRun, std::move(seen), c.base, *os);
        !done)
      return done;
  }
  if (snapping.joinable()) snapping.join();
  if (!snapshot.empty()) keepSnapshot(c.base, *os, etag, snapshot);

  // Removed when the command ends, after the final line.
  privateTempDir dir;
  if (!flags->skipSetup && !payload.setup.empty()) {
    if (flags->dryRun) {
      step("would run setup.sh");
    } else if (stopRequested()) {
      return fail("interrupted");
    } else {
      step("running setup.sh");
      if (auto made = dir.make("tovalin-setup-"); !made) return made;
      std::string script = dir.path() + "/setup.sh";
      if (auto written = writeNewFile(script, payload.setup, 0755); !written)
        return written;
      // A script that ran and failed leaves the rest of the apply worth
      // doing; one that could not even start is the tool's problem.
      auto ran = runCmd({"sh", script}, dir.path());
      // The directory goes with the return, once the script has ended.
      if (stopRequested()) return fail("interrupted");
      if (!ran) {
        if (!childFailed(ran.error()))
          return std::unexpected(wrap("setup.sh", ran.error()));
        step("setup.sh exited non-zero \u2014 check the output above");
      }
    }
  }

  if (flags->prune) printPrune(*os, payload.packages);
  step("done. Open a new shell to pick up the changes.");
  return {};
}

}  // namespace tovalin
