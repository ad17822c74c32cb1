// The tool's state on this machine: one SQLite database, "state.db" in the
// state directory, that every command reads and writes through this file.
//
// What it keeps, and the calls for each (all names are bytes, compared and
// ordered byte for byte; a service is its base URL, a system the target
// system's name):
//  - The apply record: for each service and target system, what apply left
//    of each dotfile (recordEntry). Read whole by entries(), one dotfile at
//    a time by reader() (in step with a payload's order, without reading
//    the rest), changed by writeEntries(), in one transaction per call.
//  - The package inventory of each service and target system, as it stood
//    at the last apply or capture: the sorted unique list of names.
//    packageInventory() reads it (nullopt when none was ever kept),
//    setPackageInventory() replaces it whole.
//  - The payload snapshot of each service and target system (snapshot.h):
//    one row with the ETag the service gave the payload and one blob.
//    storedSnapshot() reads it, setSnapshot() replaces it, dropSnapshot()
//    removes it. Its table is made by the first write, so a database made
//    before it had one, and a build that knows none, both still serve.
//  - Tables for an index of backup runs (its id, when, the service and
//    target system, with the files it replaced or created): addBackupRun()
//    adds one, backupRuns() lists them oldest first, backupFiles() gives one
//    run's files in byte order, forgetBackupRun() drops one. No command uses
//    them: the backup history itself is the manifest files in the history
//    folder of the state directory (history.h), which a killed run leaves
//    readable line by line. The tables stay, as part of the database's
//    format.
//
// A store may be absent (no home, or nothing kept yet for a command that only
// reads): it then finds nothing, and writes fail. A database that SQLite
// finds damaged, or of a format this build does not know, is named in a step
// line, renamed aside and never deleted; the store goes on as if there were
// none. An "applied.json" left by an earlier version is imported once, the
// first time the store is opened, and then removed.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"

namespace tovalin {

// The SHA-256 of a file's contents.
using digest = std::array<unsigned char, 32>;

// What stat said of a file that apply left in place. While the file still
// says the same, it holds what apply put there, and capture need not read
// it. The change time is left out: a rename changes it, and the stamp is
// taken before the new file is renamed into place. Only a deliberate edit
// that keeps the inode and the size and then puts back the nanosecond
// modification time escapes it (a check that git makes too).
struct fileStamp {
  std::uint64_t size = 0;
  std::int64_t sec = 0, nsec = 0;  // modification time
  std::uint64_t ino = 0, dev = 0;
  bool operator==(const fileStamp&) const = default;
};

// What the record knows of one dotfile's destination.
struct recordEntry {
  // What it held when the tool last placed it or saw it whole: what an
  // apply left there, as far as anyone knows.
  std::optional<digest> placed;
  // Contents an apply wrote ahead and may have left there before it was
  // stopped. Each vouches for nothing until the file is seen holding it.
  std::vector<digest> ahead;
  // Stat's word for the file holding `placed`; only ever with no `ahead`.
  std::optional<fileStamp> stamp;
  bool operator==(const recordEntry&) const = default;
};

struct backupRun {
  std::int64_t id = 0;
  std::int64_t time = 0;  // seconds since the epoch
  std::string service, os;
  bool operator==(const backupRun&) const = default;
};

struct backupFile {
  std::string path;      // the destination, as placed
  bool created = false;  // else replaced: its earlier content is backed up
  bool operator==(const backupFile&) const = default;
};

class recordReader;

class stateStore {
 public:
  stateStore() = default;  // absent
  stateStore(stateStore&&) = default;
  stateStore& operator=(stateStore&&) = default;

  // The store of this home: "state.db" in statePath(). With `create`, the
  // state directory and the database are made when missing; without, a
  // missing database with no old record to import leaves the store absent.
  // Fails with "$HOME is not defined" (only with `create`) or the system's
  // or SQLite's error; a damaged database is set aside, not an error.
  static result<stateStore> open(bool create);
  // The store in the database file `path` (":memory:" for one in memory),
  // importing the "applied.json" beside it when there is one.
  static result<stateStore> openAt(const std::string& path);

  // True unless absent.
  explicit operator bool() const { return db_ != nullptr; }
  const std::string& path() const { return path_; }

  // Whether an apply or a capture of `service` and `os` is on record: one
  // that wrote its dotfiles' entries, not a package inventory alone.
  result<bool> known(std::string_view service, std::string_view os);
  // Every entry of `service` and `os`, by repository path below "dotfiles/".
  result<std::unordered_map<std::string, recordEntry>> entries(
      std::string_view service, std::string_view os);
  // A reader of the entries of `service` and `os`. Valid while the store
  // is, and to be dropped before the store is written.
  recordReader reader(std::string_view service, std::string_view os);
  // Puts each entry of `changes` in place of the one of its name, or drops
  // that one when it is nullopt, in one transaction; on record from then on
  // even when nothing changes. With `durable`, it is on disk, whatever the
  // power does, before this returns.
  using entryChange = std::pair<std::string, std::optional<recordEntry>>;
  result<> writeEntries(std::string_view service, std::string_view os,
                        const std::vector<entryChange>& changes,
                        bool durable = false);

