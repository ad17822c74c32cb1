#include "payload.h"

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform.h"
#include "text.h"

namespace tovalin {
namespace {

constexpr std::size_t kBlock = 512;
// Big enough that the inflater runs its fast loop nearly all the time, small
// enough to stay in the cache while a few hundred small files are copied out
// of it.
constexpr std::size_t kBufferBytes = 256 << 10;
// ISA-L counts in 32-bit units.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
// Extended headers and long names are read whole; no real name comes near it.
constexpr std::uint64_t kMaxMetaBytes = 1 << 20;

std::unexpected<error> notGzip(std::string cause) {
  return std::unexpected(
      wrap("payload is not gzip", error{std::move(cause), nullptr}));
}

std::unexpected<error> damagedGzip(std::string_view why) {
  return fail(fmt::format("damaged gzip stream: {}", why));
}

std::unexpected<error> damagedTar(std::string_view why) {
  return fail(fmt::format("damaged tar archive: {}", why));
}

std::unexpected<error> nulInName(std::string_view name, std::uint64_t at) {
  return damagedTar(fmt::format("the name {} in the header at byte {} holds "
                                "a NUL byte",
                                quote(name), at));
}

// The gzip members of the payload, decompressed as one stream. The header of
// the first member decides whether the payload is gzip at all.
//
// ISA-L inflates and checks each member's trailer; the first bytes of each
// header (identification, method, flags) are looked at here first, because
// ISA-L waits for the whole fixed header before it looks at any of them,
// ignores reserved flag bits, and gives one code where the causes we report
// differ.
class inflater {
 public:
  // Over `bytes`, and over what `more` receives after them when given.
  inflater(std::string_view bytes, incomingBytes* more)
      : all_(bytes), more_(more), state_(std::make_unique<inflate_state>()) {}
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;

  result<> start() {
    have(3);
    const auto* b = reinterpret_cast<const unsigned char*>(all_.data());
    if (all_.empty()) return notGzip("empty input");
    if (b[0] != 0x1f || (all_.size() > 1 && b[1] != 0x8b)) {
      std::string seen = fmt::format("{:02x}", b[0]);
      if (all_.size() > 1) seen += fmt::format(" {:02x}", b[1]);
      return notGzip(fmt::format("wrong magic bytes {}, want 1f 8b", seen));
    }
    if (all_.size() > 2 && b[2] != kDeflate) {
      return notGzip(
          fmt::format("unknown compression method {}, want 8 (deflate)", b[2]));
    }
    if (auto header = readHeader(); !header) {
      return notGzip(header.error().message);
    }
    return {};
  }

  // Whether the member last inflated from has ended.
  bool memberEnded() const { return memberDone_; }
  // Whether the last failure was the input ending inside a member.
  bool cut() const { return cut_; }

  // Decompresses into `out[0, cap)` and returns how many bytes it wrote: more
  // than 0 until the stream ends. With `oneMember`, the end of the current
  // member counts as the end.
  result<std::size_t> produce(char* out, std::size_t cap,
                              bool oneMember = false) {
    for (;;) {
      if (memberDone_) {
        if (oneMember || !have(1)) return 0;
        if (auto header = readHeader(); !header) {
          return damagedGzip(header.error().message);
        }
      }
      feed();
      std::size_t room = std::min(cap, kMaxChunk);
      std::size_t before = at_;
      inflate_state& z = *state_;
      z.next_out = reinterpret_cast<std::uint8_t*>(out);
      z.avail_out = static_cast<std::uint32_t>(room);
      int ret = isal_inflate(&z);
      std::size_t made = room - z.avail_out;
      consumed();
      if (ret != ISAL_DECOMP_OK) return deflateError(ret);
      if (z.block_state == ISAL_BLOCK_FINISH) {
        memberDone_ = true;
      } else if (made == 0 && at_ == before) {
        // Nothing taken and nothing made: all input is in ISA-L's hands and
        // the member has not ended. Unless more is on its way.
        if (at_ < all_.size() || !have(1)) {
          cut_ = true;
          return damagedGzip("cut short");
        }
      }
      if (made > 0) return made;
    }
  }

