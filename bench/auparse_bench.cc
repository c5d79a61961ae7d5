// Throughput of the audit stream library on a realistic synthetic stream, next to the system's
// libauparse fed the same lines as a reference, and a proof that lines of types we do not handle
// cost no heap allocation.

#include <auparse.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "auparse/auparse.h"
#include "support/audit_stream.h"
#include "support/auparse_reference.h"

// Allocation counting: every operator new in this binary goes through here. Counting is switched
// on only around the code under test, on the benchmark thread.
namespace {
std::atomic<bool> gCountAllocations{false};
std::atomic<std::uint64_t> gAllocations{0};

void* countedAlloc(std::size_t size) {
  if (gCountAllocations.load(std::memory_order_relaxed)) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (size == 0) size = 1;
  void* p = std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) {
  return countedAlloc(size);
}
void* operator new[](std::size_t size) {
  return countedAlloc(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

constexpr std::size_t kStreamLines = 100000;
constexpr std::uint64_t kSeed = 1;

const std::vector<std::string>& stream() {
  static const auto lines = quelby::bench::GenerateAuditStream(kStreamLines, kSeed);
  return lines;
}

// Lines of record types that the parser rejects (PROCTITLE, EXECVE, SOCKADDR, user-space ...).
const std::vector<std::string>& unsupportedLines() {
  static const auto lines = [] {
    std::vector<std::string> out;
    for (const auto& l : stream()) {
      bool known = false;
      for (const char* marker :
           {"type=SYSCALL", "type=CWD", "type=PATH", "type=EOE", "type=DAEMON_START"}) {
        if (l.find(marker) != std::string::npos) known = true;
      }
      if (!known) out.push_back(l);
    }
    return out;
  }();
  return lines;
}

std::size_t streamBytes(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.size() + 1;
  return n;
}

// The assembler under measurement, with a clock that drain() moves on.
quelby::ManualClock gClock;
::auparse::PendingEvents gPending(&gClock);

// Completes events, then drops what the benchmark does not want timed: the handed-on events and
// the events left pending at the cut (expired an hour later).
std::size_t drain(::auparse::EventQueue& queue) {
  std::size_t events = 0;
  while (queue.TryTake()) ++events;
  gClock.advance(std::chrono::hours(1));
  gPending.CleanStaleEvents();
  return events;
}

// The stream as the reader holds it: one buffer of lines, each line a view into it.
struct ReadBuffer {
  std::string bytes;
  std::vector<std::string_view> lines;
};

const ReadBuffer& readBuffer() {
  static const ReadBuffer buffer = [] {
    ReadBuffer b;
    b.bytes.reserve(streamBytes(stream()));
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& l : stream()) {
      spans.emplace_back(b.bytes.size(), l.size());
      b.bytes += l;
      b.bytes += '\n';
    }
    for (const auto& [off, len] : spans) b.lines.emplace_back(b.bytes.data() + off, len);
    return b;
  }();
  return buffer;
}

// What the process does with each line: parse and assemble it, hand the events it completes to
// the event queue a batch of lines at a time, take them off in the main loop's batches and give
// them back once handled (the handling itself is not measured here).
void BM_ParseAndReceive(benchmark::State& state) {
  const auto& lines = readBuffer().lines;
  constexpr std::size_t kLineBatch = 256;
  constexpr std::size_t kEventBatch = 256;
  ::auparse::EventQueue queue(10000);
  std::vector<::auparse::AuditEvent> complete;
  std::vector<::auparse::AuditEvent> handled;
  std::size_t events = 0;
  std::uint64_t allocations = 0;
  bool warm = false;  // the first pass grows the storage that later passes reuse
  for (auto _ : state) {
    const std::uint64_t before = gAllocations.load(std::memory_order_relaxed);
    gCountAllocations.store(warm, std::memory_order_relaxed);
    for (std::size_t i = 0; i < lines.size(); i += kLineBatch) {
      const std::size_t end = std::min(lines.size(), i + kLineBatch);
      for (std::size_t j = i; j < end; ++j) {
        if (auto event = gPending.Add(lines[j])) complete.push_back(std::move(*event));
      }
      queue.PutSome(complete);
      complete.clear();
      while (queue.TryTakeSome(handled, kEventBatch) > 0) {
        events += handled.size();
        gPending.Recycle(handled);
      }
    }
    gCountAllocations.store(false, std::memory_order_relaxed);
    if (warm) allocations += gAllocations.load(std::memory_order_relaxed) - before;
    warm = true;
    state.PauseTiming();
    drain(queue);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * readBuffer().bytes.size()));
  state.counters["events_per_pass"] =
      static_cast<double>(events) / static_cast<double>(state.iterations());
  state.counters["allocations_per_line"] =
      state.iterations() > 1 ? static_cast<double>(allocations) /
                                   static_cast<double>((state.iterations() - 1) * lines.size())
                             : 0.0;
}
BENCHMARK(BM_ParseAndReceive)->Unit(benchmark::kMillisecond);

// The same, with the string made from the input bytes inside the timed loop.
void BM_ParseAndReceiveWithLineCopy(benchmark::State& state) {
  const auto& lines = stream();
  ::auparse::EventQueue queue(lines.size());
  for (auto _ : state) {
    for (const auto& l : lines)
      if (auto e = gPending.Add(std::string(l))) queue.Put(std::move(*e));
    state.PauseTiming();
    drain(queue);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * streamBytes(lines)));
}
BENCHMARK(BM_ParseAndReceiveWithLineCopy)->Unit(benchmark::kMillisecond);

