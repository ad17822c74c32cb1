/*
 * Exercises the state store against real SQLite files in a temporary state directory. The fixture
 * points XDG_STATE_HOME there, so each store a test opens through it reaches the same state.db,
 * and a second store sees just what the first committed. Tests therefore write through one
 * connection, then close it or open another to check what is really on record. Those about damage
 * and import plant files before opening, and compare the step lines on stderr word for word.
 */
#include "store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"
#include "record.h"

namespace tovalin {
namespace {

using testing::slurp;
using testing::stepLine;
using testing::writeFile;

// The SHA-256 of "abc" in hex, spelled out so that the import test can feed text and compare the
// result with a digest that contentDigest computed.
const std::string kAbcHex =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kEmptyHex =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Two different digests, so that an entry with its placed and ahead contents swapped does not
// compare equal.
const digest dAbc = contentDigest("abc");
const digest dEmpty = contentDigest("");

// GoogleTest builds a new fixture for each test, so state_ is a fresh directory and no database
// carries over from one test to the next.
class Store : public ::testing::Test {
 protected:
  // Must run before a store is opened, as the state directory is found through this variable.
  // setenv copies the value.
  void SetUp() override {
    ::setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
  }
  // Runs even after a failed ASSERT, so the variable does not outlive the test that set it.
  void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }
  std::string dir() const { return state_ / "tovalin"; }
  std::string db() const { return dir() + "/state.db"; }
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
  // absent store returned. The caller's next ASSERT on it, or on a write, then stops the test.
  stateStore open() {
    auto s = stateStore::open(true);
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : stateStore();
  }
  testing::tempDir state_;
};

TEST_F(Store, KeepsEntriesOfEachServiceAndSystemApart) {
  ::testing::internal::CaptureStderr();
  {
    // Scoped so that this connection is closed before the checks further down, which then read
    // what reached the file.
    stateStore s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(testing::modeOf(db()), 0600);
    EXPECT_EQ(s.known("s", "ubuntu"), false);
    // The ends of the ranges: SQLite's integers are signed 64-bit, so UINT64_MAX comes back right
    // only if the store converts it both ways without losing bits.
    const fileStamp far{UINT64_MAX, INT64_MIN, 999999999, UINT64_MAX, 0};
    // Names are bytes, not text: "\xff" is not valid UTF-8 and "" is empty, yet both must be kept
    // and found again.
    ASSERT_TRUE(s.writeEntries(
        "s", "ubuntu",
        {{"dot-a", recordEntry{dAbc, {}, far}},
         {"dot-\xff", recordEntry{std::nullopt, {dAbc, dEmpty}, std::nullopt}},
         {"", recordEntry{dEmpty, {}, std::nullopt}}},
        true));
    // An empty list of changes still puts the system on record, which known() confirms after the
    // reopening.
    ASSERT_TRUE(s.writeEntries("s", "macos", {}));
    ASSERT_TRUE(s.writeEntries(
        "t", "ubuntu", {{"dot-a", recordEntry{dEmpty, {}, std::nullopt}}}));
  }
  stateStore s = open();
  EXPECT_EQ(s.known("s", "macos"), true);
  EXPECT_EQ(s.known("s", "omarchy"), false);
  auto all = s.entries("s", "ubuntu");
  ASSERT_TRUE(all);
  // Checked before the lookups below, since operator[] adds an entry for a name that is missing
  // and would change the count.
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)["dot-a"],
            (recordEntry{
                dAbc,
                {},
                fileStamp{UINT64_MAX, INT64_MIN, 999999999, UINT64_MAX, 0}}));
  EXPECT_EQ((*all)["dot-\xff"],
            (recordEntry{std::nullopt, {dAbc, dEmpty}, std::nullopt}));
  EXPECT_EQ((*all)[""], (recordEntry{dEmpty, {}, std::nullopt}));
  EXPECT_EQ(s.entries("t", "ubuntu")->at("dot-a").placed, dEmpty);
  // A drop, and a replaced entry.
  ASSERT_TRUE(s.writeEntries(
      "s", "ubuntu",
      {{"dot-a", std::nullopt}, {"", recordEntry{dAbc, {}, std::nullopt}}}));
  all = s.entries("s", "ubuntu");
  // Three entries less the dropped "dot-a"; "" was replaced in place.
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("").placed, dAbc);
  // Covers both openings and every write above: none of them may print a step line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Store, AReaderFindsEntriesInAnyOrder) {
  stateStore s = open();
  std::vector<stateStore::entryChange> rows;
  for (const char* rel : {"a", "a/b", "a/c", "b", "c/d", "m/0", "m/1", "m/2",
                          "m/3", "m/4", "m/5", "z"})
    rows.emplace_back(rel, recordEntry{contentDigest(rel), {}, std::nullopt});
  ASSERT_TRUE(s.writeEntries("s", "ubuntu", rows));
  {
    // The scope ends the reader, and with it the read transaction, before the write that has to
    // succeed.
    recordReader r = s.reader("s", "ubuntu");
    // In order with gaps, then back, then far ahead (sought, not walked
    // to), past the end, and back again.
    const std::pair<const char*, bool> asked[] = {
        {"a", true},   {"a-", false}, {"a/c", true}, {"c/d", true},
        {"a/b", true}, {"b", true},   {"m/4", true}, {"m/40", false},
        {"m/5", true}, {"zz", false}, {"z", true},   {"0", false},
        {"a", true},   {"m/3", true}, {"m/2", true},
    };
    // '-' is 0x2d and '/' is 0x2f, so "a-" falls between "a" and "a/b". The names rise as far as
    // "c/d"; "a/b" is the first step back, where the reader has to stop reading in step and load
    // all the entries. "m/40" then misses between two rows, "zz" after the last and "0" before the
    // first.
    for (const auto& [rel, found] : asked) {
      auto e = r.find(rel);
      ASSERT_EQ(e.has_value(), found) << rel;
      if (found) {
        // Each entry's digest is that of its own name, so a neighbour's row returned by mistake
        // would not match.
        EXPECT_EQ(e->placed, contentDigest(rel)) << rel;
      }
    }
    // Its transaction would swallow the write.
    EXPECT_FALSE(s.writeEntries("s", "ubuntu", {{"b", std::nullopt}}));
  }
  // Once the reader is gone, a write is committed: another connection sees it.
  ASSERT_TRUE(s.writeEntries("s", "ubuntu", {{"b", std::nullopt}}));
  {
    auto other = stateStore::openAt(db());
    ASSERT_TRUE(other) << other.error().message;
    // The reader is a temporary that dies at the end of the statement, so its transaction is over
    // before the next line starts one.
    EXPECT_FALSE(other->reader("s", "ubuntu").find("b"));
    EXPECT_TRUE(other->reader("s", "ubuntu").find("c/d"));
  }
  // Declared after the store and so destroyed before it, as a reader is valid only while its store
  // is.
  recordReader none = s.reader("s", "macos");
  EXPECT_FALSE(none.find("a"));
  EXPECT_FALSE(stateStore().reader("s", "ubuntu").find("a"));
}

