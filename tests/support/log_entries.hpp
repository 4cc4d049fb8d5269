// The entries of a log.log as tests read them: each entry's level and its message, which may span lines.
#pragma once

#include <cstddef>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace quillon::testing {

// One entry of a log.log, the message without the line break that ends it.
struct LogEntry {
  std::string level;
  std::string message;
  bool operator==(const LogEntry&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const LogEntry& entry) {
    return out << "[" << entry.level << "] " << entry.message;
  }
};

// The entries of a log.log's text, in order.
[[nodiscard]] inline std::vector<LogEntry> logEntriesOf(const std::string& log) {
  const std::regex start(R"(\[(\w+)\]: \d\d-\d\d-\d{4} \d\d:\d\d:\d\d - )");
  std::vector<LogEntry> entries;
  std::vector<std::pair<std::size_t, std::size_t>> bounds;  // where each entry's line start and message begin
  for (auto it = std::sregex_iterator(log.begin(), log.end(), start); it != std::sregex_iterator(); ++it) {
    // An entry begins a line; the same text inside a message (quoted from outside) is part of that message.
    if (it->position() > 0 && log[static_cast<std::size_t>(it->position()) - 1] != '\n') continue;
    bounds.emplace_back(static_cast<std::size_t>(it->position()), static_cast<std::size_t>(it->position() + it->length()));
    entries.push_back({(*it)[1].str(), {}});
  }
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const std::size_t end = i + 1 < bounds.size() ? bounds[i + 1].first : log.size();
    std::string message = log.substr(bounds[i].second, end - bounds[i].second);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    entries[i].message = std::move(message);
  }
  return entries;
}

}  // namespace quillon::testing
