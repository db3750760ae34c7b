/*
 * Checks the step that turns per-code results into per-feature results when zone features overlap.
 * A code stands for the set of features that cover a cell. The record starts with one accumulator
 * per code, and RegroupOverlappingZones rewrites its zone values, zone map, validity bits and
 * accumulators in place, one entry per feature. Each run gets a fresh record from OverlapRun,
 * because the regrouping replaces what it reads.
 */
#include "zonal/zonal_state.h"

#include <gtest/gtest.h>

namespace {

// Codes 0 = {1}, 1 = {2}, 2 = {1, 2}; code 3 lists no feature; code 9 has no cells.
ZonalOpRecord OverlapRun(bool ignoreNoData) {
    ZonalOpRecord r;
    r.ignoreNoData = ignoreNoData;
    r.zoneMap = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    r.integerZoneValues = {0, 1, 2, 3};
    r.zoneValid.assign(4, true);
    r.linearAccumulators.assign(4, ZoneAccumulator(1e-6));
    // Each code's values are ten times those of the code before, so a mean shows which codes went
    // into it.
    const double cells[4][2] = {{1, 2}, {10, 20}, {100, 200}, {1000, 2000}};
    for (int code = 0; code < 4; ++code)
        for (double v : cells[code]) r.linearAccumulators[code].Add(v);
    return r;
}

TEST(OverlappingZones, EachFeatureGetsEveryCodeThatCoversIt) {
    ZonalOpRecord r = OverlapRun(true);
    OverlapCodes codes{{{1.0}, {2.0}, {1.0, 2.0}, {}}, {}};
    ASSERT_EQ(RegroupOverlappingZones(r, codes), S_OK);
    // Code 3 lists no feature, so its 1000 and 2000 reach no zone and four codes shrink to two
    // features.
    EXPECT_EQ(r.integerZoneValues, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(r.zoneMap.size(), 2u);
    EXPECT_EQ(r.zoneMap.at(1), 0);
    EXPECT_EQ(r.zoneMap.at(2), 1);
    ASSERT_EQ(r.linearAccumulators.size(), 2u);
    // Feature 1: cells of codes 0 and 2; feature 2: codes 1 and 2; the shared cells count twice.
    EXPECT_EQ(r.linearAccumulators[0].moments.count, 4u);
    EXPECT_EQ(r.linearAccumulators[0].moments.mean, (1 + 2 + 100 + 200) / 4.0);
    EXPECT_EQ(r.linearAccumulators[1].moments.mean, (10 + 20 + 100 + 200) / 4.0);
    EXPECT_EQ(r.linearAccumulators[1].summary.QueryQuantiles({1.0}).at(1.0), 200.0);
    EXPECT_TRUE(r.stringZoneValues.empty());
}

TEST(OverlappingZones, NoDataInOneCodeInvalidatesItsFeatures) {
    for (const bool ignore : {false, true}) {
        ZonalOpRecord r = OverlapRun(ignore);
        r.zoneValid.clear(1);  // code 1 met a NoData value
        ASSERT_EQ(RegroupOverlappingZones(r, OverlapCodes{{{1.0}, {2.0}, {1.0, 2.0}}, {}}), S_OK);
        EXPECT_TRUE(r.zoneValid.test(0));
        // Feature 2 takes in code 1, so it turns invalid unless NoData is ignored; feature 1 draws
        // on codes 0 and 2 and keeps its bit.
        EXPECT_EQ(r.zoneValid.test(1), ignore);
    }
}

TEST(OverlappingZones, IdsTruncateAndNamesSetTheFieldLength) {
    ZonalOpRecord r = OverlapRun(true);
    r.stringZones = true;
    r.zoneStringLength = 3;
    // Feature ids 3.9 -> 3 and -1.5 -> -1; the name of feature 3 has six characters, one
    // of them two bytes in UTF-8.
    OverlapCodes codes{{{3.9}, {-1.5}, {3.2}}, {L"a", L"", L"caf\u00e9s!"}};
    ASSERT_EQ(RegroupOverlappingZones(r, codes), S_OK);
    // Ids 3.9 and 3.2 meet in one feature 3, which takes the name given with code 2; the zones
    // come out in ascending id order.
    EXPECT_EQ(r.integerZoneValues, (std::vector<int32_t>{-1, 3}));
    EXPECT_EQ(r.stringZoneValues, (std::vector<std::wstring>{L"", L"caf\u00e9s!"}));
    EXPECT_EQ(r.zoneStringLength, 7);
    EXPECT_EQ(r.linearAccumulators[1].moments.count, 4u);  // codes 0 and 2
}

TEST(OverlappingZones, NoFeatureLeavesTheRecordAlone) {
    ZonalOpRecord r = OverlapRun(true);
    EXPECT_EQ(RegroupOverlappingZones(r, OverlapCodes{{{}, {}, {}, {}}, {}}), E_FAIL);
    EXPECT_EQ(r.integerZoneValues.size(), 4u);
    EXPECT_EQ(r.linearAccumulators.size(), 4u);
}

}  // namespace
