#include "changes.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "console.h"
#include "dotfiles.h"
#include "files.h"
#include "spellings.h"
#include "state.h"
#include "text.h"

namespace tovalin {
namespace {

constexpr std::string_view kPrefix = "dotfiles/";
// Comparing threads beside the calling one when a snapshot stands in for
// the payload, with no inflating for them to wait on. They are busy, not
// waiting: the stats and reads are the kernel's time. 20,000 dotfiles,
// one in ten edited, on 15 cores shared with other builds (whole `capture
// -n`, ms, medians of 41, interleaved, load average 4): 49.5 with four,
// 42.0 with eight, 40.1 with twelve at more CPU; with the machine
// saturated, four and eight were even.
constexpr unsigned kSnapshotWorkers = 8;

// A tracked dotfile waiting to be compared: its place in the archive, its
// path below "dotfiles/", where the repository's contents are in its batch
// and what the record has of it.
struct tracked {
  size_t index;
  std::string rel;
  size_t at = 0, size = 0;
  std::optional<recordEntry> applied;
  // From a snapshot: the digest of the repository's contents (their size is
  // `size`), which are not at hand.
  const digest* known = nullptr;
  // From a snapshot: the name, in its blob, in place of `rel`. A copy made
  // on the thread that hands the dotfiles out and freed on the one that
  // compares them takes the first one's heap lock: the comparing threads
  // waited for it, more than for anything else.
  std::string_view name = {};
};

// A local copy found changed, with the archive place of the dotfile that
// found it, so that a later duplicate still wins whoever compared it.
struct found {
  size_t index;
  changedDotfile change;
  bool tooLarge = false;  // over kMaxEntryBytes, so nothing is kept
};
using foundMap = std::map<std::string, found>;

// What every comparing thread needs to know besides the home directory.
struct compareRules {
  // What apply last left; used by one thread at a time (the pipeline's
  // recordLock_).
  recordReader* record = nullptr;
  bool keepRepository = false;
  // When given, gets every tracked dotfile, its digest set once compared.
  snapshotWriter* snapshot = nullptr;
  // When given, each changed copy is looked through for secrets with this
  // token as it is found.
  std::optional<std::string_view> secretsToken = std::nullopt;
};

// The repository's copy of a tracked dotfile: its contents, or from a
// snapshot their size and digest alone. The digest is worked out once, the
// first time it is asked for.
class repoCopy {
 public:
  explicit repoCopy(std::string_view data)
      : data_(data), size_(data.size()), whole_(true) {}
  repoCopy(const digest& known, std::uint64_t size)
      : known_(known), size_(size), whole_(false) {}

  std::uint64_t size() const { return size_; }
  std::string_view data() const { return data_; }
  const digest& sha() {
    if (!known_) known_ = contentDigest(data_);
    return *known_;
  }
  // Whether `local` holds the same bytes. Where that takes its digest,
  // `localSha` gets it, for the caller not to work it out again.
  bool equals(std::string_view local, std::optional<digest>& localSha) {
    if (local.size() != size_) return false;
    if (whole_) return local == data_;
    localSha = contentDigest(local);
    return *localSha == sha();
  }

 private:
  std::string_view data_;
  std::optional<digest> known_;
  std::uint64_t size_;
  bool whole_;
};

// Which side changed a dotfile whose local copy `local` differs from the
// repository's `repository`, by the record's entry for it (`localSha`, its
// digest when already known). What an apply only wrote ahead counts only
// where the file is seen holding it: the repository holding it says
// nothing of this machine.
changedSide sideOf(const std::optional<recordEntry>& applied,
                   std::string_view local,
                   const std::optional<digest>& localSha,
                   repoCopy& repository) {
  if (!applied) return changedSide::unknown;
  if (holdsApplied(*applied, localSha ? *localSha : contentDigest(local)))
    return changedSide::repository;
  if (!applied->placed) return changedSide::unknown;
  return *applied->placed == repository.sha() ? changedSide::here
                                              : changedSide::both;
}

// Compares tracked dotfiles with their local copies, one at a time. Each
// thread has its own: a reader keeps the directories it opened.
class dotfileDiff {
 public:
  dotfileDiff(std::string_view home, const compareRules& rules)
      : home_(home), rules_(rules) {}

