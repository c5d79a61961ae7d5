// Publishes notices to the main agent over JSON-RPC: one new connection per call, request id 0,
// one reply, close. A call connects and writes on the calling thread without waiting (the
// loopback connect and write complete at once), and waits for the reply, or whatever else it
// has to wait for, on the publisher's own io thread, with time limits; a bounded number may be
// in flight and a bounded number wait their turn in arrival order, so a burst is delivered whole
// while a hung main agent can stall neither the caller nor the process's resources.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rpc_wire.h"
#include "util/log_throttle.h"
#include "util/mutex.h"

namespace quelby {

struct AuditdSettings;

using PublishCallback = std::function<void(PublishResult)>;

struct PublisherOptions {
  // The endpoint text "host:port", asked afresh for every call (the process gives the
  // rpcOutboundAddress of the settings in force).
  std::function<std::string()> endpoint;
  // A call that cannot connect in time fails with "connection unavailable".
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(5)};
  // A connected call whose reply does not arrive in time fails like a broken connection.
  std::chrono::milliseconds replyTimeout{std::chrono::seconds(10)};
  // Calls beyond this many wait for a free slot, first come first sent.
  std::size_t maxInFlight = 64;
  // Bounds of the calls waiting for a slot: a call that finds either bound reached fails at
  // once with "connection unavailable". A minute of a busy host's program starts fits.
  std::size_t maxWaiting = 32768;
  std::size_t maxWaitingBytes = std::size_t{8} << 20;
  // A reply (with any replies to other ids before it) longer than this fails the call.
  std::size_t maxReplyBytes = std::size_t{64} << 10;
};

// Says on the host when notices stop reaching the main agent, which otherwise only the main
// agent could tell: the warning "Notices not delivered" at once, then at most once a period,
// with how many failed since the last one and the latest error; when a notice gets through
// again, a last count of those held back and the line "Notices delivered again". Safe for
// concurrent use.
class DeliveryReport {
 public:
  // What the host's status file shows of the deliveries since start.
  struct Summary {
    std::uint64_t undelivered = 0;
    // Of the latest failure; a zero time when none happened.
    std::chrono::system_clock::time_point lastFailureTime;
    std::string lastError;
  };

  explicit DeliveryReport(std::chrono::steady_clock::duration period = std::chrono::minutes(1))
      : failures_(period) {}
  void record(const PublishResult& r);
  Summary summary() const;

 private:
  mutable Mutex mu_;
  LogThrottle failures_ GUARDED_BY(mu_);
  std::string lastError_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point lastFailureTime_ GUARDED_BY(mu_);
  std::uint64_t undelivered_ GUARDED_BY(mu_) = 0;
  // Set by a failure, cleared by the delivery that follows; written under mu_.
  std::atomic<bool> failing_{false};
};

// Safe for concurrent use. Owns one io thread, joined by Stop() or the destructor; its owner
// decides when that happens.
class Publisher {
 public:
  explicit Publisher(PublisherOptions options = {});
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Sends `method` with `paramsJson` (encoded JSON) as the one params element and never waits.
  // When every slot is busy the call waits its turn; one that waited longer than the reply limit
  // fails without being sent. `done` runs exactly once: on the io thread (keep it short, never
  // publish synchronously from it) or, for a call refused or failed at once (no slot, a refused
  // connect, after Stop), in the calling thread.
  void PublishAsync(std::string_view method, std::string_view paramsJson, PublishCallback done);

  // Waits for the outcome. Must not be called from the io thread.
  PublishResult publish(std::string_view method, std::string_view paramsJson);

  // Calls started and not yet wound down (their sockets included).
  std::size_t inFlight() const;
  // Calls waiting for a slot.
  std::size_t waiting() const;
  // The failures seen since the publisher was made.
  DeliveryReport::Summary deliverySummary() const;

  // Fails the calls in flight and waiting, refuses new ones and joins the io thread; returns once
  // every call has given its slot back, so never from a `done`. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// "%s:%d" with rpc_outbound_address and rpc_outbound_port of `s`.
std::string rpcOutboundAddress(const AuditdSettings& s);

// The three notices of the plug-in, sent through `publisher` as PublishAsync sends them.
void PublishDaemonStart(Publisher& publisher, PublishCallback done);
void PublishProcessStart(Publisher& publisher, std::int64_t pid, std::int64_t ppid,
                         std::int64_t uid, PublishCallback done);
// `reportJson` is the telemetry report, an encoded JSON object, sent verbatim.
void PublishTelemetry(Publisher& publisher, std::string_view reportJson, PublishCallback done);

// The params element of a process-start notice: {"pid":..,"ppid":..,"uid":..}.
std::string ProcessStartParams(std::int64_t pid, std::int64_t ppid, std::int64_t uid);

}  // namespace quelby
