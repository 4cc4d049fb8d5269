// Preloaded into a program by bench/check_cost.sh: counts the heap allocations the program makes (every
// malloc, calloc, realloc and aligned allocation, which operator new ends in) and writes the count so far
// into the file QUILLON_COUNT_FILE names, every 20 ms, so that the script reads the count before and after
// a number of requests. The writer allocates nothing itself.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

std::atomic<unsigned long long> gAllocations{0};
char gFile[4096];
char gWritten[4096 + 8];

void count() { gAllocations.fetch_add(1, std::memory_order_relaxed); }

void* writeCounts(void*) {
  for (;;) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%llu\n", gAllocations.load(std::memory_order_relaxed));
    // Written beside and renamed, so that a reader never sees half a number.
    const int fd = ::open(gWritten, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (::write(fd, text, static_cast<std::size_t>(length)) == length) ::rename(gWritten, gFile);
      ::close(fd);
    }
    ::usleep(20'000);
  }
  return nullptr;
}

__attribute__((constructor)) void startWriter() {
  const char* file = std::getenv("QUILLON_COUNT_FILE");
  if (file == nullptr || std::snprintf(gFile, sizeof gFile, "%s", file) >= static_cast<int>(sizeof gFile)) return;
  std::snprintf(gWritten, sizeof gWritten, "%s.new", gFile);
  pthread_t writer;
  if (::pthread_create(&writer, nullptr, writeCounts, nullptr) == 0) ::pthread_detach(writer);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(std::size_t count_, std::size_t size) {
  count();
  return __libc_calloc(count_, size);
}

void* realloc(void* pointer, std::size_t size) {
  count();
  return __libc_realloc(pointer, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
  count();
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return 12;  // ENOMEM
  *result = pointer;
  return 0;
}

}  // extern "C"
