#include "capture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "changes.h"
#include "commands.h"
#include "console.h"
#include "files.h"
#include "history.h"
#include "inventory.h"
#include "package_changes.h"
#include "payload.h"
#include "record.h"
#include "secrets.h"
#include "shares.h"
#include "snapshot.h"
#include "state.h"
#include "store.h"
#include "target.h"
#include "text.h"

namespace tovalin {
namespace {

struct captureFlags {
  bool merge = false;
  bool replacePackages = false;
  bool skipPackages = false;
  bool skipDotfiles = false;
  bool dryRun = false;
  bool force = false;
  std::string os;
  std::vector<std::string> allowSecrets;  // as given, one per flag
};

result<captureFlags> parseCaptureFlags(const std::vector<std::string>& args) {
  auto parsed = parseFlags(*findCommand("capture"), args);
  if (!parsed) return std::unexpected(parsed.error());
  captureFlags f;
  f.merge = parsed->has("--merge");
  f.replacePackages = parsed->has("--replace-packages");
  if (f.merge && f.replacePackages)
    return fail("--merge and --replace-packages cannot be given together");
  f.os = parsed->value("--os");
  f.skipPackages = parsed->has("--skip-packages");
  f.skipDotfiles = parsed->has("--skip-dotfiles");
  f.dryRun = parsed->has("--dry-run");
  f.force = parsed->has("--force");
  for (const auto& [name, value] : parsed->values) {
    if (name == "--allow-secret") f.allowSecrets.push_back(value);
  }
  return f;
}

// `dest` as apply's destination lines show it: relative to `home`.
std::string_view shown(std::string_view dest, const std::string& home) {
  if (dest.starts_with(home) && dest.size() > home.size() &&
      dest[home.size()] == '/')
    dest.remove_prefix(home.size() + 1);
  return dest;
}

// Lines on standard output under a step line, three spaces in.
void list(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += "   " + item + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Writes to the record what this run learned: the content now in the
// repository of each dotfile it sent (`sent`), and the stamps of copies
// read whole and found as the last apply left them (those the apply could
// not vouch for, placed in its last moments, or touched since without a
// change), so that the next capture need not read them again. Only those
// rows; nothing when there are none.
//
// The rows are written on a thread of their own while the run checks what
// it sends and the request is out (2,000 sent and 3,400 learned: 11 to 17
// ms, about as long as those), in a transaction held until the service has
// answered: what was sent goes on record only once the service says it
// committed it, the stamps learned either way.
class recordWrite {
 public:
  recordWrite(stateStore& store, const std::string& base,
              const std::string& os, const changedDotfiles& sent,
              const learnedStamps& learned)
      : store_(store), base_(base), os_(os), sent_(sent), learned_(learned) {
    if (sent.empty() && learned.empty()) return;
    try {
      thread_.emplace([this] { prepare(); });
    } catch (const std::system_error&) {
      prepare();  // no thread to be had: written here first
    }
  }
  recordWrite(const recordWrite&) = delete;
  recordWrite& operator=(const recordWrite&) = delete;
  // Unsettled (an exception on its way), nothing sent goes on record.
  ~recordWrite() {
    try {
      settle(false);
    } catch (...) {
      // What stopped the run is on its way up already.
    }
  }

  // Waits for the rows, then puts them on record: the learned stamps, and
  // what was sent when `committed`. A record that cannot be updated is said
  // so in a step line.
  void settle(bool committed) {
    if (settled_) return;
    settled_ = true;
    if (thread_) thread_->join();
    if (failure_) std::rethrow_exception(failure_);
    bool sending = committed && !sent_.empty();
    if (!learnedRows_ && !sending) {
      held_ = stateStore::heldWrite();  // nothing to keep: taken back
      return;
    }
    result<> done = learnedWrite_;
    if (!held_) done = std::unexpected(held_.error());
    if (done && sending) done = sentWrite_;
    if (done && !sending && marked_) done = held_->undoToMark();
    if (done) done = held_->commit();
    if (done) return;
    held_ = stateStore::heldWrite();
    step("apply record not updated: " + done.error().message);
  }

 private:
  // On the thread: everything but the commit.
  void prepare() {
    try {
      std::vector<stateStore::entryChange> rows;
      rows.reserve(learned_.size());
      for (const auto& l : learned_)
        rows.emplace_back(l.rel, recordEntry{l.content, {}, l.stamp});
      std::sort(rows.begin(), rows.end(),
                [](const auto& x, const auto& y) { return x.first < y.first; });
      // A copy that is sent goes on record as sent: in step with the sorted
      // map rather than a lookup in it for each.
      auto next = sent_.begin();
      std::erase_if(rows, [&](const auto& r) {
        while (next != sent_.end() && next->first < r.first) ++next;
        return next != sent_.end() && next->first == r.first;
      });
      if (rows.empty() && sent_.empty()) return;
      learnedRows_ = !rows.empty();
      if (!store_) {
        held_ = fail("no place for it");
        return;
      }
      held_ = store_.holdWrites();
      if (!held_) return;
      // The digests of what is sent, worked out beside the learned rows'
      // write (2,000 edited dotfiles: 3 ms).
      std::vector<digest> digests(sent_.size());
      std::exception_ptr digestFailure;
      runShares(sent_.empty() ? 1 : 2, [&](size_t share) {
        if (share == 1) {
          try {
            size_t i = 0;
            for (const auto& [rel, data] : sent_)
              digests[i++] = contentDigest(data);
          } catch (...) {
            digestFailure = std::current_exception();
          }
          return;
        }
        if (learnedRows_) learnedWrite_ = store_.writeEntries(base_, os_, rows);
      });
      if (digestFailure) std::rethrow_exception(digestFailure);
      if (!learnedWrite_ || sent_.empty()) return;
      sentWrite_ = held_->mark();
      if (!sentWrite_) return;
      marked_ = true;
      rows.clear();
      size_t i = 0;
      // In byte order, as the map holds them.
      for (const auto& [rel, data] : sent_)
        rows.emplace_back(rel, recordEntry{digests[i++], {}, std::nullopt});
      sentWrite_ = store_.writeEntries(base_, os_, rows);
      if (sentWrite_) sentWrite_ = held_->flush();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  stateStore& store_;
  const std::string& base_;
  const std::string& os_;
  const changedDotfiles& sent_;
  const learnedStamps& learned_;
  std::optional<std::thread> thread_;
  // The hold, or why there is none.
  result<stateStore::heldWrite> held_ = stateStore::heldWrite();
  result<> learnedWrite_, sentWrite_;
  bool learnedRows_ = false, marked_ = false, settled_ = false;
  std::exception_ptr failure_;
};

// Closes `store` on a thread of its own while `release` runs here: the
// close checkpoints the database's log (two syncs, and each page the run
// wrote copied back: 5 to 7 ms), which the freeing of what the run read and
// sent (2 ms for 2,000 dotfiles) need not wait for.
template <typename F>
void closeBeside(stateStore& store, const F& release) {
  runShares(2, [&](size_t share) {
    if (share == 0) {
      release();
    } else {
      store = stateStore();
    }
  });
}

// The payload snapshot kept for a service and system, when it is whole.
class keptSnapshot {
 public:
  keptSnapshot(stateStore& store, const std::string& base,
               const std::string& os) {
    auto row = store ? store.storedSnapshot(base, os) : std::nullopt;
    if (!row || strongETag(row->etag) != row->etag) return;
    snapshot_ = payloadSnapshot::decode(std::move(row->blob));
    if (snapshot_) etag_ = std::move(row->etag);
  }
  // What to ask the service with: "" for no snapshot, and so a download.
  const std::string& etag() const { return etag_; }
  const payloadSnapshot* operator->() const { return &*snapshot_; }
  const payloadSnapshot& operator*() const { return *snapshot_; }

 private:
  std::optional<payloadSnapshot> snapshot_;
  std::string etag_;
};

// Keeps `blob`, the snapshot of a payload the service tagged `etag`, in
// place of the last one; without a tag (or a blob, the payload not read
// whole) the last one goes, as it describes an older payload.
void keepSnapshot(stateStore& store, const std::string& base,
                  const std::string& os, const std::string& etag,
                  const std::string& blob) {
  if (!store) return;
  auto kept = etag.empty() || blob.empty()
                  ? store.dropSnapshot(base, os)
                  : store.setSnapshot(base, os, etag, blob);
  if (!kept) step("payload snapshot not kept: " + kept.error().message);
}

// What the comparison leaves to send, and what it holds back.
struct dotfilePlan {
  changedDotfiles send;                      // rel -> this machine's copy
  std::map<std::string, std::string> bases;  // rel -> digest of the repo's
  std::map<std::string, std::string> shown;  // rel -> its escaped path
  std::map<std::string, std::string> dests;  // rel -> where it is here
  std::vector<std::string> conflicts;        // changed on both sides
  std::vector<std::string> unrecorded;       // no apply of this service here
  std::vector<std::string> neverPlaced;      // no entry of their own
  // rel -> the secrets in its copy, of those looked through already
  std::map<std::string, std::vector<secretLine>> secrets;
};

// Sorts the dotfiles that differ by who changed them. `recorded`: an apply
// of this service and system is on record. The repository's side alone is
// never sent; both sides, or no record at all, only with --force.
dotfilePlan planDotfiles(dotfileChanges& found, bool recorded, bool force,
                         const std::string& home, const std::string& service,
                         const std::string& os) {
  dotfilePlan plan;
  restoredFiles restored;
  for (auto& [rel, f] : found) {
    std::string dest = escapeControls(shown(f.dest, home));
    // The record says what restore put back, so the file reads as the
    // repository's change; it is the user's earlier content.
    if (f.side == changedSide::repository &&
        restored.holds(service, os, rel, hexDigest(f.local))) {
      step(fmt::format("not sent: {} restored here by `tovalin restore`; the "
                       "repo's version is not applied \u2014 `tovalin apply` "
                       "takes it",
                       dest));
      continue;
    }
    if (f.side == changedSide::repository) {
      step(fmt::format("not sent: {} changed in the repo since the last "
                       "apply, not here \u2014 `tovalin apply` takes the "
                       "repo's version",
                       dest));
      continue;
    }
    if (f.side == changedSide::both) {
      plan.conflicts.push_back(dest);
      if (!force) continue;
    }
    // Without any apply on record nothing tells this machine's edit from a
    // file the repository moved past (a new machine's stock .bashrc).
    if (!recorded) {
      plan.unrecorded.push_back(dest);
      if (!force) continue;
    } else if (f.side == changedSide::unknown) {
      // Nor does anything for a file no apply here placed: one another
      // machine added since, or one a stopped apply never reached, still
      // holding what the user had before.
      plan.neverPlaced.push_back(dest);
      if (!force) continue;
    }
    // In order, each at the end: looked up in five maps, 2,000 names took
    // 0.7 ms of the plan's 2.4.
    plan.shown.emplace_hint(plan.shown.end(), rel, dest);
    plan.dests.emplace_hint(plan.dests.end(), rel, std::move(f.dest));
    plan.bases.emplace_hint(plan.bases.end(), rel,
                            hexDigest(f.repositoryDigest));
    if (f.secrets)
      plan.secrets.emplace_hint(plan.secrets.end(), rel, std::move(*f.secrets));
    plan.send.emplace_hint(plan.send.end(), rel, std::move(f.local));
  }
  return plan;
}

// What a capture does to the repository's package list, and what it sends
// for it.
struct packagePlan {
  std::optional<std::vector<std::string>> send;  // "packages"; null: none
  bool merge = false;
  std::vector<std::string> removed;  // "removed"
  packageChanges shown;  // what changes in the list, as far as it is known
  // The inventory may be kept as the one the repository now reflects: the
  // list already agrees, or will once what is sent is committed.
  bool keep = false;
};

// Works out what goes to the list from this machine's `inventory`, the one
// kept at its last apply or capture (`before`), and the repository's list
// (`listText`, when it could be read). Only this machine's own changes since
// `before` go: what other machines added, and what this one never had,
// stays. Without `before` nothing is removed. --merge unites, and
// --replace-packages sends the whole inventory as the list. Prints a step
// line on what changes; a dry run lists the names, "+ " or "- " first.
packagePlan planPackages(const captureFlags& f,
                         const std::vector<std::string>& inventory,
                         const std::optional<std::vector<std::string>>& before,
                         const std::optional<std::string>& listText,
                         const std::string& os) {
  packagePlan plan;
  plan.merge = f.merge;
  // An empty listing is more likely a broken package manager than a machine
  // with nothing installed: it removes nothing.
  if (inventory.empty()) return plan;
  std::optional<std::vector<std::string>> entries;
  if (listText) entries = listEntries(*listText, os);
  packageMode mode = f.replacePackages ? packageMode::replace
                     : f.merge         ? packageMode::merge
                                       : packageMode::changes;
  packageChanges mine = captureChanges(mode, inventory, before, entries);
  std::string why = captureReason(mode, before.has_value());
  if (mode == packageMode::replace) {
    // The whole list goes: the service works out what leaves it.
    plan.send = inventory;
  } else {
    plan.merge = true;
    if (!mine.added.empty()) plan.send = mine.added;
    plan.removed = mine.removed;
  }
  plan.shown = entries ? changesTo(*entries, mine) : mine;
  if (mine.empty() || (entries && plan.shown.empty())) {
    // Nothing to do to the list: what this machine changed is there.
    plan.send.reset();
    plan.removed.clear();
    plan.merge = f.merge;
    plan.keep = true;
    step("package list: no change to the repo's list");
    return plan;
  }
  step(fmt::format("package list: {} to add to the repo's list, {} to remove "
                   "({}){}",
                   plan.shown.added.size(), plan.shown.removed.size(), why,
                   entries ? "" : " — the repo's list was not read"));
  if (f.dryRun) list(changeLines(plan.shown));
  return plan;
}

// Keeps `inventory` as the one the repository's list now reflects.
void keepInventory(stateStore& store, const std::string& base,
                   const std::string& os,
                   const std::vector<std::string>& inventory) {
  // No store, no home: nothing is kept, as nothing was read. Nor is an
  // empty listing, which sent nothing.
  if (!store || inventory.empty()) return;
  auto kept = store.setPackageInventory(base, os, inventory);
  if (!kept) step("package inventory not recorded: " + kept.error().message);
}

// Fails when a dotfile to be sent holds a secret that no --allow-secret
// lets through, naming each file and line, never the secret.
result<> refuseSecrets(const dotfilePlan& plan,
                       const std::vector<std::string>& allowed,
                       std::string_view token) {
  const char* env = std::getenv("HOME");
  const std::string home = env != nullptr && *env != '\0' ? cleanPath(env) : "";
  std::vector<std::string> allowedPaths;
  for (const auto& a : allowed)
    allowedPaths.push_back(belowHome(absolutePath(a), home));
  std::vector<const changedDotfiles::value_type*> checked;
  for (const auto& sent : plan.send) {
    const std::string& dest = plan.dests.at(sent.first);
    if (std::find(allowedPaths.begin(), allowedPaths.end(), dest) ==
        allowedPaths.end())
      checked.push_back(&sent);
  }
  std::vector<std::vector<secretLine>> found(checked.size());
  // Looked for on a few threads, the lines then named in order: 2,000
  // edited dotfiles took 5.5 ms on one thread, most of it in the patterns.
  constexpr size_t kThreads = 4, kFilesEach = 64;
  size_t threads = std::clamp<size_t>(checked.size() / kFilesEach, 1, kThreads);
  // An exception must not leave a thread: it is rethrown here once all are
  // joined.
  std::vector<std::exception_ptr> failures(threads);
  auto look = [&](size_t share) {
    try {
      for (size_t i = share; i < checked.size(); i += threads) {
        auto known = plan.secrets.find(checked[i]->first);
        found[i] = known != plan.secrets.end()
                       ? known->second
                       : findSecrets(checked[i]->second, token);
      }
    } catch (...) {
      failures[share] = std::current_exception();
    }
  };
  runShares(threads, look);
  for (const auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  bool held = false;
  for (size_t i = 0; i < checked.size(); ++i) {
    for (const auto& s : found[i]) {
      step(fmt::format("secret: {} line {} holds what looks like a {}",
                       plan.shown.at(checked[i]->first), s.line, s.kind));
      held = true;
    }
  }
  if (!held) return {};
  return fail(
      "nothing sent: take the secret out, or send the file anyway with "
      "`tovalin capture --allow-secret PATH`");
}

// Says what is held back and why; fails, sending nothing, unless --force
// sends it anyway (or, in a dry run, would).
result<> refuseHeld(const dotfilePlan& plan, bool force, bool dryRun) {
  const char* anyway = dryRun ? "would send anyway:" : "sending anyway:";
  if (!plan.conflicts.empty()) {
    step(fmt::format("{} {} dotfile(s) changed both here and in the repo "
                     "since the last apply:",
                     force ? anyway : "conflict:",
                     plan.conflicts.size()));
    list(plan.conflicts);
    if (!force) {
      return fail(
          "nothing sent: `tovalin apply` takes the repo's version (this "
          "machine's goes to *.tovalin.bak), `tovalin capture --force` sends "
          "this machine's");
    }
  }
  // Differing files of which nothing tells which side changed them.
  auto unknownSide = [&](const std::vector<std::string>& held,
                         std::string_view why, std::string_view refusal)
      -> result<> {
    if (held.empty()) return {};
    step(fmt::format("{}{} dotfile(s) differ from the repo, and {}:",
                     force ? fmt::format("{} ", anyway) : "", held.size(),
                     why));
    list(held);
    if (force) return {};
    return fail(std::string(refusal));
  };
  if (auto ok = unknownSide(
          plan.unrecorded, "this machine has no apply on record",
          "nothing sent: with no apply on record, which side changed them "
          "is unknown \u2014 `tovalin diff` shows the differences, `tovalin "
          "apply` takes the repo's version, `tovalin capture --force` sends "
          "this machine's");
      !ok)
    return ok;
  return unknownSide(
      plan.neverPlaced, "no apply on record placed them here",
      "nothing sent: which side changed them is unknown \u2014 `tovalin "
      "diff` shows the differences, `tovalin apply` takes the repo's "
      "version (this machine's goes to *.tovalin.bak), `tovalin capture "
      "--force` sends this machine's");
}

// Sends the capture and says how a failure leaves the repository. A 409 is
// the service seeing the repository move past what this run compared with;
// a failure after the request may have arrived leaves the commit unknown.
result<captureResp> send(const client& c, const std::string& os,
                         const packagePlan& packages, const dotfilePlan& plan) {
  long status = 0;
  auto resp = c.capture(os, packages.send, packages.merge, plan.send,
                        &plan.bases, &status, &packages.removed);
  if (resp) return resp;
  if (status == 409) {
    step("conflict: the repo changed while this capture was compared "
         "\u2014 nothing was committed");
    return fail(resp.error().message +
                " \u2014 run `tovalin diff` to see what changed, then "
                "capture again");
  }
  // Without a token nothing went out; any other failure without an answer
  // may have come after the service had the whole request.
  if (status == 0 && !c.token.empty()) {
    return fail(resp.error().message +
                " \u2014 the service may still have committed this capture: "
                "`tovalin diff` and the repo's last commit show whether it "
                "did");
  }
  return resp;
}

// The repository's package list alone, for a capture that leaves the
// dotfiles out, with the home locked and the store open first (the kept
// snapshot's tag goes with the request). A list that cannot be read is said
// so and left unknown. With no lock on the home (no home at all, say) the
// store stays closed: what it holds is neither read nor written.
std::optional<std::string> readPackageList(const client& c,
                                           const std::string& os, bool dryRun,
                                           runLock& lock, stateStore& store) {
  auto locked = dryRun ? lockHomeToRead() : lockHome();
  if (locked) lock = std::move(*locked);
  if (locked) store = openStore(!dryRun);
  keptSnapshot kept(store, c.base, os);
  payloadDownload download(c, os, kept.etag());
  auto answer = download.answer();
  if (answer && answer->unchanged) return std::string(kept->packages());
  result<sortedPayload> sorted = readSortedPayload(
      download.bytes(), [](std::string_view) { return false; });
  if (!sorted) {
    step("package list: " + sorted.error().message +
         " \u2014 sending this machine's changes unchecked");
    return std::nullopt;
  }
  return std::move(sorted->packages);
}

}  // namespace

result<> cmdCapture(const client& c, const std::vector<std::string>& args) {
  auto flags = parseCaptureFlags(args);
  if (!flags) return std::unexpected(flags.error());
  auto target = resolveOS(flags->os);
  if (!target) return std::unexpected(target.error());

  std::vector<std::string> inventory;
  if (!flags->skipPackages) {
    auto listed = capturePackages(*target);
    if (!listed) return std::unexpected(listed.error());
    inventory = std::move(*listed);
    step(fmt::format("packages: {} installed for {}", inventory.size(), *target));
  }

  // Held until the record is up to date: an apply in between would leave
  // files that this run judges by the record it read before.
  runLock lock;
  stateStore store;
  learnedStamps learned;  // written to the record with what is sent
  dotfilePlan plan;
  std::optional<std::string> listText;  // the repo's package list, once read
  if (!flags->skipDotfiles) {
    // A dry run writes nothing, and so makes no state directory either.
    auto locked = flags->dryRun ? lockHomeToRead() : lockHome();
    if (!locked) return std::unexpected(locked.error());
    lock = std::move(*locked);
    // Opened before the download: the request asks for the payload only
    // if it changed from the one kept. A payload that did is read as it
    // arrives.
    store = openStore(!flags->dryRun);
    keptSnapshot kept(store, c.base, *target);
    payloadDownload download(c, *target, kept.etag());
    auto answer = download.answer();
    const char* env = std::getenv("HOME");
    std::string home = env != nullptr ? env : "";
    result<dotfileChanges> found = dotfileChanges{};
    bool recorded = false;
    std::string fresh;  // the downloaded payload's snapshot, to be kept
    if (!answer) {
      found = std::unexpected(answer.error());
    } else {
      auto known = store ? store.known(c.base, *target) : result<bool>(false);
      recorded = known && *known;
      recordReader record = store.reader(c.base, *target);
      learnedStamps* learning = flags->dryRun ? nullptr : &learned;
      std::string text;
      if (answer->unchanged) {
        found = compareSnapshot(*kept, &record, learning, &text, c.token);
      } else {
        // The repository's copies of the changed ones are kept: their
        // digests tell the service what this run compared with. The new
        // snapshot is made only where an apply is on record: the stamps'
        // check digests nearly every file anyway, where without a record
        // every copy is compared byte for byte, and digesting them all
        // cost that capture 7% (20,000 dotfiles, 171 against 183 ms).
        bool keep = !flags->dryRun && store && !answer->etag.empty() &&
                    recorded;
        found = compareDotfiles(download.bytes(), &record, true, learning,
                                &text, keep ? &fresh : nullptr);
      }
      if (found) listText = std::move(text);
    }
    // Once the record's reader is done with the store.
    if (answer && !answer->unchanged && !flags->dryRun)
      keepSnapshot(store, c.base, *target, answer->etag, fresh);
    if (found) {
      plan = planDotfiles(*found, recorded, flags->force, home, c.base,
                          *target);
    } else if (flags->skipPackages) {
      return std::unexpected(found.error());
    } else {
      // The packages are still worth sending on their own.
      step("dotfiles: " + found.error().message + " \u2014 skipping");
    }
  } else if (!inventory.empty()) {
    listText = readPackageList(c, *target, flags->dryRun, lock, store);
  }
  packagePlan packages;
  if (!flags->skipPackages) {
    auto before = store ? store.packageInventory(c.base, *target)
                        : decltype(store.packageInventory(c.base, *target))();
    packages = planPackages(*flags, inventory,
                            before ? *before : std::nullopt, listText, *target);
  }
  // Kept only once the list reflects it: a run that sends nothing for the
  // packages leaves the last inventory to tell the next run what changed.
  auto keep = [&](bool sent) {
    if (!flags->dryRun && (sent || packages.keep))
      keepInventory(store, c.base, *target, inventory);
  };

  // From here on the record's rows are written beside the checks and the
  // request; a dry run writes nothing (nor has it learned anything).
  std::optional<recordWrite> record;
  if (!flags->dryRun) record.emplace(store, c.base, *target, plan.send, learned);

  auto held = refuseHeld(plan, flags->force, flags->dryRun);
  if (held) held = refuseSecrets(plan, flags->allowSecrets, c.token);
  if (!held) {
    if (record) record->settle(false);
    return held;
  }

  bool sendsPackages = packages.send || !packages.removed.empty();
  if (!sendsPackages && plan.send.empty()) {
    if (record) record->settle(false);
    keep(false);
    if (flags->skipPackages && flags->skipDotfiles) {
      return fail("nothing to capture: both --skip-packages and --skip-dotfiles were set");
    }
    // What was skipped was not looked for, so it goes unmentioned.
    if (flags->skipPackages)
      return fail("nothing to capture: no tracked dotfiles changed");
    if (!inventory.empty()) {
      return fail(flags->skipDotfiles
                      ? "nothing to capture: no change to the package list"
                      : "nothing to capture: no change to the package list "
                        "and no tracked dotfiles changed");
    }
    if (flags->skipDotfiles) return fail("nothing to capture: no packages found");
    return fail("nothing to capture: no packages found and no tracked dotfiles changed");
  }

  if (flags->dryRun) {
    step(fmt::format("dry run: would send {} package(s) and {} dotfile(s); "
                     "nothing sent",
                     packages.shown.added.size() +
                         packages.shown.removed.size(),
                     plan.send.size()));
    std::vector<std::string> names;
    for (const auto& [rel, dest] : plan.shown) names.push_back(dest);
    list(names);
    return {};
  }

  auto resp = send(c, *target, packages, plan);
  // The repository now holds what was sent, or it is not known to.
  record->settle(resp.has_value());
  if (!resp) return std::unexpected(resp.error());
  keep(sendsPackages);
  fmt::print(stdout, "committed {} ({} packages, {} dotfiles) \u2192 {}\n",
             escapeControls(resp->OS), resp->Count, resp->Dotfiles,
             escapeControls(resp->SHA));
  closeBeside(store, [&] {
    plan = dotfilePlan();
    learned = learnedStamps();
  });
  return {};
}

}  // namespace tovalin
