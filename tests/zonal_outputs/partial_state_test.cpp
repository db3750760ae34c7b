// Saved and merged zonal states: exact stream bytes built here by hand, round trips, damaged
// streams, the merge rules, and two halves of a raster computed apart against a brute-force
// reference of the whole.
#include "zonal/zonal_op.h"
#include "zonal/zonal_partial_state.h"

#include "platform/com/stream.h"
#include "platform/host/host.h"
#include "tests/zonal_outputs/zonal_outputs_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Assembles an expected stream value by value, in the machine's own byte order. Calls can be
// chained because each returns the builder itself.
struct ByteBuilder {
    Bytes bytes;
    // The type decides how many bytes are added: Put(2.0) appends 8, while a count that the stream
    // holds in 64 bits must be given as Put<uint64_t>(3), since a plain 3 would append 4. Only
    // types whose bytes can be copied as they are may be passed.
    template <class T> ByteBuilder& Put(T value) {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        bytes.insert(bytes.end(), p, p + sizeof value);
        return *this;
    }
    // Fixes the width at four bytes, whatever integer type the argument had.
    ByteBuilder& I32(int32_t v) { return Put(v); }
    ByteBuilder& Append(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
};

// These helpers return a value, which rules out ASSERT; a failed creation is reported and a null
// stream returned.
ComPtr<IStream> NewStream() {
    ComPtr<IStream> s;
    EXPECT_EQ(dalk::CreateMemoryStream(s.GetAddressOf()), S_OK);
    return s;
}
ComPtr<IStream> StreamOf(const Bytes& bytes) {
    ComPtr<IStream> s;
    EXPECT_EQ(dalk::CreateMemoryStream(bytes.data(), bytes.size(), s.GetAddressOf()), S_OK);
    return s;
}
// The tests call this straight after saving, without moving the stream's position back first.
Bytes BytesOf(IStream* s) {
    Bytes b;
    EXPECT_EQ(dalk::ReadAllStreamBytes(s, &b), S_OK);
    return b;
}

// The summary's own stream form, from its own writer.
Bytes SummaryBytes(QuantileSummary summary) {
    // The tests place these bytes in their expected streams unread, so they fix where a summary
    // stands in a state but not how it looks inside.
    auto s = NewStream();
    EXPECT_EQ(summary.Save(s.Get()), S_OK);
    return BytesOf(s.Get());
}

void MapOne(ZonalOpRecord& r, int32_t value, int32_t index) { r.zoneMap[value] = index; }

// A linear operation with integer zones 10 and 20 holding the given values.
ZonalOpImpl LinearOp(const std::vector<std::vector<double>>& zoneValues, const std::vector<int32_t>& zoneIds) {
    // Zone z has the same position in the valid bits, accumulators and zone values, and the map
    // leads from its id to z. zoneValues needs a list for each id; an empty list gives a zone that
    // exists but has a count of 0. No raster is involved.
    ZonalOpImpl op(ZonalOpImpl::s_AllStats());
    ZonalOpRecord& r = op.Record();
    r.zoneValid.assign(zoneIds.size(), true);
    r.linearAccumulators.resize(zoneIds.size());
    for (size_t z = 0; z < zoneIds.size(); ++z) {
        MapOne(r, zoneIds[z], static_cast<int32_t>(z));
        r.integerZoneValues.push_back(zoneIds[z]);
        for (double v : zoneValues[z]) r.linearAccumulators[z].Add(v);
    }
    return op;
}

TEST(PartialStateBytes, EmptyOperationIsTwentyFourBytes) {
    ZonalOpImpl op(0);
    op.Record().zoneSource = true;
    op.Record().ignoreNoData = false;
    auto s = NewStream();
    ASSERT_EQ(op.SaveTemp(s.Get()), S_OK);
    // Six numbers of four bytes: zone source, string zones, ignore NoData, an empty map, no valid
    // bits, and the flag for linear accumulators. Flags and counts are written even where there
    // are no zones.
    const Bytes expected = ByteBuilder().I32(1).I32(0).I32(0).I32(0).I32(0).I32(0).bytes;
    EXPECT_EQ(BytesOf(s.Get()), expected);
}

TEST(PartialStateBytes, LinearStateLayout) {
    // 3, 1, 2: mean 2 and m2 2, both exact.
    ZonalOpImpl op = LinearOp({{3.0, 1.0, 2.0}}, {42});
    // The bit is cleared so that the stream must show a 0 there, which tells it apart from the
    // count of 1 just before it.
    op.Record().zoneValid.assign(1, false);
    auto s = NewStream();
    ASSERT_EQ(op.SaveTemp(s.Get()), S_OK);

    QuantileSummary summary(kDefaultSummaryEpsilon);
    // The values go in in the same order as in LinearOp, so that both summaries reach the same
    // state and write the same bytes.
    for (double v : {3.0, 1.0, 2.0}) summary.Insert(v);
    ByteBuilder expected;
    expected.I32(0).I32(0).I32(1);                 // zone source, string zones, ignore NoData
    expected.I32(1).I32(42).I32(0);                // zone map
    expected.I32(1).I32(0);                        // one clear valid bit
    expected.I32(0);                               // linear
    // After the summary come the moments: the count as 64 bits, the mean 2, and the sum of squared
    // deviations 1 + 1 + 0 = 2.
    expected.Append(SummaryBytes(summary)).Put<uint64_t>(3).Put(2.0).Put(2.0);
    // Id 42 is in the stream twice: as a key of the map with index 0, and here in the list ordered
    // by zone.
    expected.I32(42);                              // zone values
    EXPECT_EQ(BytesOf(s.Get()), expected.bytes);
}

TEST(PartialStateBytes, CircularStateLayoutAndStringZones) {
    ZonalOpImpl op(ZonalOpImpl::dalkGeoAnalysisStatsMeanBit);
    ZonalOpRecord& r = op.Record();
    r.circular = true;
    r.stringZones = true;
    r.zoneValid.assign(1, true);
    // With a wrap of 24 the value 6 is a quarter turn, so its sine is 1 and its cosine close to 0.
    r.circularAccumulators.emplace_back(kDefaultSummaryEpsilon, 24.0);
    r.circularAccumulators[0].Add(6.0);
    MapOne(r, 1, 0);
    r.stringZoneValues = {L"ab"};
    auto s = NewStream();
    ASSERT_EQ(op.SaveTemp(s.Get()), S_OK);

    QuantileSummary summary(kDefaultSummaryEpsilon);
    summary.Insert(6.0);
    // The bytes must match exactly, so the cosine's tiny rounding remainder has to come from this
    // same formula and cannot be written as 0.
    const double angle = 6.0 * 6.283185307179586 / 24.0;
    ByteBuilder expected;
    // The three flags, a map with the single entry 1 to 0, one set valid bit, and 1 for circular
    // accumulators.
    expected.I32(0).I32(1).I32(1).I32(1).I32(1).I32(0).I32(1).I32(1).I32(1);
    expected.Append(SummaryBytes(summary)).Put(24.0);
    // The sine moments come before the cosine moments, each as count, mean and squared deviations.
    // A single value has no deviation, hence the 0.0.
    expected.Put<uint64_t>(1).Put(std::sin(angle)).Put(0.0);
    expected.Put<uint64_t>(1).Put(std::cos(angle)).Put(0.0);
    // The string as its UTF-16 units after a count.
    expected.I32(2).Put<uint16_t>('a').Put<uint16_t>('b');
    EXPECT_EQ(BytesOf(s.Get()), expected.bytes);
}

// Min, max, sum, count and variety change with the seed, so mixed up zones are noticed; seed 1
// gives -2.5, 10.25, 101.5, 8 and 6. The fractions are exact in binary, which allows comparison by
// bytes.
ZoneStatsRecord DistinctRecord(int seed) {
    ZoneStatsRecord r;
    r.min = -1.5 - seed;
    r.max = 9.25 + seed;
    r.sum = 100.5 + seed;
    r.count = 7 + seed;
    r.mean = 3.125;
    r.std = 0.75;
    r.median = 2.5;
    r.majority = 4.0;
    r.minority = -1.0;
    r.variety = 5 + seed;
    r.percentileValues = {1.0, 2.0};
    r.majorityCount = 3;
    r.minorityCount = 1;
    r.majorityPercent = 42.5f;
    r.minorityPercent = 14.25f;
    return r;
}

TEST(PartialStateBytes, ResultStreamLayoutAndReservedSize) {
    ZonalOpImpl op(0);
    ZonalOpRecord& r = op.Record();
    for (int z = 0; z < 3; ++z) {
        MapOne(r, 100 + z, z);
        r.zoneStats.push_back(DistinctRecord(z));
    }
    r.zoneValid.assign(3, true);
    // Clearing the middle bit makes the pattern 1, 0, 1, so a shift by one position would show.
    r.zoneValid.clear(1);
    auto s = NewStream();
    ASSERT_EQ(op.SaveTemp2(s.Get()), S_OK);
    const Bytes got = BytesOf(s.Get());
    // The sum is 4 for the map count, 3 * 8 for its entries, 3 * 128 for the record images, 4 for
    // the bit count and 3 * 4 for the bits.
    ASSERT_EQ(got.size(), 428u);

    // Map block first (in the map's own order), then the images, then the bits.
    ByteBuilder expected;
    expected.I32(3);
    // Walks the operation's own map instead of counting upwards, so the expected entries follow
    // whatever order that map has.
    for (const auto& [value, index] : r.zoneMap) expected.I32(value).I32(index);
    for (int z = 0; z < 3; ++z) {
        const ZoneStatsRecord x = DistinctRecord(z);
        expected.Put(x.min).Put(x.max).Put(x.sum).Put(x.count).Put(x.mean).Put(x.std).Put(x.median);
        // The zeros after variety, 28 bytes in all, belong to the image and must be written as
        // zeros, otherwise equal records could give different streams.
        expected.Put(x.majority).Put(x.minority).Put(x.variety).I32(0);
        for (int pad = 0; pad < 6; ++pad) expected.I32(0);
        expected.Put(x.majorityCount).Put(x.minorityCount).Put(x.majorityPercent).Put(x.minorityPercent);
    }
    expected.I32(3).I32(1).I32(0).I32(1);
    EXPECT_EQ(got, expected.bytes);

    ULARGE_INTEGER size{0};
    ASSERT_EQ(op.CalculateSizeForSaveTemp2(&size), S_OK);
    // The size is an upper bound and not the exact length: 8 + 408 + 48 = 464 bytes for a stream
    // of 428. Without zones only the 8 remain.
    EXPECT_EQ(size.QuadPart, 8u + 3 * 136 + 3 * 16);
    ZonalOpImpl empty(0);
    ASSERT_EQ(empty.CalculateSizeForSaveTemp2(&size), S_OK);
    EXPECT_EQ(size.QuadPart, 8u);
    EXPECT_EQ(empty.CalculateSizeForSaveTemp2(nullptr), E_POINTER);

    // Back in: every field but the percentiles, which the image does not carry.
    ZonalOpImpl loaded(0);
    ASSERT_EQ(loaded.LoadTemp2(StreamOf(got).Get()), S_OK);
    const ZonalOpRecord& l = loaded.Record();
    EXPECT_EQ(l.zoneMap, r.zoneMap);
    EXPECT_EQ(l.zoneValid, r.zoneValid);
    ASSERT_EQ(l.zoneStats.size(), 3u);
    for (int z = 0; z < 3; ++z) {
        ZoneStatsRecord want = DistinctRecord(z);
        const ZoneStatsRecord& have = l.zoneStats[z];
        EXPECT_TRUE(have.percentileValues.empty());
        // The percentiles are removed from the expected record too, as the loaded one has to come
        // back without them.
        want.percentileValues.clear();
        uint8_t a[128], b[128];
        zonal_state_stream::WriteRecordImage(want, a);
        zonal_state_stream::WriteRecordImage(have, b);
        // Comparing images covers the fields they hold in one step. The checks after it read some
        // fields directly, so they do not rely on the image writer alone.
        EXPECT_EQ(std::memcmp(a, b, 128), 0) << "zone " << z;
        EXPECT_EQ(have.count, want.count);
        EXPECT_EQ(have.variety, want.variety);
        EXPECT_EQ(have.minorityPercent, want.minorityPercent);
    }
}

// Compares the linear accumulators only. The moments must be equal to the bit, and the summaries
// are compared through their stream form. A failed ASSERT leaves this helper, not the test that
// called it.
void ExpectSameAccumulators(const ZonalOpRecord& a, const ZonalOpRecord& b) {
    ASSERT_EQ(a.linearAccumulators.size(), b.linearAccumulators.size());
    for (size_t z = 0; z < a.linearAccumulators.size(); ++z) {
        ZoneAccumulator x = a.linearAccumulators[z], y = b.linearAccumulators[z];
        EXPECT_EQ(x.moments.count, y.moments.count);
        EXPECT_EQ(x.moments.mean, y.moments.mean);
        EXPECT_EQ(x.moments.m2, y.moments.m2);
        EXPECT_EQ(SummaryBytes(x.summary), SummaryBytes(y.summary));
    }
}

TEST(PartialStateRoundTrip, IntegerAndStringZonesComeBackInZoneOrder) {
    for (bool strings : {false, true}) {
        SCOPED_TRACE(strings ? "string zones" : "integer zones");
        // The ids are neither sorted nor all positive, and the middle zone has no values, so the
        // order and the empty accumulator both have to survive the stream.
        ZonalOpImpl op = LinearOp({{1, 2, 2}, {}, {-5.5}}, {7, -3, 12});
        ZonalOpRecord& r = op.Record();
        r.zoneValid.clear(1);
        if (strings) {
            r.stringZones = true;
            // The empty text and the character outside the 16-bit range are the edge cases: the
            // latter takes two UTF-16 units, so the third name has five units in the stream.
            r.stringZoneValues = {L"north", L"", L"s\u00fcd\U0001F600"};
            // A state uses either the string or the integer list. The loaded integer list is
            // compared with this one and must then be empty.
            r.integerZoneValues.clear();
        }
        auto s = NewStream();
        ASSERT_EQ(op.SaveTemp(s.Get()), S_OK);
        ZonalOpImpl loaded(ZonalOpImpl::s_AllStats());
        // The temporary bytes and stream live until the end of the whole expression, so they
        // outlast the LoadTemp call.
        ASSERT_EQ(loaded.LoadTemp(StreamOf(BytesOf(s.Get())).Get()), S_OK);
        const ZonalOpRecord& l = loaded.Record();
        EXPECT_EQ(l.stringZones, strings);
        EXPECT_EQ(l.zoneMap, r.zoneMap);
        EXPECT_EQ(l.zoneValid, r.zoneValid);
        EXPECT_EQ(l.integerZoneValues, r.integerZoneValues);
        EXPECT_EQ(l.stringZoneValues, r.stringZoneValues);
        ExpectSameAccumulators(l, r);
    }
}

TEST(PartialStateRoundTrip, TableZoneMapWithSeveralValuesPerZone) {
    // Cell values 1 and 2 both name zone 0: the stream still holds one accumulator per zone.
    ZonalOpImpl op = LinearOp({{4.0, 6.0}, {8.0}}, {100, 200});
    ZonalOpRecord& r = op.Record();
    // Replaces the one-to-one map of LinearOp with three cell values for two zones. A reader that
    // took the number of zones from the map would look for a third accumulator.
    r.zoneMap.clear();
    MapOne(r, 1, 0);
    MapOne(r, 2, 0);
    MapOne(r, 3, 1);
    r.zoneSource = true;
    auto s = NewStream();
    ASSERT_EQ(op.SaveTemp(s.Get()), S_OK);
    ZonalOpImpl loaded(ZonalOpImpl::s_AllStats());
    ASSERT_EQ(loaded.LoadTemp(StreamOf(BytesOf(s.Get())).Get()), S_OK);
    EXPECT_EQ(loaded.Record().integerZoneValues, (std::vector<int32_t>{100, 200}));
    ExpectSameAccumulators(loaded.Record(), r);

    // Results are also held per zone and not per map entry, so two records go with the three
    // entries.
    r.zoneStats = {DistinctRecord(0), DistinctRecord(1)};
    auto s2 = NewStream();
    ASSERT_EQ(op.SaveTemp2(s2.Get()), S_OK);
    ZonalOpImpl loaded2(0);
    ASSERT_EQ(loaded2.LoadTemp2(StreamOf(BytesOf(s2.Get())).Get()), S_OK);
    ASSERT_EQ(loaded2.Record().zoneStats.size(), 2u);
    EXPECT_EQ(loaded2.Record().zoneStats[1].count, DistinctRecord(1).count);
    EXPECT_EQ(loaded2.Record().zoneValid.size(), 2u);
}

TEST(PartialStateDamage, TruncatedOrInflatedStreamsFailAndLeaveTheOperationAlone) {
    ZonalOpImpl op = LinearOp({{1, 2, 3}, {9}}, {5, 6});
    op.Record().zoneStats = {DistinctRecord(0), DistinctRecord(1)};
    auto s = NewStream();
    ASSERT_EQ(op.SaveTemp(s.Get()), S_OK);
    const Bytes full = BytesOf(s.Get());
    auto s2 = NewStream();
    ASSERT_EQ(op.SaveTemp2(s2.Get()), S_OK);
    const Bytes full2 = BytesOf(s2.Get());

    // A state with other content than the saved one, so anything a failed load left behind in the
    // target would differ from it.
    ZonalOpImpl before = LinearOp({{50}}, {77});
    // Tries each prefix from no bytes at all up to one byte short, so the cut falls inside each
    // part of the stream at some point.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        ZonalOpImpl target = before;
        const Bytes part(full.begin(), full.begin() + cut);
        ASSERT_TRUE(FAILED(target.LoadTemp(StreamOf(part).Get()))) << "cut at " << cut;
        EXPECT_EQ(target.Record().zoneMap, before.Record().zoneMap);
        EXPECT_EQ(target.Record().integerZoneValues, before.Record().integerZoneValues);
        ExpectSameAccumulators(target.Record(), before.Record());
    }
    for (size_t cut = 0; cut < full2.size(); ++cut) {
        ZonalOpImpl target(0);
        const Bytes part(full2.begin(), full2.begin() + cut);
        ASSERT_TRUE(FAILED(target.LoadTemp2(StreamOf(part).Get()))) << "cut at " << cut;
        EXPECT_TRUE(target.Record().zoneStats.empty());
    }

