// Preloaded into the Linux service by a system test: every fsync, fdatasync and rename the service makes is
// passed on and also written, one line each, to the file QUILLON_RECORD_CALLS names:
//   fsync <path> <size>     the file that was flushed and its size then
//   rename <from> <to>
// so that the test can see in which order an upload's data reaches the disk and its name.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void record(const std::string& line) {
  const char* file = std::getenv("QUILLON_RECORD_CALLS");
  if (file == nullptr) return;
  const int saved = errno;
  const int out = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out >= 0) {
    const std::string whole = line + "\n";
    (void)!::write(out, whole.data(), whole.size());  // one write: lines of concurrent calls stay whole
    ::close(out);
  }
  errno = saved;
}

void recordFlush(int fd) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
  struct stat status {};
  const bool sized = ::fstat(fd, &status) == 0;
  record("fsync " + (length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string("?")) + " " +
         (sized ? std::to_string(status.st_size) : std::string("?")));
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  const int result = real(fd);
  if (result == 0) recordFlush(fd);
  return result;
}

extern "C" int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  const int result = real(fd);
  if (result == 0) recordFlush(fd);
  return result;
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  const int result = real(from, to);
  if (result == 0) record(std::string("rename ") + from + " " + to);
  return result;
}
