#include "service/program.hpp"

#include <thread>

#include "platform/platform.hpp"

namespace quillon {

std::expected<void, Error> program::Start() {
  std::thread(&program::run).detach();
  return {};
}

std::expected<void, Error> program::Stop() {
  std::this_thread::sleep_for(kStopWait);
  return {};
}

void program::run() {
  [[maybe_unused]] const std::string& folder = platform::executableFolder();
  // TODO(#4): launch runEcho(folder) on a thread of its own once the web service exists.
}

}  // namespace quillon
