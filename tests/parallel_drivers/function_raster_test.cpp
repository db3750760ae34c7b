/*
 * Builds function raster datasets over small in-memory operands and checks what reading,
 * measuring, saving and summarising them gives against the same arithmetic done cell by cell in
 * the test. MakePair supplies two operands with their cells read back through GDAL, Function
 * applies an operation to them, and ReadWhole pulls the result through a pixel block. Combine
 * works out the expected cells, from which Reference and Histogram derive the expected statistics
 * and value counts. Saves mostly go through Save, which puts the task count and statistics option
 * into the environment before it calls the driver. The small COM classes start with one reference,
 * which their first ComPtr takes over.
 */
#include "parallel/function_raster_save.h"
#include "parallel/function_raster_stats.h"

#include "drivers_fixture.h"
#include "platform/host/function/function_raster.h"
#include "platform/host/table/table_host.h"

#include <gdal_priv.h>
#include <gdal_rat.h>

#include <cfloat>
#include <map>
#include <memory>

namespace {

using namespace Vu;
using namespace drivers_test;
using dalk::host::LocalOp;
using dalk::test::Cells;
using dalk::test::GdalBand;
using dalk::test::MakeMemRaster;

// The width is no multiple of the pattern lengths used below, so patterns shift from row to row:
// 97 % 10 = 7 moves the NoData cells by seven columns, and a result with rows or columns mixed up
// does not match by chance.
constexpr LONG kWidth = 97, kHeight = 61;

// Holds the operands together with their cells, so the datasets stay referenced for as long as a
// test builds functions on them.
struct Pair {
    dalk::test::TestRaster a, b;
    Cells ca, cb;
};

// a runs from -5 to 17 with NoData wherever i % 10 is 4; b runs from -2 to 6 and is written
// without a validity list. b holds zeros among valid cells of a, which the division tests rely on:
// cell 8 has a = 8 - 5 = 3 and b = 56 % 9 - 2 = 0.
Pair MakePair() {
    std::vector<double> va(kWidth * kHeight), vb(va.size());
    std::vector<uint8_t> valid(va.size());
    for (size_t i = 0; i < va.size(); ++i) {
        // The remainder becomes an int before 5 is taken off; as size_t, cell 0 would wrap instead
        // of giving -5.
        va[i] = static_cast<double>(int(i % 23) - 5);
        vb[i] = static_cast<double>(int((i * 7) % 9) - 2);
        valid[i] = i % 10 != 4;
    }
    // The cell lists start empty and are filled from the datasets, so expectations build on what
    // was really stored and not on the vectors passed in.
    Pair p{MakeMemRaster(PT_SHORT, kWidth, kHeight, va, valid), MakeMemRaster(PT_SHORT, kWidth, kHeight, vb), {}, {}};
    p.ca = GdalBand(p.a.dataset.Get());
    p.cb = GdalBand(p.b.dataset.Get());
    return p;
}

// Rasters are added first and constants after them, and that is the operand order: {a} with {2.5}
// means a * 2.5, and {u32} with {1} means u32 - 1. With type left at PT_UNKNOWN the result type
// follows from the operation and its operands, as IntegerResultsKeepTheirValues checks.
ComPtr<IFunctionRasterDataset> Function(LocalOp op, std::vector<IUnknown*> rasters, std::vector<double> constants = {},
                                        rstPixelType type = PT_UNKNOWN) {
    auto args = dalk::host::CreateFunctionArguments();
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot stand in a
    // function that returns one.
    for (IUnknown* r : rasters) EXPECT_EQ(args->putref_Raster(r), S_OK);
    for (double c : constants) args->put_Constant(c);
    ComPtr<IFunctionRasterDataset> frd;
    EXPECT_EQ(dalk::host::CreateFunctionRasterDataset(dalk::host::CreateLocalFunction(op, type).Get(), args.Get(), &frd),
              S_OK);
    return frd;
}

// Reads through the dataset's default raster in a single block, so it suits only rasters of kWidth
// x kHeight; another size needs its own block and origin.
Cells ReadWhole(IFunctionRasterDataset* frd) {
    ComPtr<IRaster> raster;
    frd->QueryInterface(uuidof<IRasterDataset>(), nullptr);
    ComPtr<IRasterDataset> ds;
    QueryTo(frd, &ds);
    ds->CreateDefaultRaster(&raster);
    ComPtr<IPixelBlock> block;
    raster->CreatePixelBlock(Size(kWidth, kHeight).Get(), &block);
    EXPECT_EQ(raster->Read(dalk::host::CreatePnt(0, 0).Get(), block.Get()), S_OK);
    return dalk::test::BlockCells(block.Get());
}

// Computes expected cells. A null b means an operation with one raster, and fn then gets 0.0 as
// its second argument. fn runs only where the inputs are valid, writes its result to the third
// argument, and can still turn the cell into NoData by returning false.
template <class Fn>
Cells Combine(const Cells& a, const Cells* b, Fn fn) {
    Cells out{std::vector<double>(a.values.size()), std::vector<uint8_t>(a.values.size())};
    for (size_t i = 0; i < a.values.size(); ++i) {
        bool valid = a.valid[i] && (!b || b->valid[i]);
        double v = 0;
        // For the division at cell 8, fn stores 3 / 0 in v but returns false, so the cell becomes
        // NoData and its value is reset to 0 below.
        if (valid) valid = fn(a.values[i], b ? b->values[i] : 0.0, v);
        out.valid[i] = valid;
        out.values[i] = valid ? v : 0;
    }
    return out;
}

// Values under NoData are not compared, since only validity matters there. Valid ones may differ
// by a few float steps because some results are stored as float while the expectation is double;
// use an exact comparison where large integers matter.
void ExpectCells(const Cells& actual, const Cells& expected) {
    // The sizes come first: the loop indexes both lists by the expected length and would run past
    // a shorter result.
    ASSERT_EQ(actual.valid.size(), expected.valid.size());
    for (size_t i = 0; i < expected.valid.size(); ++i) {
        ASSERT_EQ(actual.valid[i], expected.valid[i]) << "cell " << i;
        if (expected.valid[i]) {
            ASSERT_FLOAT_EQ(actual.values[i], expected.values[i]) << "cell " << i;
        }
    }
}

TEST(FunctionRasterDataset, LocalFunctionsCellByCell) {
    Pair p = MakePair();
    IUnknown* a = p.a.dataset.Get();
    IUnknown* b = p.b.dataset.Get();
    ExpectCells(ReadWhole(Function(LocalOp::Plus, {a, b}).Get()),
                Combine(p.ca, &p.cb, [](double x, double y, double& r) { r = x + y; return true; }));
    // 2.5 gives fractions from integer cells (-5 * 2.5 = -12.5), so a result cut to the operand's
    // integer type would show.
    ExpectCells(ReadWhole(Function(LocalOp::Times, {a}, {2.5}).Get()),
                Combine(p.ca, nullptr, [](double x, double, double& r) { r = x * 2.5; return true; }));
    ExpectCells(ReadWhole(Function(LocalOp::Divide, {a, b}).Get()),
                Combine(p.ca, &p.cb, [](double x, double y, double& r) { r = x / y; return y != 0; }));
    // The mask clip keeps a's cells where b is valid; b with NoData where a < 0.
    std::vector<double> vm(p.ca.values.size(), 1);
    std::vector<uint8_t> mv(vm.size());
    // The mask's values are all 1, so only its NoData can clip. Cell 3 is valid in a but NoData in
    // the mask and must vanish; cell 5 is valid in both and keeps a's value of 0.
    for (size_t i = 0; i < vm.size(); ++i) mv[i] = i % 3 != 0;
    auto mask = MakeMemRaster(PT_UCHAR, kWidth, kHeight, vm, mv);
    Cells cm = GdalBand(mask.dataset.Get());
    ExpectCells(ReadWhole(Function(LocalOp::MaskClip, {a, mask.dataset.Get()}).Get()),
                Combine(p.ca, &cm, [](double x, double, double& r) { r = x; return true; }));

    // Arguments of different sizes do not make a function raster dataset.
    auto small = MakeMemRaster(PT_SHORT, 3, 3, std::vector<double>(9, 1));
    // Both rasters are handed to the same arguments object; the refusal is expected later, when
    // the dataset is created from them.
    auto args = dalk::host::CreateFunctionArguments();
    args->putref_Raster(a);
    args->putref_Raster(small.dataset.Get());
    ComPtr<IFunctionRasterDataset> bad;
    EXPECT_EQ(dalk::host::CreateFunctionRasterDataset(dalk::host::CreateLocalFunction(LocalOp::Plus).Get(), args.Get(), &bad),
              E_INVALIDARG);
}

// A function that reports its own block size, for the tree measure.
class SizedFunction final : public IRasterFunction, public IRasterFunctionBlockSize {
public:
    // Block size is a second interface on the same object, which is how a tree walk can find it.
    // For an interface it lacks, the out pointer is nulled along with E_NOINTERFACE, as COM
    // requires.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == uuidof<IRasterFunction>() || riid == uuidof<IUnknown>()) *ppv = static_cast<IRasterFunction*>(this);
        else if (riid == uuidof<IRasterFunctionBlockSize>()) *ppv = static_cast<IRasterFunctionBlockSize*>(this);
        else { *ppv = nullptr; return E_NOINTERFACE; }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { ULONG n = --m_refs; if (!n) delete this; return n; }
    // Name, pixel type and reading are passed on to a real Identity function, so the reported
    // block size is what sets this function apart in the measure.
    HRESULT get_Name(BSTR* name) override { return m_identity->get_Name(name); }
    HRESULT GetPixelType(IUnknown* a, rstPixelType* t) override { return m_identity->GetPixelType(a, t); }
    HRESULT Read(IUnknown* a, IPnt* p, IPixelBlock* b) override { return m_identity->Read(a, p, b); }
    // 100 columns by 50 rows, unequal so that a swap shows up in the test. Detach hands the
    // reference over to the caller, who has to release it.
    HRESULT get_BlockSize(IPnt** size) override { *size = dalk::host::CreatePnt(100, 50).Detach(); return S_OK; }

private:
    ComPtr<IRasterFunction> m_identity = dalk::host::CreateLocalFunction(LocalOp::Identity);
    ULONG m_refs = 1;
};

// Reports limits of 4000 columns by 3000 rows whether capped or not. The flag only decides if the
// size cap interface is offered, so a difference between the two measurements comes from that
// interface alone.
class ImageService final : public IImageServiceRaster, public IImageServiceSizeCap {
public:
    explicit ImageService(bool capped) : m_capped(capped) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // The size cap is granted only when m_capped is set; otherwise the query falls through to
        // E_NOINTERFACE. The answer must not change during the object's life, which holds because
        // the flag is set only in the constructor.
        if (riid == uuidof<IImageServiceRaster>() || riid == uuidof<IUnknown>()) *ppv = static_cast<IImageServiceRaster*>(this);
        else if (riid == uuidof<IImageServiceSizeCap>() && m_capped) *ppv = static_cast<IImageServiceSizeCap*>(this);
        else { *ppv = nullptr; return E_NOINTERFACE; }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { ULONG n = --m_refs; if (!n) delete this; return n; }
    HRESULT GetServiceLimits(LONG* columns, LONG* rows) override { *columns = 4000; *rows = 3000; return S_OK; }
    HRESULT get_Value(VARIANT* v) override { v->vt = VT_I4; v->lVal = 1; return S_OK; }

private:
    bool m_capped;
    ULONG m_refs = 1;
};

// Walks trees of known shape and checks the depth, argument count, size limits and pixel type that
// the operator gathers on the way.
TEST(FRDExpressionTreeStatsOperator, MeasuresTheTree) {
    Pair p = MakePair();
    auto doubles = MakeMemRaster(PT_DOUBLE, kWidth, kHeight, std::vector<double>(kWidth * kHeight, 1));
    // The constant counts as an argument, so inner has two: the raster and 2.
    auto inner = Function(LocalOp::Times, {p.a.dataset.Get()}, {2});
    auto outer = Function(LocalOp::Plus, {inner.Get(), doubles.dataset.Get()});
    auto args = dalk::host::CreateFunctionArguments();
    args->putref_Raster(p.b.dataset.Get());
    // false makes ComPtr take over the reference that the object was created with; adding another
    // would keep the count above zero and the object would never be deleted.
    ComPtr<IRasterFunction> sized(new SizedFunction, false);
    ComPtr<IFunctionRasterDataset> gpu;
    ASSERT_EQ(dalk::host::CreateFunctionRasterDataset(sized.Get(), args.Get(), &gpu), S_OK);
    // ImageService inherits IUnknown twice, once through each interface, so the conversion needs a
    // cast to one of them to be unambiguous.
    ComPtr<IUnknown> service(static_cast<IImageServiceRaster*>(new ImageService(true)), false);
    ComPtr<IUnknown> uncapped(static_cast<IImageServiceRaster*>(new ImageService(false)), false);

    // Mind the order of the fields: the function block limits are rows then columns, the image
    // service limits columns then rows.
    struct Case { const char* what; IUnknown* tree; LONG depth, args, gpuRows, gpuCols, isCols, isRows; LONG pt; };
    // The value expected for a limit that nothing in the tree sets, so that taking a minimum with
    // it changes nothing.
    const LONG M = INT32_MAX;
    // Depth counts functions on the longest path, so a bare raster is 0 and Plus over Times is 2.
    // Arguments are the maximum for a single function and not a sum: nested has two functions with
    // two each and still gives 2. PT_DOUBLE wins over PT_SHORT in the nested tree, and an image
    // service gives no pixel type, hence -1. The cap brings 4000 x 3000 down to 512 x 512.
    const Case cases[] = {
        {"bare raster", p.a.raster.Get(), 0, 1, M, M, M, M, PT_SHORT},
        {"one function", inner.Get(), 1, 2, M, M, M, M, PT_SHORT},
        {"nested", outer.Get(), 2, 2, M, M, M, M, PT_DOUBLE},
        {"function block size", gpu.Get(), 1, 1, 50, 100, M, M, PT_SHORT},
        {"capped image service", service.Get(), 0, 1, M, M, 512, 512, -1},
        {"image service", uncapped.Get(), 0, 1, M, M, 4000, 3000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The results gather in the operator during the walk, so each case needs a new one;
        // otherwise the depth of an earlier tree could carry over.
        FRDExpressionTreeStatsOperator op(nullptr);
        ASSERT_EQ(dalk::host::ForeachFunctionDataset(c.tree, op), S_OK);
        EXPECT_EQ(op.getMaxDepth(), c.depth);
        EXPECT_EQ(op.getMaxArgs(), c.args);
        EXPECT_EQ(op.getGPURows(), c.gpuRows);
        EXPECT_EQ(op.getGPUCols(), c.gpuCols);
        EXPECT_EQ(op.getMaxISCols(), c.isCols);
        EXPECT_EQ(op.getMaxISRows(), c.isRows);
        EXPECT_EQ(op.getMaxPT(), c.pt);
    }
}

// Maps each valid value to its number of cells, the same shape as a value attribute table. Exact
// double keys work because the tests use it on whole-number results; NoData cells are left out.
std::map<double, double> Histogram(const Cells& cells) {
    std::map<double, double> h;
    for (size_t i = 0; i < cells.values.size(); ++i)
        if (cells.valid[i]) h[cells.values[i]] += 1;
    return h;
}

// The result code is kept next to the dataset because callers accept any code that is not
// negative, so S_FALSE passes as well as S_OK.
struct Saved {
    HRESULT hr = E_FAIL;
    ComPtr<IRasterDataset> dataset;
};

// Pass an environment to inspect it after the save; without one a new environment is made for the
// call. Tasks and the statistics option are written into it either way, so one that is passed in
// comes back with these two settings changed.
Saved Save(IFunctionRasterDataset* frd, IWorkspace* workspace, const std::wstring& name, LONG tasks, LONG statsOption,
           bool hostCopy, IRasterAnalysisEnvironment* environment = nullptr) {
    ComPtr<IRasterAnalysisEnvironment> env(environment);
    if (!env) env = dalk::host::CreateEnvironment();
    // This is the same object seen through another interface, so the settings reach the driver
    // with env. They must be put before the save below.
    auto settings = env.As<IRasterAnalysisSettings>();
    settings->put_ParallelFactor(tasks);
    settings->put_StatisticsOption(statsOption);
    Saved s;
    s.hr = SaveFunctionRasterDataset(frd, nullptr, dalk::host::CreateRasterDatasetName(workspace, name).Get(), env.Get(),
                                     &s.dataset, hostCopy);
    return s;
}

// Two workspaces, two task counts and two ways of copying make eight saves of the same sum, and
// the cells must be equal in each: splitting the work must not change the result.
TEST(SaveFunctionRasterDataset, CellsStatisticsAndVatForAnyTaskCountAndBothCopies) {
    Pair p = MakePair();
    auto sum = Function(LocalOp::Plus, {p.a.dataset.Get(), p.b.dataset.Get()});
    const Cells expected = Combine(p.ca, &p.cb, [](double x, double y, double& r) { r = x + y; return true; });
    const auto histogram = Histogram(expected);
    ComPtr<IWorkspace> folder;
    ASSERT_EQ(dalk::host::OpenFileWorkspace(dalk::test::TempFolder(), &folder), S_OK);
    int index = 0;
    for (IWorkspace* workspace : {folder.Get(), dalk::host::InMemoryWorkspace().Get()}) {
        for (LONG n : {1, 4}) {
            for (bool hostCopy : {false, true}) {
                SCOPED_TRACE(testing::Message() << "workspace " << (workspace == folder.Get()) << " n " << n << " host copy "
                                                << hostCopy);
                auto env = dalk::host::CreateEnvironment();
                // The running index gives every save a name of its own, sum0.tif to sum7.tif, so
                // no save meets the output of an earlier one.
                Saved s = Save(sum.Get(), workspace, L"sum" + std::to_wstring(index++) + L".tif", n, 2, hostCopy, env.Get());
                ASSERT_GE(s.hr, 0);
                ASSERT_TRUE(s.dataset);
                ExpectCells(GdalBand(s.dataset.Get()), expected);
                // Statistics and the value attribute table are checked only for the driver's own
                // copy; with the host copy the cells alone are compared.
                if (!hostCopy) {
                    ExpectStats(BandStats(s.dataset.Get()), Reference(expected));
                    auto vat = dalk::host::DatasetVat(s.dataset.Get());
                    ASSERT_TRUE(vat);
                    std::map<double, double> rows;
                    // Going through a map makes the comparison independent of the order of the
                    // table's rows.
                    for (size_t i = 0; i < vat->values.size(); ++i) rows[vat->values[i]] = vat->counts[i];
                    EXPECT_EQ(rows, histogram);
                }
                // The caller's environment is left as it was.
                LONG kind = -1;
                ComPtr<IEnvelope> extent;
                // Extent kind 0 with no envelope is the state of a new environment. An extent that
                // the driver sets for its own work must not remain in the caller's object.
                env->GetExtent(&kind, &extent);
                EXPECT_EQ(kind, 0);
                EXPECT_FALSE(extent);
            }
        }
    }
}

// An integer result gets a value attribute table with options 1 and 2 but not with 0, and a
// floating-point quotient gets none even with 1. Statistics are expected in each case, option 0
// included.
TEST(SaveFunctionRasterDataset, StatisticsOptionDecidesTheVat) {
    Pair p = MakePair();
    auto identity = Function(LocalOp::Identity, {p.a.dataset.Get()});
    auto real = Function(LocalOp::Divide, {p.a.dataset.Get(), p.b.dataset.Get()});
    struct Case { IFunctionRasterDataset* frd; LONG option; bool vat; };
    const Case cases[] = {{identity.Get(), 0, false}, {identity.Get(), 1, true}, {identity.Get(), 2, true},
                          {real.Get(), 1, false}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        Saved s = Save(c.frd, dalk::host::InMemoryWorkspace().Get(), L"opt" + std::to_wstring(index++), 2, c.option, false);
        ASSERT_GE(s.hr, 0);
        EXPECT_TRUE(BandStats(s.dataset.Get()).present);
        EXPECT_EQ(dalk::host::DatasetVat(s.dataset.Get()).has_value(), c.vat);
    }
}

// A name that is not a raster dataset name.
class PlainName final : public IDatasetName {
public:
    // Answers to IDatasetName but to nothing more specific, which is what makes the save refuse
    // it. It still gives a name and a workspace, so the refusal has to come from the kind of name
    // and not from an incomplete one.
    explicit PlainName(IWorkspace* ws) : m_ws(ws) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid != uuidof<IDatasetName>() && riid != uuidof<IUnknown>()) { *ppv = nullptr; return E_NOINTERFACE; }
        *ppv = static_cast<IDatasetName*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { ULONG n = --m_refs; if (!n) delete this; return n; }
    HRESULT get_Name(BSTR* name) override { *name = SysAllocString(L"plain"); return S_OK; }
    HRESULT put_Name(BSTR) override { return E_NOTIMPL; }
    HRESULT get_WorkspaceName(IName** name) override { return m_ws->get_WorkspaceName(name); }

private:
    ComPtr<IWorkspace> m_ws;
    ULONG m_refs = 1;
};

// Each call has one wrong argument, so the code it returns can be tied to that argument: the kind
// of name, the null environment or the null output pointer.
TEST(SaveFunctionRasterDataset, Refusals) {
    Pair p = MakePair();
    auto identity = Function(LocalOp::Identity, {p.a.dataset.Get()});
    auto env = dalk::host::CreateEnvironment();
    ComPtr<IRasterDataset> out;
    ComPtr<IDatasetName> plain(new PlainName(dalk::host::InMemoryWorkspace().Get()), false);
    EXPECT_EQ(SaveFunctionRasterDataset(identity.Get(), nullptr, plain.Get(), env.Get(), &out, false),
              kNotARasterDatasetName);
    // The output pointer must still be null after a refusal, so a caller cannot mistake it for a
    // dataset.
    EXPECT_FALSE(out);
    auto name = dalk::host::CreateRasterDatasetName(dalk::host::InMemoryWorkspace().Get(), L"x");
    EXPECT_EQ(SaveFunctionRasterDataset(identity.Get(), nullptr, name.Get(), nullptr, &out, false), E_POINTER);
    EXPECT_EQ(SaveFunctionRasterDataset(identity.Get(), nullptr, name.Get(), env.Get(), nullptr, false), E_POINTER);
}

// Reads a table into the same value-to-count form as Histogram, so the two can be compared
// directly. An object that is not a table gives an empty map, which then fails the comparison.
std::map<double, double> TableRows(IUnknown* table) {
    std::map<double, double> rows;
    ComPtr<ITable> t;
    if (FAILED(QueryTo(table, &t))) return rows;
    ComPtr<ICursor> cursor;
    t->Search(nullptr, VARIANT_FALSE, &cursor);
    ComPtr<IRow> row;
    // The end of a cursor is reported as S_FALSE, which SUCCEEDED would accept, so the loop tests
    // for S_OK itself.
    while (cursor && cursor->NextRow(&row) == S_OK && row) {
        dalk::VariantHolder value, count;
        // The value and the count are fields 1 and 2; field 0 is not read.
        row->get_Value(1, &value);
        row->get_Value(2, &count);
        dalk::VariantHolder v, c;
        // The fields can arrive in an integer variant type, so both are converted to VT_R8 before
        // dblVal is read; reading dblVal from an integer variant would give a meaningless number.
        VariantChangeType(&v, &value, 0, VT_R8);
        VariantChangeType(&c, &count, 0, VT_R8);
        rows[v.dblVal] = c.dblVal;
    }
    return rows;
}

TEST(CreateFunctionRasterDatasetStatsAndVAT, IntegerGetsAnInMemoryVatFloatOnlyStatistics) {
    Pair p = MakePair();
    auto sum = Function(LocalOp::Plus, {p.a.dataset.Get(), p.b.dataset.Get()});
    const Cells expected = Combine(p.ca, &p.cb, [](double x, double y, double& r) { r = x + y; return true; });
    for (LONG n : {1, 3}) {
        SCOPED_TRACE(n);
        ComPtr<IFunctionRasterDataset> withVat;
        ASSERT_EQ(CreateFunctionRasterDatasetStatsAndVAT(sum.Get(), n, nullptr, &withVat), S_OK);
        ASSERT_TRUE(withVat);
        // The table comes on a new dataset while the statistics are written to the band of the one
        // passed in, which is why the next check looks at sum and the later ones at withVat.
        EXPECT_NE(withVat.Get(), sum.Get());
        ExpectStats(BandStats(sum.As<IRasterDataset>().Get()), Reference(expected));
        ComPtr<IUnknown> table;
        ASSERT_EQ(withVat->get_AttributeTable(&table), S_OK);
        EXPECT_EQ(TableRows(table.Get()), Histogram(expected));
        // The new dataset must still compute the same cells as sum; attaching a table must not
        // alter reading.
        ExpectCells(ReadWhole(withVat.Get()), expected);
    }

    auto quotient = Function(LocalOp::Divide, {p.a.dataset.Get(), p.b.dataset.Get()});
    // The quotient is narrowed to float because the function's result is float; limits taken from
    // doubles would differ in the last digits.
    const Cells q = Combine(p.ca, &p.cb, [](double x, double y, double& r) { r = float(x / y); return y != 0; });
    // out starts out non-null on purpose: finding it null after the call shows that the driver
    // cleared it, although the call itself succeeds with S_OK.
    ComPtr<IFunctionRasterDataset> out = quotient;
    ASSERT_EQ(CreateFunctionRasterDatasetStatsAndVAT(quotient.Get(), 2, nullptr, &out), S_OK);
    EXPECT_FALSE(out);
    Stats s = BandStats(quotient.As<IRasterDataset>().Get());
    Stats r = Reference(q);
    EXPECT_EQ(s.count, r.count);
    EXPECT_FLOAT_EQ(s.min, r.min);
    EXPECT_FLOAT_EQ(s.max, r.max);

    // Several bands: statistics, no table, the dataset itself and result 1.
    std::vector<double> three(3 * kWidth * kHeight);
    // One vector feeds three bands, 3 * 97 * 61 = 17751 values. The length of a band, 5917, leaves
    // 2 when divided by 5, so the pattern starts at a different value in each band.
    for (size_t i = 0; i < three.size(); ++i) three[i] = double(i % 5);
    auto bands3 = MakeMemRaster(PT_UCHAR, kWidth, kHeight, three, {}, dalk::test::RasterOptions().Bands(3));
    auto identity = Function(LocalOp::Identity, {bands3.dataset.Get()});
    ComPtr<IFunctionRasterDataset> same;
    EXPECT_EQ(CreateFunctionRasterDatasetStatsAndVAT(identity.Get(), 2, nullptr, &same), S_FALSE);
    EXPECT_EQ(same.Get(), identity.Get());
    // BandStats counts bands from 0 and GdalBand from 1, hence b + 1.
    for (LONG b = 0; b < 3; ++b) ExpectStats(BandStats(identity.As<IRasterDataset>().Get(), b),
                                             Reference(GdalBand(bands3.dataset.Get(), b + 1)));

    // Zero tasks is refused as an invalid argument and is not taken as a request for a default.
    EXPECT_EQ(CreateFunctionRasterDatasetStatsAndVAT(sum.Get(), 0, nullptr, &same), E_INVALIDARG);
    EXPECT_EQ(CreateFunctionRasterDatasetStatsAndVAT(sum.Get(), 1, nullptr, nullptr), E_POINTER);
}

}  // namespace

