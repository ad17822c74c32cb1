/*
 * Builds tar archives in memory, block by block, compresses them and checks what the payload
 * readers make of them. Most tests join headers, padded contents and an end marker, pass the
 * result through gz, and compare files or error text with expected lines made by describe.
 * extractPayload returns the files as a list, visitPayload hands them to a callback one at a time,
 * and sortPayload and readSortedPayload split them into packages, setup and dotfiles. The last
 * tests feed the same bytes from a second thread and expect the same outcome. A header edited by
 * hand must be resealed before use, unless a bad checksum is the point.
 */
#include "payload.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "harness.h"
#include "tarball.h"
#include "text.h"

namespace tovalin {
namespace {

using tovalin::testing::runProgram;
using tovalin::testing::slurp;
using tovalin::testing::tempDir;
using tovalin::testing::writeFile;
using tovalin::testing::bytePattern;
using tovalin::testing::gz;
using tovalin::testing::gzRepeated;
using tovalin::testing::repeated;
using tovalin::testing::kTarEnd;
using tovalin::testing::paxRecord;
using tovalin::testing::tarEntry;
using tovalin::testing::tarHeader;
using tovalin::testing::tarPadded;
using tovalin::testing::tarSeal;

constexpr std::size_t kMiB = 1 << 20;

// The files as "name mode contents" lines; long contents by size alone.
std::vector<std::string> describe(const std::vector<payloadFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    // Contents of 65 bytes or more show up as a size alone, so 700 bytes of 'v' become <700
    // bytes>. A test that cares about the bytes of a long file has to compare data itself.
    std::string data = f.data.size() <= 64
                           ? quote(f.data)
                           : fmt::format("<{} bytes>", f.data.size());
    out.push_back(fmt::format("{} {:04o} {}", quote(f.rel), f.mode, data));
  }
  return out;
}

// An error turns into a one-line list, so one EXPECT_EQ covers success and failure and prints the
// message when files were expected. File lines start with a quoted name, so the "error: " prefix
// cannot be taken for one.
std::vector<std::string> describeOk(
    const result<std::vector<payloadFile>>& got) {
  if (!got) return {"error: " + got.error().message};
  return describe(*got);
}

TEST(ExtractPayload, SaysWhyThePayloadIsNotGzip) {
  std::string whole = gz(tarEntry("a", "x") + kTarEnd);
  std::string badFlags = whole;
  // Byte 3 of a gzip header holds the flags. 0xe0 sets the top three bits, which the format
  // reserves, so a reader must refuse them.
  badFlags[3] = '\xe0';
  // The fixed part of a gzip header is 10 bytes, so this keeps a complete fixed part and the
  // failure can only come from the optional name field added below.
  std::string namedCut = whole.substr(0, 10);
  namedCut[3] = 0x08;  // FNAME, and the name never ends
  namedCut += "payload.t";
  // A wrong first byte is reported as wrong magic even when it is the sole byte ("x"), while a
  // lone 1f matches so far and counts as cut short. The row for method 7 passes a length because
  // its literal holds NUL bytes and would otherwise end after three.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty input"},
      {"<!DOCTYPE html><html>", "wrong magic bytes 3c 21, want 1f 8b"},
      {"x", "wrong magic bytes 78, want 1f 8b"},
      {"\x1f", "header cut short"},
      {"\x1f\x8c\x08", "wrong magic bytes 1f 8c, want 1f 8b"},
      {"\x78\x9c\x03\x00",
       "wrong magic bytes 78 9c, want 1f 8b"},  // zlib, not gzip
      {std::string("\x1f\x8b\x07\0\0\0\0\0\0\x03", 10),
       "unknown compression method 7, want 8 (deflate)"},
      {whole.substr(0, 2), "header cut short"},
      {whole.substr(0, 9), "header cut short"},
      {namedCut, "header cut short"},
      {badFlags, "unknown header flags set"},
  };
  for (const auto& [input, cause] : cases) {
    auto got = extractPayload(input);
    ASSERT_FALSE(got) << cause;
    // The cause is kept twice: behind a prefix in the message, and bare in the nested error. The
    // damage tests further down expect a null cause instead, so the two kinds of failure can be
    // told apart.
    EXPECT_EQ(got.error().message, "payload is not gzip: " + cause);
    ASSERT_NE(got.error().cause, nullptr) << cause;
    EXPECT_EQ(got.error().cause->message, cause);
  }
}

TEST(ExtractPayload, EmptyArchivesGiveNoFiles) {
  // None of these is an error. A tar stream may hold no bytes at all, may stop after a single zero
  // block, and may end right after an entry with no marker. The directory row shows that an entry
  // which is not a file leaves the list empty.
  const std::pair<const char*, std::string> cases[] = {
      {"empty stream", gz("")},
      {"two empty members", gz("") + gz("")},
      {"end marker", gz(kTarEnd)},
      {"record of zeros", gz(std::string(10240, '\0'))},
      {"one zero block", gz(std::string(512, '\0'))},
      {"only a directory", gz(tarEntry("dotfiles/", "", '5'))},
  };
  for (const auto& [what, payload] : cases) {
    auto got = extractPayload(payload);
    ASSERT_TRUE(got) << what << ": " << got.error().message;
    EXPECT_TRUE(got->empty()) << what;
  }
}

TEST(ExtractPayload, ReadsSeveralMembersAsOneStream) {
  std::string tar = tarEntry("packages.txt", "git\nvim\nneovim\nzsh\n") +
                    tarEntry("dotfiles/dot-vimrc", std::string(700, 'v')) +
                    tarEntry("setup.sh", "echo hi\n", '0', 0755) + kTarEnd;
  const std::vector<std::string> want = {
      R"("packages.txt" 0644 "git\nvim\nneovim\nzsh\n")",
      R"("dotfiles/dot-vimrc" 0644 <700 bytes>)",
      R"("setup.sh" 0755 "echo hi\n")",
  };
  EXPECT_EQ(describeOk(extractPayload(gz(tar))), want);
  // Each slice becomes a gzip member of its own. 512 cuts exactly on block edges, while 7 and 700
  // cut inside headers and contents, so the reader must carry a partly filled block from one
  // member to the next. The empty member in front must not be taken for the end of the stream.
  for (std::size_t step : {7, 512, 700}) {
    std::string payload = gz("");
    for (std::size_t at = 0; at < tar.size(); at += step) {
      payload += gz(tar.substr(at, step));
    }
    EXPECT_EQ(describeOk(extractPayload(payload)), want) << step;
  }
}