// Out of order the reader answers from one scan of the whole table: every
// entry must come back whole, stamps and digests written ahead included,
// whatever order and however often the names are asked.
TEST_F(Store, AReaderOutOfOrderGivesWhatItGivesInOrder) {
  stateStore s = open();
  std::vector<stateStore::entryChange> rows;
  std::vector<std::string> rels;
  // Mixes the shapes an entry can have. For i = 3 it is placed and stamped; for 5, placed with two
  // digests ahead; for 0, ahead only; for 11, wholly empty, yet still a row to be found. The i % 7
  // folders make the order of insertion differ from byte order.
  for (int i = 0; i < 300; ++i) {
    std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    recordEntry e{contentDigest(rel), {}, std::nullopt};
    // A stamp is kept only for a placed digest with none written ahead.
    if (i % 5 == 0) e.ahead = {contentDigest(rel + "+"), dEmpty};
    if (i % 11 == 0) e.placed.reset();
    if (i % 3 == 0 && e.placed && e.ahead.empty())
      e.stamp = fileStamp{std::uint64_t(i), i, i + 1, 7, 8};
    rows.emplace_back(rel, e);
    rels.push_back(rel);
  }
  rows.emplace_back("", recordEntry{dAbc, {}, std::nullopt});
  rels.push_back("");
  ASSERT_TRUE(s.writeEntries("s", "ubuntu", rows));
  // The same name under another system, with an empty entry: a scan that did not keep to its own
  // system would mix it in.
  ASSERT_TRUE(s.writeEntries("s", "macos", {{"d0/f0", recordEntry{}}}));
  std::map<std::string, std::optional<recordEntry>> want;
  {
    // std::string compares chars as unsigned bytes, which is the store's order, so this pass stays
    // in step. Its answers are checked against what was written, then serve as the reference for
    // the other orders.
    std::vector<std::string> sorted = rels;
    std::sort(sorted.begin(), sorted.end());
    recordReader r = s.reader("s", "ubuntu");
    for (const auto& rel : sorted) want[rel] = r.find(rel);
  }
  for (const auto& [rel, entry] : rows) {
    ASSERT_TRUE(want[rel]) << rel;
    EXPECT_EQ(*want[rel], *entry) << rel;
  }
  // Names that are not there, before, between and after the table's.
  for (const char* missing : {"-", "d0", "d3/f", "d6/f299x", "zz"})
    want[missing] = std::nullopt;
  // The map yields its keys in byte order: 300 files, the empty name and the five missing ones,
  // 306 in all.
  std::vector<std::string> asked;
  for (const auto& [rel, entry] : want) asked.push_back(rel);
  const std::pair<const char*, std::vector<std::string>> orders[] = {
      {"backwards", {asked.rbegin(), asked.rend()}},
      {"the last first, then from the start",
       [&] {
         std::vector<std::string> v{asked.back()};
         v.insert(v.end(), asked.begin(), asked.end());
         return v;
       }()},
      {"each twice, far ahead and far behind in turn",
       [&] {
         std::vector<std::string> v;
         // With 306 names, i runs from 0 to 152 and its mirror from 305 down to 153, so the two
         // ends meet and no name is left out.
         for (size_t i = 0; i < asked.size() / 2; ++i) {
           v.push_back(asked[i]);
           v.push_back(asked[asked.size() - 1 - i]);
           v.push_back(asked[i]);
         }
         return v;
       }()},
  };
  for (const auto& [order, names] : orders) {
    // A new reader for each order, because one that has loaded its entries answers from them from
    // then on and would no longer go through the switch.
    recordReader r = s.reader("s", "ubuntu");
    for (const auto& rel : names)
      ASSERT_EQ(r.find(rel), want[rel]) << order << ": " << rel;
  }
}

