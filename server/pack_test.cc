/*
 * Packs small lists of files in memory and checks the archive from both ends: the tar and gzip
 * programs must read it without complaint, and extractPayload must give back the same files. The
 * sink is also made to refuse bytes partway, to see that writing stops. The last two tests take
 * the ETag side: which changes to the files alter the tag, and which If-None-Match lists match
 * one.
 */
#include "pack.h"

#include <gtest/gtest.h>

#include "harness.h"
#include "payload.h"

namespace tovalin {
namespace {

using testing::runProgram;
using testing::tempDir;

// A fixed environment, as the listing is compared as text: UTC makes time 0 print as 1970-01-01
// 00:00, and a UTF-8 locale lets tar print the é unescaped.
const std::map<std::string, std::string> kEnv = {
    {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"LC_ALL", "C.UTF-8"}};

// Each piece is copied at once, because the writer reuses its buffer after the sink returns.
std::string pack(const std::vector<payloadEntry>& files) {
  std::string bytes;
  auto ok = writePayload(files, [&](std::string_view b) {
    bytes.append(b);
    return true;
  });
  EXPECT_TRUE(ok) << ok.error().message;
  return bytes;
}

TEST(WritePayload, GivesARegularTarGzThatGnuTarReads) {
  // 140 bytes, more than the 100 of ustar's name field, but a slash splits it into 69 and 70,
  // which its prefix and name fields can hold.
  const std::string longName =
      "dotfiles/" + std::string(60, 'd') + "/" + std::string(70, 'f');
  const std::vector<payloadEntry> files = {
      {"packages.txt", 0644, "git\nvim\n"},
      {"setup.sh", 0755, "#!/bin/sh\necho hi\n"},
      {"dotfiles/dot-bashrc", 0600, ""},
      {longName, 0640, "long"},
      {"dotfiles/h\xc3\xa9llo", 0644, std::string("\x00\xff", 2)},
  };
  // Bytes 0 to 2 are the gzip magic and the deflate method, and 4 to 7 the time.
  std::string bytes = pack(files);
  ASSERT_GE(bytes.size(), 10u);
  EXPECT_EQ(bytes.substr(0, 3), "\x1f\x8b\x08");
  EXPECT_EQ(bytes.substr(4, 4),
            std::string(4, '\0'));  // no time in the gzip header

  auto listing = runProgram({"/bin/tar", "-tzvf", "-"}, kEnv, bytes);
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(listing.err, "");
  EXPECT_EQ(
      listing.out,
      "-rw-r--r-- 0/0               8 1970-01-01 00:00 packages.txt\n"
      "-rwxr-xr-x 0/0              18 1970-01-01 00:00 setup.sh\n"
      "-rw------- 0/0               0 1970-01-01 00:00 dotfiles/dot-bashrc\n"
      "-rw-r----- 0/0               4 1970-01-01 00:00 " +
          longName +
          "\n"
          "-rw-r--r-- 0/0               2 1970-01-01 00:00 "
          "dotfiles/h\xc3\xa9llo\n");

  tempDir out;
  // With -p tar ignores the umask, so the modes compared below are those in the archive.
  auto extracted =
      runProgram({"/bin/tar", "-xzpf", "-", "-C", out.path()}, kEnv, bytes);
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  for (const auto& f : files) {
    EXPECT_EQ(testing::slurp(out / f.name), f.data) << f.name;
    EXPECT_EQ(testing::modeOf(out / f.name), static_cast<int>(f.mode))
        << f.name;
  }

  // Nothing after the gzip member: gzip would warn about trailing bytes.
  auto gunzip = runProgram({"/bin/gzip", "-dc"}, kEnv, bytes);
  EXPECT_EQ(gunzip.status, 0);
  EXPECT_EQ(gunzip.err, "");
  // A tar is made of 512-byte blocks, and that holds without padding to a full record.
  EXPECT_EQ(gunzip.out.size() % 512, 0u);
}

TEST(WritePayload, TheToolsOwnReaderGetsEveryFileBack) {
  // The 120-byte last part has no slash to split at, so this name needs a pax path record.
  const std::vector<payloadEntry> files = {
      {"packages.txt", 0644, "git\n"},
      {"setup.sh", 0755, "echo hi\n"},
      {"dotfiles/" + std::string(120, 'n'), 0600, std::string("\0\1", 2)},
      {"dotfiles/dot-config/git/config", 0640, ""},
  };
  auto read = extractPayload(pack(files));
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ((*read)[i].rel, files[i].name);
    EXPECT_EQ((*read)[i].mode, files[i].mode) << files[i].name;
    EXPECT_EQ((*read)[i].data, files[i].data) << files[i].name;
  }
}

TEST(WritePayload, AnEmptyPayloadIsAnEmptyArchive) {
  auto listing = runProgram({"/bin/tar", "-tzvf", "-"}, kEnv, pack({}));
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(listing.out, "");
}

TEST(WritePayload, StopsWhenTheClientStopsReading) {
  // Bytes gzip cannot shrink, so the archive comes in many pieces.
  std::string noise(1 << 20, '\0');
  // A fixed seed gives the same noise on every run; the top byte is taken because the low bits of
  // such a generator repeat quickly.
  unsigned x = 1;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  std::vector<payloadEntry> files = {{"dotfiles/big", 0644, noise}};
  int calls = 0;
  // Takes the first piece and refuses the second; 1 MiB of noise fills several pieces of 256 KiB.
  auto ok = writePayload(files, [&](std::string_view) { return ++calls < 2; });
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "the client stopped reading");
  // Still two after libarchive's own flushing, as gzipSink remembers the refusal.
  EXPECT_EQ(calls, 2);
}