  void compare(size_t index, std::string_view rel, repoCopy& data,
               const std::optional<recordEntry>& applied) {
    if (rules_.snapshot != nullptr) digests_.emplace_back(index, data.sha());
    auto dest = dotDest(home_, rel);
    if (!dest) return;
    // One lstat serves both questions below.
    struct stat st {};
    bool present = reader_->lstat(*dest, st) == 0;
    if (own_.covers(*dest, present ? &st : nullptr)) {
      skipped_.push_back(std::move(*dest));
      return;
    }
    if (present && stillApplied(applied, st, data)) return;
    // A copy over the payload's limit for a file differs from the
    // repository's, but could never be captured: it is not read whole.
    struct stat seen {};
    auto got = reader_->readUpTo(*dest, kMaxEntryBytes, &seen,
                                 present ? &st : nullptr);
    if (got && !*got) {
      changed_.insert_or_assign(std::string(rel), found{index, {}, true});
      return;
    }
    if (!got) return;
    std::optional<digest> localSha;
    if (data.equals(**got, localSha)) {
      learn(rel, applied, data, seen);
      return;
    }
    auto local = std::move(*got);
    if (local->size() > kMaxEntryBytes) {
      changed_.insert_or_assign(std::string(rel), found{index, {}, true});
      return;
    }
    changedDotfile change{sideOf(applied, *local, localSha, data),
                          std::move(*dest),
                          std::move(*local),
                          {},
                          data.sha()};
    if (rules_.keepRepository) change.repository = data.data();
    if (rules_.secretsToken)
      change.secrets = findSecrets(change.local, *rules_.secretsToken);
    changed_.insert_or_assign(std::string(rel),
                              found{index, std::move(change)});
  }

  // `t`, whose contents are in `bytes`.
  void compare(const tracked& t, const std::string& bytes) {
    repoCopy data = t.known != nullptr
                        ? repoCopy(*t.known, t.size)
                        : repoCopy(std::string_view(bytes).substr(t.at, t.size));
    compare(t.index, t.known != nullptr ? t.name : t.rel, data, t.applied);
  }

  // Whether the copy that lstat says `st` of is known, without reading it,
  // to equal the repository's `data`: it is as the last apply left it, and
  // what that apply left is `data`. One call instead of five for each
  // dotfile that nobody touched. A link in its place is read.
  bool stillApplied(const std::optional<recordEntry>& applied,
                    const struct stat& st, repoCopy& data) {
    if (!applied || !applied->stamp || applied->stamp->size != data.size() ||
        !S_ISREG(st.st_mode))
      return false;
    const digest* held = stampedDigest(*applied, st);
    return held != nullptr && data.sha() == *held;
  }

  // A copy read whole, found holding `data`, which is what the last apply
  // left (or wrote ahead, and so did place): stat said `seen` of it before
  // the read. Kept, the stamp spares the next comparison the read, as if
  // that apply had taken it.
  void learn(std::string_view rel, const std::optional<recordEntry>& applied,
             repoCopy& data, const struct stat& seen) {
    if (!applied) return;
    const digest& d = data.sha();
    fileStamp stamp = stampOf(seen);
    bool stamped = applied->placed == d && applied->ahead.empty() &&
                   applied->stamp == stamp;
    if (!holdsApplied(*applied, d) || stamped) return;
    learned_.insert_or_assign(
        std::string(rel),
        pendingStamp{d, stamp, std::chrono::steady_clock::now()});
  }

  // Moves the stamps this one learned into `into`, those that can be
  // trusted by `now`.
  void moveLearned(learnedStamps& into, const moment& now) {
    for (const auto& [rel, l] : learned_) {
      if (stampTrusted(l.stamp, l.seen, now))
        into.push_back({rel, l.content, l.stamp});
    }
    learned_.clear();
  }

  // Sets the digests this one worked out in `into`.
  void moveDigests(snapshotWriter& into) {
    for (const auto& [index, d] : digests_) into.setDigest(index, d);
    digests_.clear();
  }

  // Closes the directories this one kept open, once it compares no more:
  // each comparing thread does so for its own as it ends, rather than the
  // calling thread for all of them after the last batch, on the way of
  // the run's end.
  void closeReader() { reader_.reset(); }

