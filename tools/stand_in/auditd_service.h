// The stand-in main agent's "Auditd" service: what it answers to one request read from a
// connection, and the notice the request carried.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelby::standin {

// One notice the main agent took: "Auditd.DaemonStart", "Auditd.ProcessStart" or
// "Auditd.Telemetry".
struct Notice {
  std::string method;
  boost::json::value params;  // the "params" member as received
  std::string request;        // the request object's bytes exactly as received
};

struct Answer {
  std::string reply;             // one reply line, line feed included
  std::optional<Notice> notice;  // set when the request was a notice the service takes
};

// Answers `request` (its bytes) whose parsed form is `parsed`. A taken notice is answered with the
// integer `result`; an unknown method, missing or ill-typed params with an error reply. Nothing
// (std::nullopt) when the value is not a request at all, which ends the connection unanswered.
std::optional<Answer> AnswerRequest(std::string_view request, const boost::json::value& parsed,
                                    std::int64_t result);

}  // namespace quelby::standin
