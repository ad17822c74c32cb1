#include "pack.h"

#include <locale.h>

#include <memory>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

namespace tovalin {
namespace {

struct sinkState {
  const byteSink* out;
  bool refused = false;
};

la_ssize_t writeBlock(archive*, void* state, const void* buf, size_t n) {
  auto* s = static_cast<sinkState*>(state);
  // libarchive still flushes after a failed write; the sink is asked once.
  if (s->refused ||
      !(*s->out)(std::string_view(static_cast<const char*>(buf), n))) {
    s->refused = true;
    return -1;
  }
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
  sinkState state{&out};
  auto failed = [&](std::string_view op) {
    if (state.refused) return fail("the client stopped reading");
    const char* why = archive_error_string(a.get());
    return fail(
        fmt::format("{}: {}", op, why != nullptr ? why : "unknown error"));
  };
  // pax_restricted: plain ustar headers unless a name needs more, and then a
  // pax "path" record the tool's reader knows.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr) !=
          ARCHIVE_OK ||
      // Without this the last block is padded with zeros after the gzip
      // member, which a reader takes for the start of a broken second one.
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK) {
    return failed("payload format");
  }
  if (archive_write_open(a.get(), &state, nullptr, &writeBlock, nullptr) !=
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
  return {};
}

}  // namespace tovalin