// Reference: libauparse in feed mode, with a callback that reads the fields our parser reads.
void BM_LibauparseFeed(benchmark::State& state) {
  const auto& lines = stream();
  std::string joined;
  joined.reserve(streamBytes(lines));
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length with the line end
  for (const auto& l : lines) {
    spans.emplace_back(joined.size(), l.size() + 1);
    joined += l;
    joined += '\n';
  }
  quelby::bench::ReferenceTotals totals;
  for (auto _ : state) {
    auparse_state_t* au = auparse_init(AUSOURCE_FEED, nullptr);
    if (!au) {
      state.SkipWithError("auparse_init failed");
      return;
    }
    auparse_add_callback(au, quelby::bench::OnReferenceEvent, &totals, nullptr);
    for (const auto& [off, len] : spans) auparse_feed(au, joined.data() + off, len);
    auparse_flush_feed(au);
    auparse_destroy(au);
  }
  benchmark::DoNotOptimize(totals.checksum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * joined.size()));
  state.counters["events_per_pass"] =
      static_cast<double>(totals.events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LibauparseFeed)->Unit(benchmark::kMillisecond);

// Lines that are dropped must not allocate: the parser rejects them before building anything.
void BM_UnsupportedLinesAllocations(benchmark::State& state) {
  const auto& lines = unsupportedLines();
  ::auparse::EventQueue queue(16);
  std::vector<std::string> batch;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    batch = lines;
    state.ResumeTiming();
    const std::uint64_t before = gAllocations.load(std::memory_order_relaxed);
    gCountAllocations.store(true, std::memory_order_relaxed);
    for (auto& l : batch)
      if (auto e = gPending.Add(std::move(l))) queue.Put(std::move(*e));
    gCountAllocations.store(false, std::memory_order_relaxed);
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
  }
  const auto total = static_cast<double>(state.iterations() * lines.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["allocations_per_line"] = static_cast<double>(allocations) / total;
  state.counters["events_handed_on"] = static_cast<double>(queue.size());
}
BENCHMARK(BM_UnsupportedLinesAllocations)->Unit(benchmark::kMillisecond);

// A system call record of its own id that no EOE record follows, as a flood would send.
std::string lineWithoutEnd(std::uint64_t serial) {
  return "type=SYSCALL msg=audit(1700000000.000:" + std::to_string(serial) +
         "): arch=c000003e syscall=257 success=yes exit=3 a0=ffffff9c a1=7ffc5e0c1f2a a2=241 "
         "a3=1b6 items=2 ppid=2211 pid=4242 auid=1000 uid=1000 gid=1000 euid=1000 suid=1000 "
         "fsuid=1000 egid=1000 sgid=1000 fsgid=1000 tty=pts0 ses=3 comm=\"touch\" "
         "exe=\"/usr/bin/touch\" subj=unconfined key=(null)";
}

// Events that never end, each of an id of its own, with the pending set at its bound: every new
// one pushes the oldest out. The cost per line should not depend on the bound.
void BM_IdsWithoutEnd(benchmark::State& state) {
  const auto bound = static_cast<std::size_t>(state.range(0));
  quelby::ManualClock clock;
  ::auparse::PendingEvents pending(&clock, bound);
  std::uint64_t serial = 0;
  for (; serial < bound; ++serial) (void)pending.Add(lineWithoutEnd(serial));
  constexpr std::size_t kBatch = 10000;
  std::vector<std::string> batch(kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& l : batch) l = lineWithoutEnd(serial++);
    state.ResumeTiming();
    for (auto& l : batch) benchmark::DoNotOptimize(pending.Add(std::move(l)));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.counters["pending"] = static_cast<double>(pending.size());
}
BENCHMARK(BM_IdsWithoutEnd)->Arg(1024)->Arg(32768)->Arg(262144)->Unit(benchmark::kMillisecond);

// A sweep that finds nothing expired: it should cost the same however many are pending.
void BM_SweepOfYoungEvents(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  quelby::ManualClock clock;
  ::auparse::PendingEvents pending(&clock, count);
  for (std::uint64_t serial = 0; serial < count; ++serial) {
    (void)pending.Add(lineWithoutEnd(serial));
  }
  clock.advance(std::chrono::seconds(10));
  for (auto _ : state) benchmark::DoNotOptimize(pending.CleanStaleEvents());
  state.counters["pending"] = static_cast<double>(pending.size());
}
BENCHMARK(BM_SweepOfYoungEvents)->Arg(1024)->Arg(32768)->Arg(262144);

}  // namespace
