#include "store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "console.h"
#include "files.h"
#include "legacy_record.h"
#include "state.h"

namespace tovalin {
namespace {

// The layout this build reads and writes, kept in the database's
// user_version; another one is set aside like a damaged database.
constexpr int kFormat = 1;

// Names are blobs: a dotfile's name need not be UTF-8, and blobs compare
// byte for byte. A stamp's unsigned numbers are kept as the signed 64-bit
// integers SQLite has, bit for bit.
constexpr const char* kSchema = R"(
CREATE TABLE systems (
  id INTEGER PRIMARY KEY,
  service BLOB NOT NULL,
  os BLOB NOT NULL,
  -- 1 once packages holds its list; 2 when that list is all there is to
  -- the row, with no apply or capture of dotfiles on record
  inventory INTEGER NOT NULL DEFAULT 0,
  UNIQUE (service, os)
);
CREATE TABLE placed (
  system INTEGER NOT NULL,
  rel BLOB NOT NULL,
  digest BLOB,  -- 32 bytes: recordEntry::placed
  ahead BLOB,   -- 32 bytes for each digest written ahead
  size INTEGER, sec INTEGER, nsec INTEGER, ino INTEGER, dev INTEGER,
  PRIMARY KEY (system, rel)
) WITHOUT ROWID;
CREATE TABLE packages (
  system INTEGER NOT NULL,
  name BLOB NOT NULL,
  PRIMARY KEY (system, name)
) WITHOUT ROWID;
CREATE TABLE backup_runs (
  id INTEGER PRIMARY KEY,
  time INTEGER NOT NULL,
  system INTEGER NOT NULL
);
CREATE TABLE backup_files (
  run INTEGER NOT NULL,
  path BLOB NOT NULL,
  created INTEGER NOT NULL,
  PRIMARY KEY (run, path)
) WITHOUT ROWID;
)";

using statementPtr = std::unique_ptr<sqlite3_stmt, recordReader::finalizer>;

// How many rows the record's reader, asked in order, steps over to reach a
// name before it seeks it instead: a payload that holds few of the table's
// names skips most of it.
constexpr int kWalkAhead = 2;

// The bits of a name's hash kept beside its row in a loaded reader's index.
constexpr std::uint64_t kHashBits = ~std::uint64_t{0} << 40;

// Extended codes carry the primary code in their low byte, so the mask catches the variants too:
// SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff is 11, SQLITE_CORRUPT.
bool isDamage(int code) {
  code &= 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Bound as a blob because SQLite never finds a text value equal to a blob, even with the same
// bytes. SQLITE_TRANSIENT makes SQLite copy the bytes, so `v` need not outlive the call.
// Parameters count from 1.
void bindText(sqlite3_stmt* s, int i, std::string_view v) {
  // Blobs of no bytes would be NULL to SQLite: an empty name is still one.
  sqlite3_bind_blob(s, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()),
                    SQLITE_TRANSIENT);
}

// The view points into SQLite's own memory and dies at the next step, reset or finalize of `s`;
// callers that keep the value must copy it first. NULL and an empty blob both come back as an
// empty view. Columns count from 0, unlike parameters.
std::string_view columnText(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  auto n = static_cast<size_t>(sqlite3_column_bytes(s, i));
  return p == nullptr ? std::string_view()
                      : std::string_view(static_cast<const char*>(p), n);
}

// The row's entry, from the columns digest, ahead and the stamp's five, in
// that order from `first`. A digest of another length counts as none.
recordEntry entryOf(sqlite3_stmt* s, int first) {
  recordEntry e;
  std::string_view d = columnText(s, first);
  if (d.size() == 32) {
    e.placed.emplace();
    std::memcpy(e.placed->data(), d.data(), 32);
  }
  // The digests lie end to end without separators. A tail shorter than 32 bytes is ignored: 70
  // bytes give the digests at 0 and 32, and the last 6 are dropped.
  std::string_view ahead = columnText(s, first + 1);
  for (size_t i = 0; i + 32 <= ahead.size(); i += 32) {
    digest a;
    std::memcpy(a.data(), ahead.data() + i, 32);
    e.ahead.push_back(a);
  }
  // A stamp vouches only for a known `placed` with nothing written ahead, the same condition
  // writeEntries stores it under. Checking the size column is enough to tell whether there is one,
  // since writeEntries binds all five columns or sets all five to NULL.
  if (e.placed && e.ahead.empty() &&
      sqlite3_column_type(s, first + 2) == SQLITE_INTEGER) {
    auto n = [&](int k) { return sqlite3_column_int64(s, first + 2 + k); };
    // The casts undo those of writeEntries: a number of 2^64-1 is stored as -1 and comes back as
    // 2^64-1.
    e.stamp = fileStamp{static_cast<std::uint64_t>(n(0)), n(1), n(2),
                        static_cast<std::uint64_t>(n(3)),
                        static_cast<std::uint64_t>(n(4))};
  }
  return e;
}

// `path` renamed to the first free name of PATH.damaged, PATH.damaged-2...
// with its write-ahead log and shared index beside it; the new name, or
// empty when it could not be moved.
std::string setAside(const std::string& path) {
  // Only a name that lstat reports as ENOENT counts as free; lstat does not follow links, so a
  // dangling symlink keeps its name too. For state.db the tries are state.db.damaged,
  // state.db.damaged-2 and so on up to -999.
  for (int n = 1; n < 1000; ++n) {
    std::string aside =
        path + ".damaged" + (n == 1 ? "" : fmt::format("-{}", n));
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (::rename(path.c_str(), aside.c_str()) != 0) return "";
    // SQLite finds these two by the database's name plus the suffix. Left behind, the old log
    // would lie beside the new database made under `path`; moved along, it still matches the
    // database it belongs to.
    for (const char* part : {"-wal", "-shm"}) {
      std::string from = path + part;
      if (::lstat(from.c_str(), &st) == 0)
        ::rename(from.c_str(), (aside + part).c_str());
    }
    return aside;
  }
  return "";
}

std::string baseName(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

// With `aside` ending in state.db.damaged the line closes with "set aside as state.db.damaged,
// treated as absent"; with an empty `aside` the middle part is left out.
void stepUnreadable(const std::string& path, const std::string& cause,
                    const std::string& aside) {
  step(fmt::format(
      "apply record unreadable: {}: {} \u2014 {}treated as absent", path, cause,
      aside.empty() ? "" : "set aside as " + baseName(aside) + ", "));
}

}  // namespace

// Reads the connection's latest message, so it has to be called before another SQLite call on the
// same connection replaces it. In a return statement it runs before the local transaction's
// destructor issues its ROLLBACK.
error stateStore::failure(std::string_view what) const {
  return fail(fmt::format("{}: {}: {}", path_, what,
                          db_ ? sqlite3_errmsg(db_.get()) : "not open"))
      .error();
}

namespace {

// A prepared statement of `db`, or the error that stopped it.
result<statementPtr> prepare(sqlite3* db, std::string_view sql) {
  // The length is passed along, so `sql` need not end in a zero byte. Only the first statement in
  // it is compiled. On an error SQLite leaves `s` null, so there is nothing to finalize.
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db));
  return statementPtr(s);
}

