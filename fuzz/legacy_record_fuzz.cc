// The import of an old apply record: parsing never crashes on any text, it
// calls a text not valid JSON exactly when nlohmann's own parser does, and
// whatever parses is imported whole: the store gives back each entry as the
// text had it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "files.h"
#include "legacy_record.h"
#include "store.h"

namespace {

tovalin::digest fromHex(const std::string& hex) {
  tovalin::digest d{};
  for (size_t i = 0; i < 32; ++i)
    d[i] = static_cast<unsigned char>(
        std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return d;
}

struct scratch {
  scratch() {
    char tmpl[] = "/tmp/legacy-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
  }
  ~scratch() {
    clear();
    ::unlink((dir + "/applied.json").c_str());
    ::rmdir(dir.c_str());
  }
  void clear() const {
    for (const char* name : {"/state.db", "/state.db-wal", "/state.db-shm"})
      ::unlink((dir + name).c_str());
  }
  std::string dir;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = tovalin::parseLegacyRecord(text);
  bool invalid = !record && record.error().message == "not valid JSON";
  if (invalid == nlohmann::json::accept(text)) std::abort();
  if (!record) return 0;

  // Imported from a file beside a new database, as a run finds it. The
  // directory goes when the fuzzer exits.
  static const scratch where;
  const std::string& dir = where.dir;
  where.clear();
  if (!tovalin::replaceFile(dir + "/applied.json", text, 0600)) std::abort();
  auto store = tovalin::stateStore::openAt(dir + "/state.db");
  if (!store) std::abort();
  struct stat st {};
  if (::lstat((dir + "/applied.json").c_str(), &st) == 0) std::abort();
  for (const auto& [service, systems] : record->placed) {
    for (const auto& [os, files] : systems) {
      if (store->known(service, os) != true) std::abort();
      auto all = store->entries(service, os);
      if (!all || all->size() != files.size()) std::abort();
      for (const auto& [rel, digests] : files) {
        auto it = all->find(rel);
        if (it == all->end() || digests.empty()) std::abort();
        const tovalin::recordEntry& e = it->second;
        if (e.placed != fromHex(digests.front())) std::abort();
        // Every later digest is written ahead, once each.
        for (const auto& hex : digests) {
          auto d = fromHex(hex);
          if (d != *e.placed &&
              std::count(e.ahead.begin(), e.ahead.end(), d) != 1)
            std::abort();
        }
        if (e.stamp && !e.ahead.empty()) std::abort();
        auto s = record->stamps.find(service);
        const tovalin::fileStamp* stamp = nullptr;
        if (s != record->stamps.end()) {
          if (auto o = s->second.find(os); o != s->second.end()) {
            if (auto f = o->second.find(rel); f != o->second.end())
              stamp = &f->second;
          }
        }
        if (e.ahead.empty() && (stamp == nullptr) != !e.stamp) std::abort();
        if (e.stamp && *e.stamp != *stamp) std::abort();
      }
    }
  }
  return 0;
}
