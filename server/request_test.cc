/*
 * Exercises decodeBase64, checkDotfilePath, parseCaptureRequest and oversizedCapture on inputs
 * built in place, with no file or work tree involved. Base64 and path rules are tried on their own
 * functions first, then again through whole bodies, where the order of checks decides which
 * message comes out. Failures are compared as complete messages, so rewording one in request.cc,
 * or a change in nlohmann's own error text, shows up here. The later tests aim at the two readings
 * of a body, the quick one that skips long strings and the one by nlohmann alone, and at the
 * limits counted on the text before either. The tests share no state and may run in any order.
 */
#include "request.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalin {
namespace {

// The decoder turns unpadded groups of four into three bytes at once and takes a padded last group
// bit by bit. "YWJjZA==" needs both: "YWJj" goes through the group loop, "ZA==" through the tail.
TEST(DecodeBase64, ReadsPaddedStandardBase64) {
  // For "YQ==" the tail loop sees Y=24 and Q=16, so the bits are 24*64+16 = 1552 with 12 held;
  // shifting the spare 4 away leaves 97, "a". The value starting with a NUL byte needs its
  // explicit length 4, since a string built from the bare literal would end at once and be empty.
  const std::pair<std::string, std::string> good[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"AP8vKw==", std::string("\0\xff/+", 4)},
      {"+/+/", "\xfb\xff\xbf"},
      {"YWJjZGVm", "abcdef"},
      {"YWJjZA==", "abcd"},
      {"YWJjZGU=", "abcde"},
  };
  for (const auto& [text, want] : good) {
    auto got = decodeBase64(text);
    // ASSERT ends the whole test rather than one row, because the next line dereferences the
    // result, which holds no value after a failure.
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // "YQ", "YQ=" and "YWJj\n" fail on length alone. At most two "=" count as padding, so "Y===" and
  // "====" still have one among the characters to decode. In "YQ==YQ==" and "YW=jYWJj" a "=" sits
  // in a group before the last. A space, "!" and the URL-style "-" and "_" have no value in the
  // alphabet.
  for (std::string_view bad :
       {"YQ", "YQ=", "Y===", "YQ==YQ==", "YW J", "YW-_", "YWJj\n", "YW=jYWJj",
        "YWJj!WJjYWJj", "===="}) {
    auto got = decodeBase64(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message, "not valid base64");
  }
}

TEST(CheckDotfilePath, AcceptsOnlyPathsBelowDotfiles) {
  // Elements are compared whole between slashes, so "..." and "x..y" are ordinary names, and
  // ".gitx" is not ".git". A search for ".." or ".git" as a substring would refuse them.
  for (std::string_view ok :
       {"dot-bashrc", "dot-config/git/config", "x..y", "...", "a/.gitx"}) {
    EXPECT_TRUE(checkDotfilePath(ok)) << ok;
  }
  // Emptiness, a leading slash and NUL bytes are checked before the path is split, then elements
  // from left to right. "a/" fails because the text after its last slash is an empty element. The
  // NUL row is built with length 3; otherwise it would shrink to "a", which is accepted.
  const std::pair<std::string, const char*> bad[] = {
      {"", "dotfile path \"\" is empty"},
      {"/etc/passwd", "dotfile path \"/etc/passwd\" is absolute"},
      {"../x", "dotfile path \"../x\" has a \"..\" element"},
      {"a/../../x", "dotfile path \"a/../../x\" has a \"..\" element"},
      {"a/..", "dotfile path \"a/..\" has a \"..\" element"},
      {"a//b", "dotfile path \"a//b\" has an empty or \".\" element"},
      {"./a", "dotfile path \"./a\" has an empty or \".\" element"},
      {"a/", "dotfile path \"a/\" has an empty or \".\" element"},
      {".git/config",
       "dotfile path \".git/config\" has a \".git\" element, which git cannot "
       "track"},
      {std::string("a\0b", 3), "dotfile path \"a\\x00b\" holds a NUL byte"},
  };
  for (const auto& [path, want] : bad) {
    auto got = checkDotfilePath(path);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().message, want);
  }
}