namespace {

TEST(SaveFunctionRasterDataset, RasterWithoutNoDataGetsOneAndIsLeftAsItWas) {
    Pair p = MakePair();
    auto identity = Function(LocalOp::Identity, {p.a.dataset.Get()});
    // Cells without a NoData value: a float raster gets -FLT_MAX; an integer one the type
    // that holds its range with a NoData value outside it.
    std::vector<double> values(kWidth * kHeight);
    // Values 0 to 199 fit in PT_UCHAR and leave 255 free, so the PT_LONG raster is expected to be
    // stored as PT_UCHAR with NoData 255.
    for (size_t i = 0; i < values.size(); ++i) values[i] = double(i % 200);
    auto floats = MakeMemRaster(PT_FLOAT, kWidth, kHeight, values);
    auto ints = MakeMemRaster(PT_LONG, kWidth, kHeight, values);
    ComPtr<IWorkspace> folder;
    ASSERT_EQ(dalk::host::OpenFileWorkspace(dalk::test::TempFolder(), &folder), S_OK);
    struct Case { IRaster* raster; rstPixelType storedType; double noData; };
    const Case cases[] = {{floats.raster.Get(), PT_FLOAT, -FLT_MAX}, {ints.raster.Get(), PT_UCHAR, 255}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        auto env = dalk::host::CreateEnvironment();
        ComPtr<IRasterDataset> out;
        auto name = dalk::host::CreateRasterDatasetName(folder.Get(), L"nd" + std::to_wstring(index++) + L".tif");
        // The raster passed second decides what is saved: identity is built on a, yet the cells
        // checked below are those of c.raster.
        ASSERT_GE(SaveFunctionRasterDataset(identity.Get(), c.raster, name.Get(), env.Get(), &out, false), 0);
        auto* gdal = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(out.Get()));
        int has = 0;
        // has tells whether a NoData value is set at all; GDAL returns a number even without one,
        // so the value alone proves nothing.
        EXPECT_EQ(gdal->GetRasterBand(1)->GetNoDataValue(&has), c.noData);
        EXPECT_TRUE(has);
        ComPtr<IRasterInfo> info;
        out.As<IRawBlocks>()->get_RasterInfo(&info);
        rstPixelType stored = PT_UNKNOWN;
        info->get_PixelType(&stored);
        EXPECT_EQ(stored, c.storedType);
        ExpectCells(GdalBand(out.Get()), Cells{values, std::vector<uint8_t>(values.size(), 1)});
        // The caller's raster keeps its own properties.
        dalk::VariantHolder noData;
        ComPtr<IRasterProps> props;
        QueryTo(c.raster, &props);
        props->get_NoDataValue(&noData);
        // VT_EMPTY means the caller's raster still has no NoData value: the one chosen for the
        // output must not be written back to the input.
        EXPECT_EQ(noData.vt, VT_EMPTY);
    }
}