    // A summary whose values no run can write (here a NaN epsilon) fails the whole state.
    {
        Bytes damaged = full;
        const double epsilon = kDefaultSummaryEpsilon, nan = std::nan("");
        const auto* pattern = reinterpret_cast<const uint8_t*>(&epsilon);
        // Finds the summary's epsilon by its byte pattern, so the test needs no fixed offset into
        // the summary. The first match is overwritten with NaN.
        auto at = std::search(damaged.begin(), damaged.end(), pattern, pattern + 8);
        ASSERT_NE(at, damaged.end());
        std::memcpy(&*at, &nan, 8);
        ZonalOpImpl target = before;
        EXPECT_EQ(target.LoadTemp(StreamOf(damaged).Get()), E_FAIL);
        EXPECT_EQ(target.Record().zoneMap, before.Record().zoneMap);
        ExpectSameAccumulators(target.Record(), before.Record());
    }

    // Counts far beyond the data: refused, not allocated.
    struct Case { const char* what; Bytes bytes; };
    // The streams consist of valid leading numbers up to the damaged one. The first claims
    // 2147483647 map entries of 8 bytes each, about 16 GB, and then ends; the last maps a value to
    // index 1 while stating that there are no zones.
    const std::vector<Case> cases = {
        {"map count", ByteBuilder().I32(0).I32(0).I32(0).I32(0x7FFFFFFF).bytes},
        {"bit count", ByteBuilder().I32(0).I32(0).I32(0).I32(0).I32(0x7FFFFFFF).bytes},
        {"negative bits", ByteBuilder().I32(0).I32(0).I32(0).I32(0).I32(-1).bytes},
        {"zones without data", ByteBuilder().I32(0).I32(0).I32(0).I32(0).I32(3).I32(1).I32(1).I32(1).I32(0).bytes},
        {"index past the zones", ByteBuilder().I32(0).I32(0).I32(0).I32(1).I32(4).I32(1).I32(0).I32(0).bytes},
    };
    for (const Case& c : cases) {
        ZonalOpImpl target(0);
        EXPECT_EQ(target.LoadTemp(StreamOf(c.bytes).Get()), E_FAIL) << c.what;
        EXPECT_TRUE(target.Record().zoneMap.empty()) << c.what;
    }
    ZonalOpImpl target(0);
    // The result stream has no zone count before its records, so an entry with index 8388607
    // implies that many of them. It must be refused because the data for them is not there.
    EXPECT_EQ(target.LoadTemp2(StreamOf(ByteBuilder().I32(1).I32(1).I32(0x7FFFFF).bytes).Get()), E_FAIL);

