// The payload: the gzip-compressed tar archive the service sends for one
// target system, read into memory, and the layout that gives its files
// their meaning (package list, setup script, dotfiles).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "incoming.h"

namespace tovalin {

// A file larger than this is refused: placed or compared cut short, it would
// be a different file.
inline constexpr std::uint64_t kMaxEntryBytes = std::uint64_t{32} << 20;
// What all kept files may add up to, so that a small download cannot expand
// into more memory than any real configuration repository needs.
inline constexpr std::uint64_t kMaxPayloadContents = std::uint64_t{1} << 30;
// What the whole archive may decompress to, skipped entries and what follows
// the end marker included: 64 MiB of gzip can hold tens of GiB. Far above
// what the kept files may add up to, so that no real archive comes near it.
inline constexpr std::uint64_t kMaxPayloadStream = std::uint64_t{4} << 30;

// One regular file of the payload.
struct payloadFile {
  std::string rel;     // its name in the archive, byte for byte
  std::uint32_t mode;  // permission bits only, 0 to 0777
  std::string data;    // contents, at most kMaxEntryBytes
};

// The regular files of the gzip-compressed tar archive `bytes`, in archive
// order; directories, links, devices and every other kind of entry are
// skipped. Several gzip members read as one stream. Fails with "payload is
// not gzip: <cause>" (the cause kept) when the first gzip header cannot be
// read; with the decompressor's or the tar reader's own error for a damaged
// stream or archive (a name holding a NUL byte included); with an error
// naming the entry for a regular file whose name is absolute or has a ".."
// element, or that is larger than kMaxEntryBytes; and with "payload too
// large: ..." when the kept contents pass kMaxPayloadContents or the
// decompressed stream passes kMaxPayloadStream. On failure nothing is returned. Never touches the disk,
// and never holds the decompressed archive as a whole.
result<std::vector<payloadFile>> extractPayload(std::string_view bytes);

// Called with each regular file of a payload, in archive order. The record is
// reused for the next file: a visitor that keeps the contents moves them out.
using payloadVisitor = std::function<void(payloadFile&)>;
// Asked with each regular file's name, in archive order, before its contents
// are read: a file it does not want is visited with empty contents, which
// are passed over unread (and still checked as they are inflated).
using contentsWanted = std::function<bool(std::string_view name)>;

// Reads `bytes` as extractPayload does, with the same checks and errors, but
// hands each file to `visit` as soon as it is read instead of keeping it, so
// that the payload's contents are never all in memory at once. Files visited
// before a failure do not make up the whole payload. With `wanted`, only the
// contents it wants are read.
result<> visitPayload(std::string_view bytes, const payloadVisitor& visit,
                      const contentsWanted* wanted = nullptr);
// The same over bytes as they arrive, read while they do. When the bytes'
// outcome is a failure, that failure is the result, whatever they held.
result<> visitPayload(incomingBytes& bytes, const payloadVisitor& visit,
                      const contentsWanted* wanted = nullptr);

// A guess, high rather than low, at how many files a payload of `compressed`
// bytes holds, for lists made room for ahead: such room is address space
// until used, so a guess too high costs nothing and one too low the moves of
// a growing list, as without it.
std::size_t likelyFiles(std::size_t compressed);

// What the payload's files mean to apply and capture.
struct sortedPayload {
  std::string packages;  // the last "packages.txt"; empty when there is none
  std::string setup;     // the last "setup.sh"; empty when there is none
  // Every file under "dotfiles/", in archive order and duplicates kept, with
  // that prefix removed from `rel`.
  std::vector<payloadFile> dotfiles;
};

// Sorts `files` (in archive order) by the payload layout. Names count only
// exactly as they stand: "./packages.txt" or "./dotfiles/x" mean nothing, and
// every name outside the layout is dropped.
sortedPayload sortPayload(std::vector<payloadFile> files);

// extractPayload and sortPayload in one pass, with the same checks, errors
// and result, files outside the layout never kept. Without
// `keepDotfileContents` the dotfiles keep their names and modes but not their
// contents (what a dry run lists needs no more), so the payload's contents are
// never all in memory at once.
result<sortedPayload> readSortedPayload(std::string_view bytes,
                                        bool keepDotfileContents);
// The same, with each dotfile's contents kept only when `keepContents`, asked
// once for each dotfile in archive order with its repository path before its
// contents are read, says so; the others are not read at all.
result<sortedPayload> readSortedPayload(
    std::string_view bytes,
    const std::function<bool(std::string_view rel)>& keepContents);
// The same over bytes as they arrive, as visitPayload reads them.
result<sortedPayload> readSortedPayload(
    incomingBytes& bytes,
    const std::function<bool(std::string_view rel)>& keepContents);

}  // namespace tovalin