TEST(ExtractPayload, TakesNamesFromEveryKindOfHeader) {
  // 9 + 95 + 1 + 110 = 215 characters. The last element alone is longer than the 100-byte name
  // field, so no split between the ustar prefix and name could hold it and an extended header is
  // needed.
  std::string longName =
      "dotfiles/" + std::string(95, 'd') + "/" + std::string(110, 'f');
  std::string prefixed = tarHeader("init.lua", '0', 2);
  // Offset 345 is the ustar prefix field. The reader joins it to the name with a slash, giving
  // "dotfiles/dot-config/nvim/init.lua".
  std::memcpy(prefixed.data() + 345, "dotfiles/dot-config/nvim", 24);
  // The checksum covers the bytes just changed, so without this call the header would be refused
  // before its prefix was looked at.
  tarSeal(prefixed);
  std::string gnuTimes = tarHeader("dotfiles/gnu", '0', 2);
  // The GNU magic, "ustar" with two spaces and a NUL, tells the reader that offset 345 holds no
  // prefix. Were it ignored, the name would come out as "14712342077/dotfiles/gnu".
  std::memcpy(gnuTimes.data() + 257, "ustar  \0", 8);
  std::memcpy(gnuTimes.data() + 345, "14712342077",
              11);  // GNU keeps atime here
  tarSeal(gnuTimes);
  std::string full(100, 'n');  // fills its field without a NUL
  std::string base256 = tarHeader("dotfiles/big-endian", '0', 0);
  // A size field whose first byte has the top bit set is a big-endian binary number, not octal
  // text. Here the last of the 12 bytes gives a size of 3, which matches "abc".
  std::memcpy(base256.data() + 124, "\x80\0\0\0\0\0\0\0\0\0\0\x03", 12);
  tarSeal(base256);
  std::string tar = prefixed + tarPadded("p\n");
  tar += gnuTimes + tarPadded("g\n");
  // The path record replaces the name in the header that follows, so "cut-name" must not appear in
  // the result. The mtime record has no effect on what is returned.
  tar += tarEntry("././@PaxHeader",
               paxRecord("path", longName) + paxRecord("mtime", "1.5"), 'x');
  tar += tarEntry("cut-name", "pax\n");
  // The NUL that ends the long name is dropped. The entry for "dotfiles/from-gnu" below has none
  // and is read just as well.
  tar += tarEntry("././@LongLink", longName + "-gnu" + std::string(1, '\0'), 'L');
  tar += tarEntry("cut", "gnu\n");
  // With both a pax path and an 'L' name ahead of one file, in this order, the 'L' name is the one
  // used.
  tar += tarEntry("x", paxRecord("path", "dotfiles/from-pax"), 'x');
  tar += tarEntry("././@LongLink", "dotfiles/from-gnu", 'L');
  tar += tarEntry("cut", "both\n");
  // The file's own header says 0 bytes and the record says 6, the length of "sized\n". If the
  // record were ignored, the contents block would be parsed as the next header.
  tar += tarEntry("x", paxRecord("size", "6"), 'x');
  tar += tarHeader("dotfiles/pax-size", '0', 0) + tarPadded("sized\n");
  // An extended header belongs to the next entry alone, even when that entry is a skipped
  // directory. The file after the directory therefore keeps its own name.
  tar += tarEntry("x", paxRecord("path", "dotfiles/dir-only"), 'x');
  tar += tarEntry("dotfiles/dir/", "", '5');
  tar += tarEntry("dotfiles/own-name", "own\n");
  // A path in a global header names no file: the entry after it keeps the name from its own
  // header.
  tar += tarEntry("pax_global_header", paxRecord("path", "dotfiles/global"), 'g');
  tar += tarEntry("dotfiles/after-global", "ag\n");
  tar += tarEntry(full, "full\n");
  tar += base256 + tarPadded("abc") + kTarEnd;
  const std::vector<std::string> want = {
      R"("dotfiles/dot-config/nvim/init.lua" 0644 "p\n")",
      R"("dotfiles/gnu" 0644 "g\n")",
      fmt::format(R"({} 0644 "pax\n")", quote(longName)),
      fmt::format(R"({} 0644 "gnu\n")", quote(longName + "-gnu")),
      R"("dotfiles/from-gnu" 0644 "both\n")",
      R"("dotfiles/pax-size" 0644 "sized\n")",
      R"("dotfiles/own-name" 0644 "own\n")",
      R"("dotfiles/after-global" 0644 "ag\n")",
      fmt::format(R"({} 0644 "full\n")", quote(full)),
      R"("dotfiles/big-endian" 0644 "abc")",
  };
  EXPECT_EQ(describeOk(extractPayload(gz(tar))), want);
}

TEST(ExtractPayload, KeepsOnlyRegularFiles) {
  // A NUL type is the old way to mark a regular file. With a trailing slash in the name, as in the
  // next entry, it means a directory, and its three bytes of contents are skipped too.
  std::string tar = tarEntry("dotfiles/old-file", "nul\n", '\0');
  tar += tarEntry("dotfiles/old-dir/", "xyz", '\0');
  // Each entry carries 600 bytes, which take up two blocks, so a skipped entry must be passed over
  // by its padded size or the next header is missed. The types 'x' and 'L' are left out because
  // they change the entry after them. The 'g' contents are not valid pax records, yet cause no
  // error.
  for (char type : std::string("01234567gSKDMNVZ")) {
    tar += tarEntry(fmt::format("dotfiles/type-{}", type), std::string(600, type),
                 type);
  }
  // An old GNU sparse file whose map runs on into one more block.
  std::string sparse = tarHeader("dotfiles/sparse", 'S', 5);
  // Offset 482 is the flag saying that another block of the sparse map follows the header. That
  // block is not counted in the entry's size of 5, so a reader that missed it would take the map
  // for the contents and "holes" for a header.
  sparse[482] = 1;
  tarSeal(sparse);
  std::string more(512, '\0');
  // One octal number for the map. The rest of the block stays zero, including its own flag for a
  // further block, so the map ends here.
  std::memcpy(more.data(), "00000000000", 11);
  tar +=
      sparse + more + tarPadded("holes") + tarEntry("dotfiles/last", "last\n") + kTarEnd;
  const std::vector<std::string> want = {
      R"("dotfiles/old-file" 0644 "nul\n")",
      R"("dotfiles/type-0" 0644 <600 bytes>)",
      R"("dotfiles/last" 0644 "last\n")",
  };
  auto got = extractPayload(gz(tar));
  EXPECT_EQ(describeOk(got), want);
  ASSERT_TRUE(got);
  // The line compared above gives just the size, so the bytes are checked here to show they are
  // not those of a neighbouring entry.
  EXPECT_EQ(got->at(1).data, std::string(600, '0'));
}

