// Starts a Windows program with arguments and collects what it prints and how it ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillon::testing {

struct Finished {
  unsigned long exitCode = 0;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

// quillon-addin-srv.exe as the build made it, one folder above the test programs.
[[nodiscard]] std::filesystem::path builtExecutable();

// Runs to the end; nothing if it is still running after `limit` (it is killed then).
[[nodiscard]] std::optional<Finished> runToEnd(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments,
                                               std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace quillon::testing
