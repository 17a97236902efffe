#pragma once

// Keeps a benchmark program on one CPU.

#include <sched.h>

namespace portico::bench {

// Binds the calling thread to the CPU it runs on now (the one the scheduler found free when the
// program started, rather than a fixed one that another pinned program may hold); threads and
// processes it starts later inherit the binding. Call it first thing in main(), before any thread
// starts. Does nothing when the CPU cannot be told or the binding set.
inline void runOnOneCpu() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  (void)sched_setaffinity(0, sizeof one, &one);
}

}  // namespace portico::bench
