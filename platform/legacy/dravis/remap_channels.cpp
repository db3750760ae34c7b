/*
 * Keeps the remap channels of the process in one map, guarded by one mutex. RMPMemoInit checks the
 * ranges, builds a channel that is not changed afterwards and files it under a small integer id,
 * which the other calls use to look it up or free it. Look-ups hand out shared pointers, so the
 * lock covers only the map access and a reader keeps its channel after another thread frees it.
 */
#include "platform/legacy/dravis/remap_channels.h"

#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/lumbro/lumbro_state.h"

#include <climits>
#include <cmath>
#include <map>
#include <mutex>
#include <new>

namespace dalk::dravis {
namespace {

// A function-local static is built at its first use, so a call made during static initialisation
// already finds it ready.
std::mutex& ChannelLock() {
    static std::mutex lock;
    return lock;
}

// The caller must hold ChannelLock. The search for a free id relies on the map's ascending keys.
std::map<int32_t, std::shared_ptr<const RemapChannel>>& Channels() {
    static std::map<int32_t, std::shared_ptr<const RemapChannel>> channels;
    return channels;
}

int32_t Refuse(const std::string& reason) {
    dalk::legacy::AppendPendingMessage(2, "Unable to create remap channel: " + reason);
    return -1;
}

}  // namespace

std::shared_ptr<const RemapChannel> FindRemapChannel(int32_t channel) {
    // The shared pointer is copied while the lock is held, so a free at the same moment cannot
    // destroy the channel in between.
    std::lock_guard<std::mutex> guard(ChannelLock());
    const auto found = Channels().find(channel);
    return found == Channels().end() ? nullptr : found->second;
}

}  // namespace dalk::dravis

extern "C" {

// The three arrays run in parallel and hold count elements each. The answer is the new channel's
// id, or -1 with a pending message.
int32_t RMPMemoInit(const char*, int32_t, int32_t, int32_t, const double* lowerBounds, const double* upperBounds,
                    const int32_t* outputs, int32_t count, int32_t) {
    using namespace dalk::dravis;
    if (!lowerBounds || !upperBounds || !outputs) return Refuse("no ranges");
    if (count < 1) return Refuse("no ranges");
    try {
        std::vector<dalk::eval::functions::RemapEntry> entries(static_cast<size_t>(count));
        double minimum = INFINITY, maximum = -INFINITY;
        int32_t lowest = INT32_MAX, highest = INT32_MIN;
        for (size_t index = 0; index < entries.size(); ++index) {
            const double low = lowerBounds[index], high = upperBounds[index];
            // A range of one value (low equal to high) is accepted; NaN and infinite bounds are
            // not. The message counts ranges from 1.
            if (!std::isfinite(low) || !std::isfinite(high) || low > high)
                return Refuse("range " + std::to_string(index + 1) + " is not a range of numbers");
            entries[index] = {low, high, false, outputs[index]};
            minimum = std::min(minimum, low);
            maximum = std::max(maximum, high);
            lowest = std::min(lowest, outputs[index]);
            highest = std::max(highest, outputs[index]);
        }
        // The output width is handed out as a 32-bit count.
        if (int64_t(highest) - int64_t(lowest) + 1 > INT32_MAX) return Refuse("the outputs span more than 2147483647 classes");
        auto channel = std::make_shared<RemapChannel>(entries);
        channel->inputMinimum = minimum;
        channel->inputMaximum = maximum;
        channel->lowestOutput = lowest;
        channel->highestOutput = highest;
        // The lock is taken only now, so building a large table does not hold up other threads.
        std::lock_guard<std::mutex> guard(ChannelLock());
        auto& channels = Channels();
        // Ids from 1 up, the lowest free one; negative means failure to the callers.
        int32_t id = 1;
        // The first key that differs from the running id marks a gap: with 1, 2 and 4 in use the
        // loop stops at 3; without a gap it ends one past the last key.
        for (const auto& [used, held] : channels) {
            if (used != id) break;
            ++id;
        }
        if (id <= 0 || id >= 1000000) return Refuse("too many channels open");
        channels.emplace(id, std::move(channel));
        return id;
    } catch (const std::bad_alloc&) {
        return Refuse("out of memory");
    }
}

// An unknown channel gives -1 with the outputs untouched. Null outputs are skipped, so a caller
// may ask for some of the values.
int32_t RMPInformation(int32_t channel, double* inputMinimum, double* inputMaximum, int32_t* outputWidth,
                       int32_t* lowestOutput, int32_t* highestOutput) {
    const auto held = dalk::dravis::FindRemapChannel(channel);
    if (!held) return -1;
    if (inputMinimum) *inputMinimum = held->inputMinimum;
    if (inputMaximum) *inputMaximum = held->inputMaximum;
    // Both ends count: outputs from 3 to 7 give 5. RMPMemoInit has refused spans that would
    // overflow here.
    if (outputWidth) *outputWidth = held->highestOutput - held->lowestOutput + 1;
    if (lowestOutput) *lowestOutput = held->lowestOutput;
    if (highestOutput) *highestOutput = held->highestOutput;
    return 0;
}

int32_t RMPChannelFree(int32_t channel) {
    std::lock_guard<std::mutex> guard(dalk::dravis::ChannelLock());
    // Freeing the same id twice gives -1 the second time, unless a new channel has taken the id
    // meanwhile.
    return dalk::dravis::Channels().erase(channel) ? 0 : -1;
}

}