// A snapshot comes back byte for byte, however large, per service and
// system, until it is replaced or dropped.
TEST_F(Store, KeepsASnapshotPerServiceAndSystem) {
  stateStore s = open();
  EXPECT_FALSE(s.storedSnapshot("s", "ubuntu"));
  std::string large;
  // As 7 is odd, i * 7 runs through all 256 byte values, zero included, so a blob handled as a C
  // string would be cut short.
  for (int i = 0; i < 300'000; ++i) large.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(s.setSnapshot("s", "ubuntu", "\"a\"", large));
  // An empty blob is still a snapshot: it has to come back as a row, not as nullopt.
  ASSERT_TRUE(s.setSnapshot("s", "macos", "\"b\"", ""));
  using kept = std::tuple<std::string, std::string, std::string>;
  for (const auto& [os, tag, blob] :
       {kept{"ubuntu", "\"a\"", large}, kept{"macos", "\"b\"", ""}}) {
    SCOPED_TRACE(os);
    auto row = s.storedSnapshot("s", os);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->etag, tag);
    EXPECT_EQ(row->blob, blob);
  }
  ASSERT_TRUE(s.setSnapshot("s", "ubuntu", "\"c\"", "abc"));
  // Three bytes take the place of 300,000, with nothing of the longer blob left behind.
  EXPECT_EQ(s.storedSnapshot("s", "ubuntu")->blob, "abc");
  ASSERT_TRUE(s.dropSnapshot("s", "ubuntu"));
  EXPECT_FALSE(s.storedSnapshot("s", "ubuntu"));
  EXPECT_TRUE(s.storedSnapshot("s", "macos"));
}

TEST_F(Store, AReadOnlyOpenOfNothingMakesNothing) {
  auto s = stateStore::open(false);
  ASSERT_TRUE(s);
  // Two separate answers: the opening itself succeeded, and the store it gave is absent.
  EXPECT_FALSE(*s);
  EXPECT_EQ(slurp(db()), "<missing>");
  ::unsetenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  // Copied before HOME is unset, since the pointer from getenv need not stay valid after that.
  std::string saved = home != nullptr ? home : "";
  ::unsetenv("HOME");
  auto homeless = stateStore::open(true);
  // Put back before the assertions, as a failing ASSERT leaves the test at once and later tests
  // would run without HOME.
  if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().message, "$HOME is not defined");
}

