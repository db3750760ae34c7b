// The remap engine through NumberRemap and StringRemap: validation, ordering, outputs and
// the NoData output value, lookups, setters, stored arrays, precision and cloning.
#include "tests/filters/remap_fixture.h"

#include "platform/com/safearray.h"
#include "platform/com/stream.h"
#include "platform/com/variant.h"
#include "platform/tolvek/persist.h"
#include "platform/tolvek/stream_io.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

namespace dalk::test {
namespace {

// Both ends belong to the range: the lookup test's reference search accepts low <= v <= high, so
// low == high covers exactly one value.
struct Range {
    double low, high;
};

// The ranges are added in the order listed and each entry's output is its index. The verdict
// applies to the whole list, not to the last range added.
struct ValidationCase {
    const char* name;
    std::vector<Range> ranges;
    bool valid;
};

TEST(RemapValidation, NumericRangePairs) {
    // A shared end point is no overlap, so [1, 5] with [5, 9] passes while [1, 5] with [4, 9]
    // fails. [10, 20] added before [1, 2] passes because the entries are judged in sorted order,
    // not in the order of the calls. The lone [7, 6] shows that each entry is also checked by
    // itself, without a neighbour to compare it with.
    const std::vector<ValidationCase> cases = {
        {"empty", {}, true},
        {"single", {{1, 5}}, true},
        {"touching", {{1, 5}, {5, 9}}, true},
        {"overlapping", {{1, 5}, {4, 9}}, false},
        {"duplicate", {{1, 5}, {1, 5}}, false},
        {"nested", {{1, 8}, {9, 6}}, false},
        {"added out of order", {{10, 20}, {1, 2}}, true},
        // A range with its low end above its high end holds no value.
        {"inverted after another", {{1, 5}, {7, 6}}, false},
        {"inverted alone", {{7, 6}}, false},
        {"single values", {{3, 3}, {4, 4}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto remap = NewNumberRemap();
        // MapRange must return S_OK for overlapping and inverted ranges too. Adding does not
        // reject them; only Validate, called through IsValid, gives the verdict.
        for (size_t i = 0; i < c.ranges.size(); ++i)
            ASSERT_EQ(S_OK, remap->MapRange(c.ranges[i].low, c.ranges[i].high, static_cast<LONG>(i)));
        // IsValid also expects Validate itself to return S_OK, so an invalid list is reported
        // through the flag and not through a failing HRESULT.
        EXPECT_EQ(c.valid, IsValid(remap.Get()));
    }
}

TEST(RemapValidation, StringKeysAreUniqueIgnoringCaseAnywhereInTheList) {
    const std::vector<std::pair<std::vector<const wchar_t*>, bool>> cases = {
        {{L"a", L"b"}, true},
        {{L"a", L"A"}, false},
        {{L"a", L"b", L"A"}, false},  // not neighbours, still the same key
        {{L"Road", L"river", L"ROAD"}, false},
    };
    for (const auto& [keys, valid] : cases) {
        auto remap = NewStringRemap();
        LONG out = 0;
        // A repeated key is accepted here and left for validation, as with the ranges. The outputs
        // 1, 2, 3 differ, so the keys alone make a list invalid.
        for (const wchar_t* key : keys) ASSERT_EQ(S_OK, remap->AddValue(BString(key), ++out));
        EXPECT_EQ(valid, IsValid(remap.Get())) << keys.size();
    }
}

TEST(RemapEngine, EntriesAreReadInSortedOrderWithTheirTexts) {
    auto remap = NewNumberRemap();
    remap->MapRange(10, 20, 1);
    remap->MapRange(1, 2, 2);
    remap->MapRange(0.1, 2.5, 3);  // overlaps, but the texts still come sorted
    remap->MapValue(3, 4);
    auto base = As<IRemap>(remap);
    // The order follows the low ends: 0.1, 1, 3, 10. The single value 3 is written as a range with
    // equal ends, "3 - 3".
    const std::vector<std::wstring> expected = {L"0.1 - 2.5", L"1 - 2", L"3 - 3", L"10 - 20"};
    for (LONG i = 0; i < 4; ++i) {
        BString from, to;
        ASSERT_EQ(S_OK, base->QueryEntry(i, &from, &to));
        EXPECT_EQ(expected[static_cast<size_t>(i)], from.c_str());
    }
    BString from, to;
    // Clearing first means that the list compared below holds only what the failing call posted.
    host::ClearThreadMessages();
    // Four entries have indices 0 to 3, so 4 is the first index past the end.
    EXPECT_TRUE(FAILED(base->QueryEntry(4, &from, &to)));
    EXPECT_EQ(std::vector<int32_t>{10010}, TakeMessageNumbers());
    // Index 0 exists, so the null pointer alone causes this failure, and it has its own message
    // number. The previous TakeMessageNumbers emptied the queue, so 10010 does not appear again.
    EXPECT_TRUE(FAILED(base->QueryEntry(0, nullptr, &to)));
    EXPECT_EQ(std::vector<int32_t>{10152}, TakeMessageNumbers());
}

TEST(RemapEngine, LowestOutputAndNoDataOutputValue) {
    // Outputs 5, 3, 7: lowest 3, NoData output 2 (seen through a NoData key's output).
    auto strings = NewStringRemap();
    strings->AddValue(BString(L"a"), 5);
    strings->AddValue(BString(L"b"), 3);
    strings->AddValue(BString(L"c"), 7);
    strings->MapToNoData(BString(L"d"));
    LONG lowest = 0;
    As<IRemap>(strings)->get_LowestOutput(&lowest);
    EXPECT_EQ(3, lowest);
    BString key;
    LONG out = 0;
    VARIANT_BOOL noData = VARIANT_FALSE;
    // Index 3 is the NoData key "d". QueryMapping fills the output for it as well, with the value
    // that stands for NoData: lowest output 3 - 1 = 2.
    ASSERT_EQ(S_OK, strings->QueryMapping(3, &key, &out, &noData));
    EXPECT_EQ(VARIANT_TRUE, noData);
    EXPECT_EQ(2, out);

    // NoData entries first do not hold the lowest output at its starting 0.
    auto first = NewNumberRemap();
    // This entry has no output of its own. If it counted as 0, the later outputs 5 and 3 could
    // never bring the lowest output up to 3.
    first->MapValueToNoData(1);
    first->MapValue(2, 5);
    first->MapValue(3, 3);
    As<IRemap>(first)->get_LowestOutput(&lowest);
    EXPECT_EQ(3, lowest);

    // An explicit NoData output value stays when entries follow, before or after it.
    auto numbers = NewNumberRemap();
    auto base = As<IRemap>(numbers);
    // The value is set before any entry exists. Adding outputs 4 and -5 afterwards would give a
    // default of -5 - 1 = -6, which must not replace -9999.
    base->put_NoDataValue(-9999);
    numbers->MapValue(1, 4);
    numbers->MapValue(2, -5);
    VARIANT_BOOL isSet = VARIANT_FALSE;
    LONG value = 0;
    base->get_NoDataValue(&isSet, &value);
    EXPECT_EQ(VARIANT_TRUE, isSet);
    EXPECT_EQ(-9999, value);
    // Reset goes back to lowest - 1 and unmarks it.
    As<IRemapPrivate>(numbers)->ResetNoDataValue();
    base->get_NoDataValue(&isSet, &value);
    EXPECT_EQ(VARIANT_FALSE, isSet);
    // While the value is unmarked the getter reports 0, not the computed default, so callers have
    // to look at isSet before they use the value.
    EXPECT_EQ(0, value);
}

TEST(RemapEngine, MappingANumberToNoDataMarksItsOwnEntry) {
    auto remap = NewNumberRemap();
    remap->MapValue(5, 1);
    remap->MapValue(6, 2);
    // 5 already has an entry with output 1. That entry is turned into NoData in place, so the list
    // stays free of a duplicate that would make it invalid.
    ASSERT_EQ(S_OK, remap->MapValueToNoData(5));
    ASSERT_EQ(S_OK, remap->MapValueToNoData(8));  // no entry yet: one is added
    // NumberEntry's comparison ignores the output of NoData entries, so the zeros given for 5 and
    // 8 are placeholders and are not checked.
    EXPECT_EQ((std::vector<NumberEntry>{{5, 5, 0, true}, {6, 6, 2, false}, {8, 8, 0, true}}), EntriesOf(remap.Get()));
    EXPECT_TRUE(IsValid(remap.Get()));
    LONG out = 0;
    VARIANT_BOOL noData = VARIANT_FALSE;
    EXPECT_EQ(S_OK, remap->Lookup(5, &out, &noData));
    EXPECT_EQ(VARIANT_TRUE, noData);
    // A range inside an existing one marks that one.
    remap->MapRange(10, 20, 3);
    remap->MapRangeToNoData(12, 14);
    // The whole range 10 to 20 becomes NoData, not just 12 to 14, and it is not split. It has the
    // highest low end, so back() finds it, and would find something else if a new entry for 12 to
    // 14 had been sorted after it.
    EXPECT_EQ((NumberEntry{10, 20, 0, true}), EntriesOf(remap.Get()).back());
}

TEST(RemapEngine, LookupFindsTheFirstCoveringEntryInSortedOrder) {
    // Ranges added in a scrambled order, some touching, some single values; the reference is
    // a brute-force search over the ranges as added.
    std::vector<std::pair<Range, LONG>> ranges;
    // A fixed seed with unsigned wrap-around arithmetic gives the same ranges on every run and
    // platform, so a failure can be repeated.
    uint32_t state = 12345;
    // The comma operator first advances the state and then returns a number from 0 to 4 taken from
    // its upper bits.
    auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) % 5; };
    double at = -20.0;
    for (LONG out = 1; out <= 40; ++out) {
        double width = static_cast<double>(next());  // 0: a single value
        ranges.push_back({{at, at + width}, out});
        // Touching or with a gap; a single value never touches the next range, whose low end
        // would then tie with it.
        at += width + (width > 0 && next() % 2 == 0 ? 0.0 : 1.5);
    }
    std::vector<size_t> order(ranges.size());
    // 17 and 40 have no common factor, so i * 17 % 40 takes each index once: 0, 17, 34, 11 and so
    // on. If the number of ranges changes, it must stay free of the factor 17, or some ranges
    // would be left out and others added twice.
    for (size_t i = 0; i < order.size(); ++i) order[i] = (i * 17) % order.size();

    // The lambda captures by reference, so the second call sees the ranges and indices appended
    // after the first. A failing ASSERT inside it leaves only the lambda, not the test.
    auto check = [&](bool valid) {
        auto remap = NewNumberRemap();
        for (size_t i : order) remap->MapRange(ranges[i].first.low, ranges[i].first.high, ranges[i].second);
        ASSERT_EQ(valid, IsValid(remap.Get()));
        // The 0.25 step lands exactly on every generated bound and also between them, and the
        // probes start below the first range and end above the last one.
        for (double v = -22.0; v <= at + 2.0; v += 0.25) {
            std::optional<std::pair<double, LONG>> expected;
            // The reference keeps the covering range with the smallest low end. Where two ranges
            // touch, the value they share therefore belongs to the lower one. Low ends must be
            // distinct, since a tie would be settled by the order of adding.
            for (const auto& [range, out] : ranges)
                if (range.low <= v && v <= range.high && (!expected || range.low < expected->first))
                    expected = std::make_pair(range.low, out);
            // A miss returns S_FALSE, which is a success code, and leaves the output alone. The
            // odd starting value shows whether Lookup wrote to it.
            LONG out = -777;
            VARIANT_BOOL noData = VARIANT_TRUE;
            HRESULT hr = remap->Lookup(v, &out, &noData);
            if (!expected) {
                EXPECT_EQ(S_FALSE, hr) << v;
                EXPECT_EQ(-777, out) << v;
            } else {
                EXPECT_EQ(S_OK, hr) << v;
                EXPECT_EQ(expected->second, out) << v;
                EXPECT_EQ(VARIANT_FALSE, noData);
            }
        }
    };
    check(true);
    // Overlapping ranges make the list invalid; lookups still search it in sorted order.
    ranges.push_back({{-3.1, 7.25}, 101});
    ranges.push_back({{0.55, 2.0}, 102});
    // The second extra range is added before the first, so these two also arrive out of sorted
    // order.
    order.push_back(ranges.size() - 1);
    order.push_back(ranges.size() - 2);
    check(false);
}

TEST(RemapEngine, StringLookupTrimsAndIgnoresCase) {
    auto remap = NewStringRemap();
    // The key "nodata" gives S_OK although nothing is stored; the count of 2 below covers only
    // "Forest" and "water".
    EXPECT_EQ(S_OK, remap->AddValue(BString(L"nodata"), 9));  // ignored
    remap->AddValue(BString(L"Forest"), 4);
    remap->MapToNoData(BString(L"water"));
    LONG count = 0;
    As<IRemap>(remap)->get_Count(&count);
    EXPECT_EQ(2, count);
    LONG out = 0;
    VARIANT_BOOL noData = VARIANT_TRUE;
    EXPECT_EQ(S_OK, remap->Lookup(BString(L"  fOREST \t"), &out, &noData));
    EXPECT_EQ(4, out);
    EXPECT_EQ(VARIANT_FALSE, noData);
    EXPECT_EQ(S_OK, remap->Lookup(BString(L"WATER"), &out, &noData));
    EXPECT_EQ(VARIANT_TRUE, noData);
    EXPECT_EQ(S_FALSE, remap->Lookup(BString(L"rock"), &out, &noData));
}

TEST(RemapEngine, SettersAndTheirMessages) {
    auto remap = NewNumberRemap();
    remap->MapRange(1, 5, 1);
    auto priv = As<IRemapPrivate>(remap);
    host::ClearThreadMessages();
    // PutRangeTo finds its entry by its bounds and PutEntryTo by its index. Neither 6 to 7 nor
    // index 1 exists, and each call posts its own message, in call order.
    EXPECT_TRUE(FAILED(priv->PutRangeTo(6, 7, BString(L"3"))));
    EXPECT_TRUE(FAILED(priv->PutEntryTo(1, BString(L"3"))));
    EXPECT_EQ((std::vector<int32_t>{10474, 10010}), TakeMessageNumbers());
    EXPECT_EQ(E_NOTIMPL, priv->PutKeyTo(BString(L"a"), BString(L"1")));

    // The text "_nodata" in place of a number turns the entry into NoData.
    ASSERT_EQ(S_OK, priv->PutEntryTo(0, BString(L"_nodata")));
    VARIANT_BOOL hasNoData = VARIANT_FALSE;
    As<IRemap>(remap)->get_HasNoDataOutput(&hasNoData);
    EXPECT_EQ(VARIANT_TRUE, hasNoData);
    // Moving the entry from 1 to 5 over to 10 to 12 keeps its NoData mark. The range 2 to 3 added
    // next sorts before it, so the NoData entry is then at index 1, the one deleted below.
    ASSERT_EQ(S_OK, priv->PutEntryRange(0, 10, 12));
    remap->MapRange(2, 3, 7);
    EXPECT_EQ((std::vector<NumberEntry>{{2, 3, 7, false}, {10, 12, 0, true}}), EntriesOf(remap.Get()));
    ASSERT_EQ(S_OK, As<IRemap>(remap)->DeleteEntry(1));
    // The flag follows the remaining entries: once the only NoData entry is gone it is false
    // again.
    As<IRemap>(remap)->get_HasNoDataOutput(&hasNoData);
    EXPECT_EQ(VARIANT_FALSE, hasNoData);

    auto strings = NewStringRemap();
    auto stringPriv = As<IRemapPrivate>(strings);
    EXPECT_EQ(E_NOTIMPL, stringPriv->PutRangeTo(1, 2, BString(L"1")));
    VARIANT a, b;
    EXPECT_EQ(E_NOTIMPL, stringPriv->GetVariantArrays(&a, &b));
    strings->AddValue(BString(L"x"), 1);
    // The key is matched trimmed and without regard to case, so " X " changes the existing "x".
    EXPECT_EQ(S_OK, stringPriv->PutKeyTo(BString(L" X "), BString(L"_NODATA")));
    LONG out = 0;
    VARIANT_BOOL noData = VARIANT_FALSE;
    strings->Lookup(BString(L"x"), &out, &noData);
    EXPECT_EQ(VARIANT_TRUE, noData);
}

TEST(RemapEngine, OutputRangeAndPrecision) {
    auto remap = NewNumberRemap();
    auto priv = As<IRemapPrivate>(remap);
    LONG lo = 0, hi = 0;
    // With no entries both ends are -1.
    priv->GetOutputRange(&lo, &hi);
    EXPECT_EQ(-1, lo);
    EXPECT_EQ(-1, hi);
    remap->MapValue(1, 5);
    remap->MapValue(2, -2);
    remap->MapValueToNoData(3);
    // Without an explicit NoData value the NoData entry for 3 does not widen the range, which
    // stays at the real outputs -2 to 5. Once -9999 is set, it counts as the low end.
    priv->GetOutputRange(&lo, &hi);
    EXPECT_EQ(-2, lo);
    EXPECT_EQ(5, hi);
    As<IRemap>(remap)->put_NoDataValue(-9999);
    priv->GetOutputRange(&lo, &hi);
    EXPECT_EQ(-9999, lo);
    EXPECT_EQ(5, hi);

    LONG digits = 0;
    priv->get_Precision(&digits);
    EXPECT_EQ(6, digits);
    // A precision above 9 is accepted but stored as 9, while a negative one is refused and leaves
    // the stored 9 in place.
    EXPECT_EQ(S_OK, priv->put_Precision(12));
    priv->get_Precision(&digits);
    EXPECT_EQ(9, digits);
    EXPECT_EQ(E_INVALIDARG, priv->put_Precision(-1));
    priv->get_Precision(&digits);
    EXPECT_EQ(9, digits);
}

VariantHolder DoubleVector(std::initializer_list<double> values) {
    VariantHolder v;
    v.vt = VT_ARRAY | VT_R8;
    v.parray = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(values.size()));
    LONG i = 0;
    for (double value : values) {
        // SafeArrayPutElement takes the index by address, and for VT_R8 a pointer to the value,
        // which it copies into the array.
        SafeArrayPutElement(v.parray, &i, &value);
        ++i;
    }
    return v;
}

TEST(RemapEngine, StoredArraysComeBackWhateverTheirLowerBound) {
    auto priv = As<IRemapPrivate>(NewNumberRemap());
    VariantHolder first;
    first.vt = VT_ARRAY | VT_I4;
    first.parray = SafeArrayCreateVector(VT_I4, 1, 3);  // indices 1 to 3
    VariantHolder text(L"not an array");
    VariantHolder none;
    none.vt = VT_NULL;
    // VT_NULL stands for "no array" and is accepted in either position.
    ASSERT_EQ(S_OK, priv->PutVariantArrays(first, none));
    VariantHolder a, b;
    ASSERT_EQ(S_OK, priv->GetVariantArrays(&a, &b));
    EXPECT_EQ(VT_ARRAY | VT_I4, a.vt);
    EXPECT_EQ(VT_NULL, b.vt);
    // Something that is no array is not kept.
    EXPECT_EQ(E_INVALIDARG, priv->PutVariantArrays(text, first));
    VariantHolder c, d;  // out VARIANTs come in empty
    ASSERT_EQ(S_OK, priv->GetVariantArrays(&c, &d));
    EXPECT_EQ(VT_NULL, c.vt);
    EXPECT_EQ(VT_ARRAY | VT_I4, d.vt);
}

// A number remap saved as an object of a stream (as a filter saves its remap) loads back
// equal; a stream that is damaged or cut short changes nothing.
TEST(RemapPersistence, ANumberRemapLoadsBackEqual) {
    auto remap = NewNumberRemap();
    remap->MapRange(1, 5, 10);
    remap->MapRangeToNoData(6, 8);
    remap->MapValue(20, -3);
    As<IRemap>(remap)->put_NoDataValue(-7);
    ComPtr<IStream> stream;
    ASSERT_EQ(S_OK, CreateMemoryStream(&stream));
    ASSERT_EQ(S_OK, SaveObject(stream.Get(), remap.Get()));
    std::vector<uint8_t> bytes;
    ASSERT_EQ(S_OK, ReadAllStreamBytes(stream.Get(), &bytes));

    // The lambda returns a HRESULT, so it can only use EXPECT; ASSERT needs a function returning
    // void. Each load gets a new stream over the given bytes.
    auto load = [](const std::vector<uint8_t>& from, ComPtr<IRemap>& loaded) {
        ComPtr<IStream> s;
        EXPECT_EQ(S_OK, CreateMemoryStream(from.data(), from.size(), &s));
        return LoadObject(s.Get(), uuidof<IRemap>(), loaded.AsVoid());
    };
    ComPtr<IRemap> loaded;
    ASSERT_EQ(S_OK, load(bytes, loaded));
    ASSERT_TRUE(loaded);
    VARIANT_BOOL equal = VARIANT_FALSE;
    EXPECT_EQ(S_OK, As<IClone>(remap)->IsEqual(As<IClone>(loaded).Get(), &equal));
    EXPECT_EQ(VARIANT_TRUE, equal);
    // IsEqual is the remap's own judgement. Reading the entries back through QueryMapping checks
    // the result independently of it.
    EXPECT_EQ(EntriesOf(remap.Get()), EntriesOf(As<INumberRemap>(loaded).Get()));

    // The entry count follows the class id (16 bytes) and the version (2).
    auto damaged = [&](size_t at, std::vector<uint8_t> value) {
        std::vector<uint8_t> copy = bytes;
        std::copy(value.begin(), value.end(), copy.begin() + std::ptrdiff_t(at));
        return copy;
    };
    auto bytesOf = [](auto value) {
        std::vector<uint8_t> out(sizeof value);
        std::memcpy(out.data(), &value, sizeof value);
        return out;
    };
    const std::vector<std::vector<uint8_t>> bad = {
        damaged(18, bytesOf(int32_t(300000000))),   // more entries than the stream holds
        damaged(22, bytesOf(std::nan(""))),         // a bound that is no number
        damaged(16, bytesOf(int16_t(2))),           // a later version
        std::vector<uint8_t>(bytes.begin(), bytes.end() - 3),  // cut short
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        ComPtr<IRemap> none;
        EXPECT_TRUE(FAILED(load(bad[i], none)));
    }
}

TEST(RemapClone, CloneIsEqualAndAssignAppends) {
    auto remap = NewNumberRemap();
    remap->MapRange(1, 5, 10);
    remap->MapRangeToNoData(6, 8);
    As<IRemap>(remap)->put_NoDataValue(-7);
    VariantHolder first = DoubleVector({1.5, 2.5, 3.5});
    VariantHolder none;
    none.vt = VT_NULL;
    ASSERT_EQ(S_OK, As<IRemapPrivate>(remap)->PutVariantArrays(first, none));

    ComPtr<IClone> clone;
    ASSERT_EQ(S_OK, As<IClone>(remap)->Clone(&clone));
    VARIANT_BOOL equal = VARIANT_FALSE;
    EXPECT_EQ(S_OK, As<IClone>(remap)->IsEqual(clone.Get(), &equal));
    EXPECT_EQ(VARIANT_TRUE, equal);
    auto cloned = As<INumberRemap>(clone);
    EXPECT_EQ(EntriesOf(remap.Get()), EntriesOf(cloned.Get()));
    VariantHolder a, b;
    ASSERT_EQ(S_OK, As<IRemapPrivate>(cloned)->GetVariantArrays(&a, &b));
    ASSERT_EQ(VT_ARRAY | VT_R8, a.vt);
    EXPECT_EQ(VT_NULL, b.vt);
    // DoubleVector's arrays start at index 0, so index 2 is the third value, 3.5.
    LONG index = 2;
    double third = 0;
    SafeArrayGetElement(a.parray, &index, &third);
    EXPECT_EQ(3.5, third);

    // Assign appends; the list then differs from the source.
    auto target = NewNumberRemap();
    target->MapValue(100, 1);
    // The target's own entry for 100 survives, and the copied ones sort in front of it.
    ASSERT_EQ(S_OK, As<IClone>(target)->Assign(As<IClone>(remap).Get()));
    EXPECT_EQ((std::vector<NumberEntry>{{1, 5, 10, false}, {6, 8, 0, true}, {100, 100, 1, false}}),
              EntriesOf(target.Get()));
    // A difference is an ordinary answer: the call returns S_OK and sets the flag, still true from
    // the clone check, to false.
    EXPECT_EQ(S_OK, As<IClone>(remap)->IsEqual(As<IClone>(target).Get(), &equal));
    EXPECT_EQ(VARIANT_FALSE, equal);
    // A string remap is never equal to a number remap.
    EXPECT_EQ(S_OK, As<IClone>(remap)->IsEqual(As<IClone>(NewStringRemap()).Get(), &equal));
    EXPECT_EQ(VARIANT_FALSE, equal);

    auto strings = NewStringRemap();
    strings->AddValue(BString(L"a"), 1);
    strings->MapToNoData(BString(L"b"));
    ComPtr<IClone> stringClone;
    ASSERT_EQ(S_OK, As<IClone>(strings)->Clone(&stringClone));
    EXPECT_EQ(S_OK, As<IClone>(strings)->IsEqual(stringClone.Get(), &equal));
    EXPECT_EQ(VARIANT_TRUE, equal);
}

}  // namespace
}  // namespace dalk::test