// The tracker's callback returns false, which means stop, so the run ends with E_ABORT. Neither an
// output nor statistics on the source may remain, since partial statistics would look like
// complete ones.
TEST(CreateFunctionRasterDatasetStatsAndVAT, CancelWritesNothing) {
    Pair p = MakePair();
    auto sum = Function(LocalOp::Plus, {p.a.dataset.Get(), p.b.dataset.Get()});
    auto tracker = dalk::host::CreateTrackCancel([] { return false; });
    auto progressor = dalk::host::CreateStepProgressor();
    tracker->putref_Progressor(progressor.Get());
    ComPtr<IFunctionRasterDataset> out;
    EXPECT_EQ(CreateFunctionRasterDatasetStatsAndVAT(sum.Get(), 2, tracker.Get(), &out), E_ABORT);
    EXPECT_FALSE(out);
    EXPECT_FALSE(BandStats(sum.As<IRasterDataset>().Get()).present);
    ComPtr<IProgressor> back;
    tracker->get_Progressor(&back);
    // The tracker must hold the caller's own progressor again after the abort, so the clean-up has
    // to run on the failing path as well.
    EXPECT_EQ(back.Get(), static_cast<IProgressor*>(progressor.Get()));
}

}  // namespace

namespace {

// The output type holds every result of the operation: 32-bit operands that can leave the
// 32-bit range go to 64 bits, products past 64 bits to double, small types stay 32-bit.
TEST(FunctionRasterDataset, IntegerResultsKeepTheirValues) {
    // One operand is cast first so that the product is worked out as size_t.
    const size_t cells = size_t(kWidth) * kHeight;
    // Repeats the given edge values over the raster, so each of them turns up in every row.
    auto pattern = [&](std::vector<double> edges) {
        std::vector<double> v(cells);
        for (size_t i = 0; i < cells; ++i) v[i] = edges[i % edges.size()];
        return v;
    };
    // 0 - 1 needs a signed type and 4294967294 - 1 is past the signed 32-bit range, so only 64
    // bits hold both results.
    auto u32 = MakeMemRaster(PT_ULONG, kWidth, kHeight, pattern({0, 1, 2147483648.0, 4294967294.0}));
    // 2147483647 + 2147483647 = 4294967294 and the negative counterpart both leave the signed
    // 32-bit range.
    auto i32 = MakeMemRaster(PT_LONG, kWidth, kHeight, pattern({2147483647.0, -2147483647.0, 5, 2147483000.0}));
    // 254 + 254 = 508 is past 8 bits but far within 32, so PT_LONG is enough.
    auto u8 = MakeMemRaster(PT_UCHAR, kWidth, kHeight, pattern({0, 200, 254, 17}));
    const Cells cu32 = GdalBand(u32.dataset.Get()), ci32 = GdalBand(i32.dataset.Get()), cu8 = GdalBand(u8.dataset.Get());
    struct Case {
        const char* what;
        ComPtr<IFunctionRasterDataset> frd;
        Cells expected;
        rstPixelType type;
    };
    // The largest product, 4294967294 squared, is about 1.8e19 and passes the signed 64-bit limit
    // of about 9.2e18, hence PT_DOUBLE. Its rounding is the same in the expectation, which
    // multiplies doubles too.
    const Case cases[] = {
        {"u32 - 1", Function(LocalOp::Minus, {u32.dataset.Get()}, {1}),
         Combine(cu32, nullptr, [](double x, double, double& r) { r = x - 1; return true; }), PT_LONGLONG},
        {"i32 + i32", Function(LocalOp::Plus, {i32.dataset.Get(), i32.dataset.Get()}),
         Combine(ci32, &ci32, [](double x, double y, double& r) { r = x + y; return true; }), PT_LONGLONG},
        {"u32 * u32", Function(LocalOp::Times, {u32.dataset.Get(), u32.dataset.Get()}),
         Combine(cu32, &cu32, [](double x, double y, double& r) { r = x * y; return true; }), PT_DOUBLE},
        {"u8 + u8", Function(LocalOp::Plus, {u8.dataset.Get(), u8.dataset.Get()}),
         Combine(cu8, &cu8, [](double x, double y, double& r) { r = x + y; return true; }), PT_LONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IRasterDataset> ds;
        ASSERT_EQ(QueryTo(c.frd.Get(), &ds), S_OK);
        ComPtr<IRaster> raster;
        ASSERT_EQ(ds->CreateDefaultRaster(&raster), S_OK);
        rstPixelType type = PT_UNKNOWN;
        raster.As<IRasterProps>()->get_PixelType(&type);
        EXPECT_EQ(type, c.type);
        const Cells got = ReadWhole(c.frd.Get());
        ASSERT_EQ(got.values.size(), c.expected.values.size());
        // Compared exactly and not through ExpectCells: near 4294967294 neighbouring floats are
        // 256 apart, so a float comparison would let a result that is off by one pass.
        for (size_t i = 0; i < got.values.size(); ++i) ASSERT_EQ(got.values[i], c.expected.values[i]) << "cell " << i;
    }
}

}  // namespace

namespace {

// A saved identity of a stored raster keeps that raster's colour table, category names,
// attribute table and metadata; a computed result (a sum) has none of them to keep.
TEST(SaveFunctionRasterDataset, TheStoredRastersPropertiesComeAlong) {
    const std::string folder = dalk::test::TempFolder();
    std::vector<double> cells(size_t(kWidth) * kHeight);
    for (size_t i = 0; i < cells.size(); ++i) cells[i] = double(i % 3);
    auto source = dalk::test::MakeGeoTiff(folder + "/classes.tif", PT_UCHAR, kWidth, kHeight, cells);
    ASSERT_TRUE(source.dataset);
    auto* gdal = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(source.dataset.Get()));
    GDALRasterBand* band = gdal->GetRasterBand(1);
    GDALColorTable colours;
    // Only entry 2 gets a colour, and its second component, 160, is what the check after the save
    // looks for.
    const GDALColorEntry green{0, 160, 0, 255};
    colours.SetColorEntry(2, &green);
    band->SetColorTable(&colours);
    // GDAL string lists end with a null pointer, so the last entry is needed. The same names also
    // fill the Class column below.
    const char* names[] = {"water", "forest", "field", nullptr};
    band->SetCategoryNames(const_cast<char**>(names));
    band->SetMetadataItem("LEGEND", "land cover");
    GDALDefaultRasterAttributeTable table;
    table.CreateColumn("Value", GFT_Integer, GFU_MinMax);
    table.CreateColumn("Class", GFT_String, GFU_Name);
    table.SetRowCount(3);
    for (int row = 0; row < 3; ++row) {
        table.SetValue(row, 0, row);
        table.SetValue(row, 1, names[row]);
    }
    band->SetDefaultRAT(&table);
    gdal->FlushCache(false);  // other handles of the file see what is on disk

