#include "request.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "packages.h"
#include "repo.h"
#include "text.h"

namespace tovalin {
namespace {

using nlohmann::json;

// A character's index is its six-bit value: "A" is 0, "a" is 26, "0" is 52 and "/" is 63. A
// changed order would decode to wrong bytes without an error.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

result<std::vector<std::string>> readPackages(
    const json& value, std::string_view os,
    std::string_view member = "packages") {
  const std::string kWrongType =
      fmt::format("\"{}\" must be a list of strings or null", member);
  if (!value.is_array()) return fail(kWrongType);
  std::vector<std::string> packages;
  for (const auto& item : value) {
    if (!item.is_string()) return fail(kWrongType);
    const auto& name = item.get_ref<const std::string&>();
    // A line break would turn one name into two lines of the list, and a
    // "#" would turn the rest of the name into a comment.
    if (name.find_first_of("\n\r#") != std::string::npos) {
      return fail(fmt::format("package name {} holds a line break or \"#\"",
                              quote(name)));
    }
    std::string_view trimmed = trimSpace(name);
    if (trimmed.empty()) continue;
    // Checked as the tool checks a list before it installs, so that no
    // capture puts a name in the list that a machine would refuse or, worse,
    // hand to an installer as a path.
    bool cask = os == "macos" && trimmed.starts_with("cask:");
    std::string why = unsafePackageName(
        cask ? trimSpace(trimmed.substr(5)) : trimmed, os);
    if (!why.empty()) {
      return fail(fmt::format("package name {} {}", quote(name), why));
    }
    packages.emplace_back(trimmed);
  }
  return packages;
}

// nlohmann's lexer takes a string a byte at a time, appending each to its
// buffer: 43 MB of base64 took it 0.15 s. Given this cursor as its input,
// it finds the inside of a long string already passed, sees the string as
// empty, and the reader takes its bytes from the body instead. Whether the
// lexer would have read those bytes as they stand (no escape, no control
// byte, nothing beyond ASCII) is checked when they are taken; when it would
// not, or the text turns out not to be JSON, the reader gives up and the
// body is read again by nlohmann alone, so that what is accepted, and every
// error, is what nlohmann gives.
struct skippedText {
  bool inString = false;
  bool escaped = false;
  // The inside of the string the lexer just read, when it was skipped.
  std::optional<std::string_view> taken;
};

class skippingCursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  skippingCursor(const char* at, const char* end, skippedText* state)
      : at_(at), end_(end), state_(state) {}
  reference operator*() const { return *at_; }
  skippingCursor& operator++() {
    char c = *at_++;
    if (!state_->inString) {
      if (c == '"') {
        state_->inString = true;
        skipLong();
      }
    } else if (state_->escaped) {
      state_->escaped = false;
    } else if (c == '\\') {
      state_->escaped = true;
    } else if (c == '"') {
      state_->inString = false;
    }
    return *this;
  }
  skippingCursor operator++(int) {
    skippingCursor was = *this;
    ++*this;
    return was;
  }
  bool operator==(const skippingCursor& other) const {
    return at_ == other.at_;
  }

 private:
  // Shorter strings (names, paths, small files) cost the lexer little.
  static constexpr ptrdiff_t kLong = 128;

  // Leaves the cursor on the quote that ends the string begun just before
  // it. A backslash inside may mean that quote is not the end: the check of
  // what was taken refuses it, before the lexer's next token counts.
  void skipLong() {
    if (end_ - at_ < kLong) return;
    const void* quote = std::memchr(at_, '"', static_cast<size_t>(end_ - at_));
    if (quote == nullptr) return;
    const char* close = static_cast<const char*>(quote);
    if (close - at_ < kLong) return;
    state_->taken = std::string_view(at_, static_cast<size_t>(close - at_));
    at_ = close;
  }

  const char* at_;
  const char* end_;
  skippedText* state_;
};

// Whether the lexer reads `text` inside a string as exactly these bytes.
bool readsAsItStands(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '\\' && c != '"';
  });
}

// One entry of the request's "dotfiles" as read: its contents decoded, or
// what was wrong with it.
struct sentFile {
  bool isString = false;
  bool base64 = true;  // false: a string that is not valid base64
  std::string data;
};

// Reads a capture request in one pass, building a document of every member
// but the entries of the object "dotfiles", which are decoded from base64
// as they are read and kept in `files`: they are nearly all of a large
// request, and as a document 43 MB of them took 0.3 s to build and as much
// memory again. The document and `files` hold what a document of the whole
// request would: a member given twice is the last one.
class requestReader final : public nlohmann::json_sax<json> {
 public:
  explicit requestReader(skippedText* skipped = nullptr) : skipped_(skipped) {}

