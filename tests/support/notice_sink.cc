#include "support/notice_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quelby::testing {

NoticeSink::NoticeSink(int port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("notice sink cannot listen");
  }
  thread_ = std::thread([this] { serve(); });
}

NoticeSink::~NoticeSink() {
  stop_.store(true);
  thread_.join();
  ::close(listenFd_);
}

void NoticeSink::serve() {
  while (!stop_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Each publish sends one request line on a fresh connection.
    std::string line;
    char buf[65536];
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) <= 0) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
      if (line.find('\n') != std::string::npos) break;
    }
    if (!line.empty()) {
      if (line.back() == '\n') line.pop_back();
      {
        std::lock_guard lock(mu_);
        requests_.push_back(line);
      }
      const std::string reply = "{\"id\":0,\"result\":1,\"error\":null}\n";
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }
}

std::vector<std::string> NoticeSink::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> NoticeSink::requests(const std::string& method) const {
  std::vector<std::string> out;
  for (const auto& r : requests()) {
    if (r.find("\"method\":\"" + method + "\"") != std::string::npos) out.push_back(r);
  }
  return out;
}

long long JsonInt(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return -1;
  return std::stoll(json.substr(at + key.size()));
}

}  // namespace quelby::testing
