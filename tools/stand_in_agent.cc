// A stand-in for the main agent, for tests and the demo. It plays the agent's three roles:
//
//   --listen PORT [--address A] [--result N] [--queue DIR] [--exit-after N]
//       Serves the "Auditd" service (DaemonStart, ProcessStart, Telemetry) on A:PORT (A an address
//       literal, 127.0.0.1 by default; PORT 0 picks a free one). First prints {"listening":PORT};
//       then prints each notice as one line {"method":...,"params":[...]} and answers it with the
//       integer N (default 1). With --queue it also consumes the command-queue directory: each
//       file's content is printed as one line once the file is whole, and the file removed; a file
//       that stays incomplete for 5 s is removed with a message on standard error.
//       --exit-after ends the program after that many printed lines (notices and command files).
//
//   --call init|upgrade --port P [--address A] [--url U] [--sha256 S] [--params JSON]
//       Calls "CommandAndControl.Init" (params [null]) or "CommandAndControl.Upgrade" (params
//       [{"source_url":U,"source_sha256":S}]) once, prints the reply line, and exits 0 when the
//       result is 200. --params replaces the params element verbatim.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "stand_in/json_text.h"
#include "stand_in/main_agent.h"
#include "util/json_writer.h"

namespace {

namespace json = boost::json;
namespace standin = quelby::standin;
using Clock = std::chrono::steady_clock;

struct Flags {
  std::map<std::string, std::string> values;
  bool has(const std::string& k) const { return values.count(k) != 0; }
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = values.find(k);
    return it == values.end() ? def : it->second;
  }
};

[[noreturn]] void usage(const char* why) {
  std::cerr << "stand-in-agent: " << why << "\n"
            << "usage: stand-in-agent --listen PORT [--address A] [--result N] [--queue DIR]"
               " [--exit-after N]\n"
               "       stand-in-agent --call init|upgrade --port P [--address A] [--url U]"
               " [--sha256 S] [--params JSON]\n";
  std::_Exit(64);
}

// Reads one JSON value from the socket, waiting at most `limit`.
std::optional<json::value> readValue(int fd, std::chrono::milliseconds limit) {
  json::stream_parser parser;
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  std::size_t total = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    total += n > 0 ? static_cast<std::size_t>(n) : 0;
    if (total > standin::MainAgent::kMaxRequestBytes) return std::nullopt;
    json::error_code ec;
    if (n <= 0) {
      parser.finish(ec);
      if (ec || !parser.done()) return std::nullopt;
      return parser.release();
    }
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      off += parser.write_some(buf + off, static_cast<std::size_t>(n) - off, ec);
      if (ec) return std::nullopt;
      if (parser.done()) return parser.release();
    }
  }
}

bool sendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int connectTo(const std::string& address, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(address.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    if (fd >= 0) close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

int runServer(const Flags& flags) {
  const long long exitAfter = std::stoll(flags.get("exit-after", "-1"));
  std::mutex mu;
  std::condition_variable done;
  long long printed = 0;  // guarded by mu
  const auto print = [&](const std::string& line) {
    std::lock_guard lock(mu);
    if (exitAfter >= 0 && printed >= exitAfter) return;
    printLine(line);
    if (++printed == exitAfter) done.notify_all();
  };

  standin::MainAgent::Options options;
  options.address = flags.get("address", "127.0.0.1");
  options.port = static_cast<std::uint16_t>(std::stoul(flags.get("listen")));
  options.result = std::stoll(flags.get("result", "1"));
  options.queueDir = flags.get("queue");
  options.onNotice = [&](const standin::Notice& n) {
    std::string line;
    quelby::JsonWriter w(line);
    w.beginObject().key("method").string(n.method).key("params").raw(standin::Compact(n.params));
    w.endObject();
    print(line);
  };
  options.onCommandFile = [&](const standin::CommandFile& f) {
    if (!f.complete) {
      std::cerr << "stand-in-agent: removed " << f.name << ": not a whole command after "
                << options.queueQuiet.count() << " ms unchanged\n";
      return;
    }
    std::string text = f.content;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    print(text);
  };
  // The listening line comes first and is not counted: notices wait for it on the lock.
  std::unique_lock lock(mu);
  std::optional<standin::MainAgent> agent;
  try {
    agent.emplace(options);
  } catch (const std::exception& e) {
    std::cerr << "stand-in-agent: cannot listen: " << e.what() << "\n";
    return 1;
  }
  printLine("{\"listening\":" + std::to_string(agent->port()) + "}");
  done.wait(lock, [&] { return exitAfter >= 0 && printed >= exitAfter; });
  lock.unlock();
  agent.reset();
  return 0;
}

int runCall(const Flags& flags) {
  const std::string which = flags.get("call");
  if (!flags.has("port")) usage("--call needs --port");
  std::string method;
  std::string params;
  quelby::JsonWriter p(params);
  if (which == "init") {
    method = "CommandAndControl.Init";
    p.null();
  } else if (which == "upgrade") {
    method = "CommandAndControl.Upgrade";
    p.beginObject()
        .key("source_url")
        .string(flags.get("url"))
        .key("source_sha256")
        .string(flags.get("sha256"))
        .endObject();
  } else {
    usage("--call takes init or upgrade");
  }
  if (flags.has("params")) params = flags.get("params");

  const int fd = connectTo(flags.get("address", "127.0.0.1"), flags.get("port"));
  if (fd < 0) {
    std::cerr << "stand-in-agent: cannot connect: " << std::generic_category().message(errno)
              << "\n";
    return 2;
  }
  std::string request;
  quelby::JsonWriter w(request);
  w.beginObject().key("method").string(method).key("params").beginArray().raw(params).endArray();
  w.key("id").int64(0).endObject();
  request.push_back('\n');
  sendAll(fd, request);
  auto reply = readValue(fd, std::chrono::seconds(60));
  close(fd);
  if (!reply) {
    std::cerr << "stand-in-agent: no reply\n";
    return 3;
  }
  printLine(standin::Compact(*reply));
  const json::value* r =
      reply->is_object() ? standin::Member(reply->get_object(), "result") : nullptr;
  return r && r->is_int64() && r->get_int64() == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) usage(("bad argument " + a).c_str());
    flags.values[a.substr(2)] = argv[++i];
  }
  try {
    if (flags.has("call")) return runCall(flags);
    if (flags.has("listen")) return runServer(flags);
  } catch (const std::exception& e) {
    usage(e.what());
  }
  usage("one of --listen or --call is needed");
}
