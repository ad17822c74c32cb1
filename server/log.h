// The server's log: one line per event on standard error, each stamped with
// the time, so a log read later (or from the journal) says when.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tovalin {

// `when` in UTC as "2026-12-14T15:04:05Z".
std::string timeStamp(std::time_t when);

// Writes the time stamp of now, a space, `text` and a line feed to standard
// error in one write, so lines from several threads never interleave.
void logLine(std::string_view text);

}  // namespace tovalin
