/*
 * Checks the JSON code from both sides: what decodeAnswer stores in a record or refuses, with the
 * exact message, and which bytes base64, appendJSONString and encodeCaptureRequest write. Most
 * tests walk a table of inputs and wanted results; the expected errors are worded as decodeObject
 * words them, parser text included. The last test computes its expected body with base64, so it
 * relies on the fixed base64 cases before it for the encoding itself.
 */
#include "json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client.h"

namespace tovalin {
namespace {

// memberFor returns at once on an exact match, but on a match in another letter case it notes the
// member and reads on. With "Login" and then "LOGIN" its candidate is first "first" and ends as
// "last".
TEST(DecodeAnswer, MatchesKeysExactlyElseWithoutCase) {
  struct row {
    const char* body;
    // Filled by position: Login, Repo, Branch, Private, Bound, Summary, Error. Swapping two
    // members of the same type in statusInfo would still compile but shift these values.
    statusInfo want;
  };
  const row cases[] = {
      {R"({"login":"ann","repo":"dots","branch":"main","private":true,"bound":true,)"
       R"("summary":"12 packages","error":"gone"})",
       {"ann", "dots", "main", true, true, "12 packages", "gone"}},
      {R"({"LOGIN":"ann","Repo":"dots","bOUND":true})",
       {"ann", "dots", "", false, true, "", ""}},
      // The exact key wins wherever it stands; among case variants the last.
      {R"({"login":"exact","Login":"folded"})",
       {"exact", "", "", false, false, "", ""}},
      {R"({"Login":"first","LOGIN":"last"})",
       {"last", "", "", false, false, "", ""}},
      // Unknown members of any type are ignored; null leaves the field.
      {R"({"extra":[1,{"a":null}],"login":null,"private":null,"x":1.5})",
       {"", "", "", false, false, "", ""}},
      {" \t\r\n{}\n ", {}},
      {R"({"login":"a\u00e9\ud83d\ude00<"})",
       {"a\u00e9\U0001F600<", "", "", false, false, "", ""}},
  };
  for (const auto& c : cases) {
    // A new record for each row: a missing member leaves its field alone, so a reused record would
    // carry values over from the row before.
    statusInfo got;
    auto decoded = decodeAnswer(c.body, got);
    // The streamed text is evaluated only when the assertion fails, so error() is not read on a
    // success.
    ASSERT_TRUE(decoded) << c.body << ": " << decoded.error().message;
    EXPECT_EQ(got.Login, c.want.Login) << c.body;
    EXPECT_EQ(got.Repo, c.want.Repo) << c.body;
    EXPECT_EQ(got.Branch, c.want.Branch) << c.body;
    EXPECT_EQ(got.Private, c.want.Private) << c.body;
    EXPECT_EQ(got.Bound, c.want.Bound) << c.body;
    EXPECT_EQ(got.Summary, c.want.Summary) << c.body;
    EXPECT_EQ(got.Error, c.want.Error) << c.body;
  }
}

// decodeObject skips a null member before setField sees it, so it is neither stored as an empty
// value nor refused as a wrong type. The fields start with non-default values because a reset
// would otherwise go unnoticed.
TEST(DecodeAnswer, NullKeepsWhatTheRecordHeld) {
  statusInfo got;
  got.Login = "kept";
  got.Bound = true;
  ASSERT_TRUE(decodeAnswer(R"({"login":null,"bound":null,"repo":"r"})", got));
  EXPECT_EQ(got.Login, "kept");
  EXPECT_TRUE(got.Bound);
  EXPECT_EQ(got.Repo, "r");
  // A whole answer of null is read the same way: nothing changes.
  for (const char* text : {"null", " null\n"}) {
    // The record still holds the values from the decode above. A null document returns before the
    // check for an object, which would refuse it.
    ASSERT_TRUE(decodeAnswer(text, got)) << text;
    EXPECT_EQ(got.Login, "kept");
    EXPECT_TRUE(got.Bound);
    EXPECT_EQ(got.Repo, "r");
  }
}

// The parser reads a number without a sign as unsigned, and setField compares it with the int64_t
// maximum: 9223372036854775807 passes, one more is refused. A minus sign makes it signed, so -0
// takes the other branch and gives 0. A fraction or exponent makes it floating point, refused even
// when whole, which is why 1e3 is reported as 1000.0.
TEST(DecodeAnswer, TakesSigned64BitIntegersOnly) {
  struct row {
    const char* body;
    int64_t count;        // when it decodes
    const char* message;  // "" when it decodes
  };
  const row cases[] = {
      {R"({"count":9223372036854775807})", INT64_MAX, ""},
      {R"({"count":-9223372036854775808})", INT64_MIN, ""},
      {R"({"count":-0})", 0, ""},
      {R"({"count":9223372036854775808})", 0,
       "json: \"count\" is 9223372036854775808, not a 64-bit integer"},
      {R"({"count":1.0})", 0, "json: \"count\" is 1.0, not a 64-bit integer"},
      {R"({"count":1e3})", 0,
       "json: \"count\" is 1000.0, not a 64-bit integer"},
      {R"({"count":"3"})", 0,
       "json: \"count\" is a string, not a 64-bit integer"},
  };
  for (const auto& c : cases) {
    captureResp got;
    auto decoded = decodeAnswer(c.body, got);
    // In a row that expects a message, the count is only a filler and is not compared.
    if (*c.message == '\0') {
      ASSERT_TRUE(decoded) << c.body << ": " << decoded.error().message;
      EXPECT_EQ(got.Count, c.count) << c.body;
    } else {
      ASSERT_FALSE(decoded) << c.body;
      EXPECT_EQ(decoded.error().message, c.message);
    }
  }
}

// A type error names the field's own key, not the spelling in the text, so "Bound" is reported as
// "bound". The syntax errors are nlohmann's wording verbatim; a library release that rewords them
// fails these rows.
TEST(DecodeAnswer, RefusesWrongTypesAndMalformedText) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"private":"yes"})", "json: \"private\" is a string, not a boolean"},
      {R"({"login":5})", "json: \"login\" is 5, not a string"},
      {R"({"Bound":{}})", "json: \"bound\" is an object, not a boolean"},
      {R"({"summary":[]})", "json: \"summary\" is an array, not a string"},
      {"[]", "json: the answer is an array, not an object"},
      {"\"text\"", "json: the answer is a string, not an object"},
      {"",
       "[json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal"},
      {" \n\t",
       "[json.exception.parse_error.101] parse error at line 2, column 2: "
       "syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal"},
      {"{} x",
       "[json.exception.parse_error.101] parse error at line 1, column 4: "
       "syntax error "
       "while parsing value - invalid literal; last read: '{} x'; expected end "
       "of input"},
      {"{\"login\":\"a\"",
       "[json.exception.parse_error.101] parse error at line 1, column 13: "
       "syntax error while parsing object - unexpected end of input; "
       "expected '}'"},
      {"<html>",
       "[json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error "
       "while parsing value - invalid literal; last read: '<'"},
  };
  for (const auto& [body, message] : cases) {
    statusInfo got;
    auto decoded = decodeAnswer(body, got);
    ASSERT_FALSE(decoded) << body;
    EXPECT_EQ(decoded.error().message, message) << body;
  }
}