 private:
  static constexpr unsigned char kDeflate = 8;

  // Reads the gzip header at `at_` and readies the state for its member. The
  // error is the bare cause; the caller says whether the payload is gzip at
  // all.
  result<> readHeader() {
    have(4);
    const auto* b = reinterpret_cast<const unsigned char*>(all_.data() + at_);
    std::size_t n = all_.size() - at_;
    if (n >= 2 && (b[0] != 0x1f || b[1] != 0x8b)) {
      return fail("incorrect header check");
    }
    if (n >= 3 && b[2] != kDeflate) return fail("unknown compression method");
    if (n >= 4 && (b[3] & 0xe0) != 0) return fail("unknown header flags set");
    inflate_state& z = *state_;
    isal_inflate_reset(&z);
    isal_gzip_header head;
    isal_gzip_header_init(&head);  // name, comment and extra are skipped
    int ret = ISAL_END_INPUT;
    while (ret == ISAL_END_INPUT && have(1)) {
      feed();
      ret = isal_read_gzip_header(&z, &head);
      consumed();
    }
    switch (ret) {
      case ISAL_DECOMP_OK:
        break;
      case ISAL_END_INPUT:
        return fail(headerSeen_ ? "cut short" : "header cut short");
      case ISAL_INCORRECT_CHECKSUM:
        return fail("header crc mismatch");
      case ISAL_UNSUPPORTED_METHOD:
        return fail("unknown compression method");
      default:
        return fail("incorrect header check");
    }
    headerSeen_ = true;
    memberDone_ = false;
    // The trailer follows the deflate data and is checked by ISA-L.
    z.crc_flag = ISAL_GZIP_NO_HDR_VER;
    return {};
  }

  // Whether `n` bytes from `at_` on are there, waiting for them while more
  // can come.
  bool have(std::size_t n) {
    while (all_.size() - at_ < n && more_ != nullptr) {
      std::string_view grown = more_->beyond(all_.size());
      if (grown.size() == all_.size()) more_ = nullptr;  // no more comes
      all_ = grown;
    }
    return all_.size() - at_ >= n;
  }

  // Points ISA-L at the input from `at_` on.
  void feed() {
    std::size_t n = std::min(all_.size() - at_, kMaxChunk);
    state_->next_in =
        reinterpret_cast<std::uint8_t*>(const_cast<char*>(all_.data() + at_));
    state_->avail_in = static_cast<std::uint32_t>(n);
  }

  // Moves `at_` past what ISA-L has taken.
  void consumed() {
    at_ = static_cast<std::size_t>(
        reinterpret_cast<const char*>(state_->next_in) - all_.data());
  }

  std::unexpected<error> deflateError(int ret) const {
    switch (ret) {
      case ISAL_INCORRECT_CHECKSUM: {
        // zlib's order: the checksum first, then the length.
        if (at_ < 8) return damagedGzip("incorrect data check");
        const auto* t =
            reinterpret_cast<const unsigned char*>(all_.data() + at_ - 8);
        std::uint32_t crc = t[0] | t[1] << 8 | t[2] << 16 |
                            static_cast<std::uint32_t>(t[3]) << 24;
        return damagedGzip(crc != state_->crc ? "incorrect data check"
                                              : "incorrect length check");
      }
      case ISAL_INVALID_BLOCK:
        return damagedGzip("invalid block type");
      case ISAL_INVALID_SYMBOL:
        return damagedGzip("invalid code");
      case ISAL_INVALID_LOOKBACK:
        return damagedGzip("invalid distance too far back");
      default:
        return damagedGzip("invalid data");
    }
  }

