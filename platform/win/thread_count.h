// How many threads the pools of the process use: one count for all of them. Free of the
// COM types, so the engine's files that include GDAL take it too.
#pragma once

#include <cstdint>

namespace dalk::win {
// The processors this process may run on (its CPU affinity: taskset, a container's cpuset),
// at least 1.
uint32_t AffinityThreadCount() noexcept;
// AffinityThreadCount, at most the limit SetThreadLimit set. Every pool and task count sizes
// from it.
uint32_t HardwareThreadCount() noexcept;
// Caps HardwareThreadCount (a host's --threads); 0 removes the cap. Pools made once size
// from the count at their first use, so a host sets it before its first run.
void SetThreadLimit(uint32_t limit) noexcept;
}  // namespace dalk::win
