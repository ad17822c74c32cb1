/*
 * Builds tar and gzip bytes in memory, field by field, for use as test payloads. An entry is a
 * sealed header block followed by its padded data; makePayload joins such entries, adds the end
 * marker and compresses the whole. Very large archives take another path: gzRepeated compresses a
 * block once, repeats the compressed bytes and writes the gzip header and trailer itself. Failures
 * in zlib surface as std::runtime_error.
 */
#include "tarball.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace tovalin::testing {

// Numbers are octal text with a closing NUL: a size of 10 becomes "00000000012". Eleven digits
// hold sizes below 8 GiB. A name of 100 bytes or more fills its field and leaves no NUL.
std::string tarHeader(std::string_view name, char type, std::uint64_t size, unsigned mode) {
  std::string h(512, '\0');
  name.copy(h.data(), 100);
  std::snprintf(h.data() + 100, 8, "%07o", mode);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = type;
  // The literal is split because "\000" would be read as a single octal escape. memcpy is needed
  // to carry the NUL inside.
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  // Last, because the checksum covers the fields set above.
  tarSeal(h);
  return h;
}

// The checksum field counts as eight spaces while summing, so it is blanked first, which also
// makes sealing a changed header again work. Six digits are enough: 512 bytes of 255 add up to
// 130560, octal 377000.
void tarSeal(std::string& h) {
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
}

std::string tarPadded(std::string s) {
  // Rounds up to whole blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
  s.resize((s.size() + 511) / 512 * 512, '\0');
  return s;
}

std::string tarEntry(std::string_view name, std::string_view data, char type, unsigned mode) {
  return tarHeader(name, type, data.size(), mode) + tarPadded(std::string(data));
}

std::string paxRecord(std::string_view key, std::string_view value) {
  // The length counts its own digits; the 3 is the space, "=" and newline. For "path" and "a" it
  // starts at 8, where 1 + 8 is 9, and settles at 9: "9 path=a\n".
  std::size_t len = key.size() + value.size() + 3;
  while (len != std::to_string(len).size() + key.size() + value.size() + 3) ++len;
  return fmt::format("{} {}={}\n", len, key, value);
}

std::string gz(std::string_view raw, int level) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // With deflateBound's worst case as room, a single Z_FINISH call can complete the stream.
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

namespace {

// Compresses `raw` with `flush`, appending to `out`.
void deflateInto(z_stream& z, std::string_view raw, int flush, std::string& out) {
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  char buf[1 << 16];
  int rc = Z_OK;
  // A full buffer may mean more output is waiting, so the loop goes on; when finishing, it runs
  // until the stream end is reported.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate");
    out.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
}

void appendLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

std::string gzRepeated(const std::vector<repeated>& parts) {
  // The explicit length keeps the NUL bytes, which would otherwise end the string.
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  z_stream z{};
  // Negative window bits give raw deflate without wrapper or checksum; both are added by hand
  // here.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t total = 0;
  for (const auto& p : parts) {
    // After a full flush nothing refers back past it, so one compressed copy
    // of the block stands for every copy.
    std::string once;
    deflateInto(z, p.block, Z_FULL_FLUSH, once);
    uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(p.block.data()),
                           static_cast<uInt>(p.block.size()));
    for (std::uint64_t i = 0; i < p.times; ++i) {
      out += once;
      // Works out the checksum of the joined data from the two checksums and the block's length,
      // without reading the block again.
      crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(p.block.size()));
    }
    total += p.block.size() * p.times;
  }
  deflateInto(z, "", Z_FINISH, out);
  deflateEnd(&z);
  appendLE32(out, static_cast<std::uint32_t>(crc));
  // The gzip trailer holds the length modulo 2^32, so 5 GiB is stored as 1 GiB.
  appendLE32(out, static_cast<std::uint32_t>(total));
  return out;
}

std::string bytePattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i);
  return s;
}

std::string makePayload(const std::vector<payloadEntry>& entries) {
  std::string raw;
  for (const auto& e : entries) raw += tarEntry(e.name, e.data, e.type, e.mode);
  raw += kTarEnd;
  return gz(raw);
}

}  // namespace tovalin::testing