  json doc;
  std::map<std::string, sentFile> files;
  std::string parseError;  // nlohmann's own words, when the text is not JSON

  bool null() override { return value(nullptr); }
  bool boolean(bool b) override { return value(b); }
  bool number_integer(number_integer_t n) override { return value(n); }
  bool number_unsigned(number_unsigned_t n) override { return value(n); }
  bool number_float(number_float_t n, const string_t&) override {
    return value(n);
  }
  bool binary(binary_t&) override { return value(nullptr); }  // not in text
  bool string(string_t& text) override {
    std::optional<std::string_view> taken = take();
    if (skip_ == 0 && inFiles_) {
      sentFile& f = files[fileKey_];
      f = sentFile{true, true, {}};
      // Valid base64 is text the lexer reads as it stands.
      if (auto data = decodeBase64(taken ? *taken : text)) {
        f.data = std::move(*data);
      } else if (taken && !readsAsItStands(*taken)) {
        return giveUp();
      } else {
        f.base64 = false;
      }
      return true;
    }
    if (taken) {
      if (!readsAsItStands(*taken)) return giveUp();
      text.assign(*taken);
    }
    return value(std::move(text));
  }
  bool key(string_t& name) override {
    if (std::optional<std::string_view> taken = take()) {
      if (!readsAsItStands(*taken)) return giveUp();
      name.assign(*taken);
    }
    if (skip_ > 0) return true;
    if (inFiles_) {
      fileKey_ = std::move(name);
    } else {
      keys_.back() = std::move(name);
    }
    return true;
  }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) override {
    parseError = e.what();
    return false;
  }

 private:
  // Where a value read now goes; null when it goes nowhere.
  json* place(json v) {
    if (skip_ > 0) return nullptr;
    if (inFiles_) {
      files[fileKey_] = sentFile{};  // not a string
      return nullptr;
    }
    if (stack_.empty()) {
      doc = std::move(v);
      return &doc;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[keys_.back()];
    slot = std::move(v);
    return &slot;
  }
  bool value(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json empty) {
    if (skip_ > 0 || inFiles_) {
      if (skip_++ == 0) files[fileKey_] = sentFile{};
      return true;
    }
    bool intoFiles = empty.is_object() && stack_.size() == 1 &&
                 stack_.front() == &doc && doc.is_object() &&
                 keys_.back() == "dotfiles";
    json* opened = place(std::move(empty));
    if (intoFiles) {
      inFiles_ = true;
      files.clear();
      return true;
    }
    stack_.push_back(opened);
    if (opened->is_object()) keys_.emplace_back();
    return true;
  }
  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (inFiles_) {
      inFiles_ = false;
      return true;
    }
    if (stack_.back()->is_object()) keys_.pop_back();
    stack_.pop_back();
    return true;
  }

  std::optional<std::string_view> take() {
    if (skipped_ == nullptr || !skipped_->taken) return std::nullopt;
    return std::exchange(skipped_->taken, std::nullopt);
  }
  // A skipped string the lexer would have read otherwise: the body is to
  // be read again whole.
  bool giveUp() { return false; }

  skippedText* skipped_;           // null when the lexer reads every byte
  std::vector<json*> stack_;       // the containers being filled
  std::vector<std::string> keys_;  // the member being read, per object
  bool inFiles_ = false;           // directly inside "dotfiles"
  std::string fileKey_;            // the entry being read there
  size_t skip_ = 0;  // depth inside a container that is a dotfile's value
};

result<std::map<std::string, std::string>> readDotfiles(
    std::map<std::string, sentFile>& sent) {
  const char* kWrongType = "\"dotfiles\" must be an object of base64 strings";
  if (sent.size() > kMaxCaptureDotfiles) {
    return fail(fmt::format("capture request holds more than {} dotfiles",
                            kMaxCaptureDotfiles));
  }
  std::map<std::string, std::string> dotfiles;
  for (auto& [path, file] : sent) {
    if (!file.isString) return fail(kWrongType);
    if (auto ok = checkDotfilePath(path); !ok)
      return std::unexpected(ok.error());
    if (!file.base64)
      return fail(fmt::format("dotfile {} is not valid base64", quote(path)));
    if (file.data.size() > kMaxPayloadFile) {
      return fail(fmt::format("dotfile {} is larger than 32 MiB", quote(path)));
    }
    dotfiles.emplace_hint(dotfiles.end(), path, std::move(file.data));
  }
  // "a" and "a/b" cannot both be files.
  for (const auto& [path, data] : dotfiles) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      std::string parent = path.substr(0, slash);
      if (dotfiles.contains(parent)) {
        return fail(fmt::format("dotfile paths {} and {} collide",
                                quote(parent), quote(path)));
      }
    }
  }
  return dotfiles;
}

