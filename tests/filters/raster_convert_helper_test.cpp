/*
 * Exercises the raster conversion helper and the saving of basic rasters against real files in
 * temporary folders. Most tests build a small raster, give the helper an environment whose output
 * workspace is a fresh folder, and then check the result code, the cells read back and the folder
 * listing, so that a refused call can be seen to write nothing. One test compares a reprojected
 * result with GDAL's warper cell by cell. The last test leaves the helper out and calls SaveAs on
 * a basic raster directly.
 */
#include "filters/raster_convert_helper.h"

#include "filters/raster_sub.h"
#include "platform/bexhold/basic_raster.h"
#include "platform/com/variant.h"
#include "platform/host/table/arrays.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"
#include "tests/support/scripted_operands.h"

#include <gdal_priv.h>
#include <gdal_utils.h>
#include <ogr_spatialref.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalk::test::MakeMemRaster;
using dalk::test::RasterOptions;

// Returns an empty pointer for null input. The result of the query is dropped, so callers that
// depend on the interface have to test the pointer.
template <class T>
ComPtr<T> As(IUnknown* p) {
    ComPtr<T> out;
    if (p) QueryTo(p, &out);
    return out;
}

ComPtr<IRasterConvertHelper> NewHelper() {
    ComPtr<IRasterConvertHelper> helper;
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidRasterConvertHelper, nullptr, 23, uuidof<IRasterConvertHelper>(),
                                     helper.AsVoid()));
    return helper;
}

// The output workspace decides where converted files go. Tying it to the test's own folder is what
// lets a listing of that folder prove that nothing was written.
ComPtr<IRasterAnalysisEnvironment> EnvironmentIn(const std::string& folder) {
    auto environment = dalk::host::CreateEnvironment();
    ComPtr<IWorkspace> workspace;
    EXPECT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
    environment->putref_OutWorkspace(workspace.Get());
    return environment;
}

ComPtr<IGeoDataset> Geo(IUnknown* p) { return As<IGeoDataset>(p); }

// Creates a raster and gives it no bands, which the conversion has to recognise as empty input.
ComPtr<IRaster> EmptyRaster() {
    ComPtr<IRaster> raster;
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::host::CLSID_Raster, nullptr, 23, uuidof<IRaster>(), raster.AsVoid()));
    return raster;
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RasterConvertHelper, AnEmptyInputFailsBeforeAnyConversion) {
    const std::string folder = dalk::test::TempFolder();
    auto a = MakeMemRaster(PT_LONG, 2, 2, {1, 2, 3, 4});
    auto helper = NewHelper();
    auto empty = EmptyRaster();
    // The outputs start as real objects, so finding them null afterwards shows that the failing
    // call cleared them.
    ComPtr<IRaster> out1 = EmptyRaster(), out2 = EmptyRaster();  // overwritten with null
    ::BString format(L"TIFF");
    // The usable raster comes first and the empty one second. The empty folder below then shows
    // that both inputs are checked before the first is converted.
    EXPECT_EQ(E_FAIL, helper->ConvertTwo(Geo(a.raster.Get()).Get(), Geo(empty.Get()).Get(), format,
                                         EnvironmentIn(folder).Get(), &out1, &out2));
    EXPECT_FALSE(out1);
    EXPECT_FALSE(out2);
    EXPECT_TRUE(FilesIn(folder).empty());
    // Both rasters are valid here, so the missing second output pointer is the only reason for the
    // refusal.
    EXPECT_EQ(E_POINTER, helper->ConvertTwo(Geo(a.raster.Get()).Get(), Geo(a.raster.Get()).Get(), format,
                                            EnvironmentIn(folder).Get(), &out1, nullptr));
    EXPECT_EQ(E_FAIL, helper->ConvertOne(nullptr, format, EnvironmentIn(folder).Get(), &out1));
    ::BString unknown(L"PNG");
    EXPECT_EQ(E_INVALIDARG, helper->ConvertOne(Geo(a.raster.Get()).Get(), unknown, EnvironmentIn(folder).Get(), &out1));
}

