// Preloaded into the Linux service by a system test: every fsync, fdatasync and rename the service makes is
// passed on and also written, one line each, to the file QUILLON_RECORD_CALLS names:
//   fsync <path> <size>     the file that was flushed and its size then
//   rename <from> <to>
// so that the test can see in which order an upload's data reaches the disk and its name.
// With QUILLON_STOP_IN=<folder> and QUILLON_STOP_AT=<n> the process also stops itself (SIGSTOP, every thread)
// at the n-th moment, counted from 0, among those before and after each of these calls on a path in that
// folder: a test can then take what the disk holds at exactly that step, as a power cut would leave it.
// With QUILLON_FAIL_FSYNC=<path> an fsync or fdatasync of that file or folder fails, without flushing, with
// errno QUILLON_FAIL_ERRNO (EIO if unset), as a disk that refuses would; <folder>/* names every file in it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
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

std::string pathOf(int fd) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string("?");
}

void recordFlush(int fd) {
  struct stat status {};
  const bool sized = ::fstat(fd, &status) == 0;
  record("fsync " + pathOf(fd) + " " + (sized ? std::to_string(status.st_size) : std::string("?")));
}

// One of the moments QUILLON_STOP_AT counts, for a call on `path`.
void moment(const std::string& path) {
  static const char* folder = std::getenv("QUILLON_STOP_IN");
  static const char* at = std::getenv("QUILLON_STOP_AT");
  static std::atomic<long> seen{0};
  if (folder == nullptr || at == nullptr) return;
  const std::string inside = std::string(folder) + "/";
  if (path != folder && path.compare(0, inside.size(), inside) != 0) return;
  // To this thread, so that it stops before it returns to the caller: a signal to the process may be taken by
  // another thread, while this one goes on a little further.
  if (seen++ == std::atol(at)) std::raise(SIGSTOP);
}

// Whether a flush of `path` is to fail, and then errno set as the test asked.
bool failsFlush(const std::string& path) {
  static const char* failing = std::getenv("QUILLON_FAIL_FSYNC");
  static const char* code = std::getenv("QUILLON_FAIL_ERRNO");
  if (failing == nullptr) return false;
  const std::string pattern = failing;
  const bool matches = pattern.ends_with("/*")
                           ? path.starts_with(pattern.substr(0, pattern.size() - 1)) &&
                                 path.find('/', pattern.size() - 1) == std::string::npos
                           : path == pattern;
  if (!matches) return false;
  errno = code != nullptr ? std::atoi(code) : EIO;
  return true;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  moment(pathOf(fd));
  if (failsFlush(pathOf(fd))) return -1;
  const int result = real(fd);
  moment(pathOf(fd));
  if (result == 0) recordFlush(fd);
  return result;
}

extern "C" int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  moment(pathOf(fd));
  if (failsFlush(pathOf(fd))) return -1;
  const int result = real(fd);
  moment(pathOf(fd));
  if (result == 0) recordFlush(fd);
  return result;
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  moment(to);
  const int result = real(from, to);
  moment(to);
  if (result == 0) record(std::string("rename ") + from + " " + to);
  return result;
}
