// The capture request over arbitrary names and contents: the output must
// always be compact, valid JSON with its members in byte order, hold nothing
// that needs an HTML escape, carry each content as its base64 and each name
// with every byte outside UTF-8 replaced by U+FFFD.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The length of the well-formed UTF-8 sequence at the front of `s` (the
// table of well-formed byte sequences in the Unicode standard), or 0.
size_t wellFormed(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto in = [&](size_t i, unsigned lo, unsigned hi) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned c = b(0);
  if (c <= 0x7f) return 1;
  if (c >= 0xc2 && c <= 0xdf) return in(1, 0x80, 0xbf) ? 2 : 0;
  if (c == 0xe0) return in(1, 0xa0, 0xbf) && in(2, 0x80, 0xbf) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) {
    return in(1, 0x80, 0xbf) && in(2, 0x80, 0xbf) ? 3 : 0;
  }
  if (c == 0xed) return in(1, 0x80, 0x9f) && in(2, 0x80, 0xbf) ? 3 : 0;
  if (c == 0xf0) {
    return in(1, 0x90, 0xbf) && in(2, 0x80, 0xbf) && in(3, 0x80, 0xbf) ? 4 : 0;
  }
  if (c >= 0xf1 && c <= 0xf3) {
    return in(1, 0x80, 0xbf) && in(2, 0x80, 0xbf) && in(3, 0x80, 0xbf) ? 4 : 0;
  }
  if (c == 0xf4) {
    return in(1, 0x80, 0x8f) && in(2, 0x80, 0xbf) && in(3, 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

// `s` with each byte outside well-formed UTF-8 replaced by U+FFFD.
std::string sanitized(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    size_t n = wellFormed(s);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string unbase64(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  check(text.size() % 4 == 0);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      check(i >= text.size() - 2);
      continue;
    }
    size_t v = alphabet.find(text[i]);
    check(v != std::string::npos);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// No byte below 0x20, none of < > &, no raw U+2028 or U+2029, and no white
// space between tokens.
void checkRaw(const std::string& out) {
  bool inString = false;
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    check(c >= 0x20 && c != '<' && c != '>' && c != '&');
    check(out.compare(i, 3, "\xe2\x80\xa8") != 0);
    check(out.compare(i, 3, "\xe2\x80\xa9") != 0);
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else {
      check(c != ' ');
      if (c == '"') inString = true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  bool merge = in.ConsumeBool();
  bool withPackages = in.ConsumeBool();
  std::string os = in.ConsumeRandomLengthString(64);
  std::optional<std::vector<std::string>> packages;
  if (withPackages) {
    packages.emplace();
    for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i) {
      packages->push_back(in.ConsumeRandomLengthString(64));
    }
  }
  std::map<std::string, std::string> dotfiles;
  for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i) {
    std::string path = in.ConsumeRandomLengthString(64);
    std::string content = in.ConsumeRandomLengthString(4096);
    // Two names that differ only in broken bytes would meet as one key.
    bool clash = false;
    for (const auto& [p, c] : dotfiles) {
      clash = clash || sanitized(p) == sanitized(path);
    }
    if (!clash) dotfiles[path] = content;
  }

  std::string out = tovalin::encodeCaptureRequest(os, packages, merge, dotfiles);
  checkRaw(out);
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(out);
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {"merge", "os", "packages"};
  if (!dotfiles.empty()) want.insert(want.begin(), "dotfiles");
  check(keys == want);
  check(doc["merge"] == merge);
  check(doc["os"] == sanitized(os));
  if (!packages) {
    check(doc["packages"].is_null());
  } else {
    check(doc["packages"].size() == packages->size());
    for (size_t i = 0; i < packages->size(); ++i) {
      check(doc["packages"][i] == sanitized((*packages)[i]));
    }
  }
  if (!dotfiles.empty()) {
    const auto& files = doc["dotfiles"];
    check(files.size() == dotfiles.size());
    auto it = files.begin();
    for (const auto& [path, content] : dotfiles) {
      check(it.key() == sanitized(path));
      const std::string& text = it.value().get_ref<const std::string&>();
      check(text == tovalin::base64(content));
      check(unbase64(text) == content);
      ++it;
    }
  }
  return 0;
}