  // The package inventory of `service` and `os`; nullopt when none is kept.
  result<std::optional<std::vector<std::string>>> packageInventory(
      std::string_view service, std::string_view os);
  // Replaces it with `names` (sorted, each once).
  result<> setPackageInventory(std::string_view service, std::string_view os,
                               const std::vector<std::string>& names);

  // The payload snapshot of `service` and `os`, as kept: its ETag and blob.
  // nullopt when there is none, or it cannot be read.
  struct snapshotRow {
    std::string etag, blob;
  };
  std::optional<snapshotRow> storedSnapshot(std::string_view service,
                                            std::string_view os);
  // Replaces it, in one transaction.
  result<> setSnapshot(std::string_view service, std::string_view os,
                       std::string_view etag, std::string_view blob);
  // Removes it; nothing is written when there is none.
  result<> dropSnapshot(std::string_view service, std::string_view os);

  // Adds a run of `service` and `os` at `time` with its `files`; its id.
  result<std::int64_t> addBackupRun(std::int64_t time, std::string_view service,
                                    std::string_view os,
                                    const std::vector<backupFile>& files);
  // Every run, oldest first.
  result<std::vector<backupRun>> backupRuns();
  // The files of run `id`, in byte order of their paths; empty for an id
  // not on record.
  result<std::vector<backupFile>> backupFiles(std::int64_t id);
  // Drops run `id` and its files from the index.
  result<> forgetBackupRun(std::int64_t id);

  struct closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };

 private:
  friend class recordReader;
  // With `retry`, a damaged database set aside is followed by a new one.
  static result<stateStore> openFile(const std::string& path, bool retry);
  result<> setUp();
  // After an error of SQLite's: when it says the database is damaged, sets
  // it aside, says so, and goes on with a new one (absent when that fails).
  // Whether it did.
  bool recover();
  result<> importLegacy(const std::string& legacyPath);
  // The id of `service` and `os`, 0 when none; made when `make`.
  result<std::int64_t> systemId(std::string_view service, std::string_view os,
                                bool make);
  // Whether the row `id` holds a package inventory and nothing else.
  bool inventoryAlone(std::int64_t id);
  error failure(std::string_view what) const;

  std::unique_ptr<sqlite3, closer> db_;
  std::string path_;
  bool reading_ = false;  // a reader's transaction is open
};

// stateStore::open(`create`) for a command that can go on without the
// record: a failure is named in the step line "apply record unreadable:
// CAUSE — treated as absent" and leaves the store absent, as does no home.
stateStore openStore(bool create);

// The entries of one service and target system, one dotfile at a time. Asked
// in byte order, it reads the table once, in step; once asked out of order,
// it reads all the entries in one ordered scan into one flat array and
// looks names up in that. A read that fails finds nothing.
class recordReader {
 public:
  recordReader() = default;  // finds nothing
  // The entry of `rel`, nullopt when there is none.
  std::optional<recordEntry> find(std::string_view rel);

  struct finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  // Ends the read transaction a reader holds on the store.
  struct endRead {
    void operator()(stateStore* s) const;
  };

 private:
  friend class stateStore;
  stateStore* store_ = nullptr;
  // Held from the first look to the reader's end: each seek would otherwise
  // be a transaction of its own, with its locks and a stat of the database.
  // Before query_, so that the statement is done first.
  std::unique_ptr<stateStore, endRead> reading_;
  std::unique_ptr<sqlite3_stmt, finalizer> query_;
  // Reads every entry into names_ and rows_; false when the read failed.
  bool load();
  std::optional<recordEntry> findLoaded(std::string_view rel) const;
  // Ends the reader after a failed read: what the database cannot give
  // counts as absent.
  void failed();

  std::int64_t system_ = 0;
  std::string sought_;
  bool started_ = false, row_ = false, loaded_ = false;
  // After load(): the names end to end, and each row's name (where it
  // starts, how long) with its entry, in byte order of the names.
  std::string names_;
  // Compact, as the rows are tens of thousands: the digests written ahead
  // (seldom any) are in aheads_.
  struct loadedRow {
    std::size_t name = 0, size = 0;       // in names_
    std::uint32_t ahead = 0, aheads = 0;  // in aheads_, in digests
    bool placed = false, stamped = false;
    digest content{};
    fileStamp stamp;
  };
  std::vector<loadedRow> rows_;
  std::vector<digest> aheads_;
  // Open addressing over rows_: each slot the top 24 bits of the name's
  // hash and, below them, the row's index + 1; 0 when empty. Flat, so that
  // looking a name up touches a slot, a row and a name.
  std::vector<std::uint64_t> slots_;
};

}  // namespace tovalin