  // Adds what this one found to `into`, and the tool's own files it left
  // alone to `skipped`.
  void mergeInto(foundMap& into, std::vector<std::string>& skipped) {
    for (auto& [rel, f] : changed_) {
      auto [it, added] = into.try_emplace(rel, std::move(f));
      if (!added && it->second.index < f.index) it->second = std::move(f);
    }
    changed_.clear();
    skipped.insert(skipped.end(), skipped_.begin(), skipped_.end());
    skipped_.clear();
  }

 private:
  std::string_view home_;
  const compareRules& rules_;
  std::optional<fileReader> reader_{std::in_place};
  ownFiles own_;
  foundMap changed_;
  std::vector<std::string> skipped_;
  struct pendingStamp {
    digest content;
    fileStamp stamp;
    // When the read that followed the stat had returned.
    std::chrono::steady_clock::time_point seen;
  };
  std::map<std::string, pendingStamp> learned_;
  std::vector<std::pair<size_t, digest>> digests_;  // for rules_.snapshot
};

// Reading the local copies is mostly time in the kernel, and inflating the
// payload is time in the inflater: with more cores they overlap. The payload
// is inflated on a thread of its own and read on the calling thread, which
// hands its dotfiles in batches to the threads that compare them; when they
// fall behind, the calling thread compares its next batch itself. The queue is bounded, so the payload's
// contents are still never all in memory.
class pipeline {
 public:
  // `workers`: the most comparing threads beside the calling one.
  pipeline(std::string_view home, const compareRules& rules,
           unsigned workers = kMaxWorkers)
      : home_(home), rules_(rules), own_(home, rules), spellings_(home) {
    unsigned want = threadsFor(workers);
    fileReader::reserveFor(want + 1);
    try {
      for (unsigned i = 0; i < want; ++i) {
        theirs_.push_back(std::make_unique<dotfileDiff>(home, rules));
        workers_.emplace_back([this, d = theirs_.back().get()] { work(*d); });
      }
    } catch (const std::system_error&) {
      // No more threads to be had: those started share the work.
    }
  }

  ~pipeline() { stop(); }

  // How many comparing threads it starts beside the calling one.
  static unsigned threadsFor(unsigned workers = kMaxWorkers) {
    unsigned cores = std::thread::hardware_concurrency();
    return cores < 2 ? 0 : std::min(cores - 1, workers);
  }

  void add(payloadFile& f) {
    if (!f.rel.starts_with(kPrefix)) return;
    tracked t{tracked_++, f.rel.substr(kPrefix.size()), 0, 0, {}};
    spellings_.add(t.rel);
    if (rules_.snapshot != nullptr)
      rules_.snapshot->add(t.rel, f.mode, f.data.size(), digest{});
    if (workers_.empty()) {
      if (rules_.record != nullptr) t.applied = rules_.record->find(t.rel);
      repoCopy data(f.data);
      own_.compare(t.index, t.rel, data, t.applied);
      return;
    }
    // Copied into the batch: the payload's reader then fills the same
    // buffer again for the next file, and the batches' buffers go round
    // (spare_), instead of a new allocation for each file, faulted in on
    // this thread and freed on another. Reading and handing out 20,000
    // dotfiles took 126 ms that way (medians), 115 ms so.
    if (batch_.bytes.capacity() == 0) batch_.bytes.reserve(kBatchBytes);
    t.at = batch_.bytes.size();
    t.size = f.data.size();
    batch_.bytes += f.data;
    batch_.files.push_back(std::move(t));
    if (batch_.files.size() >= kBatchFiles || batch_.bytes.size() >= kBatchBytes)
      send();
  }

  // The dotfile `e` of a snapshot, the `index`th of its payload, handed
  // out in any order; note() is to be called for every one, in the
  // payload's order.
  void add(const snapshotEntry& e, size_t index,
           std::optional<recordEntry> applied) {
    ++tracked_;
    tracked t{index, {}, 0, e.size, std::move(applied), e.content, e.rel};
    if (workers_.empty()) {
      own_.compare(t, batch_.bytes);
      return;
    }
    batch_.files.push_back(std::move(t));
    if (batch_.files.size() >= kSnapshotBatchFiles) send();
  }
  void note(std::string_view rel) { spellings_.add(rel); }

  // Compares on the calling thread what is still queued, rather than
  // waiting for it.
  void help() {
    send();
    while (auto next = take(false)) {
      lookUp(*next);
      for (const auto& t : next->files) own_.compare(t, next->bytes);
      done(*next);
    }
  }

