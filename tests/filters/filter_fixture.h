// Shared helpers of the pixel-filter tests: filters made by CLSID, rasters with a value
// attribute table, statistics put on a band, and whole-raster reads through the attached
// filter.
#pragma once

#include "filters/raster_table_filter.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/stream_io.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace dalk::test {

// The eight cell types of the kernels and their pixel types.
template <class T> struct PixelTypeOf;
// The primary template has no body, so a cell type other than these eight fails to compile rather
// than picking up a wrong pixel type.
template <> struct PixelTypeOf<uint8_t> { static constexpr rstPixelType value = PT_UCHAR; };
template <> struct PixelTypeOf<int8_t> { static constexpr rstPixelType value = PT_CHAR; };
template <> struct PixelTypeOf<uint16_t> { static constexpr rstPixelType value = PT_USHORT; };
template <> struct PixelTypeOf<int16_t> { static constexpr rstPixelType value = PT_SHORT; };
template <> struct PixelTypeOf<uint32_t> { static constexpr rstPixelType value = PT_ULONG; };
template <> struct PixelTypeOf<int32_t> { static constexpr rstPixelType value = PT_LONG; };
template <> struct PixelTypeOf<float> { static constexpr rstPixelType value = PT_FLOAT; };
template <> struct PixelTypeOf<double> { static constexpr rstPixelType value = PT_DOUBLE; };

using CellTypes = ::testing::Types<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, double>;

// A failed creation is recorded with EXPECT, since ASSERT cannot leave a function that returns a
// value; the caller then holds a null pointer.
inline ComPtr<IRasterTableFilter> NewFilter() {
    ComPtr<IRasterTableFilter> filter;
    EXPECT_EQ(S_OK, YbCreateInstance(kClsidRasterTableFilter, nullptr, 23, uuidof<IRasterTableFilter>(), filter.AsVoid()));
    return filter;
}
// The cast is unchecked, so the argument must come from NewFilter. The result is a borrowed
// pointer that adds no reference: keep the ComPtr alive while using it.
inline RasterTableFilter* Impl(IRasterTableFilter* filter) { return static_cast<RasterTableFilter*>(filter); }

// ASSERT leaves only this helper, not the test that called it, so after a failure the test runs on
// with no table attached.
inline void AttachTable(IRaster* raster, ITable* table) {
    ComPtr<IRaster2> raster2;
    ASSERT_EQ(S_OK, QueryTo(raster, raster2.GetAddressOf()));
    ASSERT_EQ(S_OK, raster2->putref_AttributeTable(table));
}

inline ComPtr<IField> FieldNamed(ITable* table, const wchar_t* name) {
    ComPtr<IFields> fields;
    ComPtr<IField> field;
    // Starts at -1 so that a lookup that fails, or finds nothing, skips get_Field and leaves the
    // field null, which is then reported with its name.
    LONG index = -1;
    EXPECT_EQ(S_OK, table->get_Fields(&fields));
    BString text(name);
    if (fields && SUCCEEDED(fields->FindField(text, &index)) && index >= 0) fields->get_Field(index, &field);
    EXPECT_TRUE(field) << "no field " << BString(name).ToUtf8();
    return field;
}

// A null filter detaches the present one; tests use this to hand a shared raster on to the next
// setup.
inline HRESULT Attach(IRaster* raster, IRasterTableFilter* filter) { return GEOUTIL_SetRasterTableFilter(raster, filter); }

// Statistics stored on band `band` (0-based), whatever the cells hold.
inline void PutStatistics(IRaster* raster, LONG band, double minimum, double maximum) {
    ComPtr<IRasterBandCollection> bands;
    ComPtr<IRasterBand> item;
    ComPtr<IRasterBandEdit> edit;
    ASSERT_EQ(S_OK, QueryTo(raster, bands.GetAddressOf()));
    ASSERT_EQ(S_OK, bands->Item(band, &item));
    ASSERT_EQ(S_OK, item.As(edit));
    ComPtr<IRasterStatistics> stats = dalk::host::CreateRasterStatistics();
    stats->put_Minimum(minimum);
    stats->put_Maximum(maximum);
    // The mean is just the midpoint and the deviation a fixed 1, neither computed from cells:
    // -2000000000 to 2000000000 gives a mean of 0. Tests pass a range far wider than the cells to
    // steer which strategy the filter picks.
    stats->put_Mean((minimum + maximum) / 2);
    stats->put_StandardDeviation(1);
    stats->put_IsValid(VARIANT_TRUE);
    ASSERT_EQ(S_OK, edit->AlterStatistics(stats.Get()));
}