TEST(ExtractPayload, RefusesNamesThatLeaveTheTree) {
  const std::pair<const char*, const char*> cases[] = {
      {"/etc/passwd", R"(unsafe name in payload: "/etc/passwd" is absolute)"},
      {"dotfiles/../../.ssh/authorized_keys",
       R"(unsafe name in payload: "dotfiles/../../.ssh/authorized_keys" has a ".." element)"},
      {"..", R"(unsafe name in payload: ".." has a ".." element)"},
      {"dotfiles/..",
       R"(unsafe name in payload: "dotfiles/.." has a ".." element)"},
      {"../x", R"(unsafe name in payload: "../x" has a ".." element)"},
      {"a//../b", R"(unsafe name in payload: "a//../b" has a ".." element)"},
  };
  for (const auto& [name, message] : cases) {
    // The bad name sits between two good files: one such name fails the whole payload, and the
    // files read before it are not returned. The check works on path elements, so an empty
    // element, as in "a//../b", does not hide the "..".
    std::string tar = tarEntry("packages.txt", "git\n") + tarEntry(name, "evil");
    tar += tarEntry("setup.sh", "x") + kTarEnd;
    auto got = extractPayload(gz(tar));
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message, message);
  }
  // Only regular files are refused; other kinds are skipped whatever their
  // names, and two dots inside an element are just a name.
  std::string tar = tarEntry("../link", "", '2') + tarEntry("/abs-dir/", "", '5');
  tar += tarEntry("dotfiles/x..y", "1") + tarEntry("dotfiles/..hidden", "2");
  tar += tarEntry(".../a..", "3") + kTarEnd;
  const std::vector<std::string> want = {
      R"("dotfiles/x..y" 0644 "1")",
      R"("dotfiles/..hidden" 0644 "2")",
      R"(".../a.." 0644 "3")",
  };
  EXPECT_EQ(describeOk(extractPayload(gz(tar))), want);
}

TEST(ExtractPayload, RefusesAFileOver32MiB) {
  const std::string first = tarEntry("packages.txt", "git\n");
  const std::string block = bytePattern(kMiB);
  // The contents are given as this many copies of one 1 MiB block: 32 for the 32 MiB limit named
  // in the messages.
  const std::size_t blocks = kMaxEntryBytes / kMiB;
  // A pax size record overrides the header's own.
  const std::string paxBig =
      tarEntry("x", paxRecord("size", std::to_string(kMaxEntryBytes + 1)), 'x');
  struct row {
    std::vector<repeated> parts;
    std::string want;  // the error, or "" for success
    std::size_t files = 0;
  };
  // The oversized entries come with their contents in full, 32 MiB plus one 512-byte block, so the
  // error can only be about size and not about a cut archive. In the pax row the size is one byte
  // over the limit, and the padding fills the rest of that block. A file of exactly the limit is
  // accepted.
  const row cases[] = {
      {{{first + tarHeader("dotfiles/big", '0', kMaxEntryBytes + 512)},
        {block, blocks},
        {std::string(512, 'x') + kTarEnd}},
       R"(payload file "dotfiles/big" is larger than 32 MiB)"},
      {{{first + paxBig + tarHeader("dotfiles/pax", '0', 0)},
        {block, blocks},
        {std::string(512, 'x') + kTarEnd}},
       R"(payload file "dotfiles/pax" is larger than 32 MiB)"},
      {{{first + tarHeader("dotfiles/exact", '0', kMaxEntryBytes)},
        {block, blocks},
        {kTarEnd}},
       "",
       2},
      // Only files are refused: a link's contents are skipped whatever they
      // hold.
      {{{first + tarHeader("dotfiles/link", '2', kMaxEntryBytes + 512)},
        {block, blocks},
        {std::string(512, 'x') + kTarEnd}},
       "",
       1},
  };
  for (const auto& c : cases) {
    auto got = extractPayload(gzRepeated(c.parts));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_EQ(got->size(), c.files);
      EXPECT_EQ(got->at(0).data, "git\n");
      if (c.files == 2) {
        // EXPECT_TRUE on a comparison keeps a failure from printing two 32 MiB strings. The check
        // relies on bytePattern(32 MiB) being equal to 32 copies of bytePattern(1 MiB), so a
        // change to that pattern must keep this property.
        EXPECT_TRUE(got->back().data == bytePattern(kMaxEntryBytes));
      }
    } else {
      ASSERT_FALSE(got) << c.want;
      EXPECT_EQ(got.error().message, c.want);
    }
  }
}

TEST(ExtractPayload, KeepsOnlyPermissionBits) {
  // The mode is cut down with the mask 0777: 04755 loses its setuid bit and gives 0755, and
  // 0100600 loses the file type bits and gives 0600. A mode of 0 stays 0 and is not replaced by a
  // default.
  const std::pair<unsigned, std::uint32_t> cases[] = {
      {04755, 0755}, {0, 0}, {07777, 0777}, {0640, 0640}, {0100600, 0600},
  };
  for (const auto& [mode, want] : cases) {
    auto got = extractPayload(gz(tarEntry("dotfiles/f", "x", '0', mode) + kTarEnd));
    ASSERT_TRUE(got) << mode;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->at(0).mode, want) << std::oct << mode;
  }
}