  std::string_view all_;  // the input so far
  incomingBytes* more_;   // where more input comes from; null when no more
  std::size_t at_ = 0;    // first byte ISA-L has not taken
  std::unique_ptr<inflate_state> state_;
  bool headerSeen_ = false;
  bool memberDone_ = false;
  bool cut_ = false;
};

// The decompressed archive, read forwards, in pieces that a thread of its
// own inflates ahead of the reader, so that inflating overlaps what the
// reader does with the files; on the reader's thread when no other is to be
// had. Every byte inflated is counted, whatever it is for, so that no
// stream runs on past kMaxPayloadStream.
class archiveStream {
 public:
  archiveStream(std::string_view bytes, incomingBytes* more) : z_(bytes, more) {
    for (auto& b : blocks_)
      b = std::make_unique_for_overwrite<char[]>(kBufferBytes);
    for (std::size_t i = kBlocks; i > 0; --i) free_.push_back(i - 1);
  }
  archiveStream(const archiveStream&) = delete;
  archiveStream& operator=(const archiveStream&) = delete;
  ~archiveStream() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    if (inflating_.joinable()) inflating_.join();
  }

  // Reads the first gzip header, then inflates ahead.
  result<> start() {
    if (auto started = z_.start(); !started) return started;
    try {
      inflating_ = std::thread([this] { inflateAhead(); });
    } catch (const std::system_error&) {
      // No thread to be had: each piece is inflated when it is wanted.
    }
    return {};
  }

  // Fills `dst[0, n)`; returns fewer than `n` only where the stream ends.
  result<std::size_t> read(char* dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (pos_ == end_) {
        if (auto filled = refill(); !filled) {
          return std::unexpected(filled.error());
        }
        if (end_ == 0) break;
      }
      std::size_t take = std::min(n - got, end_ - pos_);
      std::memcpy(dst + got, blocks_[current_].get() + pos_, take);
      pos_ += take;
      got += take;
    }
    return got;
  }

  // Passes over `n` bytes; returns fewer only where the stream ends.
  result<std::uint64_t> skip(std::uint64_t n) {
    std::uint64_t done = 0;
    while (done < n) {
      if (pos_ == end_) {
        if (auto filled = refill(); !filled) {
          return std::unexpected(filled.error());
        }
        if (end_ == 0) break;
      }
      std::size_t take = static_cast<std::size_t>(
          std::min<std::uint64_t>(n - done, end_ - pos_));
      pos_ += take;
      done += take;
    }
    return done;
  }

  // Reads the current gzip member to its end, so that its checksum and
  // length are checked; the members after it are not looked at.
  result<> finish() {
    while (!memberEnded_) {
      auto next = take();
      if (next.kind == piece::failed) return std::unexpected(next.failure);
      if (next.kind == piece::end) return {};
      memberEnded_ = next.kind == piece::memberEnd;
      if (next.kind == piece::data) giveBack(next.block);
    }
    return {};
  }

 private:
  // Room ahead of the reader for a millisecond of inflating, so that a
  // pause of its own (a list of names growing) does not stop the inflating.
  static constexpr std::size_t kBlocks = 6;
  static constexpr std::size_t kTellAfter = kBlocks / 2;

  // What the inflating side hands over: the block it filled, the end of a
  // gzip member (more may follow), the end of the stream, or a failure.
  struct piece {
    enum { data, memberEnd, end, failed } kind = end;
    std::size_t block = 0, size = 0;
    error failure;
  };

