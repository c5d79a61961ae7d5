#include "support/notice_sink.h"

namespace quelby::testing {
namespace {

standin::MainAgent::Options sinkOptions(int port, std::chrono::milliseconds replyDelay,
                                        std::mutex& mu, std::vector<standin::Notice>& notices) {
  standin::MainAgent::Options o;
  o.port = static_cast<std::uint16_t>(port);
  o.replyDelay = replyDelay;
  o.onNotice = [&mu, &notices](const standin::Notice& n) {
    std::lock_guard lock(mu);
    notices.push_back(n);
  };
  return o;
}

}  // namespace

// mu_ and notices_ are declared before agent_, so they already exist when the callback captures
// references to them here.
NoticeSink::NoticeSink(int port, std::chrono::milliseconds replyDelay)
    : agent_(sinkOptions(port, replyDelay, mu_, notices_)) {}

std::vector<std::string> NoticeSink::requests() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& n : notices_) out.push_back(n.request);
  return out;
}

std::vector<std::string> NoticeSink::requests(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& n : notices_) {
    if (n.method == method) out.push_back(n.request);
  }
  return out;
}

long long JsonInt(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return -1;
  // std::stoll reads the digits right after the colon and stops at the first non-digit: in
  // {"id":12,"x":3}, name "id" yields 12.
  return std::stoll(json.substr(at + key.size()));
}

}  // namespace quelby::testing
