// The command server: the JSON-RPC service "CommandAndControl" through which the main agent
// makes the plug-in reload its settings (Init) or replace itself with a new build (Upgrade).
// It binds with back-off, serves one connection at a time, and serves only peers whose socket
// belongs to root or to the plug-in's own user, judged the moment they are accepted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "rpc_server.h"
#include "rpc_wire.h"
#include "telemetry.h"
#include "util/bounded_queue.h"
#include "util/status.h"

namespace quelby {

struct AuditdSettings;

// The argument of Upgrade. Either member may be missing, which leaves the field empty.
struct UpgradeCmd {
  std::string SourceURL;     // "source_url"
  std::string SourceSHA256;  // "source_sha256"
};

struct CommandServerOptions {
  // The endpoint text to listen on, asked at every bind attempt (the process gives the
  // rpcInboundAddress of the settings in force). Required: without it the server does not start.
  std::function<std::string()> endpoint;
  // What Init reloads. None by default: the command is then only logged and counted.
  std::function<void()> reload;
  // What Upgrade runs to its end. None by default: the command is then only logged and counted.
  std::function<void(const UpgradeCmd&)> upgrade;
  // Where the commands are counted and their arrival noted; none when null.
  Telemetry* telemetry = nullptr;
  // A served connection that has received no request and run no call for this long is ended;
  // so is one whose request is still unfinished this long after its first byte.
  std::chrono::milliseconds idleLimit{std::chrono::seconds(30)};
  // Told the bound port once listening (tests bind port 0).
  std::function<void(std::uint16_t)> onListening;
  // A request larger than this, or still unfinished this long after its first byte, ends its
  // connection.
  std::size_t maxRequestBytes = std::size_t{1} << 20;
  // Refused clients, and clients that could not be taken in for want of resources, are logged
  // at most once per period, each line counting those since the last.
  std::chrono::milliseconds refusalLogPeriod{std::chrono::minutes(1)};
};

// "%s:%d" with rpc_inbound_address and rpc_inbound_port of `s`.
std::string rpcInboundAddress(const AuditdSettings& s);

// Runs the command server until a stop request arrives on `rpcShutdown` (or it is closed),
// blocking the calling thread, which also accepts and serves the clients. Returns once the
// calls it was serving have ended.
void initRpcServer(BoundedQueue<bool>& rpcShutdown, const CommandServerOptions& options);

// The service's methods, bound to the given actions.
ServiceTable CommandAndControlService(std::function<void()> reload,
                                      std::function<void(const UpgradeCmd&)> upgrade,
                                      Telemetry* telemetry);

// The bind loop's sleep before retry number `attempt` (from 0): 50 ms doubling, at most 30 s.
std::chrono::nanoseconds BackoffDelay(std::uint64_t attempt);

}  // namespace quelby
