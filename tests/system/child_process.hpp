// Starts the real executable with arguments and collects what it prints and how it ends.
#pragma once

#include <atomic>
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
  bool windowsProgram_ = false;  // runs under wine
  std::atomic<std::int64_t> endedAt_{0};  // when the child was reaped, in steady milliseconds; 0 before
};

// The build the suite drives: the Linux executable, or, when QUILLON_WINDOWS_EXECUTABLE names it, the
// Windows one under wine (in the prefix WINEPREFIX names), as an administrator would see it: files checked
// from outside, Windows paths in config.json. A ChildProcess of a program named "*.exe" runs under wine.
[[nodiscard]] bool drivesWindowsBuild();
// Copies the executable under test into `folder` under its own name; its path there.
[[nodiscard]] std::filesystem::path installService(const std::filesystem::path& folder);
// Asks the service under test to stop as its system would: SIGTERM on Linux; under wine the console's
// interrupt, which wine makes of SIGINT (a SIGTERM would end a wine process without its stop).
void askToStop(const ChildProcess& service);
// `path` as the service under test is told it in config.json: as it is on Linux, "Z:/tmp/..." under wine
// (wine's drive Z: is the Linux root; Windows takes "/" between the parts, and no format needs it escaped).
[[nodiscard]] std::string servicePath(const std::filesystem::path& path);
// `path` as the service under test reports it, of its own folder for instance: "Z:\tmp\..." under wine.
[[nodiscard]] std::string reportedPath(const std::filesystem::path& path);

// The short 8.3 alias Windows gives the file `path` names ("QUART~XY.XLS"), asked of wine's own command
// shell; the empty text when the build under test is the Linux one or the volume makes no short names.
[[nodiscard]] std::string shortAlias(const std::filesystem::path& path);

// Under wine: `folder` served as the network share \\quillonsrv\<name> for the object's lifetime (wine
// serves a UNC path from the prefix's dosdevices/unc/<server>/<share>). Only for the Windows build.
class NetworkShare {
 public:
  explicit NetworkShare(const std::filesystem::path& folder);
  NetworkShare(const NetworkShare&) = delete;
  NetworkShare& operator=(const NetworkShare&) = delete;
  ~NetworkShare();

  [[nodiscard]] const std::string& server() const { return server_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  // Where a share's path misread as a local one would land: a folder of the server's name on drive C:.
  [[nodiscard]] std::filesystem::path onDriveC() const;

 private:
  std::string server_ = "quillonsrv";
  std::string name_;
  std::filesystem::path prefix_;
  std::filesystem::path link_;
};

// The "http://127.0.0.1:<port>" a stand-in Kavrano prints once it listens; the empty text when it has not
// within `limit`.
[[nodiscard]] std::string listeningUrl(const ChildProcess& standIn, std::chrono::milliseconds limit);

// Runs to the end (up to `limit`) and returns what it printed.
[[nodiscard]] std::optional<Finished> runToEnd(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments,
                                               std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quillon::testing