  // The changed dotfiles, once every tracked one has been compared; the
  // stamps learned on the way go to `learned` when given.
  dotfileChanges finish(learnedStamps* learned = nullptr) {
    help();
    stop();
    if (failure_) std::rethrow_exception(failure_);
    if (rules_.snapshot != nullptr) {
      own_.moveDigests(*rules_.snapshot);
      for (auto& t : theirs_) t->moveDigests(*rules_.snapshot);
    }
    foundMap all;
    std::vector<std::string> skipped;
    own_.mergeInto(all, skipped);
    for (auto& t : theirs_) t->mergeInto(all, skipped);
    if (learned != nullptr) {
      moment now = moment::now();
      own_.moveLearned(*learned, now);
      for (auto& t : theirs_) t->moveLearned(*learned, now);
    }
    size_t tracked = tracked_ - dropOtherSpellings(all, learned);
    std::sort(skipped.begin(), skipped.end());
    skipped.erase(std::unique(skipped.begin(), skipped.end()), skipped.end());
    std::string prefix = std::string(home_) + "/";
    for (std::string_view dest : skipped) {
      if (dest.starts_with(prefix)) dest.remove_prefix(prefix.size());
      step(fmt::format("dotfiles: not reading {} \u2014 it is tovalin's own",
                       escapeControls(dest)));
    }
    dotfileChanges changed;
    for (auto& [rel, f] : all) {
      // Sent as JSON, a name that is not UTF-8 would arrive as another one
      // (U+FFFD in place of each bad byte), and the next apply would put the
      // repository's copy back over the user's edit.
      if (!isUTF8(rel)) {
        step(fmt::format("dotfiles: {} is not valid UTF-8 \u2014 not captured",
                         quote(rel)));
      } else if (f.tooLarge) {
        step(fmt::format(
            "dotfiles: {} is larger than 32 MiB \u2014 not captured",
            quote(rel)));
      } else {
        changed.emplace(rel, std::move(f.change));
      }
    }
    if (tracked > 0) {
      step(fmt::format("dotfiles: {} changed of {} tracked", changed.size(),
                       tracked));
    }
    return changed;
  }

 private:
  // Of entries that land on one file, keeps what the one apply places
  // found and drops the others' findings and stamps, naming them in a step
  // line; how many it dropped.
  size_t dropOtherSpellings(foundMap& all, learnedStamps* learned) {
    size_t dropped = 0;
    for (const auto& g : spellings_.groups()) {
      step(spellings_.describe(g));
      for (const auto& rel : g.others) {
        all.erase(rel);
        if (learned != nullptr)
          std::erase_if(*learned, [&](const auto& l) { return l.rel == rel; });
        ++dropped;
      }
    }
    return dropped;
  }

  static constexpr size_t kBatchFiles = 64;
  // From a snapshot, where a batch is only names: larger, so that the
  // files of one directory mostly go to one thread, which opens it once.
  // 20,000 dotfiles in 426 directories: with 64, five threads opened 600
  // between them; with 256, nine open 388.
  static constexpr size_t kSnapshotBatchFiles = 256;
  static constexpr size_t kBatchBytes = size_t{512} << 10;
  static constexpr size_t kMaxQueuedBytes = size_t{8} << 20;
  // Comparing threads beside the calling one. 20,000 dotfiles, one in ten
  // edited, on 15 cores, the payload inflated on a thread of its own (whole
  // no-record capture, ms, medians of 7): 157 with one, 130 with two, 117
  // with three, 115 with four, 113 with six; in a second run 120 with two,
  // 109 with four, 110 with six or eight, at more CPU. Two were best while
  // the threads still waited on the descriptor table and the heap lock.
  static constexpr unsigned kMaxWorkers = 4;
  static constexpr size_t kSpareBuffers = 8;

  struct queued {
    std::vector<tracked> files;
    std::string bytes;  // the contents of files, one after another
  };

  void send() {
    if (batch_.files.empty()) return;
    queued next = std::move(batch_);
    batch_ = queued();
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        batch_.bytes = std::move(spare_.back());
        spare_.pop_back();
      }
      if (!spareFiles_.empty()) {
        batch_.files = std::move(spareFiles_.back());
        spareFiles_.pop_back();
      }
      if (queuedBytes_ < kMaxQueuedBytes) {
        queuedBytes_ += next.bytes.size();
        queue_.push_back(std::move(next));
        ready_.notify_one();
        return;
      }
    }
    lookUp(next);
    for (const auto& t : next.files) own_.compare(t, next.bytes);
    next.bytes.clear();
    batch_.bytes = std::move(next.bytes);
  }

