// Quoting and white-space handling over arbitrary bytes: quote() must always
// give valid UTF-8 in double quotes with nothing unprintable left in it, and
// trimming and splitting must never yield white space at a word's edge.
#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Every character of `s` decodes and is printable ASCII or printable
// non-ASCII (the categories quote() lets through unchanged).
void checkQuoted(std::string_view s) {
  check(s.size() >= 2 && s.front() == '"' && s.back() == '"');
  std::string_view inner = s.substr(1, s.size() - 2);
  while (!inner.empty()) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(inner.data()),
                              static_cast<utf8proc_ssize_t>(inner.size()), &c);
    check(n > 0);
    if (c < 0x80) {
      check(c >= 0x20 && c < 0x7f);
    } else {
      auto cat = utf8proc_category(c);
      check(cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO);
    }
    inner.remove_prefix(static_cast<size_t>(n));
  }
  // An unescaped quote would end the string early.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    check(s[i] != '"');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkQuoted(tovalin::quote(in));

  // Escaped for a terminal: valid UTF-8 with no control character but tab,
  // and unchanged when there was nothing to escape.
  std::string shown = tovalin::escapeControls(in);
  check(tovalin::isUTF8(shown));
  for (std::string_view rest = shown; !rest.empty();) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(rest.data()),
                              static_cast<utf8proc_ssize_t>(rest.size()), &c);
    check(n > 0 && (c == '\t' || (c >= 0x20 && c != 0x7f && (c < 0x80 || c > 0x9f))));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (shown.size() == in.size()) check(shown == in);

  std::string_view trimmed = tovalin::trimSpace(in);
  check(trimmed.data() >= in.data() && trimmed.data() + trimmed.size() <= in.data() + in.size());
  check(tovalin::trimSpace(trimmed) == trimmed);
  for (std::string_view word : tovalin::splitFields(in)) {
    check(!word.empty());
    check(tovalin::trimSpace(word) == word);
    check(tovalin::splitFields(word).size() == 1);
  }
  return 0;
}
