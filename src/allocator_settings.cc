// Part of each agent executable linked with jemalloc, not of the library: the allocator reads
// this symbol once, at its first use. MALLOC_CONF in the environment still adds to it.
//
// One arena: the threads mostly hand memory to one another (lines to the assembler, events to
// the tasks, notices to the io thread), so an arena per thread only keeps each thread's freed
// pages apart from the others'. Small thread caches: larger blocks go back to the arena at once.
// At a million lines a second this took the peak resident size from about 32 MB to 25 MB, and
// 20 MB to 16 MB without notices, at the same CPU time (bench/process-bench).

extern "C" {
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the name is jemalloc's
const char* malloc_conf = "narenas:1,tcache_max:4096";
}
