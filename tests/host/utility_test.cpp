// Utility-library helpers: pixel types for value ranges, block sizes, settings matching,
// the block VARIANT check, workspaces, messages and the in-process raster hand-over.
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <memory>

#include <cfloat>

using namespace dalk::host;

namespace {

// Calls the host helpers directly on small inputs whose answers can be worked out by hand. A test
// builds what it needs (a table of ranges, a raster in memory, a GeoTIFF in the temp folder),
// hands it to a helper and compares the outputs. The two MatchRasterProps tests take a longer
// path: settings go onto an environment, the helper changes the raster itself to match, and a
// pixel block read back from that raster shows the effect. Messages are kept per thread, so the
// message test has to clear them before it posts its own.
struct TypeCase {
    double lo, hi;
    // VARIANT_BOOL style: -1 says the values are whole numbers, 0 that they may have fractions.
    // With -1 the answer can still be PT_DOUBLE, as for 0..1e10, which is beyond a 32-bit integer.
    SHORT integer;
    // When empty, the helper gets an empty variant and picks NoData itself.
    std::optional<double> givenNoData;
    rstPixelType type;
    double noData;
};

// A type must hold the range and still have one value to spare. -5..100 fits a signed byte with
// -128 free; -200 does not fit, so the next row moves to PT_SHORT. 0..70000 passes 65535 and needs
// PT_ULONG, while -1..70000 needs the signed PT_LONG.
TEST(PixelTypeFromMinMax, NarrowestTypeWithRoomForNoData) {
    const TypeCase cases[] = {
        {0, 254, -1, {}, PT_UCHAR, 255},
        {0, 255, -1, {}, PT_USHORT, 65535},     // no byte value left for NoData
        {1, 255, -1, {}, PT_UCHAR, 0},
        {-5, 100, -1, {}, PT_CHAR, -128},
        {-200, 100, -1, {}, PT_SHORT, -32768},
        {0, 70000, -1, {}, PT_ULONG, 4294967295.0},
        {-1, 70000, -1, {}, PT_LONG, -2147483648.0},
        {0, 10, -1, 99.0, PT_UCHAR, 99},        // a given NoData outside the values is kept
        {0, 10, -1, 5.0, PT_UCHAR, 255},        // one inside them is not
        {0, 1e10, -1, {}, PT_DOUBLE, -DBL_MAX},
        {-1.5, 2.5, 0, {}, PT_FLOAT, -double(FLT_MAX)},
        {-1e300, 1, 0, {}, PT_DOUBLE, -DBL_MAX},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lo << ".." << c.hi);
        // The variant is both input and output: a given NoData goes in and the chosen one comes
        // out. It is made anew per case, or the NoData of one row would count as given in the
        // next.
        dalk::VariantHolder noData;
        if (c.givenNoData) noData = dalk::VariantHolder(*c.givenNoData);
        EXPECT_EQ(GEOUTIL_GetPixelTypeFromMinMax2(c.lo, c.hi, c.integer, &noData, 0), c.type);
        double v = 0;
        // Must stop the test on failure: v would stay 0, which is the expected NoData of the
        // 1..255 row.
        ASSERT_TRUE(GEOUTIL_GetVariantDouble(noData, &v));
        EXPECT_EQ(v, c.noData);
    }
}

TEST(DefaultBlockSize, WholeTilesWithinTheRaster) {
    // 100 columns by 70 rows, in tiles 32 wide and 16 high. Neither side is a whole number of
    // tiles, so the last tiles stick out over the edge.
    auto r = dalk::test::MakeGeoTiff(dalk::test::TempFolder() + "/tiles.tif", PT_FLOAT, 100, 70,
                                     std::vector<double>(7000, 1.0), {}, dalk::test::RasterOptions().Blocks(32, 16));
    ComPtr<IRawBlocks> raw = r.raster.As<IRawBlocks>();
    LONG rows = 0, columns = 0;
    // The exact size is the helper's choice; the checks below only set its limits.
    ASSERT_EQ(GEOUTIL_GetDefaultPBSize(raw.Get(), PT_FLOAT, 0.5, 3, &rows, &columns, false), S_OK);
    EXPECT_GE(rows, 1);
    EXPECT_LE(rows, 70);
    EXPECT_LE(columns, 100);
    // A block spans the full width or ends on a tile border, so that a tile is not split between
    // two blocks side by side.
    EXPECT_TRUE(columns == 100 || columns % 32 == 0);
    // Snapping changes its arguments in place and rounds up to whole tiles: 20 rows need two tiles
    // of 16, so 32, and 40 columns need two of 32, so 64.
    LONG snappedRows = 20, snappedColumns = 40;
    ASSERT_EQ(GEOUTIL_SnapToTileSize(raw.Get(), snappedRows, snappedColumns), S_OK);
    EXPECT_EQ(snappedRows, 32);
    EXPECT_EQ(snappedColumns, 64);
    // 500 rows are far more than the raster's 70, yet the call succeeds and leaves the row count
    // alone for this file dataset.
    LONG clampRows = 500, clampColumns = 500;
    EXPECT_EQ(GEOUTIL_ClampPBSizeToISDataset(r.dataset.Get(), 0, 0, clampRows, clampColumns), S_OK);
    EXPECT_EQ(clampRows, 500);
}