  // The next piece, inflated into a free block; the block goes back when
  // the piece holds none. A block is filled whole unless its member ends in
  // it, however the input comes in, so that a damaged payload fails at the
  // same place whether it is read whole or as it arrives.
  piece produce(std::size_t block) {
    piece p;
    if (pending_) {
      p.kind = piece::failed;
      p.failure = *pending_;
      return p;
    }
    result<std::size_t> made = 0;
    std::size_t filled = 0;
    while (filled < kBufferBytes) {
      made = z_.produce(blocks_[block].get() + filled, kBufferBytes - filled,
                        !between_);
      if (!made || *made == 0) break;
      filled += *made;
      if (z_.memberEnded()) break;
    }
    // All there is of a stream cut short is handed on before the failure:
    // its files up to the cut are whole. Any other failure drops the
    // block's bytes, as how far they reach depends on how the input came.
    if (!made && filled > 0 && z_.cut()) {
      pending_ = made.error();
      made = filled;
    }
    if (made && filled > 0) made = filled;
    if (made && *made > 0) {
      inflated_ += *made;
      if (inflated_ > kMaxPayloadStream) {
        made = fail("payload too large: it decompresses to more than 4 GiB");
      } else {
        between_ = false;
        p.kind = piece::data;
        p.block = block;
        p.size = *made;
        return p;
      }
    }
    if (!made) {
      p.kind = piece::failed;
      p.failure = made.error();
    } else if (!between_) {
      // The member is over; asked again, the inflater starts the next one
      // or says the stream is over.
      between_ = true;
      p.kind = piece::memberEnd;
    } else {
      p.kind = piece::end;
    }
    return p;
  }

  void inflateAhead() {
    for (;;) {
      std::size_t block = 0;
      {
        std::unique_lock<std::mutex> hold(mu_);
        changed_.wait(hold, [&] { return stop_ || !free_.empty(); });
        if (stop_) return;
        block = free_.back();
        free_.pop_back();
      }
      piece p;
      try {
        p = produce(block);
      } catch (const std::exception& e) {
        p.kind = piece::failed;
        p.failure = error{e.what(), nullptr};
      }
      bool last = p.kind == piece::end || p.kind == piece::failed;
      bool tell = true;
      {
        std::lock_guard<std::mutex> hold(mu_);
        if (p.kind != piece::data) free_.push_back(block);
        ready_.push_back(std::move(p));
        // The reader, faster than inflating, is nearly always asleep, and
        // waking it costs this thread a system call (on a virtual machine,
        // 10 us or more: 2 ms of a 40 ms inflate, told of every block).
        // It is told of several at once, and whenever this thread is about
        // to wait for a block of its own, so that neither waits for the
        // other.
        tell = last || ready_.size() >= kTellAfter || free_.empty();
      }
      if (tell) changed_.notify_all();
      if (last) return;
    }
  }

  // The next piece, from the inflating thread or inflated here.
  piece take() {
    if (!inflating_.joinable()) {
      if (done_) return done_piece_;
      std::size_t block = free_.back();
      free_.pop_back();
      piece p = produce(block);
      if (p.kind != piece::data) free_.push_back(block);
      if (p.kind == piece::end || p.kind == piece::failed) {
        done_ = true;
        done_piece_ = p;
      }
      return p;
    }
    std::unique_lock<std::mutex> hold(mu_);
    changed_.wait(hold, [&] { return !ready_.empty() || doneSeen_; });
    if (ready_.empty()) return done_piece_;
    piece p = std::move(ready_.front());
    ready_.pop_front();
    if (p.kind == piece::end || p.kind == piece::failed) {
      doneSeen_ = true;
      done_piece_ = p;
    }
    return p;
  }

  void giveBack(std::size_t block) {
    if (!inflating_.joinable()) {
      free_.push_back(block);
      return;
    }
    {
      std::lock_guard<std::mutex> hold(mu_);
      free_.push_back(block);
    }
    changed_.notify_all();
  }

  // Makes the next piece of data current; end_ stays 0 at the end.
  result<> refill() {
    if (end_ != 0) giveBack(current_);
    pos_ = end_ = 0;
    for (;;) {
      auto next = take();
      switch (next.kind) {
        case piece::data:
          memberEnded_ = false;
          current_ = next.block;
          end_ = next.size;
          return {};
        case piece::memberEnd:
          memberEnded_ = true;
          continue;
        case piece::end:
          memberEnded_ = true;
          return {};
        case piece::failed:
          return std::unexpected(next.failure);
      }
    }
  }