TEST(RasterConvertHelper, InputsNoFrameCanHoldAreRefusedAndNothingIsWritten) {
    // A targetEpsg of 0 means that the environment gets no output system and the input keeps its
    // own.
    struct Case {
        const char* what;
        rstPixelType type;
        int epsg;
        double left, top;
        int targetEpsg;
    };
    const Case cases[] = {
        {"64-bit cells", PT_LONGLONG, 32633, 500000, 4000010, 0},
        {"complex cells", PT_COMPLEX, 32633, 500000, 4000010, 0},
        {"no transformation", PT_FLOAT, 4326, 10, 120, 3857},  // latitudes beyond the pole
    };
    for (const Case& c : cases) {
        // Each case has its own folder, so a file left by one cannot be mistaken for the output of
        // another.
        const std::string folder = dalk::test::TempFolder();
        auto input = MakeMemRaster(c.type, 2, 2, {1, 2, 3, 4}, {},
                                   RasterOptions().Origin(c.left, c.top).Cell(5).Srs(dalk::host::CreateSpatialReference(c.epsg)));
        ASSERT_TRUE(input.raster) << c.what;
        auto environment = EnvironmentIn(folder);
        if (c.targetEpsg) environment->putref_OutSpatialReference(dalk::host::CreateSpatialReference(c.targetEpsg).Get());
        ComPtr<IRaster> out;
        ::BString format(L"TIFF");
        const HRESULT hr = NewHelper()->ConvertOne(Geo(input.raster.Get()).Get(), format, environment.Get(), &out);
        // Any failure code is accepted; what matters is that no raster and no file come out.
        EXPECT_TRUE(FAILED(hr)) << c.what;
        EXPECT_FALSE(out) << c.what;
        EXPECT_TRUE(FilesIn(folder).empty()) << c.what;
    }
}

TEST(RasterConvertHelper, CompositesSaveThemselvesIntoTheNativeFormatOnly) {
    const std::string folder = dalk::test::TempFolder();
    auto a = MakeMemRaster(PT_LONG, 3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    ComPtr<IRasterBand> band;
    As<IRasterBandCollection>(a.raster.Get())->Item(0, &band);
    ComPtr<IRasterSub> composite;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidRasterSub, nullptr, 23, uuidof<IRasterSub>(), composite.AsVoid()));
    // The composite holds a band that exists only in memory, so saving it as a native grid has to
    // write that band out first.
    ASSERT_EQ(S_OK, composite->AddSubRaster(band.Get()));
    auto helper = NewHelper();
    ComPtr<IRaster> out;
    ::BString tiff(L"TIFF"), grid(L"GRID");
    // This refusal comes before the successful call on purpose: the composite must still be
    // convertible afterwards.
    EXPECT_EQ(E_FAIL, helper->ConvertOne(Geo(composite.Get()).Get(), tiff, EnvironmentIn(folder).Get(), &out));
    EXPECT_FALSE(out);
    ASSERT_EQ(S_OK, helper->ConvertOne(Geo(composite.Get()).Get(), grid, EnvironmentIn(folder).Get(), &out));
    VARIANT_BOOL same = VARIANT_FALSE;
    // The returned raster has to equal the composite, which is compared after the conversion and
    // so with its item already replaced.
    As<IClone>(composite.Get())->IsIdentical(As<IClone>(out.Get()).Get(), &same);
    EXPECT_EQ(VARIANT_TRUE, same);
    // The in-memory item was written as a native grid and stands in its place.
    ComPtr<IRasterBand> item;
    ASSERT_EQ(S_OK, composite->GetItem(0, &item));
    std::wstring format;
    ASSERT_EQ(S_OK, GEOUTIL_GetFormatName(item.Get(), format));
    EXPECT_EQ(L"GRID", format);
    // Reads the cells back through GDAL, to show that the replacement item carries the original
    // values and not just the right format name.
    auto written = dalk::test::GdalBand(item.Get());
    EXPECT_EQ((std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}), written.values);
}

