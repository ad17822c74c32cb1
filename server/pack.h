// The payload on the wire: a tar written by libarchive, gzip-compressed by
// ISA-L straight into whatever takes the bytes, never to a file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "store.h"
#include "repo.h"

namespace tovalin {

// Takes the next piece of the archive; false stops the writing.
using byteSink = std::function<bool(std::string_view)>;

// Writes `files` in order as regular-file entries (pax where ustar cannot
// hold a name, owner 0, time 0, the entry's permission bits) of a tar
// archive, gzip-compressed, handing the bytes to `out` as they come. The
// stream ends exactly where the gzip member ends. Fails with libarchive's
// words, or "the client stopped reading" when `out` refused bytes.
result<> writePayload(const std::vector<payloadEntry>& files,
                      const byteSink& out);

// The strong ETag (a quoted string) of the payload of `os` that
// writePayload makes of `files`: a digest of everything its bytes depend
// on, the writer's own version included, so that equal tags mean equal
// bytes. The work tree is served as it stands, uncommitted changes and all,
// so the commit it is on would not do.
std::string payloadTag(const std::vector<payloadEntry>& files,
                       std::string_view os);

// Runs `work(from, step)` for the items from, from + step, ... of a list,
// on a few threads when `bytes` are much to read or digest (98 MB is 50 ms
// of SHA-256 on one core), else once on this one as work(0, 1).
void spreadWork(std::size_t bytes,
                const std::function<void(std::size_t, std::size_t)>& work);

// One file as payloadTag counts it: its name and mode in the payload and
// the SHA-256 of its bytes.
struct taggedFile {
  std::string_view name;
  unsigned mode;
  digest sum;
};

// payloadTag of files known by their digests alone.
std::string payloadTagOf(const std::vector<taggedFile>& files,
                         std::string_view os);

// Whether the If-None-Match `values` of a request (each a list of
// entity-tags, or "*") match `tag`, by the weak comparison that RFC 9110
// gives that header: W/ is ignored on either side.
bool noneMatchHits(const std::vector<std::string_view>& values,
                   std::string_view tag);

}  // namespace tovalin