// What a body holds, counted before parsing (strings skipped): a parsed
// value costs far more than its text, a deep one (a few bytes of "[" each)
// or one of millions of tiny entries most of all.
struct bodyShape {
  size_t deepest = 0;
  size_t dotfiles = 0;  // entries of the top-level member "dotfiles"
  size_t entries = 0;   // entries of every array and object below the top
};

bodyShape shapeOf(std::string_view body) {
  bodyShape shape;
  size_t depth = 0;
  bool inString = false;
  size_t stringStart = 0;
  std::string_view lastKey;           // the last string closed at the top
  bool inDotfiles = false;            // inside the value of "dotfiles"
  bool empty = false;                 // the container just opened is empty
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (inString) {
      // The next quote behind an even run of backslashes ends the string:
      // found by memchr rather than a look at each byte of 43 MB.
      size_t quote = body.find('"', i);
      while (quote != std::string_view::npos) {
        size_t slashes = 0;
        while (quote - slashes > stringStart &&
               body[quote - slashes - 1] == '\\') {
          ++slashes;
        }
        if (slashes % 2 == 0) break;
        quote = body.find('"', quote + 1);
      }
      if (quote == std::string_view::npos) break;
      i = quote;
      inString = false;
      if (depth == 1) lastKey = body.substr(stringStart, i - stringStart);
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    bool opensEntry = empty && c != ']' && c != '}';
    empty = false;
    if (opensEntry && depth >= 2) {
      ++shape.entries;
      if (depth == 2 && inDotfiles) ++shape.dotfiles;
    }
    if (c == '"') {
      inString = true;
      stringStart = i + 1;
    } else if (c == '[' || c == '{') {
      shape.deepest = std::max(shape.deepest, ++depth);
      if (depth == 2) inDotfiles = lastKey == "dotfiles";
      empty = true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ',' && depth >= 2) {
      ++shape.entries;
      if (depth == 2 && inDotfiles) ++shape.dotfiles;
    }
  }
  return shape;
}

std::string oversizedShape(const bodyShape& shape) {
  // Too deep is refused as malformed, whatever it holds.
  if (shape.deepest > kMaxCaptureNesting) return {};
  if (shape.dotfiles > kMaxCaptureDotfiles) {
    return fmt::format("capture request holds more than {} dotfiles",
                       kMaxCaptureDotfiles);
  }
  if (shape.entries > 3 * kMaxCaptureDotfiles) {
    return fmt::format("capture request holds more than {} names and files",
                       3 * kMaxCaptureDotfiles);
  }
  return {};
}

}  // namespace

std::string oversizedCapture(std::string_view body) {
  return oversizedShape(shapeOf(body));
}

namespace {

// The bases of the dotfiles in `dotfiles`; those of other paths are dropped.
result<std::map<std::string, std::string>> readBases(
    const json& value, const std::map<std::string, std::string>& dotfiles) {
  const char* kWrongType =
      "\"base\" must be an object of SHA-256 digests in hexadecimal";
  if (!value.is_object()) return fail(kWrongType);
  std::map<std::string, std::string> bases;
  for (const auto& [path, digest] : value.items()) {
    if (!digest.is_string()) return fail(kWrongType);
    std::string hex = digest.get<std::string>();
    bool wellFormed = hex.empty() || (hex.size() == 64 &&
                                      hex.find_first_not_of(
                                          "0123456789abcdefABCDEF") ==
                                          std::string::npos);
    if (!wellFormed) {
      return fail(fmt::format("base of dotfile {} is not a SHA-256 digest",
                              quote(path)));
    }
    if (!dotfiles.contains(path)) continue;
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c; });
    bases.emplace(path, std::move(hex));
  }
  return bases;
}

}  // namespace