TEST(RasterConvertHelper, ArraysKeepThePlaceOfEveryElement) {
    const std::string folder = dalk::test::TempFolder();
    auto a = MakeMemRaster(PT_LONG, 2, 2, {1, 2, 3, 4});
    auto helper = NewHelper();
    auto priv = As<IRasterConvertHelperPrivate>(helper.Get());
    ASSERT_TRUE(priv);
    auto empty = EmptyRaster();
    ComPtr<IArray> inputs = dalk::host::table::CreateArray();
    inputs->Add(a.raster.Get());
    // The empty raster follows a good one, so the output must have two places and not just the one
    // that could be converted.
    inputs->Add(empty.Get());
    ComPtr<IArray> out;
    ::BString tiff(L"TIFF");
    ASSERT_EQ(S_OK, priv->ConvertArrayToFormat(inputs.Get(), tiff, EnvironmentIn(folder).Get(), &out));
    LONG count = 0;
    out->get_Count(&count);
    ASSERT_EQ(2, count);
    ComPtr<IUnknown> first, second;
    out->get_Element(0, &first);
    out->get_Element(1, &second);
    EXPECT_FALSE(GEOUTIL_IsEmptyRaster(first.Get()));
    // An empty input comes back as an empty raster object and not as null, unlike the failed
    // element in the plain conversion below.
    EXPECT_TRUE(second);
    EXPECT_TRUE(GEOUTIL_IsEmptyRaster(second.Get()));

    // The plain conversion never fails on one element: its place holds null and the call
    // says so.
    auto notARaster = dalk::host::CreatePnt(0, 0);
    ComPtr<IArray> mixed = dalk::host::table::CreateArray();
    mixed->Add(notARaster.Get());
    mixed->Add(a.raster.Get());
    // S_FALSE still counts as success for the SUCCEEDED macro, so a caller has to compare the code
    // or look for null places to notice the gap.
    ASSERT_EQ(S_FALSE, priv->ConvertArray(mixed.Get(), -1, EnvironmentIn(folder).Get(), &out));
    out->get_Count(&count);
    ASSERT_EQ(2, count);
    out->get_Element(0, &first);
    out->get_Element(1, &second);
    EXPECT_FALSE(first);
    EXPECT_TRUE(As<IRaster>(second.Get()));
    EXPECT_EQ(E_FAIL, priv->ConvertArray(nullptr, -1, nullptr, &out));

    // The plain conversion of one input: the option picks a band, -1 keeps them all.
    auto twoBands = MakeMemRaster(PT_SHORT, 2, 1, {1, 2, 30, 40}, {}, RasterOptions().Bands(2));
    // Bands are numbered from 0, so option 1 returns a raster whose only band holds 30 and 40.
    // With -1 both bands stay and the first block plane reads 1 and 2.
    for (LONG option : {-1, 1}) {
        ComPtr<IRaster> raster;
        // The environment may be null for this conversion.
        ASSERT_EQ(S_OK, helper->ConvertOneDefault(Geo(twoBands.raster.Get()).Get(), option, nullptr, &raster));
        LONG bands = 0;
        As<IRasterBandCollection>(raster.Get())->get_Count(&bands);
        EXPECT_EQ(option < 0 ? 2 : 1, bands);
        ComPtr<IPixelBlock> block;
        ASSERT_EQ(S_OK, raster->CreatePixelBlock(dalk::host::CreatePnt(2, 1).Get(), &block));
        ASSERT_EQ(S_OK, raster->Read(dalk::host::CreatePnt(0, 0).Get(), block.Get()));
        EXPECT_EQ((option < 0 ? std::vector<double>{1, 2} : std::vector<double>{30, 40}),
                  dalk::test::BlockCells(block.Get(), 0).values);
    }
    ComPtr<IRaster> raster;
    // Option 5 lies past the two bands and is refused as a bad argument, not brought back into
    // range.
    EXPECT_EQ(E_INVALIDARG, helper->ConvertOneDefault(Geo(twoBands.raster.Get()).Get(), 5, nullptr, &raster));
}