TEST_F(Store, ImportsAnOldRecordOnceAndRemovesIt) {
  const std::string legacy = dir() + "/applied.json";
  // A stamp is listed as size, seconds, nanoseconds, inode and device. "dot-b" has one too, but
  // with two digests it must lose it on import, and "macos" has no dotfiles at all.
  writeFile(legacy,
            "{\"format\":1,\"placed\":{\"s\":{\"ubuntu\":{"
            "\"dot-a\":[\"" +
                kAbcHex +
                "\"],"
                "\"dot-b\":[\"" +
                kEmptyHex + "\",\"" + kAbcHex +
                "\"]},"
                "\"macos\":{}}},"
                "\"stamps\":{\"s\":{\"ubuntu\":{\"dot-a\":[3,-5,7,12,34],"
                "\"dot-b\":[1,2,3,4,5]}}}}",
            0600);
  ::testing::internal::CaptureStderr();
  stateStore s = open();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Were the old file still there, a later opening could import it again over newer entries.
  EXPECT_EQ(slurp(legacy), "<missing>");
  auto all = s.entries("s", "ubuntu");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("dot-a"),
            (recordEntry{dAbc, {}, fileStamp{3, -5, 7, 12, 34}}));
  // An apply was under way: the earlier digest is what it left, the later
  // one what it wrote ahead, and neither has a stamp.
  EXPECT_EQ(all->at("dot-b"), (recordEntry{dEmpty, {dAbc}, std::nullopt}));
  // A system listed without dotfiles still counts as one that was applied.
  EXPECT_EQ(s.known("s", "macos"), true);
}

TEST_F(Store, ADamagedOldRecordIsSetAsideAndAbsent) {
  const std::string legacy = dir() + "/applied.json";
  // JSON that breaks off in the middle, as a file cut short would.
  writeFile(legacy, "{\"format\":1,\"placed\":", 0600);
  ::testing::internal::CaptureStderr();
  stateStore s = open();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            stepLine("apply record unreadable: " + legacy +
                     ": not valid JSON \u2014 set aside as "
                     "applied.json.damaged, treated as absent"));
  // The bytes are moved aside unchanged, so whatever they held can still be looked at.
  EXPECT_EQ(slurp(legacy + ".damaged"), "{\"format\":1,\"placed\":");
  EXPECT_EQ(s.known("s", "ubuntu"), false);
}

TEST_F(Store, ADamagedDatabaseIsSetAsideNeverDeleted) {
  const std::string notADatabase(8192, 'x');
  struct row {
    std::string name;
    std::string bytes;  // the database file's
    std::string cause;
  };
  // A database of a later layout is one this build cannot read either.
  std::string later;
  {
    stateStore s = open();
    ASSERT_TRUE(s.writeEntries("s", "ubuntu",
                               {{"a", recordEntry{dAbc, {}, std::nullopt}}}));
  }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, stateStore::closer> owned(raw);
    // user_version is a number SQLite keeps in the database header for the application's use; the
    // store reads its format from it.
    ASSERT_EQ(
        sqlite3_exec(raw, "PRAGMA user_version=7", nullptr, nullptr, nullptr),
        SQLITE_OK);
  }
  // Read only after the connection above is closed: in WAL mode the last one to close moves the
  // log into the main file, so the copy holds the changed version.
  later = slurp(db());
  const row rows[] = {
      {"not a database", notADatabase, "file is not a database"},
      {"a later format", later, "unknown format 7"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The log and shared-memory files removed next belong to the database overwritten here, not to
    // these bytes.
    writeFile(db(), r.bytes, 0600);
    ::unlink((db() + "-wal").c_str());
    ::unlink((db() + "-shm").c_str());
    ++n;
    // In the second round "state.db.damaged" is already taken by the first, so the name gets a
    // number rather than replacing it.
    std::string aside = n == 1 ? "state.db.damaged" : "state.db.damaged-2";
    ::testing::internal::CaptureStderr();
    {
      stateStore s = open();
      ASSERT_TRUE(s);
      // The database of the later format did have an entry for this system, so false shows that
      // nothing was carried over from it.
      EXPECT_EQ(s.known("s", "ubuntu"), false);
      ASSERT_TRUE(s.writeEntries("s", "ubuntu", {}));
    }
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        stepLine("apply record unreadable: " + db() + ": " + r.cause +
                 " \u2014 set aside as " + aside + ", treated as absent"));
    EXPECT_EQ(slurp(dir() + "/" + aside), r.bytes);
    // The new one is whole.
    EXPECT_EQ(open().known("s", "ubuntu"), true);
  }
}

