#include "pack.h"

#include <isa-l/igzip_lib.h>
#include <locale.h>

#include <cstdint>
#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "record.h"

namespace tovalin {
namespace {

// ISA-L's fastest level: 15% more bytes than zlib's default level, in a
// tenth of its time. libarchive's own gzip filter is zlib at level 6, which
// was 90% of the CPU of a payload of 20,000 dotfiles and made it slower than
// git archive of the same tree.
constexpr std::uint32_t kLevel = 1;
// What is handed to the sink at once: few enough calls, and little enough
// held for a slow client.
constexpr std::size_t kOutBytes = 256 << 10;
// Changes whenever the bytes written for the same files would: the tar
// layout, the compressor or its level. Part of every payload's ETag.
constexpr std::string_view kWriterVersion = "tovalin-payload 1 isa-l level 1";

// The tar stream from libarchive, gzip-compressed as it comes and handed to
// the sink in pieces of kOutBytes.
class gzipSink {
 public:
  explicit gzipSink(const byteSink& out)
      : out_(out),
        level_(std::make_unique_for_overwrite<std::uint8_t[]>(
            ISAL_DEF_LVL1_DEFAULT)),
        buf_(std::make_unique_for_overwrite<char[]>(kOutBytes)) {
    isal_deflate_init(&z_);
    z_.level = kLevel;
    z_.level_buf = level_.get();
    z_.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    z_.gzip_flag = IGZIP_GZIP;  // header (no name, time 0) and trailer
  }
  gzipSink(const gzipSink&) = delete;
  gzipSink& operator=(const gzipSink&) = delete;

  bool refused() const { return refused_; }

  // Compresses `data[0, n)`; false when the sink refused, or on an error
  // of ISA-L (which only invalid arguments cause).
  bool write(const void* data, std::size_t n) {
    if (refused_) return false;
    z_.next_in = static_cast<std::uint8_t*>(const_cast<void*>(data));
    z_.avail_in = static_cast<std::uint32_t>(n);
    while (z_.avail_in > 0) {
      if (!step()) return false;
    }
    return true;
  }

  // Ends the gzip member and hands over what is left.
  bool finish() {
    if (refused_) return false;
    z_.end_of_stream = 1;
    z_.next_in = nullptr;
    z_.avail_in = 0;
    while (z_.internal_state.state != ZSTATE_END) {
      if (!step()) return false;
    }
    return used_ == 0 || emit();
  }

 private:
  bool step() {
    z_.next_out = reinterpret_cast<std::uint8_t*>(buf_.get() + used_);
    z_.avail_out = static_cast<std::uint32_t>(kOutBytes - used_);
    if (isal_deflate(&z_) != COMP_OK) return false;
    used_ = kOutBytes - z_.avail_out;
    return used_ < kOutBytes || emit();
  }

  bool emit() {
    if (!out_(std::string_view(buf_.get(), used_))) {
      refused_ = true;
      return false;
    }
    used_ = 0;
    return true;
  }

  const byteSink& out_;
  isal_zstream z_{};
  std::unique_ptr<std::uint8_t[]> level_;
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
  bool refused_ = false;
};

la_ssize_t writeBlock(archive*, void* state, const void* buf, size_t n) {
  // libarchive still flushes after a failed write; the sink is asked once.
  if (!static_cast<gzipSink*>(state)->write(buf, n)) return -1;
  return static_cast<la_ssize_t>(n);
}

// Names are UTF-8 bytes. Under the C locale libarchive cannot convert a
// non-ASCII name and marks it with a pax "hdrcharset" record that readers
// complain about; in a UTF-8 locale it writes the "path" record as it is.
// uselocale changes this thread alone, for as long as the archive lives;
// the locale itself is made once and kept.
class utf8Locale {
 public:
  utf8Locale() {
    static const locale_t utf8 =
        ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 != locale_t{}) old_ = ::uselocale(utf8);
  }
  ~utf8Locale() {
    if (old_ != locale_t{}) ::uselocale(old_);
  }
  utf8Locale(const utf8Locale&) = delete;
  utf8Locale& operator=(const utf8Locale&) = delete;

 private:
  locale_t old_{};
};

}  // namespace