  // The next queued batch; with `wait`, waits for one until the queue is
  // closed.
  std::optional<queued> take(bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    queued next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  }

  // The record's entries of a batch's dotfiles. Looked up by the thread
  // that compares them rather than by the one that inflates, which the
  // others wait for (20,000 lookups out of order are 25 ms), a batch at a
  // time: batches are taken in the payload's order, nearly always the
  // record's, so the record is still read mostly in step.
  void lookUp(queued& batch) {
    if (rules_.record == nullptr) return;
    std::lock_guard lock(recordLock_);
    for (auto& t : batch.files) t.applied = rules_.record->find(t.rel);
  }

  // Counts `batch` compared, keeping its buffers for another: a list
  // freed here would be given back to the heap of the thread that made it,
  // under that heap's lock.
  void done(queued& batch) {
    batch.files.clear();
    std::lock_guard lock(mutex_);
    queuedBytes_ -= batch.bytes.size();
    batch.bytes.clear();
    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(batch.bytes));
    if (spareFiles_.size() < kSpareBuffers)
      spareFiles_.push_back(std::move(batch.files));
  }

  // An exception must not leave the thread (that would end the process
  // without a word): it is handed to the calling thread, which rethrows it
  // once the worker is joined.
  void work(dotfileDiff& mine) {
    try {
      while (auto next = take(true)) {
        lookUp(*next);
        for (const auto& t : next->files) mine.compare(t, next->bytes);
        done(*next);
      }
      mine.closeReader();
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
  }

  // Ends the worker once the queue is empty. Safe to call more than once.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
  }

  std::string_view home_;
  const compareRules& rules_;
  dotfileDiff own_;  // used by the calling thread
  // One for each worker, read after they have ended.
  std::vector<std::unique_ptr<dotfileDiff>> theirs_;
  size_t tracked_ = 0;
  queued batch_;
  std::vector<std::string> spare_;  // buffers of batches compared
  std::vector<std::vector<tracked>> spareFiles_;  // and their lists
  std::mutex recordLock_;           // held while rules_.record is used
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<queued> queue_;
  size_t queuedBytes_ = 0;
  bool closed_ = false;
  std::exception_ptr failure_;  // set by a worker, read after they have ended
  spellingGroups spellings_;    // one thread at a time
};

}  // namespace

payloadDownload::payloadDownload(const client& c, std::string_view os,
                                 std::string_view etag)
    : bytes_(kMaxPayloadBytes) {
  // Room for the directories that the comparing threads keep open, made
  // now, while the process has one thread: grown under the download's
  // thread, the descriptor table waits for the kernel's grace period on
  // each doubling (24 of the 110 ms of a capture without a record).
  fileReader::reserveFor(pipeline::threadsFor() + 1);
  auto download = [this, &c, os = std::string(os), etag = std::string(etag)] {
    // Nothing may leave the thread; the reader learns of it from the end.
    try {
      answer_ = c.payloadIf(os, etag, bytes_);
    } catch (const std::exception& e) {
      answer_ = fail(fmt::format("payload download: {}", e.what()));
      bytes_.end(fail(fmt::format("payload download: {}", e.what())));
    } catch (...) {
      answer_ = fail("payload download failed");
      bytes_.end(fail("payload download failed"));
    }
  };
  try {
    fetcher_ = std::thread(download);
  } catch (const std::system_error&) {
    download();  // no thread to be had: one after the other
  }
}

payloadDownload::~payloadDownload() {
  if (fetcher_.joinable()) fetcher_.join();
}

result<client::payloadAnswer> payloadDownload::answer() {
  // A first byte means a 200, whose headers are all in: no need to wait for
  // the rest of the body.
  if (!bytes_.beyond(0).empty())
    return client::payloadAnswer{false, {}, strongETag(bytes_.tag())};
  // No byte and the end: the download is all but over, and what it came to
  // is set once the thread is done.
  if (fetcher_.joinable()) fetcher_.join();
  if (!answer_) return fail("payload download failed");
  return *answer_;
}