  // The inflating side's; only it touches them once it runs.
  inflater z_;
  std::uint64_t inflated_ = 0;
  bool between_ = false;  // the last member ended; the next is not begun
  std::optional<error> pending_;  // comes after the block just handed on

  std::array<std::unique_ptr<char[]>, kBlocks> blocks_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::size_t> free_;  // blocks the inflating side may fill
  std::deque<piece> ready_;        // filled, in stream order
  bool stop_ = false;
  bool doneSeen_ = false, done_ = false;
  piece done_piece_;
  std::thread inflating_;

  // The reader's.
  std::size_t current_ = 0;  // the block read from, while end_ > 0
  std::size_t pos_ = 0, end_ = 0;
  bool memberEnded_ = false;  // the last piece taken ended its member
};

// A header field up to its first NUL.
std::string_view field(const char* h, std::size_t off, std::size_t len) {
  std::string_view f(h + off, len);
  return f.substr(0, f.find('\0'));
}

std::optional<std::uint64_t> parseOctal(std::string_view f) {
  std::size_t first = f.find_first_not_of(std::string_view(" \0", 2));
  if (first == std::string_view::npos) return 0;
  f = f.substr(first,
               f.find_last_not_of(std::string_view(" \0", 2)) + 1 - first);
  std::uint64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '7' || v >> 60 != 0) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Octal digits, or the base-256 form GNU tar writes for values too big for
// them: a first byte of 0x80, then the value big-endian. Negative values and
// values of 2^63 and beyond are invalid.
std::optional<std::uint64_t> parseNumber(const char* h, std::size_t off,
                                         std::size_t len) {
  auto first = static_cast<unsigned char>(h[off]);
  if ((first & 0x80) == 0) return parseOctal(std::string_view(h + off, len));
  if ((first & 0x40) != 0) return std::nullopt;
  std::uint64_t v = first & 0x3f;
  for (std::size_t i = 1; i < len; ++i) {
    if (v >> 55 != 0) return std::nullopt;
    v = v << 8 | static_cast<unsigned char>(h[off + i]);
  }
  return v;
}

// Writers differ on whether header bytes count as signed; both sums are
// valid, each computed with the checksum field read as spaces.
bool checksumMatches(const char* h) {
  auto stored = parseOctal(std::string_view(h + 148, 8));
  if (!stored) return false;
  // The whole block first, in a loop the compiler can vectorise (it runs for
  // every file); then the checksum field counts as eight spaces instead.
  std::uint32_t plain = 0;
  std::int32_t isSigned = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    plain += static_cast<unsigned char>(h[i]);
    isSigned += static_cast<signed char>(h[i]);
  }
  for (std::size_t i = 148; i < 156; ++i) {
    plain += ' ' - static_cast<unsigned char>(h[i]);
    isSigned += ' ' - static_cast<signed char>(h[i]);
  }
  return *stored == plain || static_cast<std::int64_t>(*stored) == isSigned;
}

bool isZero(const char* h) {
  return h[0] == 0 && std::memcmp(h, h + 1, kBlock - 1) == 0;
}

std::uint64_t padded(std::uint64_t size) {
  return (size + kBlock - 1) / kBlock * kBlock;
}

std::string headerName(const char* h) {
  std::string name(field(h, 0, 100));
  // Only POSIX ustar has the prefix; GNU's "ustar  " keeps times there.
  if (std::memcmp(h + 257, "ustar\0", 6) == 0) {
    std::string_view prefix = field(h, 345, 155);
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
  }
  return name;
}

// Why a regular file's name cannot be kept, or nullptr.
const char* unsafeName(std::string_view name) {
  if (name.starts_with('/')) return "is absolute";
  for (std::size_t i = 0; i <= name.size();) {
    std::size_t j = std::min(name.find('/', i), name.size());
    if (name.substr(i, j - i) == "..") return "has a \"..\" element";
    i = j + 1;
  }
  return nullptr;
}

