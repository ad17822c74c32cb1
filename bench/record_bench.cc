// Reads the apply record as capture and diff do, in a process of its own:
// opens the state store and looks up each name of a list, in the list's
// order. bench/table runs it once per round and prints the median of the
// time it reports, from the start of main() to the last lookup.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "store.h"

int main(int argc, char** argv) {
  auto start = std::chrono::steady_clock::now();
  if (argc != 5) {
    fmt::print(stderr, "usage: record_bench STATE_DB SERVICE OS NAMES\n");
    return 2;
  }
  std::vector<std::string> names;
  std::ifstream list(argv[4]);
  for (std::string line; std::getline(list, line);) names.push_back(line);
  auto begun = std::chrono::steady_clock::now();
  auto store = tovalin::stateStore::openAt(argv[1]);
  if (!store) {
    fmt::print(stderr, "record_bench: {}\n", store.error().message);
    return 1;
  }
  tovalin::recordReader reader = store->reader(argv[2], argv[3]);
  size_t found = 0;
  for (const auto& name : names) found += reader.find(name).has_value();
  auto end = std::chrono::steady_clock::now();
  // The list is the bench's, not the tool's: its reading is left out.
  auto took = (end - start) - (begun - start);
  fmt::print("{} {:.3f}\n", found,
             std::chrono::duration<double, std::milli>(took).count());
  return found == names.size() ? 0 : 1;
}
