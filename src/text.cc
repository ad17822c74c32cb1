#include "text.h"

#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

namespace tovalin {
namespace {

// Decodes one character at the front of `s`. Returns its length in bytes, or 0
// when the first byte does not start valid UTF-8 (overlong forms, surrogates
// and values past U+10FFFF included); the caller then takes that byte alone.
size_t decode(std::string_view s, char32_t& out) {
  utf8proc_int32_t c = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &c);
  if (n <= 0 || c < 0) return 0;
  out = static_cast<char32_t>(c);
  return static_cast<size_t>(n);
}

bool isPrintable(char32_t c) {
  if (c == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Appends the escape that quote() writes for the non-printable `c`.
void appendEscape(std::string& out, char32_t c) {
  switch (c) {
    case U'\a': out += "\\a"; break;
    case U'\b': out += "\\b"; break;
    case U'\f': out += "\\f"; break;
    case U'\n': out += "\\n"; break;
    case U'\r': out += "\\r"; break;
    case U'\t': out += "\\t"; break;
    case U'\v': out += "\\v"; break;
    default:
      if (c < U' ' || c == 0x7f) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
      } else if (c < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
      }
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    char32_t c = 0;
    size_t n = decode(s, c);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    if (c == U'"' || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrintable(c)) {
      out.append(s.substr(0, n));
    } else {
      appendEscape(out, c);
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  appendEscapedControls(out, s);
  return out;
}

void appendEscapedControls(std::string& out, std::string_view s) {
  // Most names are printable ASCII, which is shown as it is: one append,
  // not one decode and append a character.
  if (std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= ' ' && c < 0x7f) || c == '\t';
      })) {
    out += s;
    return;
  }
  if (out.empty()) out.reserve(s.size());
  while (!s.empty()) {
    char32_t c = 0;
    size_t n = decode(s, c);
    if (n == 0) {
      // A lone byte 0x9b is CSI to a terminal that is not in UTF-8 mode.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    if ((c < U' ' && c != U'\t') || (c >= 0x7f && c <= 0x9f)) {
      appendEscape(out, c);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
}

bool isUTF8(std::string_view s) {
  while (!s.empty()) {
    char32_t c = 0;
    size_t n = decode(s, c);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

namespace {

// Length of the white-space character at the front of `s`, or 0.
size_t spaceAt(std::string_view s) {
  unsigned char b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return isWhiteSpace(b) ? 1 : 0;
  char32_t c = 0;
  size_t n = decode(s, c);
  return n != 0 && isWhiteSpace(c) ? n : 0;
}

// Length of the white-space character that ends `s`, or 0. Every multi-byte
// white-space character is two or three bytes long.
size_t spaceBefore(std::string_view s) {
  unsigned char b = static_cast<unsigned char>(s.back());
  if (b < 0x80) return isWhiteSpace(b) ? 1 : 0;
  for (size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    char32_t c = 0;
    if (decode(tail, c) == n) return isWhiteSpace(c) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = spaceAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = spaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = spaceAt(s.substr(i));
    if (n == 0) {
      if (start == std::string_view::npos) start = i;
      // Step over a whole character so a continuation byte is never taken
      // for the start of a white-space character.
      char32_t c = 0;
      size_t len = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode(s.substr(i), c);
      i += len == 0 ? 1 : len;
      continue;
    }
    if (start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += n;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

}  // namespace tovalin