// Applies the records of a pax extended header, "<length> <key>=<value>\n"
// each. Only the name and the size matter to us.
bool applyPax(std::string_view records, std::optional<std::string>& path,
              std::optional<std::uint64_t>& size) {
  while (!records.empty()) {
    std::size_t space = records.find(' ');
    if (space == 0 || space == std::string_view::npos) return false;
    std::uint64_t len = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9' || len > records.size()) return false;
      len = len * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (len <= space + 1 || len > records.size() || records[len - 1] != '\n') {
      return false;
    }
    std::string_view record = records.substr(space + 1, len - space - 2);
    records.remove_prefix(len);
    std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key == "path") {
      path = std::string(value);
    } else if (key == "size") {
      std::uint64_t n = 0;
      if (value.empty()) return false;
      for (char c : value) {
        if (c < '0' || c > '9' || n >> 59 != 0) return false;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      size = n;
    }
  }
  return true;
}

// The tar reader, by hand rather than libarchive's: libarchive hides the raw
// type byte, turns contiguous files ("7") and old GNU sparse files ("S") into
// regular files, swallows pax global headers, takes a zero block followed by a
// non-zero block for a clean end, silently resynchronises after a bad header
// checksum, and refuses a stream that decompresses to nothing. Each of those
// would change which files a payload yields.
//
// `wanted`, when given, is asked with each regular file's name before its
// contents are read; a file it does not want is visited with no contents,
// which are passed over unread, with the same checks as when read.
result<> readArchive(archiveStream& in, const payloadVisitor& visit,
                     const contentsWanted* wanted = nullptr) {
  // One record for every file: a visitor that does not keep the contents
  // leaves their memory to the next file.
  payloadFile file{};
  std::uint64_t kept = 0;
  std::uint64_t at = 0;  // where the current header starts in the archive
  std::optional<std::string> longName, paxPath;
  std::optional<std::uint64_t> paxSize;
  char h[kBlock];
  for (;;) {
    auto got = in.read(h, kBlock);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    if (*got < kBlock) {
      return damagedTar(
          fmt::format("cut short inside a header at byte {}", at));
    }
    if (isZero(h)) {
      got = in.read(h, kBlock);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return {};
      if (*got < kBlock) {
        return damagedTar(
            fmt::format("cut short inside a header at byte {}", at + kBlock));
      }
      if (!isZero(h)) {
        return damagedTar(fmt::format(
            "zero block at byte {} followed by a non-zero block", at));
      }
      if (auto finished = in.finish(); !finished) {
        return std::unexpected(finished.error());
      }
      return {};
    }
    if (!checksumMatches(h)) {
      return damagedTar(fmt::format("bad header checksum at byte {}", at));
    }
    auto size = parseNumber(h, 124, 12);
    if (!size) {
      return damagedTar(
          fmt::format("invalid size field in the header at byte {}", at));
    }
    char type = h[156];

    if (type == 'x' || type == 'L') {
      if (*size > kMaxMetaBytes) {
        return damagedTar(
            fmt::format("extended header at byte {} is over 1 MiB", at));
      }
      std::string meta(*size, '\0');
      auto read = in.read(meta.data(), meta.size());
      if (!read) return std::unexpected(read.error());
      auto rest = in.skip(padded(*size) - *size);
      if (!rest) return std::unexpected(rest.error());
      if (*read < meta.size() || *rest < padded(*size) - *size) {
        return damagedTar(
            fmt::format("cut short inside the extended header at byte {}", at));
      }
      if (type == 'L') {
        // The name ends at its first NUL; anything after that is padding.
        std::string_view name = field(meta.data(), 0, meta.size());
        if (meta.find_first_not_of('\0', name.size()) != std::string::npos) {
          return nulInName(meta.substr(0, meta.find_last_not_of('\0') + 1),
                           at);
        }
        longName = std::string(name);
      } else {
        paxPath.reset();
        paxSize.reset();
        if (!applyPax(meta, paxPath, paxSize)) {
          return damagedTar(fmt::format("invalid pax header at byte {}", at));
        }
        // Every later step reads the name as a C string, which would stop
        // at the NUL and see another path.
        if (paxPath && paxPath->find('\0') != std::string::npos) {
          return nulInName(*paxPath, at);
        }
      }
      at += kBlock + padded(*size);
      continue;
    }

    // A long name wins over a pax path, which wins over the header's own.
    std::string name = longName  ? std::move(*longName)
                       : paxPath ? std::move(*paxPath)
                                 : headerName(h);
    if (paxSize) size = paxSize;
    longName.reset();
    paxPath.reset();
    paxSize.reset();
    std::uint64_t extra = 0;  // sparse map blocks between header and contents
    if (type == 'S' && h[482] != 0) {
      for (bool more = true; more; extra += kBlock) {
        auto block = in.read(h, kBlock);
        if (!block) return std::unexpected(block.error());
        if (*block < kBlock) {
          return damagedTar(
              fmt::format("cut short inside entry {}", quote(name)));
        }
        more = h[504] != 0;
      }
    }
    std::uint64_t used = 0;
    bool regular = type == '0' || (type == '\0' && !name.ends_with('/'));
    if (regular) {
      if (const char* why = unsafeName(name)) {
        return fail(
            fmt::format("unsafe name in payload: {} {}", quote(name), why));
      }
      auto mode = parseNumber(h, 100, 8);
      if (!mode) {
        return damagedTar(
            fmt::format("invalid mode field in the header at byte {}", at));
      }
      if (*size > kMaxEntryBytes) {
        return fail(fmt::format("payload file {} is larger than 32 MiB",
                                quote(name)));
      }
      if (*size > kMaxPayloadContents - kept) {
        return fail("payload too large: its files add up to more than 1 GiB");
      }
      kept += *size;
      file.rel = std::move(name);
      file.mode = static_cast<std::uint32_t>(*mode & 0777);
      file.data.clear();
      // Left in the stream's blocks, the bytes of a file nobody reads stay
      // in the inflating thread's cache: a dry run of 20,000 dotfiles
      // copied 51 MB it then dropped.
      if (wanted == nullptr || (*wanted)(file.rel)) used = *size;
      if (used > 0) {
        result<std::size_t> read;
        // Uninitialised, and filled straight from the stream. The count
        // passed to the callback is not used: g++ 12's library may pass the
        // grown capacity instead of the size asked for.
        file.data.resize_and_overwrite(used, [&](char* p, std::size_t) {
          adviseHugePages(p, used);
          read = in.read(p, used);
          return read ? *read : 0;
        });
        if (!read) return std::unexpected(read.error());
        if (*read < used) {
          return damagedTar(
              fmt::format("cut short inside entry {}", quote(file.rel)));
        }
      }
    }
    auto skipped = in.skip(padded(*size) - used);
    if (!skipped) return std::unexpected(skipped.error());
    if (*skipped < padded(*size) - used) {
      return damagedTar(fmt::format("cut short inside entry {}",
                                    quote(regular ? file.rel : name)));
    }
    if (regular) visit(file);
    at += kBlock + extra + padded(*size);
  }
}

}  // namespace

