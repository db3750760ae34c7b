// The engine's in-memory remap channels (RMPMemoInit), as the histogram counters read
// them: value ranges to class numbers, with the range rule of RECLASS (RangeTable).
#pragma once

#include "platform/legacy/velkor/functions/remap_file.h"

#include <cstdint>
#include <memory>

namespace dalk::dravis {

struct RemapChannel {
    explicit RemapChannel(const std::vector<eval::functions::RemapEntry>& entries) : table(entries) {}
    eval::functions::RangeTable table;
    double inputMinimum = 0, inputMaximum = 0;
    int32_t lowestOutput = 0, highestOutput = 0;
};

// The channel of the id, held for the caller's use even if it is freed meanwhile; null
// when there is none.
std::shared_ptr<const RemapChannel> FindRemapChannel(int32_t channel);

}  // namespace dalk::dravis
