// Large buffers on a machine where every page fault is expensive.
#pragma once

#include <cstddef>

namespace tovalin {

// Asks for huge pages on `p[0, n)` before it is filled: one fault per 2 MiB
// instead of one per 4 KiB. A page fault can cost more than filling the page
// it brings in (much more on some virtual machines). Only the whole huge pages
// inside the range are advised, so nothing is wasted; below 4 MiB it does
// nothing. Advice only: when the system cannot take it, the pages come one by
// one.
void adviseHugePages(char* p, std::size_t n);

}  // namespace tovalin
