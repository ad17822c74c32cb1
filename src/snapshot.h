// What capture reads of a payload, kept beside the service's ETag for it:
// each dotfile as the payload lists it (name, permission bits, size and the
// SHA-256 of its contents) and the package list. A later capture of the same
// service and system asks for the payload only if it changed (If-None-Match);
// when the service answers that it did not, the capture compares the home
// against this instead of downloading and inflating the whole archive. The
// service validates the tag on every call, so nothing stale is ever used,
// and a service that sends no ETag is not affected.
//
// The snapshot is one blob, decoded in place: a header, a table of fixed-size
// entries, their order by name, the package list, the names end to end, and
// the SHA-256 of all that. A blob that is short, damaged or of another version is no snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "payload.h"
#include "store.h"

namespace tovalin {

// One dotfile of a snapshot, in the payload's order.
struct snapshotEntry {
  std::string_view rel;   // below "dotfiles/", as the payload names it
  const digest* content;  // into the snapshot's blob
  std::uint64_t size;
  std::uint32_t mode;  // permission bits only
};

class payloadSnapshot {
 public:
  // The snapshot in `blob`; nullopt unless it is whole and of this version.
  static std::optional<payloadSnapshot> decode(std::string blob);

  std::size_t size() const { return count_; }
  snapshotEntry at(std::size_t i) const;
  // Which entry is the `k`th in the byte order of their names (entries of
  // one name in payload order).
  std::size_t inOrder(std::size_t k) const;
  // The payload's "packages.txt" (the last one); empty when it had none.
  std::string_view packages() const;

 private:
  payloadSnapshot() = default;
  std::string blob_;
  std::size_t count_ = 0;
  std::size_t orderAt_ = 0, packagesAt_ = 0, packagesSize_ = 0, namesAt_ = 0;
};

// Builds the blob of a snapshot, a dotfile at a time in the payload's order.
class snapshotWriter {
 public:
  void add(std::string_view rel, std::uint32_t mode, std::uint64_t size,
           const digest& content);
  // Sets the digest of the `i`th dotfile added, for a caller that learns
  // it later.
  void setDigest(std::size_t i, const digest& content);
  void setPackages(std::string_view text) { packages_ = text; }
  // The blob; the writer is spent.
  std::string finish();

 private:
  std::string table_, names_, packages_;
  std::size_t count_ = 0;
};

// The snapshot of a payload already read and sorted, its dotfiles' contents
// kept (apply's).
std::string snapshotOf(const sortedPayload& p);

// `value` of an ETag header when it is one strong entity-tag (a quoted
// string, not W/), as it is to be sent back; empty otherwise, and then
// nothing is kept.
std::string strongETag(std::string_view value);

}  // namespace tovalin