// Writes held for a later verdict: another reader never sees them before
// the commit, flushed to the log or not; a mark takes back only what
// followed it; a hold dropped, or a process that ends holding one, leaves
// the record as it was.
TEST_F(Store, HeldWritesAreOnRecordOnlyOnceCommitted) {
  const std::vector<stateStore::entryChange> first = {
      {"a", recordEntry{dAbc, {}, std::nullopt}},
      {"b", recordEntry{dAbc, {}, std::nullopt}}};
  stateStore s = open();
  ASSERT_TRUE(s.writeEntries("s", "ubuntu", first));
  // A second connection to the same file, which sees only what the first has committed.
  stateStore other = open();
  auto entriesOf = [](stateStore& store) {
    auto all = store.entries("s", "ubuntu");
    EXPECT_TRUE(all);
    return std::map<std::string, recordEntry>(all->begin(), all->end());
  };
  const auto before = entriesOf(other);
  const recordEntry stamped{dAbc, {}, fileStamp{3, 4, 5, 6, 7}};
  const recordEntry sent{dEmpty, {}, std::nullopt};
  {
    auto held = s.holdWrites();
    ASSERT_TRUE(held) << held.error().message;
    // One hold at a time.
    EXPECT_FALSE(s.holdWrites());
    // Written before the mark, so it survives undoToMark(); "a" and "c", written after it, do not.
    // The commit thus leaves the old "a", the stamped "b" and no "c".
    ASSERT_TRUE(s.writeEntries("s", "ubuntu", {{"b", stamped}}));
    ASSERT_TRUE(held->mark());
    ASSERT_TRUE(s.writeEntries("s", "ubuntu", {{"a", sent}, {"c", sent}}));
    ASSERT_TRUE(held->flush());
    EXPECT_EQ(entriesOf(other), before);
    ASSERT_TRUE(held->undoToMark());
    ASSERT_TRUE(held->commit());
  }
  auto now = entriesOf(other);
  EXPECT_EQ(now, (std::map<std::string, recordEntry>{
                     {"a", first[0].second.value()}, {"b", stamped}}));
  {
    // Goes out of scope flushed but not committed, which must leave the record as it was.
    auto held = s.holdWrites();
    ASSERT_TRUE(held);
    ASSERT_TRUE(s.writeEntries("s", "ubuntu", {{"a", sent}}));
    ASSERT_TRUE(held->flush());
  }
  EXPECT_EQ(entriesOf(other), now);
  {
    auto held = s.holdWrites();
    ASSERT_TRUE(held);
    ASSERT_TRUE(s.writeEntries("s", "ubuntu", {{"a", sent}}));
    ASSERT_TRUE(held->commit());
  }
  now["a"] = sent;
  EXPECT_EQ(entriesOf(other), now);

  // A process killed with its hold flushed to the log and not committed,
  // the only one with the database open: the next opener recovers the log.
  s = stateStore();
  // Both connections are closed before the fork, because SQLite does not allow an open one to be
  // carried into a child process.
  other = stateStore();
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto mine = stateStore::open(true);
    // The exit codes tell the parent which step failed: 2 for the opening, 3 for the hold, the
    // write or the flush. _exit also keeps the child from running the parent's test cleanup.
    if (!mine) ::_exit(2);
    auto held = mine->holdWrites();
    if (!held || !mine->writeEntries("s", "ubuntu", {{"a", stamped}, {"d", sent}}) ||
        !held->flush())
      ::_exit(3);
    ::_exit(0);  // no rollback, no close: as if killed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(::stat((db() + "-wal").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);  // the frames it flushed are in the log
  stateStore reopened = open();
  // SQLite ignores frames in the log that no commit follows, so neither the stamped "a" nor "d"
  // shows up.
  EXPECT_EQ(entriesOf(reopened), now);
  // And the store is whole for the next writer.
  ASSERT_TRUE(reopened.writeEntries("s", "ubuntu", {{"d", sent}}));
  now["d"] = sent;
  EXPECT_EQ(entriesOf(reopened), now);
}