result<captureRequest> parseCaptureRequest(std::string_view body) {
  bodyShape shape = shapeOf(body);
  if (shape.deepest > kMaxCaptureNesting) {
    return fail(fmt::format("capture request nests deeper than {} levels",
                            kMaxCaptureNesting));
  }
  if (auto why = oversizedShape(shape); !why.empty()) return fail(why);
  skippedText skipped;
  requestReader fast(&skipped);
  requestReader whole;
  requestReader* reader = &fast;
  bool parsed = false;
  try {
    parsed = json::sax_parse(
        skippingCursor(body.data(), body.data() + body.size(), &skipped),
        skippingCursor(body.data() + body.size(), body.data() + body.size(),
                       &skipped),
        &fast);
  } catch (const json::exception&) {
    parsed = false;  // the whole reading below says why
  }
  if (!parsed) {
    // What the first reading built goes before the second builds it again.
    fast.files.clear();
    fast.doc = json();
    reader = &whole;
    try {
      parsed = json::sax_parse(body, &whole);
    } catch (const json::exception& e) {
      return fail(fmt::format("capture request is not JSON: {}", e.what()));
    }
  }
  if (!parsed) {
    return fail(
        fmt::format("capture request is not JSON: {}", reader->parseError));
  }
  const json& doc = reader->doc;
  if (!doc.is_object()) return fail("capture request must be a JSON object");
  captureRequest req;
  auto os = doc.find("os");
  if (os == doc.end() || !os->is_string())
    return fail("\"os\" must be a string");
  req.os = os->get<std::string>();
  if (!isSystem(req.os)) return fail(unknownSystem(req.os));
  if (auto merge = doc.find("merge"); merge != doc.end() && !merge->is_null()) {
    if (!merge->is_boolean()) return fail("\"merge\" must be true or false");
    req.merge = merge->get<bool>();
  }
  if (auto packages = doc.find("packages");
      packages != doc.end() && !packages->is_null()) {
    auto list = readPackages(*packages, req.os);
    if (!list) return std::unexpected(list.error());
    req.packages = std::move(*list);
  }
  if (auto removed = doc.find("removed");
      removed != doc.end() && !removed->is_null()) {
    auto list = readPackages(*removed, req.os, "removed");
    if (!list) return std::unexpected(list.error());
    req.removed = std::move(*list);
  }
  if (auto dotfiles = doc.find("dotfiles");
      dotfiles != doc.end() && !dotfiles->is_null()) {
    if (!dotfiles->is_object())
      return fail("\"dotfiles\" must be an object of base64 strings");
    auto files = readDotfiles(reader->files);
    if (!files) return std::unexpected(files.error());
    req.dotfiles = std::move(*files);
  }
  if (auto base = doc.find("base"); base != doc.end() && !base->is_null()) {
    auto bases = readBases(*base, req.dotfiles);
    if (!bases) return std::unexpected(bases.error());
    req.bases = std::move(*bases);
  }
  return req;
}

result<std::string> decodeBase64(std::string_view text) {
  static constexpr auto kValue = [] {
    std::array<int8_t, 256> value{};
    value.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i)
      value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return value;
  }();
  if (text.size() % 4 != 0) return fail("not valid base64");
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=')
    ++pad;
  std::string out(text.size() / 4 * 3, '\0');
  auto at = [&](size_t i) {
    return static_cast<int>(kValue[static_cast<unsigned char>(text[i])]);
  };
  // Four letters at a time into three bytes; the last four, which may hold
  // the padding, a bit at a time below.
  size_t whole = pad == 0 ? text.size() : text.size() - 4;
  size_t o = 0;
  for (size_t i = 0; i < whole; i += 4) {
    int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    if ((a | b | c | d) < 0) return fail("not valid base64");
    auto bits = static_cast<unsigned>(a << 18 | b << 12 | c << 6 | d);
    out[o++] = static_cast<char>(bits >> 16);
    out[o++] = static_cast<char>(bits >> 8 & 0xffu);
    out[o++] = static_cast<char>(bits & 0xffu);
  }
  unsigned bits = 0;
  int held = 0;
  for (size_t i = whole; i < text.size() - pad; ++i) {
    int v = at(i);
    if (v < 0) return fail("not valid base64");
    bits = (bits << 6) | static_cast<unsigned>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out[o++] = static_cast<char>((bits >> held) & 0xffu);
    }
  }
  out.resize(o);
  return out;
}

result<> checkDotfilePath(std::string_view path) {
  auto refuse = [&](std::string_view why) {
    return fail(fmt::format("dotfile path {} {}", quote(path), why));
  };
  if (path.empty()) return refuse("is empty");
  if (path.front() == '/') return refuse("is absolute");
  // JSON can carry a NUL as an escape, and a C file call would end the path there.
  if (path.find('\0') != std::string_view::npos)
    return refuse("holds a NUL byte");
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // Without a further slash the length is huge and substr stops at the end. For "a/" the last
    // start equals the size, which substr allows, so the element is empty and refused.
    std::string_view element = path.substr(start, slash - start);
    if (element == "..") return refuse("has a \"..\" element");
    if (element.empty() || element == ".")
      return refuse("has an empty or \".\" element");
    if (element == ".git")
      return refuse("has a \".git\" element, which git cannot track");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

}  // namespace tovalin