// For "f" (0x66) the top six bits are 25, "Z", and the next six are 32, "g"; two "=" complete the
// group. The zero bytes need an explicit length, since a plain literal would end at the first.
TEST(Base64, FollowsTheStandardAlphabetWithPadding) {
  // The test vectors of RFC 4648, then the two characters that differ from
  // the URL-safe alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64(in), want) << in;
}

// When utf8proc_iterate fails, only one byte is consumed, so e2 82 before "z" gives two
// replacements and then the "z".
TEST(AppendJSONString, EscapesForHTMLAndReplacesBrokenUTF8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain ~ text", R"("plain ~ text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\u2027\u2028\u2029\u202a", "\"\u2027\\u2028\\u2029\u202a\""},
      {"\u00e9\U0001F600\uFFFF", "\"\u00e9\U0001F600\uFFFF\""},
      // Each byte outside valid UTF-8 stands alone: a lone continuation, a
      // cut sequence, an overlong form, a surrogate, a value past U+10FFFF.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
  };
  for (const auto& [in, want] : cases) {
    // The leading "x" shows that the function appends and keeps what was there.
    std::string out = "x";
    appendJSONString(out, in);
    EXPECT_EQ(out, "x" + want) << in;
  }
}

// An absent package list is written as null, an empty one as []. A file with empty contents keeps
// its member, with "" as the value.
TEST(EncodeCaptureRequest, IsCompactAndSortedByKey) {
  struct row {
    std::optional<std::vector<std::string>> packages;
    bool merge;
    std::map<std::string, std::string> dotfiles;
    std::string want;
  };
  const row cases[] = {
      {std::vector<std::string>{"git", "zsh"},
       false,
       {},
       R"({"merge":false,"os":"ubuntu","packages":["git","zsh"]})"},
      {std::nullopt,
       true,
       {{"dot-zshrc", "x"}, {"dot-config/nvim/init.lua", ""}},
       R"({"dotfiles":{"dot-config/nvim/init.lua":"","dot-zshrc":"eA=="},"merge":true,)"
       R"("os":"ubuntu","packages":null})"},
      // Byte order, so "B" before "a" and "a" before "\xc3\xa9"; names are
      // escaped like any string.
      {std::vector<std::string>{"a<b"},
       false,
       {{"\xc3\xa9", "\xff"}, {"a", "ab"}, {"B\x80", "abc"}},
       R"({"dotfiles":{"B\ufffd":"YWJj","a":"YWI=","é":"/w=="},"merge":false,)"
       R"("os":"ubuntu","packages":["a\u003cb"]})"},
      {std::vector<std::string>{},
       false,
       {},
       R"({"merge":false,"os":"ubuntu","packages":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeCaptureRequest("ubuntu", c.packages, c.merge, c.dotfiles),
              c.want);
  }
  // "removed" comes last, and only when it names something.
  const std::vector<std::string> removed{"htop", "a<b"}, none;
  // The removed names keep the order given: "htop" stays before "a<b".
  EXPECT_EQ(encodeCaptureRequest("ubuntu", std::nullopt, true, {}, nullptr,
                                 &removed),
            R"({"merge":true,"os":"ubuntu","packages":null,)"
            R"("removed":["htop","a\u003cb"]})");
  EXPECT_EQ(encodeCaptureRequest("ubuntu", std::vector<std::string>{"bat"},
                                 true, {}, nullptr, &none),
            R"({"merge":true,"os":"ubuntu","packages":["bat"]})");
}