TEST_F(Store, KeepsAPackageInventoryPerServiceAndSystem) {
  stateStore s = open();
  EXPECT_EQ(s.packageInventory("s", "ubuntu"), std::nullopt);
  ASSERT_TRUE(s.setPackageInventory("s", "ubuntu", {"git", "vim"}));
  // An empty inventory is kept as such and reads back as an empty list, whereas a system without
  // one gives nullopt.
  ASSERT_TRUE(s.setPackageInventory("s", "macos", {}));
  ASSERT_TRUE(s.setPackageInventory("t", "ubuntu", {"curl"}));
  EXPECT_EQ(s.packageInventory("s", "ubuntu"),
            (std::vector<std::string>{"git", "vim"}));
  EXPECT_EQ(s.packageInventory("s", "macos"), std::vector<std::string>{});
  ASSERT_TRUE(s.setPackageInventory("s", "ubuntu", {"cask:firefox", "git"}));
  EXPECT_EQ(s.packageInventory("s", "ubuntu"),
            (std::vector<std::string>{"cask:firefox", "git"}));
  EXPECT_EQ(s.packageInventory("t", "ubuntu"),
            std::vector<std::string>{"curl"});
  // The record of the same system is its own.
  EXPECT_TRUE(s.entries("s", "ubuntu")->empty());
  EXPECT_EQ(stateStore().packageInventory("s", "ubuntu"), std::nullopt);
}

TEST_F(Store, AnInventoryAloneIsNoApplyOnRecord) {
  stateStore s = open();
  ASSERT_TRUE(s.setPackageInventory("s", "ubuntu", {"git"}));
  // The second call finds the row that the first one made, and must not turn it into a record of
  // an apply.
  ASSERT_TRUE(s.setPackageInventory("s", "ubuntu", {"git", "vim"}));
  EXPECT_EQ(s.known("s", "ubuntu"), false);
  // Dotfiles on record make it known, and a later inventory leaves it so.
  ASSERT_TRUE(s.writeEntries("s", "ubuntu", {}));
  EXPECT_EQ(s.known("s", "ubuntu"), true);
  ASSERT_TRUE(s.setPackageInventory("s", "ubuntu", {"git"}));
  EXPECT_EQ(s.known("s", "ubuntu"), true);
  // The other way round: a record, then an inventory.
  ASSERT_TRUE(s.writeEntries("s", "macos", {}));
  ASSERT_TRUE(s.setPackageInventory("s", "macos", {"git"}));
  EXPECT_EQ(s.known("s", "macos"), true);
  EXPECT_EQ(s.packageInventory("s", "ubuntu"), std::vector<std::string>{"git"});
}

TEST_F(Store, IndexesTheBackupHistory) {
  stateStore s = open();
  EXPECT_EQ(s.backupRuns(), std::vector<backupRun>{});
  // Given out of order on purpose: backupFiles() must return ".bashrc" before ".vimrc", each still
  // with its own created flag.
  auto first = s.addBackupRun(1700000000, "s", "ubuntu",
                              {{"/h/.vimrc", false}, {"/h/.bashrc", true}});
  auto second = s.addBackupRun(1700000100, "t", "macos", {});
  ASSERT_TRUE(first && second);
  EXPECT_LT(*first, *second);
  EXPECT_EQ(s.backupRuns(),
            (std::vector<backupRun>{{*first, 1700000000, "s", "ubuntu"},
                                    {*second, 1700000100, "t", "macos"}}));
  EXPECT_EQ(
      s.backupFiles(*first),
      (std::vector<backupFile>{{"/h/.bashrc", true}, {"/h/.vimrc", false}}));
  EXPECT_EQ(s.backupFiles(*second), std::vector<backupFile>{});
  ASSERT_TRUE(s.forgetBackupRun(*first));
  EXPECT_EQ(s.backupRuns(),
            (std::vector<backupRun>{{*second, 1700000100, "t", "macos"}}));
  // A forgotten run reads like an id that never existed: an empty list, not an error.
  EXPECT_EQ(s.backupFiles(*first), std::vector<backupFile>{});
}

}  // namespace
}  // namespace tovalin
