// Starts the real executable with arguments and collects what it prints and how it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace quillon::testing {

struct Finished {
  int exitCode = -1;  // -1 when a signal ended it
  int signal = 0;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // `fileSizeLimit` (bytes, 0 for none) is set as the child's RLIMIT_FSIZE: a disk that fills up.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               std::uint64_t fileSizeLimit = 0);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills a child that is still running, so a failed test leaves no process behind.
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int number) const;
  // What the child has printed to standard output so far.
  [[nodiscard]] std::string outputSoFar() const;
  // Waits until standard output holds `text`, for at most `limit`.
  [[nodiscard]] bool waitForOutput(std::string_view text, std::chrono::milliseconds limit) const;
  // Waits up to `limit`; nothing when the child is still running then.
  [[nodiscard]] std::optional<Finished> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  mutable std::mutex mutex_;  // guards out_ and err_ while the readers fill them
  std::string out_;
  std::string err_;
  std::thread outReader_;
  std::thread errReader_;
  bool reaped_ = false;
};

// The "http://127.0.0.1:<port>" a stand-in Kavrano prints once it listens; the empty text when it has not
// within `limit`.
[[nodiscard]] std::string listeningUrl(const ChildProcess& standIn, std::chrono::milliseconds limit);

// Runs to the end (up to `limit`) and returns what it printed.
[[nodiscard]] std::optional<Finished> runToEnd(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments,
                                               std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quillon::testing
