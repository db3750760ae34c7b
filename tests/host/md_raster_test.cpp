// Variables of netCDF and Zarr files as host rasters: every slice read through the host
// (opened by its path and re-created as workers do from the packed information) equals the
// array's slice read directly with GDAL; the grid, spatial reference and NoData come from
// the array; slice indexes run row-major over two non-spatial dimensions; a slice past the
// end is refused with a message naming the dimension; times keep their units.
#include "platform/host/md_raster.h"

#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/pramlet/pramlet.h"
#include "tests/support/host_rasters.h"
#include "tests/support/md_files.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using dalk::test::MdFile;
using dalk::test::MdFileShape;

// The slice straight from GDAL's multidimensional API, north-up by the y coordinates.
struct DirectSlice {
    // Row by row with the northernmost row first, whatever the order in the file.
    std::vector<float> cells;
    // left and top are the outer edges of the corner cell, not its centre, to match a raster
    // extent.
    double left = 0, top = 0, cellX = 0, cellY = 0;
    double noData = 0;
};

// Reads one slice without any host code, so that it can serve as the reference. It expects y and x
// as the last two dimensions, with one or two others before them. If the file cannot be opened it
// records a failure and returns an empty slice.
DirectSlice ReadDirect(const MdFile& file, int slice) {
    DirectSlice out;
    // The flag opens the file as groups and arrays; a classic raster open would give no root
    // group.
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(file.shape.path.c_str(), GDAL_OF_MULTIDIM_RASTER));
    if (!ds) { ADD_FAILURE() << "GDAL cannot open " << file.shape.path; return out; }
    auto array = ds->GetRootGroup()->OpenMDArray("tas");
    const auto& dims = array->GetDimensions();
    const size_t n = dims.size(), rows = size_t(dims[n - 2]->GetSize()), cols = size_t(dims[n - 1]->GetSize());
    std::vector<GUInt64> start(n, 0);
    std::vector<size_t> count(n, 1);
    // With two leading dimensions the last one runs fastest. With 3 depths, slice 5 is time 5 / 3
    // = 1 and depth 5 % 3 = 2.
    if (n == 4) {
        start[0] = GUInt64(slice) / dims[1]->GetSize();
        start[1] = GUInt64(slice) % dims[1]->GetSize();
    } else {
        start[0] = GUInt64(slice);
    }
    // The leading dimensions keep their count of 1, so the read covers one full y by x plane.
    count[n - 2] = rows;
    count[n - 1] = cols;
    std::vector<float> stored(rows * cols);
    EXPECT_TRUE(array->Read(start.data(), count.data(), nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float32),
                            stored.data()));
    std::vector<double> ys(rows), xs(cols);
    const GUInt64 zero[1] = {0};
    const size_t ny[1] = {rows}, nx[1] = {cols};
    dims[n - 2]->GetIndexingVariable()->Read(zero, ny, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), ys.data());
    dims[n - 1]->GetIndexingVariable()->Read(zero, nx, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), xs.data());
    // Rising y values mean that the first stored row is the southernmost.
    const bool southUp = ys.back() > ys.front();
    out.cells.resize(rows * cols);
    // Turns a south-up plane over: with 6 rows, output row 0 is stored row 5. A north-up plane is
    // copied as it is.
    for (size_t r = 0; r < rows; ++r)
        std::copy_n(stored.begin() + std::ptrdiff_t((southUp ? rows - 1 - r : r) * cols), cols,
                    out.cells.begin() + std::ptrdiff_t(r * cols));
    // The coordinates are cell centres, so the first and last of them are cols - 1 cells apart. At
    // least two columns and two rows are needed, or this divides by zero.
    out.cellX = (xs.back() - xs.front()) / double(cols - 1);
    out.cellY = std::abs(ys.back() - ys.front()) / double(rows - 1);
    // Half a cell leads from the centre to the edge: a first centre of -9.875 with cells of 0.25
    // gives a left edge of -10.
    out.left = xs.front() - out.cellX / 2;
    out.top = std::max(ys.front(), ys.back()) + out.cellY / 2;
    out.noData = array->GetNoDataValueAsDouble();
    return out;
}

// Reads the whole raster as one block from its upper left cell. Failures are only recorded, as a
// function that returns a value cannot use ASSERT.
dalk::test::Cells ReadHost(IRaster* raster, LONG width, LONG height) {
    ComPtr<IPixelBlock> block;
    auto size = dalk::host::CreatePnt(width, height);
    EXPECT_EQ(raster->CreatePixelBlock(size.Get(), block.GetAddressOf()), S_OK);
    auto origin = dalk::host::CreatePnt(0, 0);
    EXPECT_EQ(raster->Read(origin.Get(), block.Get()), S_OK);
    return dalk::test::BlockCells(block.Get());
}