// Large enough to be written on several threads: the bytes are those of
// each file's base64 in turn, whatever the sizes (empty, one or two bytes
// over a multiple of three, one file much larger than the rest).
TEST(EncodeCaptureRequest, ALargeBodyHoldsEachFileInOrder) {
  std::map<std::string, std::string> dotfiles;
  for (int i = 0; i < 700; ++i) {
    // Lengths start at 0 and leave every remainder modulo three, so files with no, one and two "="
    // lie side by side.
    std::string data(static_cast<size_t>(i * 7 % 4000 + i % 3), '\0');
    // The start value shifts with i, so neighbouring files differ and contents written at the
    // wrong offset would show.
    for (size_t k = 0; k < data.size(); ++k)
      data[k] = static_cast<char>((k * 31 + static_cast<size_t>(i)) & 0xff);
    dotfiles.emplace(fmt::format("dot-f{:04}", i), std::move(data));
  }
  // 3 MiB becomes 4 MiB of base64, most of the total. It sorts first and passes both the
  // one-quarter and the half mark, so fillBase64 gives it a share alone and "dot-empty" the next.
  dotfiles.emplace("dot-big", std::string(size_t{3} << 20, 'q'));
  dotfiles.emplace("dot-empty", "");
  std::string want = R"({"dotfiles":{)";
  for (const auto& [path, data] : dotfiles) {
    if (want.back() != '{') want.push_back(',');
    // The paths go in unescaped, which holds only while these names contain nothing that
    // appendJSONString would escape.
    want += "\"" + path + "\":\"" + base64(data) + "\"";
  }
  want += R"(},"merge":false,"os":"ubuntu","packages":null})";
  EXPECT_EQ(encodeCaptureRequest("ubuntu", std::nullopt, false, dotfiles),
            want);
}

}  // namespace
}  // namespace tovalin
