/*
 * Runs upgrade_https_server.py under python3 as a child process and talks to it over two pipes.
 * The child's stdout carries one "PORT n" line, and the constructor waits up to 30 seconds for it.
 * The child's stdin stays open for as long as the server should run. stop() is used by the
 * destructor and after a failed start: it closes that stdin pipe, waits up to five seconds for the
 * child to exit and then kills it. serve() and requests() work through files under the root:
 * content goes to files/NAME and received requests are read back from requests.log.
 */
#include "support/upgrade_https_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quelby {

namespace {

using Clock = std::chrono::steady_clock;

// Reads the "PORT n" line, giving up at the deadline (certificate generation included).
int readPort(int fd, Clock::time_point deadline) {
  std::string out;
  while (out.find('\n') == std::string::npos) {
    // The remaining time is recomputed on every pass, so interrupted polls and partial reads never
    // stretch the total wait past the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw std::runtime_error("test HTTPS server did not start in time");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      throw std::runtime_error("poll on the test HTTPS server failed");
    }
    char buf[256];
    if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A zero read is end of file: the child closed its stdout, which happens when it exits,
    // because the parent closed its own copy of the write end after spawning.
    if (n <= 0) throw std::runtime_error("test HTTPS server exited: " + out);
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!out.starts_with("PORT ")) throw std::runtime_error("test HTTPS server said: " + out);
  // stoi stops at the newline, so "PORT 8443\n" gives 8443.
  return std::stoi(out.substr(5));
}

}  // namespace

UpgradeHttpsServer::UpgradeHttpsServer(const std::string& root, std::string_view domain)
    : root_(root) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto descriptors 0 and 1 makes
  // copies without that flag, so only those survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  const std::string script = QUELBY_SOURCE_DIR "/tests/support/upgrade_https_server.py";
  const std::string domainArg(domain);
  const std::string errPath = root + "/server.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> args = {"python3", script, "--root", root, "--domain", domainArg};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    ::close(stdinFd_);
    throw std::runtime_error("cannot start python3");
  }
  try {
    port_ = readPort(out[0], Clock::now() + std::chrono::seconds(30));
  } catch (...) {
    ::close(out[0]);
    stop();
    throw;
  }
  ::close(out[0]);
}

UpgradeHttpsServer::~UpgradeHttpsServer() {
  stop();
}

void UpgradeHttpsServer::stop() {
  if (stdinFd_ >= 0) ::close(stdinFd_);  // the server's cue to end
  stdinFd_ = -1;
  if (pid_ <= 0) return;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  // WNOHANG returns 0 while the child still runs; polling every 10 ms gives it five seconds to
  // exit by itself, and the blocking waitpid after SIGKILL reaps it.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void UpgradeHttpsServer::serve(const std::string& name, const std::string& content) const {
  std::ofstream f(root_ + "/files/" + name, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f.flush()) throw std::runtime_error("cannot write test file " + name);
}

std::vector<std::string> UpgradeHttpsServer::requests() const {
  std::ifstream f(root_ + "/requests.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

}  // namespace quelby
