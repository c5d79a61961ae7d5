// The JSON-RPC wire format shared by the publisher and the command server: request and reply
// lines, how a reply is judged, and how a server serves one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_reader.h"

namespace quelby {

// The outcome of a publish: the main agent's integer reply, or an error (then the integer is 0).
struct PublishResult {
  std::int64_t result = 0;
  std::optional<std::string> error;
};

// One request line: {"method":...,"params":[<paramsJson>],"id":<id>} and a line feed.
// `paramsJson` is already-encoded JSON.
std::string BuildRequestLine(std::string_view method, std::string_view paramsJson, std::int64_t id);

// One reply line: {"id":<idJson>,"result":...,"error":...} and a line feed. With an error the
// result is null.
std::string BuildReplyLine(std::string_view idJson, std::string_view resultJson,
                           const std::optional<std::string>& error);

// A reply as the client reads it.
struct DecodedReply {
  std::uint64_t id = 0;
  PublishResult outcome;
};

// Decodes a received value as a reply and judges it. Returns the reader's error text when the
// value does not fit the reply shape (not an object, "id" not a non-negative integer); an absent
// or null "id" reads as 0.
std::optional<DecodedReply> DecodeReply(const JsonValue& v, std::string* error);

// What a method of a served service does with one request.
struct CallOutcome {
  std::string resultJson;  // encoded reply value, used when there is no error
  std::optional<std::string> error;
};
using BoundCall = std::function<CallOutcome()>;

// Decodes the method's argument (nullptr when "params" is an empty array) and returns either
// the call bound to it or the decoder's description of the mismatch.
using MethodDecoder =
    std::function<std::optional<std::string>(const JsonValue* arg, BoundCall& call)>;

// Services by exact name, then methods by exact name.
using ServiceTable = std::map<std::string, std::map<std::string, MethodDecoder>, std::less<>>;

struct ServeOptions {
  // Reading ends when nothing has been read and no call has been running for this long.
  std::chrono::milliseconds idleLimit{std::chrono::seconds(30)};
  // A descriptor that becomes readable when the server stops: the connection is then shut down
  // and the replies of calls still running are dropped. -1 for none.
  int stopFd = -1;
  // A reply that cannot be handed to the kernel within this time is dropped.
  std::chrono::milliseconds sendTimeout{std::chrono::seconds(30)};
};

// Serves the connected socket `fd` until reading stops (end of stream, unreadable request, idle
// limit, stop) and every call started on it has ended. Calls run concurrently, each on a thread
// owned by this function; replies go out one at a time in completion order. Does not close `fd`.
void ServeConnection(int fd, const ServiceTable& services, const ServeOptions& options);

}  // namespace quelby
