/*
 * Checks the zonal statistics operation through its results: keywords and options, computed
 * statistics, copies, output pixel types, parallel planning and task merging. No raster is opened;
 * a test either writes accumulators, validity bits and zone records straight into the object
 * returned by Record(), or builds tasks by hand and calls Execute on its own thread. For
 * statistics the order is to fill the accumulators and zoneValid to equal lengths, set the
 * percentile options, call ComputeZonalStats2, and then read zoneStats by zone index. Expected
 * values come from brute-force helpers or worked literals. A merge leaves its result in the first
 * member of its group, and a failed task returns -1 and keeps the error in its exception member.
 */
#include "zonal/zonal_op.h"
#include "zonal/zonal_tasks.h"

#include "platform/com/apartment.h"
#include "platform/win/memory_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

namespace {

TEST(ZonalOpKeywords, StatsTypeBitField) {
    struct Case { const wchar_t* keyword; bool integer; bool circular; LONG bits; };
    // The totals are sums of single-bit values: MIN_MAX_MEAN is 4 + 8 + 32 = 44, and the float
    // default 5052 is 0x13BC. An unknown, empty or unsuitable keyword falls back to a default
    // chosen from the two flags, which is why "nonsense" gives 264 for circular data while
    // "MEDIANX" gives 251902 for integers.
    const Case cases[] = {
        {L"majority", false, false, 5052},   // needs integer values: the float default
        {L"MAJORITY", true, false, 2},
        {L"Majority_Percent", false, false, 65536},
        {L"MAJORITY_PERCENT", true, true, 65536},
        {L"ALL", true, false, 251902},
        {L"ALL", true, true, 247114},
        {L"nonsense", false, true, 264},
        {L"", false, false, 5052},
        {L"MEAN", false, true, 8},           // matched keywords ignore the circular flag
        {L"MIN_MAX_MEAN", false, false, 44},
        {L"VARIETY", false, false, 5052},
        {L"minority_value_count_percent", false, false, 163904},
        {L"MEDIANX", true, false, 251902},   // whole match only
    };
    for (const Case& c : cases) {
        // The result restarts at -1, which no row expects, so a call that returns S_OK without
        // writing its output is caught.
        LONG bits = -1;
        ASSERT_EQ(ZonalOpImpl::s_GetStatsTypeBitField(BString(c.keyword), c.integer, c.circular, &bits), S_OK);
        EXPECT_EQ(bits, c.bits) << "keyword " << BString(c.keyword).ToUtf8();
    }
    EXPECT_EQ(ZonalOpImpl::s_GetStatsTypeBitField(BString(L"MEAN"), false, false, nullptr), E_POINTER);

    // The plain lookup knows nothing of the value type and has no default: "variety" gives its own
    // bit, 1024, where the call above turned it into 5052 for float values, and null or empty text
    // gives 0 instead of an error.
    EXPECT_EQ(ZonalOpImpl::s_AsBitField(L"min_max_mean"), 44);
    EXPECT_EQ(ZonalOpImpl::s_AsBitField(L""), 0);
    EXPECT_EQ(ZonalOpImpl::s_AsBitField(nullptr), 0);
    EXPECT_EQ(ZonalOpImpl::s_AsBitField(L"all"), 251902);
    EXPECT_EQ(ZonalOpImpl::s_AsBitField(L"variety"), 1024);
    EXPECT_EQ(ZonalOpImpl::s_AllStats(), 251902);
}

// A single bit maps to its position, so 0x1000 = 2^12 gives 12.
TEST(ZonalOpKeywords, AsEnumAcceptsSingleBitsOnly) {
    EXPECT_EQ(ZonalOpImpl::s_AsEnum(0x1000), 12);
    EXPECT_EQ(ZonalOpImpl::s_AsEnum(0x2), 1);
    EXPECT_EQ(ZonalOpImpl::s_AsEnum(0x20000), 17);
    // 0x6 has two bits and 0 has none. The other three are single bits, at positions 11, 0 and 13,
    // which are absent from the full set 251902 (bits 1 to 10, 12 and 14 to 17), so being a power
    // of two is not enough.
    for (LONG bad : {0x800, 0x6, 0, 0x1, 0x2000}) {
        try {
            ZonalOpImpl::s_AsEnum(bad);
            ADD_FAILURE() << "no throw for " << bad;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "ZonalOpImpl::s_AsEnum");
        }
    }
}

