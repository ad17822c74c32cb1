// Decoding a kept payload snapshot: whatever the bytes, decode either finds
// no snapshot or one whose every entry lies inside the blob and keeps the
// promises capture relies on; and what it decodes, written again, decodes
// to the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "payload.h"
#include "record.h"
#include "snapshot.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string blob(reinterpret_cast<const char*>(data), size);
  // The checksum would stop nearly every mutation at the door: the bytes
  // are also tried with it made right, so that the checks behind it are
  // reached too.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      if (blob.size() < 32) return 0;
      blob.resize(blob.size() - 32);
      tovalin::digest sum = tovalin::contentDigest(blob);
      blob.append(reinterpret_cast<const char*>(sum.data()), sum.size());
    }
    auto s = tovalin::payloadSnapshot::decode(blob);
    if (!s) continue;
    tovalin::snapshotWriter again;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < s->size(); ++i) {
      auto e = s->at(i);
      check(e.size <= tovalin::kMaxEntryBytes && e.mode <= 0777);
      check(e.rel.find('\0') == std::string_view::npos);
      total += e.size;
      again.add(e.rel, e.mode, e.size, *e.content);
    }
    check(total <= tovalin::kMaxPayloadContents);
    for (std::size_t k = 1; k < s->size(); ++k) {
      auto a = s->at(s->inOrder(k - 1)).rel, b = s->at(s->inOrder(k)).rel;
      check(a < b || (a == b && s->inOrder(k - 1) < s->inOrder(k)));
    }
    again.setPackages(s->packages());
    std::string rewritten = again.finish();
    auto back = tovalin::payloadSnapshot::decode(rewritten);
    check(back && back->size() == s->size() &&
          back->packages() == s->packages());
    for (std::size_t i = 0; i < s->size(); ++i) {
      auto a = s->at(i), b = back->at(i);
      check(a.rel == b.rel && *a.content == *b.content && a.size == b.size &&
            a.mode == b.mode && s->inOrder(i) == back->inOrder(i));
    }
  }
  return 0;
}
