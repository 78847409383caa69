// Small helpers shared by the bridge benchmark's programs: latency percentiles and the
// host process's own resident memory and CPU time.
#pragma once

#include <cstdint>
#include <vector>

namespace padwire::bench {

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
  double p999 = 0;
  double max = 0;
};

// Nearest-rank percentiles of `samples` (sorted in place); zeros when empty.
Percentiles Summarize(std::vector<double>& samples);

// VmRSS of this process in KiB, from /proc/self/status; 0 when unreadable.
int64_t ResidentKiB();

// User plus system CPU time of this process so far, in seconds.
double CpuSeconds();

}  // namespace padwire::bench
