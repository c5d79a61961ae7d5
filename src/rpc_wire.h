// The JSON-RPC wire format shared by the publisher and the command server: request and reply
// lines, how a reply is judged, and the "host:port" endpoint texts both use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_reader.h"
#include "util/status.h"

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

// Decodes a received value as a reply and judges it. Fails with the reader's error text when the
// value does not fit the reply shape (not an object, "id" not a non-negative integer); an absent
// or null "id" reads as 0. A reply that carries an error, or a result that is no integer, is
// decoded: its outcome holds that error.
Result<DecodedReply> DecodeReply(const JsonValue& v);

// The reply nearly every call gets, {"id":0,"result":<n>,"error":null} with n a plain
// non-negative integer, recognised at the start of `bytes` without the JSON reader. True with
// `result` set when `bytes` begin with exactly that; false for anything else, which the reader
// then judges (the outcome is the same either way).
bool QuickReply(std::string_view bytes, std::int64_t& result);

// Splits "host:port" as a dialer does: an IPv6 host needs its brackets, the port is a decimal
// number up to 65535. Returns false when the text does not have that form.
bool SplitHostPort(std::string_view endpoint, std::string& host, std::uint16_t& port);

}  // namespace quelby