TEST(ParseCaptureRequest, ReadsWhatTheToolSends) {
  // The names show the clean-up of a list: " git " is trimmed, "" is dropped, and "cask:" stays in
  // the stored name on macos. An empty base64 string is a valid dotfile of zero bytes, not a
  // missing one.
  auto req = parseCaptureRequest(
      R"({"dotfiles":{"dot-bashrc":"ZXhwb3J0","dot-config/git/config":""},"merge":true,)"
      R"("os":"macos","packages":["cask:firefox"," git ",""],"extra":1})");
  ASSERT_TRUE(req) << req.error().message;
  EXPECT_EQ(req->os, "macos");
  EXPECT_TRUE(req->merge);
  ASSERT_TRUE(req->packages);
  EXPECT_EQ(*req->packages, (std::vector<std::string>{"cask:firefox", "git"}));
  EXPECT_EQ(req->dotfiles,
            (std::map<std::string, std::string>{
                {"dot-bashrc", "export"}, {"dot-config/git/config", ""}}));

  // Null counts the same as a missing member, and "merge" is left out to reach its default.
  auto bare =
      parseCaptureRequest(R"({"os":"ubuntu","packages":null,"dotfiles":null})");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_FALSE(bare->merge);
  EXPECT_FALSE(bare->packages);
  EXPECT_TRUE(bare->dotfiles.empty());

  // An empty list is not the same as null: the optional is set and holds no names, so a caller can
  // tell "the list is now empty" from "leave the list alone".
  auto empty = parseCaptureRequest(R"({"os":"omarchy","packages":[]})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->packages);
  EXPECT_TRUE(empty->packages->empty());
  EXPECT_FALSE(empty->removed);

  // One machine's changes: the names it installed, and those it removed.
  auto changes = parseCaptureRequest(
      R"({"merge":true,"os":"ubuntu","packages":["bat"],"removed":[" htop",""]})");
  ASSERT_TRUE(changes) << changes.error().message;
  // An entry that is empty after trimming is dropped from "removed" as well, since both members go
  // through readPackages.
  EXPECT_EQ(*changes->packages, std::vector<std::string>{"bat"});
  ASSERT_TRUE(changes->removed);
  EXPECT_EQ(*changes->removed, std::vector<std::string>{"htop"});
  auto noRemoved =
      parseCaptureRequest(R"({"os":"ubuntu","packages":null,"removed":null})");
  ASSERT_TRUE(noRemoved);
  EXPECT_FALSE(noRemoved->removed);
}

TEST(ParseCaptureRequest, NamesWhatIsWrong) {
  const std::pair<std::string, std::string> cases[] = {
      {"",
       "capture request is not JSON: [json.exception.parse_error.101] parse "
       "error at line 1, "
       "column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', "
       "'{', or a literal"},
      {"[]", "capture request must be a JSON object"},
      {R"({"packages":[]})", "\"os\" must be a string"},
      {R"({"os":1})", "\"os\" must be a string"},
      {R"({"os":"Ubuntu"})",
       "unknown os \"Ubuntu\" (must be omarchy, macos or ubuntu)"},
      {R"({"os":"ubuntu","merge":"yes"})", "\"merge\" must be true or false"},
      {R"({"os":"ubuntu","packages":"git"})",
       "\"packages\" must be a list of strings or null"},
      {R"({"os":"ubuntu","packages":["git",1]})",
       "\"packages\" must be a list of strings or null"},
      {R"({"os":"ubuntu","removed":"git"})",
       "\"removed\" must be a list of strings or null"},
      {R"({"os":"ubuntu","removed":["git#2"]})",
       "package name \"git#2\" holds a line break or \"#\""},
      {R"({"os":"ubuntu","packages":["git\nvim"]})",
       "package name \"git\\nvim\" holds a line break or \"#\""},
      {R"({"os":"ubuntu","packages":["git#2"]})",
       "package name \"git#2\" holds a line break or \"#\""},
      {R"({"os":"ubuntu","packages":["git"," -y"]})",
       "package name \" -y\" begins with \"-\", which an installer would "
       "take for an option"},
      {R"({"os":"ubuntu","packages":["--", "git"]})",
       "package name \"--\" begins with \"-\", which an installer would "
       "take for an option"},
      {R"({"os":"ubuntu","packages":["curl","./.cache/evil.deb"]})",
       "package name \"./.cache/evil.deb\" begins with \".\", which an "
       "installer would take for a path"},
      {R"({"os":"omarchy","packages":["x/../../evil.pkg.tar"]})",
       "package name \"x/../../evil.pkg.tar\" holds \"/\", which an "
       "installer would take for a path"},
      {R"({"os":"macos","packages":["cask: ~/evil"]})",
       "package name \"cask: ~/evil\" begins with \"~\", which an "
       "installer would take for a path"},
      {R"({"os":"ubuntu","packages":["Curl"]})",
       "package name \"Curl\" holds \"C\", which apt does not allow in a "
       "name"},
      {R"({"os":"ubuntu","packages":["gi\tt"]})",
       "package name \"gi\\tt\" holds a control character"},
      {R"({"os":"ubuntu","packages":["git\u001b[31m"]})",
       "package name \"git\\x1b[31m\" holds a control character"},
      {R"({"os":"ubuntu","packages":["git\u007f"]})",
       "package name \"git\\x7f\" holds a control character"},
      {R"({"os":"ubuntu","dotfiles":[]})",
       "\"dotfiles\" must be an object of base64 strings"},
      {R"({"os":"ubuntu","dotfiles":{"a":1}})",
       "\"dotfiles\" must be an object of base64 strings"},
      {R"({"os":"ubuntu","dotfiles":{"a":"!!!!"}})",
       "dotfile \"a\" is not valid base64"},
      {R"({"os":"ubuntu","dotfiles":{"../a":""}})",
       "dotfile path \"../a\" has a \"..\" element"},
      {R"({"os":"ubuntu","dotfiles":{"/a":""}})",
       "dotfile path \"/a\" is absolute"},
      {R"({"os":"ubuntu","dotfiles":{"":""}})", "dotfile path \"\" is empty"},
      {R"({"os":"ubuntu","dotfiles":{"a":"","a/b":""}})",
       "dotfile paths \"a\" and \"a/b\" collide"},
  };
  for (const auto& [body, want] : cases) {
    auto got = parseCaptureRequest(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().message, want) << body;
  }
}

// The request is read in one pass without a document of its dotfiles; what
// it holds is still what a document of the whole would hold.
TEST(ParseCaptureRequest, ReadsMembersAsADocumentWould) {
  using files = std::map<std::string, std::string>;
  // A second "dotfiles" object clears the entries of the first instead of merging with them. A
  // later null leaves the decoded entries in the reader, but the document then says null and they
  // are not used. The member called "dotfiles" inside "x" or "y" is plain data: only one directly
  // in the top object is decoded, so its number 1 causes no error.
  const std::pair<std::string, files> cases[] = {
      {R"({"os":"ubuntu","dotfiles":{"a":"YQ==","a":"Yg=="}})", {{"a", "b"}}},
      {R"({"os":"ubuntu","dotfiles":{"a":"YQ=="},"dotfiles":{"b":"Yg=="}})",
       {{"b", "b"}}},
      {R"({"dotfiles":{"a":"YQ=="},"dotfiles":null,"os":"ubuntu"})", {}},
      {R"({"os":"ubuntu","x":{"dotfiles":{"a":1}},"y":[{"dotfiles":2}]})", {}},
      {R"({"dotfiles":{"b":"Yg==","a":""},"os":"ubuntu"})",
       {{"a", ""}, {"b", "b"}}},
  };
  for (const auto& [body, want] : cases) {
    auto got = parseCaptureRequest(body);
    ASSERT_TRUE(got) << body << ": " << got.error().message;
    EXPECT_EQ(got->dotfiles, want) << body;
    EXPECT_EQ(got->os, "ubuntu") << body;
  }
  // The members behind "dotfiles" show that closing that object returns the reader to the top
  // level; if it stayed inside, "merge" and the others would be filed as dotfiles.
  auto after = parseCaptureRequest(
      R"({"dotfiles":{"a":"YQ=="},"merge":true,"os":"macos","packages":["git"],)"
      R"("base":{"a":""}})");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(after->merge);
  EXPECT_EQ(after->packages, std::vector<std::string>{"git"});
  EXPECT_EQ(after->bases, files({{"a", ""}}));

  // Base64 inside a nested object or list does not rescue the entry, which is recorded as not a
  // string. Entries are checked in map order, so with "b" and "a/../x" the path error comes before
  // the wrong type of "b". A bad "os" is reported before any dotfile is checked. The last body is
  // 38 characters long and lacks its outer brace, hence the end of input at column 39.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"os":"ubuntu","dotfiles":{"a":{"b":"YQ=="}}})",
       "\"dotfiles\" must be an object of base64 strings"},
      {R"({"os":"ubuntu","dotfiles":{"a":["YQ=="]}})",
       "\"dotfiles\" must be an object of base64 strings"},
      {R"({"os":"ubuntu","dotfiles":"YQ=="})",
       "\"dotfiles\" must be an object of base64 strings"},
      // The first path in order is the one named, wherever it stands.
      {R"({"os":"ubuntu","dotfiles":{"b":1,"a/../x":""}})",
       "dotfile path \"a/../x\" has a \"..\" element"},
      {R"({"os":"ubuntu","dotfiles":{"b":"!!!!","a":1}})",
       "\"dotfiles\" must be an object of base64 strings"},
      {R"({"dotfiles":{"a":"YQ=="},"os":"Ubuntu"})",
       "unknown os \"Ubuntu\" (must be omarchy, macos or ubuntu)"},
      {R"({"os":"ubuntu","dotfiles":{"a":"YQ=="})",
       "capture request is not JSON: [json.exception.parse_error.101] parse "
       "error at line 1, column 39: syntax error while parsing object - "
       "unexpected end of input; expected '}'"},
  };
  for (const auto& [body, want] : bad) {
    auto got = parseCaptureRequest(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().message, want) << body;
  }
}

