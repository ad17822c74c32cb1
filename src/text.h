// Text helpers shared by every command: quoting a string for a message, and
// Unicode white space for trimming and splitting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovalin {

// `s` in double quotes with backslash escapes, for messages: \" \\ \a \b \f \n
// \r \t \v; \xNN for other control bytes, DEL and bytes that are not valid
// UTF-8; \uNNNN or \UNNNNNNNN for other characters that are not printable.
// Printable characters (Unicode letters, marks, numbers, punctuation, symbols
// and the ASCII space) stand unchanged.
std::string quote(std::string_view s);

// `s` with its control characters but tab (C0, DEL, C1) and its bytes that
// are not valid UTF-8 escaped as quote() escapes them, and nothing else
// changed: for text from the service or a payload on its way to a terminal,
// where ESC and its kin could move the cursor, erase lines or set the title.
std::string escapeControls(std::string_view s);
// The same, appended to `out`.
void appendEscapedControls(std::string& out, std::string_view s);

// True when `s` is valid UTF-8 throughout.
bool isUTF8(std::string_view s);

// True for the 25 code points of the Unicode White_Space property.
bool isWhiteSpace(char32_t c);

// `s` without leading and trailing white space. Bytes that are not valid UTF-8
// are never white space.
std::string_view trimSpace(std::string_view s);

// The words of `s`: the non-empty runs between white space, in order.
std::vector<std::string_view> splitFields(std::string_view s);

}  // namespace tovalin
