// Float to integer cell conversion against roundf and the clamp, over every float bit
// pattern (a dense, evenly spread share of them in unoptimised builds): the conversion's
// vector and tail paths must give the same cells and the same NaN mask bits bit for bit.
#include "platform/host/cell_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using dalk::host::ConvertCells;

struct Target {
    int32_t type;
    double lo, hi;
    int bytes;
    bool isSigned;
};

const Target kTargets[] = {
    {PT_U1, 0, 1, 1, false},          {PT_U2, 0, 3, 1, false},
    {PT_U4, 0, 15, 1, false},         {PT_UCHAR, 0, 255, 1, false},
    {PT_CHAR, -128, 127, 1, true},    {PT_USHORT, 0, 65535, 2, false},
    {PT_SHORT, -32768, 32767, 2, true}, {PT_ULONG, 0, 4294967295.0, 4, false},
    {PT_LONG, -2147483648.0, 2147483647.0, 4, true},
};

int64_t StoredValue(const uint8_t* cell, const Target& t) {
    switch (t.bytes) {
    case 1: return t.isSigned ? int64_t(int8_t(cell[0])) : int64_t(cell[0]);
    case 2: { uint16_t v; std::memcpy(&v, cell, 2); return t.isSigned ? int64_t(int16_t(v)) : int64_t(v); }
    default: { uint32_t v; std::memcpy(&v, cell, 4); return t.isSigned ? int64_t(int32_t(v)) : int64_t(v); }
    }
}

// The rule the conversion must keep: roundf, then the clamp to the target's range, NaN 0.
int64_t Clamped(double r, const Target& t) {
    if (std::isnan(r)) return 0;
    if (r <= t.lo) return int64_t(t.lo);
    if (r >= t.hi) return int64_t(t.hi);
    return int64_t(r);
}
int64_t Reference(float v, const Target& t) { return Clamped(double(std::roundf(v)), t); }

// Checks the patterns first, first + step, ... below 2^32 in chunks whose odd length puts
// every lane position through both paths; returns the first mismatch as text.
std::string CheckRange(uint64_t first, uint64_t end, uint64_t step) {
    constexpr size_t kChunk = 4099;
    std::vector<float> cells(kChunk);
    std::vector<double> rounded(kChunk);
    std::vector<uint8_t> out(kChunk * 4), mask((kChunk + 7) / 8);
    for (uint64_t base = first; base < end; base += kChunk * step) {
        size_t n = 0;
        for (uint64_t p = base; n < kChunk && p < end; p += step, ++n) {
            const uint32_t bits = static_cast<uint32_t>(p);
            std::memcpy(&cells[n], &bits, 4);
            rounded[n] = double(std::roundf(cells[n]));
        }
        for (const Target& t : kTargets) {
            std::fill(mask.begin(), mask.end(), uint8_t(0xFF));
            ConvertCells(cells.data(), PT_FLOAT, out.data(), t.type, n, mask.data(), 0);
            for (size_t i = 0; i < n; ++i) {
                const int64_t got = StoredValue(out.data() + i * size_t(t.bytes), t);
                const bool valid = (mask[i >> 3] & (0x80u >> (i & 7))) != 0;
                if (got != Clamped(rounded[i], t) || valid == std::isnan(cells[i])) {
                    uint32_t bits;
                    std::memcpy(&bits, &cells[i], 4);
                    return "type " + std::to_string(t.type) + " pattern " + std::to_string(bits) + ": got " +
                           std::to_string(got) + ", expected " + std::to_string(Reference(cells[i], t));
                }
            }
        }
    }
    return {};
}

TEST(FloatRound, EveryFloatPatternRoundsAndClampsAsRoundf) {
#ifdef NDEBUG
    const uint64_t step = 1;
#else
    const uint64_t step = 61;  // sanitised and debug builds: a dense spread, not all
#endif
    const uint64_t total = uint64_t(1) << 32;
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::string> failures(workers);
    std::vector<std::thread> threads;
    const uint64_t span = (total / step / workers + 1) * step;
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            failures[w] = CheckRange(w * span, std::min(total, (w + 1) * span), step);
        });
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(FloatRound, HalvesInfinitiesAndNeighboursOfTheBounds) {
    // The cases a faster rounding gets wrong first, in every lane position and in the tail.
    std::vector<float> values = {0.5f, -0.5f, 1.5f, 2.5f, -2.5f, 0.49999997f, -0.49999997f, 254.5f, 255.5f,
                                 -128.5f, 127.5f, 65534.5f, 65535.5f, 32767.5f, -32768.5f, 8388607.5f,
                                 2147483520.0f, 2147483648.0f, -2147483648.0f, 4294967040.0f, 4294967296.0f,
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
                                 -0.0f, std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()};
    for (size_t offset = 0; offset < 4; ++offset) {
        std::vector<float> cells(offset, 7.25f);
        cells.insert(cells.end(), values.begin(), values.end());
        std::vector<uint8_t> out(cells.size() * 4), mask((cells.size() + 7) / 8);
        for (const Target& t : kTargets) {
            std::fill(mask.begin(), mask.end(), uint8_t(0xFF));
            ConvertCells(cells.data(), PT_FLOAT, out.data(), t.type, cells.size(), mask.data(), 0);
            for (size_t i = 0; i < cells.size(); ++i) {
                EXPECT_EQ(StoredValue(out.data() + i * size_t(t.bytes), t), Reference(cells[i], t))
                    << "type " << t.type << " value " << cells[i];
                EXPECT_EQ((mask[i >> 3] & (0x80u >> (i & 7))) != 0, !std::isnan(cells[i]));
            }
        }
    }
}

}  // namespace

TEST(FloatRound, DoublesToFloatKeepInfinitiesAndClampFiniteValues) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double fmax = double(std::numeric_limits<float>::max());
    struct Case { double in; double expected; };
    // The expected floats come from the double by the rule: inf stays, a finite value beyond
    // the float range is the range's end, every other one is the nearest float.
    const Case cases[] = {{inf, inf}, {-inf, -inf}, {1e300, fmax}, {-1e300, -fmax}, {1.5, 1.5},
                          {fmax, fmax}, {0.1, double(0.1f)}};
    for (const Case& c : cases) {
        float out = 0;
        uint8_t mask = 0x80;
        ConvertCells(&c.in, PT_DOUBLE, &out, PT_FLOAT, 1, &mask, 0);
        EXPECT_EQ(double(out), c.expected) << c.in;
        EXPECT_EQ(mask, 0x80) << c.in;
    }
}
