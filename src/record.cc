#include "record.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <utf8proc.h>

#include "console.h"
#include "files.h"
#include "json.h"
#include "pages.h"
#include "state.h"

namespace tovalin {
namespace {

constexpr int kFormat = 1;

bool validUTF8(std::string_view s) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    // Most names are ASCII: no call per character for those.
    if (*p < 0x80) {
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(p, left, &c);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

bool isDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char ch : s) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Builds the record as the parser reads the text, without nlohmann's
// document tree in between: for a record of 20,000 dotfiles the tree took
// 120 ms of every capture, diff and apply, this takes 66 (both mostly in
// page faults and the lexer). A syntax error is reported first, then the
// record's own checks in the order of the format, "placed" and "stamps";
// for a key given twice the later value counts, as in the tree.
class applyRecord::reader {
 public:
  using json = nlohmann::json;

  // The parse's verdict, once the whole text was read.
  result<applyRecord> verdict(bool parsed) {
    if (!parsed) return fail("not valid JSON");
    if (!isObject_) return fail("not a JSON object");
    if (!formatOk_) return fail("unknown format");
    if (!placedSeen_) return fail("no \"placed\" object");
    if (placedError_) return fail(placedError_);
    if (stampsError_) return fail(stampsError_);
    return std::move(record_);
  }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t n) {
    return number(n >= 0, static_cast<std::uint64_t>(n), n);
  }
  bool number_unsigned(json::number_unsigned_t n) {
    std::optional<std::int64_t> asSigned;
    if (n <= std::uint64_t{INT64_MAX}) asSigned = static_cast<std::int64_t>(n);
    return number(true, n, asSigned);
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return scalar();
  }
  bool string(json::string_t& v) {
    if (top() == frame::digests) {
      if (isDigest(v)) {
        list_->push_back(std::move(v));
      } else {
        placedWrong(kNotDigests);
      }
      return true;
    }
    return scalar();
  }
  bool binary(json::binary_t&) { return scalar(); }

  bool start_object(std::size_t) {
    switch (top()) {
      case frame::none:
        isObject_ = true;
        return push(frame::top);
      case frame::top:
        if (key_ == "placed") {
          startPlaced(true);
          return push(frame::services);
        }
        if (key_ == "stamps") {
          startStamps();
          return push(frame::stampServices);
        }
        if (key_ == "format") formatOk_ = false;
        return push(frame::skip);
      case frame::services:
        record_.placed_.erase(key_);
        base_ = key_;
        return push(frame::systems);
      case frame::systems:
        files_ = &record_.placed_[base_][key_];
        files_->clear();
        return push(frame::files);
      case frame::stampServices:
        record_.stamps_.erase(key_);
        base_ = key_;
        return push(frame::stampSystems);
      case frame::stampSystems:
        stamps_ = &record_.stamps_[base_][key_];
        stamps_->clear();
        return push(frame::stampFiles);
      default:
        wrongContainer();
        return push(frame::skip);
    }
  }

  bool start_array(std::size_t) {
    switch (top()) {
      case frame::files:
        list_ = &entry(*files_, std::move(key_));
        list_->clear();
        return push(frame::digests);
      case frame::stampFiles:
        rel_ = std::move(key_);
        numbers_.clear();
        stampOk_ = true;
        return push(frame::stamp);
      case frame::none:
        return push(frame::skip);
      case frame::top:
        if (key_ == "placed") startPlaced(false);
        if (key_ == "stamps") stampsNotObject();
        if (key_ == "format") formatOk_ = false;
        return push(frame::skip);
      default:
        wrongContainer();
        return push(frame::skip);
    }
  }

  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }

  bool end_object() {
    frames_.pop_back();
    return true;
  }