    ComPtr<IWorkspace> out;
    ASSERT_EQ(dalk::host::OpenFileWorkspace(folder, &out), S_OK);
    auto identity = Function(LocalOp::Identity, {source.dataset.Get()});
    // Statistics option 0 asks for no value attribute table, so a table found in kept.tif has to
    // be the one stored with the source.
    Saved kept = Save(identity.Get(), out.Get(), L"kept.tif", 1, 0, false);
    ASSERT_GE(kept.hr, 0);
    // Uses the same source twice, so the colour table and metadata were there to be copied; only
    // the operation differs from the saved identity.
    auto sum = Function(LocalOp::Plus, {source.dataset.Get(), source.dataset.Get()});
    Saved computed = Save(sum.Get(), out.Get(), L"computed.tif", 1, 0, false);
    ASSERT_GE(computed.hr, 0);
    // Both handles are let go before the files are opened again, so that pending writes are on
    // disk and GDAL reads the files and not the state of an open dataset.
    kept.dataset = nullptr;
    computed.dataset = nullptr;

    std::unique_ptr<GDALDataset> written(GDALDataset::Open((folder + "/kept.tif").c_str(), GDAL_OF_RASTER));
    ASSERT_TRUE(written);
    GDALRasterBand* to = written->GetRasterBand(1);
    ASSERT_TRUE(to->GetColorTable());
    EXPECT_EQ(to->GetColorTable()->GetColorEntry(2)->c2, green.c2);
    char** gotNames = to->GetCategoryNames();
    ASSERT_TRUE(gotNames);
    for (int k = 0; k < 3; ++k) EXPECT_STREQ(gotNames[k], names[k]);
    EXPECT_STREQ(to->GetMetadataItem("LEGEND"), "land cover");
    const GDALRasterAttributeTable* gotTable = to->GetDefaultRAT();
    ASSERT_TRUE(gotTable);
    ASSERT_EQ(gotTable->GetRowCount(), 3);
    // The class names are compared per row, which also shows that the table is the source's own: a
    // plain table of values and counts has no such strings.
    for (int row = 0; row < 3; ++row) EXPECT_STREQ(gotTable->GetValueAsString(row, 1), names[row]);

    std::unique_ptr<GDALDataset> other(GDALDataset::Open((folder + "/computed.tif").c_str(), GDAL_OF_RASTER));
    ASSERT_TRUE(other);
    // The source's classes no longer describe the values of a sum (2 + 2 = 4 has no class), so
    // neither the colours nor the legend may appear.
    EXPECT_FALSE(other->GetRasterBand(1)->GetColorTable());
    EXPECT_EQ(other->GetRasterBand(1)->GetMetadataItem("LEGEND"), nullptr);
}

}  // namespace