// A rejected negative index must leave the stored one alone: the zone slice is still 3 after -1 is
// refused, and the output slice is still 0 after -5.
TEST(ZonalOpOptions, SliceIndexesAndDefaults) {
    ZonalOpImpl op(0x8);
    EXPECT_EQ(op.putZoneSliceIndex(3), S_OK);
    EXPECT_EQ(op.putZoneSliceIndex(-1), E_INVALIDARG);
    EXPECT_EQ(op.Record().zoneSliceIndex, 3);
    EXPECT_EQ(op.putValueSliceIndex(0), S_OK);
    EXPECT_EQ(op.putOutputSliceIndex(-5), E_INVALIDARG);
    EXPECT_EQ(op.Record().outputSliceIndex, 0);
    EXPECT_EQ(op.ZoneCount(), 0);
    EXPECT_TRUE(op.IsExact());
    EXPECT_TRUE(op.Record().ignoreNoData);
    EXPECT_EQ(op.Record().overlapPolicy, 1);
    EXPECT_EQ(op.Record().statisticBits, 0x8);
    // This is a non-null marker and not a real object, so it must not be dereferenced or released.
    IPropertySet* values = reinterpret_cast<IPropertySet*>(1);
    EXPECT_EQ(op.getMultidimensionalTableValues(&values), E_FAIL);
    EXPECT_EQ(op.getMultidimensionalTableValues(nullptr), E_POINTER);
}

// Accumulators of a linear run filled from the given zones' values.
ZonalOpImpl LinearRun(const std::vector<std::vector<double>>& zones, LONG bits, bool integerValues) {
    // Goes around the raster scan and leaves the operation ready for ComputeZonalStats2.
    // Accumulators and validity bits share one index per zone, and an empty inner vector gives a
    // zone that is valid but has no values.
    ZonalOpImpl op(bits);
    ZonalOpRecord& r = op.Record();
    r.integerValues = integerValues;
    // The error bound of 1e-6 is far below one rank for the small samples used here, so quantiles
    // can be compared for equality.
    r.linearAccumulators.assign(zones.size(), ZoneAccumulator(1e-6));
    r.zoneValid.assign(zones.size(), true);
    for (size_t z = 0; z < zones.size(); ++z)
        for (double v : zones[z]) r.linearAccumulators[z].Add(v);
    return op;
}

// Nearest-rank and interpolated quantiles by their own definition, on sorted values.
double NearestRank(std::vector<double> v, double p) {
    // Sorting works on the by-value copy, so the caller's order survives. The sample must not be
    // empty and p must lie in 0..1.
    std::sort(v.begin(), v.end());
    // The rank x counts from 1, and ceil(x - 0.5) rounds an exact half down. For 1, 2, 4, 7, 7, 9
    // and p = 0.5, x is 3.5, the rank becomes 3 and the answer is 4.
    const double x = p * (v.size() - 1) + 1;
    return v[static_cast<size_t>(std::ceil(x - 0.5)) - 1];
}
double Interpolated(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const double x = p * (v.size() - 1) + 1;
    const size_t lo = static_cast<size_t>(std::floor(x)), hi = static_cast<size_t>(std::ceil(x));
    return (1 - (x - lo)) * v[lo - 1] + (x - lo) * v[hi - 1];
}

TEST(ZonalStats2, LinearZonesAgainstBruteForce) {
    const std::vector<std::vector<double>> zones{{4, 1, 7, 7, 2, 9}, {5}, {}, {3, 3, 8, 8}};
    for (const bool interpolate : {false, true}) {
        ZonalOpImpl op = LinearRun(zones, 251902, true);
        // The list is unsorted and repeats 90 on purpose: results must come back one per request
        // and in request order, not sorted or merged.
        op.putPercentileValues({90, 50, 10, 90});
        op.putInterpolatePercentiles(interpolate);
        // Zone 1 does hold a value, 5, so its untouched defaults below show that the validity bit
        // alone is enough to skip a zone. Zone 2 is the opposite case, valid but empty.
        op.Record().zoneValid.clear(1);
        ASSERT_EQ(op.ComputeZonalStats2(), S_OK);
        ASSERT_EQ(op.ZoneCount(), 4);
        const auto& stats = op.Record().zoneStats;
        // Invalid and empty zones keep the defaults.
        for (size_t z : {1u, 2u}) {
            EXPECT_EQ(stats[z].count, 0u);
            // The defaults are an inverted range, so taking the minimum and maximum over several
            // zones is not disturbed by a zone without statistics.
            EXPECT_EQ(stats[z].min, DBL_MAX);
            EXPECT_EQ(stats[z].max, -DBL_MAX);
        }
        for (size_t z : {0u, 3u}) {
            const auto& v = zones[z];
            const ZoneStatsRecord& s = stats[z];
            double sum = 0;
            for (double x : v) sum += x;
            const double mean = sum / v.size();
            // The squared deviations are divided by the number of values and not by one less, so
            // the expected spread is the population standard deviation.
            double m2 = 0;
            for (double x : v) m2 += (x - mean) * (x - mean);
            EXPECT_EQ(s.count, v.size());
            EXPECT_EQ(s.min, *std::min_element(v.begin(), v.end()));
            EXPECT_EQ(s.max, *std::max_element(v.begin(), v.end()));
            EXPECT_EQ(s.sum, sum);
            EXPECT_NEAR(s.mean, mean, 1e-12 * mean);
            EXPECT_NEAR(s.std, std::sqrt(m2 / v.size()), 1e-12 * s.std);
            // Both helpers take fractions, while the operation was given percents, hence 0.9 here
            // for the 90 above.
            auto q = interpolate ? Interpolated : NearestRank;
            EXPECT_EQ(s.median, q(v, 0.5));
            ASSERT_EQ(s.percentileValues.size(), 4u);
            EXPECT_EQ(s.percentileValues[0], q(v, 0.9));
            EXPECT_EQ(s.percentileValues[1], s.median);
            EXPECT_EQ(s.percentileValues[2], q(v, 0.1));
            EXPECT_EQ(s.percentileValues[3], s.percentileValues[0]);
        }
        // Zone 0: 7 twice, the rest once; the smallest value wins ties.
        EXPECT_EQ(stats[0].majority, 7);
        EXPECT_EQ(stats[0].majorityCount, 2u);
        EXPECT_EQ(stats[0].minority, 1);
        EXPECT_EQ(stats[0].variety, 5);
        EXPECT_EQ(stats[3].majority, 3);
        // In zone 3 the values 3 and 8 both occur twice; the tie goes to 3, with 2 of 4 values, or
        // 50 percent.
        EXPECT_EQ(stats[3].majorityPercent, 50.0f);
        EXPECT_TRUE(op.IsExact());
        // Only this later step turns zone 2 invalid; ComputeZonalStats2 left its bit set although
        // it had no values.
        op.MarkEmptyZonesInvalid();
        EXPECT_TRUE(op.Record().zoneValid.test(0));
        EXPECT_FALSE(op.Record().zoneValid.test(2));
    }
}

