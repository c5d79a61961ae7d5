// Cost of writing out the pending syncs, and what a flush costs the event handlers.
//
// BM_FlushTenThousandPaths: one flush of 10,000 pending paths (two thirds delta, a third full),
// encoding and writing its two command files into a temporary directory.
//
// BM_HandlerInsert/<flushing>: the cost of one accepted path in a handler (membership test,
// directory-cache lookup, insert), timed one call at a time. With flushing=0 the set is emptied
// between calls every 30,000 paths, untimed; with flushing=1 a second thread
// swaps the set out every few milliseconds and writes batches of thousands of paths while the
// handler runs; the counters show the median, 99th percentile and worst single call, next to the
// mean duration of those flushes. A handler that waited for a flush's writing would show a worst
// case near the flush's duration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_handler.h"
#include "sync_command.h"

namespace quelby {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "quelby-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;

  const std::string& path() const { return path_; }
  void empty() const {
    for (const auto& e : fs::directory_iterator(path_)) fs::remove(e.path());
  }

 private:
  std::string path_;
};

std::shared_ptr<const AuditdSettings> settingsFor(const std::string& dir, std::int64_t batch) {
  AuditdSettings s;
  s.CommandPath = dir;
  s.CommandBatchSize = batch;
  return std::make_shared<const AuditdSettings>(std::move(s));
}

CommandQueue makeQueue(const std::shared_ptr<const AuditdSettings>& s, Telemetry& tel) {
  return CommandQueue(
      SystemCommandQueueDeps([s] { return std::shared_ptr<const AuditdSettings>(s); }, &tel));
}

std::string pathFor(std::int64_t i) {
  return "/srv/www/site-" + std::to_string(i % 97) + "/assets/file-" + std::to_string(i) + ".js";
}

void BM_FlushTenThousandPaths(benchmark::State& state) {
  BenchDir dir;
  Telemetry tel;
  auto queue = makeQueue(settingsFor(dir.path(), 1000), tel);
  PendingSyncs pending(1000);
  std::int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dir.empty();
    for (int i = 0; i < 10000; ++i, ++next) {
      pending.insert(pathFor(next), SyncScope{i % 5 == 0, i % 3 != 0, i % 10 == 0});
    }
    state.ResumeTiming();
    queue.flush(pending);
  }
  state.counters["files"] = benchmark::Counter(
      static_cast<double>(tel.counter("commands_enqueued")), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FlushTenThousandPaths)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandlerInsert(benchmark::State& state) {
  const bool flushing = state.range(0) != 0;
  BenchDir dir;
  Telemetry tel;
  // A batch size the run never reaches: only the second thread flushes.
  const auto settings = settingsFor(dir.path(), 1 << 30);
  auto queue = makeQueue(settings, tel);
  PendingSyncs pending(1000);
  DirCreations dirs(150);
  EventHandler handler(EventHandler::Deps{
      .settings = [settings] { return std::shared_ptr<const AuditdSettings>(settings); },
      .telemetry = &tel,
      .pending = &pending,
      .dirCreations = &dirs,
      .startFlush = [] {},
      .accountIds = DefaultOsAccountIds,
      .notifier = {},
  });

  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> flushNanos{0};
  std::atomic<std::int64_t> flushes{0};
  std::jthread flusher;
  if (flushing) {
    flusher = std::jthread([&] {
      while (!stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let a big batch gather
        const auto t0 = Clock::now();
        queue.flush(pending);
        flushNanos +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        ++flushes;
        if (flushes % 50 == 0) dir.empty();
      }
    });
  }

  std::vector<std::int64_t> nanos;
  nanos.reserve(1 << 22);
  std::int64_t next = 0;
  for (auto _ : state) {
    const std::string p = pathFor(next++);
    const auto t0 = Clock::now();
    handler.onFileMutationEvent(*settings, p, true);
    const auto t1 = Clock::now();
    if (nanos.size() < nanos.capacity()) {
      nanos.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    }
    // Without the second thread the set is emptied here, untimed, so both runs see sets of
    // similar size.
    if (!flushing && next % 30000 == 0) pending.take(1000);
  }
  stop = true;
  if (flusher.joinable()) flusher.join();

  std::sort(nanos.begin(), nanos.end());
  const auto at = [&](double q) {
    return nanos.empty()
               ? 0.0
               : static_cast<double>(nanos[static_cast<std::size_t>(q * (nanos.size() - 1))]);
  };
  state.counters["p50_ns"] = at(0.5);
  state.counters["p99_ns"] = at(0.99);
  state.counters["p9999_ns"] = at(0.9999);
  state.counters["max_ns"] = nanos.empty() ? 0.0 : static_cast<double>(nanos.back());
  state.counters["flushes"] = static_cast<double>(flushes.load());
  state.counters["flush_mean_us"] = flushes > 0 ? static_cast<double>(flushNanos.load()) /
                                                      static_cast<double>(flushes.load()) / 1000.0
                                                : 0.0;
  state.counters["paths_per_flush"] =
      flushes > 0 ? static_cast<double>(state.iterations()) / static_cast<double>(flushes.load())
                  : 0.0;
}
BENCHMARK(BM_HandlerInsert)->Arg(0)->Arg(1)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace quelby