// Runs `sql`, statements without results.
result<> exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  std::string text = msg != nullptr ? msg : sqlite3_errmsg(db);
  sqlite3_free(msg);
  return fail(text);
}

// The row `id` now holds dotfiles on record, whatever package inventory it
// held alone before.
result<> markRecorded(sqlite3* db, std::int64_t id) {
  auto q = prepare(
      db, "UPDATE systems SET inventory=1 WHERE id=?1 AND inventory=2");
  if (!q) return std::unexpected(q.error());
  sqlite3_bind_int64(q->get(), 1, id);
  if (sqlite3_step(q->get()) != SQLITE_DONE) return fail(sqlite3_errmsg(db));
  return {};
}

// A transaction, rolled back unless committed.
class transaction {
 public:
  explicit transaction(sqlite3* db) : db_(db) {}
  ~transaction() {
    // Runs on each early return between begin and a successful commit. An object whose begin was
    // not called, or failed, does nothing here, which writeEntries relies on when it joins an
    // outer transaction.
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // IMMEDIATE: the write lock at once, so that a second writer waits
  // here rather than failing at its first write.
  result<> begin() {
    if (auto b = exec(db_, "BEGIN IMMEDIATE"); !b) return b;
    open_ = true;
    return {};
  }
  result<> commit() {
    // A COMMIT that fails can leave the transaction open, so `open_` stays true and the destructor
    // rolls it back.
    if (auto c = exec(db_, "COMMIT"); !c) return c;
    open_ = false;
    return {};
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace

result<stateStore> stateStore::open(bool create) {
  std::string dir = statePath();
  if (dir.empty()) {
    if (create) return fail("$HOME is not defined");
    return stateStore();
  }
  std::string path = dir + "/state.db";
  if (!create) {
    // A command that only reads must not create anything. The store is left absent only when both
    // files are missing: an applied.json alone still leads to openAt, which creates the database
    // to import it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 &&
        ::lstat((dir + "/applied.json").c_str(), &st) != 0)
      return stateStore();
  } else if (auto made = stateDir(); !made) {
    return std::unexpected(made.error());
  }
  return openAt(path);
}

stateStore openStore(bool create) {
  // Having no home is settled here without a step line; passed on to open with `create`, it would
  // come back as an error and be reported as an unreadable record.
  if (statePath().empty()) return stateStore();
  auto store = stateStore::open(create);
  // The "damaged: " prefix is set by openFile after stepUnreadable has printed its line. The two
  // spellings must stay the same, or one damaged database is reported twice.
  if (store) return std::move(*store);
  // A damaged database was named already, as it was set aside.
  if (!store.error().message.starts_with("damaged: "))
    step(fmt::format("apply record unreadable: {} — treated as absent",
                     store.error().message));
  return stateStore();
}

result<stateStore> stateStore::openAt(const std::string& path) {
  auto store = openFile(path, true);
  if (!store) return store;
  // An in-memory database has no directory, so there is no old record beside it to look for.
  if (path == ":memory:") return store;
  // The file name is swapped after the last slash: /a/state.db gives /a/applied.json. Without a
  // slash, find_last_of gives npos, npos + 1 wraps to 0, and the name is taken in the working
  // directory.
  std::string legacy =
      path.substr(0, path.find_last_of('/') + 1) + "applied.json";
  if (auto imported = store->importLegacy(legacy); !imported)
    return std::unexpected(imported.error());
  return store;
}

result<stateStore> stateStore::openFile(const std::string& path, bool retry) {
  if (path != ":memory:") {
    // Made private before SQLite opens it: its log and index take their
    // mode from it.
    int fd = ::open(
        path.c_str(),
        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
        0600);
    if (fd < 0) return std::unexpected(sysError("open", path, errno));
    struct stat st {};
    // The descriptor is closed before SQLite opens the file: closing any descriptor of a file
    // drops the process's POSIX locks on it, and SQLite locks with those.
    int statted = ::fstat(fd, &st);
    ::close(fd);
    if (statted != 0) return std::unexpected(sysError("stat", path, errno));
    if (!S_ISREG(st.st_mode))
      return fail("open " + path + ": not a regular file");
  }
  stateStore store;
  store.path_ = path;
  sqlite3* db = nullptr;
  // One connection per store, used by one thread at a time: no mutex.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                               SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  // Taken over before `rc` is checked, because a failed open usually still hands back a
  // connection, which holds the error message and has to be closed.
  store.db_.reset(db);
  if (rc != SQLITE_OK) return std::unexpected(store.failure("open"));
  auto ready = store.setUp();
  if (ready) return store;
  // Read while the connection is still open. SQLite has no error code for a format this build does
  // not know, so that case is recognised by the start of setUp's message. Other failures, such as
  // a lock held too long, leave the file where it is.
  int code = sqlite3_extended_errcode(db);
  bool unknown = ready.error().message.starts_with("unknown format");
  if (!unknown && !isDamage(code))
    return std::unexpected(wrap(path, ready.error()));
  // The connection goes before the rename, so that this store no longer uses the files being
  // moved.
  store.db_.reset();
  std::string aside = setAside(path);
  stepUnreadable(path, ready.error().message, aside);
  if (aside.empty() || !retry)
    return fail("damaged: " + path + ": " + ready.error().message);
  // The second attempt passes false, so the recursion goes one level deep at most: if the new
  // database fails in the same way, the result is an error and not another round.
  return openFile(path, false);
}

bool stateStore::recover() {
  if (!db_ || path_ == ":memory:" ||
      !isDamage(sqlite3_extended_errcode(db_.get())))
    return false;
  // Copied now, because the message belongs to the connection closed on the next line.
  std::string cause = sqlite3_errmsg(db_.get());
  db_.reset();
  std::string aside = setAside(path_);
  stepUnreadable(path_, cause, aside);
  if (aside.empty()) return true;
  // The new connection is moved into this same object, so pointers to the store stay valid. If
  // opening fails, `db_` is still null from the reset above and the store is absent; the result is
  // true either way, as the damaged database is no longer in use.
  if (auto fresh = openFile(path_, false); fresh) *this = std::move(*fresh);
  return true;
}

result<> stateStore::setUp() {
  sqlite3* db = db_.get();
  // Another run's transaction holds the database for moments only (runs
  // that change the home take the home's lock first), so waiting is right.
  sqlite3_busy_timeout(db, 10'000);
  // The journal mode cannot be changed to WAL inside a transaction, so this comes before the one
  // below.
  if (auto wal = exec(db, "PRAGMA journal_mode=WAL"); !wal) return wal;
  // NORMAL: in WAL mode a commit is then safe from a crash of the process
  // but not from a power cut, which may lose the last commits (never the
  // database). Losing a settled apply or a capture's update leaves an older
  // entry that the next run checks against the file itself. The write-ahead
  // of an apply is different: a placed file the record has lost would pass
  // for the user's and be backed up over their own backup. That commit is
  // made with FULL (writeEntries' `durable`), synced before anything is
  // placed.
  if (auto sync = exec(db, "PRAGMA synchronous=NORMAL"); !sync) return sync;
  // Run twice, once without a lock and once under the write lock. The statement is finalized when
  // the lambda returns, so no read stays open between the two.
  auto version = [&]() -> result<int> {
    auto q = prepare(db, "PRAGMA user_version");
    if (!q) return std::unexpected(q.error());
    if (sqlite3_step(q->get()) != SQLITE_ROW) return fail(sqlite3_errmsg(db));
    return sqlite3_column_int(q->get(), 0);
  };
  auto v = version();
  if (!v) return std::unexpected(v.error());
  if (*v == kFormat) return {};
  // This wording is matched by openFile, which sets the database aside on it.
  if (*v != 0) return fail(fmt::format("unknown format {}", *v));
  transaction t(db);
  if (auto b = t.begin(); !b) return b;
  // Another run may have made it meanwhile.
  v = version();
  if (!v) return std::unexpected(v.error());
  if (*v == kFormat) return {};
  if (*v != 0) return fail(fmt::format("unknown format {}", *v));
  // A user_version of 0 belongs to a new database but also to one made by something else. Only one
  // without any schema objects gets the tables; otherwise the error below sends it aside instead
  // of mixing two layouts.
  auto tables = prepare(db, "SELECT count(*) FROM sqlite_schema");
  if (!tables) return std::unexpected(tables.error());
  if (sqlite3_step(tables->get()) != SQLITE_ROW)
    return fail(sqlite3_errmsg(db));
  if (sqlite3_column_int(tables->get(), 0) != 0)
    return fail("unknown format 0");
  // Finalizes the count's statement, so that no read is open while the tables are made and
  // committed.
  tables->reset();
  if (auto made = exec(db, kSchema); !made) return made;
  if (auto set =
          exec(db, fmt::format("PRAGMA user_version={}", kFormat).c_str());
      !set)
    return set;
  return t.commit();
}

result<> stateStore::importLegacy(const std::string& legacyPath) {
  struct stat st {};
  if (::lstat(legacyPath.c_str(), &st) != 0) return {};
  auto text = readFile(legacyPath);
  result<legacyRecord> parsed =
      text ? parseLegacyRecord(*text) : std::unexpected(text.error());
  if (!parsed) {
    std::string cause = parsed.error().message;
    // The system's errors name the path already.
    bool named = cause.starts_with("open ") || cause.starts_with("read ");
    // Moving the file keeps the next opening from meeting it again. An unreadable old record does
    // not fail the opening: the function returns success and the database is used without it.
    std::string aside = setAside(legacyPath);
    step(fmt::format(
        "apply record unreadable: {}{} \u2014 {}treated as absent",
        named ? "" : legacyPath + ": ", cause,
        aside.empty() ? "" : "set aside as " + baseName(aside) + ", "));
    return {};
  }
  // One transaction spans all services and systems. writeEntries notices it and does not commit by
  // itself, so an error halfway rolls the whole import back and applied.json is still there for
  // the next try.
  transaction t(db_.get());
  if (auto b = t.begin(); !b) return std::unexpected(wrap(path_, b.error()));
  for (const auto& [service, systems] : parsed->placed) {
    for (const auto& [os, files] : systems) {
      const legacyStamps* stamps = nullptr;
      if (auto s = parsed->stamps.find(service); s != parsed->stamps.end()) {
        if (auto o = s->second.find(os); o != s->second.end())
          stamps = &o->second;
      }
      std::vector<entryChange> changes;
      changes.reserve(files.size());
      for (const auto& [rel, digests] : files) {
        // The old record could not tell what was placed from what was
        // written ahead: the first digest is taken as placed, as it was
        // read then, and any later one as written ahead.
        recordEntry e;
        // The first digest becomes `placed`; later ones go to `ahead` unless already seen. A list
        // A, B, A, B ends as `placed` A and `ahead` with B alone.
        for (const auto& hex : digests) {
          digest d{};
          for (size_t i = 0; i < 32; ++i) {
            // Requires 64 lowercase hex digits, which parseLegacyRecord has to ensure, as nothing
            // is checked here. The pair "a7" gives 10 << 4 | 7, which is 167.
            auto nibble = [](char c) {
              return c <= '9' ? c - '0' : c - 'a' + 10;
            };
            d[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 |
                                              nibble(hex[2 * i + 1]));
          }
          if (!e.placed) {
            e.placed = d;
          } else if (d != *e.placed && std::find(e.ahead.begin(), e.ahead.end(),
                                                 d) == e.ahead.end()) {
            e.ahead.push_back(d);
          }
        }
        // A stamp is carried over only when one digest remains, because a stamp beside
        // written-ahead contents would not say which of them it describes.
        if (stamps != nullptr && e.ahead.empty()) {
          if (auto s = stamps->find(rel); s != stamps->end())
            e.stamp = s->second;
        }
        changes.emplace_back(rel, std::move(e));
      }
      if (auto w = writeEntries(service, os, changes); !w) return w;
    }
  }
  if (auto c = t.commit(); !c) return std::unexpected(wrap(path_, c.error()));
  // Once the import is committed: a run that stops in between imports the
  // same record again next time, which changes nothing.
  if (::unlink(legacyPath.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(sysError("remove", legacyPath, errno));
  return {};
}

result<std::int64_t> stateStore::systemId(std::string_view service,
                                          std::string_view os, bool make) {
  // An absent store answers a lookup with "none" but refuses to make a row, so reads find nothing
  // while writes fail.
  if (!db_) return make ? result<std::int64_t>(fail("no state database")) : 0;
  auto q =
      prepare(db_.get(), "SELECT id FROM systems WHERE service=?1 AND os=?2");
  if (!q) return std::unexpected(failure("read"));
  bindText(q->get(), 1, service);
  bindText(q->get(), 2, os);
  int rc = sqlite3_step(q->get());
  if (rc == SQLITE_ROW) return sqlite3_column_int64(q->get(), 0);
  if (rc != SQLITE_DONE) return std::unexpected(failure("read"));
  // 0 is free to mean "none" because SQLite numbers these rows from 1.
  if (!make) return 0;
  // Callers that pass `make` hold the write lock already, so no other run can insert the same pair
  // between the SELECT and this INSERT, which the UNIQUE constraint would reject.
  auto add =
      prepare(db_.get(), "INSERT INTO systems (service, os) VALUES (?1, ?2)");
  if (!add) return std::unexpected(failure("write"));
  bindText(add->get(), 1, service);
  bindText(add->get(), 2, os);
  if (sqlite3_step(add->get()) != SQLITE_DONE)
    return std::unexpected(failure("write"));
  return sqlite3_last_insert_rowid(db_.get());
}

result<bool> stateStore::known(std::string_view service, std::string_view os) {
  auto id = systemId(service, os, false);
  if (!id) return std::unexpected(id.error());
  if (*id == 0) return false;
  return !inventoryAlone(*id);
}

bool stateStore::inventoryAlone(std::int64_t id) {
  auto q = prepare(db_.get(), "SELECT inventory FROM systems WHERE id=?1");
  if (!q) return false;
  sqlite3_bind_int64(q->get(), 1, id);
  return sqlite3_step(q->get()) == SQLITE_ROW &&
         sqlite3_column_int(q->get(), 0) == 2;
}

result<std::unordered_map<std::string, recordEntry>> stateStore::entries(
    std::string_view service, std::string_view os) {
  std::unordered_map<std::string, recordEntry> all;
  auto id = systemId(service, os, false);
  if (!id) return std::unexpected(id.error());
  if (*id == 0) return all;
  auto q = prepare(db_.get(),
                   "SELECT rel, digest, ahead, size, sec, nsec, ino, dev "
                   "FROM placed WHERE system=?1");
  if (!q) return std::unexpected(failure("read"));
  sqlite3_bind_int64(q->get(), 1, *id);
  int rc;
  while ((rc = sqlite3_step(q->get())) == SQLITE_ROW)
    all.emplace(columnText(q->get(), 0), entryOf(q->get(), 1));
  if (rc != SQLITE_DONE) {
    // The statement is finalized before recover closes the connection and renames the file. Rows
    // read so far are dropped: after a recovery the database is a new one, and the answer must
    // agree with it.
    q->reset();
    if (recover()) return std::unordered_map<std::string, recordEntry>();
    return std::unexpected(failure("read"));
  }
  return all;
}

recordReader stateStore::reader(std::string_view service, std::string_view os) {
  // Returned as it is on an error or an unknown system; without a query, find answers nullopt each
  // time.
  recordReader r;
  auto id = systemId(service, os, false);
  if (!id || *id == 0) return r;
  auto q = prepare(db_.get(),
                   "SELECT rel, digest, ahead, size, sec, nsec, ino, dev "
                   "FROM placed WHERE system=?1 AND rel>=?2 ORDER BY rel");
  if (!q) return r;
  // The reader keeps a plain pointer to this object, so the store must not be moved or destroyed
  // while the reader is in use.
  r.store_ = this;
  r.query_ = std::move(*q);
  r.system_ = *id;
  return r;
}

std::optional<recordEntry> recordReader::find(std::string_view rel) {
  if (loaded_) return findLoaded(rel);
  if (!query_) return std::nullopt;
  sqlite3_stmt* q = query_.get();
  bool broken = false;
  auto step = [&] {
    int rc = sqlite3_step(q);
    row_ = rc == SQLITE_ROW;
    broken = rc != SQLITE_ROW && rc != SQLITE_DONE;
  };
  auto seek = [&] {
    sqlite3_reset(q);
    sqlite3_bind_int64(q, 1, system_);
    bindText(q, 2, rel);
    step();
    started_ = true;
  };
  if (!started_ && !store_->reading_ &&
      sqlite3_get_autocommit(store_->db_.get()) != 0 &&
      sqlite3_exec(store_->db_.get(), "BEGIN", nullptr, nullptr, nullptr) ==
          SQLITE_OK) {
    store_->reading_ = true;
    reading_.reset(store_);
  }
  // Names out of order come from a payload in another order than the
  // table's, and would each cost a seek: one scan of the whole table costs
  // about as much as a few thousand of them.
  if (started_ && rel < sought_) {
    if (!load()) {
      failed();
      return std::nullopt;
    }
    return findLoaded(rel);
  }
  if (!started_) seek();
  sought_ = rel;
  // A name far ahead is sought, not walked to: a payload with few of the
  // table's names would otherwise read all of it.
  for (int ahead = 0; row_ && columnText(q, 0) < rel; ++ahead) {
    if (ahead == kWalkAhead) {
      seek();
      break;
    }
    step();
  }
  if (row_ && columnText(q, 0) == rel) return entryOf(q, 1);
  if (broken) failed();
  return std::nullopt;
}

namespace {

// What the database takes, its log included: a bound on what any of its
// tables holds.
std::size_t databaseBytes(sqlite3* db) {
  auto pragma = [db](const char* sql) -> std::size_t {
    auto q = prepare(db, sql);
    if (!q || sqlite3_step(q->get()) != SQLITE_ROW) return 0;
    return static_cast<std::size_t>(
        std::max<sqlite3_int64>(0, sqlite3_column_int64(q->get(), 0)));
  };
  return pragma("PRAGMA page_count") * pragma("PRAGMA page_size");
}

// The most rows a reader makes room for before it has seen them.
constexpr std::size_t kMostReserved = std::size_t{1} << 20;

}  // namespace

bool recordReader::load() {
  sqlite3_stmt* q = query_.get();
  sqlite3_reset(q);
  sqlite3_bind_int64(q, 1, system_);
  bindText(q, 2, "");
  // Room for as many rows as the database could hold, capped: grown by
  // doubling, the array would be copied and its pages faulted in about
  // twice over, while room never touched costs nothing. Counting the rows
  // first would take a scan of its own.
  std::size_t bytes = databaseBytes(store_->db_.get());
  constexpr std::size_t kLeastRowBytes = 48;  // a digest, a stamp, a name
  rows_.reserve(std::min(bytes / kLeastRowBytes, kMostReserved));
  names_.reserve(std::min(bytes, kMostReserved * 32));
  int rc;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    std::string_view rel = columnText(q, 0);
    recordEntry e = entryOf(q, 1);
    // Digests written ahead are counted in 32 bits.
    if (aheads_.size() + e.ahead.size() > UINT32_MAX) e.ahead.clear();
    loadedRow& r = rows_.emplace_back();
    r.name = names_.size();
    r.size = rel.size();
    names_ += rel;
    r.placed = e.placed.has_value();
    if (e.placed) r.content = *e.placed;
    r.stamped = e.stamp.has_value();
    if (e.stamp) r.stamp = *e.stamp;
    r.ahead = static_cast<std::uint32_t>(aheads_.size());
    r.aheads = static_cast<std::uint32_t>(e.ahead.size());
    aheads_.insert(aheads_.end(), e.ahead.begin(), e.ahead.end());
  }
  if (rc != SQLITE_DONE) {
    names_.clear();
    rows_.clear();
    aheads_.clear();
    return false;
  }
  // The scan is all this reader reads from now on.
  sqlite3_reset(q);
  std::size_t n = 1;
  while (n < 2 * rows_.size()) n *= 2;
  slots_.assign(n, 0);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    std::uint64_t h = std::hash<std::string_view>()(
        std::string_view(names_).substr(rows_[i].name, rows_[i].size));
    std::size_t at = h & (n - 1);
    while (slots_[at] != 0) at = (at + 1) & (n - 1);
    slots_[at] = (h & kHashBits) | (i + 1);
  }
  loaded_ = true;
  return true;
}

std::optional<recordEntry> recordReader::findLoaded(
    std::string_view rel) const {
  std::uint64_t h = std::hash<std::string_view>()(rel);
  std::size_t mask = slots_.size() - 1;
  for (std::size_t at = h & mask; slots_[at] != 0; at = (at + 1) & mask) {
    if ((slots_[at] & kHashBits) != (h & kHashBits)) continue;
    const loadedRow& r = rows_[(slots_[at] & ~kHashBits) - 1];
    if (std::string_view(names_).substr(r.name, r.size) != rel) continue;
    recordEntry e;
    if (r.placed) e.placed = r.content;
    if (r.stamped) e.stamp = r.stamp;
    e.ahead.assign(aheads_.begin() + r.ahead,
                   aheads_.begin() + r.ahead + r.aheads);
    return e;
  }
  return std::nullopt;
}

void recordReader::failed() {
  query_.reset();
  // A damaged database is closed and set aside, its transaction with it.
  stateStore* store = reading_.release();
  if (store != nullptr) store->reading_ = false;
  if (!store_->recover() && store != nullptr) endRead()(store);
}

void recordReader::endRead::operator()(stateStore* s) const {
  sqlite3* db = s->db_.get();
  s->reading_ = false;
  if (db == nullptr || sqlite3_get_autocommit(db) != 0) return;
  // Nothing was written in it: a commit that fails can only roll back.
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

result<> stateStore::writeEntries(std::string_view service, std::string_view os,
                                  const std::vector<entryChange>& changes,
                                  bool durable) {
  if (!db_) return fail("no state database");
  // Its transaction would take these rows in and never commit them.
  if (reading_) return fail("the record is written while a reader is open");
  sqlite3* db = db_.get();
  if (durable) {
    if (auto s = exec(db, "PRAGMA synchronous=FULL"); !s)
      return std::unexpected(failure("write"));
  }
  struct normal {
    sqlite3* db;
    bool on;
    ~normal() {
      if (on)
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr,
                     nullptr);
    }
  } restore{db, durable};
  // Nested in the import's transaction, when there is one.
  bool outer = sqlite3_get_autocommit(db) == 0;
  transaction t(db);
  if (!outer) {
    if (auto b = t.begin(); !b) return std::unexpected(failure("write"));
  }
  auto id = systemId(service, os, true);
  if (!id) return std::unexpected(id.error());
  if (auto recorded = markRecorded(db, *id); !recorded)
    return std::unexpected(failure("write"));
  auto put = prepare(db,
                     "INSERT OR REPLACE INTO placed "
                     "(system, rel, digest, ahead, size, sec, nsec, ino, dev) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  auto drop = prepare(db, "DELETE FROM placed WHERE system=?1 AND rel=?2");
  if (!put || !drop) return std::unexpected(failure("write"));
  std::string ahead;
  for (const auto& [rel, entry] : changes) {
    sqlite3_stmt* s = entry ? put->get() : drop->get();
    sqlite3_bind_int64(s, 1, *id);
    bindText(s, 2, rel);
    if (entry) {
      if (entry->placed) {
        sqlite3_bind_blob(s, 3, entry->placed->data(), 32, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(s, 3);
      }
      ahead.clear();
      for (const auto& a : entry->ahead)
        ahead.append(reinterpret_cast<const char*>(a.data()), 32);
      if (ahead.empty()) {
        sqlite3_bind_null(s, 4);
      } else {
        sqlite3_bind_blob(s, 4, ahead.data(), static_cast<int>(ahead.size()),
                          SQLITE_TRANSIENT);
      }
      const auto& st = entry->stamp;
      if (st && entry->placed && entry->ahead.empty()) {
        sqlite3_bind_int64(s, 5, static_cast<std::int64_t>(st->size));
        sqlite3_bind_int64(s, 6, st->sec);
        sqlite3_bind_int64(s, 7, st->nsec);
        sqlite3_bind_int64(s, 8, static_cast<std::int64_t>(st->ino));
        sqlite3_bind_int64(s, 9, static_cast<std::int64_t>(st->dev));
      } else {
        for (int i = 5; i <= 9; ++i) sqlite3_bind_null(s, i);
      }
    }
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return std::unexpected(failure("write"));
  }
  if (outer) return {};
  if (auto c = t.commit(); !c) return std::unexpected(failure("write"));
  return {};
}

result<stateStore::heldWrite> stateStore::holdWrites() {
  if (!db_) return fail("no state database");
  if (reading_) return fail("the record is written while a reader is open");
  if (sqlite3_get_autocommit(db_.get()) == 0)
    return fail("a transaction is open already");
  // With SQLite's 2 MB, 5,400 rows spread over a record of 20,000 spilled
  // pages to the log as they were written and wrote some twice, and the
  // commit then rewrote every frame from the first one written twice: 1.8
  // ms left for the commit, 2 ms more in all, than pages kept in memory and
  // each written once at flush() (the commit then takes 0.1 ms).
  if (auto c = exec(db_.get(), "PRAGMA cache_size=-16384"); !c)
    return std::unexpected(failure("write"));
  if (auto b = exec(db_.get(), "BEGIN IMMEDIATE"); !b)
    return std::unexpected(failure("write"));
  heldWrite held;
  held.store_ = this;
  return held;
}

stateStore::heldWrite& stateStore::heldWrite::operator=(
    heldWrite&& other) noexcept {
  if (this != &other) {
    rollBack();
    store_ = std::exchange(other.store_, nullptr);
    marked_ = std::exchange(other.marked_, false);
  }
  return *this;
}

stateStore::heldWrite::~heldWrite() { rollBack(); }

void stateStore::heldWrite::rollBack() {
  if (store_ == nullptr) return;
  sqlite3* db = store_->db_.get();
  store_ = nullptr;
  if (db != nullptr && sqlite3_get_autocommit(db) == 0)
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

result<> stateStore::heldWrite::mark() {
  if (store_ == nullptr) return fail("no state database");
  if (auto m = exec(store_->db_.get(), "SAVEPOINT marked"); !m)
    return std::unexpected(store_->failure("write"));
  marked_ = true;
  return {};
}

result<> stateStore::heldWrite::undoToMark() {
  if (store_ == nullptr) return fail("no state database");
  if (!marked_) return fail("no mark to return to");
  // ROLLBACK TO leaves the savepoint in place; RELEASE then folds it, now
  // empty, into the transaction.
  if (auto u = exec(store_->db_.get(),
                    "ROLLBACK TO marked; RELEASE marked");
      !u)
    return std::unexpected(store_->failure("write"));
  marked_ = false;
  return {};
}

result<> stateStore::heldWrite::flush() {
  if (store_ == nullptr) return fail("no state database");
  if (sqlite3_db_cacheflush(store_->db_.get()) != SQLITE_OK)
    return std::unexpected(store_->failure("write"));
  return {};
}

result<> stateStore::heldWrite::commit() {
  if (store_ == nullptr) return fail("no state database");
  // COMMIT ends the savepoint with the transaction.
  if (auto c = exec(store_->db_.get(), "COMMIT"); !c) {
    error e = store_->failure("write");
    rollBack();
    return std::unexpected(e);
  }
  store_ = nullptr;
  return {};
}

result<std::optional<std::vector<std::string>>> stateStore::packageInventory(
    std::string_view service, std::string_view os) {
  // nullopt and an empty list differ: without a systems row, or with its inventory flag at 0, no
  // list was kept; with the flag at 1 and no packages the result is an empty vector.
  std::optional<std::vector<std::string>> names;
  if (!db_) return names;
  auto q =
      prepare(db_.get(),
              "SELECT id, inventory FROM systems WHERE service=?1 AND os=?2");
  if (!q) return std::unexpected(failure("read"));
  bindText(q->get(), 1, service);
  bindText(q->get(), 2, os);
  int rc = sqlite3_step(q->get());
  if (rc == SQLITE_DONE) return names;
  if (rc != SQLITE_ROW) return std::unexpected(failure("read"));
  if (sqlite3_column_int(q->get(), 1) == 0) return names;
  std::int64_t id = sqlite3_column_int64(q->get(), 0);
  auto list = prepare(
      db_.get(), "SELECT name FROM packages WHERE system=?1 ORDER BY name");
  if (!list) return std::unexpected(failure("read"));
  sqlite3_bind_int64(list->get(), 1, id);
  names.emplace();
  while ((rc = sqlite3_step(list->get())) == SQLITE_ROW)
    names->emplace_back(columnText(list->get(), 0));
  if (rc != SQLITE_DONE) return std::unexpected(failure("read"));
  return names;
}

result<> stateStore::setPackageInventory(
    std::string_view service, std::string_view os,
    const std::vector<std::string>& names) {
  if (!db_) return fail("no state database");
  transaction t(db_.get());
  if (auto b = t.begin(); !b) return std::unexpected(failure("write"));
  auto existing = systemId(service, os, false);
  if (!existing) return std::unexpected(existing.error());
  auto id = systemId(service, os, true);
  if (!id) return std::unexpected(id.error());
  auto clear = prepare(db_.get(), "DELETE FROM packages WHERE system=?1");
  auto add =
      prepare(db_.get(),
              "INSERT OR IGNORE INTO packages (system, name) VALUES (?1, ?2)");
  // A row made for the inventory alone says so: an apply that ran only its
  // package step put no dotfile on record.
  auto mark = prepare(
      db_.get(), *existing == 0 || inventoryAlone(*existing)
                     ? "UPDATE systems SET inventory=2 WHERE id=?1"
                     : "UPDATE systems SET inventory=1 WHERE id=?1");
  if (!clear || !add || !mark) return std::unexpected(failure("write"));
  sqlite3_bind_int64(clear->get(), 1, *id);
  sqlite3_bind_int64(mark->get(), 1, *id);
  if (sqlite3_step(clear->get()) != SQLITE_DONE ||
      sqlite3_step(mark->get()) != SQLITE_DONE)
    return std::unexpected(failure("write"));
  for (const auto& name : names) {
    sqlite3_bind_int64(add->get(), 1, *id);
    bindText(add->get(), 2, name);
    int rc = sqlite3_step(add->get());
    sqlite3_reset(add->get());
    if (rc != SQLITE_DONE) return std::unexpected(failure("write"));
  }
  if (auto c = t.commit(); !c) return std::unexpected(failure("write"));
  return {};
}

result<std::int64_t> stateStore::addBackupRun(
    std::int64_t time, std::string_view service, std::string_view os,
    const std::vector<backupFile>& files) {
  if (!db_) return fail("no state database");
  transaction t(db_.get());
  if (auto b = t.begin(); !b) return std::unexpected(failure("write"));
  auto id = systemId(service, os, true);
  if (!id) return std::unexpected(id.error());
  auto run = prepare(db_.get(),
                     "INSERT INTO backup_runs (time, system) VALUES (?1, ?2)");
  // A path listed twice in one run keeps a single row, with the `created` of the later one.
  auto add = prepare(db_.get(),
                     "INSERT OR REPLACE INTO backup_files (run, path, created) "
                     "VALUES (?1, ?2, ?3)");
  if (!run || !add) return std::unexpected(failure("write"));
  sqlite3_bind_int64(run->get(), 1, time);
  sqlite3_bind_int64(run->get(), 2, *id);
  if (sqlite3_step(run->get()) != SQLITE_DONE)
    return std::unexpected(failure("write"));
  // Read right after the run's own insert, because systemId may have inserted a row before it and
  // changed this value.
  std::int64_t runId = sqlite3_last_insert_rowid(db_.get());
  for (const auto& f : files) {
    sqlite3_bind_int64(add->get(), 1, runId);
    bindText(add->get(), 2, f.path);
    sqlite3_bind_int(add->get(), 3, f.created ? 1 : 0);
    int rc = sqlite3_step(add->get());
    sqlite3_reset(add->get());
    if (rc != SQLITE_DONE) return std::unexpected(failure("write"));
  }
  if (auto c = t.commit(); !c) return std::unexpected(failure("write"));
  return runId;
}

result<std::vector<backupRun>> stateStore::backupRuns() {
  std::vector<backupRun> runs;
  if (!db_) return runs;
  auto q = prepare(db_.get(),
                   "SELECT r.id, r.time, s.service, s.os FROM backup_runs r "
                   "JOIN systems s ON s.id = r.system ORDER BY r.id");
  if (!q) return std::unexpected(failure("read"));
  int rc;
  while ((rc = sqlite3_step(q->get())) == SQLITE_ROW) {
    // The names are copied into strings here, as the views end with the next step.
    runs.push_back({sqlite3_column_int64(q->get(), 0),
                    sqlite3_column_int64(q->get(), 1),
                    std::string(columnText(q->get(), 2)),
                    std::string(columnText(q->get(), 3))});
  }
  if (rc != SQLITE_DONE) return std::unexpected(failure("read"));
  return runs;
}

result<std::vector<backupFile>> stateStore::backupFiles(std::int64_t id) {
  std::vector<backupFile> files;
  if (!db_) return files;
  auto q = prepare(
      db_.get(),
      "SELECT path, created FROM backup_files WHERE run=?1 ORDER BY path");
  if (!q) return std::unexpected(failure("read"));
  sqlite3_bind_int64(q->get(), 1, id);
  int rc;
  while ((rc = sqlite3_step(q->get())) == SQLITE_ROW)
    files.push_back({std::string(columnText(q->get(), 0)),
                     sqlite3_column_int(q->get(), 1) != 0});
  if (rc != SQLITE_DONE) return std::unexpected(failure("read"));
  return files;
}

result<> stateStore::forgetBackupRun(std::int64_t id) {
  if (!db_) return fail("no state database");
  transaction t(db_.get());
  if (auto b = t.begin(); !b) return std::unexpected(failure("write"));
  // The schema declares no foreign keys, so deleting the run would not remove its files; both go
  // in one transaction. The systems row stays, and an id not on record deletes nothing and still
  // succeeds.
  for (const char* sql : {"DELETE FROM backup_files WHERE run=?1",
                          "DELETE FROM backup_runs WHERE id=?1"}) {
    auto q = prepare(db_.get(), sql);
    if (!q) return std::unexpected(failure("write"));
    sqlite3_bind_int64(q->get(), 1, id);
    if (sqlite3_step(q->get()) != SQLITE_DONE)
      return std::unexpected(failure("write"));
  }
  if (auto c = t.commit(); !c) return std::unexpected(failure("write"));
  return {};
}

}  // namespace tovalin

namespace tovalin {
namespace {

// Its own table, not a column of systems: a row there would put an apply on
// record (known()) where none was. Not WITHOUT ROWID: its rows are large.
constexpr const char* kSnapshotTable = R"(
CREATE TABLE IF NOT EXISTS snapshots (
  service BLOB NOT NULL,
  os BLOB NOT NULL,
  etag BLOB NOT NULL,
  data BLOB NOT NULL,
  UNIQUE (service, os)
);
)";

}  // namespace

std::optional<stateStore::snapshotRow> stateStore::storedSnapshot(
    std::string_view service, std::string_view os) {
  if (!db_) return std::nullopt;
  // No table yet is no snapshot.
  auto q =
      prepare(db_.get(),
              "SELECT rowid, etag FROM snapshots WHERE service=?1 AND os=?2");
  if (!q) return std::nullopt;
  bindText(q->get(), 1, service);
  bindText(q->get(), 2, os);
  if (sqlite3_step(q->get()) != SQLITE_ROW) return std::nullopt;
  snapshotRow row{std::string(columnText(q->get(), 1)), {}};
  // The blob read straight into its string, while the statement (and so
  // its read transaction) is still open: as a column, SQLite put its
  // 1.7 MB together in a buffer of its own first, to be copied again.
  sqlite3_blob* b = nullptr;
  if (sqlite3_blob_open(db_.get(), "main", "snapshots", "data",
                        sqlite3_column_int64(q->get(), 0), 0,
                        &b) != SQLITE_OK) {
    sqlite3_blob_close(b);
    return std::nullopt;
  }
  int size = sqlite3_blob_bytes(b);
  int rc = SQLITE_OK;
  row.blob.resize_and_overwrite(static_cast<size_t>(size),
                                [&](char* p, size_t n) {
                                  rc = sqlite3_blob_read(b, p, size, 0);
                                  return n;
                                });
  sqlite3_blob_close(b);
  if (rc != SQLITE_OK) return std::nullopt;
  return row;
}

result<> stateStore::setSnapshot(std::string_view service, std::string_view os,
                                 std::string_view etag, std::string_view blob) {
  if (!db_) return fail("no state database");
  transaction t(db_.get());
  if (auto b = t.begin(); !b) return std::unexpected(failure("write"));
  if (auto made = exec(db_.get(), kSnapshotTable); !made)
    return std::unexpected(failure("write"));
  auto q = prepare(db_.get(),
                   "INSERT OR REPLACE INTO snapshots (service, os, etag, data) "
                   "VALUES (?1, ?2, ?3, ?4)");
  if (!q) return std::unexpected(failure("write"));
  bindText(q->get(), 1, service);
  bindText(q->get(), 2, os);
  bindText(q->get(), 3, etag);
  bindText(q->get(), 4, blob);
  if (sqlite3_step(q->get()) != SQLITE_DONE)
    return std::unexpected(failure("write"));
  if (auto c = t.commit(); !c) return std::unexpected(failure("write"));
  return {};
}

result<> stateStore::dropSnapshot(std::string_view service,
                                  std::string_view os) {
  if (!storedSnapshot(service, os)) return {};
  auto q = prepare(db_.get(),
                   "DELETE FROM snapshots WHERE service=?1 AND os=?2");
  if (!q) return std::unexpected(failure("write"));
  bindText(q->get(), 1, service);
  bindText(q->get(), 2, os);
  if (sqlite3_step(q->get()) != SQLITE_DONE)
    return std::unexpected(failure("write"));
  return {};
}

}  // namespace tovalin