  bool end_array() {
    frame ended = top();
    frames_.pop_back();
    if (ended == frame::digests && list_->empty()) placedWrong(kNotDigests);
    if (ended == frame::stamp) {
      if (!stampOk_ || numbers_.size() != 5 ||
          numbers_[2].first >= 1000000000 || !numbers_[1].second) {
        stampsWrong(kNotStamp);
      } else {
        entry(*stamps_, std::move(rel_)) = {
            numbers_[0].first, *numbers_[1].second,
            static_cast<std::int64_t>(numbers_[2].first), numbers_[3].first,
            numbers_[4].first};
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class frame {
    none,  // outside the text's value
    top,
    // Within "placed": its object, a service's, a system's, a digest list.
    services,
    systems,
    files,
    digests,
    // Within "stamps": the same, down to one stamp's numbers.
    stampServices,
    stampSystems,
    stampFiles,
    stamp,
    skip,  // a value the record does not use
  };
  static constexpr const char* kNotDigests =
      "a dotfile's entry is not a list of digests";
  static constexpr const char* kNotStamp = "a dotfile's stamp is not one";
  static constexpr const char* kStampsNotObject = "\"stamps\" is not an object";

  frame top() const { return frames_.empty() ? frame::none : frames_.back(); }

  // The entry of `map` for `key`, made when missing. A record is written in
  // order, so each name usually goes after the last: there it is added
  // without a search, which for 40,000 long names was a fifth of reading.
  template <typename Map>
  static typename Map::mapped_type& entry(Map& map, std::string&& key) {
    if (map.empty() || std::prev(map.end())->first < key)
      return map
          .emplace_hint(map.end(), std::move(key), typename Map::mapped_type{})
          ->second;
    return map[std::move(key)];
  }
  bool push(frame f) {
    frames_.push_back(f);
    return true;
  }

  void startPlaced(bool isObject) {
    placedSeen_ = isObject;
    placedError_ = nullptr;
    record_.placed_.clear();
  }
  void startStamps() {
    stampsError_ = nullptr;
    record_.stamps_.clear();
  }
  void stampsNotObject() {
    startStamps();
    stampsWrong(kStampsNotObject);
  }
  void placedWrong(const char* why) {
    if (!placedError_) placedError_ = why;
  }
  void stampsWrong(const char* why) {
    if (!stampsError_) stampsError_ = why;
  }

  // A value where a container of the record belongs, or a container where a
  // value does.
  void wrongContainer() {
    switch (top()) {
      case frame::services:
        return placedWrong("a service's entry is not an object");
      case frame::systems:
        return placedWrong("a target system's entry is not an object");
      case frame::files:
      case frame::digests:
        return placedWrong(kNotDigests);
      case frame::stampServices:
        return stampsWrong("a service's stamps are not an object");
      case frame::stampSystems:
        return stampsWrong("a target system's stamps are not an object");
      case frame::stampFiles:
      case frame::stamp:
        stampOk_ = false;
        return stampsWrong(kNotStamp);
      default:
        return;
    }
  }

  bool scalar() {
    switch (top()) {
      case frame::none:
        return true;  // a text that is a lone value: not an object
      case frame::top:
        if (key_ == "placed") startPlaced(false);
        if (key_ == "stamps") stampsNotObject();
        if (key_ == "format") formatOk_ = false;
        return true;
      case frame::skip:
        return true;
      default:
        wrongContainer();
        return true;
    }
  }

  // `asSigned` is the value as a signed number, when it is one.
  bool number(bool nonNegative, std::uint64_t n,
              std::optional<std::int64_t> asSigned) {
    if (top() == frame::top && key_ == "format") {
      formatOk_ = asSigned == kFormat;
      return true;
    }
    if (top() == frame::stamp) {
      // Each but the time's seconds is a count, never below zero.
      if (!nonNegative && numbers_.size() != 1) stampOk_ = false;
      numbers_.push_back({n, asSigned});
      return true;
    }
    return scalar();
  }

  applyRecord record_;
  std::vector<frame> frames_;
  std::string key_, base_, rel_;
  placedFiles* files_ = nullptr;
  std::vector<std::string>* list_ = nullptr;
  fileStamps* stamps_ = nullptr;
  std::vector<std::pair<std::uint64_t, std::optional<std::int64_t>>> numbers_;
  bool stampOk_ = true;
  bool isObject_ = false, formatOk_ = false, placedSeen_ = false;
  const char* placedError_ = nullptr;
  const char* stampsError_ = nullptr;
};

namespace {

template <typename T>
void appendNumber(std::string& out, T n) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

}  // namespace

fileStamp stampOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_dev)};
}

moment moment::now() {
  moment m;
  m.steady = std::chrono::steady_clock::now();
  ::clock_gettime(CLOCK_REALTIME, &m.wall);
  return m;
}