result<> visitPayload(std::string_view bytes, const payloadVisitor& visit,
                      const contentsWanted* wanted) {
  archiveStream in(bytes, nullptr);
  if (auto started = in.start(); !started) {
    return std::unexpected(started.error());
  }
  return readArchive(in, visit, wanted);
}

result<> visitPayload(incomingBytes& bytes, const payloadVisitor& visit,
                      const contentsWanted* wanted) {
  result<> read;
  {
    archiveStream in(std::string_view(), &bytes);
    read = in.start();
    if (read) read = readArchive(in, visit, wanted);
  }
  // A download that failed comes first, whatever its bytes read as: a cut
  // payload can end on a gzip member boundary and look like a smaller one.
  if (auto got = bytes.outcome(); !got) return got;
  return read;
}

namespace {

// The gzip trailer gives the size of the (last member's) archive: a fair
// guess at the room that keeping every file will take.
void reserveForContents(std::string_view bytes) {
  if (bytes.size() < 18) return;
  const auto* end =
      reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size());
  reserveHeap(std::size_t{end[-4]} | std::size_t{end[-3]} << 8 |
              std::size_t{end[-2]} << 16 | std::size_t{end[-1]} << 24);
}

void sortInto(sortedPayload& out, payloadFile& f) {
  if (f.rel == "packages.txt") {
    out.packages = std::move(f.data);
  } else if (f.rel == "setup.sh") {
    out.setup = std::move(f.data);
  } else if (f.rel.starts_with("dotfiles/")) {
    out.dotfiles.push_back(
        payloadFile{f.rel.substr(9), f.mode, std::move(f.data)});
  }
}