TEST(ZonalStats2, SumsAndPercents) {
    // Integer rasters round the sum half away from zero; float ones keep count x mean.
    ZonalOpImpl integer = LinearRun({{1, 1.5}, {-1, -1.5}}, 0x200, true);
    // Two values with mean 1.25 give 2.5, which becomes 3 here; the negative zone mirrors it, with
    // -2.5 becoming -3.
    ASSERT_EQ(integer.ComputeZonalStats2(), S_OK);
    EXPECT_EQ(integer.Record().zoneStats[0].sum, 3.0);
    EXPECT_EQ(integer.Record().zoneStats[1].sum, -3.0);
    ZonalOpImpl floating = LinearRun({{1, 1.5}}, 0x200, false);
    ASSERT_EQ(floating.ComputeZonalStats2(), S_OK);
    EXPECT_EQ(floating.Record().zoneStats[0].sum, 2.5);

    struct Case { std::vector<double> values; float majorityPercent; };
    // Percents keep four decimals and are rounded in float arithmetic. One third times 1000000
    // rounds to 333333, and dividing by 10000 gives 33.3333. Equality is tested, so the expected
    // values repeat the same float steps; another order of operations could differ in the last
    // bit. In the last row all eight values tie, so the share is 1/8 = 12.5.
    const Case cases[] = {
        {{1, 2, 3}, std::round(float(1.0 / 3.0) * 1000000.0f) / 10000.0f},
        {{4, 4, 3}, std::round(float(2.0 / 3.0) * 1000000.0f) / 10000.0f},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 12.5f},
    };
    for (const Case& c : cases) {
        ZonalOpImpl op = LinearRun({c.values}, 0x10000, true);
        ASSERT_EQ(op.ComputeZonalStats2(), S_OK);
        EXPECT_EQ(op.Record().zoneStats[0].majorityPercent, c.majorityPercent);
    }
    // The expected values are themselves computed, so they are checked here against plain
    // decimals.
    EXPECT_NEAR(cases[0].majorityPercent, 33.3333f, 1e-4f);
    EXPECT_NEAR(cases[1].majorityPercent, 66.6667f, 1e-4f);
}

