/*
 * Prints to stderr the milliseconds since the previous call, under a label; the first shows about
 * zero.
 */
#pragma once
#include <chrono>
#include <cstdio>
namespace tovalin {
inline void phase(const char* what) {
  static auto last = std::chrono::steady_clock::now();
  auto now = std::chrono::steady_clock::now();
  std::fprintf(stderr, "PHASE %-20s %7.1f ms\n", what,
               std::chrono::duration<double, std::milli>(now - last).count());
  last = now;
}
}