// One block of `width` x `height` read at (column, row) through the raster, plane by plane.
inline std::vector<Cells> ReadBlock(IRaster* raster, LONG column, LONG row, LONG width, LONG height,
                                    HRESULT* result = nullptr) {
    ComPtr<IPixelBlock> block;
    auto size = dalk::host::CreatePnt(width, height);
    EXPECT_EQ(S_OK, raster->CreatePixelBlock(size.Get(), &block));
    auto origin = dalk::host::CreatePnt(column, row);
    HRESULT hr = raster->Read(origin.Get(), block.Get());
    // A caller that passes `result` judges the HRESULT itself, so a failing read can be tested;
    // without it a failure fails the test. Either way the planes are still copied out afterwards.
    if (result) {
        *result = hr;
    } else {
        EXPECT_TRUE(SUCCEEDED(hr));
    }
    // The count comes from the block, so the result has one entry for each plane, in plane order.
    LONG planes = 0;
    block->get_PlaneCount(&planes);
    std::vector<Cells> out;
    for (LONG p = 0; p < planes; ++p) out.push_back(BlockCells(block.Get(), p));
    return out;
}

// Reads the full extent as one block, so an attached filter gets all the cells in a single call.
// Use ReadBlock where block edges matter.
inline std::vector<Cells> ReadAll(IRaster* raster, HRESULT* result = nullptr) {
    ComPtr<IRasterProps> props;
    EXPECT_EQ(S_OK, QueryTo(raster, props.GetAddressOf()));
    LONG width = 0, height = 0;
    props->get_Width(&width);
    props->get_Height(&height);
    return ReadBlock(raster, 0, 0, width, height, result);
}

inline std::vector<int32_t> PostedNumbers() {
    std::vector<int32_t> numbers;
    for (const auto& m : dalk::host::TakeThreadMessages()) numbers.push_back(m.number);
    return numbers;
}

// Remaps of a few entries, and a selection by a clause the value table takes.
inline ComPtr<INumberRemap> NumberRemapOf(std::initializer_list<std::tuple<double, double, LONG>> ranges,
                                   std::initializer_list<double> toNoData = {}) {
    ComPtr<INumberRemap> remap;
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidNumberRemap, nullptr, 23, uuidof<INumberRemap>(), remap.AsVoid()));
    // Equal ends make a single-value entry, others a range with both ends included: {2, 2, 20}
    // maps 2 to 20, while {5, 10, 100} maps 5 to 10, 10 itself included, to 100.
    for (auto [low, high, out] : ranges) EXPECT_EQ(S_OK, low == high ? remap->MapValue(low, out) : remap->MapRange(low, high, out));
    for (double v : toNoData) EXPECT_EQ(S_OK, remap->MapValueToNoData(v));
    return remap;
}

inline ComPtr<IStringRemap> StringRemapOf(std::initializer_list<std::pair<const wchar_t*, LONG>> keys,
                                   std::initializer_list<const wchar_t*> toNoData = {}) {
    ComPtr<IStringRemap> remap;
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidStringRemap, nullptr, 23, uuidof<IStringRemap>(), remap.AsVoid()));
    // The temporary BString lasts until the end of the full expression, so the key is valid for
    // the length of the call.
    for (auto [key, out] : keys) EXPECT_EQ(S_OK, remap->AddValue(BString(key), out));
    for (const wchar_t* key : toNoData) EXPECT_EQ(S_OK, remap->MapToNoData(BString(key)));
    return remap;
}

inline void SetQuery(IRasterTableFilter* filter, const wchar_t* clause) {
    // The query filter is a temporary, held here only until the call returns.
    EXPECT_EQ(S_OK, filter->SetSelection(nullptr, dalk::host::table::CreateQueryFilter(clause).Get()));
}

// Gives another interface of the same object with its own reference, so the typed remap passed in
// may be a temporary, and a NoData value put through the result applies to that same remap.
template <class T>
ComPtr<IRemap> AsRemap(const ComPtr<T>& remap) { return remap.template As<IRemap>(); }

}  // namespace dalk::test
