// The apply record file: parsing never crashes on any text, it calls a text
// not valid JSON exactly when nlohmann's own parser does, and whatever
// parses encodes to a text that parses back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = tovalin::applyRecord::parse(text);
  bool invalid = !record && record.error().message == "not valid JSON";
  if (invalid == nlohmann::json::accept(text)) std::abort();
  if (!record) return 0;
  auto again = tovalin::applyRecord::parse(record->encode());
  if (!again) std::abort();
  // Names that are not UTF-8 cannot come out of a JSON text, so the second
  // round must be exact.
  if (!(*again == *record)) std::abort();
  return 0;
}