// Compares cells, mask, extent, cell size and NoData of one slice. A failed ASSERT leaves this
// helper but not its caller, so a loop over slices goes on to the next one; the slice number in
// the messages tells them apart.
void ExpectSameSlice(IRaster* raster, const MdFile& file, int slice) {
    const DirectSlice direct = ReadDirect(file, slice);
    // The written cells are what GDAL reads back: the reference itself is sound.
    ASSERT_EQ(direct.cells, file.NorthUp(slice));
    const auto host = ReadHost(raster, file.shape.columns, file.shape.rows);
    ASSERT_EQ(host.values.size(), direct.cells.size());
    for (size_t k = 0; k < direct.cells.size(); ++k) {
        // The NoData value is narrowed to float first because the cells were read as float. A
        // value such as 1e20 has no exact float, and comparing in double would miss it.
        const bool noData = direct.cells[k] == float(direct.noData);
        // Cells and mask must agree both ways: a NoData cell must not be valid, nor a real one
        // masked.
        ASSERT_EQ(host.valid[k] == 0, noData) << "slice " << slice << " cell " << k;
        if (!noData) {
            ASSERT_EQ(host.values[k], double(direct.cells[k])) << "slice " << slice << " cell " << k;
        }
    }
    ComPtr<IRasterProps> props;
    ASSERT_EQ(QueryTo(raster, props.GetAddressOf()), S_OK);
    ComPtr<IEnvelope> extent;
    ComPtr<IPnt> cell;
    ASSERT_EQ(props->get_Extent(extent.GetAddressOf()), S_OK);
    ASSERT_EQ(props->get_MeanCellSize(cell.GetAddressOf()), S_OK);
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0, cx = 0, cy = 0;
    extent->QueryCoords(&x0, &y0, &x1, &y1);
    cell->get_X(&cx);
    cell->get_Y(&cy);
    // The tolerance grows with the coordinate, and the small constant keeps it above zero for an
    // edge at 0.
    EXPECT_NEAR(x0, direct.left, 1e-9 * std::abs(direct.left) + 1e-12);
    EXPECT_NEAR(y1, direct.top, 1e-9 * std::abs(direct.top) + 1e-12);
    EXPECT_NEAR(cx, direct.cellX, 1e-9 * direct.cellX);
    EXPECT_NEAR(cy, direct.cellY, 1e-9 * direct.cellY);
    dalk::VariantHolder noData;
    ASSERT_EQ(props->get_NoDataValue(&noData), S_OK);
    double nd = 0;
    ASSERT_EQ(noData.ToDouble(&nd), S_OK);
    // Compared exactly, since NoData is copied from the array and not computed.
    EXPECT_EQ(nd, direct.noData);
}

// One kind of file to test. The extension selects the format, and southUp the order in which the
// rows are stored.
struct Layout {
    const char* name;
    const char* extension;
    bool geographic, southUp;
};

class MdRasterSlices : public ::testing::TestWithParam<Layout> {};

