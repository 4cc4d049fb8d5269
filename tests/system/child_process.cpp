#include "system/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillon::testing {

namespace {

constexpr char kWine[] = "/usr/lib/wine/wine64";

std::int64_t steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads what the child prints until the pipe ends, or until two seconds after the child ended: a program
// the child started may hold the pipe open for as long as it runs (wine's services.exe, which the first
// program of a prefix starts, inherits its standard streams). `endedAt` is 0 while the child runs.
// The C runtime of the Windows build ends lines with CRLF; the tests compare plain lines.
void drain(int fd, std::string& into, std::mutex& mutex, bool plainLines, const std::atomic<std::int64_t>& endedAt) {
  char buffer[4096];
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    const int polled = ::poll(&readable, 1, 100);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      const std::int64_t ended = endedAt.load();
      if (ended != 0 && steadyMilliseconds() - ended > 2000) break;
      continue;
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    std::lock_guard lock(mutex);
    for (ssize_t i = 0; i < got; ++i) {
      if (!plainLines || buffer[i] != '\r') into.push_back(buffer[i]);
    }
  }
  ::close(fd);
}

bool isWindowsProgram(const std::filesystem::path& program) { return program.extension() == ".exe"; }

// Wine itself writes now and then into a program's standard error: "wine client error:<thread>: sendmsg:
// Socket operation on non-socket" when the machine is loaded. Those lines are wine's, not the program's; they
// go to the test's own standard error, so that they are seen, and not into what the program printed.
std::string withoutWinesOwnLines(const std::string& err) {
  std::string kept;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string_view line(err.data() + start, end - start);
    if (line.starts_with("wine client error:")) {
      std::fprintf(stderr, "(wine said: %.*s)", static_cast<int>(line.size()), line.data());
    } else {
      kept.append(line);
    }
    start = end;
  }
  return kept;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           std::uint64_t fileSizeLimit) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    std::vector<char*> argv;
    std::string name = program.string();
    std::vector<std::string> copies = arguments;
    if (isWindowsProgram(program)) {
      // Wine maps a few fixed addresses at its start; with address space randomisation the kernel now and
      // then has put something there already, and wine fails before the program runs.
      ::personality(ADDR_NO_RANDOMIZE);
      copies.insert(copies.begin(), name);
      name = kWine;
    }
    argv.push_back(name.data());
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The test runner may block signals; the child starts with a clean mask as a shell would give it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (fileSizeLimit > 0) {
      const rlimit limit{fileSizeLimit, fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::execv(name.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  const bool plainLines = isWindowsProgram(program);
  windowsProgram_ = plainLines;
  outReader_ = std::thread(drain, outFd_, std::ref(out_), std::ref(mutex_), plainLines, std::cref(endedAt_));
  errReader_ = std::thread(drain, errFd_, std::ref(err_), std::ref(mutex_), plainLines, std::cref(endedAt_));
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  endedAt_ = steadyMilliseconds();
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void ChildProcess::signal(int number) const { ::kill(pid_, number); }

std::string ChildProcess::outputSoFar() const {
  std::lock_guard lock(mutex_);
  return out_;
}

bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (outputSoFar().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<Finished> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  endedAt_ = steadyMilliseconds();
  outReader_.join();
  errReader_.join();
  Finished finished;
  if (WIFEXITED(status)) finished.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) finished.signal = WTERMSIG(status);
  finished.out = out_;
  finished.err = windowsProgram_ ? withoutWinesOwnLines(err_) : err_;
  return finished;
}

std::optional<Finished> runToEnd(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds limit) {
  ChildProcess child(program, arguments);
  return child.wait(limit);
}

bool drivesWindowsBuild() { return std::getenv("QUILLON_WINDOWS_EXECUTABLE") != nullptr; }

std::filesystem::path installService(const std::filesystem::path& folder) {
  const char* windows = std::getenv("QUILLON_WINDOWS_EXECUTABLE");
  const std::filesystem::path built = windows != nullptr ? std::filesystem::path(windows) : std::filesystem::path(QUILLON_EXECUTABLE);
  const auto installed = folder / built.filename();
  std::filesystem::copy_file(built, installed);
  return installed;
}

void askToStop(const ChildProcess& service) { service.signal(drivesWindowsBuild() ? SIGINT : SIGTERM); }

std::string servicePath(const std::filesystem::path& path) {
  return drivesWindowsBuild() ? "Z:" + path.string() : path.string();
}

std::string reportedPath(const std::filesystem::path& path) {
  std::string text = servicePath(path);
  if (drivesWindowsBuild()) std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

std::string shortAlias(const std::filesystem::path& path) {
  if (!drivesWindowsBuild()) return {};
  // As "dir /x" of wine's own command shell lists it, in the file's folder as wine's working folder (wine's
  // "%~s" gives only the folders' short names). A line ends in "<alias> <name>".
  auto listed = runToEnd("/bin/sh", {"-c", std::string("cd \"$1\" && exec ") + kWine + " cmd.exe /c dir /x </dev/null",
                                     "sh", path.parent_path().string()});
  if (!listed || listed->exitCode != 0) return {};
  const std::string name = path.filename().string();
  std::string line;
  for (std::size_t at = 0; at < listed->out.size();) {
    const auto end = std::min(listed->out.find('\n', at), listed->out.size());
    line = listed->out.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() <= name.size() || !line.ends_with(" " + name)) continue;
    const std::string before = line.substr(0, line.size() - name.size() - 1);
    const auto start = before.find_last_of(' ');
    return start == std::string::npos ? std::string() : before.substr(start + 1);
  }
  return {};
}

namespace {

std::filesystem::path winePrefix() {
  const char* set = std::getenv("WINEPREFIX");
  if (set != nullptr && *set != '\0') return set;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/root") / ".wine";
}

}  // namespace

NetworkShare::NetworkShare(const std::filesystem::path& folder)
    : name_("ablage" + std::to_string(::getpid())), prefix_(winePrefix()),
      link_(prefix_ / "dosdevices" / "unc" / server_ / name_) {
  std::filesystem::create_directories(link_.parent_path());
  std::filesystem::remove(link_);
  std::filesystem::create_directory_symlink(folder, link_);
}

NetworkShare::~NetworkShare() {
  std::error_code ignored;
  std::filesystem::remove(link_, ignored);
}

std::filesystem::path NetworkShare::onDriveC() const { return prefix_ / "drive_c" / server_; }

std::string listeningUrl(const ChildProcess& standIn, std::chrono::milliseconds limit) {
  if (!standIn.waitForOutput("\n", limit)) return {};
  std::smatch match;
  const std::string printed = standIn.outputSoFar();
  if (!std::regex_search(printed, match, std::regex(R"(http://127\.0\.0\.1:\d+)"))) return {};
  return match[0].str();
}

}  // namespace quillon::testing