// The extent (2,0)-(4,4) with cells of 2 leaves (4 - 2) / 2 = 1 column and 4 / 2 = 2 rows of the 4
// x 4 raster.
TEST(MatchRasterProps, TakesTheEnvironmentsExtentAndCellSize) {
    std::vector<double> values;
    // Cell (column, row) holds 4 * row + column, so a value read back tells which stored cell it
    // came from.
    for (int i = 0; i < 16; ++i) values.push_back(i);
    auto r = dalk::test::MakeMemRaster(PT_LONG, 4, 4, values);  // cells of 1 over (0,0)-(4,4)
    auto env = CreateEnvironment();
    dalk::VariantHolder cell(2.0);
    ASSERT_EQ(env->SetCellSize(RSK_AS_SPECIFIED, &cell, nullptr), S_OK);
    auto extent = CreateEnvelope(2, 0, 4, 4);
    dalk::VariantHolder extentVar(static_cast<IUnknown*>(extent.Get()));
    ASSERT_EQ(env->SetExtent(RSK_AS_SPECIFIED, &extentVar, nullptr), S_OK);
    // Changes the raster object itself, so its properties, new blocks and reads below follow the
    // new grid.
    ASSERT_EQ(GEOUTIL_MatchRasterPropsToSettings(r.raster.Get(), env.Get(), false), S_OK);
    ComPtr<IRasterProps> props = r.raster.As<IRasterProps>();
    LONG w = 0, h = 0;
    props->get_Width(&w);
    props->get_Height(&h);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 2);
    ComPtr<IPixelBlock> block;
    auto size = CreatePnt(1, 2);
    ASSERT_EQ(r.raster->CreatePixelBlock(size.Get(), &block), S_OK);
    // The origin counts in cells of the matched view, not of the stored raster: (0, 0) is the
    // view's upper left cell.
    auto origin = CreatePnt(0, 0);
    // The expected values are 7 and 15. Each view centre lies on a corner shared by four stored
    // cells, and the lower right one of them is taken.
    ASSERT_EQ(r.raster->Read(origin.Get(), block.Get()), S_OK);
    // View cells of size 2 from x = 2: centres at stored (3, 1) and (3, 3).
    EXPECT_EQ(dalk::test::BlockCells(block.Get()).values, (std::vector<double>{4 * 1 + 3, 4 * 3 + 3}));
}

