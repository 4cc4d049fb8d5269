// The service's operator new on Windows, linked into these tests as into the service: blocks made on one
// thread and freed on another, as a connection's thread frees what another one made, go back into the heap
// they came from and leave every heap of the process sound.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct HeapState {
  bool sound = true;
  std::size_t busyBlocks = 0;
};

// Every heap of the process, validated, and the blocks in use in them counted.
HeapState heapsOfTheProcess() {
  HeapState state;
  std::vector<HANDLE> heaps(256);
  const DWORD count = ::GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  heaps.resize(std::min<std::size_t>(count, heaps.size()));
  for (HANDLE heap : heaps) {
    if (!::HeapValidate(heap, 0, nullptr)) state.sound = false;
    if (!::HeapLock(heap)) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (::HeapWalk(heap, &entry)) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) ++state.busyBlocks;
    }
    ::HeapUnlock(heap);
  }
  return state;
}

TEST(SpreadHeaps, BlocksFreedOnOtherThreadsGoBackToTheirOwnHeaps) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 40;
  constexpr int kBlocks = 200;
  const HeapState before = heapsOfTheProcess();
  ASSERT_TRUE(before.sound);
  // Each round, every thread makes blocks of many sizes and hands them to its neighbour, which frees them.
  std::vector<std::vector<std::unique_ptr<char[]>>> handed(kThreads);
  std::vector<std::mutex> locks(kThreads);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::unique_ptr<char[]>> made;
        for (int i = 0; i < kBlocks; ++i) made.push_back(std::make_unique<char[]>(static_cast<std::size_t>(16 + (i * 37) % 4000)));
        const int next = (t + 1) % kThreads;
        std::vector<std::unique_ptr<char[]>> mine;
        {
          std::lock_guard lock(locks[static_cast<std::size_t>(next)]);
          for (auto& block : made) handed[static_cast<std::size_t>(next)].push_back(std::move(block));
        }
        {
          std::lock_guard lock(locks[static_cast<std::size_t>(t)]);
          mine.swap(handed[static_cast<std::size_t>(t)]);
        }
        mine.clear();
      });
    }
    for (auto& thread : threads) thread.join();
  }
  handed.clear();
  const HeapState after = heapsOfTheProcess();
  EXPECT_TRUE(after.sound) << "a heap of the process is damaged";
  // A block freed into another heap than its own is not freed at all under wine, and damages that heap on
  // Windows: either way it shows here, against the 128,000 blocks made.
  EXPECT_LT(after.busyBlocks, before.busyBlocks + 1000) << before.busyBlocks << " blocks in use before";
}

}  // namespace
