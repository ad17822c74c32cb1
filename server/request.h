// The capture request as the tool sends it, decoded and checked whole before
// anything in the work tree is touched.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tovalin {

// The largest capture body the server reads.
inline constexpr size_t kMaxCaptureBody = 64 * 1024 * 1024;

// The deepest nesting of arrays and objects a capture body may have; the
// tool's own requests need two.
inline constexpr size_t kMaxCaptureNesting = 16;

// The most dotfiles one capture may carry: far above any real repository,
// and far below what would exhaust the server's memory.
inline constexpr size_t kMaxCaptureDotfiles = 100000;

// Why `body` is too big to parse, or empty: more than kMaxCaptureDotfiles
// dotfiles, or more than three times that many entries in all its lists and
// objects (each dotfile may come with its base, beside the package names). Counted on the text, before any of it is parsed.
std::string oversizedCapture(std::string_view body);

struct captureRequest {
  std::string os;
  bool merge = false;
  // Absent (null or missing): the package list stays as it is.
  std::optional<std::vector<std::string>> packages;
  // Path below dotfiles/ -> the file's new contents.
  std::map<std::string, std::string> dotfiles;
  // Names taken out of the list once "packages" is in (absent: none).
  std::optional<std::vector<std::string>> removed = std::nullopt;
  // Path below dotfiles/ -> the lower-case hex SHA-256 of the repository's
  // copy that the machine compared its own with, "" when the repository had
  // none. Only for paths in `dotfiles`; one without a base is not checked
  // (older tools send none).
  std::map<std::string, std::string> bases = {};
};

// Decodes `body`: an object with "os" (a target system name), "merge" (a
// boolean, false when missing), "packages" (strings, or null), "removed"
// (strings, or null), "dotfiles" (path -> standard base64, or null) and
// "base" (path -> 64 hexadecimal digits or "", or null); other members are
// ignored.
// A body that nests deeper than kMaxCaptureNesting is refused before it is
// parsed. Package names, removed ones too, are trimmed and emptied ones
// dropped; a name that
// unsafePackageName refuses for the system (after "cask:" on macos) is
// refused. Fails with a message
// for the user that names the member, the package or the path at fault.
result<captureRequest> parseCaptureRequest(std::string_view body);

// Standard base64 (RFC 4648 section 4) with "=" padding to a multiple of
// four characters. Fails with "not valid base64".
result<std::string> decodeBase64(std::string_view text);

// Refuses a dotfile path that is empty, absolute, holds a NUL byte, or has
// an element that is empty, ".", ".." or ".git": it must name a file below
// dotfiles/ in the one way the payload names it.
result<> checkDotfilePath(std::string_view path);

}  // namespace tovalin
