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

// Makes room on the heap, faulted in 2 MiB at a time, for about `n` bytes of
// allocations to come (at most 256 MiB): the many files of a payload would
// otherwise fault their pages in one by one, as malloc's own heap never asks
// for huge pages. The heap grows by that much at once, in blocks just below
// malloc's largest mmap threshold, which stays for the rest of the run so
// that files up to that size come from the heap too; the new part is
// advised, and malloc keeps it rather than giving it back. Untouched, it is
// address space only. Does nothing below 4 MiB, outside glibc, or after the
// first call. Still worth it with the cheaper inflater: an apply of 20,000
// dotfiles into an empty home takes 2,600 to 3,100 page faults with it and
// 18,000 without, and a fifth more CPU time without.
void reserveHeap(std::size_t n);

}  // namespace tovalin