    // A state that could not be read back is not written.
    ZonalOpImpl uneven = LinearOp({{1}, {2}}, {1, 2});
    // One valid bit for two accumulators: the writer has to notice this before its first byte, as
    // the stream must stay empty.
    uneven.Record().zoneValid.assign(1, true);
    auto refused = NewStream();
    EXPECT_EQ(uneven.SaveTemp(refused.Get()), E_UNEXPECTED);
    EXPECT_TRUE(BytesOf(refused.Get()).empty());
}

TEST(PartialStateDamage, StatesNoRunCouldWriteAreRefused) {
    // Each damage is made on the record and saved as it is; the reader must refuse it and
    // leave the operation as it was. The untouched record loads (the control).
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*damage)(ZonalOpRecord&);
    };
    // The base state has zones 10, 11 and 12 with 3, 1 and 2 values. Each damage breaks one
    // agreement, for example between a moments count and the number of values in the summary. The
    // additional map entry is refused because zoneSource is not set; the table test above sets it
    // and loads two values for one zone.
    const Case cases[] = {
        {"nothing", [](ZonalOpRecord&) {}},
        {"a zone's map index changed", [](ZonalOpRecord& r) { r.zoneMap[11] = 0; }},
        {"a moments count of 10^12", [](ZonalOpRecord& r) { r.linearAccumulators[1].moments.count = 1000000000000ull; }},
        {"a moments count of 0", [](ZonalOpRecord& r) { r.linearAccumulators[0].moments.count = 0; }},
        {"m2 below 0", [](ZonalOpRecord& r) { r.linearAccumulators[2].moments.m2 = -0.5; }},
        {"a NaN mean", [](ZonalOpRecord& r) { r.linearAccumulators[0].moments.mean = std::nan(""); }},
        {"an infinite m2", [](ZonalOpRecord& r) { r.linearAccumulators[0].moments.m2 = HUGE_VAL; }},
        {"a repeated zone value", [](ZonalOpRecord& r) { r.integerZoneValues[2] = r.integerZoneValues[0]; }},
        {"a map entry too many", [](ZonalOpRecord& r) { r.zoneMap[99] = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZonalOpImpl op = LinearOp({{1, 2, 2}, {5}, {3, 4}}, {10, 11, 12});
        c.damage(op.Record());
        auto s = NewStream();
        // Unlike the uneven state in the test before, these records pass the writer, so only the
        // reader can turn them down.
        ASSERT_EQ(op.SaveTemp(s.Get()), S_OK);
        ZonalOpImpl target = LinearOp({{50}}, {77});
        const HRESULT hr = target.LoadTemp(StreamOf(BytesOf(s.Get())).Get());
        // The control case is recognized by its text; comparing the two pointers would not be
        // reliable.
        if (std::string(c.what) == "nothing") {
            EXPECT_EQ(hr, S_OK);
            continue;
        }
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_EQ(target.Record().zoneMap, (ZoneMap{{77, 0}}));
        EXPECT_EQ(target.Record().integerZoneValues, (std::vector<int32_t>{77}));
    }
    // Circular moments must count the summary's values too.
    ZonalOpImpl op(ZonalOpImpl::dalkGeoAnalysisStatsMeanBit);
    ZonalOpRecord& r = op.Record();
    r.circular = true;
    r.zoneValid.assign(1, true);
    r.circularAccumulators.emplace_back(kDefaultSummaryEpsilon, 360.0);
    r.circularAccumulators[0].Add(30.0);
    r.circularAccumulators[0].Add(50.0);
    MapOne(r, 4, 0);
    r.integerZoneValues = {4};
    // Two values were added, so the summary and the sine moments count 2 while the cosine moments
    // now claim 1.
    r.circularAccumulators[0].cosMoments.count = 1;
    auto s = NewStream();
    ASSERT_EQ(op.SaveTemp(s.Get()), S_OK);
    ZonalOpImpl target(ZonalOpImpl::dalkGeoAnalysisStatsMeanBit);
    EXPECT_EQ(target.LoadTemp(StreamOf(BytesOf(s.Get())).Get()), E_FAIL);
}

// Goes through the zone map, so the tests can name a zone by its id whatever index a merge gave
// it. An unknown id throws.
uint64_t CountOf(const ZonalOpImpl& op, int32_t zoneValue) {
    const ZonalOpRecord& r = op.Record();
    return r.linearAccumulators[r.zoneMap.at(zoneValue)].moments.count;
}

TEST(PartialStateAccumulate, ByZoneValue) {
    ZonalOpImpl a = LinearOp({{1, 2}, {10}}, {3, 5});
    // Zones 3 and 5 have swapped indexes compared with the first operation, so a merge by position
    // would mix their values. Zone 7 is new to it.
    ZonalOpImpl b = LinearOp({{20, 30}, {3}, {7, 7, 7}}, {5, 3, 7});
    b.Record().zoneValid.clear(1);  // zone 3 met NoData in the other part
    ASSERT_EQ(a.Accumulate(b), S_OK);
    const ZonalOpRecord& r = a.Record();
    ASSERT_EQ(r.zoneMap.at(7), 2);  // appended with the next index
    EXPECT_EQ(r.integerZoneValues, (std::vector<int32_t>{3, 5, 7}));
    EXPECT_EQ(CountOf(a, 3), 3u);
    EXPECT_EQ(CountOf(a, 5), 3u);
    EXPECT_EQ(CountOf(a, 7), 3u);
    // Zone 5 now holds 10 from one side and 20 and 30 from the other.
    EXPECT_DOUBLE_EQ(r.linearAccumulators[1].moments.mean, 20.0);
    EXPECT_FALSE(r.zoneValid.test(0));  // invalid on either side is invalid
    EXPECT_TRUE(r.zoneValid.test(1));
    EXPECT_TRUE(r.zoneValid.test(2));
    // The other operation is only read.
    EXPECT_EQ(CountOf(b, 5), 2u);

    // With itself: every count doubles.
    ZonalOpImpl self = LinearOp({{1, 2}, {4}}, {1, 2});
    // Source and target are the same object, so the merge must not read values it has already
    // changed. A second pass over merged data would give more than twice the count.
    ASSERT_EQ(self.Accumulate(self), S_OK);
    EXPECT_EQ(CountOf(self, 1), 4u);
    EXPECT_EQ(CountOf(self, 2), 2u);
    EXPECT_EQ(self.Record().zoneMap.size(), 2u);
}

TEST(PartialStateAccumulate, TableZonesAreMergedOnceAndNewCircularZonesKeepTheirWrap) {
    // The other operation names its zone 0 by cell values 8 and 9: one new zone, not two.
    ZonalOpImpl a = LinearOp({{1}}, {1});
    ZonalOpImpl b = LinearOp({{5, 6}}, {80});
    b.Record().zoneMap.clear();
    MapOne(b.Record(), 8, 0);
    MapOne(b.Record(), 9, 0);
    ASSERT_EQ(a.Accumulate(b), S_OK);
    // Zone 1 keeps index 0 and the new zone gets index 1, which both of its cell values must then
    // share.
    ASSERT_EQ(a.Record().linearAccumulators.size(), 2u);
    EXPECT_EQ(a.Record().zoneMap.at(8), 1);
    EXPECT_EQ(a.Record().zoneMap.at(9), 1);
    EXPECT_EQ(CountOf(a, 8), 2u);

    ZonalOpImpl c(ZonalOpImpl::dalkGeoAnalysisStatsMeanBit), d(ZonalOpImpl::dalkGeoAnalysisStatsMeanBit);
    for (ZonalOpImpl* op : {&c, &d}) {
        op->Record().circular = true;
        // The first operation has no zones yet, only its settings, so it has to create the
        // accumulator for zone 4 while merging.
        op->Record().circularWrap = 24.0;
    }
    d.Record().circularAccumulators.emplace_back(kDefaultSummaryEpsilon, 24.0);
    d.Record().circularAccumulators[0].Add(6.0);
    d.Record().zoneValid.assign(1, true);
    d.Record().integerZoneValues = {4};
    MapOne(d.Record(), 4, 0);
    ASSERT_EQ(c.Accumulate(d), S_OK);
    ASSERT_EQ(c.Record().circularAccumulators.size(), 1u);
    EXPECT_EQ(c.Record().circularAccumulators[0].wrap, 24.0);
    // Turns the merged accumulators into zoneStats, which are read next. The value 6 comes back
    // only if angles are converted with a wrap of 24 both ways.
    ASSERT_EQ(c.ComputeZonalStats2(), S_OK);
    EXPECT_NEAR(c.Record().zoneStats[0].mean, 6.0, 1e-12);
}

TEST(PartialStateAccumulate, ByZoneIndexAndRefusals) {
    ZonalOpImpl a = LinearOp({{1}, {2}, {3}}, {1, 2, 3});
    ZonalOpImpl b = LinearOp({{4}, {5}, {6}}, {1, 2, 3});
    // This flag on the receiving operation switches the merge from zone ids to zone indexes; the
    // other operation does not have it set.
    a.Record().zoneSource = true;
    a.Record().zoneValid.clear(0);
    b.Record().zoneValid.clear(2);
    ASSERT_EQ(a.Accumulate(b), S_OK);
    const ZonalOpRecord& r = a.Record();
    // Index 0 was cleared on one side and index 2 on the other, and both must be clear afterwards.
    // Only index 1 was valid in both.
    EXPECT_FALSE(r.zoneValid.test(0));
    EXPECT_TRUE(r.zoneValid.test(1));
    EXPECT_FALSE(r.zoneValid.test(2));
    for (size_t z = 0; z < 3; ++z) EXPECT_EQ(r.linearAccumulators[z].moments.count, 2u);
    EXPECT_DOUBLE_EQ(r.linearAccumulators[1].moments.mean, 3.5);

    ZonalOpImpl smaller = LinearOp({{1}}, {1});
    // Merging by index needs the same number of zones on both sides, here three against one.
    EXPECT_EQ(a.Accumulate(smaller), E_INVALIDARG);
    ZonalOpImpl strings = LinearOp({{1}}, {1});
    strings.Record().stringZones = true;
    ZonalOpImpl plain = LinearOp({{1}}, {1});
    EXPECT_EQ(plain.Accumulate(strings), E_INVALIDARG);
    ZonalOpImpl circular(0);
    circular.Record().circular = true;
    EXPECT_EQ(plain.Accumulate(circular), E_INVALIDARG);
    // After both refusals the receiving operation must still hold just its own value.
    EXPECT_EQ(CountOf(plain, 1), 1u);
}

// ---- two halves computed apart ----------------------------------------------------------

using zonal_outputs_test::AsGeo;
using zonal_outputs_test::MakeRaster;

TEST(PartialStateHalves, SavedHalvesMergeToTheWholeRaster) {
    const LONG w = 40, h = 30;
    const double noData = -9999;
    // The seed is fixed, but the distributions may draw other numbers with another standard
    // library. That does no harm, as the reference is built from the same arrays.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> zoneDist(1, 6);
    std::uniform_int_distribution<int> valueDist(-200, 800);
    // Each half is a raster of full size with NoData in the other half, so both runs can use the
    // same zone raster. Of the 1200 cells, the first 600 belong to the top.
    std::vector<double> zones(w * h), values(w * h), top(w * h, noData), bottom(w * h, noData);
    for (LONG k = 0; k < w * h; ++k) {
        zones[k] = zoneDist(rng);
        // Eighths are exact in binary, and a range from -25 to 100 makes repeated values likely,
        // which the variety check needs.
        values[k] = valueDist(rng) / 8.0;
        (k < w * h / 2 ? top : bottom)[k] = values[k];
    }
    // Zone 6 lives only in the bottom half.
    for (LONG k = 0; k < w * h / 2; ++k)
        if (zones[k] == 6) zones[k] = 5;
    auto zoneDs = MakeRaster(w, h, PT_LONG, zones, noData);

    const std::vector<double> percentiles{25, 75};
    // An ASSERT in this lambda leaves only the lambda. The saved bytes would then stay empty and
    // the load further down would fail.
    auto runHalf = [&](const std::vector<double>& cells, Bytes& saved) {
        auto valueDs = MakeRaster(w, h, PT_DOUBLE, cells, noData);
        ComPtr<IRasterAnalysisEnvironment> env = dalk::host::CreateEnvironment();
        ZonalOpImpl op(AsGeo(valueDs.Get()).Get(), AsGeo(zoneDs.Get()).Get(), env.Get(), true, ZonalOpImpl::s_AllStats(),
                       dalkGPRasterizeOverlapFirst);
        op.putPercentileValues(percentiles);
        // Runs the first stage alone, which fills the accumulators. The state is saved before any
        // final statistic is derived, because accumulators can be merged exactly and finished
        // medians cannot.
        ASSERT_EQ(op.ComputeZonalStats1(nullptr), S_OK);
        auto s = NewStream();
        ASSERT_EQ(op.SaveTemp(s.Get()), S_OK);
        saved = BytesOf(s.Get());
    };
    Bytes topState, bottomState;
    runHalf(top, topState);
    runHalf(bottom, bottomState);

    // A fresh process would construct both with the same settings and load the streams.
    ZonalOpImpl merged(ZonalOpImpl::s_AllStats()), other(ZonalOpImpl::s_AllStats());
    // The percentiles are not part of the saved stream, so they must be set again before the
    // second stage computes them.
    for (ZonalOpImpl* op : {&merged, &other}) op->putPercentileValues(percentiles);
    ASSERT_EQ(merged.LoadTemp(StreamOf(topState).Get()), S_OK);
    ASSERT_EQ(other.LoadTemp(StreamOf(bottomState).Get()), S_OK);
    // The order is fixed: load both states, merge them, and only then run the second stage, which
    // works on the merged accumulators.
    ASSERT_EQ(merged.Accumulate(other), S_OK);
    ASSERT_EQ(merged.ComputeZonalStats2(), S_OK);

    std::map<int32_t, std::vector<double>> reference;
    for (LONG k = 0; k < w * h; ++k) reference[static_cast<int32_t>(zones[k])].push_back(values[k]);
    const ZonalOpRecord& r = merged.Record();
    ASSERT_EQ(r.zoneMap.size(), reference.size());
    for (auto& [zone, v] : reference) {
        SCOPED_TRACE(::testing::Message() << "zone " << zone);
        // Sorting lets the first and last element serve as minimum and maximum, and it is required
        // for the rank function below.
        std::sort(v.begin(), v.end());
        const int32_t index = r.zoneMap.at(zone);
        // In each run one half of the raster was NoData, and that must not have made a zone
        // invalid.
        ASSERT_TRUE(r.zoneValid.test(index));
        const ZoneStatsRecord& s = r.zoneStats[index];
        double sum = 0;
        for (double x : v) sum += x;
        const double mean = sum / v.size();
        double m2 = 0;
        for (double x : v) m2 += (x - mean) * (x - mean);
        // Picks an existing value without interpolation. With 200 values, p = 0.5 gives ceil(99.5
        // + 0.5) = 100 and so the 100th value, the lower of the two middle ones; p = 0.25 gives
        // ceil(50.25) = 51.
        auto rank = [&](double p) { return v[static_cast<size_t>(std::ceil(p * (v.size() - 1) + 1 - 0.5)) - 1]; };
        EXPECT_EQ(s.count, v.size());
        EXPECT_EQ(s.min, v.front());
        EXPECT_EQ(s.max, v.back());
        EXPECT_NEAR(s.mean, mean, 1e-12 * std::max(1.0, std::fabs(mean)));
        // The deviation is that of the population: the squares are divided by the number of
        // values, not by one less.
        EXPECT_NEAR(s.std, std::sqrt(m2 / v.size()), 1e-9);
        // Compared exactly, so the merged summary has to return the very value at that rank and
        // not one near it.
        EXPECT_EQ(s.median, rank(0.5));
        ASSERT_EQ(s.percentileValues.size(), 2u);
        EXPECT_EQ(s.percentileValues[0], rank(0.25));
        EXPECT_EQ(s.percentileValues[1], rank(0.75));
        // A value that occurs in both halves counts once, so the varieties of the halves cannot
        // simply be added.
        EXPECT_EQ(s.variety, static_cast<int32_t>(std::set<double>(v.begin(), v.end()).size()));
    }
}

}  // namespace
