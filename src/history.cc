/*
 * Records what each run did to the user's files, in one folder per run under the state directory.
 * historyWriter makes the folder when the first entry arrives and appends JSON lines to its
 * manifest, with old contents copied under "files". listRuns() reads the manifests back, oldest
 * run first, and pruneHistory() depends on that order to find the oldest copy of each path.
 * restoredFiles keeps a separate list beside the history, read once on the first question.
 */
#include "history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "record.h"
#include "state.h"
#include "text.h"

namespace tovalin {
namespace {

using json = nlohmann::json;

constexpr char kManifest[] = "manifest";
constexpr char kRestoredNote[] = "restored";

// Names are bytes; JSON holds text. A name that is not UTF-8 goes in
// hexadecimal beside a readable stand-in.
void putName(json& j, const char* key, const std::string& name) {
  // dump() throws on a string that is not valid UTF-8, so such bytes cannot go in as they are.
  if (isUTF8(name)) {
    j[key] = name;
    return;
  }
  std::string hex;
  for (unsigned char c : name) hex += fmt::format("{:02x}", c);
  j[std::string(key) + "Hex"] = hex;
  j[key] = escapeControls(name);
}

// The hexadecimal form wins when both are there, as it alone holds the exact bytes. "61ff" gives
// 'a' and the byte 0xff; an odd last digit is left out. A key that is absent or no string gives an
// empty name.
std::string getName(const json& j, const char* key) {
  if (auto h = j.find(std::string(key) + "Hex"); h != j.end() && h->is_string()) {
    std::string hex = h->get<std::string>(), name;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      unsigned byte = 0;
      std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
      name += static_cast<char>(byte);
    }
    return name;
  }
  auto v = j.find(key);
  return v != j.end() && v->is_string() ? v->get<std::string>() : "";
}

// dump() without an indent writes no raw newline, and one inside a name is escaped, so an entry is
// exactly one line, which readRun() needs to split the manifest.
std::string encodeEntry(const historyEntry& e) {
  json j;
  if (e.dir) {
    putName(j, "path", e.path);
    j["what"] = "dir";
    return j.dump() + "\n";
  }
  putName(j, "path", e.path);
  putName(j, "rel", e.rel);
  j["what"] = e.created ? "created" : "replaced";
  j["kept"] = e.kept;
  j["mode"] = e.mode;
  j["earlier"] = e.earlier;
  j["placed"] = e.placed;
  return j.dump() + "\n";
}

// A manifest line, or nullopt for one that is not an entry.
std::optional<historyEntry> decodeEntry(const json& j) {
  // The header has no "what" and so is no entry. The other keys may be absent, as they are in a
  // directory's line, and then take the defaults below.
  if (!j.is_object() || !j.contains("what")) return std::nullopt;
  historyEntry e;
  e.path = getName(j, "path");
  e.rel = getName(j, "rel");
  e.created = j.value("what", "") == "created";
  e.dir = j.value("what", "") == "dir";
  e.kept = j.value("kept", false);
  e.mode = j.value("mode", 0u);
  e.earlier = j.value("earlier", "");
  e.placed = j.value("placed", "");
  // A path that would leave the home is no entry of ours.
  if (e.path.empty() || !isWithin("/h", cleanPath("/h/" + e.path)) ||
      cleanPath("/h/" + e.path) == "/h")
    return std::nullopt;
  return e;
}

// Gives nullopt when the manifest cannot be read or holds no header; a line that does not parse is
// skipped and the rest still count.
std::optional<historyRun> readRun(const std::string& dir,
                                  const std::string& id) {
  auto text = readFile(dir + "/" + kManifest);
  if (!text) return std::nullopt;
  historyRun run;
  run.id = id;
  // The last line for a path wins but keeps the first one's place: lines for a, b, a give two
  // entries, the newer a and then b.
  std::map<std::string, size_t> where;  // path -> its place in run.entries
  bool header = false;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) break;  // cut short by a kill
    json j = json::parse(text->begin() + static_cast<long>(at),
                         text->begin() + static_cast<long>(end), nullptr,
                         false);
    at = end + 1;
    if (j.is_discarded() || !j.is_object()) continue;
    // The first line that parses as an object is taken as the header, so open() has to write it
    // before any entry.
    if (!header) {
      run.kind = j.value("kind", "");
      run.service = j.value("service", "");
      run.os = j.value("os", "");
      run.time = j.value("time", std::int64_t{0});
      header = true;
      continue;
    }
    auto e = decodeEntry(j);
    if (!e) continue;
    if (e->dir) {
      run.dirs.push_back(std::move(e->path));
    } else if (auto [it, fresh] = where.emplace(e->path, run.entries.size());
               fresh) {
      run.entries.push_back(std::move(*e));
    } else {
      run.entries[it->second] = std::move(*e);
    }
  }
  if (!header) return std::nullopt;
  // A later note() with equal digests thus withdraws an entry. This waits until the lines are all
  // read, because dropping such a line earlier would leave the one it replaces standing.
  std::erase_if(run.entries, [](const historyEntry& e) {
    return !e.created && !e.kept && e.earlier == e.placed;
  });
  if (auto note = readFile(dir + "/" + kRestoredNote)) {
    json j = json::parse(*note, nullptr, false);
    if (j.is_object()) run.restored = j.value("time", std::int64_t{0});
  }
  return run;
}

