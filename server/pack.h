// The payload on the wire: a tar written by libarchive, gzip-compressed by
// ISA-L straight into whatever takes the bytes, never to a file.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "error.h"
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

}  // namespace tovalin
