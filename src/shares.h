// Work cut into shares, run side by side where threads can be had.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace tovalin {

// Runs `share(i)` for every i in [0, shares): each share past the first on
// a thread of its own, the first on the calling thread, which also takes
// the share of every thread that could not be started. Returns once all
// are done. `share` must not throw across a thread: it keeps its failures.
template <typename F>
void runShares(std::size_t shares, const F& share) {
  std::vector<std::thread> threads;
  threads.reserve(shares);
  std::size_t started = 1;
  try {
    for (; started < shares; ++started)
      threads.emplace_back([&share, started] { share(started); });
  } catch (const std::system_error&) {
    // No more threads to be had: this one takes the rest.
  }
  if (shares > 0) share(0);
  for (std::size_t rest = started; rest < shares; ++rest) share(rest);
  for (auto& t : threads) t.join();
}

}  // namespace tovalin
