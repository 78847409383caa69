// The peak resident memory of this process so far (VmHWM), for the benchmarks that
// report memory.
#pragma once

#include <fstream>
#include <string>

namespace bench {

// In MiB; -1 where /proc is not there.
inline double PeakRssMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

}  // namespace bench
