// Payloads made in the test: tar blocks written by hand, so a test can build
// exactly the odd archive it needs, and gzip around them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace tovalin::testing {

// A ustar header block; `name` is cut to the 100 bytes of its field. The
// checksum is the unsigned sum, as most writers make it.
std::string tarHeader(std::string_view name, char type, std::uint64_t size,
                      unsigned mode = 0644);

// Writes the unsigned checksum into header block `h`.
void tarSeal(std::string& h);

// `s` with NUL bytes up to the next multiple of 512.
std::string tarPadded(std::string s);

// A header and its padded contents.
std::string tarEntry(std::string_view name, std::string_view data, char type = '0',
                     unsigned mode = 0644);

// One "len key=value\n" record of a pax extended header.
std::string paxRecord(std::string_view key, std::string_view value);

// The end-of-archive marker: two zero blocks.
inline const std::string kTarEnd(1024, '\0');

// `raw` as one gzip member.
std::string gz(std::string_view raw, int level = Z_DEFAULT_COMPRESSION);

// A `block` of bytes, `times` over.
struct repeated {
  std::string block;
  std::uint64_t times = 1;
};

// One gzip member holding the parts in order, made without ever holding its
// contents whole: gigabytes of a repeated block come out as megabytes.
std::string gzRepeated(const std::vector<repeated>& parts);

// `size` bytes of 0, 1, ..., 255 over and over, which zlib inflates several
// times faster than zeros; `size` a multiple of 256.
std::string bytePattern(std::size_t size);

struct payloadEntry {
  std::string name;
  std::string data;
  unsigned mode = 0644;
  char type = '0';
};

// A gzip-compressed tar of `entries` in order, with the end marker.
std::string makePayload(const std::vector<payloadEntry>& entries);

}  // namespace tovalin::testing
