// A JSON-RPC connection server: serves the requests of one connected client against a table of
// services and methods, each call on a thread of its own, replies in completion order, within
// the time and size limits that a client on the host may not exceed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "rpc_wire.h"
#include "util/status.h"

namespace quelby {

// What a method of a served service does with one request. The reply's "result" and "error"
// members as they go on the wire, the error being the peer's to read rather than a failure here.
struct CallOutcome {
  std::string resultJson;  // encoded reply value, used when there is no error
  std::optional<std::string> error;
};
using BoundCall = std::function<CallOutcome()>;

// Decodes the method's argument (nullptr when "params" is an empty array) and returns the call
// bound to it, or fails with the description of the mismatch, which becomes the reply's error.
using MethodDecoder = std::function<Result<BoundCall>(const JsonValue* arg)>;

// Services by exact name, then methods by exact name.
using ServiceTable = std::map<std::string, std::map<std::string, MethodDecoder>, std::less<>>;

struct ServeOptions {
  // Reading ends when no request has come and no call has been running for this long, and when
  // a request is still unfinished this long after its first byte.
  std::chrono::milliseconds idleLimit{std::chrono::seconds(30)};
  // Reading ends when a request grows beyond this many bytes.
  std::size_t maxRequestBytes = std::size_t{1} << 20;
  // A descriptor that becomes readable when the server may have to stop; `stopRequested` (when
  // set) consumes what made it readable and says whether it is a stop. On a stop the connection
  // is shut down and the replies of calls still running are dropped. -1 for none.
  int stopFd = -1;
  std::function<bool()> stopRequested;
  // A reply that cannot be handed to the kernel within this time is dropped.
  std::chrono::milliseconds sendTimeout{std::chrono::seconds(30)};
};

// Serves the connected socket `fd` until reading stops (end of stream, unreadable request, idle
// limit, stop) and every call started on it has ended. Calls run concurrently, each on a thread
// owned by this function; replies go out one at a time in completion order. Does not close `fd`.
// Fails, serving nothing, when the connection cannot be set up (no descriptor for its wake-up).
Status ServeConnection(int fd, const ServiceTable& services, const ServeOptions& options);

}  // namespace quelby
