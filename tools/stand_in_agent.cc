// A stand-in for the main agent, for tests and the demo. It plays the agent's three roles:
//
//   --listen PORT [--address A] [--result N] [--queue DIR] [--exit-after N]
//       Serves the "Auditd" service (DaemonStart, ProcessStart, Telemetry) on A:PORT (127.0.0.1
//       by default; PORT 0 picks a free one). First prints {"listening":PORT}; then prints each
//       notice as one line {"method":...,"params":[...]} and answers it with the integer N
//       (default 1). With --queue it also consumes the command-queue directory: each file's
//       content is printed as one line and the file removed. --exit-after ends the program
//       after that many printed lines (notices and command files).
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

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "util/json_writer.h"

namespace {

namespace json = boost::json;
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

void writeValue(quelby::JsonWriter& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      w.null();
      break;
    case json::kind::bool_:
      w.boolean(v.get_bool());
      break;
    case json::kind::int64:
      w.int64(v.get_int64());
      break;
    case json::kind::uint64:
      w.uint64(v.get_uint64());
      break;
    case json::kind::double_:
      w.number(v.get_double());
      break;
    case json::kind::string:
      w.string(v.get_string());
      break;
    case json::kind::array:
      w.beginArray();
      for (const auto& e : v.get_array()) writeValue(w, e);
      w.endArray();
      break;
    case json::kind::object:
      w.beginObject();
      for (const auto& m : v.get_object()) {
        w.key(m.key());
        writeValue(w, m.value());
      }
      w.endObject();
      break;
  }
}

std::string compact(const json::value& v) {
  std::string out;
  quelby::JsonWriter w(out);
  writeValue(w, v);
  return out;
}

// Member lookup without regard to letter case, as the wire format asks of readers.
const json::value* member(const json::object& o, std::string_view name) {
  const auto sameLetter = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  };
  const json::value* found = nullptr;
  for (const auto& m : o) {
    const std::string_view k = m.key();
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), sameLetter)) {
      found = &m.value();
    }
  }
  return found;
}

// Reads one JSON value from the socket, waiting at most `limit`.
std::optional<json::value> readValue(int fd, std::chrono::milliseconds limit) {
  json::stream_parser parser;
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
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

// Answers one "Auditd" call on an accepted connection. Returns the printed notice, if any.
std::optional<std::string> serveOne(int fd, long long result) {
  auto request = readValue(fd, std::chrono::seconds(5));
  if (!request || !request->is_object()) return std::nullopt;
  const auto& obj = request->get_object();
  const json::value* method = member(obj, "method");
  const json::value* params = member(obj, "params");
  const json::value* id = member(obj, "id");
  if (!method || !method->is_string()) return std::nullopt;
  const std::string m(method->get_string());

  std::string reply;
  quelby::JsonWriter w(reply);
  w.beginObject().key("id");
  if (id)
    writeValue(w, *id);
  else
    w.null();
  std::optional<std::string> notice;
  if (m == "Auditd.DaemonStart" || m == "Auditd.ProcessStart" || m == "Auditd.Telemetry") {
    w.key("result").int64(result).key("error").null();
    std::string line;
    quelby::JsonWriter n(line);
    n.beginObject().key("method").string(m).key("params");
    if (params)
      writeValue(n, *params);
    else
      n.null();
    n.endObject();
    notice = line;
  } else {
    w.key("result").null().key("error").string("rpc: can't find method " + m);
  }
  w.endObject();
  reply.push_back('\n');
  sendAll(fd, reply);
  return notice;
}

// Prints and removes each file now in the queue directory, oldest name first.
int drainQueue(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  int printed = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    printLine(text);
    std::filesystem::remove(f, ec);
    ++printed;
  }
  return printed;
}

int runServer(const Flags& flags) {
  const std::string address = flags.get("address", "127.0.0.1");
  const long long result = std::stoll(flags.get("result", "1"));
  const long long exitAfter = std::stoll(flags.get("exit-after", "-1"));
  const std::string queue = flags.get("queue");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string port = flags.get("listen");
  if (getaddrinfo(address.c_str(), port.c_str(), &hints, &res) != 0)
    usage("bad --address/--listen");
  const int lfd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (lfd < 0 || bind(lfd, res->ai_addr, res->ai_addrlen) != 0 || listen(lfd, 128) != 0) {
    std::cerr << "stand-in-agent: cannot listen: " << std::generic_category().message(errno)
              << "\n";
    return 1;
  }
  freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &len);
  const int bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                                   : reinterpret_cast<sockaddr_in&>(ss).sin_port);
  printLine("{\"listening\":" + std::to_string(bound) + "}");

  long long printed = 0;
  while (exitAfter < 0 || printed < exitAfter) {
    if (!queue.empty()) printed += drainQueue(queue);
    if (exitAfter >= 0 && printed >= exitAfter) break;
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (auto notice = serveOne(c, result)) {
      printLine(*notice);
      ++printed;
    }
    close(c);
  }
  close(lfd);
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
  printLine(compact(*reply));
  const json::value* r = reply->is_object() ? member(reply->get_object(), "result") : nullptr;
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