// Which files' contents the layout keeps: the package list's, the setup
// script's, and a dotfile's when `keepContents` says so (asked once for
// each dotfile, in archive order, before its contents are read).
contentsWanted layoutWants(
    const std::function<bool(std::string_view rel)>& keepContents) {
  return [&keepContents](std::string_view name) {
    if (name == "packages.txt" || name == "setup.sh") return true;
    if (!name.starts_with("dotfiles/")) return false;
    return keepContents(name.substr(9));
  };
}

}  // namespace

std::size_t likelyFiles(std::size_t compressed) {
  // One for every 256 bytes: 20,000 dotfiles came in 13 MB of gzip, 20,000
  // small ones much alike in 4.4 MB.
  return std::min<std::size_t>(compressed / 256, std::size_t{1} << 20);
}

result<std::vector<payloadFile>> extractPayload(std::string_view bytes) {
  reserveForContents(bytes);
  std::vector<payloadFile> files;
  auto read = visitPayload(
      bytes, [&files](payloadFile& f) { files.push_back(std::move(f)); });
  if (!read) return std::unexpected(read.error());
  return files;
}

sortedPayload sortPayload(std::vector<payloadFile> files) {
  sortedPayload out;
  for (payloadFile& f : files) sortInto(out, f);
  return out;
}

result<sortedPayload> readSortedPayload(std::string_view bytes,
                                        bool keepDotfileContents) {
  return readSortedPayload(bytes, std::function<bool(std::string_view)>(
                                      [keepDotfileContents](std::string_view) {
                                        return keepDotfileContents;
                                      }));
}

result<sortedPayload> readSortedPayload(
    std::string_view bytes,
    const std::function<bool(std::string_view rel)>& keepContents) {
  // Untouched, the room is address space only; the names alone still
  // come from it in 2 MiB pages rather than 4 KiB ones.
  reserveForContents(bytes);
  sortedPayload out;
  contentsWanted wanted = layoutWants(keepContents);
  auto read = visitPayload(
      bytes, [&](payloadFile& f) { sortInto(out, f); }, &wanted);
  if (!read) return std::unexpected(read.error());
  return out;
}

result<sortedPayload> readSortedPayload(
    incomingBytes& bytes,
    const std::function<bool(std::string_view rel)>& keepContents) {
  // Unlike the readers of a whole payload, no heap is reserved ahead: its
  // huge pages cost a dry run more than they saved, and made an apply no
  // faster (bench/README.md).
  sortedPayload out;
  contentsWanted wanted = layoutWants(keepContents);
  auto read = visitPayload(
      bytes,
      [&](payloadFile& f) {
        // Grown by doubling, the list of 16,384 dotfiles moved 1.2 MB into
        // 2.4 MB of fresh pages at once, while the inflating waited.
        if (out.dotfiles.capacity() == 0)
          out.dotfiles.reserve(likelyFiles(bytes.announced()));
        sortInto(out, f);
      },
      &wanted);
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace tovalin
