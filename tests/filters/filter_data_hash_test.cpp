// Selections with a remap that keeps its misses, on value ranges too wide for tables: the
// data hash strategies over the eight cell types, with NoData cells, a remap NoData output
// and blocks cut by the raster's edge, checked cell by cell against the rule written out.
#include "tests/filters/filter_fixture.h"

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <type_traits>

namespace {

using dalk::test::AsRemap;
using dalk::test::Impl;
using dalk::test::CellTypes;
using dalk::test::NewFilter;
using dalk::test::PixelTypeOf;

template <class T>
class FilterDataHash : public ::testing::Test {};
TYPED_TEST_SUITE(FilterDataHash, CellTypes);

const wchar_t* const kNames[] = {L"a", L"b", L"c"};

TYPED_TEST(FilterDataHash, SelectedValuesRemapAndTheRestOfTheTableTakesTheNoDataOutput) {
    using T = TypeParam;
    constexpr bool isFloat = std::is_floating_point_v<T>;
    const int shift = std::is_signed_v<T> ? -10 : 0;
    const LONG width = 7, height = 5;
    std::vector<double> values;
    std::vector<uint8_t> valid;
    for (LONG i = 0; i < width * height; ++i) {
        // Values 40 to 44 (from shift) are not in the table.
        values.push_back(double((i * 7) % 45 + shift) + (isFloat ? 0.25 : 0.0));
        valid.push_back(i % 6 != 1);
    }
    auto raster = dalk::test::MakeMemRaster(PixelTypeOf<T>::value, width, height, values, valid);
    // The table's rows come in descending order, so the selection is not in table order
    // either way round.
    std::string literal = "VALUE:int, CODE:int, NAME:text(4)";
    for (int v = 39 + shift; v >= shift; --v)
        literal += "\n" + std::to_string(v) + ", " + std::to_string(v * 2 + 1) + ", " + (v % 3 == 0 ? "a" : v % 3 == 1 ? "b" : "c");
    auto table = dalk::test::MakeTable(literal);
    dalk::test::AttachTable(raster.raster.Get(), table.Get());
    // Statistics far wider than the cells: no table fits, the hash strategies take over.
    dalk::test::PutStatistics(raster.raster.Get(), 0, -2000000000.0, 2000000000.0);
    const auto before = dalk::test::ReadAll(raster.raster.Get());

    auto selected = [](int key) { return key >= 5 && key < 20; };
    // The remap's answer for a selected VALUE: an output, NoData (nullopt) or a miss (the
    // whole number of what was looked up: the VALUE, or the CODE of a numeric field).
    using Answer = std::function<std::optional<double>(int key)>;
    struct Setup {
        const char* name;
        std::function<void(IRasterTableFilter*)> configure;
        int32_t mode;
        Answer answer;
    };
    const std::vector<Setup> setups = {
        {"selection with a number remap",
         [&](IRasterTableFilter* f) { f->SetRemap(AsRemap(dalk::test::NumberRemapOf({{5, 10, 100}}, {12})).Get(), 0); },
         RasterTableFilter::kNumericRemapHash,
         [](int key) -> std::optional<double> { return key == 12 ? std::nullopt : std::optional<double>(key <= 10 ? 100 : key); }},
        {"numeric field with a number remap",
         [&](IRasterTableFilter* f) {
             f->SetField(dalk::test::FieldNamed(table.Get(), L"CODE").Get());
             f->SetRemap(AsRemap(dalk::test::NumberRemapOf({{11, 21, 7}}, {25})).Get(), 0);
         },
         RasterTableFilter::kNumericRemapHash,
         [](int key) -> std::optional<double> {
             const int code = key * 2 + 1;
             return code == 25 ? std::nullopt : std::optional<double>(code <= 21 ? 7 : code);
         }},
        {"string field with a string remap",
         [&](IRasterTableFilter* f) {
             f->SetField(dalk::test::FieldNamed(table.Get(), L"NAME").Get());
             f->SetRemap(AsRemap(dalk::test::StringRemapOf({{L"A", 1}}, {L"b"})).Get(), 0);
         },
         RasterTableFilter::kStringRemapHash,
         [](int key) -> std::optional<double> {
             const int r = ((key % 3) + 3) % 3;
             return r == 1 ? std::nullopt : std::optional<double>(r == 0 ? 1 : key);
         }},
    };
    for (const Setup& setup : setups)
        for (bool noDataOutput : {false, true}) {
            SCOPED_TRACE(std::string(setup.name) + (noDataOutput ? ", NoData output 3" : ""));
            auto filter = NewFilter();
            ASSERT_EQ(S_OK, filter->Init(raster.raster.Get(), nullptr));
            dalk::test::SetQuery(filter.Get(), L"VALUE >= 5 AND VALUE < 20");
            setup.configure(filter.Get());
            if (noDataOutput) {
                ComPtr<IRemap> remap;
                ASSERT_EQ(S_OK, filter->get_Remap(&remap));
                ASSERT_EQ(S_OK, remap->put_NoDataValue(3));
            }
            ASSERT_EQ(S_OK, dalk::test::Attach(raster.raster.Get(), filter.Get()));
            for (LONG row = 0; row < height; row += 2)
                for (LONG column = 0; column < width; column += 3) {
                    const LONG w = std::min<LONG>(3, width - column), h = std::min<LONG>(2, height - row);
                    const auto got = dalk::test::ReadBlock(raster.raster.Get(), column, row, w, h);
                    ASSERT_EQ(1u, got.size());
                    for (LONG r = 0; r < h; ++r)
                        for (LONG c = 0; c < w; ++c) {
                            const size_t at = size_t((row + r) * width + column + c);
                            const double v = before[0].values[at];
                            const bool ok = before[0].valid[at] != 0;
                            // Integer cells keep their bits (an unsigned NoData of 2^32 - 1
                            // is the key -1), float cells their whole number; a float NoData
                            // far outside 32 bits is no key at all (shown as one off the table).
                            const double whole = std::trunc(v);
                            const int key = std::fabs(whole) > 4294967295.0
                                                ? shift - 1
                                                : static_cast<int32_t>(static_cast<uint32_t>(int64_t(whole)));
                            // Every cell is looked up, valid or not; a NoData answer clears
                            // the bit, nothing sets it.
                            std::optional<double> out;
                            if (key >= shift && key < shift + 40) {  // in the table
                                if (selected(key)) out = setup.answer(key);
                                else if (noDataOutput) out = 3;
                            }
                            const size_t cell = size_t(r * w + c);
                            EXPECT_EQ(ok && out.has_value(), got[0].valid[cell] != 0) << "cell " << at << " value " << v;
                            EXPECT_EQ(out ? *out : v, got[0].values[cell]) << "cell " << at << " value " << v;
                        }
                }
            EXPECT_EQ(setup.mode, Impl(filter.Get())->GetMode());
            ASSERT_EQ(S_OK, dalk::test::Attach(raster.raster.Get(), nullptr));
        }
}

// Misses turned into NoData keep the selection-only hash: values outside it are NoData even
// when the remap has a NoData output.
TEST(FilterDataHash, MissesAsNoDataLeaveTheRestOfTheTableOut) {
    auto raster = dalk::test::MakeMemRaster(PT_LONG, 4, 1, {1, 2, 3, 4});
    auto table = dalk::test::MakeTable("VALUE:int\n1\n2\n3\n4");
    dalk::test::AttachTable(raster.raster.Get(), table.Get());
    dalk::test::PutStatistics(raster.raster.Get(), 0, -2000000000.0, 2000000000.0);
    auto filter = NewFilter();
    ASSERT_EQ(S_OK, filter->Init(raster.raster.Get(), nullptr));
    dalk::test::SetQuery(filter.Get(), L"VALUE >= 2");
    auto remap = AsRemap(dalk::test::NumberRemapOf({{2, 2, 20}}));
    ASSERT_EQ(S_OK, remap->put_NoDataValue(9));
    ASSERT_EQ(S_OK, filter->SetRemap(remap.Get(), VARIANT_TRUE));
    ASSERT_EQ(S_OK, dalk::test::Attach(raster.raster.Get(), filter.Get()));
    const auto got = dalk::test::ReadAll(raster.raster.Get());
    EXPECT_EQ(RasterTableFilter::kNumericRemapHash, Impl(filter.Get())->GetMode());
    ASSERT_EQ(1u, got.size());
    const std::vector<uint8_t> wantValid = {0, 1, 0, 0};
    EXPECT_EQ(wantValid, got[0].valid);
    EXPECT_EQ(20, got[0].values[1]);
}

}  // namespace