TEST(ExtractPayload, AcceptsSignedAndUnsignedChecksums) {
  std::string signedSum = tarHeader("dotfiles/caf\xc3\xa9", '0', 2);
  long sum = 0;
  // The checksum is defined with its own 8-byte field counted as spaces, so the field has to be
  // blanked before adding up.
  std::memset(signedSum.data() + 148, ' ', 8);
  // The cast fixes the sign, since plain char is signed on some platforms and unsigned on others.
  // The two bytes c3 and a9 each count 256 less when signed, so this sum is 512 below the unsigned
  // one.
  for (char c : signedSum) sum += static_cast<signed char>(c);
  // Six octal digits and a NUL fill seven bytes. The eighth keeps the space written by memset,
  // which gives the usual layout of the field.
  std::snprintf(signedSum.data() + 148, 8, "%06lo",
                static_cast<unsigned long>(sum));
  std::string unsignedSum = tarHeader("dotfiles/caf\xc3\xa9", '0', 2);
  // Guards the test itself: if the two fields were equal, the loop would try the same checksum
  // twice and prove nothing.
  ASSERT_NE(signedSum.substr(148, 8), unsignedSum.substr(148, 8));
  for (const std::string& block : {signedSum, unsignedSum}) {
    auto got = extractPayload(gz(block + tarPadded("ok") + kTarEnd));
    EXPECT_EQ(describeOk(got),
              std::vector<std::string>{"\"dotfiles/caf\xc3\xa9\" 0644 \"ok\""});
  }
}

TEST(ExtractPayload, ReportsDamagedArchives) {
  // Because this good entry takes two blocks, the damaged header placed after it starts at byte
  // 1024, the offset most messages below name.
  std::string first = tarEntry("dotfiles/a", "a\n");  // 1024 bytes
  std::string badSum = tarHeader("dotfiles/b", '0', 0);
  // The header is left unsealed on purpose, so the stored sum no longer matches the changed name.
  badSum[0] = 'D';
  std::string sumNotOctal = tarHeader("dotfiles/b", '0', 0);
  std::memcpy(sumNotOctal.data() + 148, "0x1234\0 ", 8);
  std::string badSize = tarHeader("dotfiles/b", '0', 0);
  std::memcpy(badSize.data() + 124, "0000000001x\0", 12);
  // Resealed so that the checksum passes and the reader gets as far as the size field, where 'x'
  // is no octal digit. The negative size and the mode ending in 8 are sealed for the same reason.
  tarSeal(badSize);
  std::string negativeSize = tarHeader("dotfiles/b", '0', 0);
  // In the binary form of the field, all bits set stands for -1, which must be refused and not
  // used as a huge unsigned length.
  std::memset(negativeSize.data() + 124, '\xff', 12);
  tarSeal(negativeSize);
  std::string badMode = tarHeader("dotfiles/b", '0', 0);
  std::memcpy(badMode.data() + 100, "0006448\0", 8);
  tarSeal(badMode);
  std::string crc = gz(first + kTarEnd);
  // A gzip member ends with a 4-byte CRC-32 and then a 4-byte length, so 8 from the end is in the
  // first and 4 from the end in the second. The member that holds the end marker is still read
  // through to this trailer, which is why the damage is reported.
  crc[crc.size() - 8] ^= 1;
  std::string length = gz(first + kTarEnd);
  length[length.size() - 4] ^= 1;
  std::string whole =
      gz(first + tarEntry("dotfiles/b", std::string(3000, 'b')) + kTarEnd);
  // The last byte is the start of the deflate data. 0x07 is binary 111: the lowest bit marks the
  // final block and the next two give block type 3, which does not exist.
  const std::string badBlockType("\x1f\x8b\x08\0\0\0\0\0\0\x03\x07", 11);
  const std::string cut = "damaged tar archive: cut short inside ";
  std::vector<std::pair<std::string, std::string>> cases;
  // The archive is damaged before it is compressed, so the gzip layer is sound and the error must
  // come from the tar reader.
  auto add = [&](const std::string& tar, const std::string& message) {
    cases.emplace_back(gz(first + tar), message);
  };
  add(badSum + kTarEnd, "damaged tar archive: bad header checksum at byte 1024");
  add(sumNotOctal + kTarEnd,
      "damaged tar archive: bad header checksum at byte 1024");
  add(badSize + kTarEnd,
      "damaged tar archive: invalid size field in the header at byte 1024");
  add(negativeSize + kTarEnd,
      "damaged tar archive: invalid size field in the header at byte 1024");
  add(badMode + kTarEnd,
      "damaged tar archive: invalid mode field in the header at byte 1024");
  add(tarHeader("dotfiles/b", '0', 9).substr(0, 300),
      cut + "a header at byte 1024");
  add(tarHeader("dotfiles/b", '0', 900) + std::string(600, 'b'),
      cut + R"(entry "dotfiles/b")");
  // All 100 bytes of contents are present, but only 200 of the 512 bytes in their block. Missing
  // padding counts as a cut inside the entry.
  add(tarHeader("dotfiles/b", '0', 100) + std::string(200, '\0'),
      cut + R"(entry "dotfiles/b")");
  // A link's contents are never returned, yet a cut within them is still an error.
  add(tarHeader("dotfiles/l", '2', 900) + std::string(600, 'l'),
      cut + R"(entry "dotfiles/l")");
  // A zero block is accepted as the end if the stream stops after it, but not if more data
  // follows.
  add(std::string(512, '\0') + first + kTarEnd,
      "damaged tar archive: zero block at byte 1024 followed by a non-zero "
      "block");
  // 700 zeros are one full block at 1024 and 188 bytes of a second, which starts at 1024 + 512 =
  // 1536.
  add(std::string(700, '\0'), cut + "a header at byte 1536");
  // The number in front of a pax record counts the whole record, itself and the newline included.
  // This one says 12 but is 10 bytes long. The next two have correct lengths, 8 and 9, and fail
  // for an empty size and a missing equals sign.
  add(tarEntry("x", "12 path=a\n", 'x') + first,
      "damaged tar archive: invalid pax header at byte 1024");
  add(tarEntry("x", "8 size=\n", 'x') + first,
      "damaged tar archive: invalid pax header at byte 1024");
  add(tarEntry("x", "9 pathab\n", 'x') + first,
      "damaged tar archive: invalid pax header at byte 1024");
  // No contents follow, so the limit must be applied from the header alone. Trying to read first
  // would report a cut archive.
  add(tarHeader("x", 'x', kMiB + 1),
      "damaged tar archive: extended header at byte 1024 is over 1 MiB");
  add(tarHeader("x", 'L', 100) + std::string(50, 'n'),
      cut + "the extended header at byte 1024");
  // A name that a C string would end early: "dotfiles/dot-." is the home
  // directory's parent.
  const std::string nul("dotfiles/dot-.\0/secret", 22);
  add(tarEntry("x", paxRecord("path", nul), 'x') + tarEntry("ignored", "s") +
          kTarEnd,
      R"(damaged tar archive: the name "dotfiles/dot-.\x00/secret" in the )"
      R"(header at byte 1024 holds a NUL byte)");
  // Here one NUL at the very end is the normal terminator and is dropped. The one in the middle
  // remains and is the reason for the error.
  add(tarEntry("x", nul + std::string(1, '\0'), 'L') +
          tarEntry("ignored", "s") + kTarEnd,
      R"(damaged tar archive: the name "dotfiles/dot-.\x00/secret" in the )"
      R"(header at byte 1024 holds a NUL byte)");
  cases.emplace_back(crc, "damaged gzip stream: incorrect data check");
  cases.emplace_back(length, "damaged gzip stream: incorrect length check");
  // Leaves one byte of the 4-byte length at the end of the member, so even a cut within the
  // trailer is noticed.
  cases.emplace_back(whole.substr(0, whole.size() - 3),
                     "damaged gzip stream: cut short");
  cases.emplace_back(whole.substr(0, whole.size() / 2),
                     "damaged gzip stream: cut short");
  cases.emplace_back(badBlockType, "damaged gzip stream: invalid block type");
  // There is no end marker in this archive, so the reader goes on to look for another member and
  // stumbles over the garbage. After a marker the same bytes would be ignored.
  cases.emplace_back(gz(first) + "garbage",
                     "damaged gzip stream: incorrect header check");
  // Contents passed over unread are still inflated and checked: the same
  // error, at the same place.
  const contentsWanted none = [](std::string_view) { return false; };
  for (const auto& [payload, message] : cases) {
    auto got = extractPayload(payload);
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(got.error().message, message);
    EXPECT_EQ(got.error().cause, nullptr) << message;
    auto unread = visitPayload(
        payload, [](payloadFile&) {}, &none);
    ASSERT_FALSE(unread) << message;
    EXPECT_EQ(unread.error().message, message);
  }
}

