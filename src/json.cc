#include "json.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "platform.h"
#include "shares.h"
#include "text.h"

namespace tovalin {
namespace {

using document = nlohmann::ordered_json;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "a string", "an array", or a number as written, for type errors.
std::string kindOf(const document& v) {
  if (v.is_number()) return v.dump();
  std::string name = v.type_name();
  return (name[0] == 'a' || name[0] == 'o' ? "an " : "a ") + name;
}

result<> typeError(std::string_view key, const document& v,
                   std::string_view want) {
  return fail(
      fmt::format("json: {} is {}, not {}", quote(key), kindOf(v), want));
}

// The member that fills the field `key`: an exact match wins; otherwise the
// last member whose key differs only in letter case, as a later member
// overrides an earlier one.
const document* memberFor(const document& doc, std::string_view key) {
  const document* folded = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (equalFold(it.key(), key)) folded = &it.value();
  }
  return folded;
}

result<> setField(const jsonField& field, const document& v) {
  if (auto* s = std::get_if<std::string*>(&field.into)) {
    if (!v.is_string()) return typeError(field.key, v, "a string");
    **s = v.get_ref<const std::string&>();
  } else if (auto* b = std::get_if<bool*>(&field.into)) {
    if (!v.is_boolean()) return typeError(field.key, v, "a boolean");
    **b = v.get<bool>();
  } else if (auto* n = std::get_if<int64_t*>(&field.into)) {
    constexpr auto kMax =
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (v.is_number_unsigned() && v.get<uint64_t>() <= kMax) {
      **n = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer() && !v.is_number_unsigned()) {
      **n = v.get<int64_t>();
    } else {
      return typeError(field.key, v, "a 64-bit integer");
    }
  }
  return {};
}

constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

result<> decodeObject(std::string_view text,
                      std::span<const jsonField> fields) {
  document doc;
  try {
    doc = document::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  // Like a member that is null, a whole answer of null leaves every field.
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return fail(
        fmt::format("json: the answer is {}, not an object", kindOf(doc)));
  for (const jsonField& field : fields) {
    const document* v = memberFor(doc, field.key);
    if (v == nullptr || v->is_null()) continue;
    if (auto set = setField(field, *v); !set) return set;
  }
  return {};
}

std::string base64(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

namespace {

// Writes the base64 form of `bytes` at `p`, base64Size(bytes.size()) chars.
void writeBase64(char* p, std::string_view bytes) {
  auto byte = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[(v >> 12) & 63];
    *p++ = kBase64[(v >> 6) & 63];
    *p++ = kBase64[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[(v >> 12) & 63];
    *p++ = rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

}  // namespace

void appendBase64(std::string& out, std::string_view bytes) {
  size_t at = out.size();
  // Written in place: a file's contents may be tens of MiB.
  out.resize_and_overwrite(at + base64Size(bytes.size()), [&](char* p, size_t) {
    writeBase64(p + at, bytes);
    return at + base64Size(bytes.size());
  });
}

void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Most of what is written (names, digests) needs no escape: such runs go
  // out whole rather than a byte at a time, found by a table (a record of
  // 20,000 dotfiles is 3.4 MB of them, written twice by each apply).
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int b = 0x20; b < 0x80; ++b)
      plain[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
    return plain;
  }();
  auto plain = [](unsigned char b) { return kPlain[b]; };
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // Escaped so that the body is safe to embed in an HTML page.
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (b < 0x20) {
            out += fmt::format("\\u{:04x}", b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(
        reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
        static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    if (n <= 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators end a line in JavaScript.
    if (c == 0x2028) {
      out += "\\u2028";
    } else if (c == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  out.push_back('"');
}

namespace {

// Writes each hole's base64 at its offset in `out`, `total` chars in all.
void fillBase64(char* out,
                const std::vector<std::pair<size_t, std::string_view>>& holes,
                size_t total) {
  constexpr size_t kThreads = 4, kBytesEach = size_t{512} << 10;
  size_t threads = std::clamp<size_t>(total / kBytesEach, 1, kThreads);
  // Shares of about equal size, each a run of whole holes in order.
  std::vector<size_t> ends;
  size_t sum = 0;
  for (size_t i = 0; i < holes.size(); ++i) {
    sum += base64Size(holes[i].second.size());
    if (ends.size() + 1 < threads && sum * threads >= total * (ends.size() + 1))
      ends.push_back(i + 1);
  }
  ends.push_back(holes.size());
  threads = ends.size();
  auto fill = [&](size_t share) {
    for (size_t i = share == 0 ? 0 : ends[share - 1]; i < ends[share]; ++i)
      writeBase64(out + holes[i].first, holes[i].second);
  };
  runShares(threads, fill);
}

}  // namespace

std::string encodeCaptureRequest(
    std::string_view os,
    const std::optional<std::vector<std::string>>& packages, bool merge,
    const std::map<std::string, std::string>& dotfiles,
    const std::map<std::string, std::string>* bases,
    const std::vector<std::string>* removed) {
  // The contents dominate the size; reserving for them (and a little for
  // each key) saves copying a large request over as it grows.
  size_t size = 64 + os.size();
  for (const auto& [path, data] : dotfiles) {
    size += path.size() + 8 + base64Size(data.size());
    if (bases != nullptr) size += path.size() + 72;  // its digest
  }
  if (packages) {
    for (const std::string& name : *packages) size += name.size() + 3;
  }
  if (removed != nullptr) {
    for (const std::string& name : *removed) size += name.size() + 3;
  }
  std::string out;
  // Without huge-page advice: the kernel's clearing of fresh 2 MiB pages
  // made building 4 MB take anything from 3 to 12 ms, against a steady 4.
  out.reserve(size);
  out.push_back('{');
  if (bases != nullptr && !dotfiles.empty()) {
    out += "\"base\":{";
    for (const auto& [path, data] : dotfiles) {
      auto base = bases->find(path);
      if (base == bases->end()) continue;
      if (out.back() != '{') out.push_back(',');
      appendJSONString(out, path);
      out.push_back(':');
      appendJSONString(out, base->second);
    }
    out += "},";
  }
  if (!dotfiles.empty()) {
    out += "\"dotfiles\":{";
    // Each file's room is left here and its base64 written in afterwards,
    // on a few threads: on one, the 2,000 copies (4 MB of base64) of a
    // capture took 4 ms, as long as sending them on loopback.
    std::vector<std::pair<size_t, std::string_view>> holes;
    holes.reserve(dotfiles.size());
    size_t total = 0;
    // A std::map iterates in byte order of its keys, the order on the wire.
    for (const auto& [path, data] : dotfiles) {
      if (out.back() != '{') out.push_back(',');
      appendJSONString(out, path);
      out += ":\"";
      // The base64 alphabet needs no escaping.
      size_t at = out.size(), n = base64Size(data.size());
      out.resize_and_overwrite(at + n, [&](char*, size_t) { return at + n; });
      holes.emplace_back(at, data);
      total += n;
      out.push_back('"');
    }
    fillBase64(out.data(), holes, total);
    out += "},";
  }
  out += merge ? "\"merge\":true" : "\"merge\":false";
  out += ",\"os\":";
  appendJSONString(out, os);
  out += ",\"packages\":";
  if (!packages) {
    out += "null";
  } else {
    out.push_back('[');
    for (const std::string& name : *packages) {
      if (out.back() != '[') out.push_back(',');
      appendJSONString(out, name);
    }
    out.push_back(']');
  }
  if (removed != nullptr && !removed->empty()) {
    out += ",\"removed\":[";
    for (const std::string& name : *removed) {
      if (out.back() != '[') out.push_back(',');
      appendJSONString(out, name);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

}  // namespace tovalin