// Long strings are taken from the body without the lexer's reading of each
// byte; whatever they hold, the request reads as nlohmann alone reads it,
// and text that is not JSON fails with nlohmann's own words.
TEST(ParseCaptureRequest, ReadsLongStringsAsTheLexerWould) {
  // The cursor skips strings whose closing quote is at least 128 bytes on, so 200 characters are
  // sure to be skipped. 200 is also a multiple of 4, so each string is valid base64 and decodes to
  // 150 bytes.
  const std::string a200(200, 'A'), b200(200, 'B');
  auto decoded = [](const std::string& text) { return *decodeBase64(text); };
  // Takes the expected message from nlohmann itself, so the rows don't depend on its wording.
  // "(parses)" marks a body that turned out to be valid JSON.
  auto notJSON = [](const std::string& body) {
    try {
      auto doc = nlohmann::json::parse(body);
      (void)doc;
    } catch (const nlohmann::json::exception& e) {
      return "capture request is not JSON: " + std::string(e.what());
    }
    return std::string("(parses)");
  };
  // Ends just behind the opening quote of the value, so each row adds the contents, then the
  // closing quote and braces.
  const std::string head = R"({"os":"ubuntu","dotfiles":{"a":")";
  using files = std::map<std::string, std::string>;
  // The first and third rows are decoded straight from the body. The others hold a backslash or a
  // byte beyond ASCII in a skipped string, so the quick reading gives up and the body is read
  // again from the start; unused members such as "note" can cause that too.
  const std::pair<std::string, files> good[] = {
      {head + a200 + R"("}})", {{"a", decoded(a200)}}},
      // An escape far into a long string: "\/" is "/".
      {head + a200 + R"(\/AAA"}})", {{"a", decoded(a200 + "/AAA")}}},
      {R"({"os":"ubuntu","dotfiles":{"a":")" + a200 + R"(","a":")" + b200 +
           R"("}})",
       {{"a", decoded(b200)}}},
      // A long path beyond ASCII, and long members no one reads.
      {R"({"os":"ubuntu","dotfiles":{")" + std::string(140, 'x') +
           "\xc3\xa9" + R"(":"YQ=="},"note":")" + a200 + "\xe2\x86\x92" +
           R"(","x":[")" + b200 + R"(\""]})",
       {{std::string(140, 'x') + "\xc3\xa9", "a"}}},
  };
  for (const auto& [body, want] : good) {
    auto got = parseCaptureRequest(body);
    ASSERT_TRUE(got) << body << ": " << got.error().message;
    EXPECT_EQ(got->dotfiles, want) << body;
  }
  // A package name is an ordinary value, not a dotfile, so its 150 skipped bytes must be copied
  // back into the text; without that the name would arrive empty and be dropped.
  auto named = parseCaptureRequest(R"({"os":"ubuntu","packages":[")" +
                                   std::string(150, 'g') + R"("]})");
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(named->packages, std::vector<std::string>{std::string(150, 'g')});

  // In the first row the skip stops at the escaped quote, and the backslash just before it forces
  // the second reading, which finds a quote inside the base64. The row of "!" needs no second
  // reading: its bytes are plain text, merely not base64. The body cut off inside the string has
  // no closing quote to jump to, so the lexer reads it byte by byte.
  const std::pair<std::string, std::string> bad[] = {
      // A quote behind a backslash does not end the string.
      {head + a200 + R"(\"AAA"}})", "dotfile \"a\" is not valid base64"},
      {head + std::string(200, '!') + R"("}})",
       "dotfile \"a\" is not valid base64"},
      {head + a200 + "\x01" + R"("}})", notJSON(head + a200 + "\x01\"}}")},
      {head + a200 + "\xff" + R"("}})", notJSON(head + a200 + "\xff\"}}")},
      {head + a200 + R"(\q"}})", notJSON(head + a200 + "\\q\"}}")},
      {head + a200, notJSON(head + a200)},
      {head + a200 + R"(")", notJSON(head + a200 + "\"")},
      {head + a200 + R"(" "b":"")", notJSON(head + a200 + "\" \"b\":\"\"")},
      {R"({"os":"ubuntu" ")" + a200 + R"(":1})",
       notJSON(R"({"os":"ubuntu" ")" + a200 + R"(":1})")},
  };
  for (const auto& [body, want] : bad) {
    auto got = parseCaptureRequest(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().message, want) << body;
    // Guards the table itself: a row whose body is valid JSON would otherwise expect a message
    // that means nothing.
    EXPECT_NE(want, "(parses)");
  }
}

