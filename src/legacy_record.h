// The apply record of earlier versions, "applied.json" in the state
// directory, read only to import it into the state store.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "store.h"

namespace tovalin {

// Repository path below "dotfiles/" -> the digests (64 lower-case hex
// digits each) of what apply may have left at its destination: one once an
// apply was through, the earlier ones and the new one after an apply that
// was stopped.
using legacyFiles = std::map<std::string, std::vector<std::string>>;
// Repository path below "dotfiles/" -> the stamp of its destination.
using legacyStamps = std::map<std::string, fileStamp>;

// Service -> target system -> entries.
struct legacyRecord {
  std::map<std::string, std::map<std::string, legacyFiles>> placed;
  std::map<std::string, std::map<std::string, legacyStamps>> stamps;
};

// Reads the record file's text. Fails, naming what is wrong, on anything
// but a well-formed record of its one format: "not valid JSON" exactly when
// the text is not JSON.
result<legacyRecord> parseLegacyRecord(std::string_view text);

}  // namespace tovalin
