/*
 * Stamps text with the current UTC time and builds the whole line in memory, line feed included,
 * before handing it to standard error.
 */
#include "log.h"

#include <cstdio>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tovalin {

std::string timeStamp(std::time_t when) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(when));
}

void logLine(std::string_view text) {
  std::string line = timeStamp(std::time(nullptr));
  line += ' ';
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tovalin