// Every member's header is read in full (extra field, name, comment and
// header checksum) and checked, not only the first one's; the deflate data is
// checked for codes that cannot be and for distances before the start.
TEST(ExtractPayload, ChecksEveryMemberHeaderAndTheDeflateData) {
  std::string tar = tarEntry("dotfiles/a", "a\n") + kTarEnd;
  // Drops the plain 10-byte header that gz writes, so that other headers can be put in front of
  // the same compressed data.
  std::string body = gz(tar).substr(10);  // deflate data and trailer
  auto header = [](unsigned char flags, std::string_view fields) {
    std::string h("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
    h[3] = static_cast<char>(flags);
    return h + std::string(fields);
  };
  // 0x1e is 2 + 4 + 8 + 16: header checksum, extra field, name and comment. The extra field starts
  // with its length as two bytes, low byte first, here 3 for "xyz". The name and the comment each
  // end with a NUL.
  std::string full = header(0x1e, std::string("\x03\0xyz", 5) +
                                       std::string("name\0comment\0", 13));
  std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(full.data()),
                            static_cast<uInt>(full.size()));
  // The header checksum is the low 16 bits of the CRC-32 of the header bytes before it, stored low
  // byte first. The bad variant inverts one byte, so it is sure to differ.
  std::string crcOk = full + static_cast<char>(crc & 0xff) +
                      static_cast<char>(crc >> 8 & 0xff);
  std::string crcBad = full + static_cast<char>(~crc & 0xff) +
                       static_cast<char>(crc >> 8 & 0xff);
  const std::vector<std::string> want = {R"("dotfiles/a" 0644 "a\n")"};
  EXPECT_EQ(describeOk(extractPayload(crcOk + body)), want);
  EXPECT_EQ(describeOk(extractPayload(gz("") + crcOk + body)), want);

  std::string empty = gz("");
  // A bad header on the first member means the payload is not gzip, and on a later one that the
  // stream is damaged. In the first deflate row, 03 gives a final fixed-code block. The next bits
  // are 0000001, symbol 257 for a copy of length 3, and 00000 for distance 1, though nothing has
  // been written yet. In the last row, the bits after the block header are 11000110, which is code
  // 286.
  const std::pair<std::string, std::string> cases[] = {
      {crcBad + body, "payload is not gzip: header crc mismatch"},
      {empty + crcBad + body, "damaged gzip stream: header crc mismatch"},
      {empty + std::string("\x1f\x8b\x07\0", 4) + body,
       "damaged gzip stream: unknown compression method"},
      {empty + header(0x20, "") + body,
       "damaged gzip stream: unknown header flags set"},
      {empty + header(0x08, "name"), "damaged gzip stream: cut short"},
      {empty + "\x1f", "damaged gzip stream: cut short"},
      // A fixed-code block whose first symbol copies from distance 1.
      {header(0, "\x03\x02\x00"),
       "damaged gzip stream: invalid distance too far back"},
      // A fixed-code block with literal/length code 286, which no encoder
      // may use.
      {header(0, "\x1b\x03\x00"), "damaged gzip stream: invalid code"},
  };
  for (const auto& [payload, message] : cases) {
    EXPECT_EQ(describeOk(extractPayload(payload)),
              std::vector<std::string>{"error: " + message});
  }
}

