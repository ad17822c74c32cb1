#include "snapshot.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "record.h"
#include "text.h"

namespace tovalin {
namespace {

// Header: magic, version, entry count, package list size, names size.
constexpr std::string_view kMagic = "TVSNAPSH";
constexpr std::uint32_t kVersion = 2;
constexpr std::size_t kHeader = 8 + 4 + 4 + 8 + 8;
// Entry: digest, size, where its name is among the names and how long it
// is, permission bits. A size fits 32 bits: no payload file is larger than
// kMaxEntryBytes.
constexpr std::size_t kEntry = 32 + 4 + 4 + 4 + 4;
// After the entries, each entry's place in the byte order of the names
// (ties in payload order), so that a capture need not sort them: 20,000
// names took 3 ms to sort, on the way of every comparison.
constexpr std::size_t kOrder = 4;
constexpr std::size_t kTrailer = 32;  // SHA-256 of everything before it

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
std::uint32_t get32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}
std::uint64_t get64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

std::optional<payloadSnapshot> payloadSnapshot::decode(std::string blob) {
  if (blob.size() < kHeader + kTrailer ||
      std::string_view(blob).substr(0, kMagic.size()) != kMagic)
    return std::nullopt;
  const char* p = blob.data();
  if (get32(p + 8) != kVersion) return std::nullopt;
  std::uint64_t count = get32(p + 12);
  std::uint64_t packages = get64(p + 16);
  std::uint64_t names = get64(p + 24);
  // Each part no larger than the whole, so that the sum cannot overflow.
  std::uint64_t room = blob.size() - kHeader - kTrailer;
  if (count > room / (kEntry + kOrder) || packages > room || names > room ||
      count * (kEntry + kOrder) + packages + names != room)
    return std::nullopt;
  std::string_view body(blob.data(), blob.size() - kTrailer);
  digest sum = contentDigest(body);
  if (std::memcmp(sum.data(), p + body.size(), sum.size()) != 0)
    return std::nullopt;
  payloadSnapshot s;
  s.count_ = count;
  s.orderAt_ = kHeader + count * kEntry;
  s.packagesAt_ = s.orderAt_ + count * kOrder;
  s.packagesSize_ = packages;
  s.namesAt_ = s.packagesAt_ + packages;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char* e = p + kHeader + i * kEntry;
    std::uint64_t size = get32(e + 32), at = get32(e + 36),
                  length = get32(e + 40), mode = get32(e + 44);
    if (size > kMaxEntryBytes || mode > 0777 || at > names ||
        length > names - at)
      return std::nullopt;
    // A tar name holds no NUL byte; a file on disk cannot be named so.
    if (std::memchr(p + s.namesAt_ + at, '\0', length) != nullptr)
      return std::nullopt;
    total += size;
  }
  if (total > kMaxPayloadContents) return std::nullopt;
  s.blob_ = std::move(blob);
  // Each entry once, in order: a check of each neighbour, not a sort.
  std::vector<bool> seen(count);
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t i = s.inOrder(k);
    if (i >= count || seen[i]) return std::nullopt;
    seen[i] = true;
    if (k > 0) {
      std::size_t before = s.inOrder(k - 1);
      auto a = s.at(before).rel, b = s.at(i).rel;
      if (b < a || (a == b && i < before)) return std::nullopt;
    }
  }
  return s;
}

snapshotEntry payloadSnapshot::at(std::size_t i) const {
  const char* e = blob_.data() + kHeader + i * kEntry;
  return {std::string_view(blob_.data() + namesAt_ + get32(e + 36),
                           get32(e + 40)),
          reinterpret_cast<const digest*>(e), get32(e + 32), get32(e + 44)};
}

std::size_t payloadSnapshot::inOrder(std::size_t k) const {
  return get32(blob_.data() + orderAt_ + k * kOrder);
}

std::string_view payloadSnapshot::packages() const {
  return std::string_view(blob_).substr(packagesAt_, packagesSize_);
}

void snapshotWriter::add(std::string_view rel, std::uint32_t mode,
                         std::uint64_t size, const digest& content) {
  table_.append(reinterpret_cast<const char*>(content.data()), content.size());
  put32(table_, static_cast<std::uint32_t>(size));
  put32(table_, static_cast<std::uint32_t>(names_.size()));
  put32(table_, static_cast<std::uint32_t>(rel.size()));
  put32(table_, mode & 0777);
  names_ += rel;
  ++count_;
}

void snapshotWriter::setDigest(std::size_t i, const digest& content) {
  std::memcpy(table_.data() + i * kEntry, content.data(), content.size());
}

std::string snapshotWriter::finish() {
  std::string blob;
  blob.reserve(kHeader + table_.size() + packages_.size() + names_.size() +
               kTrailer);
  blob += kMagic;
  put32(blob, kVersion);
  put32(blob, static_cast<std::uint32_t>(count_));
  put64(blob, packages_.size());
  put64(blob, names_.size());
  blob += table_;
  auto nameOf = [&](std::uint32_t i) {
    const char* e = table_.data() + i * kEntry;
    return std::string_view(names_).substr(get32(e + 36), get32(e + 40));
  };
  std::vector<std::uint32_t> order(count_);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    auto x = nameOf(a), y = nameOf(b);
    return x < y || (x == y && a < b);
  });
  for (std::uint32_t i : order) put32(blob, i);
  blob += packages_;
  blob += names_;
  digest sum = contentDigest(blob);
  blob.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  *this = snapshotWriter();
  return blob;
}

std::string snapshotOf(const sortedPayload& p) {
  snapshotWriter w;
  for (const auto& f : p.dotfiles)
    w.add(f.rel, f.mode, f.data.size(), contentDigest(f.data));
  w.setPackages(p.packages);
  return w.finish();
}

std::string strongETag(std::string_view value) {
  value = trimSpace(value);
  // Far longer than any service's tag; one that is not is not kept.
  if (value.size() < 2 || value.size() > 512 || value.front() != '"' ||
      value.back() != '"')
    return "";
  for (unsigned char ch : value.substr(1, value.size() - 2)) {
    if (ch == '"' || ch < 0x21 || ch == 0x7f) return "";
  }
  return std::string(value);
}

}  // namespace tovalin