bool stampTrusted(const fileStamp& s,
                  std::chrono::steady_clock::time_point seen,
                  const moment& now) {
  // The file system's step, as far as the time shows it: the largest power
  // of ten that divides its nanoseconds (a second when there are none). A
  // time taken from a clock of finer steps shows one of at most 100 ns
  // nearly always; one that happens to show more only waits longer.
  std::int64_t step = 1'000'000'000;
  if (s.nsec != 0) {
    step = 1;
    while (step < 100'000'000 && s.nsec % (step * 10) == 0) step *= 10;
  }
  // Two steps of the file system, and never less than two of the kernel's
  // coarsest tick (10 ms, at 100 Hz), from whose clock file times come.
  std::int64_t wait = std::max<std::int64_t>(2 * step, 20'000'000);
  if (now.steady - seen >= std::chrono::nanoseconds(wait)) return true;
  // The wall clock less the margin, as seconds and nanoseconds (no product
  // that could overflow on a strange time).
  std::int64_t margin = std::max<std::int64_t>(wait, 100'000'000);
  std::int64_t sec = now.wall.tv_sec - margin / 1'000'000'000;
  std::int64_t nsec = now.wall.tv_nsec - margin % 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    sec -= 1;
  }
  return s.sec < sec || (s.sec == sec && s.nsec <= nsec);
}

const std::string* stampedDigest(const placedFiles& placed,
                                 const fileStamps& stamps,
                                 const std::string& rel,
                                 const struct stat& st) {
  auto stamp = stamps.find(rel);
  if (stamp == stamps.end()) return nullptr;
  auto digests = placed.find(rel);
  if (digests == placed.end()) return nullptr;
  return stampedDigest(&digests->second, &stamp->second, st);
}

const std::string* stampedDigest(const std::vector<std::string>* digests,
                                 const fileStamp* stamp,
                                 const struct stat& st) {
  if (digests == nullptr || stamp == nullptr || digests->size() != 1 ||
      !S_ISREG(st.st_mode) || stampOf(st) != *stamp)
    return nullptr;
  return &digests->front();
}

std::string contentDigest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest cannot fail for SHA-256 short of running out of memory, and
  // then nothing here could go on either.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  return out;
}

result<applyRecord> applyRecord::parse(std::string_view text) {
  reader r;
  bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &r);
  return r.verdict(parsed);
}

namespace {

// Appends `bySystem` (service -> target system -> dotfile -> entry) as nested
// JSON objects, each entry by `appendEntry(out, entry)`, which may decline
// one by returning false before it writes anything. Names that are not
// valid UTF-8 are left out.
template <typename Entries, typename AppendEntry>
void appendNested(std::string& out,
                  const std::map<std::string, std::map<std::string, Entries>>&
                      bySystem,
                  AppendEntry appendEntry) {
  out += '{';
  const char* sep = "";
  for (const auto& [base, systems] : bySystem) {
    if (!validUTF8(base)) continue;
    out += std::exchange(sep, ",");
    appendJSONString(out, base);
    out += ":{";
    const char* osSep = "";
    for (const auto& [os, files] : systems) {
      if (!validUTF8(os)) continue;
      out += std::exchange(osSep, ",");
      appendJSONString(out, os);
      out += ":{";
      const char* fileSep = "";
      for (const auto& [rel, entry] : files) {
        if (!validUTF8(rel)) continue;
        size_t mark = out.size();
        out += fileSep;
        appendJSONString(out, rel);
        out += ':';
        if (appendEntry(out, entry)) {
          fileSep = ",";
        } else {
          out.resize(mark);
        }
      }
      out += '}';
    }
    out += '}';
  }
  out += '}';
}

}  // namespace

// Written by hand: nlohmann's serializer took a fifth of an apply of 20,000
// dotfiles, escaping 64-digit digests a character at a time, twice a run.
std::string applyRecord::encode() const {
  // Reserved whole: grown by doubling, a record of 20,000 dotfiles took
  // about 40 ms instead of 30, in page faults of each new, larger copy.
  size_t size = 64;
  for (const auto& [base, systems] : placed_) {
    for (const auto& [os, files] : systems) {
      for (const auto& [rel, digests] : files)
        size += rel.size() + 8 + 67 * digests.size();
    }
  }
  for (const auto& [base, systems] : stamps_) {
    for (const auto& [os, files] : systems) {
      for (const auto& [rel, stamp] : files) size += rel.size() + 96;
    }
  }
  std::string out;
  out.reserve(size);
  out += "{\"format\":" + std::to_string(kFormat) + ",\"placed\":";
  appendNested(out, placed_,
               [](std::string& to, const std::vector<std::string>& digests) {
                 if (digests.empty()) return false;
                 to += '[';
                 for (size_t i = 0; i < digests.size(); ++i) {
                   if (i > 0) to += ',';
                   appendJSONString(to, digests[i]);
                 }
                 to += ']';
                 return true;
               });
  if (!stamps_.empty()) {
    out += ",\"stamps\":";
    appendNested(out, stamps_, [](std::string& to, const fileStamp& s) {
      to += '[';
      appendNumber(to, s.size);
      to += ',';
      appendNumber(to, s.sec);
      to += ',';
      appendNumber(to, s.nsec);
      to += ',';
      appendNumber(to, s.ino);
      to += ',';
      appendNumber(to, s.dev);
      to += ']';
      return true;
    });
  }
  out += "}\n";
  return out;
}