result<dotfileChanges> compareDotfiles(incomingBytes& bytes,
                                       recordReader* record,
                                       bool keepRepository,
                                       learnedStamps* learned,
                                       std::string* packageList,
                                       std::string* snapshot) {
  // HOME is looked at first but reported only after the payload was read,
  // so a broken payload is still the error the user sees.
  const char* home = std::getenv("HOME");
  bool homeless = home == nullptr || *home == '\0';
  if (homeless) {
    auto read = visitPayload(bytes, [](payloadFile&) {});
    if (!read) return std::unexpected(read.error());
    return fail("$HOME is not defined");
  }
  // Each file is compared as soon as it is read and then dropped: the
  // payload's contents are never all in memory.
  snapshotWriter writer;
  std::string packages;
  compareRules rules{record, keepRepository,
                     snapshot != nullptr ? &writer : nullptr};
  pipeline diff(home, rules);
  auto read = visitPayload(bytes, [&](payloadFile& f) {
    if (f.rel == "packages.txt") packages = f.data;
    diff.add(f);
  });
  if (!read) return std::unexpected(read.error());
  auto changed = diff.finish(learned);
  if (snapshot != nullptr) {
    writer.setPackages(packages);
    *snapshot = writer.finish();
  }
  if (packageList != nullptr) *packageList = std::move(packages);
  return changed;
}

result<dotfileChanges> compareSnapshot(
    const payloadSnapshot& snapshot, recordReader* record,
    learnedStamps* learned, std::string* packageList,
    std::optional<std::string_view> secretsToken) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
  // Handed out in byte order: the record is then read in step with its
  // table, on this thread while the others compare (looked up by them, a
  // batch at a time under one lock, they mostly waited for each other), and
  // each thread mostly meets directories it has met already.
  compareRules rules;
  // Looked through here, on the threads that read them, the changed copies
  // are not looked through again after the comparison, on four threads
  // while nothing else ran (2,000 edited dotfiles: 3 ms).
  rules.secretsToken = secretsToken;
  pipeline diff(home, rules, kSnapshotWorkers);
  // The spelling groups are noted on a thread of their own while this one
  // reads the record: both are on the way of every comparing thread's last
  // batch (20,000 dotfiles: 6 ms noting, 10 ms reading and handing out).
  std::exception_ptr noteFailure;
  auto noteAll = [&] {
    try {
      for (size_t i = 0; i < snapshot.size(); ++i)
        diff.note(snapshot.at(i).rel);
    } catch (...) {
      noteFailure = std::current_exception();
    }
  };
  std::thread noting;
  try {
    noting = std::thread(noteAll);
  } catch (const std::system_error&) {
    // No thread to be had: noted once the dotfiles are handed out.
  }
  std::exception_ptr handFailure;
  try {
    for (size_t k = 0; k < snapshot.size(); ++k) {
      size_t i = snapshot.inOrder(k);
      snapshotEntry e = snapshot.at(i);
      std::optional<recordEntry> applied;
      if (record != nullptr) applied = record->find(e.rel);
      diff.add(e, i, std::move(applied));
    }
    // The spelling groups are needed only once all is compared.
    diff.help();
  } catch (...) {
    handFailure = std::current_exception();
  }
  if (noting.joinable()) {
    noting.join();
  } else if (!handFailure) {
    noteAll();
  }
  if (handFailure) std::rethrow_exception(handFailure);
  if (noteFailure) std::rethrow_exception(noteFailure);
  auto changed = diff.finish(learned);
  if (packageList != nullptr) *packageList = snapshot.packages();
  return changed;
}

result<changedDotfiles> captureDotfiles(const client& c, std::string_view os) {
  payloadDownload download(c, os);
  auto found = compareDotfiles(download.bytes(), nullptr, false);
  if (!found) return std::unexpected(found.error());
  changedDotfiles changed;
  for (auto& [rel, f] : *found) changed.emplace(rel, std::move(f.local));
  return changed;
}

changedDotfiles diffDotfiles(std::vector<payloadFile> files,
                             std::string_view home) {
  compareRules rules;
  pipeline diff(home, rules);
  for (auto& f : files) diff.add(f);
  changedDotfiles changed;
  for (auto& [rel, f] : diff.finish()) changed.emplace(rel, std::move(f.local));
  return changed;
}

}  // namespace tovalin