// The conversion onto an environment's frame in another system, cell for cell against
// GDAL's own warper run with the same target grid.
TEST(RasterConvertHelper, ConversionMatchesTheWarperCellForCell) {
    const std::string folder = dalk::test::TempFolder();
    const LONG w = 20, h = 15;
    std::vector<double> values;
    std::vector<uint8_t> valid;
    for (LONG i = 0; i < w * h; ++i) {
        // The values run from -300 to 699, so none equals the NoData value -999. All 300 differ,
        // because 37 shares no factor with 1000, so a shift by a single cell shows up in the
        // comparison.
        values.push_back((i * 37) % 1000 - 300);
        // Every eleventh cell is invalid, 28 in all, so NoData has to travel through the warp as
        // well.
        valid.push_back(i % 11 == 0 ? 0 : 1);
    }
    auto utm = dalk::host::CreateSpatialReference(32633), merc = dalk::host::CreateSpatialReference(3857);
    auto input = dalk::test::MakeGeoTiff(folder + "/input.tif", PT_SHORT, w, h, values, valid,
                                         RasterOptions().Origin(500000, 4000450).Cell(30).Srs(utm).NoData(-999));
    // The target grid: the input's corners in the other system, snapped out to 25 m.
    OGRSpatialReference from, to;
    from.importFromEPSG(32633);
    to.importFromEPSG(3857);
    // Keeps x before y in both systems, the order in which the corner arrays are passed to the
    // transformation.
    from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> ct(OGRCreateCoordinateTransformation(&from, &to));
    ASSERT_TRUE(ct);
    // The corners follow from the input: 20 columns of 30 m make 600 and 15 rows make 450.
    double xs[4] = {500000, 500600, 500000, 500600}, ys[4] = {4000000, 4000000, 4000450, 4000450};
    ASSERT_TRUE(ct->Transform(4, xs, ys));
    const double cell = 25;
    // The low sides round down and the high sides up, so all four corners stay inside and every
    // side is a multiple of 25. A span from 1010 to 1060 would become 1000 to 1075.
    const double x0 = std::floor(*std::min_element(xs, xs + 4) / cell) * cell;
    const double y0 = std::floor(*std::min_element(ys, ys + 4) / cell) * cell;
    const double x1 = std::ceil(*std::max_element(xs, xs + 4) / cell) * cell;
    const double y1 = std::ceil(*std::max_element(ys, ys + 4) / cell) * cell;

    struct Case {
        const wchar_t* format;
        const char* gdalType;
        double noData;
        bool extensionless;
    };
    // The same 16-bit input is stored differently by format: the grid widens it to Int32 with its
    // own NoData value and has no file extension, while the TIFF keeps Int16 and -999.
    const Case cases[] = {{L"GRID", "Int32", -2147483647.0, true}, {L"TIFF", "Int16", -999, false}};
    for (const Case& c : cases) {
        auto environment = EnvironmentIn(folder);
        environment->putref_OutSpatialReference(merc.Get());
        dalk::VariantHolder cellValue(cell);
        environment->SetCellSize(RSK_AS_SPECIFIED, &cellValue, nullptr);
        ComPtr<IEnvelope> extent = dalk::host::CreateEnvelope(x0, y0, x1, y1, merc.Get());
        // The variant is filled by hand and takes no reference of its own. The extent pointer
        // keeps the envelope alive during the call, and the variant must not be cleared, as that
        // would release a reference it does not own.
        VARIANT extentValue;
        VariantInit(&extentValue);
        extentValue.vt = VT_UNKNOWN;
        extentValue.punkVal = extent.Get();
        environment->SetExtent(RSK_AS_SPECIFIED, &extentValue, nullptr);
        ComPtr<IRaster> out;
        ::BString format(c.format);
        ASSERT_EQ(S_OK, NewHelper()->ConvertOne(Geo(input.dataset.Get()).Get(), format, environment.Get(), &out));
        auto* written = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(out.Get()));
        ASSERT_TRUE(written);
        EXPECT_EQ(c.extensionless, fs::path(written->GetDescription()).extension().empty());
        ASSERT_EQ(1, written->GetRasterCount());
        EXPECT_EQ(std::string(c.gdalType), GDALGetDataTypeName(written->GetRasterBand(1)->GetRasterDataType()));

        auto* source = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(input.dataset.Get()));
        char* wkt = nullptr;
        to.exportToWkt(&wkt);
        // Going through an integer gives the option text without decimals, such as -2147483647.
        const std::string nd = std::to_string(static_cast<long long>(c.noData));
        // The reference run gets the same system, extent and cell size, with nearest neighbour
        // sampling, so that both grids line up and cells can be compared for equality. The extent
        // options go xmin, ymin, xmax, ymax. std::to_string writes six decimals, which loses
        // nothing on multiples of 25.
        std::vector<std::string> args = {"-of", "MEM", "-t_srs", wkt, "-r", "near", "-ot", c.gdalType,
                                         "-dstnodata", nd, "-te", std::to_string(x0), std::to_string(y0),
                                         std::to_string(x1), std::to_string(y1), "-tr", std::to_string(cell),
                                         std::to_string(cell)};
        // The text has already been copied into args, and memory from exportToWkt has to be
        // released with CPLFree.
        CPLFree(wkt);
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must not change or go away until the
        // options have been parsed. The list has to end with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        GDALWarpAppOptions* options = GDALWarpAppOptionsNew(argv.data(), nullptr);
        GDALDatasetH sources[1] = {source};
        int usageError = 0;
        // The MEM format writes no file, so the empty target name is enough and the folder stays
        // as the conversion left it.
        GDALDatasetH reference = GDALWarp("", nullptr, 1, sources, options, &usageError);
        GDALWarpAppOptionsFree(options);
        ASSERT_TRUE(reference);
        auto* ref = GDALDataset::FromHandle(reference);
        // The sizes must agree before anything is read, because both buffers take their size from
        // the reference and share one index.
        ASSERT_EQ(ref->GetRasterXSize(), written->GetRasterXSize());
        ASSERT_EQ(ref->GetRasterYSize(), written->GetRasterYSize());
        const int cw = ref->GetRasterXSize(), ch = ref->GetRasterYSize();
        std::vector<double> expected(size_t(cw) * ch), got(expected.size());
        // Doubles hold every Int16 and Int32 value exactly, so one buffer type serves both formats
        // and exact comparison is valid.
        ASSERT_EQ(CE_None, ref->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, cw, ch, expected.data(), cw, ch, GDT_Float64, 0, 0));
        ASSERT_EQ(CE_None, written->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, cw, ch, got.data(), cw, ch, GDT_Float64, 0, 0));
        // The reference is closed once its cells have been copied; ref must not be used after
        // this.
        GDALClose(reference);
        size_t validCells = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(expected[i], got[i]) << "cell " << i;
            validCells += expected[i] != c.noData;
        }
        // Two grids full of NoData would also match, so more than a third of the cells must hold
        // real values.
        EXPECT_GT(validCells, got.size() / 3);
    }
}

TEST(BasicRasterSave, ExistingOutputsAndPathsOutsideTheWorkspaceAreRefused) {
    const std::string folder = dalk::test::TempFolder();
    // These values are exact in 32-bit floats, so they can be compared for equality after being
    // written and read back.
    auto a = MakeMemRaster(PT_FLOAT, 3, 2, {1.5, 2, 3, 4, 5, 6.25});
    ComPtr<IRaster> raster = dalk::bexhold::MakeBasicRaster();
    ComPtr<IRasterBand> band;
    As<IRasterBandCollection>(a.raster.Get())->Item(0, &band);
    // The basic raster starts without bands, so it borrows the band of the in-memory raster to
    // have something to save.
    ASSERT_EQ(S_OK, As<IRasterBandCollection>(raster.Get())->AppendBand(band.Get()));
    ComPtr<IWorkspace> workspace;
    ASSERT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
    auto saver = As<ISaveAs>(raster.Get());
    ::BString name(L"out"), tiff(L"TIFF"), grid(L"GRID"), escape(L"../out"), bad(L"HFA");
    ComPtr<IDataset> saved;
    ASSERT_EQ(S_OK, saver->SaveAs(name, workspace.Get(), grid, &saved));
    const auto written = dalk::test::GdalBand(saved.Get());
    EXPECT_EQ((std::vector<double>{1.5, 2, 3, 4, 5, 6.25}), written.values);
    // Lets go of the written dataset before the size of its file is taken.
    saved.Reset();
    const auto before = fs::file_size(fs::path(folder) / "out");
    // The name is now in use. The unchanged size checks that the refusal comes before the existing
    // file is opened for writing and cut short.
    EXPECT_EQ(E_FAIL, saver->SaveAs(name, workspace.Get(), grid, &saved));
    EXPECT_EQ(before, fs::file_size(fs::path(folder) / "out"));
    // The name would lead out of the workspace folder, and the next call asks for a format that is
    // not supported. Both are bad arguments, unlike the name in use, which gives E_FAIL.
    EXPECT_EQ(E_INVALIDARG, saver->SaveAs(escape, workspace.Get(), tiff, &saved));
    EXPECT_EQ(E_INVALIDARG, saver->SaveAs(name, workspace.Get(), bad, &saved));
    EXPECT_EQ((std::vector<std::string>{"out"}), FilesIn(folder));  // nothing half-written left
    // 64-bit cells do not pass through the double-valued resampling.
    auto wide = MakeMemRaster(PT_LONGLONG, 2, 1, {1, 2});
    ComPtr<IRaster> wideRaster = dalk::bexhold::MakeBasicRaster();
    ComPtr<IRasterBand> wideBand;
    As<IRasterBandCollection>(wide.raster.Get())->Item(0, &wideBand);
    ASSERT_EQ(S_OK, As<IRasterBandCollection>(wideRaster.Get())->AppendBand(wideBand.Get()));
    ::BString wideName(L"wide.tif");
    // A double holds whole numbers exactly only up to 2 to the 53rd, so the refusal goes by cell
    // type, even though 1 and 2 would fit. The listing below checks that no wide.tif was started.
    EXPECT_EQ(E_INVALIDARG, As<ISaveAs>(wideRaster.Get())->SaveAs(wideName, workspace.Get(), tiff, &saved));
    EXPECT_EQ((std::vector<std::string>{"out"}), FilesIn(folder));
}

}  // namespace
