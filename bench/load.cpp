// A small load generator: sends one prepared request over and over from several connections at once, a
// new connection for every request, and prints requests per second and latencies. With --keep-alive each
// client keeps its connection for request after request, as the add-in's HTTP client and browsers do
// (the request must then not ask for "Connection: close"), and connects again only when the server closes.
//
//   load [--keep-alive] <port> <request file[,request file...]> <connections> <seconds> [expected status, default 200]
//
// The request file may be several, joined by commas: connection i sends file i modulo their number, so that
// concurrent uploads go to different names, as different users' would.
//
// Prints one line: "<requests/s> <p50 ms> <p99 ms> <answers> <unexpected answers>"; unexpected answers are
// counted, not fatal, so a benchmark run always finishes.
#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// One request on a new connection; the status of the answer, or 0 when the exchange failed. The request
// asks for "Connection: close", so the answer ends where the server closes.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

// A client's kept connection: one request after another, each answer read to the end of its
// Content-Length, so that the next request can follow on the same connection.
class KeptConnection {
 public:
  explicit KeptConnection(std::uint16_t port) : port_(port) {}
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;
  ~KeptConnection() { drop(); }

  int exchange(const std::string& request) {
    if (fd_ < 0) fd_ = connectTo(port_);
    if (fd_ < 0 || !sendAll(fd_, request)) return drop();
    std::size_t headerEnd = std::string::npos;
    while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) return drop();
    }
    std::string header = pending_.substr(0, headerEnd + 4);
    for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const int status = header.size() >= 12 ? std::atoi(header.c_str() + 9) : 0;
    std::size_t length = 0;
    if (const auto at = header.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoull(header.c_str() + at + 17, nullptr, 10);
    }
    while (pending_.size() < headerEnd + 4 + length) {
      if (!receive()) return drop();
    }
    pending_.erase(0, headerEnd + 4 + length);
    if (header.find("\r\nconnection: close") != std::string::npos) drop();
    return status;
  }

 private:
  bool receive() {
    char buffer[16 * 1024];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  int drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
    return 0;
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string pending_;
};

int exchange(std::uint16_t port, const std::string& request) {
  const int fd = connectTo(port);
  if (fd < 0) return 0;
  int status = 0;
  {
    (void)sendAll(fd, request);
    std::string answer;
    char buffer[16 * 1024];
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    // "HTTP/1.1 200 OK": the status follows the first blank. A 100 Continue before it is skipped.
    std::size_t at = 0;
    while (answer.compare(at, 12, "HTTP/1.1 100") == 0) {
      const auto end = answer.find("\r\n\r\n", at);
      if (end == std::string::npos) break;
      at = end + 4;
    }
    if (answer.size() >= at + 12) status = std::atoi(answer.c_str() + at + 9);
  }
  ::close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const bool keepAlive = argc > 1 && std::string(argv[1]) == "--keep-alive";
  if (keepAlive) {
    --argc;
    ++argv;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: load [--keep-alive] <port> <request file[,request file...]> <connections> <seconds> [expected status]\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  std::vector<std::string> requests;
  for (std::string names = argv[2];;) {
    const auto comma = names.find(',');
    std::ifstream file(names.substr(0, comma), std::ios::binary);
    requests.emplace_back((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (requests.back().empty()) requests.clear();
    if (comma == std::string::npos || requests.empty()) break;
    names.erase(0, comma + 1);
  }
  const int connections = std::atoi(argv[3]);
  const auto duration = std::chrono::duration<double>(std::atof(argv[4]));
  const int expected = argc > 5 ? std::atoi(argv[5]) : 200;
  if (requests.empty() || connections < 1) {
    std::fprintf(stderr, "load: no request, or no connections\n");
    return 2;
  }

  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::vector<long> unexpected(static_cast<std::size_t>(connections), 0);
  std::vector<std::thread> clients;
  const auto begin = Clock::now();
  for (int i = 0; i < connections; ++i) {
    clients.emplace_back([&, i] {
      auto& mine = latencies[static_cast<std::size_t>(i)];
      const std::string& request = requests[static_cast<std::size_t>(i) % requests.size()];
      KeptConnection kept(port);
      while (!stop.load(std::memory_order_relaxed)) {
        const auto start = Clock::now();
        const int status = keepAlive ? kept.exchange(request) : exchange(port, request);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (status != expected) ++unexpected[static_cast<std::size_t>(i)];
      }
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& client : clients) client.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<double> all;
  long failures = 0;
  for (std::size_t i = 0; i < latencies.size(); ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    failures += unexpected[i];
  }
  std::sort(all.begin(), all.end());
  const auto percentile = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))];
  };
  std::printf("%.0f %.2f %.2f %zu %ld\n", static_cast<double>(all.size()) / seconds, percentile(0.5), percentile(0.99),
              all.size(), failures);
  return 0;
}
