/*
 * Checks the text helpers by running tables of input and expected output through them. Many inputs
 * are spelled as raw bytes, so malformed UTF-8 goes through the same calls as well-formed text.
 * The white-space tests build on one another: the set of code points is pinned first, then
 * trimming and splitting are tried on members of that set and on bytes that merely resemble them.
 * The tests share no state.
 */
#include "text.h"

#include <gtest/gtest.h>

namespace tovalin {
namespace {

TEST(Quote, EscapesLikeTheMessagesExpect) {
  // The NUL row passes its length, 4, because a std::string made from a bare literal would end at
  // the first NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"apply", R"("apply")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xc2\xad", R"("\u00ad")"},                     // soft hyphen: format char
      {"\xe2\x80\xa8", R"("\u2028")"},                 // line separator
      {"\xc2\xa0", R"("\u00a0")"},                     // no-break space is no ASCII space
      {"\xc2\x85", R"("\u0085")"},                     // C1 control
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},         // language tag: format char
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},    // emoji: a symbol
      {"\xff", R"("\xff")"},                           // never valid
      {"a\xc3", R"("a\xc3")"},                         // cut sequence
      {"\xc0\x80", R"("\xc0\x80")"},                   // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},   // past U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},
      {"--url=x", R"("--url=x")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

TEST(EscapeControls, EscapesOnlyWhatCouldSteerATerminal) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain caf\u00e9 \"q\" \\ \u200b", "plain caf\u00e9 \"q\" \\ \u200b"},
      {"a\tb", "a\tb"},
      {"\x1b]0;title\a", "\\x1b]0;title\\a"},
      {"up\x1b[1A\r\nline\v\f\b", "up\\x1b[1A\\r\\nline\\v\\f\\b"},
      {std::string("nul\0", 4) + "\x7f", "nul\\x00\\x7f"},
      {"\u009b2J \u0085", "\\u009b2J \\u0085"},
      {"lone \x9b and \xff", "lone \\x9b and \\xff"},
      {"plain ascii ~/.x", "plain ascii ~/.x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(escapeControls(in), want) << quote(in);
    // Appended after what is there, which stays as it was.
    std::string out = "\x1b kept ";
    // The raw ESC in the prefix would turn into \x1b if the call escaped the whole of `out`
    // instead of `in` alone.
    appendEscapedControls(out, in);
    EXPECT_EQ(out, "\x1b kept " + want) << quote(in);
  }
  EXPECT_TRUE(isUTF8("caf\u00e9 \U0001f600"));
  EXPECT_TRUE(isUTF8(""));
  EXPECT_FALSE(isUTF8("caf\xe9"));
  EXPECT_FALSE(isUTF8("\xed\xa0\x80"));  // a surrogate
}

TEST(WhiteSpace, CoversExactlyTheWhiteSpaceProperty) {
  int count = 0;
  // Visits all 1,114,112 values, so an extra code point anywhere shifts the count: 6 ASCII, 11
  // from U+2000 to U+200A and 8 others make 25.
  for (char32_t c = 0; c <= 0x10ffff; ++c) count += isWhiteSpace(c) ? 1 : 0;
  EXPECT_EQ(count, 25);
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0',
                     U'\u1680', U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f',
                     U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(isWhiteSpace(c)) << static_cast<unsigned>(c);
  }
  // U+200B lies just past the end of the U+2000 to U+200A range.
  for (char32_t c : {U'\u200b', U'\u180e', U'\ufeff', U'x', char32_t{0}}) {
    EXPECT_FALSE(isWhiteSpace(c)) << static_cast<unsigned>(c);
  }
}

TEST(TrimSpace, RemovesUnicodeSpaceAtBothEndsOnly) {
  // In the third row the tail \xe2\x80\x8a is found only when three bytes are tried, as its last
  // two do not decode.
  const std::pair<std::string, std::string> cases[] = {
      {"  tok \r\n", "tok"},
      {"\xc2\xa0tok en\xe3\x80\x80", "tok en"},
      {"\xe2\x80\xa8\xc2\x85x\xe2\x80\x8a", "x"},
      {" \t\n", ""},
      {"", ""},
      {"\xa0x\xa0", "\xa0x\xa0"},  // lone continuation bytes are no space
      {"x\xe2\x80", "x\xe2\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

TEST(SplitFields, SplitsOnRunsOfAnyWhiteSpace) {
  using v = std::vector<std::string_view>;
  // The expected and returned views point into string literals, which outlive the comparison.
  EXPECT_EQ(splitFields(" b\r\na\u00a0\u00a0c\u3000 "), (v{"b", "a", "c"}));
  EXPECT_EQ(splitFields(""), v{});
  EXPECT_EQ(splitFields("\n\t "), v{});
  EXPECT_EQ(splitFields("one"), v{"one"});
  // A continuation byte that looks like the tail of U+00A0 is part of a word.
  EXPECT_EQ(splitFields("\xc3\xa0 x"), (v{"\xc3\xa0", "x"}));
}

}  // namespace
}  // namespace tovalin