TEST(ParseCaptureRequest, BoundsNestingBeforeParsing) {
  // The outer object is one level and the brackets add depth - 1, so nested(16, "") has 15 lists
  // and stands exactly at the limit.
  auto nested = [](size_t depth, std::string_view inside) {
    return R"({"os":"ubuntu","x":)" + std::string(depth - 1, '[') +
           std::string(inside) + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(parseCaptureRequest(nested(16, "")));
  // Brackets inside strings, escaped quotes among them, are text.
  EXPECT_TRUE(parseCaptureRequest(nested(16, R"("[[[\"[[[{{{")")));
  // Two backslashes are an escaped backslash, so the quote behind them ends the string and the
  // brackets lie in a second one. Taking that quote as escaped would flip inside and outside, and
  // the brackets would count as levels.
  EXPECT_TRUE(parseCaptureRequest(nested(16, R"("a\\","[[[[[[[[[[")")));
  // Three backslashes are the opposite case: the odd one escapes the quote, so the string goes on
  // over the brackets.
  EXPECT_TRUE(parseCaptureRequest(nested(16, R"("\\\"[[[[[[[[")")));
  for (size_t depth : {17, 1000, 1000000}) {
    auto got = parseCaptureRequest(nested(depth, ""));
    ASSERT_FALSE(got) << depth;
    EXPECT_EQ(got.error().message,
              "capture request nests deeper than 16 levels");
  }
  // The body is not valid JSON either, yet the depth message wins because the count comes before
  // the parser.
  auto unclosed = parseCaptureRequest(std::string(100000, '{'));
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().message,
            "capture request nests deeper than 16 levels");
}

TEST(ParseCaptureRequest, ReadsTheBaseOfEachDotfileSent) {
  const std::string upper(64, 'A'), lower(64, 'a');
  // Upper-case digits are stored in lower case, "" is kept as a base of its own, and "dot-gone" is
  // dropped because no dotfile of that name was sent.
  auto req = parseCaptureRequest(
      R"({"os":"ubuntu","dotfiles":{"dot-a":"","dot-b":""},"base":{"dot-a":")" +
      upper + R"(","dot-b":"","dot-gone":")" + lower + R"("}})");
  ASSERT_TRUE(req) << req.error().message;
  EXPECT_EQ(req->bases, (std::map<std::string, std::string>{{"dot-a", lower},
                                                           {"dot-b", ""}}));
  auto none = parseCaptureRequest(R"({"os":"ubuntu","base":null})");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->bases.empty());

  // These bodies send no dotfiles, yet the bases are still refused: the form of a digest is
  // checked before its path is looked up. 63 digits fail on length, 64 times "g" on the
  // characters.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"os":"ubuntu","base":[]})",
       "\"base\" must be an object of SHA-256 digests in hexadecimal"},
      {R"({"os":"ubuntu","base":{"dot-a":1}})",
       "\"base\" must be an object of SHA-256 digests in hexadecimal"},
      {R"({"os":"ubuntu","base":{"dot-a":")" + std::string(63, 'a') + R"("}})",
       "base of dotfile \"dot-a\" is not a SHA-256 digest"},
      {R"({"os":"ubuntu","base":{"dot-a":")" + std::string(64, 'g') + R"("}})",
       "base of dotfile \"dot-a\" is not a SHA-256 digest"},
  };
  for (const auto& [body, want] : bad) {
    auto got = parseCaptureRequest(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().message, want) << body;
  }

  // The most dotfiles a capture may carry, each with its base, and packages
  // beside them, are not too many.
  std::string most = R"({"os":"ubuntu","packages":["git","vim"],"dotfiles":{)";
  // Built beside the dotfiles in the same loop and joined at the end, with a leading comma because
  // it follows the "dotfiles" member.
  std::string bases = R"(,"base":{)";
  for (int i = 0; i < 100000; ++i) {
    std::string key = "\"f" + std::to_string(i) + "\"";
    most += (i == 0 ? "" : ",") + key + ":\"\"";
    bases += (i == 0 ? "" : ",") + key + ":\"" + lower + "\"";
  }
  most += "}" + bases + "}}";
  // The count is 2 packages, 100000 dotfiles and 100000 bases, 200002 entries against a limit of
  // 300000, while the dotfiles stand exactly at their own limit. Each container's first entry is
  // counted when it begins and the rest by their commas, so counting one too many would fail here.
  EXPECT_EQ(oversizedCapture(most), "");
}

}  // namespace
}  // namespace tovalin