result<> writePayload(const std::vector<payloadEntry>& files,
                      const byteSink& out) {
  utf8Locale names;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(
      archive_write_new(), &archive_write_free);
  if (!a) return fail("archive_write_new: out of memory");
  gzipSink gz(out);
  auto failed = [&](std::string_view op) {
    if (gz.refused()) return fail("the client stopped reading");
    const char* why = archive_error_string(a.get());
    return fail(
        fmt::format("{}: {}", op, why != nullptr ? why : "unknown error"));
  };
  // pax_restricted: plain ustar headers unless a name needs more, and then a
  // pax "path" record the tool's reader knows. The tar stream ends at the
  // end-of-archive marker rather than padded to a whole 10 KiB record.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 64 << 10) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK) {
    return failed("payload format");
  }
  if (archive_write_open(a.get(), &gz, nullptr, &writeBlock, nullptr) !=
      ARCHIVE_OK) {
    return failed("payload open");
  }
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(
      archive_entry_new(), &archive_entry_free);
  if (!entry) return fail("archive_entry_new: out of memory");
  for (const auto& f : files) {
    archive_entry_clear(entry.get());
    archive_entry_set_pathname(entry.get(), f.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), f.mode & 0777u);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(f.data.size()));
    archive_entry_set_mtime(entry.get(), 0, 0);
    // A warning (a name that is not text in any charset) still writes the
    // name byte for byte.
    if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN) {
      return failed(f.name);
    }
    size_t done = 0;
    while (done < f.data.size()) {
      la_ssize_t n = archive_write_data(a.get(), f.data.data() + done,
                                        f.data.size() - done);
      if (n <= 0) return failed(f.name);
      done += static_cast<size_t>(n);
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return failed("payload close");
  if (!gz.finish()) {
    return gz.refused() ? fail("the client stopped reading")
                        : fail("payload close: compression failed");
  }
  return {};
}

}  // namespace tovalin

namespace tovalin {

void spreadWork(std::size_t bytes,
                const std::function<void(std::size_t, std::size_t)>& work) {
  unsigned threads = bytes < (std::size_t{8} << 20)
                         ? 1
                         : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> helpers;
  bool alone = false;
  try {
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work, t, threads);
  } catch (const std::system_error&) {
    alone = true;  // no more threads to be had
  }
  if (alone) {
    for (auto& h : helpers) h.join();
    helpers.clear();
    work(0, 1);
  } else {
    work(0, threads);
  }
  for (auto& h : helpers) h.join();
}

std::string payloadTag(const std::vector<payloadEntry>& files,
                       std::string_view os) {
  // Each file's digest first, on a few threads when there is much to read
  // (98 MB is 50 ms of SHA-256 on one core), then one over the list.
  std::vector<digest> sums(files.size());
  auto hash = [&](std::size_t from, std::size_t step) {
    for (std::size_t i = from; i < files.size(); i += step)
      sums[i] = contentDigest(files[i].data);
  };
  std::size_t total = 0;
  for (const auto& f : files) total += f.data.size();
  spreadWork(total, hash);
  std::vector<taggedFile> tagged;
  tagged.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    tagged.push_back({files[i].name, files[i].mode, sums[i]});
  return payloadTagOf(tagged, os);
}

std::string payloadTagOf(const std::vector<taggedFile>& files,
                         std::string_view os) {
  std::string list;
  auto field = [&](std::string_view bytes) {
    list += fmt::format("{}:", bytes.size());
    list += bytes;
  };
  field(kWriterVersion);
  field(os);
  for (const auto& f : files) {
    field(f.name);
    list += fmt::format("{:o}:", f.mode);
    list.append(reinterpret_cast<const char*>(f.sum.data()), f.sum.size());
  }
  return "\"" + hexDigest(contentDigest(list)) + "\"";
}

bool noneMatchHits(const std::vector<std::string_view>& values,
                   std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  for (std::string_view value : values) {
    // A list of `[W/]"opaque"`, commas and white space between; a comma may
    // stand inside the quotes. What does not parse ends the list.
    std::size_t i = 0;
    auto skip = [&] {
      while (i < value.size() && (value[i] == ',' || value[i] == ' ' ||
                                  value[i] == '\t'))
        ++i;
    };
    for (skip(); i < value.size(); skip()) {
      if (value[i] == '*') return true;
      if (value.substr(i).starts_with("W/")) i += 2;
      if (i >= value.size() || value[i] != '"') break;
      std::size_t close = value.find('"', i + 1);
      if (close == std::string_view::npos) break;
      if (value.substr(i, close + 1 - i) == tag) return true;
      i = close + 1;
    }
  }
  return false;
}

}  // namespace tovalin
