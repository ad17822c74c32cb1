#include "pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace tovalin {

void adviseHugePages(char* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (n < 2 * kHuge) return;
  auto at = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  std::uintptr_t end = (at + n) & ~(kHuge - 1);
  if (end > begin)
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace tovalin
