// JSON between the tool and the service: answers decoded into our records,
// and the capture request written by hand, byte for byte as the service and
// its tests expect it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace tovalin {

// One field of a record that an answer fills: its JSON key and where the
// value goes.
struct jsonField {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*> into;
};

// Decodes the JSON object `text` into `fields`. A member goes to the field
// whose key it matches exactly, else to one it matches without regard to
// ASCII letter case; other members are ignored, and a missing or null member
// leaves its field as it was; so does a document that is null as a whole.
// Fails with the parser's message on malformed JSON (white space alone and
// anything after the document included), and when the document is neither
// an object nor null or a member has the wrong type; an integer must fit in
// 64 bits. Fields already set stay set on failure.
result<> decodeObject(std::string_view text, std::span<const jsonField> fields);

// Standard base64 (RFC 4648, section 4) with "=" padding, no line breaks.
std::string base64(std::string_view bytes);
// The same, appended to `out`.
void appendBase64(std::string& out, std::string_view bytes);
// How long the base64 form of `n` bytes is.
constexpr size_t base64Size(size_t n) { return (n + 2) / 3 * 4; }

// Appends `s` to `out` as a JSON string: \" \\ \b \f \n \r \t, \u00XX for the
// other control characters, \u003c \u003e \u0026 for < > &, \u2028 and
// \u2029 for those two, and \ufffd for each byte that is not valid UTF-8.
void appendJSONString(std::string& out, std::string_view s);

// The body of a capture request: compact, members in byte order of their
// keys ("base", "dotfiles", "merge", "os", "packages"). "dotfiles" maps each
// path to its contents in base64 and is left out when `dotfiles` is empty;
// "base" maps each of those paths that `bases` names to its digest, and is
// left out without `bases` or dotfiles; "packages" is null when `packages`
// is absent; "removed" (after "packages") lists `removed`, and is left out
// without it or when it is empty.
std::string encodeCaptureRequest(
    std::string_view os,
    const std::optional<std::vector<std::string>>& packages, bool merge,
    const std::map<std::string, std::string>& dotfiles,
    const std::map<std::string, std::string>* bases = nullptr,
    const std::vector<std::string>* removed = nullptr);

}  // namespace tovalin