const placedFiles& applyRecord::find(const std::string& base,
                                     const std::string& os) const {
  static const placedFiles kNone;
  auto s = placed_.find(base);
  if (s == placed_.end()) return kNone;
  auto f = s->second.find(os);
  return f == s->second.end() ? kNone : f->second;
}

bool applyRecord::has(const std::string& base, const std::string& os) const {
  auto s = placed_.find(base);
  return s != placed_.end() && s->second.contains(os);
}

void applyRecord::set(const std::string& base, const std::string& os,
                      placedFiles files) {
  auto s = stamps_.find(base);
  if (s != stamps_.end()) {
    if (auto f = s->second.find(os); f != s->second.end()) {
      // One walk through the three, all in the same order, rather than two
      // lookups a stamp.
      const placedFiles& old = find(base, os);
      auto was = old.begin();
      auto now = files.begin();
      for (auto it = f->second.begin(); it != f->second.end();) {
        const std::string& rel = it->first;
        while (was != old.end() && was->first < rel) ++was;
        while (now != files.end() && now->first < rel) ++now;
        bool same = was != old.end() && was->first == rel &&
                    now != files.end() && now->first == rel &&
                    was->second == now->second && now->second.size() == 1;
        it = same ? std::next(it) : f->second.erase(it);
      }
    }
  }
  placed_[base][os] = std::move(files);
}

placedFiles applyRecord::take(const std::string& base, const std::string& os) {
  setStamps(base, os, {});
  placedFiles files;
  if (auto s = placed_.find(base); s != placed_.end()) {
    if (auto f = s->second.find(os); f != s->second.end()) {
      files = std::move(f->second);
      s->second.erase(f);
      if (s->second.empty()) placed_.erase(s);
    }
  }
  return files;
}

void applyRecord::put(const std::string& base, const std::string& os,
                      const std::string& rel,
                      std::vector<std::string> digests) {
  auto& entry = placed_[base][os][rel];
  if (entry != digests || digests.size() != 1) {
    if (auto s = stamps_.find(base); s != stamps_.end()) {
      if (auto f = s->second.find(os); f != s->second.end())
        f->second.erase(rel);
    }
  }
  entry = std::move(digests);
}

const fileStamps& applyRecord::stamps(const std::string& base,
                                      const std::string& os) const {
  static const fileStamps kNone;
  auto s = stamps_.find(base);
  if (s == stamps_.end()) return kNone;
  auto f = s->second.find(os);
  return f == s->second.end() ? kNone : f->second;
}

void applyRecord::setStamps(const std::string& base, const std::string& os,
                            fileStamps stamps) {
  if (stamps.empty()) {
    if (auto s = stamps_.find(base); s != stamps_.end()) {
      s->second.erase(os);
      if (s->second.empty()) stamps_.erase(s);
    }
    return;
  }
  stamps_[base][os] = std::move(stamps);
}

applyLog::applyLog(std::string base, std::string os)
    : base_(std::move(base)), os_(std::move(os)), record_(loadRecord()) {
  known_ = record_.has(base_, os_);
  before_ = record_.find(base_, os_);
  stampsBefore_ = record_.stamps(base_, os_);
}

applyLog::~applyLog() {
  // A failed write here leaves the written-ahead record, which still
  // covers everything that may be in place.
  (void)finish();
}

std::vector<std::string> applyLog::dropped(
    const std::vector<std::string>& rels) const {
  std::set<std::string_view> kept(rels.begin(), rels.end());
  std::vector<std::string> gone;
  for (const auto& [rel, digests] : before_) {
    if (!kept.contains(rel)) gone.push_back(rel);
  }
  return gone;
}

result<> applyLog::begin(
    const std::vector<std::pair<std::string, std::string_view>>& files,
    const std::vector<std::string>& dropped) {
  placedFiles ahead = before_;
  for (const auto& rel : dropped) ahead.erase(rel);
  pending_.reserve(files.size());
  // On a second thread as well, when there are many: every placement
  // waits for this record.
  std::vector<std::string> ds(files.size());
  auto digest = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) ds[i] = contentDigest(files[i].second);
  };
  if (files.size() >= 256 && std::thread::hardware_concurrency() > 1) {
    std::thread other(digest, files.size() / 2, files.size());
    digest(0, files.size() / 2);
    other.join();
  } else {
    digest(0, files.size());
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& rel = files[i].first;
    std::string& d = ds[i];
    auto& digests = ahead[rel];
    if (std::find(digests.begin(), digests.end(), d) == digests.end())
      digests.push_back(d);
    pending_[rel] = {std::move(d), false, false, {}, {}};
  }
  record_.set(base_, os_, std::move(ahead));
  if (auto saved = saveRecord(record_); !saved) {
    pending_.clear();
    return saved;
  }
  for (const auto& rel : dropped) before_.erase(rel);
  begun_ = true;
  return {};
}

