// Reading payloads: whatever the bytes, extractPayload either fails with a
// message or returns files that keep every promise its callers rely on, the
// layout accounts for every dotfile, and reading straight into the layout
// agrees with both.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "payload.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// `raw` as one gzip member of stored blocks, so that every mutated byte
// reaches the tar reader as it stands instead of breaking the deflate data.
std::string stored(std::string_view raw) {
  z_stream z{};
  check(deflateInit2(&z, 0, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
        Z_OK);
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  check(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool hasDotDot(std::string_view name) {
  for (std::size_t i = 0; i <= name.size();) {
    std::size_t j = std::min(name.find('/', i), name.size());
    if (name.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A leading 'T' marks a bare tar archive for the wrapping above; anything
  // else is taken as the payload itself.
  std::string wrapped;
  if (in.starts_with('T')) {
    wrapped = stored(in.substr(1));
    in = wrapped;
  }
  auto files = tovalin::extractPayload(in);
  // Sorting as it reads, with or without the dotfiles' contents, gives the
  // same verdict and the same error.
  auto kept = tovalin::readSortedPayload(in, true);
  auto listed = tovalin::readSortedPayload(in, false);
  // So does reading it as it arrives, in pieces of a size the input picks.
  tovalin::incomingBytes arriving(in.size());
  std::size_t piece = size > 0 ? 1 + data[size - 1] % 97 : 1;
  std::thread sender([&] {
    for (std::size_t at = 0; at < in.size(); at += piece)
      arriving.append(in.substr(at, piece));
    arriving.end({});
  });
  auto streamed = tovalin::readSortedPayload(
      arriving, [](std::string_view) { return true; });
  sender.join();
  check(kept.has_value() == files.has_value());
  check(listed.has_value() == files.has_value());
  check(streamed.has_value() == files.has_value());
  if (!files) {
    check(!files.error().message.empty());
    check(kept.error().message == files.error().message);
    check(listed.error().message == files.error().message);
    check(streamed.error().message == files.error().message);
    return 0;
  }
  check(streamed->dotfiles.size() == kept->dotfiles.size());
  for (std::size_t i = 0; i < kept->dotfiles.size(); ++i) {
    check(streamed->dotfiles[i].rel == kept->dotfiles[i].rel);
    check(streamed->dotfiles[i].data == kept->dotfiles[i].data);
  }
  std::uint64_t total = 0;
  std::size_t dotfiles = 0;
  for (const auto& f : *files) {
    check(f.mode <= 0777);
    check(f.data.size() <= tovalin::kMaxEntryBytes);
    check(!f.rel.starts_with('/') && !hasDotDot(f.rel));
    check(f.rel.find('\0') == std::string::npos);
    total += f.data.size();
    if (f.rel.starts_with("dotfiles/")) ++dotfiles;
  }
  check(total <= tovalin::kMaxPayloadContents);
  auto sorted = tovalin::sortPayload(std::move(*files));
  check(sorted.dotfiles.size() == dotfiles);
  check(kept->packages == sorted.packages && kept->setup == sorted.setup);
  check(listed->packages == sorted.packages && listed->setup == sorted.setup);
  check(kept->dotfiles.size() == dotfiles && listed->dotfiles.size() == dotfiles);
  for (std::size_t i = 0; i < dotfiles; ++i) {
    const auto& want = sorted.dotfiles[i];
    check(kept->dotfiles[i].rel == want.rel && kept->dotfiles[i].mode == want.mode &&
          kept->dotfiles[i].data == want.data);
    check(listed->dotfiles[i].rel == want.rel &&
          listed->dotfiles[i].mode == want.mode && listed->dotfiles[i].data.empty());
  }
  return 0;
}
