#include <span>

#include "log/log.hpp"
#include "service/entry.hpp"

int main(int argc, char** argv) {
  // The log comes first: everything after it may write entries.
  quillon::log::setup();
  return quillon::runEntry(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
}
