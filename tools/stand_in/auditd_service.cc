/*
 * Answers JSON-RPC request lines for the Auditd service: AnswerRequest checks the method name and
 * params, and replyLine writes the one-line reply. A valid request gets the caller's result plus a
 * Notice holding the method, params and raw text. An invalid one gets only an error reply. A
 * non-object request, or one whose method is not a string, gets no answer.
 */
#include "stand_in/auditd_service.h"

#include <limits>

#include "stand_in/json_text.h"
#include "util/json_writer.h"

namespace quelby::standin {
namespace {

namespace json = boost::json;

constexpr std::string_view kService = "Auditd";

// Unsigned values count only up to the int64 maximum, so 2^63 is rejected; a number parsed as a
// double is never an integer here.
bool isInteger(const json::value& v) {
  return v.is_int64() ||
         (v.is_uint64() &&
          v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// Why the params do not decode into the method's argument; empty when they do.
std::string paramsMismatch(std::string_view method, const json::value& params) {
  if (!params.is_array()) return "params: expected an array";
  const auto& array = params.get_array();
  // An empty array or a null first argument passes every method's check.
  if (array.empty() || array[0].is_null()) return {};
  const json::value& argument = array[0];
  if (method == "ProcessStart") {
    if (!argument.is_object()) return "params[0]: expected an object";
    for (const char* name : {"pid", "ppid", "uid"}) {
      const json::value* v = Member(argument.get_object(), name);
      if (v && !v->is_null() && !isInteger(*v)) {
        return std::string("params[0].") + name + ": expected an integer";
      }
    }
  } else if (method == "Telemetry" && !argument.is_object()) {
    return "params[0]: expected an object";
  }
  return {};
}

// The id is echoed in compact form, or null when absent; exactly one of result and error is
// non-null.
std::string replyLine(const json::value* id, const std::int64_t* result, const std::string& error) {
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("id");
  if (id) {
    w.raw(Compact(*id));
  } else {
    w.null();
  }
  w.key("result");
  if (result) {
    w.int64(*result).key("error").null();
  } else {
    w.null().key("error").string(error);
  }
  w.endObject();
  out.push_back('\n');
  return out;
}

}  // namespace

std::optional<Answer> AnswerRequest(std::string_view request, const json::value& parsed,
                                    std::int64_t result) {
  if (!parsed.is_object()) return std::nullopt;
  const json::object& o = parsed.get_object();
  const json::value* methodValue = Member(o, "method");
  if (methodValue && !methodValue->is_string()) return std::nullopt;
  const std::string method = methodValue ? std::string(methodValue->get_string()) : std::string();
  const json::value* id = Member(o, "id");
  const json::value* params = Member(o, "params");

  // The split is at the last dot: "x.Auditd.Telemetry" gives service "x.Auditd" and fails, and a
  // missing method is the empty string, which takes the ill-formed branch.
  const std::size_t dot = method.rfind('.');
  const std::string_view service =
      dot == std::string::npos ? std::string_view() : std::string_view(method).substr(0, dot);
  const std::string_view name =
      dot == std::string::npos ? std::string_view() : std::string_view(method).substr(dot + 1);
  std::string error;
  if (dot == std::string::npos) {
    error = "rpc: service/method request ill-formed: " + method;
  } else if (service != kService) {
    error = "rpc: can't find service " + method;
  } else if (name != "DaemonStart" && name != "ProcessStart" && name != "Telemetry") {
    error = "rpc: can't find method " + method;
  } else if (!params || params->is_null()) {
    error = "jsonrpc: request body missing params";
  } else {
    error = paramsMismatch(name, *params);
  }
  // Only an error-free request yields a Notice; params is non-null here because the null case sets
  // an error.
  if (!error.empty()) return Answer{replyLine(id, nullptr, error), std::nullopt};
  return Answer{replyLine(id, &result, error), Notice{method, *params, std::string(request)}};
}

}  // namespace quelby::standin
