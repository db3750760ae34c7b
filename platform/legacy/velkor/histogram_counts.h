// The histogram counters behind HSTgridCounts and HSTgridCounts64 (histogram_counts.cpp).
#pragma once

#include <cstdint>

namespace dalk::eval {

// Worker threads that count one strip side by side; 0 (the default) picks by the machine.
// The tables never depend on it (tests and benchmarks race 1 against many).
void SetCountWorkers(int32_t workers);

}  // namespace dalk::eval
