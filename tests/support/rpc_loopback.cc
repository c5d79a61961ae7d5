/*
 * Loopback test plumbing over plain sockets, pipes and poll. Clients and child processes keep a
 * buffer that fillLine extends until it holds a line feed, so readLine returns one line and keeps
 * later bytes for the next call. ScriptedPeer and HungPeer each own a listener on an ephemeral
 * port, a thread and an eventfd; their destructors write the eventfd, join the thread, then close
 * the descriptors.
 */
#include "support/rpc_loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace quelby::rpctest {
namespace {

using Clock = std::chrono::steady_clock;

int listenLoopback(std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = 0;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      listen(fd, 256) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  port = ntohs(sin.sin_port);
  return fd;
}

void signalFd(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = write(fd, &one, sizeof one);
}

// Reads into `buf` until it holds a line feed, the stream ends, or `limit` passes.
bool fillLine(int fd, std::string& buf, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char chunk[4096];
  while (buf.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or interrupted poll loops back to recompute the time left; once that reaches zero
    // the function gives up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // Zero means the peer ended the stream, negative a read error; either way no line can
    // complete.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::uint16_t UnusedPort() {
  std::uint16_t port = 0;
  const int fd = listenLoopback(port);
  close(fd);
  return port;
}

std::size_t OpenFdCount() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    // Skips the . and .. entries; the descriptor opendir holds on this directory is itself
    // counted.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

Client::Client(std::uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  // On a failed connect the descriptor is closed and fd_ set to -1, which connected() reports as
  // false.
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

bool Client::send(const std::string& bytes) {
  return SendTo(fd_, bytes);
}

void Client::shutdownWrite() {
  shutdown(fd_, SHUT_WR);
}

std::optional<std::string> Client::readLine(std::chrono::milliseconds limit) {
  if (!fillLine(fd_, buffered_, limit)) return std::nullopt;
  const auto nl = buffered_.find('\n');
  std::string line = buffered_.substr(0, nl);
  buffered_.erase(0, nl + 1);
  return line;
}

bool Client::waitEnd(std::string* rest, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char chunk[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    // End of stream or a read error counts as the peer ending; the bytes gathered before it,
    // including any left over from readLine, go to rest.
    if (n <= 0) {
      if (rest) *rest = buffered_;
      return true;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
  if (rest) *rest = buffered_;
  return false;
}

std::string ReadLineFrom(int fd) {
  std::string buf;
  // A timeout is not reported: whatever was read is returned, cut at the first line feed if one
  // came.
  fillLine(fd, buf, 5s);
  return buf.substr(0, buf.find('\n'));
}

bool SendTo(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process; partial sends continue from off.
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
  listenFd_ = listenLoopback(port_);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() {
  signalFd(stopFd_);
  thread_.join();
  close(listenFd_);
  close(stopFd_);
}

void ScriptedPeer::run() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) return;
    const int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The script runs on this thread, so the next connection is accepted only after it returns; a
    // script that blocks should watch stopFd_ so the destructor's join can finish.
    script_(c, stopFd_);
    close(c);
  }
}

HungPeer::HungPeer() {
  listenFd_ = listenLoopback(port_);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

HungPeer::~HungPeer() {
  signalFd(stopFd_);
  thread_.join();
  close(listenFd_);
  close(stopFd_);
}

void HungPeer::run() {
  std::vector<int> conns;
  for (;;) {
    // Index 0 is the stop descriptor and 1 the listener; accepted connections follow, and the list
    // is rebuilt each pass because conns changes.
    std::vector<pollfd> fds = {{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (int c : conns) fds.push_back({c, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      const int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        conns.push_back(c);
        accepted_.fetch_add(1);
      }
    }
    char sink[4096];
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Bytes are read and dropped, never answered; a connection is closed and forgotten when its
      // peer ends it or a read fails.
      if (read(fds[i].fd, sink, sizeof sink) <= 0) {
        close(fds[i].fd);
        std::erase(conns, fds[i].fd);
      }
    }
  }
  for (int c : conns) close(c);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the pipe's write end is duplicated onto standard output; both ends carry O_CLOEXEC, so
  // the child keeps just the copy on descriptor 1.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn takes args[0] as a path and does not search PATH.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so the read end sees end of stream once the child exits.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  pid_ = pid;
  outFd_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (outFd_ >= 0) close(outFd_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
  if (!fillLine(outFd_, buffered_, limit)) return std::nullopt;
  const auto nl = buffered_.find('\n');
  std::string line = buffered_.substr(0, nl);
  buffered_.erase(0, nl + 1);
  return line;
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_ >= 0) return status_;
  int st = 0;
  const bool ended = WaitFor(
      [&] {
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        return r == pid_;
      },
      limit);
  if (!ended) return -1;
  // A child killed by a signal reports 128 plus the signal number: SIGTERM (15) gives 143.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

}  // namespace quelby::rpctest