TEST(ZonalStats2, CircularMeanAndSpread) {
    ZonalOpImpl op(0x108);
    ZonalOpRecord& r = op.Record();
    r.circular = true;
    // 360.0 is the length of the full circle, so angles go in and answers come out in degrees.
    r.circularAccumulators.assign(4, CircularZoneAccumulator(1e-6, 360.0));
    r.zoneValid.assign(4, true);
    for (int i = 0; i < 5; ++i) r.circularAccumulators[0].Add(0);
    // The angles straddle north: the mean direction is about 6.7 degrees, where a plain average
    // would give 126.7.
    for (double a : {350.0, 10.0, 20.0}) r.circularAccumulators[1].Add(a);
    // Directions whose sines and cosines average to exactly zero have no mean direction.
    r.circularAccumulators[2].sinMoments = RunningMoments{2, 0.0, 2.0};
    // Together with the sine moments this describes the directions 90 and 270: sines 1 and -1 have
    // mean 0 and squared deviations 2, and both cosines are 0. The moments are written directly
    // because adding real angles would leave rounding residue, such as a cosine of about 6e-17 at
    // 90 degrees, and the means would not be exactly zero.
    r.circularAccumulators[2].cosMoments = RunningMoments{2, 0.0, 0.0};
    ASSERT_EQ(op.ComputeZonalStats2(), S_OK);
    const auto& s = r.zoneStats;
    EXPECT_EQ(s[0].mean, 0.0);
    EXPECT_EQ(s[0].std, 0.0);  // not NaN: the resultant length is clamped to 1
    // Zone 1 against the definition: atan2 of the mean sine and cosine, scaled to degrees.
    double sn = 0, cs = 0;
    for (double a : {350.0, 10.0, 20.0}) { sn += std::sin(a * M_PI / 180) / 3; cs += std::cos(a * M_PI / 180) / 3; }
    double expected = std::atan2(sn, cs);
    // atan2 answers in -pi..pi, while directions are reported from 0 upwards, so negative angles
    // are moved up by a full turn.
    if (expected < 0) expected += 2 * M_PI;
    EXPECT_NEAR(s[1].mean, expected * 180 / M_PI, 1e-9);
    EXPECT_NEAR(s[1].std, std::sqrt(-2 * std::log(std::sqrt(sn * sn + cs * cs))) * 180 / M_PI, 1e-9);
    EXPECT_EQ(s[1].count, 3u);
    // A real direction is not negative, so -1 can stand for "none". The count still reports the
    // two values that were added.
    EXPECT_EQ(s[2].mean, -1.0);
    EXPECT_EQ(s[2].std, -1.0);
    EXPECT_EQ(s[2].count, 2u);
    // The empty valid zone: count 0 and the no-direction answers.
    EXPECT_EQ(s[3].count, 0u);
    EXPECT_EQ(s[3].mean, -1.0);
    EXPECT_EQ(s[3].std, -1.0);
    EXPECT_EQ(s[3].majorityPercent, 0.0f);
}

TEST(ZonalStats2, OneInexactZoneClearsExactness) {
    ZonalOpImpl op(0x10);
    ZonalOpRecord& r = op.Record();
    r.linearAccumulators.assign(3, ZoneAccumulator(1e-6));
    // The loose zone sits between two precise ones, so a flag that merely took the state of the
    // last zone would wrongly end up true. With a bound of 0.2 the 50 values need not all be kept,
    // unlike with 1e-6.
    r.linearAccumulators[1] = ZoneAccumulator(0.2);
    r.zoneValid.assign(3, true);
    for (int i = 0; i < 50; ++i) {
        r.linearAccumulators[0].Add(i);
        r.linearAccumulators[1].Add(i);
        r.linearAccumulators[2].Add(i);
    }
    ASSERT_EQ(op.ComputeZonalStats2(), S_OK);
    EXPECT_FALSE(op.IsExact());
}

TEST(ZonalOpCopy, CopiesCarryTheResults) {
    ZonalOpImpl op = LinearRun({{1, 2, 3}, {4}}, 0x1C, true);
    op.Record().zoneMap = {{10, 0}, {20, 1}};
    op.Record().integerZoneValues = {10, 20};
    ASSERT_EQ(op.ComputeZonalStats2(), S_OK);
    ZonalOpImpl copy(op);
    EXPECT_EQ(copy.ZoneCount(), 2);
    EXPECT_EQ(copy.Record().zoneStats[0].median, 2.0);
    EXPECT_EQ(copy.Record().zoneMap.at(20), 1);
    // The copy owns a record of its own, so later changes to one operation do not reach the other.
    EXPECT_NE(&copy.Record(), &op.Record());

    ZonalOpImpl assigned(0);
    assigned = op;
    EXPECT_EQ(assigned.Record().zoneStats[1].max, 4.0);
    ZonalOpImpl& self = assigned;
    assigned = self;  // self-assignment keeps the record intact
    EXPECT_EQ(assigned.Record().zoneStats[1].max, 4.0);
    EXPECT_EQ(assigned.Record().linearAccumulators.size(), 2u);

    // 77 is a marker: an unknown zone gives S_FALSE and must leave the caller's index unwritten. A
    // null output pointer is an error even when the zone is unknown.
    LONG index = 77;
    EXPECT_EQ(copy.LookupZoneMap(20, &index), S_OK);
    EXPECT_EQ(index, 1);
    index = 77;
    EXPECT_EQ(copy.LookupZoneMap(30, &index), S_FALSE);
    EXPECT_EQ(index, 77);
    EXPECT_EQ(copy.LookupZoneMap(30, nullptr), E_POINTER);
    // The stale entry for 99 stays beside the two zones added from integerZoneValues, making
    // three; each zone value maps to its position in that list, so 10 maps to 0.
    std::unordered_map<LONG, LONG> rebuilt{{99, 5}};
    copy.CreateMapIntegerZoneValues2Index(rebuilt);
    EXPECT_EQ(rebuilt.size(), 3u);  // not cleared first
    EXPECT_EQ(rebuilt.at(10), 0);
}