applyLog::standing applyLog::judge(const std::string& rel,
                                   std::string_view current) const {
  auto it = before_.find(rel);
  if (it == before_.end()) return standing::none;
  std::string d = contentDigest(current);
  for (const auto& a : it->second) {
    if (a == d) return standing::applied;
  }
  return standing::changed;
}

bool applyLog::holdsAnnounced(const std::string& rel,
                              const struct stat& st) const {
  const std::string* held = stampedDigest(before_, stampsBefore_, rel, st);
  auto now = pending_.find(rel);
  return held != nullptr && now != pending_.end() && *held == now->second.digest;
}

void applyLog::placed(const std::string& rel, const fileStamp* stamp) {
  // Called once a file, so a lookup by hash: the settled record is built
  // once, at the end.
  auto it = pending_.find(rel);
  if (it == pending_.end()) return;
  it->second.done = true;
  it->second.stamped = stamp != nullptr;
  if (stamp != nullptr) {
    it->second.stamp = *stamp;
    it->second.seen = std::chrono::steady_clock::now();
  }
}

result<> applyLog::finish() {
  if (!begun_) return {};
  begun_ = false;
  // What was written ahead names every entry the settled record can have,
  // in order: a placed file holds its new content, any other what it held
  // before, and one never placed nor known before is not there.
  // Settled in place, node by node: building a second map of 20,000
  // entries and freeing the first took longer than the rest of this.
  placedFiles settled = record_.take(base_, os_);
  fileStamps stamps;
  // Stamps taken by this run, with when: judged once all are settled.
  std::vector<std::pair<fileStamps::iterator,
                        std::chrono::steady_clock::time_point>>
      fresh;
  for (auto it = settled.begin(); it != settled.end();) {
    const std::string& rel = it->first;
    auto p = pending_.find(rel);
    if (p != pending_.end() && p->second.done) {
      // Moved: nothing reads what is pending once it is settled.
      it->second.clear();
      it->second.push_back(std::move(p->second.digest));
      if (p->second.stamped) {
        auto s = stamps.emplace_hint(stamps.end(), rel, p->second.stamp);
        fresh.push_back({s, p->second.seen});
      }
    } else if (auto b = before_.find(rel); b != before_.end()) {
      it->second = b->second;
      // Not placed this time, so still as the earlier apply left it.
      if (auto s = stampsBefore_.find(rel);
          s != stampsBefore_.end() && b->second.size() == 1)
        stamps.emplace_hint(stamps.end(), rel, s->second);
    } else {
      it = settled.erase(it);
      continue;
    }
    ++it;
  }
  // Judged as late as can be, just before the record is written: the later
  // the clock is read, the more of the files placed last can be vouched for.
  moment now = moment::now();
  for (auto [it, seen] : fresh) {
    if (!stampTrusted(it->second, seen, now)) stamps.erase(it);
  }
  record_.set(base_, os_, std::move(settled));
  record_.setStamps(base_, os_, std::move(stamps));
  return saveRecord(record_);
}

std::string recordPath() {
  std::string dir = statePath();
  return dir.empty() ? "" : dir + "/applied.json";
}

applyRecord loadRecord() {
  std::string path = recordPath();
  if (path.empty()) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  // The text and what it parses into take about four times its size, which
  // for a record of 20,000 dotfiles is worth the heap's huge pages: reading
  // and parsing it took 77 ms without them, 38 ms with.
  reserveHeap(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) * 4);
  auto text = readFile(path);
  result<applyRecord> record =
      text ? applyRecord::parse(*text) : std::unexpected(text.error());
  if (record) return std::move(*record);
  std::string cause = record.error().message;
  // The system's errors name the path already.
  if (!cause.starts_with("open ") && !cause.starts_with("read "))
    cause = path + ": " + cause;
  step(fmt::format("apply record unreadable: {} \u2014 treated as absent",
                   cause));
  return {};
}

result<> saveRecord(const applyRecord& record) {
  auto dir = stateDir();
  if (!dir) return std::unexpected(dir.error());
  return replaceFile(*dir + "/applied.json", record.encode(), 0600);
}

}  // namespace tovalin