// The fourth cell is masked out, so the range comes from -7, 3 and 12.
TEST(RasterInfo, RangeTypeAndNoDataOfARaster) {
    auto r = dalk::test::MakeMemRaster(PT_SHORT, 4, 1, {-7, 3, 12, 0}, {1, 1, 1, 0}, dalk::test::RasterOptions().NoData(-99));
    double lo = 0, hi = 0;
    SHORT integer = 0;
    // kind and type start at values that are not expected back, so an output left unset fails the
    // test.
    LONG kind = -1;
    rstPixelType type = PT_UNKNOWN;
    dalk::VariantHolder noData;
    ASSERT_EQ(GEOUTIL_GetRasterInfo(r.raster.Get(), -99, &lo, &hi, &integer, &kind, &type, &noData), S_OK);
    EXPECT_EQ(lo, -7);
    EXPECT_EQ(hi, 12);
    EXPECT_EQ(integer, -1);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(type, PT_SHORT);
    // Reads dblVal without conversion, so NoData has to come back as a double variant.
    EXPECT_EQ(noData.dblVal, -99);
    EXPECT_EQ(GEOUTIL_GetRasterInfo(r.raster.Get(), 3, &lo, &hi, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
}

TEST(MatchRasterProps, AnOutputSystemReprojectsTheReads) {
    // 20 x 20 cells of 100 m in UTM 33N around 15 E, 45 N; value = 100 * row + column.
    auto utm = CreateSpatialReference(32633);
    std::vector<double> values;
    for (int row = 0; row < 20; ++row)
        for (int col = 0; col < 20; ++col) values.push_back(100 * row + col);
    // The origin is the upper left corner: the raster covers x 500000..502000 and y
    // 4983000..4985000.
    auto r = dalk::test::MakeMemRaster(PT_LONG, 20, 20, values, {},
                                       dalk::test::RasterOptions().Cell(100).Origin(500000, 4985000).Srs(utm));
    auto env = CreateEnvironment();
    auto wgs84 = CreateSpatialReference(4326);
    env->putref_OutSpatialReference(wgs84.Get());
    ASSERT_EQ(GEOUTIL_MatchRasterPropsToSettings(r.raster.Get(), env.Get(), false), S_OK);
    ComPtr<IRasterProps> props = r.raster.As<IRasterProps>();
    ComPtr<IRaster2> r2 = r.raster.As<IRaster2>();
    LONG w = 0, h = 0;
    props->get_Width(&w);
    props->get_Height(&h);
    // The helper chooses the size of the degree grid, so only a lower limit is checked, enough to
    // make the cell loop worthwhile.
    ASSERT_GT(w, 10);
    ASSERT_GT(h, 10);
    ComPtr<IPixelBlock> block;
    auto size = CreatePnt(w, h);
    ASSERT_EQ(r.raster->CreatePixelBlock(size.Get(), &block), S_OK);
    auto origin = CreatePnt(0, 0);
    ASSERT_EQ(r.raster->Read(origin.Get(), block.Get()), S_OK);
    dalk::test::Cells cells = dalk::test::BlockCells(block.Get());
    // Each view cell's centre, taken to UTM by OGR here, names the stored cell it must show.
    OGRSpatialReference from, to;
    from.importFromEPSG(4326);
    to.importFromEPSG(32633);
    // Without this order, GDAL 3 takes EPSG:4326 as latitude first, and the x, y pairs from
    // PixelToMap would go in swapped.
    from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> ct(OGRCreateCoordinateTransformation(&from, &to));
    int checked = 0;
    for (LONG row = 0; row < h; ++row)
        for (LONG col = 0; col < w; ++col) {
            double x = 0, y = 0;
            // Gives the centre of the view cell as longitude and latitude; Transform then
            // overwrites x and y with UTM metres.
            r2->PixelToMap(col, row, &x, &y);
            ASSERT_TRUE(ct->Transform(1, &x, &y));
            // Rows count down from the top edge. UTM (500250, 4984950) gives column floor(2.5) = 2
            // and row floor(0.5) = 0, so the value there is 2.
            double sc = std::floor((x - 500000) / 100), sr = std::floor((4985000 - y) / 100);
            bool inside = sc >= 0 && sc < 20 && sr >= 0 && sr < 20;
            size_t i = size_t(row * w + col);
            // The UTM square is not a rectangle in degrees, so view cells near the border can fall
            // outside it and must then be masked.
            ASSERT_EQ(cells.valid[i], inside) << col << "," << row;
            if (inside) {
                EXPECT_EQ(cells.values[i], 100 * sr + sc);
                ++checked;
            }
        }
    // Guards against a view that is nearly all NoData, for which the loop would pass while
    // comparing few values.
    EXPECT_GT(checked, 200);
}

TEST(CheckPBVariants, AcceptsBlockArraysOnly) {
    auto block = CreatePixelBlock(5, 3, PT_SHORT);
    dalk::VariantHolder data, mask;
    block->get_PixelDataByRef(0, &data);
    block->get_NoDataMaskByRef(0, &mask);
    // Success returns the number of cells, 5 * 3 = 15; bad input returns a negative number.
    EXPECT_EQ(GEOUTIL_CheckPBVariants(&data, &mask), 15);
    dalk::VariantHolder scalar(1.0);
    EXPECT_LT(GEOUTIL_CheckPBVariants(&scalar, &mask), 0);
    EXPECT_LT(GEOUTIL_CheckPBVariants(&data, &data), 0);  // a pixel array is no mask
    EXPECT_LT(GEOUTIL_CheckPBVariants(nullptr, &mask), 0);
}

TEST(VariantTests, NothingMeansMissingEmptyNullOrNoObject) {
    // COM automation passes an omitted optional argument as VT_ERROR with DISP_E_PARAMNOTFOUND.
    VARIANT missing;
    VariantInit(&missing);
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    dalk::VariantHolder nullObject(static_cast<IUnknown*>(nullptr));
    EXPECT_TRUE(GEOUTIL_IsVariantNothing(missing));
    EXPECT_TRUE(GEOUTIL_IsVariantNothing(dalk::VariantHolder()));
    EXPECT_TRUE(GEOUTIL_IsVariantNothing(nullObject));
    // Zero is a value, not a missing one.
    EXPECT_FALSE(GEOUTIL_IsVariantNothing(dalk::VariantHolder(0.0)));
    LONG l = 0;
    // Text converts when it reads as a number; "x" makes the call return false.
    EXPECT_TRUE(GEOUTIL_GetVariantLong(dalk::VariantHolder(L"42"), &l));
    EXPECT_EQ(l, 42);
    EXPECT_FALSE(GEOUTIL_GetVariantLong(dalk::VariantHolder(L"x"), &l));
}

TEST(Workspaces, InMemoryIsRecognisedByItsFactory) {
    auto r = dalk::test::MakeMemRaster(PT_UCHAR, 1, 1, {1});
    ComPtr<IWorkspace> ws;
    ASSERT_EQ(r.dataset.As<IDataset>()->get_Workspace(&ws), S_OK);
    EXPECT_TRUE(GEOUTIL_IsInMemoryWorkspace(ws.Get()));
    EXPECT_EQ(GEOUTIL_GetWorkspaceType(ws.Get()), 1);

    ComPtr<IWorkspaceFactory> factory;
    ASSERT_EQ(YbCreateInstance(CLSID_RasterWorkspaceFactory, nullptr, 23, uuidof<IWorkspaceFactory>(), factory.AsVoid()), S_OK);
    const std::string folder = dalk::test::TempFolder();
    // The file has to be on disk before OpenRasterDataset asks for it by name below.
    dalk::test::MakeGeoTiff(folder + "/a.tif", PT_UCHAR, 1, 1, {3});
    std::wstring wfolder(folder.begin(), folder.end());
    BSTR path = SysAllocString(wfolder.c_str());
    ComPtr<IWorkspace> fileWs;
    ASSERT_EQ(factory->OpenFromFile(path, nullptr, &fileWs), S_OK);
    // The caller owns the BSTR it passed in and frees it after the call.
    SysFreeString(path);
    EXPECT_FALSE(GEOUTIL_IsInMemoryWorkspace(fileWs.Get()));
    EXPECT_EQ(GEOUTIL_GetWorkspaceType(fileWs.Get()), 0);
    BSTR name = SysAllocString(L"a.tif");
    ComPtr<IRasterDataset> ds;
    EXPECT_EQ(fileWs.As<IRasterWorkspace>()->OpenRasterDataset(name, &ds), S_OK);
    SysFreeString(name);
    EXPECT_EQ(GEOUTIL_GetBandCount(ds.Get()), 1);
}

TEST(VUErrorMgr, PostsNumberedMessagesToTheCallingThread) {
    // Earlier tests on this thread may have left messages, which would upset the count and
    // positions below.
    ClearThreadMessages();
    const GUID source = CLSID_PixelBlock;
    // The given error code comes back, so a caller can post a message and return the error in one
    // statement.
    EXPECT_EQ(VUErrorMgr::SetGpmMessageString(DALK_E_ANALYSIS, 10017, source, L"x"), DALK_E_ANALYSIS);
    EXPECT_EQ(VUErrorMgr::SetGpmMessage(E_FAIL, 123456, source), E_FAIL);
    // Taking the messages also empties the thread's list, as the last check shows.
    auto messages = TakeThreadMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].number, 10017);
    EXPECT_EQ(messages[0].source, source);
    EXPECT_EQ(messages[0].args, std::vector<std::wstring>{L"x"});
    // This number has no wording of its own here, so the text is made from the number.
    EXPECT_EQ(messages[1].text, L"Message 123456");
    EXPECT_TRUE(ThreadMessages().empty());
}

TEST(ParallelWriteUtil, RasterRoundTripsThroughAStream) {
    auto r = dalk::test::MakeMemRaster(PT_UCHAR, 1, 1, {1});
    ComPtr<IStream> stream;
    ASSERT_EQ(ParallelWriteUtil::s_SaveRasterDataToMemoryStream(r.raster.Get(), &stream), S_OK);
    ComPtr<IRaster> back;
    ASSERT_EQ(ParallelWriteUtil::s_UnpackRaster(stream.Get(), false, L"", nullptr, nullptr, false, false, L"", 0, &back), S_OK);
    // The very same object comes back: the stream hands over the raster itself, not a copy of its
    // cells.
    EXPECT_EQ(back.Get(), r.raster.Get());
    ComPtr<IStream> junk;
    // Bytes that were not written by the save call must be refused with an error.
    ASSERT_EQ(dalk::CreateMemoryStream("garbage!garbage!", 16, &junk), S_OK);
    EXPECT_EQ(ParallelWriteUtil::s_UnpackRaster(junk.Get(), false, L"", nullptr, nullptr, false, false, L"", 0, &back), E_INVALIDARG);
}

}  // namespace