TEST_P(MdRasterSlices, EverySliceEqualsGdalsDirectRead) {
    const Layout layout = GetParam();
    MdFileShape shape;
    shape.path = dalk::test::TempFolder() + "/v" + layout.extension;
    shape.geographic = layout.geographic;
    shape.southUp = layout.southUp;
    // A geographic file needs an origin and a cell size in degrees; the projected one keeps the
    // defaults of MdFileShape.
    if (layout.geographic) {
        shape.left = -10.0;
        shape.top = 50.0;
        shape.cell = 0.25;
    }
    const MdFile file = dalk::test::MakeMdFile(shape);
    ComPtr<IRasterDataset> dataset;
    // The variable is opened without a slice index, which must mean slice 0, as the comparison
    // below checks.
    ASSERT_EQ(dalk::host::OpenRasterDataset(file.Variable(), dataset.GetAddressOf()), S_OK);
    ComPtr<IRaster> first = dalk::host::DefaultRaster(dataset.Get());
    ASSERT_TRUE(first);
    ComPtr<IRawBlocks> raw;
    VARIANT_BOOL md = VARIANT_FALSE;
    // The raster has to say that it is multidimensional, and it does so through the raw block
    // interface.
    ASSERT_EQ(QueryTo(first.Get(), raw.GetAddressOf()), S_OK);
    ASSERT_EQ(raw->get_IsMultidimensional(&md), S_OK);
    EXPECT_EQ(md, VARIANT_TRUE);
    ExpectSameSlice(first.Get(), file, 0);

    ComPtr<IRasterProps> props;
    ComPtr<ISpatialReference> sr;
    ASSERT_EQ(QueryTo(first.Get(), props.GetAddressOf()), S_OK);
    ASSERT_EQ(props->get_SpatialReference(sr.GetAddressOf()), S_OK);
    // The system is judged by equality with one made from the EPSG code, not by its text, which
    // may differ between formats.
    ComPtr<ISpatialReference> expected = dalk::host::CreateSpatialReference(layout.geographic ? 4326 : 32633);
    VARIANT_BOOL same = VARIANT_FALSE;
    ComPtr<IClone> clone;
    ASSERT_EQ(QueryTo(sr.Get(), clone.GetAddressOf()), S_OK);
    ComPtr<IClone> other;
    ASSERT_EQ(QueryTo(expected.Get(), other.GetAddressOf()), S_OK);
    // same starts as false, so a call that fails without setting it fails the check as well.
    clone->IsEqual(other.Get(), &same);
    EXPECT_EQ(same, VARIANT_TRUE);

    // Workers: the packed information re-creates any slice through the same window.
    ComPtr<IPropertySet> properties = dalk::host::CreatePropertySet();
    // The name given here is the key under which the slice information is found again, so the
    // s_UnpackRaster calls below must pass the same one.
    ASSERT_EQ(ParallelWriteUtil::s_SetMDInfoProperties(first.Get(), properties.Get(), L"ValueMDInfo"), S_OK);
    ComPtr<IStream> stream;
    // Saved once from slice 0. The same stream and properties then serve each slice, and only the
    // index passed to s_UnpackRaster changes.
    ASSERT_EQ(ParallelWriteUtil::s_SaveRasterDataToMemoryStream(first.Get(), stream.GetAddressOf()), S_OK);
    for (int slice = 0; slice < shape.times; ++slice) {
        ComPtr<IRaster> again;
        ASSERT_EQ(ParallelWriteUtil::s_UnpackRaster(stream.Get(), false, L"", properties.Get(), nullptr, true, true,
                                                    L"ValueMDInfo", slice, again.GetAddressOf()),
                  S_OK);
        ExpectSameSlice(again.Get(), file, slice);
        // The dataset of a slice names it: opened by that name it is the same slice.
        ComPtr<IRasterDataset> named;
        ComPtr<IRaster2> again2;
        ASSERT_EQ(QueryTo(again.Get(), again2.GetAddressOf()), S_OK);
        ASSERT_EQ(again2->get_RasterDataset(named.GetAddressOf()), S_OK);
        ComPtr<IDataset> asDataset;
        ASSERT_EQ(QueryTo(named.Get(), asDataset.GetAddressOf()), S_OK);
        dalk::host::MdSlice info;
        // The slice is read back from the dataset behind the raster, which shows that the dataset
        // itself knows its index and not just the raster made from it.
        ASSERT_EQ(dalk::host::SliceOf(named.Get(), info), S_OK);
        EXPECT_EQ(info.slice, slice);
    }
    ComPtr<IRaster> past;
    // Drops messages left by earlier calls, so that the single message counted below is the one
    // for the refused slice.
    dalk::host::ClearThreadMessages();
    // Indexes start at 0, so shape.times is the first one past the end: with 3 times the valid
    // ones are 0, 1 and 2.
    EXPECT_EQ(ParallelWriteUtil::s_UnpackRaster(stream.Get(), false, L"", properties.Get(), nullptr, true, true,
                                                L"ValueMDInfo", shape.times, past.GetAddressOf()),
              E_INVALIDARG);
    // A refused slice must not leave a raster in the output pointer.
    EXPECT_FALSE(past);
    const auto messages = dalk::host::TakeThreadMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].text.find(L"dimension time of /tas has size 3"), std::wstring::npos) << messages[0].text;
}