TEST(ExtractPayload, StopsAtTheEndOfTheArchive) {
  std::string first = tarEntry("dotfiles/a", "a\n");
  std::string badCrc = gz(first + kTarEnd);
  badCrc[badCrc.size() - 8] ^= 1;
  // An archive may end on a block boundary without a full marker. Once the marker has been read,
  // neither later blocks nor later gzip members are looked at, however damaged they are. The
  // trailer of the marker's own member is the exception, as the test of damaged archives shows.
  const std::pair<const char*, std::string> cases[] = {
      {"stream ends on a block boundary", gz(first)},
      {"one zero block, then the end", gz(first + std::string(512, '\0'))},
      {"blocks after the marker",
       gz(first + kTarEnd + tarEntry("dotfiles/b", "b") + "junk")},
      {"a member of garbage after the marker",
       gz(first + kTarEnd) + "not gzip at all"},
      {"a damaged member after the marker", gz(first + kTarEnd) + badCrc},
  };
  for (const auto& [what, payload] : cases) {
    EXPECT_EQ(describeOk(extractPayload(payload)),
              std::vector<std::string>{R"("dotfiles/a" 0644 "a\n")"})
        << what;
  }
}

// The same tree packed by GNU tar in each of its formats and by Python's
// tarfile reads back file for file.
TEST(ExtractPayload, ReadsArchivesMadeByRealTools) {
  tempDir dir;
  std::string longDir = "dotfiles/" + std::string(60, 'd');
  // The full path has 69 + 1 + 90 = 160 characters, too long for the name field alone. It splits
  // at the slash into a prefix and a name that both fit, so even the plain ustar format can store
  // it.
  std::string longFile = std::string(90, 'f');
  std::string big(600 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + (i * i / 7) % 26);
  }
  const std::tuple<std::string, std::string, unsigned> files[] = {
      {"packages.txt", "git\nvim\n", 0644},
      {"setup.sh", "#!/bin/sh\necho hi\n", 0755},
      {"dotfiles/dot-bashrc", "alias ll='ls -l'\n", 0644},
      {"dotfiles/dot-config/nvim/init.lua", "vim.o.number = true\n", 0600},
      {"dotfiles/bin/tool", "#!/bin/sh\n", 04755},
      {"dotfiles/caf\xc3\xa9", "cafe\n", 0644},
      {"dotfiles/empty", "", 0644},
      {"dotfiles/big", big, 0644},
      {longDir + "/" + longFile, "long\n", 0644},
  };
  for (const auto& [name, data, mode] : files) {
    writeFile(dir / name, data);
    // chmod sets the exact mode, whatever umask the files were created under, since the expected
    // lines depend on it.
    ASSERT_EQ(chmod((dir / name).c_str(), mode), 0) << name;
  }
  ASSERT_EQ(mkdir((dir / "dotfiles/emptydir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("dot-bashrc", (dir / "dotfiles/link").c_str()), 0);
  // packages.txt is packed before the dotfiles directory, so it is stored as the file and this
  // second name as a link to it. That is why "dotfiles/hard" is not among the expected lines.
  // Packing the directory first would swap the two.
  ASSERT_EQ(
      link((dir / "packages.txt").c_str(), (dir / "dotfiles/hard").c_str()), 0);
  // The order is that of the archive: the three names as given to the tool, then the directory's
  // contents sorted by name. The empty directory and the symbolic link leave no line, and the
  // tool's setuid bit is gone.
  const std::vector<std::string> want = {
      R"("packages.txt" 0644 "git\nvim\n")",
      R"("setup.sh" 0755 "#!/bin/sh\necho hi\n")",
      R"("dotfiles/big" 0644 <614400 bytes>)",
      R"("dotfiles/bin/tool" 0755 "#!/bin/sh\n")",
      "\"dotfiles/caf\xc3\xa9\" 0644 \"cafe\\n\"",
      fmt::format(R"("{}/{}" 0644 "long\n")", longDir, longFile),
      R"("dotfiles/dot-bashrc" 0644 "alias ll='ls -l'\n")",
      R"("dotfiles/dot-config/nvim/init.lua" 0600 "vim.o.number = true\n")",
      R"("dotfiles/empty" 0644 "")",
  };
  const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                                  {"LC_ALL", "C"}};
  const char* python =
      "import sys, tarfile\n"
      "fmt = getattr(tarfile, sys.argv[2])\n"
      "with tarfile.open(sys.argv[1], 'w:gz', format=fmt) as t:\n"
      "    for name in ('packages.txt', 'setup.sh', 'dotfiles'):\n"
      "        t.add(name)\n";
  const std::string out = dir / "out.tgz";
  const std::vector<std::vector<std::string>> makers = {
      {"/usr/bin/tar", "--format=gnu", "--sort=name", "-czf", out,
       "packages.txt", "setup.sh", "dotfiles"},
      {"/usr/bin/tar", "--format=pax", "--sort=name", "-czf", out,
       "packages.txt", "setup.sh", "dotfiles"},
      {"/usr/bin/tar", "--format=ustar", "--sort=name", "-czf", out,
       "packages.txt", "setup.sh", "dotfiles"},
      {"/usr/bin/python3", "-c", python, out, "PAX_FORMAT"},
      {"/usr/bin/python3", "-c", python, out, "GNU_FORMAT"},
      {"/usr/bin/python3", "-c", python, out, "USTAR_FORMAT"},
  };
  for (const auto& maker : makers) {
    std::string what = maker[0] + " " + maker[1] + " " + maker.back();
    // The tool runs inside the temporary directory so that the stored names are relative. The
    // output file lies there as well, but is not among the names being packed.
    auto made = runProgram(maker, env, "", dir.path());
    ASSERT_EQ(made.status, 0) << what << ": " << made.err;
    auto got = extractPayload(slurp(out));
    EXPECT_EQ(describeOk(got), want) << what;
    // Entry 2 is "dotfiles/big", for which the lines give only a size. The guard avoids reading
    // past a list that has already failed the comparison above.
    if (got && got->size() == want.size()) {
      EXPECT_EQ(got->at(2).data, big) << what;
    }
  }
}

// A payload of a few megabytes whose files add up to just past 1 GiB: the
// read fails at the file that passes the cap, before reading its contents
// (there are none: reading them would report a cut archive instead).
TEST(ExtractPayload, FailsWhenTheFilesAddUpToMoreThanTheCap) {
  // Bytes 0 to 255 over and over: zlib inflates that several times faster
  // than a run of zeros, which keeps the gigabyte quick to read.
  std::string pattern(kMaxEntryBytes, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = static_cast<char>(i);
  }
  std::string contents = gz(pattern, 9);
  std::string payload;
  // 1 GiB / 32 MiB = 32 rounds, which reach the cap exactly and must still be accepted. The
  // contents are compressed once and added each time as a member of their own. They need no
  // padding, as 32 MiB is a multiple of 512.
  for (std::uint64_t i = 0; i < kMaxPayloadContents / kMaxEntryBytes; ++i) {
    payload +=
        gz(tarHeader(fmt::format("dotfiles/full-{}", i), '0', kMaxEntryBytes)) +
        contents;
  }
  payload += gz(tarHeader("dotfiles/one-more", '0', 1));
  // Keeps the fixture honest: the cap is on the inflated contents, so the payload itself has to
  // stay small.
  ASSERT_LT(payload.size(), 8 * kMiB);
  auto got = extractPayload(payload);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "payload too large: its files add up to more than 1 GiB");
}