TEST(PayloadTag, ChangesWithEveryByteTheArchiveDependsOn) {
  const std::vector<payloadEntry> files = {
      {"packages.txt", 0644, "git\n"}, {"dotfiles/dot-vimrc", 0644, "set nu\n"}};
  const std::string tag = payloadTag(files, "ubuntu");
  // 64 hex digits of SHA-256 and two quotes.
  EXPECT_EQ(tag.size(), 66u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_EQ(payloadTag(files, "ubuntu"), tag);
  // Each copy differs from the original in one respect: contents, mode, name or number of files.
  std::vector<std::vector<payloadEntry>> others(4, files);
  others[0][1].data = "set nu\n ";
  others[1][1].mode = 0755;
  others[2][1].name = "dotfiles/dot-vimrc2";
  others[3].pop_back();
  for (const auto& other : others) EXPECT_NE(payloadTag(other, "ubuntu"), tag);
  EXPECT_NE(payloadTag(files, "macos"), tag);
  // Where one name ends and the next begins counts too.
  EXPECT_NE(payloadTag({{"ab", 0644, "c"}}, "ubuntu"),
            payloadTag({{"a", 0644, "bc"}}, "ubuntu"));
  // Enough to be hashed on several threads: the same tag as on one.
  std::vector<payloadEntry> many;
  // 40 files of 256 KiB are 10 MiB, over the 8 MiB from which spreadWork may use more threads.
  for (int i = 0; i < 40; ++i)
    many.push_back({"dotfiles/f" + std::to_string(i), 0644,
                    std::string(size_t{1} << 18, static_cast<char>('a' + i % 26))});
  std::string manyTag = payloadTag(many, "ubuntu");
  // The last file held only 'n' (39 % 26 is 13), so this changes one byte; with four threads it
  // falls to the last of them.
  many[39].data.back() = 'z';
  EXPECT_NE(payloadTag(many, "ubuntu"), manyTag);
}

TEST(PayloadTag, IfNoneMatchListsAreReadAsTheStandardSays) {
  const std::string tag = "\"abc\"";
  // In the last case the first tag read is "a," and the bare a after it ends the list, so the
  // "abc" further on is not found.
  const std::vector<std::pair<std::vector<std::string_view>, bool>> cases = {
      {{"\"abc\""}, true},
      {{"*"}, true},
      {{"W/\"abc\""}, true},  // the weak comparison
      {{"\"x\", \"abc\""}, true},
      {{"\"x\",\"abc\""}, true},
      {{"\"x\"", "\"abc\""}, true},  // one header each
      {{"\"a,b\", \"abc\""}, true},  // a comma inside a tag
      {{"\"abcd\""}, false},
      {{"abc"}, false},
      {{"\"ab"}, false},
      {{""}, false},
      {{}, false},
      {{"\"a,\"abc\"\""}, false},
  };
  for (const auto& [values, hit] : cases) {
    std::string shown;
    for (auto v : values) shown += std::string(v) + " | ";
    EXPECT_EQ(noneMatchHits(values, tag), hit) << shown;
  }
}

}  // namespace
}  // namespace tovalin
