#include "record.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <utf8proc.h>

#include "console.h"
#include "files.h"
#include "json.h"
#include "state.h"

namespace tovalin {
namespace {

constexpr int kFormat = 1;

bool validUTF8(std::string_view s) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(p, left, &c);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

bool isDigest(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char ch : s) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

}  // namespace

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
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("not valid JSON");
  if (!doc.is_object()) return fail("not a JSON object");
  auto format = doc.find("format");
  if (format == doc.end() || !format->is_number_integer() ||
      format->get<int64_t>() != kFormat) {
    return fail("unknown format");
  }
  auto placed = doc.find("placed");
  if (placed == doc.end() || !placed->is_object()) return fail("no \"placed\" object");
  applyRecord record;
  for (const auto& [base, systems] : placed->items()) {
    if (!systems.is_object()) return fail("a service's entry is not an object");
    for (const auto& [os, files] : systems.items()) {
      if (!files.is_object()) return fail("a target system's entry is not an object");
      placedFiles got;
      for (const auto& [rel, digests] : files.items()) {
        if (!digests.is_array() || digests.empty())
          return fail("a dotfile's entry is not a list of digests");
        for (const auto& d : digests) {
          if (!isDigest(d)) return fail("a dotfile's entry is not a list of digests");
          got[rel].push_back(d.get<std::string>());
        }
      }
      record.placed_[base][os] = std::move(got);
    }
  }
  return record;
}

// Written by hand: nlohmann's serializer took a fifth of an apply of 20,000
// dotfiles, escaping 64-digit digests a character at a time, twice a run.
std::string applyRecord::encode() const {
  std::string out = "{\"format\":" + std::to_string(kFormat) + ",\"placed\":{";
  const char* sep = "";
  for (const auto& [base, systems] : placed_) {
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
      for (const auto& [rel, digests] : files) {
        if (digests.empty() || !validUTF8(rel)) continue;
        out += std::exchange(fileSep, ",");
        appendJSONString(out, rel);
        out += ":[";
        for (size_t i = 0; i < digests.size(); ++i) {
          if (i > 0) out += ',';
          appendJSONString(out, digests[i]);
        }
        out += ']';
      }
      out += '}';
    }
    out += '}';
  }
  out += "}}\n";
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
  placed_[base][os] = std::move(files);
}

applyLog::applyLog(std::string base, std::string os)
    : base_(std::move(base)), os_(std::move(os)), record_(loadRecord()) {
  known_ = record_.has(base_, os_);
  before_ = record_.find(base_, os_);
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
  for (const auto& [rel, data] : files) {
    std::string d = contentDigest(data);
    auto& digests = ahead[rel];
    if (std::find(digests.begin(), digests.end(), d) == digests.end())
      digests.push_back(d);
    pending_[rel] = {std::move(d), false};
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

void applyLog::placed(const std::string& rel) {
  // Called once a file, so a lookup by hash: the settled record is built
  // once, at the end.
  auto it = pending_.find(rel);
  if (it != pending_.end()) it->second.done = true;
}

result<> applyLog::finish() {
  if (!begun_) return {};
  begun_ = false;
  // What was written ahead names every entry the settled record can have,
  // in order: a placed file holds its new content, any other what it held
  // before, and one never placed nor known before is not there.
  placedFiles settled;
  for (const auto& [rel, digests] : record_.find(base_, os_)) {
    auto p = pending_.find(rel);
    if (p != pending_.end() && p->second.done) {
      settled.emplace_hint(settled.end(), rel,
                           std::vector<std::string>{p->second.digest});
    } else if (auto b = before_.find(rel); b != before_.end()) {
      settled.emplace_hint(settled.end(), rel, b->second);
    }
  }
  record_.set(base_, os_, std::move(settled));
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
  auto text = readFile(path);
  result<applyRecord> record =
      text ? applyRecord::parse(*text) : std::unexpected(text.error());
  if (record) return *record;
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