// A service name that is not UTF-8 keeps only its escaped form here, without the hexadecimal bytes
// that putName() adds.
std::string headerLine(const std::string& kind, const std::string& service,
                       const std::string& os, std::int64_t time) {
  json j;
  j["kind"] = kind;
  j["service"] = isUTF8(service) ? service : escapeControls(service);
  j["os"] = os;
  j["time"] = time;
  return j.dump() + "\n";
}

}  // namespace

std::string hexDigest(std::string_view data) {
  std::string hex;
  hex.reserve(64);
  for (unsigned char c : contentDigest(data)) hex += fmt::format("{:02x}", c);
  return hex;
}

// Strict about both length and digits: "1g" parses as 1 but stops one character short of the
// pair's end, so the whole text is refused.
std::optional<digest> digestOfHex(std::string_view hex) {
  digest d{};
  if (hex.size() != 2 * d.size()) return std::nullopt;
  for (size_t i = 0; i < d.size(); ++i) {
    unsigned byte = 0;
    auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2,
                                     byte, 16);
    if (ec != std::errc() || end != hex.data() + 2 * i + 2) return std::nullopt;
    d[i] = static_cast<unsigned char>(byte);
  }
  return d;
}

std::string historyPath() {
  std::string dir = statePath();
  return dir.empty() ? "" : dir + "/history";
}

std::string historyRun::filesDir() const {
  return historyPath() + "/" + id + "/files";
}

// Has to name the same file that keep() writes.
std::string historyRun::copyOf(const historyEntry& e) const {
  return filesDir() + "/" + e.path;
}

std::vector<historyRun> listRuns() {
  std::vector<historyRun> runs;
  std::string root = historyPath();
  if (root.empty()) return runs;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    if (auto run = readRun(root + "/" + name, name))
      runs.push_back(std::move(*run));
  }
  // Ids begin with the time; a second run in the same second has "-N".
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
    if (a.time != b.time) return a.time < b.time;
    // Length goes first because as text "-10" would sort before "-9"; the id without a suffix is
    // the shortest and so comes first.
    if (a.id.size() != b.id.size()) return a.id.size() < b.id.size();
    return a.id < b.id;
  });
  return runs;
}

result<> markRestored(const historyRun& run, std::int64_t now) {
  json j;
  j["time"] = now;
  return replaceFile(historyPath() + "/" + run.id + "/" + kRestoredNote,
                     j.dump() + "\n", 0600);
}

result<std::string> readKept(const historyRun& run, const historyEntry& e) {
  return readFile(run.copyOf(e));
}

historyWriter::historyWriter(std::string kind, std::string service,
                             std::string os)
    : kind_(std::move(kind)), service_(std::move(service)), os_(std::move(os)) {}

// Does nothing once the manifest is open, so each recording method can go through it, and a writer
// that is given nothing to record makes no folder.
result<> historyWriter::open() {
  if (manifest_) return {};
  auto state = stateDir();
  if (!state) return std::unexpected(state.error());
  std::string root = *state + "/history";
  if (auto made = makeDirs(root, 0700); !made) return made;
  std::time_t now = std::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // mkdir both tests and claims the name: when the stamp is taken it fails with EEXIST and the
  // loop goes on to "-2", "-3" and so on, so two runs in one second never share a folder.
  for (int n = 1;; ++n) {
    std::string id = n == 1 ? stamp : fmt::format("{}-{}", stamp, n);
    std::string dir = root + "/" + id;
    if (::mkdir(dir.c_str(), 0700) == 0) {
      id_ = id;
      dir_ = dir;
      break;
    }
    if (errno != EEXIST) return std::unexpected(sysError("mkdir", dir, errno));
  }
  std::string path = dir_ + "/" + kManifest;
  manifest_.reset(::open(path.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC,
                         0600));
  if (!manifest_) return std::unexpected(sysError("open", path, errno));
  return writeAll(manifest_.get(),
                  headerLine(kind_, service_, os_, static_cast<std::int64_t>(now)),
                  path);
}

