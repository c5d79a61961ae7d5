// Loopback helpers for the RPC tests: a blocking client with deadlines, scripted peers that
// play a misbehaving main agent, and polling with a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelby::rpctest {

using namespace std::chrono_literals;

// Polls `pred` until it holds or `limit` passes. Returns its last value.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s);

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
std::uint16_t UnusedPort();

// Open descriptors of this process.
std::size_t OpenFdCount();

// A connected client socket to 127.0.0.1:port.
class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes);
  void shutdownWrite();
  // The next line without its line feed; empty when the stream ends or `limit` passes first.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = 5s);
  // True when the peer ends the stream within `limit`; bytes still received before the end are
  // left in `rest`.
  bool waitEnd(std::string* rest = nullptr, std::chrono::milliseconds limit = 5s);

 private:
  int fd_ = -1;
  std::string buffered_;
};

// Reads one request line from `fd` (up to and without its line feed), waiting up to 5 s.
std::string ReadLineFrom(int fd);
bool SendTo(int fd, const std::string& bytes);

// A loopback listener that runs `script` on each accepted connection, one at a time, in a
// thread it owns. The script gets the connection and a descriptor that turns readable when the
// peer is being destroyed; the peer closes the connection after the script returns.
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd, int stopFd)>;
  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void run();
  Script script_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A main agent that accepts every connection, reads what comes, and never answers.
class HungPeer {
 public:
  HungPeer();
  ~HungPeer();
  HungPeer(const HungPeer&) = delete;
  HungPeer& operator=(const HungPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void run();
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

// A child process whose standard output is read line by line.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // terminates the child if it still runs, then reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::optional<std::string> readLine(std::chrono::milliseconds limit = 5s);
  // Waits for the child to end; its exit status, or -1 when it did not end within `limit`.
  int wait(std::chrono::milliseconds limit = 5s);

 private:
  int pid_ = -1;
  int outFd_ = -1;
  int status_ = -1;
  std::string buffered_;
};

}  // namespace quelby::rpctest
