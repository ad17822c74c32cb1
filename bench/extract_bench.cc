// Extracts one payload file in memory, as apply does once the download is
// done; bench/run times this whole process against `gzip -dc`. The file is
// mapped rather than read, standing for the payload already in memory.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "payload.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: extract_bench PAYLOAD\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size == 0) {
    fmt::print(stderr, "extract_bench: {}: cannot open a non-empty file\n",
               argv[1]);
    return 1;
  }
  auto size = static_cast<std::size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) {
    fmt::print(stderr, "extract_bench: mmap {}: {}\n", argv[1],
               std::strerror(errno));
    return 1;
  }
  auto files = tovalin::extractPayload(
      std::string_view(static_cast<const char*>(map), size));
  if (!files) {
    fmt::print(stderr, "extract_bench: {}\n", files.error().message);
    return 1;
  }
  std::uint64_t kept = 0;
  for (const auto& f : *files) kept += f.data.size();
  fmt::print("files={} kept={} compressed={}\n", files->size(), kept, size);
  return 0;
}
