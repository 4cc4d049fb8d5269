// The service's own operator new and delete on Windows: allocations spread over several heaps by thread.
//
// Every request allocates (header fields, JSON members, strings), and a heap has one lock. Under wine that
// lock is the process's narrowest point: with 64 connections served at once, threads spent more time
// waiting for the C runtime's heap than serving, and a waiting thread there spins. Each thread takes the
// heap its id points to, so threads seldom meet at one lock; a block records its heap, so any thread frees
// it, as a connection's thread frees what another one made.
#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/windows/win32.hpp"

namespace {

constexpr std::size_t kHeaps = 8;
// Before each block: the heap it came from, in a header that keeps the block 16-byte aligned, as
// operator new promises.
constexpr std::size_t kHeader = 16;
static_assert(kHeader >= sizeof(HANDLE) && kHeader % __STDCPP_DEFAULT_NEW_ALIGNMENT__ == 0);

struct Heaps {
  HANDLE handles[kHeaps];
  Heaps() {
    // Growable and serialized: any thread may free into any of them.
    for (auto& handle : handles) {
      handle = ::HeapCreate(0, 0, 0);
      if (handle == nullptr) handle = ::GetProcessHeap();
    }
  }
};

HANDLE heapOfThisThread() {
  static const Heaps heaps;  // never destroyed: blocks are freed until the process ends
  // Thread ids are multiples of four on Windows and under wine.
  return heaps.handles[(::GetCurrentThreadId() >> 2) % kHeaps];
}

void* allocate(std::size_t size) noexcept {
  if (size > SIZE_MAX - kHeader) return nullptr;
  HANDLE heap = heapOfThisThread();
  auto* block = static_cast<unsigned char*>(::HeapAlloc(heap, 0, size + kHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<HANDLE*>(block) = heap;
  return block + kHeader;
}

void release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  ::HeapFree(*reinterpret_cast<HANDLE*>(block), 0, block);
}

void* allocateOrThrow(std::size_t size) {
  for (;;) {
    if (void* pointer = allocate(size == 0 ? 1 : size)) return pointer;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size == 0 ? 1 : size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