TEST(VisitPayload, HandsOverEachFileAsItIsRead) {
  // A long file, then a short one in the same record, then a cut stream.
  std::string tar =
      tarEntry("dotfiles/long", std::string(3000, 'x'), '0', 0600) +
      tarEntry("setup.sh", "sh", '0', 0755) +
      tarEntry("dotfiles/never", std::string(70000, 'y'));
  // The cut takes the 8-byte trailer and the last 32 bytes of deflate data, so the third file
  // cannot be read to its end.
  std::string payload = gz(tar).substr(0, gz(tar).size() - 40);
  std::vector<payloadFile> seen;
  auto read =
      visitPayload(payload, [&seen](payloadFile& f) { seen.push_back(f); });
  ASSERT_FALSE(read);
  auto whole = extractPayload(payload);
  ASSERT_FALSE(whole);
  EXPECT_EQ(read.error().message, whole.error().message);
  // Files read before the failure have already been handed over, so a caller of visitPayload can
  // hold files and an error together. The incomplete file is not among them.
  EXPECT_EQ(describe(seen),
            (std::vector<std::string>{
                fmt::format("\"dotfiles/long\" 0600 <3000 bytes>"),
                "\"setup.sh\" 0755 \"sh\"",
            }));
}

// Asked of every regular file in archive order before its contents are
// read; one it does not want comes with none, and the files after it whole.
TEST(VisitPayload, ReadsOnlyTheContentsWanted) {
  std::string tar = tarEntry("dotfiles/a", std::string(3000, 'a')) +
                    tarEntry("dotfiles/l", "a", '2') +
                    tarEntry("README.md", "r") +
                    tarEntry("dotfiles/b", std::string(70000, 'b'), '0', 0600) +
                    tarEntry("packages.txt", "git\n") + kTarEnd;
  std::vector<std::string> asked;
  const contentsWanted some = [&](std::string_view name) {
    // The link "dotfiles/l" must not show up here, since the question is put for regular files
    // alone.
    asked.emplace_back(name);
    return name != "dotfiles/b" && name != "README.md";
  };
  std::vector<payloadFile> seen;
  auto read = visitPayload(
      gz(tar), [&](payloadFile& f) { seen.push_back(f); }, &some);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(asked, (std::vector<std::string>{"dotfiles/a", "README.md",
                                             "dotfiles/b", "packages.txt"}));
  // Refusing the contents does not drop the file: it still arrives with its name and mode, and
  // with empty data. That packages.txt is whole shows that the 70000 bytes before it were passed
  // over exactly.
  EXPECT_EQ(describe(seen), (std::vector<std::string>{
                                "\"dotfiles/a\" 0644 <3000 bytes>",
                                "\"README.md\" 0644 \"\"",
                                "\"dotfiles/b\" 0600 \"\"",
                                "\"packages.txt\" 0644 \"git\\n\"",
                            }));
}

payloadFile file(std::string rel, std::string data, std::uint32_t mode = 0644) {
  return payloadFile{std::move(rel), mode, std::move(data)};
}

std::string describe(const sortedPayload& sorted) {
  std::string out = fmt::format("packages={} setup={}", quote(sorted.packages),
                                quote(sorted.setup));
  for (const auto& line : describe(sorted.dotfiles)) out += "\n" + line;
  return out;
}

TEST(SortPayload, GivesEachNameItsMeaning) {
  std::vector<std::pair<std::vector<payloadFile>, std::string>> cases;
  cases.push_back({{}, R"(packages="" setup="")"});
  // For packages.txt and setup.sh the last one in the archive wins. Dotfiles lose their
  // "dotfiles/" prefix and are all kept in order, repeats included, so dot-bashrc appears twice.
  // The bare name "dotfiles/" leaves an empty name.
  cases.push_back(
      {{file("packages.txt", "git\n"), file("setup.sh", "echo 1\n", 0755),
        file("dotfiles/dot-zshrc", "z", 0600),
        file("dotfiles/dot-config/git/config", "c"),
        file("packages.txt", "vim\n"), file("dotfiles/dot-bashrc", "b1"),
        file("setup.sh", "echo 2\n"), file("dotfiles/dot-bashrc", "b2"),
        file("dotfiles/", "e")},
       "packages=\"vim\\n\" setup=\"echo 2\\n\"\n"
       "\"dot-zshrc\" 0600 \"z\"\n"
       "\"dot-config/git/config\" 0644 \"c\"\n"
       "\"dot-bashrc\" 0644 \"b1\"\n"
       "\"dot-bashrc\" 0644 \"b2\"\n"
       "\"\" 0644 \"e\""});
  // Names are matched exactly. A leading "./", another case, a parent directory, a trailing slash,
  // or "dotfiles" without its slash all make the file one that is ignored.
  cases.push_back({{file("./packages.txt", "git\n"), file("./setup.sh", "x"),
                    file("./dotfiles/dot-vimrc", "v"),
                    file("Packages.txt", "a"), file("etc/packages.txt", "b"),
                    file("dotfiles", "c"), file("Dotfiles/x", "d"),
                    file("setup.sh/", "e"), file("README.md", "f")},
                   R"(packages="" setup="")"});
  for (const auto& [files, want] : cases) {
    EXPECT_EQ(describe(sortPayload(files)), want);
  }
}

