#include "service/program.hpp"

#include <thread>

#include "platform/platform.hpp"
#include "service/web_start.hpp"
#include "web/endpoints/upload_store.hpp"

namespace quillon {

std::expected<void, Error> program::Start() {
  std::thread(&program::run, this).detach();
  return {};
}

std::expected<void, Error> program::Stop() {
  std::this_thread::sleep_for(kStopWait);
  // What is still being uploaded now will not be completed before the process ends.
  web::discardUploadsInFlight();
  return {};
}

void program::run() {
  const std::string folder = platform::executableFolder();
  // Nothing joins the web service: it serves until the process ends.
  std::thread([folder, server = server_] { runEcho(folder, *server); }).detach();
}

}  // namespace quillon