// A run large enough that its summaries are given back on several threads: releasing one
// operation leaves its copy whole, and the released record holds nothing.
TEST(ZonalOpCopy, ReleasingALargeRunLeavesItsCopyWhole) {
    constexpr size_t kZones = 64, kValues = 66000;  // 4.2 M entries in all, each value distinct
    std::vector<std::vector<double>> zones(kZones);
    // 7919 shares no factor with 66000, so k * 7919 % 66000 visits each number from 0 to 65999
    // once in scattered order, and 0.25 * z shifts the whole zone without creating duplicates
    // inside it.
    for (size_t z = 0; z < kZones; ++z)
        for (size_t k = 0; k < kValues; ++k) zones[z].push_back(static_cast<double>(k * 7919 % kValues) + 0.25 * z);
    ZonalOpImpl op = LinearRun(zones, 0x1C, false);
    ASSERT_EQ(op.ComputeZonalStats2(), S_OK);
    ZonalOpImpl copy(op);
    // Assigning an empty operation drops the large record while the copy is still in use; storage
    // shared between them would show up as damage in the checks below.
    op = ZonalOpImpl(0);
    EXPECT_TRUE(op.Record().linearAccumulators.empty());
    ASSERT_EQ(copy.Record().linearAccumulators.size(), kZones);
    for (size_t z = 0; z < kZones; ++z) {
        QuantileSummary& summary = copy.Record().linearAccumulators[z].summary;
        // At a bound of 1e-6 the permitted error over 66000 values is well under one rank, so no
        // entry may be merged away. That makes the median exact: rank 33000.5 rounds down to
        // 33000, which is 32999 + 0.25 * z.
        ASSERT_EQ(summary.EntryCount(), kValues) << "zone " << z;
        EXPECT_EQ(summary.QueryQuantiles({0.5}).at(0.5), NearestRank(zones[z], 0.5)) << "zone " << z;
    }
}

TEST(ZonalOpPixelType, FollowsTheStatistics) {
    struct Case { LONG bits; bool integer; bool interpolate; double lo, hi; rstPixelType type; VARTYPE noDataType; double noData; };
    // A sum reaching 1e300 exceeds the float range and forces double, while 0x10000 yields a
    // fraction and stays float even for integer input. The 0x10 statistic becomes float when it is
    // interpolated or when the values are float. The expected NoData is the lowest finite value
    // for the floating types and one above the lowest for PT_LONG.
    const Case cases[] = {
        {0x200, false, false, -5, 1e6, PT_FLOAT, VT_R4, -3.4028234663852886e38},
        {0x200, true, false, -5, 1e300, PT_DOUBLE, VT_R8, -1.7976931348623157e308},
        {0x4000, true, false, 0, 10, PT_LONG, VT_I4, -2147483647},
        {0x10000, true, false, 0, 10, PT_FLOAT, VT_R4, -3.4028234663852886e38},
        {0x10, true, true, 0, 10, PT_FLOAT, VT_R4, -3.4028234663852886e38},
        {0x10, false, false, 0, 10, PT_FLOAT, VT_R4, -3.4028234663852886e38},
    };
    for (const Case& c : cases) {
        ZonalOpImpl op(c.bits);
        op.Record().interpolatePercentiles = c.interpolate;
        op.Record().zoneStats.resize(2);
        // The low and high ends are put in different zones and the other fields keep their
        // inverted defaults, so the right type is found only by taking the range over all zones.
        op.Record().zoneStats[0].min = c.lo;
        op.Record().zoneStats[1].max = c.hi;
        rstPixelType type = PT_UNKNOWN;
        Variant noData;
        op.GetPixelTypeAndNoData(c.integer, type, noData);
        EXPECT_EQ(type, c.type) << "bits " << c.bits;
        EXPECT_EQ(noData.vt, c.noDataType) << "bits " << c.bits;
        EXPECT_EQ(noData.AsDouble(), c.noData) << "bits " << c.bits;
    }
    // With no zone records there is no range to examine, and the answer is a byte raster with
    // NoData 255.
    ZonalOpImpl empty(0x8);
    rstPixelType type = PT_UNKNOWN;
    Variant noData;
    empty.GetPixelTypeAndNoData(true, type, noData);
    EXPECT_EQ(type, PT_UCHAR);
    EXPECT_EQ(noData.AsDouble(), 255.0);

    // The integer path types the output from the range: a maximum of 0..200 fits a byte;
    // a variety of up to 300 over values -1..1 does not fit the values' own range.
    ZonalOpImpl maximum(0x4);
    maximum.Record().zoneStats.resize(1);
    maximum.Record().zoneStats[0].min = 0;
    maximum.Record().zoneStats[0].max = 200;
    maximum.GetPixelTypeAndNoData(true, type, noData);
    EXPECT_EQ(type, PT_UCHAR);
    // Any type wide enough for 300 is accepted; what matters is that the type is not chosen from
    // -1..1 alone.
    ZonalOpImpl variety(0x400);
    variety.Record().zoneStats.resize(1);
    variety.Record().zoneStats[0].min = -1;
    variety.Record().zoneStats[0].max = 1;
    variety.Record().zoneStats[0].variety = 300;
    variety.GetPixelTypeAndNoData(true, type, noData);
    EXPECT_TRUE(type == PT_USHORT || type == PT_SHORT || type == PT_LONG) << type;
}