result<> historyWriter::append(const std::string& lines) {
  if (auto opened = open(); !opened) return opened;
  return writeAll(manifest_.get(), lines, dir_ + "/" + kManifest);
}

// The copy is written before its manifest line, so a run killed between the two leaves a copy
// without an entry, not an entry without its copy.
result<> historyWriter::keep(const std::string& path, const std::string& rel,
                             std::string_view old, unsigned mode,
                             const std::string& placed) {
  if (auto opened = open(); !opened) return opened;
  std::string copy = dir_ + "/files/" + path;
  if (auto made = makeParentDirs(copy, 0700); !made) return made;
  // Readable by its owner whatever the bits were; the bits themselves are
  // in the manifest, and the state directory is private.
  if (auto written = replaceFile(copy, old, (mode & 0777) | 0600); !written)
    return written;
  // Mode 04755 is recorded whole, while the copy is given 0755; a file of mode 0400 gets a copy of
  // 0600.
  historyEntry e{path, rel, false, true, mode & 07777,
                 hexDigest(old), placed};
  return append(encodeEntry(e));
}

// No copy is made here. An empty `earlier` means there was no file before, so the entry counts as
// created; otherwise equal digests make readRun() drop the path.
result<> historyWriter::note(const std::string& path, const std::string& rel,
                             const std::string& earlier,
                             const std::string& placed) {
  historyEntry e{path, rel, earlier.empty(), false, 0, earlier, placed};
  return append(encodeEntry(e));
}

result<> historyWriter::creating(const std::string& path,
                                 const std::string& rel,
                                 const std::vector<std::string>& dirs,
                                 const std::string& placed) {
  std::string lines;
  for (const auto& d : dirs) {
    historyEntry e;
    e.path = d;
    e.dir = true;
    lines += encodeEntry(e);
  }
  lines += encodeEntry(historyEntry{path, rel, true, false, 0, "", placed});
  return append(lines);
}

// Only path, rel and placed are taken from each element; the rest is set as for a new file. One
// append serves the whole list, and an empty list still opens the run.
result<> historyWriter::creating(const std::vector<historyEntry>& files) {
  std::string lines;
  for (const auto& f : files)
    lines += encodeEntry(historyEntry{f.path, f.rel, true, false, 0, "", f.placed});
  return append(lines);
}

namespace {

// Beside the history rather than in it, where every name is a run.
constexpr char kRestored[] = "restored";

// The NUL keeps the parts apart: without it, "ab" with "c" and "a" with "bc" would give the same
// key.
std::string restoredKey(const std::string& service, const std::string& os,
                        const std::string& rel, const std::string& hex) {
  return service + '\0' + os + '\0' + rel + '\0' + hex;
}

// The lines of the restored list and, for each, its service and system.
std::vector<std::pair<std::string, json>> restoredLines() {
  std::vector<std::pair<std::string, json>> lines;
  std::string root = statePath();
  if (root.empty()) return lines;
  auto text = readFile(root + "/" + kRestored);
  if (!text) return lines;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) break;  // cut short by a kill
    std::string line = text->substr(at, end - at);
    at = end + 1;
    json j = json::parse(line, nullptr, false);
    if (j.is_object()) lines.emplace_back(std::move(line), std::move(j));
  }
  return lines;
}

}  // namespace

result<> restoredFiles::add(
    const std::string& service, const std::string& os,
    const std::vector<std::pair<std::string, std::string>>& files) {
  if (files.empty()) return {};
  auto state = stateDir();
  if (!state) return std::unexpected(state.error());
  const std::string& root = *state;
  std::string lines;
  for (const auto& [rel, hex] : files) {
    json j;
    putName(j, "service", service);
    j["os"] = os;
    putName(j, "rel", rel);
    j["digest"] = hex;
    lines += j.dump() + "\n";
  }
  std::string path = root + "/" + kRestored;
  uniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                     0600));
  if (!fd) return std::unexpected(sysError("open", path, errno));
  if (auto written = writeAll(fd.get(), lines, path); !written) return written;
  // Closed by hand because the destructor would drop the error; on the early return above, the
  // destructor does the closing.
  if (int err = fd.close(); err != 0)
    return std::unexpected(sysError("close", path, err));
  return {};
}

