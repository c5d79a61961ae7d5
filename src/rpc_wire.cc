/*
 * Builds and reads the JSON-RPC wire texts: request and reply lines are written with JsonWriter
 * and end in a line feed, so each message is one line. DecodeReply turns a parsed reply into a
 * PublishResult. QuickReply is a shortcut that recognises the common reply from raw bytes before
 * any parsing. SplitHostPort checks and splits endpoint texts.
 */
#include "rpc_wire.h"

#include <charconv>
#include <system_error>

#include "util/json_writer.h"

namespace quelby {

// `paramsJson` is inserted raw inside the brackets, so it must already be valid JSON. An empty
// view gives "params":[].
std::string BuildRequestLine(std::string_view method, std::string_view paramsJson,
                             std::int64_t id) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("method").string(method);
  w.key("params").beginArray().raw(paramsJson).endArray();
  w.key("id").int64(id);
  w.endObject();
  out.push_back('\n');
  return out;
}

// `idJson` is copied raw, so the reply echoes the request's id in its original spelling. With an
// error, `resultJson` is ignored.
std::string BuildReplyLine(std::string_view idJson, std::string_view resultJson,
                           const std::optional<std::string>& error) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("id").raw(idJson);
  if (error) {
    w.key("result").null();
    w.key("error").string(*error);
  } else {
    w.key("result").raw(resultJson);
    w.key("error").null();
  }
  w.endObject();
  out.push_back('\n');
  return out;
}

// Only the id can make decoding fail. Every other defect becomes the outcome's error. For example,
// {"id":3} with no result and no error gives "invalid error null", and {"error":""} gives
// "unspecified error".
Result<DecodedReply> DecodeReply(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Object) {
    return Status::Error("json: cannot decode " + std::string(KindName(v.kind)) + " into a reply");
  }
  DecodedReply reply;
  if (Status e = DecodeMember(v, "id", reply.id, DecodeUint64); !e.ok()) return e;

  const JsonValue* result = v.find("result");
  const JsonValue* err = v.find("error");
  const bool hasResult = result && !result->isNull();
  const bool hasError = err && !err->isNull();
  PublishResult& out = reply.outcome;
  if (hasError || !hasResult) {
    if (hasError && err->kind == JsonValue::Kind::String) {
      out.error = err->text.empty() ? "unspecified error" : err->text;
    } else {
      out.error = "invalid error " + (err ? ToCompactJson(*err) : std::string("null"));
    }
    return reply;
  }
  std::int64_t value = 0;
  if (Status e = DecodeInt64(*result, value); !e.ok()) {
    out.error = e.message();
    return reply;
  }
  out.result = value;
  return reply;
}

// For example, {"id":0,"result":42,"error":null} gives 42. Bytes after the closing brace are not
// examined.
bool QuickReply(std::string_view bytes, std::int64_t& result) {
  constexpr std::string_view kHead = R"({"id":0,"result":)";
  constexpr std::string_view kTail = R"(,"error":null})";
  if (bytes.substr(0, kHead.size()) != kHead) return false;
  const std::string_view rest = bytes.substr(kHead.size());
  // JSON allows no leading zero; a sign, fraction or exponent is left to the reader.
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // "0" passes and "007" fails. A number too large for int64 fails at from_chars below and goes to
  // the reader.
  if (digits == 0 || (digits > 1 && rest[0] == '0')) return false;
  if (rest.substr(digits, kTail.size()) != kTail) return false;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + digits, value);
  if (ec != std::errc{} || ptr != rest.data() + digits) return false;
  result = value;
  return true;
}

// The last colon splits host from port. "[::1]:80" gives host "::1" and port 80. "::1:80" fails
// because an unbracketed host may hold no colon. ":80" gives an empty host.
bool SplitHostPort(std::string_view endpoint, std::string& host, std::uint16_t& port) {
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = endpoint.substr(0, colon);
  const std::string_view p = endpoint.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else if (h.find_first_of(":[]") != std::string_view::npos) {
    return false;
  }
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (p.empty() || ec != std::errc{} || ptr != p.data() + p.size() || value > 65535) return false;
  host.assign(h);
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace quelby