// The factor depends on the request, the thread count and the raster size together. A request of
// 16 on 8 threads gives 1 for 900 cells, 4 for 10^8 and 8 for 4 * 10^8. With -1 the large raster
// gets the 6 threads and the small one gets 4. A zero request or zero threads gives 1, yet a
// request of 2 is honoured for just 5000 cells.
TEST(ZonalParallelFactor, Rules) {
    struct Case { LONG environment; uint32_t threads; int64_t cells; LONG factor; };
    const Case cases[] = {
        {16, 8, 30 * 30, 1},
        {16, 8, 10000LL * 10000, 4},
        {16, 8, 20000LL * 20000, 8},
        {-1, 6, 20000LL * 20000, 6},
        {-1, 6, 100LL * 100, 4},
        {0, 8, 5000, 1},
        {3, 0, 5000, 1},
        {2, 8, 5000, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZonalParallelFactor(c.environment, c.threads, c.cells), c.factor) << c.environment << " " << c.cells;
    EXPECT_EQ(MakeParallelFactorLogText(1), "Zonal Statistics - Parallel Processing Factor value used: 1.0");
    EXPECT_EQ(MakeParallelFactorLogText(12), "Zonal Statistics - Parallel Processing Factor value used: 12.0");
}

TEST(ZonalMemoryRule, LowersTheFactorWhenMemoryIsShort) {
    MEMORYSTATUSEX status{};
    // One task is counted as 249 bytes for each of 1000 zones, 8 for each of two percentiles and
    // 176 more, or 249192 bytes. Four tasks need 996768, and the status reports twice that, so the
    // demand fits exactly when half of the free memory may be used.
    status.ullAvailPhys = 2 * ((249ull * 1000 + 8 * 2 + 176) * 4);  // exactly enough for 4 tasks
    dalk::win::SetMemoryStatusOverride(status);
    LONG factor = 4;
    EXPECT_EQ(ZonalStatsTask::s_LimitParallelFactorByMemory(1000, false, {50, 90}, factor), S_OK);
    EXPECT_EQ(factor, 4);
    factor = 4;
    // With the circular flag set the same memory no longer suffices: the factor drops from 4 to 1
    // and S_FALSE reports the change.
    EXPECT_EQ(ZonalStatsTask::s_LimitParallelFactorByMemory(1000, true, {50, 90}, factor), S_FALSE);
    EXPECT_EQ(factor, 1);
    // A factor of zero is refused as a broken precondition and is not raised to 1.
    factor = 0;
    EXPECT_EQ(ZonalStatsTask::s_LimitParallelFactorByMemory(1000, false, {}, factor), E_UNEXPECTED);
    EXPECT_EQ(factor, 0);
    // The override has to be lifted so that later tests do not see the tiny memory figure. The
    // checks above are EXPECT and not ASSERT, so a failed one still reaches this line.
    dalk::win::SetMemoryStatusOverride(std::nullopt);
}

// Each task gets rows / taskCount rows, rounded down, and the last one also takes the remainder:
// 10 rows over 3 tasks give 3, 3 and 4. With fewer rows than tasks the quotient is 0, so the early
// bands are empty and the last takes all rows. Bands must touch without overlap, or cells would be
// lost or counted twice.
TEST(ZonalTasks, RowBands) {
    struct Case { LONG rows, taskCount; std::vector<std::pair<LONG, LONG>> bands; };
    const Case cases[] = {
        {10, 3, {{0, 3}, {3, 3}, {6, 4}}},
        {7, 2, {{0, 3}, {3, 4}}},
        {2, 4, {{0, 0}, {0, 0}, {0, 0}, {0, 2}}},
    };
    for (const Case& c : cases) {
        for (LONG task = 0; task < c.taskCount; ++task) {
            LONG first = -1, count = -1;
            ZonalTaskRowRange(c.rows, task, c.taskCount, first, count);
            EXPECT_EQ(first, c.bands[task].first) << c.rows << "/" << c.taskCount << " task " << task;
            EXPECT_EQ(count, c.bands[task].second) << c.rows << "/" << c.taskCount << " task " << task;
        }
    }
}

// A plan is a list of levels, each a list of groups of task indexes. The first index of a group
// receives the merge and goes on to the next level, so task 0 ends with the total. An odd count
// makes the last group a triple: for 5 tasks, {0, 1} and {2, 3, 4} are followed by {0, 2}. A
// single task needs no merge and gives an empty plan.
TEST(ZonalTasks, MergePlanUsesPairsAndOneTriple) {
    using Plan = ZonalMergePlan;
    EXPECT_EQ(MakeZonalMergePlan(1), Plan{});
    EXPECT_EQ(MakeZonalMergePlan(2), (Plan{{{0, 1}}}));
    EXPECT_EQ(MakeZonalMergePlan(3), (Plan{{{0, 1, 2}}}));
    EXPECT_EQ(MakeZonalMergePlan(4), (Plan{{{0, 1}, {2, 3}}, {{0, 2}}}));
    EXPECT_EQ(MakeZonalMergePlan(5), (Plan{{{0, 1}, {2, 3, 4}}, {{0, 2}}}));
}

TEST(ZonalTasks, ZoneRangeMergeEqualsTheWholeTaskMerge) {
    // Five tasks of 70 zones (three bit words) merged by zone ranges agree with the
    // level-by-level merge of whole tasks, bits included.
    ZoneMap map;
    auto makeTasks = [&] {
        std::vector<std::shared_ptr<ZonalStatsTask>> tasks;
        for (LONG t = 0; t < 5; ++t) {
            tasks.push_back(std::make_shared<ZonalStatsTask>(t, false, false, 70, &map, std::vector<double>{}, 1e-6, 0.0));
            // Each zone gets one to four values that vary with the task: zone 3 in task 2 has (3 +
            // 2) % 4 = 1, so it receives 32 and 33. Uneven counts make the merged moments depend
            // on the merge order.
            for (size_t z = 0; z < 70; ++z)
                for (int k = 0; k <= int((z + t) % 4); ++k) tasks[t]->linearAccumulators[z].Add(double(z * 10 + t + k));
            // The five cleared bits are 0, 17, 34, 51 and 68, so each of the three bit words has
            // at least one to carry over.
            tasks[t]->zoneValid.clear((t * 17) % 70);
        }
        return tasks;
    };
    // Merging overwrites the first member of a group, so the two methods need separate but
    // identical sets of tasks.
    auto byTask = makeTasks(), byZone = makeTasks();
    IPBZonalTask::Dummy dummy;
    const volatile LONG stop = 0;
    // Execute takes the stop flag through a pointer; the flag stays 0 here, so the runs go to
    // their end.
    const volatile LONG* volatile stopPtr = &stop;
    const ZonalMergePlan plan = MakeZonalMergePlan(5);
    // Levels must run in order, because a later level reads what the earlier ones left in the
    // first members.
    for (const auto& level : plan) {
        for (const auto& group : level) {
            ZonalAccumulateStatsTask merge(false);
            for (size_t member : group) merge.group.push_back(byTask[member]);
            ASSERT_EQ(merge.Execute(dummy, stopPtr), 0);
        }
    }
    // The ranges begin on multiples of 32, so no two of them write to the same validity word; this
    // is what lets such ranges be merged at the same time.
    for (auto [begin, end] : {std::pair<size_t, size_t>{0, 32}, {32, 64}, {64, 70}}) {
        ZonalMergeZonesTask merge(&byZone, &plan, begin, end, false);
        ASSERT_EQ(merge.Execute(dummy, stopPtr), 0);
    }
    EXPECT_EQ(byZone[0]->zoneValid, byTask[0]->zoneValid);
    for (size_t z = 0; z < 70; ++z) {
        auto& a = byZone[0]->linearAccumulators[z];
        auto& b = byTask[0]->linearAccumulators[z];
        EXPECT_EQ(a.moments.count, b.moments.count);
        // Floating-point merging is not associative, so exact equality holds only if the range
        // merge follows the same plan order for each zone.
        EXPECT_EQ(a.moments.mean, b.moments.mean);
        EXPECT_EQ(a.moments.m2, b.moments.m2);
        EXPECT_EQ(a.summary.EntryCount(), b.summary.EntryCount());
        EXPECT_EQ(a.summary.QueryQuantiles({0.5}), b.summary.QueryQuantiles({0.5}));
    }
}

TEST(ZonalTasks, UnreadableBlockFailsTheTaskWithItsResult) {
    // A block of a pixel type the kernels have no cell type for must not be dropped silently.
    ZoneMap map{{0, 0}};
    ZonalStatsTask task(0, true, false, 1, &map, {}, 1e-6, 0.0);
    // There is one byte for each of the 16 cells, enough for the PT_UCHAR plane only. The
    // PT_LONGLONG plane must therefore be refused by its type, before a cell is read. The two mask
    // bytes mark all 16 cells valid.
    const std::vector<uint8_t> cells(16, 0), valid(2, 0xFF);
    task.zonePlane = ZonalPlane{cells.data(), valid.data(), 4, 4, PT_LONGLONG};
    task.valuePlane = ZonalPlane{cells.data(), valid.data(), 4, 4, PT_UCHAR};
    IPBZonalTask::Dummy dummy;
    const volatile LONG stop = 0;
    const volatile LONG* volatile stopPtr = &stop;
    EXPECT_EQ(task.Execute(dummy, stopPtr), -1);
    // Execute does not let the error escape but stores it, so the caller has to rethrow it to
    // learn the HRESULT behind the -1.
    ASSERT_TRUE(task.exception);
    try {
        std::rethrow_exception(task.exception);
    } catch (const ZonalTaskException& e) {
        EXPECT_EQ(e.hr, E_INVALIDARG);
    }
}

TEST(ZonalTasks, MergeLeavesAnotherApartmentBalanced) {
    // On a thread already in a multithreaded apartment the merge's own apartment request
    // fails; it must not uninitialise the thread's apartment then.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // A failed CoInitializeEx must not be paired with CoUninitialize; if the merge did that, this
    // count would be one lower afterwards.
    const int before = dalk::com::ApartmentInitCount();
    ZoneMap map;
    auto a = std::make_shared<ZonalStatsTask>(0, true, false, 1, &map, std::vector<double>{}, 1e-6, 0.0);
    auto b = std::make_shared<ZonalStatsTask>(1, true, false, 1, &map, std::vector<double>{}, 1e-6, 0.0);
    ZonalAccumulateStatsTask merge(false);
    merge.group = {a, b};
    IPBZonalTask::Dummy dummy;
    const volatile LONG stop = 0;
    const volatile LONG* volatile stopPtr = &stop;
    EXPECT_EQ(merge.Execute(dummy, stopPtr), 0);
    EXPECT_EQ(dalk::com::ApartmentInitCount(), before);
    EXPECT_EQ(dalk::com::ApartmentMode(), static_cast<int>(COINIT_MULTITHREADED));
    // Balances the successful CoInitializeEx at the top, so that the thread is left as it was
    // found.
    CoUninitialize();
}

TEST(ZonalTasks, GroupOfThreeMergesIntoTheFirst) {
    ZoneMap map{{1, 0}, {2, 1}};
    std::vector<std::shared_ptr<ZonalStatsTask>> tasks;
    for (LONG i = 0; i < 3; ++i) tasks.push_back(std::make_shared<ZonalStatsTask>(i, false, false, 2, &map, std::vector<double>{}, 1e-6, 0.0));
    // The three tasks hold 1, 2 and 6 for zone 0, so the first must end with count 3 and mean 3.
    tasks[0]->linearAccumulators[0].Add(1);
    tasks[1]->linearAccumulators[0].Add(2);
    tasks[2]->linearAccumulators[0].Add(6);
    // One member clearing a zone is enough to make it invalid in the result, although the other
    // two still have it set.
    tasks[2]->zoneValid.clear(1);
    ZonalAccumulateStatsTask merge(false);
    merge.group = tasks;
    IPBZonalTask::Dummy dummy;
    const volatile LONG stop = 0;
    const volatile LONG* volatile stopPtr = &stop;
    EXPECT_EQ(merge.Execute(dummy, stopPtr), 0);
    EXPECT_EQ(tasks[0]->linearAccumulators[0].moments.count, 3u);
    EXPECT_EQ(tasks[0]->linearAccumulators[0].moments.mean, 3.0);
    EXPECT_TRUE(tasks[0]->zoneValid.test(0));
    EXPECT_FALSE(tasks[0]->zoneValid.test(1));
    EXPECT_EQ(tasks[1]->linearAccumulators[0].moments.count, 1u);  // members are left as they were

    ZonalAccumulateStatsTask broken(false);
    // A null member is reported through the same channel as other failures: -1 from Execute and
    // the HRESULT in the stored exception.
    broken.group = {tasks[0], nullptr};
    EXPECT_EQ(broken.Execute(dummy, stopPtr), -1);
    try {
        std::rethrow_exception(broken.exception);
    } catch (const ZonalTaskException& e) {
        EXPECT_EQ(e.hr, E_POINTER);
    }
}

}  // namespace