// Answers from the list as it was at the first call; add() and forget() do not touch `keys_`.
bool restoredFiles::holds(const std::string& service, const std::string& os,
                          const std::string& rel, const std::string& hex) {
  if (!loaded_) {
    // Set before the reading, so a missing or empty list is not looked for again at every call.
    loaded_ = true;
    for (const auto& [line, j] : restoredLines())
      keys_.insert(restoredKey(getName(j, "service"), j.value("os", ""),
                               getName(j, "rel"), j.value("digest", "")));
  }
  return keys_.contains(restoredKey(service, os, rel, hex));
}

void restoredFiles::forget(const std::string& service, const std::string& os) {
  std::string root = statePath();
  struct stat st {};
  if (root.empty() || ::stat((root + "/" + kRestored).c_str(), &st) != 0)
    return;
  std::string kept;
  bool dropped = false;
  for (const auto& [line, j] : restoredLines()) {
    if (getName(j, "service") == service && j.value("os", "") == os) {
      dropped = true;
    } else {
      kept += line + "\n";
    }
  }
  // Without a match the file is left untouched. A rewrite holds only lines that parsed, as
  // restoredLines() passes over the others.
  if (!dropped) return;
  std::string path = root + "/" + kRestored;
  // Failures are ignored: a line left over costs only a backup too many.
  if (kept.empty()) {
    ::unlink(path.c_str());
  } else {
    (void)replaceFile(path, kept, 0600);
  }
}

namespace {

// Whether pruneHistory() may find a run to remove: more folders than the
// history keeps in any case, with one older than `limit` among them, by
// the first line of each manifest alone. A whole read of every manifest
// (about 60 ms after an apply of 20,000 new files) is left for when it may
// pay.
bool mayPrune(const std::string& root, std::int64_t limit) {
  size_t folders = 0;
  bool old = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    ++folders;
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW refuses a link in the
    // manifest's place.
    uniqueFd fd(::open((root + "/" + name + "/" + kManifest).c_str(),
                       O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) continue;  // no run of listRuns() either
    // A header too long for this, like a failed read, leaves no newline to find and counts as old,
    // which can only lead to the whole read.
    char head[4096];
    ssize_t n = ::read(fd.get(), head, sizeof head);
    std::string_view text(head, n > 0 ? static_cast<size_t>(n) : 0);
    size_t line = text.find('\n');
    json j = line == std::string_view::npos
                 ? json()
                 : json::parse(text.substr(0, line), nullptr, false);
    // A first line that is no header leaves it to the whole read.
    if (!j.is_object() || !j.contains("time") ||
        !j["time"].is_number_integer() ||
        j["time"].get<std::int64_t>() < limit)
      old = true;
  }
  // A listing that failed may have missed folders, so the answer is yes; that costs only a whole
  // read, as pruneHistory() checks age and number again.
  return ec || (old && folders > kKeepRuns);
}

}  // namespace

void pruneHistory(std::int64_t now) {
  const std::int64_t limit = now - std::int64_t{kKeepDays} * 24 * 60 * 60;
  if (!mayPrune(historyPath(), limit)) return;
  std::vector<historyRun> runs = listRuns();
  if (runs.size() <= kKeepRuns) return;
  // The oldest copy kept of each path: the content from before the tool.
  std::map<std::string, std::string> oldest;  // path -> run id
  // emplace() leaves an existing key alone, and the runs come oldest first, so the first run seen
  // with a copy of a path stays its owner.
  for (const auto& run : runs) {
    for (const auto& e : run.entries) {
      if (e.kept) oldest.emplace(e.path, run.id);
    }
  }
  const std::string root = historyPath();
  // Leaves out the newest kKeepRuns: if that were 10, with 12 runs only 0 and 1 would be looked
  // at.
  for (size_t i = 0; i + kKeepRuns < runs.size(); ++i) {
    const historyRun& run = runs[i];
    if (run.time >= limit) continue;
    std::string kept;
    for (const auto& e : run.entries) {
      // Only the oldest copies keep their lines; newer copies are unlinked, and lines for created
      // files and directories are dropped.
      if (e.kept && oldest[e.path] == run.id) {
        kept += encodeEntry(e);
      } else if (e.kept) {
        ::unlink(run.copyOf(e).c_str());
      }
    }
    std::error_code ec;
    // With no oldest copy in it the whole folder goes; otherwise the manifest is rewritten with
    // its original time, so the run keeps its place in the order and its copies can still be
    // found.
    if (kept.empty()) {
      std::filesystem::remove_all(root + "/" + run.id, ec);
      continue;
    }
    (void)replaceFile(root + "/" + run.id + "/" + kManifest,
                      headerLine(run.kind, run.service, run.os, run.time) + kept,
                      0600);
  }
}

}  // namespace tovalin