INSTANTIATE_TEST_SUITE_P(Files, MdRasterSlices,
                         ::testing::Values(Layout{"NetcdfProjectedSouthUp", ".nc", false, true},
                                           Layout{"ZarrGeographicNorthUp", ".zarr", true, false},
                                           Layout{"NetcdfGeographicNorthUp", ".nc", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two non-spatial dimensions: slice k is (time k / depths, depth k % depths).
TEST(MdRasterIndexes, RowMajorOverTimeAndDepth) {
    MdFileShape shape;
    shape.path = dalk::test::TempFolder() + "/deep.nc";
    shape.times = 2;
    shape.depths = 3;
    // Rows and columns differ, as do times and depths, so exchanging either pair would show in the
    // cells or in the indexes.
    shape.rows = 6;
    shape.columns = 7;
    const MdFile file = dalk::test::MakeMdFile(shape);
    // These cover the first and last slice and both times: 2 is time 0, depth 2, and 4 is time 1,
    // depth 1. A column-major order would give other indexes for 2 and 4.
    for (int slice : {0, 2, 4, 5}) {
        ComPtr<IRasterDataset> dataset;
        // The index in brackets after the variable name selects the slice directly, without the
        // packed information.
        ASSERT_EQ(dalk::host::OpenRasterDataset(file.Variable() + "[" + std::to_string(slice) + "]", dataset.GetAddressOf()),
                  S_OK);
        ComPtr<IRaster> raster = dalk::host::DefaultRaster(dataset.Get());
        ExpectSameSlice(raster.Get(), file, slice);
        dalk::host::MdSlice info;
        ASSERT_EQ(dalk::host::SliceOf(dataset.Get(), info), S_OK);
        ASSERT_EQ(info.indexes, (std::vector<uint64_t>{uint64_t(slice / 3), uint64_t(slice % 3)}));
        // Field 1 is the depth, given as its coordinate value and not its index: depths 0, 1 and 2
        // read 5, 15 and 25.
        EXPECT_EQ(dalk::host::SliceFieldText(info, 1), std::to_string(5 + 10 * (slice % 3)));
    }
    dalk::host::ClearThreadMessages();
    ComPtr<IRasterDataset> past;
    // 2 times by 3 depths make slices 0 to 5, so 6 is the first one refused.
    EXPECT_EQ(dalk::host::OpenRasterDataset(file.Variable() + "[6]", past.GetAddressOf()), E_INVALIDARG);
    const auto messages = dalk::host::TakeThreadMessages();
    ASSERT_FALSE(messages.empty());
    // The last message is the one checked, as opening may have added others before it. It names
    // both dimensions with their sizes, because the index runs over the two together.
    EXPECT_NE(messages.back().text.find(L"dimensions time x depth of /tas have sizes 2 x 3"), std::wstring::npos)
        << messages.back().text;
}

// Times become ISO 8601 text in a Gregorian calendar; in another one they keep value, units
// and calendar.
TEST(MdRasterIndexes, TimesKeepTheirUnits) {
    using namespace std::chrono;
    for (const std::string calendar : {"", "proleptic_gregorian", "360_day"}) {
        MdFileShape shape;
        shape.path = dalk::test::TempFolder() + "/t.nc";
        shape.rows = 2;
        shape.columns = 2;
        shape.calendar = calendar;
        const MdFile file = dalk::test::MakeMdFile(shape);
        std::vector<dalk::host::MdVariableInfo> variables;
        ASSERT_EQ(dalk::host::ListVariables(shape.path, variables), S_OK);
        const auto tas = std::find_if(variables.begin(), variables.end(), [](const auto& v) { return v.name == "/tas"; });
        // Has to stop the test when the variable is not listed, because tas is dereferenced next.
        ASSERT_NE(tas, variables.end());
        // Time is the one dimension outside the grid here, so the slice count equals the number of
        // times.
        ASSERT_EQ(tas->sliceCount, 3u);
        const dalk::host::MdDimension& time = tas->sliceDimensions.at(0);
        for (int i = 0; i < 3; ++i) {
            std::string expected;
            // Months have 30 days in this calendar, so it has dates such as 30 February that no
            // ISO date can express. The text therefore keeps the number with its units and
            // calendar.
            if (calendar == "360_day") {
                char text[64];
                std::snprintf(text, sizeof text, "%d days since 2000-01-01 (360_day)", int(shape.timeValues[size_t(i)]));
                expected = text;
            } else {
                // Adding days to a day count and converting back takes care of month ends and leap
                // years: 31 gives 2000-02-01 and 59 gives 2000-02-29.
                const year_month_day date{sys_days{year{2000} / January / 1} + days{int(shape.timeValues[size_t(i)])}};
                char text[64];
                // The time of day is fixed at midnight, which holds only as long as the test's
                // time values are whole days.
                std::snprintf(text, sizeof text, "%04d-%02u-%02uT00:00:00", int(date.year()), unsigned(date.month()),
                              unsigned(date.day()));
                expected = text;
            }
            EXPECT_EQ(time.ValueText(uint64_t(i)), expected) << calendar;
        }
    }
}

}  // namespace
