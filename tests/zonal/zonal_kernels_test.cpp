/*
 * Feeds small planes of cells through AccumulateZonalBand and compares what ends up in the
 * accumulators with results worked out cell by cell. Encode and Mask turn doubles and flags into
 * the raw cell bytes and validity bits a ZonalPlane points at. The caller fills a
 * ZonalAccumulationState with the flags, a pointer to the zone map, and one validity bit and one
 * accumulator per zone; the kernel then updates it in place. Planes and state hold plain pointers,
 * so the buffers and the map have to outlive the call. The entries and extremes of a summary are
 * read after Flush.
 */
#include "zonal/zonal_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <tuple>
#include <vector>

namespace {

// Cells of one plane stored as the given pixel type.
std::vector<uint8_t> Encode(int32_t pixelType, const std::vector<double>& cells) {
    // Types 0 to 4 take one byte per cell, 5 and 6 two, 7 to 9 four and 10 eight. The switch below
    // has to agree with these sizes, or cells would overlap or leave gaps.
    const size_t size = pixelType <= 4 ? 1 : pixelType <= 6 ? 2 : pixelType <= 9 ? 4 : 8;
    std::vector<uint8_t> bytes(cells.size() * size);
    for (size_t i = 0; i < cells.size(); ++i) {
        uint8_t* out = bytes.data() + i * size;
        // Casting a double outside the target range is undefined in C++, so callers have to pass
        // cells that fit. memcpy avoids a write through a misaligned pointer.
        const double v = cells[i];
        switch (pixelType) {
        case 0: case 1: case 2: case 3: { uint8_t x = uint8_t(v); std::memcpy(out, &x, 1); break; }
        case 4: { int8_t x = int8_t(v); std::memcpy(out, &x, 1); break; }
        case 5: { uint16_t x = uint16_t(v); std::memcpy(out, &x, 2); break; }
        case 6: { int16_t x = int16_t(v); std::memcpy(out, &x, 2); break; }
        case 7: { uint32_t x = uint32_t(v); std::memcpy(out, &x, 4); break; }
        case 8: { int32_t x = int32_t(v); std::memcpy(out, &x, 4); break; }
        case 9: { float x = float(v); std::memcpy(out, &x, 4); break; }
        default: std::memcpy(out, &v, 8); break;
        }
    }
    return bytes;
}

std::vector<uint8_t> Mask(const std::vector<bool>& valid) {
    // One bit per cell in one unbroken run, rounded up to whole bytes: 20 cells take 3. Rows are
    // not padded, so with a width of 5 a byte spans more than one row. A set bit means valid.
    std::vector<uint8_t> mask((valid.size() + 7) / 8, 0);
    for (size_t k = 0; k < valid.size(); ++k)
        if (valid[k]) mask[k / 8] |= Vu::s_Bit[k % 8];
    return mask;
}

// 5 x 4 fixture. Zone 9 is not in the map, zone cell 3 is NoData, cell 7 is masked out by
// the analysis mask (folded into the zone mask), value cell 12 is NoData and value cell 17
// is NaN in float value blocks (NoData in integer ones, which cannot hold NaN).
struct Fixture {
    static constexpr int32_t kWidth = 5, kHeight = 4;
    std::vector<double> zones{1, 1, 2, 2, 3,
                              3, 1, 2, 9, 9,
                              2, 2, 2, 3, 1,
                              1, 3, 3, 3, 2};
    std::vector<double> values{10, 20, 30, 40, 50,
                               60, 70, 80, 90, 100,
                               110, 120, 5, 15, 25,
                               35, 45, 55, 65, 75};
    std::vector<bool> zoneValid = [] { std::vector<bool> v(20, true); v[3] = false; v[7] = false; return v; }();
    std::vector<bool> valueValid = [] { std::vector<bool> v(20, true); v[12] = false; return v; }();
    // Zone values map to accumulator positions, so zone 2 is found at index 1. Over the whole
    // plane zone 2 keeps 30, 110, 120 and 75 from cells 2, 10, 11 and 19.
    ZoneMap map{{1, 0}, {2, 1}, {3, 2}};
};

struct Reference {
    std::map<int32_t, std::vector<double>> values;
    std::map<int32_t, bool> valid{{0, true}, {1, true}, {2, true}};
};

// Walks the cells of the rows asked for and applies the zone mask, the map and the NoData rule in
// turn. With NoData not ignored, the full plane loses zones 2 and 3 through cells 12 and 17; rows
// 1 and 2 alone lose just zone 2, since cell 17 lies in row 3.
Reference BruteForce(const Fixture& f, bool floatValues, bool ignoreNoData, int32_t firstRow, int32_t rows) {
    Reference ref;
    for (int32_t cell = firstRow * f.kWidth; cell < (firstRow + rows) * f.kWidth; ++cell) {
        if (!f.zoneValid[cell]) continue;
        auto found = f.map.find(int32_t(f.zones[cell]));
        if (found == f.map.end()) continue;
        const int32_t zone = found->second;
        if (!ref.valid[zone]) continue;
        // Cell 17 counts as NoData for both kinds of value type, so floatValues does not change
        // the result.
        const bool noData = !f.valueValid[cell] || cell == 17;
        (void)floatValues;
        if (!noData) ref.values[zone].push_back(f.values[cell]);
        else if (!ignoreNoData) { ref.valid[zone] = false; ref.values[zone].clear(); }
    }
    return ref;
}

class ZonalKernelTypes : public ::testing::TestWithParam<std::tuple<int32_t, int32_t>> {};

// Runs one pair of zone and value types through linear and circular mode, both NoData modes and
// two row bands: eight combinations, each with a fresh state.
TEST_P(ZonalKernelTypes, AccumulatesLikeBruteForce) {
    const auto [zoneType, valueType] = GetParam();
    Fixture f;
    std::vector<double> values = f.values;
    std::vector<bool> valueValid = f.valueValid;
    const bool floatValues = valueType >= 9;
    // A float plane shows the bad cell as NaN with its mask bit set, an integer plane by a cleared
    // bit. The two must have the same effect.
    if (floatValues) values[17] = std::numeric_limits<double>::quiet_NaN();
    else valueValid[17] = false;
    const auto zoneBytes = Encode(zoneType, f.zones);
    const auto valueBytes = Encode(valueType, values);
    const auto zoneMask = Mask(f.zoneValid), valueMask = Mask(valueValid);
    const ZonalPlane zone{zoneBytes.data(), zoneMask.data(), f.kWidth, f.kHeight, zoneType};
    const ZonalPlane value{valueBytes.data(), valueMask.data(), f.kWidth, f.kHeight, valueType};

    struct Band { int32_t first; uint32_t rows; int32_t refFirst, refRows; };
    for (const bool circular : {false, true}) {
        for (const bool ignoreNoData : {true, false}) {
            // The first band covers the plane by way of kAllRows, which the reference spells out
            // as four rows; the second starts at row 1, cell 5, in the middle of a mask byte.
            for (const Band band : {Band{0, kAllRows, 0, 4}, Band{1, 2, 1, 2}}) {
                SCOPED_TRACE(::testing::Message() << "circular " << circular << " ignore " << ignoreNoData
                                                  << " first row " << band.first);
                ZonalAccumulationState state;
                state.circular = circular;
                state.ignoreNoData = ignoreNoData;
                state.zoneMap = &f.map;
                state.zoneValid.assign(3, true);
                // The mode picks which of the two vectors is used, and that one needs an entry for
                // each index in the map. 100 is the length of one turn, so 110 counts as 10.
                if (circular) state.circularAccumulators.assign(3, CircularZoneAccumulator(1e-6, 100.0));
                else state.linearAccumulators.assign(3, ZoneAccumulator(1e-6));
                ASSERT_EQ(AccumulateZonalBand(band.first, band.rows, zone, value, state), S_OK);

                const Reference ref = BruteForce(f, floatValues, ignoreNoData, band.refFirst, band.refRows);
                for (int32_t z = 0; z < 3; ++z) {
                    EXPECT_EQ(state.zoneValid.test(z), ref.valid.at(z)) << "zone " << z;
                    std::vector<double> expected = ref.values.count(z) ? ref.values.at(z) : std::vector<double>{};
                    if (circular) {
                        CircularZoneAccumulator& acc = state.circularAccumulators[z];
                        ASSERT_EQ(acc.sinMoments.count, expected.size()) << "zone " << z;
                        double sinSum = 0;
                        // The expected mean is that of the sines of the wrapped angles: 110 wraps
                        // to 10, a tenth of a turn or 36 degrees, with a sine of about 0.588.
                        for (double v : expected) sinSum += std::sin(std::fmod(v, 100.0) * 6.283185307179586 / 100.0);
                        if (!expected.empty()) {
                            EXPECT_NEAR(acc.sinMoments.mean, sinSum / expected.size(), 1e-12);
                        }
                        for (double& v : expected) v = std::fmod(v, 100.0);
                    } else {
                        ZoneAccumulator& acc = state.linearAccumulators[z];
                        ASSERT_EQ(acc.moments.count, expected.size()) << "zone " << z;
                        double sum = 0;
                        for (double v : expected) sum += v;
                        if (!expected.empty()) {
                            EXPECT_NEAR(acc.moments.mean, sum / expected.size(), 1e-9);
                        }
                    }
                    QuantileSummary& summary = circular ? state.circularAccumulators[z].summary
                                                        : state.linearAccumulators[z].summary;
                    summary.Flush();
                    std::vector<double> held;
                    // An entry stands for as many equal values as its weight says, so it is
                    // repeated that often. After sorting, equal lists mean that no value was lost,
                    // added or changed.
                    for (const auto& e : summary.EntryList())
                        for (uint64_t c = 0; c < e.weight; ++c) held.push_back(e.value);
                    std::sort(held.begin(), held.end());
                    std::sort(expected.begin(), expected.end());
                    EXPECT_EQ(held, expected) << "zone " << z;
                }
            }
        }
    }
}

std::string PairName(const ::testing::TestParamInfo<std::tuple<int32_t, int32_t>>& info) {
    return "zone" + std::to_string(std::get<0>(info.param)) + "_value" + std::to_string(std::get<1>(info.param));
}

// Range leaves out its end, so types 0 to 10 are paired with 0 to 10, 121 cases.
INSTANTIATE_TEST_SUITE_P(AllPixelTypePairs, ZonalKernelTypes,
                         ::testing::Combine(::testing::Range(0, 11), ::testing::Range(0, 11)), PairName);

// Keys and values at the edges of their element types.
TEST(ZonalKernels, KeyAndValueConversions) {
    struct Case { int32_t zoneType; double zoneCell; int32_t key; int32_t valueType; double valueCell; double added; };
    // As a zone, 4294967295 wraps to -1, while as a value it stays 4294967295. Floating zones are
    // cut toward zero, so 2.7 gives 2 and -2.7 gives -2; 3e10 and NaN have no int32 form and must
    // both give INT32_MIN.
    const Case cases[] = {
        {4, -5, -5, 4, -7, -7},
        {6, -300, -300, 6, -30000, -30000},
        {7, 4294967295.0, -1, 7, 4294967295.0, 4294967295.0},
        {8, -1, -1, 8, -1, -1},
        {9, 2.7, 2, 5, 65535, 65535},
        {9, -2.7, -2, 10, 0.125, 0.125},
        {10, 3e10, INT32_MIN, 9, -1.5, -1.5},
        {10, std::numeric_limits<double>::quiet_NaN(), INT32_MIN, 3, 200, 200},
        {3, 251, 251, 0, 255, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "zone type " << c.zoneType << " cell " << c.zoneCell);
        const auto zoneBytes = Encode(c.zoneType, {c.zoneCell});
        const auto valueBytes = Encode(c.valueType, {c.valueCell});
        const std::vector<uint8_t> valid{0x80};
        // The map holds the expected key and nothing else, so a cell converted to another key
        // finds no zone and the count below stays 0.
        ZoneMap map{{c.key, 0}};
        ZonalAccumulationState state;
        state.zoneMap = &map;
        state.zoneValid.assign(1, true);
        state.linearAccumulators.assign(1, ZoneAccumulator(1e-6));
        ASSERT_EQ(AccumulateZonalBand(0, kAllRows, {zoneBytes.data(), valid.data(), 1, 1, c.zoneType},
                                      {valueBytes.data(), valid.data(), 1, 1, c.valueType}, state),
                  S_OK);
        ASSERT_EQ(state.linearAccumulators[0].moments.count, 1u);
        EXPECT_EQ(state.linearAccumulators[0].moments.mean, c.added);
    }
}

TEST(ZonalKernels, BandVisitsItsCellsOnly) {
    // First row 2, three rows, width 10: cells 20 to 49; cell 20 sits at bit 0x08 of byte 2.
    std::vector<double> zones(60, 1), values(60);
    for (int k = 0; k < 60; ++k) values[k] = k;
    std::vector<bool> validCells(60, true);
    auto mask = Mask(validCells);
    mask[2] &= uint8_t(~0x08);  // cell 20 masked
    const auto zoneBytes = Encode(8, zones), valueBytes = Encode(10, values);
    const auto valueMask = Mask(validCells);
    ZoneMap map{{1, 0}};
    ZonalAccumulationState state;
    state.zoneMap = &map;
    state.zoneValid.assign(1, true);
    state.linearAccumulators.assign(1, ZoneAccumulator(1e-6));
    ASSERT_EQ(AccumulateZonalBand(2, 3, {zoneBytes.data(), mask.data(), 10, 6, 8},
                                  {valueBytes.data(), valueMask.data(), 10, 6, 10}, state),
              S_OK);
    auto& summary = state.linearAccumulators[0].summary;
    summary.Flush();
    // Thirty cells less the masked one. Values equal cell numbers, so the smallest is 21 because
    // cell 20 is masked; a 19 or a 50 would mean a row outside the band was read.
    EXPECT_EQ(state.linearAccumulators[0].moments.count, 29u);
    EXPECT_EQ(summary.LargestValue(), 49);
    EXPECT_EQ(summary.SmallestValue(), 21);
}

// One state serves the refused calls and the good one after them, so the count of 0 shows that the
// refusals added nothing and the count of 16 that the state still works.
TEST(ZonalKernels, RefusesWhatItCannotRead) {
    const std::vector<uint8_t> cells(16, 0), valid(2, 0xFF);
    ZoneMap map{{0, 0}};
    ZonalAccumulationState state;
    state.zoneMap = &map;
    state.zoneValid.assign(1, true);
    state.linearAccumulators.assign(1, ZoneAccumulator(1e-6));
    const ZonalPlane good{cells.data(), valid.data(), 4, 4, 3};
    EXPECT_EQ(AccumulateZonalBand(0, kAllRows, {cells.data(), valid.data(), 4, 4, 14}, good, state), E_INVALIDARG);
    EXPECT_EQ(AccumulateZonalBand(0, kAllRows, good, {cells.data(), valid.data(), 4, 4, 11}, state), E_INVALIDARG);
    EXPECT_EQ(AccumulateZonalBand(0, kAllRows, good, {nullptr, valid.data(), 4, 4, 3}, state), E_POINTER);
    EXPECT_EQ(AccumulateZonalBand(3, 2, good, good, state), E_INVALIDARG);  // rows 3..4 of a 4-row block
    EXPECT_EQ(state.linearAccumulators[0].moments.count, 0u);
    EXPECT_EQ(AccumulateZonalBand(0, kAllRows, good, good, state), S_OK);
    EXPECT_EQ(state.linearAccumulators[0].moments.count, 16u);
}


// Runs of 24 cells, so whole mask bytes of one zone are staged at once, broken at the first
// or last cell of a byte by a masked zone cell, a NoData or NaN value or a cell of another
// zone. Each zone's moments must be those of adding its values one by one in cell order,
// bit for bit, in both NoData modes.
TEST(ZonalKernels, RunsOfWholeMaskBytesAddLikeOneByOne) {
    constexpr int32_t kWidth = 37, kHeight = 11, kCells = kWidth * kHeight;
    std::vector<int32_t> zones(kCells);
    std::vector<float> values(kCells);
    std::vector<bool> zoneValid(kCells, true), valueValid(kCells, true);
    for (int32_t cell = 0; cell < kCells; ++cell) {
        // Runs start at multiples of 24 and so at byte borders, three mask bytes each, and carry
        // on across row ends. 407 cells need 51 bytes, the last with seven cells.
        zones[cell] = (cell / 24) % 4;  // zone 3 is not in the map
        values[cell] = float((cell * 37) % 1000) * 0.25f;
    }
    // Each in a byte of a run of a known zone.
    values[8 * 5 + 7] = std::numeric_limits<float>::quiet_NaN();
    values[8 * 31] = std::numeric_limits<float>::quiet_NaN();
    valueValid[8 * 8 + 7] = valueValid[8 * 16] = false;
    zoneValid[8 * 13 + 7] = zoneValid[8 * 24] = false;
    zones[8 * 17 + 7] = 2;  // a cell of zone 2 in a run of zone 1
    zones[8 * 28] = 0;      // and of zone 0 in a run of zone 1
    const std::vector<uint8_t> zoneMask = Mask(zoneValid), valueMask = Mask(valueValid);
    ZoneMap map{{0, 0}, {1, 1}, {2, 2}};  // zone 3 is unknown
    for (const bool ignoreNoData : {true, false}) {
        SCOPED_TRACE(ignoreNoData);
        std::vector<RunningMoments> expected(3);
        std::vector<bool> expectedValid(3, true);
        for (int32_t cell = 0; cell < kCells; ++cell) {
            const auto found = map.find(zones[cell]);
            if (!zoneValid[cell] || found == map.end() || !expectedValid[size_t(found->second)]) continue;
            const size_t zone = size_t(found->second);
            if (valueValid[cell] && !std::isnan(values[cell])) {
                expected[zone].Add(double(values[cell]));
            } else if (!ignoreNoData) {
                expectedValid[zone] = false;
                // A zone that turns invalid is expected to end up empty, not to keep what it had
                // gathered. The check above then skips its later cells.
                expected[zone].Reset();
            }
        }
        ZonalAccumulationState state;
        state.ignoreNoData = ignoreNoData;
        state.zoneMap = &map;
        state.zoneValid.assign(3, true);
        state.linearAccumulators.assign(3, ZoneAccumulator(1e-6));
        ASSERT_EQ(AccumulateZonalBand(0, kAllRows, {zones.data(), zoneMask.data(), kWidth, kHeight, 8},
                                      {values.data(), valueMask.data(), kWidth, kHeight, 9}, state),
                  S_OK);
        for (size_t z = 0; z < 3; ++z) {
            EXPECT_EQ(state.zoneValid.test(z), expectedValid[z]) << "zone " << z;
            const RunningMoments& got = state.linearAccumulators[z].moments;
            EXPECT_EQ(got.count, expected[z].count) << "zone " << z;
            // The comparison is exact because floating addition depends on order: adding the cells
            // of a run in another grouping could change the last bits.
            EXPECT_EQ(got.mean, expected[z].mean) << "zone " << z;
            EXPECT_EQ(got.m2, expected[z].m2) << "zone " << z;
            EXPECT_EQ(state.linearAccumulators[z].summary.count, expected[z].count) << "zone " << z;
        }
    }
}

TEST(ZonalKernels, InfiniteAnglesHaveNoDirection) {
    // One zone of eight cells, two of them infinite: skipped when NoData is ignored, else the
    // zone is invalid; the finite angles give the mean direction either way they are counted.
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<int32_t> zones(8, 0);
    std::vector<float> values{10, 20, inf, 30, -inf, 350, 5, 15};
    std::vector<uint8_t> mask(1, 0xFF);
    const ZonalPlane zone{zones.data(), mask.data(), 8, 1, 8};
    const ZonalPlane value{values.data(), mask.data(), 8, 1, 9};
    ZoneMap map{{0, 0}};
    double s = 0, c = 0;
    int finite = 0;
    for (float v : values) {
        if (!std::isfinite(v)) continue;
        // The finite angles wrap at 360, so 350 points the same way as -10. std::fmod of an
        // infinity is NaN, which would spoil both sums, hence the isfinite check above.
        const double angle = std::fmod(double(v), 360.0) * 6.283185307179586 / 360.0;
        s += std::sin(angle);
        c += std::cos(angle);
        ++finite;
    }
    for (const bool ignoreNoData : {true, false}) {
        ZonalAccumulationState state;
        state.circular = true;
        state.ignoreNoData = ignoreNoData;
        state.zoneMap = &map;
        state.zoneValid.assign(1, true);
        state.circularAccumulators.assign(1, CircularZoneAccumulator(1e-6, 360.0));
        ASSERT_EQ(AccumulateZonalBand(0, kAllRows, zone, value, state), S_OK);
        const CircularZoneAccumulator& acc = state.circularAccumulators[0];
        if (!ignoreNoData) {
            EXPECT_FALSE(state.zoneValid.test(0));
            continue;
        }
        EXPECT_TRUE(state.zoneValid.test(0));
        EXPECT_EQ(acc.sinMoments.count, uint64_t(finite));
        EXPECT_NEAR(acc.sinMoments.mean, s / finite, 1e-15);
        EXPECT_NEAR(acc.cosMoments.mean, c / finite, 1e-15);
        EXPECT_EQ(acc.summary.count, uint64_t(finite));
    }
}

}  // namespace
