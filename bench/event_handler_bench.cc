// Cost of handling the events of a realistic stream, as the event tasks do: the dispatcher with
// sampling on, the directory cache, the pending set and the batch-size trigger writing real
// command files into a temporary directory. Throughput is given in input lines per second, so it
// compares with the input pipeline's figures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "auparse/auparse.h"
#include "event_handler.h"
#include "support/audit_stream.h"
#include "sync_command.h"

namespace quelby {
namespace {

namespace fs = std::filesystem;

std::vector<auparse::AuditEvent> assemble(const std::vector<std::string>& lines) {
  auparse::PendingEvents pending;
  auparse::EventQueue queue(lines.size());
  for (const auto& l : lines)
    if (auto e = pending.Add(l)) queue.Put(std::move(*e));
  std::vector<auparse::AuditEvent> events;
  while (auto event = queue.TryTake()) events.push_back(std::move(*event));
  return events;
}

void BM_DispatchSyntheticStream(benchmark::State& state) {
  constexpr std::size_t kLines = 200000;
  const auto events = assemble(bench::GenerateAuditStream(kLines, 1));

  std::string tmpl = (fs::temp_directory_path() / "quelby-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  AuditdSettings s;
  s.CommandPath = tmpl;
  s.SyscallSampling = true;
  const auto settings = std::make_shared<const AuditdSettings>(std::move(s));
  Telemetry tel;
  PendingSyncs pending(settings->CommandBatchSize);
  DirCreations dirs(settings->DirectoryCreationLRUSize);
  CommandQueue queue(SystemCommandQueueDeps(
      [settings] { return std::shared_ptr<const AuditdSettings>(settings); }, &tel));
  EventHandler handler(EventHandler::Deps{
      .settings = [settings] { return std::shared_ptr<const AuditdSettings>(settings); },
      .telemetry = &tel,
      .pending = &pending,
      .dirCreations = &dirs,
      .startFlush = [&] { queue.flush(pending); },
      .accountIds = DefaultOsAccountIds,
      .notifier = {.daemonStart = [](const std::function<void()>&) {},
                   .processStart = [](std::int64_t, std::int64_t, std::int64_t) {}},
  });

  for (auto _ : state) {
    for (const auto& e : events) {
      auparse::AuditEvent copy = e;  // each task owns its copy
      handler.onAuditEvent(copy);
    }
    queue.flush(pending);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
  state.counters["events"] = static_cast<double>(events.size());
  state.counters["files_per_iter"] = benchmark::Counter(
      static_cast<double>(tel.counter("commands_enqueued")), benchmark::Counter::kAvgIterations);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}
BENCHMARK(BM_DispatchSyntheticStream)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelby
