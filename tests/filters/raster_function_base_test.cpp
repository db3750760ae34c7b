/*
 * Exercises the band rules, argument lists, function datasets, evaluation and frame building
 * behind the local raster functions. Inputs are in-memory rasters filled from small formulas over
 * band, column and row, so an expected cell can be recomputed from the formula or read back
 * through GDAL without going through the evaluator. The evaluation tests build input arrays, run
 * an operation, unpack the result into cells and compare values and validity position by position.
 * Failure paths are checked through the exact HRESULT, and once through the message left with the
 * callback manager.
 */
#include "filters/raster_function_base.h"

#include "callbacks/vu_callback_manager.h"
#include "platform/com/variant.h"
#include "platform/host/table/arrays.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace {

using dalk::test::MakeMemRaster;
using dalk::test::RasterOptions;

// Exposes the argument building to the tests.
class Evaluator : public RasterFunctionBase {
public:
    using RasterFunctionBase::MakeFunctionRasterArgs;
};

// Items keep their order, which decides input positions. Callers pass ArrayOf(...).Get() straight
// into a call: the temporary ComPtr lives until the end of that full expression, so the array
// outlasts the call without a named variable.
ComPtr<IArray> ArrayOf(std::initializer_list<IUnknown*> items) {
    ComPtr<IArray> array = dalk::host::table::CreateArray();
    for (IUnknown* item : items) array->Add(item);
    return array;
}

// Cells are square, and left/top is the outer upper-left corner in map units, not a cell centre.
// Rows run downwards: {8, 6, 0, 60, 10} covers x from 0 to 80 and y from 60 down to 0.
struct Grid {
    LONG width, height;
    double left, top, cell;
};

// A stored raster of `bands` bands whose cells follow `value(band, col, row)`; `invalid`
// marks NoData cells.
dalk::test::TestRaster Stored(const Grid& g, LONG bands, const std::function<double(LONG, LONG, LONG)>& value,
                              const std::function<bool(LONG, LONG)>& invalid = {}, rstPixelType type = PT_FLOAT) {
    // Both lists are filled band by band, then row by row, then column by column. For a 3 x 2
    // grid, band 1, row 1, column 2 lands at 1*6 + 1*3 + 2 = 11.
    std::vector<double> values;
    std::vector<uint8_t> valid;
    for (LONG b = 0; b < bands; ++b)
        for (LONG r = 0; r < g.height; ++r)
            for (LONG c = 0; c < g.width; ++c) {
                values.push_back(value(b, c, r));
                // The default `invalid` is an empty std::function, which tests false and makes the
                // cell valid; calling it without that test would throw. Since it takes no band, a
                // NoData position is NoData in all bands.
                valid.push_back(invalid && invalid(c, r) ? 0 : 1);
            }
    return MakeMemRaster(type, g.width, g.height, values, valid,
                         RasterOptions().Bands(bands).Origin(g.left, g.top).Cell(g.cell).NoData(-9999));
}

// The value of a stored raster at a map point (NaN outside or NoData), read through GDAL.
double At(const dalk::test::TestRaster& r, const Grid& g, int band, double x, double y) {
    auto* ds = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(r.dataset.Get()));
    // floor matters left of or above the grid: with a cell of 10, x = -5 gives column -1 and is
    // refused below, where a plain cast would truncate to column 0 and read a wrong cell. Rows
    // count down from the top edge, hence top - y.
    const LONG c = static_cast<LONG>(std::floor((x - g.left) / g.cell)), row = static_cast<LONG>(std::floor((g.top - y) / g.cell));
    if (c < 0 || row < 0 || c >= g.width || row >= g.height) return std::nan("");
    double v = 0;
    // GDAL numbers bands from 1, so callers pass 1 for the first band. A failed read is reported
    // as NaN, just like NoData.
    if (ds->GetRasterBand(band)->RasterIO(GF_Read, c, row, 1, 1, &v, 1, 1, GDT_Float64, 0, 0) != CE_None) return std::nan("");
    int has = 0;
    const double nd = ds->GetRasterBand(band)->GetNoDataValue(&has);
    // The stored NoData value counts only when the band declares one; otherwise the number GDAL
    // returns there is no marker.
    return has && v == nd ? std::nan("") : v;
}

// The cells of a result raster: values and validity, row by row.
dalk::test::Cells ReadAll(IGeoDataset* result, LONG& width, LONG& height, double& x0, double& y1, double& cell) {
    ComPtr<IRaster> raster;
    QueryTo(result, &raster);
    ComPtr<IRasterProps> props;
    QueryTo(raster.Get(), &props);
    props->get_Width(&width);
    props->get_Height(&height);
    ComPtr<IEnvelope> extent;
    props->get_Extent(&extent);
    double a, b;
    // QueryCoords yields left, bottom, right, top, so b is the right edge and a the bottom, which
    // goes unused. The cell size follows from the width alone and relies on square cells.
    extent->QueryCoords(&x0, &a, &b, &y1);
    cell = (b - x0) / width;
    ComPtr<IPixelBlock> block;
    // One block spans the whole raster, so cell (row, col) is found at row * width + col in the
    // returned lists. Only the first plane is handed back.
    EXPECT_EQ(S_OK, raster->CreatePixelBlock(dalk::host::CreatePnt(width, height).Get(), &block));
    EXPECT_EQ(S_OK, raster->Read(dalk::host::CreatePnt(0, 0).Get(), block.Get()));
    return dalk::test::BlockCells(block.Get(), 0);
}

TEST(LocalFunctionBandRule, CodesDecideWhichBandsArePassed) {
    struct Case {
        int32_t operation;
        // The expected answers for input 0 and for later inputs; first1 is checked at positions 1
        // and 2. They differ for 82 and 91, which reduce just the leading input to its first band.
        bool first0, first1;
    };
    const Case cases[] = {{1, true, true},   {37, true, true}, {38, false, false}, {40, false, false},
                          {94, false, false}, {95, true, true}, {82, true, false},  {91, true, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.first0, LocalFunctionTakesFirstBandOnly(c.operation, 0)) << c.operation;
        EXPECT_EQ(c.first1, LocalFunctionTakesFirstBandOnly(c.operation, 1)) << c.operation;
        EXPECT_EQ(c.first1, LocalFunctionTakesFirstBandOnly(c.operation, 2)) << c.operation;
    }
}

TEST(LocalFunctionBandRule, ArgumentsPerInput) {
    const Grid g{3, 2, 0, 2, 1};
    // Cell values encode band, row and column: band 2, row 1, column 1 holds 204.
    auto threeBands = Stored(g, 3, [](LONG b, LONG c, LONG r) { return b * 100 + r * 3 + c; });
    auto threeMore = Stored(g, 3, [](LONG b, LONG, LONG) { return b; });
    auto constant = dalk::host::CreatePnt(1, 1);  // no geodataset: passed through
    struct Case {
        int32_t operation;
        bool whole;
        std::vector<IUnknown*> inputs;
        LONG arguments;  // without the raster description
    };
    // Operation 40 spreads a three-band input into three arguments, while 1 takes a single band.
    // For 82 the first input gives one argument and the second its three bands. With `whole` set,
    // the input stays one argument even for 40.
    const Case cases[] = {
        {40, false, {threeBands.dataset.Get()}, 3},
        {1, false, {threeBands.dataset.Get()}, 1},
        {82, false, {threeBands.dataset.Get(), threeMore.dataset.Get()}, 1 + 3},
        {40, true, {threeBands.dataset.Get()}, 1},
        {1, false, {threeBands.dataset.Get(), constant.Get()}, 2},
    };
    for (const Case& c : cases) {
        Evaluator evaluator;
        ComPtr<IArray> inputs = dalk::host::table::CreateArray();
        for (IUnknown* input : c.inputs) inputs->Add(input);
        ComPtr<IArray> arguments;
        ComPtr<IRasterAnalysisEnvironment> environment;
        ComPtr<IRasterInfo> info;
        ASSERT_EQ(S_OK, evaluator.MakeFunctionRasterArgs(c.operation, inputs.Get(), c.whole, &arguments, &environment, &info));
        LONG count = 0;
        arguments->get_Count(&count);
        // One more than the inputs produce, because the raster description is appended at the end.
        EXPECT_EQ(c.arguments + 1, count) << c.operation;
        ComPtr<IUnknown> last;
        arguments->get_Element(count - 1, &last);
        // Compared by pointer: the last argument has to be the very object returned through
        // `info`, not an equal one.
        EXPECT_EQ(static_cast<IUnknown*>(info.Get()), last.Get());
        // Operation 1 takes one band of the raster, so the constant follows directly at index 1.
        // Identity shows that it was passed on unwrapped.
        if (c.inputs.size() == 2 && c.inputs[1] == constant.Get()) {
            ComPtr<IUnknown> passed;
            arguments->get_Element(1, &passed);
            EXPECT_EQ(static_cast<IUnknown*>(constant.Get()), passed.Get());
        }
    }
    Evaluator evaluator;
    ComPtr<IArray> arguments;
    ComPtr<IRasterAnalysisEnvironment> environment;
    // A null description pointer is answered with E_POINTER, even though the input array is empty
    // as well.
    EXPECT_EQ(E_POINTER, evaluator.MakeFunctionRasterArgs(40, ArrayOf({}).Get(), false, &arguments, &environment, nullptr));
}

TEST(LocalFunctionBandRule, FunctionDatasetsOfUpToThreeInputs) {
    const Grid g{3, 2, 0, 2, 1};
    auto threeBands = Stored(g, 3, [](LONG b, LONG c, LONG r) { return b * 100 + r * 3 + c; });
    auto single = Stored(g, 1, [](LONG, LONG c, LONG) { return c; });
    struct Case {
        int32_t operation;
        bool whole;
        IUnknown* first;
        IUnknown* second;
        LONG arguments;  // 0: refused
    };
    // These counts hold the inputs alone, with no raster description added. In the second case
    // `whole` keeps the three-band raster together, so two inputs give two arguments instead of
    // four.
    const Case cases[] = {
        {40, false, threeBands.dataset.Get(), nullptr, 3},
        {40, true, threeBands.dataset.Get(), single.dataset.Get(), 2},
        {1, false, threeBands.dataset.Get(), single.dataset.Get(), 2},
        {1, false, threeBands.dataset.Get(), nullptr, 0},   // plus needs two
        {500, false, single.dataset.Get(), nullptr, 0},     // no such operation
    };
    for (const Case& c : cases) {
        // Attach adopts the returned reference without adding one, so the ComPtr releases the
        // dataset at the end of the pass. A refused operation gives null and ends the pass early.
        ComPtr<IFunctionRasterDataset> dataset = ComPtr<IFunctionRasterDataset>::Attach(
            createLocalFunctionRasterDataset(c.operation, nullptr, c.whole, c.first, c.second, nullptr));
        EXPECT_EQ(c.arguments != 0, static_cast<bool>(dataset)) << c.operation;
        if (!dataset) continue;
        ComPtr<IUnknown> arguments;
        dataset->get_Arguments(&arguments);
        ComPtr<IRasterFunctionArguments> list;
        ASSERT_EQ(S_OK, QueryTo(arguments.Get(), &list));
        LONG count = 0;
        list->get_Count(&count);
        EXPECT_EQ(c.arguments, count) << c.operation;
    }
}

TEST(LocalFunctionEvaluate, ValuesMatchACellByCellReference) {
    // Two inputs on different grids: the result covers their intersection at the coarser
    // cell, and each input is read where the result's cell centre falls.
    const Grid ga{8, 6, 0, 60, 10}, gb{5, 4, 15, 55, 12};
    // The one NoData cell of the first input covers x 30 to 40 and y 30 to 40. The result's cell
    // at row 1, column 1 has its centre at (33, 37), so it must come out invalid.
    auto a = Stored(ga, 1, [](LONG, LONG c, LONG r) { return r * 8 + c + 0.5; }, [](LONG c, LONG r) { return c == 3 && r == 2; });
    auto b = Stored(gb, 1, [](LONG, LONG c, LONG r) { return 100 - (r * 5 + c); });
    struct Case {
        int32_t operation;
        std::function<double(double, double)> reference;
    };
    const Case cases[] = {
        {1, [](double x, double y) { return x + y; }},
        {2, [](double x, double y) { return x - y; }},
        {40, [](double x, double y) { return x + y; }},
        {41, [](double x, double y) { return std::min(x, y); }},
        {42, [](double x, double y) { return std::max(x, y); }},
        {43, [](double x, double y) { return (x + y) / 2; }},
    };
    for (const Case& c : cases) {
        Evaluator evaluator;
        ComPtr<IGeoDataset> result;
        // The last argument is true for a result that is not saved, so no output name is needed.
        ASSERT_EQ(S_OK, evaluator.EvaluateFunction(c.operation, ArrayOf({a.dataset.Get(), b.dataset.Get()}).Get(), false,
                                                   &result, true))
            << c.operation;
        LONG w = 0, h = 0;
        double x0 = 0, y1 = 0, cell = 0;
        auto cells = ReadAll(result.Get(), w, h, x0, y1, cell);
        EXPECT_DOUBLE_EQ(12.0, cell);
        EXPECT_DOUBLE_EQ(15.0, x0);   // the intersection's left edge
        EXPECT_DOUBLE_EQ(55.0, y1);   // and its top
        int validCells = 0;
        for (LONG r = 0; r < h; ++r)
            for (LONG col = 0; col < w; ++col) {
                // The centre of the result cell decides which input cell is read. For row 0,
                // column 0 it is (21, 49): column 2, row 1 of the first input holds 10.5, and the
                // second holds 100, so operation 1 expects 110.5.
                const double x = x0 + (col + 0.5) * cell, y = y1 - (r + 0.5) * cell;
                const double va = At(a, ga, 1, x, y), vb = At(b, gb, 1, x, y);
                const size_t i = size_t(r * w + col);
                const bool expectValid = !std::isnan(va) && !std::isnan(vb);
                // Validity is asserted before the value is compared, because the number stored in
                // a NoData cell means nothing.
                ASSERT_EQ(expectValid, cells.valid[i] == 1) << c.operation << " at " << r << "," << col;
                if (expectValid) {
                    EXPECT_NEAR(c.reference(va, vb), cells.values[i], 1e-4) << c.operation;
                    ++validCells;
                }
            }
        // Without this, a result made up entirely of NoData could pass whenever the reference
        // agreed on no cell.
        EXPECT_GT(validCells, 0);
    }
}

TEST(LocalFunctionEvaluate, MaskLeavesOnlyMaskedCellsAndSavingWritesThem) {
    const Grid g{6, 5, 0, 5, 1};
    auto a = Stored(g, 1, [](LONG, LONG c, LONG r) { return r * 10 + c; });
    auto b = Stored(g, 1, [](LONG, LONG c, LONG) { return c; });
    // The mask works through NoData, not through its value: it holds 1 wherever it is valid, and
    // cells with (c + r) divisible by 3 are NoData and must drop out of the result.
    auto mask = Stored(g, 1, [](LONG, LONG, LONG) { return 1; }, [](LONG c, LONG r) { return (c + r) % 3 == 0; });
    const std::string folder = dalk::test::TempFolder();
    ComPtr<IWorkspace> workspace;
    ASSERT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
    // The unsaved pass runs first; the saved pass leaves sum.tif in the folder, which the check
    // after the loop depends on.
    for (bool save : {false, true}) {
        Evaluator evaluator;
        auto environment = dalk::host::CreateEnvironment();
        ComPtr<IGeoDataset> maskGeo;
        QueryTo(mask.dataset.Get(), &maskGeo);
        environment->putref_Mask(maskGeo.Get());
        evaluator.putref_Environment(environment.Get());
        // The output name has to be queued before the evaluation that saves under it.
        if (save) evaluator.AddOutputName(dalk::host::CreateRasterDatasetName(workspace.Get(), L"sum.tif").Get());
        ComPtr<IGeoDataset> result;
        // Starts true so that the false expected below proves the call wrote it.
        bool flag = true;
        ASSERT_EQ(S_OK, evaluator.EvaluateFunction2(1, ArrayOf({a.dataset.Get(), b.dataset.Get()}).Get(), false, 90.0,
                                                    dalkPercentileLinear, &flag, &result, !save));
        EXPECT_FALSE(flag);
        LONG w = 0, h = 0;
        double x0 = 0, y1 = 0, cell = 0;
        auto cells = ReadAll(result.Get(), w, h, x0, y1, cell);
        ASSERT_EQ(6, w);
        ASSERT_EQ(5, h);
        for (LONG r = 0; r < h; ++r)
            for (LONG c = 0; c < w; ++c) {
                const size_t i = size_t(r * w + c);
                const bool masked = (c + r) % 3 == 0;
                EXPECT_EQ(!masked, cells.valid[i] == 1) << r << "," << c;
                if (!masked) {
                    // The sum of r * 10 + c and c: row 2, column 2 gives 22 + 2 = 24. Small whole
                    // numbers are exact in floating point, so no tolerance is needed.
                    EXPECT_EQ(r * 10 + c + c, cells.values[i]);
                }
            }
        if (save) {
            // The saved raster is read a second time through GDAL, so the NoData cells must be in
            // the stored data and not only in the pixel block.
            auto gdal = dalk::test::GdalBand(result.Get());
            EXPECT_EQ(cells.valid, gdal.valid);
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "sum.tif"));
        }
    }
    // A second evaluation under the same name does not replace the first result.
    const auto path = std::filesystem::path(folder) / "sum.tif";
    const auto before = std::filesystem::last_write_time(path);
    const auto size = std::filesystem::file_size(path);
    Evaluator again;
    again.AddOutputName(dalk::host::CreateRasterDatasetName(workspace.Get(), L"sum.tif").Get());
    ComPtr<IGeoDataset> result;
    // The code is the HRESULT form of Win32 error 80, file exists. Size and write time taken
    // beforehand show that the refused run left the file untouched.
    EXPECT_EQ(static_cast<HRESULT>(0x80070050), again.EvaluateFunction(40, ArrayOf({b.dataset.Get()}).Get(), false, &result, false));
    EXPECT_EQ(before, std::filesystem::last_write_time(path));
    EXPECT_EQ(size, std::filesystem::file_size(path));
}

TEST(LocalFunctionEvaluate, RefusedArgumentsAndMissingNamesAreFailures) {
    const Grid g{2, 2, 0, 2, 1};
    auto a = Stored(g, 1, [](LONG, LONG c, LONG r) { return r + c; });
    // The thread's callback manager keeps its pending message while someone holds it.
    ComPtr<IVUCallbackManager> manager;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUCallbackManager, nullptr, 23, uuidof<IVUCallbackManager>(),
                                     manager.AsVoid()));
    Evaluator evaluator;
    ComPtr<IGeoDataset> result;
    // An operation the host does not know: the dataset refuses it and message 10571 is left.
    EXPECT_EQ(dalk::host::kInvalidFunctionArguments,
              evaluator.EvaluateFunction(999, ArrayOf({a.dataset.Get()}).Get(), false, &result, true));
    EXPECT_FALSE(result);
    LONG kind = 0, code = 0;
    ::BString t1, t2;
    // Read straight after the first refusal, before the later evaluations can leave messages of
    // their own.
    manager->GetMessage(&kind, &code, &t1, &t2);
    EXPECT_EQ(100, kind);
    EXPECT_EQ(10571, code);
    // Plus needs two rasters.
    EXPECT_EQ(dalk::host::kInvalidFunctionArguments,
              evaluator.EvaluateFunction(1, ArrayOf({a.dataset.Get()}).Get(), false, &result, true));
    // Inputs with no cell in common leave no frame to compute on.
    const Grid far{2, 2, 500, 502, 1};
    auto disjoint = Stored(far, 1, [](LONG, LONG c, LONG r) { return r + c; });
    EXPECT_EQ(E_FAIL, evaluator.EvaluateFunction(40, ArrayOf({a.dataset.Get(), disjoint.dataset.Get()}).Get(), false,
                                                 &result, true));
    // A saved result needs a name.
    EXPECT_EQ(E_FAIL, evaluator.EvaluateFunction(40, ArrayOf({a.dataset.Get()}).Get(), false, &result, false));
    EXPECT_EQ(E_POINTER, evaluator.EvaluateFunction(40, ArrayOf({a.dataset.Get()}).Get(), false, nullptr, true));
}

TEST(LocalFunctionRasterInfo, CellSizeAndWholeCells) {
    struct Case {
        double cell;
        double x0, y0, x1, y1;
        HRESULT expected;
        double wantX1, wantY1;
    };
    // A partial cell is rounded up: 10 / 3 gives 4 cells, so the right and top edges move from 10
    // to 12 while the lower-left corner stays. An extent that already fits, 8 x 6 with cells of 2,
    // is unchanged, and a cell size of 0 is refused.
    const Case cases[] = {
        {0.0, 0, 0, 10, 10, E_FAIL, 0, 0},
        {3.0, 0, 0, 10, 10, S_OK, 12, 12},          // 4 x 4 cells of 3
        {1.0, 5, 5, 15, 5 + 1e-7, S_OK, 15, 6},     // no whole row: one row high
        {2.0, 0, 0, 8, 6, S_OK, 8, 6},
    };
    for (const Case& c : cases) {
        auto environment = dalk::host::CreateEnvironment();
        dalk::VariantHolder cell(c.cell);
        environment->SetCellSize(RSK_AS_SPECIFIED, &cell, nullptr);
        VARIANT extent;
        VariantInit(&extent);
        ComPtr<IEnvelope> envelope = dalk::host::CreateEnvelope(c.x0, c.y0, c.x1, c.y1);
        extent.vt = VT_UNKNOWN;
        // The variant only borrows the pointer: no reference is added and the variant is not
        // cleared, so `envelope` must stay alive through SetExtent.
        extent.punkVal = envelope.Get();
        environment->SetExtent(RSK_AS_SPECIFIED, &extent, nullptr);
        ComPtr<IRasterInfo> info;
        ASSERT_EQ(c.expected, CreateRasterInfo(environment.Get(), &info));
        // A refused frame leaves nothing to inspect.
        if (FAILED(c.expected)) continue;
        ComPtr<IEnvelope> got;
        info->get_Extent(&got);
        double x0, y0, x1, y1;
        got->QueryCoords(&x0, &y0, &x1, &y1);
        EXPECT_DOUBLE_EQ(c.x0, x0);
        EXPECT_DOUBLE_EQ(c.y0, y0);
        EXPECT_DOUBLE_EQ(c.wantX1, x1);
        EXPECT_DOUBLE_EQ(c.wantY1, y1);
        ComPtr<ISpatialReference> sr;
        info->get_SpatialReference(&sr);
        EXPECT_TRUE(sr);  // the unknown system when none is set
    }
    EXPECT_EQ(E_POINTER, CreateRasterInfo(dalk::host::CreateEnvironment().Get(), nullptr));
}

}  // namespace
