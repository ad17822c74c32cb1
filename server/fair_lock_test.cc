#include "fair_lock.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace tovalin {
namespace {

TEST(FairLock, AWaitingWriterHoldsBackReadersThatComeAfterIt) {
  fairLock tree;
  std::mutex orderMu;
  std::string order;
  auto note = [&](char c) {
    std::lock_guard hold(orderMu);
    order += c;
  };
  std::atomic<bool> writerAsked{false}, laterAsked{false};
  tree.lock_shared();  // a reader already running
  std::thread writer([&] {
    writerAsked = true;
    std::unique_lock hold(tree);
    note('W');
  });
  while (!writerAsked) std::this_thread::yield();
  std::thread later([&] {
    laterAsked = true;
    std::shared_lock hold(tree);
    note('R');
  });
  while (!laterAsked) std::this_thread::yield();
  // However long the first reader stays, neither may pass it; the later
  // reader never passes the writer.
  ::poll(nullptr, 0, 200);
  {
    std::lock_guard hold(orderMu);
    EXPECT_EQ(order, "");
  }
  tree.unlock_shared();
  writer.join();
  later.join();
  EXPECT_EQ(order, "WR");
}

TEST(FairLock, ReadersShareAndWritersTakeTurns) {
  fairLock tree;
  tree.lock_shared();
  tree.lock_shared();  // a second reader gets in beside the first
  tree.unlock_shared();
  tree.unlock_shared();
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        std::unique_lock hold(tree);
        int now = ++inside;
        most = std::max(most.load(), now);
        --inside;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(most, 1);
}

TEST(FairLock, TriesForAShareWithoutWaitingForACapture) {
  fairLock tree;
  ASSERT_TRUE(tree.try_lock_shared());
  std::atomic<bool> writerAsked{false};
  std::thread writer([&] {
    writerAsked = true;
    std::unique_lock hold(tree);
  });
  while (!writerAsked) std::this_thread::yield();
  // Once the capture waits for the share held, no other share is given.
  bool refused = false;
  for (int i = 0; i < 10000 && !refused; ++i) {
    refused = !tree.try_lock_shared();
    if (!refused) {
      tree.unlock_shared();
      ::poll(nullptr, 0, 1);
    }
  }
  EXPECT_TRUE(refused);
  tree.unlock_shared();
  writer.join();
  ASSERT_TRUE(tree.try_lock_shared());
  tree.unlock_shared();
}

}  // namespace
}  // namespace tovalin
