/*
 * Prepares memory before large writes, by advising huge pages on a range and by growing malloc's
 * heap with blocks that are advised, then freed for reuse.
 */
#include "pages.h"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace tovalin {

void adviseHugePages(char* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (n < 2 * kHuge) return;
  auto at = reinterpret_cast<std::uintptr_t>(p);
  // Start rounds up and end rounds down: 6 MiB at address 5 MiB advises 6 to 10 MiB.
  std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  std::uintptr_t end = (at + n) & ~(kHuge - 1);
  if (end > begin)
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

void reserveHeap(std::size_t n) {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
  static bool done = false;
  // A call below 4 MiB leaves `done` unset, so a later, larger one still takes effect.
  if (done || n < (std::size_t{4} << 20)) return;
  done = true;
  constexpr std::size_t kThreshold = std::size_t{32} << 20;
  constexpr std::size_t kBlock = kThreshold - (std::size_t{1} << 20);
  constexpr std::size_t kMost = std::size_t{256} << 20;
  n = std::min(n, kMost);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kThreshold));
  // Whole blocks can overshoot `n` by less than 31 MiB, which the added 32 MiB covers: 40 MiB
  // takes two blocks, 62 MiB, under a threshold of 72 MiB.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(n + kThreshold));
  // Taken one after another from the top of the heap, then all given back
  // to it at once.
  void* blocks[kMost / kBlock + 1];
  std::size_t count = 0;
  for (std::size_t got = 0; got < n; got += kBlock) {
    void* p = std::malloc(kBlock);
    if (p == nullptr) break;
    adviseHugePages(static_cast<char*>(p), kBlock);
    blocks[count++] = p;
  }
  while (count > 0) std::free(blocks[--count]);
#else
  (void)n;
#endif
}

}  // namespace tovalin