TEST(ReadSortedPayload, SortsAsItReadsAndCanLeaveTheDotfilesContentsOut) {
  std::string tar = tarEntry("packages.txt", "git\n") +
                    tarEntry("dotfiles/dot-zshrc", "z", '0', 0600) +
                    tarEntry("README.md", "r") +
                    tarEntry("dotfiles/dot-bashrc", "b1") +
                    tarEntry("setup.sh", "echo 2\n", '0', 0755) +
                    tarEntry("dotfiles/dot-bashrc", std::string(5000, 'b'));
  std::string payload = gz(tar + kTarEnd);
  auto whole = extractPayload(payload);
  ASSERT_TRUE(whole) << whole.error().message;
  // Sorting the fully extracted list gives the reference that the one-pass reader must match.
  std::string want = describe(sortPayload(*whole));

  auto kept = readSortedPayload(payload, true);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(describe(*kept), want);

  // Passing false empties the dotfiles alone. The packages and the setup script are still read in
  // full.
  auto listed = readSortedPayload(payload, false);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(describe(*listed),
            "packages=\"git\\n\" setup=\"echo 2\\n\"\n"
            "\"dot-zshrc\" 0600 \"\"\n"
            "\"dot-bashrc\" 0644 \"\"\n"
            "\"dot-bashrc\" 0644 \"\"");

  // Asked of each dotfile in archive order, once, and of nothing else.
  std::vector<std::string> asked;
  auto some = readSortedPayload(payload, [&](std::string_view rel) {
    asked.emplace_back(rel);
    // The name is added before the size is tested, so this is false on the second call alone. That
    // refuses the first dot-bashrc and keeps the second, which shows that the answer applies to
    // one entry and not to the name.
    return asked.size() != 2;
  });
  ASSERT_TRUE(some) << some.error().message;
  EXPECT_EQ(asked, (std::vector<std::string>{"dot-zshrc", "dot-bashrc",
                                             "dot-bashrc"}));
  EXPECT_EQ(describe(*some),
            "packages=\"git\\n\" setup=\"echo 2\\n\"\n"
            "\"dot-zshrc\" 0600 \"z\"\n"
            "\"dot-bashrc\" 0644 \"\"\n"
            "\"dot-bashrc\" 0644 <5000 bytes>");

  // Cut short, it fails as the other readers do, whatever it keeps.
  std::string cut = payload.substr(0, payload.size() - 30);
  auto wholeCut = extractPayload(cut);
  ASSERT_FALSE(wholeCut);
  for (bool keep : {true, false}) {
    auto got = readSortedPayload(cut, keep);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, wholeCut.error().message);
  }
}

}  // namespace
}  // namespace tovalin

namespace tovalin {
namespace {

// What visitPayload reads of `bytes` handed over `chunk` bytes at a time by
// another thread, ended with `outcome`.
std::vector<std::string> readArriving(const std::string& bytes,
                                      std::size_t chunk,
                                      result<> outcome = {}) {
  incomingBytes in(bytes.size());
  // The thread works on the local objects by reference, so it must finish before this function
  // returns.
  std::thread sender([&] {
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
      in.append(std::string_view(bytes).substr(at, chunk));
    // Called once, after the last piece. With no bytes at all the loop does nothing, and this call
    // is all the reader gets.
    in.end(outcome);
  });
  std::vector<payloadFile> files;
  auto read =
      visitPayload(in, [&](payloadFile& f) { files.push_back(std::move(f)); });
  // Comes ahead of the early return for an error: destroying a thread that has not been joined
  // ends the program.
  sender.join();
  if (!read) return {"error: " + read.error().message};
  return describe(files);
}

// Read as it arrives, in pieces of any size, a payload gives what it gives
// read whole: its files, or the same error at the same place.
TEST(VisitArrivingPayload, ReadsAsTheWholePayloadDoes) {
  std::string two = tarEntry("dotfiles/dot-a", "a") +
                    tarEntry("dotfiles/dot-b", std::string(300000, 'b')) +
                    kTarEnd;
  std::string whole = gz(two);
  std::string flipped = whole;
  flipped[whole.size() / 2] ^= 0x55;
  const std::pair<const char*, std::string> payloads[] = {
      {"whole", whole},
      {"two members",
       gz(tarEntry("x", "1")) + gz(tarEntry("y", "2") + kTarEnd)},
      {"anything after the end's member", whole + "not gzip"},
      {"empty", ""},
      {"not gzip", "<html>"},
      {"a header cut short", whole.substr(0, 5)},
      {"cut short", whole.substr(0, whole.size() - 9)},
      {"damaged", flipped},
      {"nothing inflated", gz("")},
  };
  for (const auto& [what, bytes] : payloads) {
    std::vector<payloadFile> files;
    auto read = visitPayload(std::string_view(bytes), [&](payloadFile& f) {
      files.push_back(std::move(f));
    });
    // The expected result is taken from the reader that has all the bytes at hand, so the test
    // checks that the two agree and leaves the exact messages to the tests above.
    std::vector<std::string> want =
        read ? describe(files)
             : std::vector<std::string>{"error: " + read.error().message};
    // One byte at a time splits every header and field, while 1 MiB is more than any of these
    // payloads and delivers each in a single piece.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096},
                              std::size_t{1} << 20})
      EXPECT_EQ(readArriving(bytes, chunk), want) << what << ", " << chunk;
  }
}

// The bytes' own failure comes first: a download cut short may still read
// as a whole, smaller payload.
TEST(VisitArrivingPayload, AFailedDownloadIsTheError) {
  std::string whole = gz(tarEntry("a", "x") + kTarEnd);
  const std::vector<std::string> want = {"error: cut after 3 bytes"};
  // All the bytes arrive and form a valid payload, yet the failure passed to end must win over the
  // files. In the next two cases it must win over the errors for wrong magic bytes and for empty
  // input.
  EXPECT_EQ(readArriving(whole, 3, fail("cut after 3 bytes")), want);
  EXPECT_EQ(readArriving("<html>", 3, fail("cut after 3 bytes")), want);
  EXPECT_EQ(readArriving("", 3, fail("cut after 3 bytes")), want);
}

}  // namespace
}  // namespace tovalin
