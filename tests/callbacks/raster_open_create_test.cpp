// Opening and creating rasters through the callback manager: native grid symbols read by
// their path, outputs kept by the overwrite setting, the output settings around a create,
// multi-band and tiled creates, output formats, the legacy path limit, masks given with a
// selection, and inputs that cannot be read. Cells are checked against a reference by
// coordinates computed here.
#include "engine/vu_symbol_util.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/pramlet/output_names.h"
#include "platform/pramlet/pramlet.h"
#include "platform/pramlet/symbol_object.h"
#include "tests/callbacks/failing_raster.h"
#include "tests/callbacks/symbol_statement_fixture.h"
#include "tests/support/host_rasters.h"
#include "tests/support/table_literal.h"

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using dalk::enginetest::Grid;
using dalk::enginetest::MakeGrid;
using dalk::enginetest::ReadGridFile;
using dalk::enginetest::WriteGrid;
namespace fs = std::filesystem;

ULONG References(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

std::vector<int32_t> MessageNumbers() {
    std::vector<int32_t> numbers;
    for (const auto& m : dalk::host::TakeThreadMessages()) numbers.push_back(m.number);
    return numbers;
}

bool Has(const std::vector<int32_t>& numbers, int32_t number) {
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

class RasterOpenCreateTest : public SymbolStatementTest {
protected:
    void SetUp() override {
        SymbolStatementTest::SetUp();
        manager.As(io);
        ASSERT_TRUE(io);
        dalk::host::ClearThreadMessages();
    }
    void TearDown() override {
        io = nullptr;
        SymbolStatementTest::TearDown();
    }
    ComPtr<IWorkspace> Folder() {
        ComPtr<IWorkspace> workspace;
        EXPECT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
        return workspace;
    }
    std::string AddRasterEntry(IWorkspace* workspace, const std::string& name, LONG pixelType = -1) {
        BString symbol;
        dalk::VariantHolder none;
        EXPECT_EQ(S_OK, rasters->AddRaster(workspace, BString(name.c_str()), 1, pixelType, none, &symbol));
        return String816Helper::convert(symbol.c_str());
    }
    LONG IndexOf(const std::string& symbol) {
        LONG kind = dalk::kSymbolRaster, index = -1;
        symbols->Find(BString(symbol.c_str()), &kind, &index);
        return index;
    }
    // The window of the statement-less calls: columns x rows cells of size 1 from (0, 0).
    void SetWindow(double columns, double rows) {
        const double box[4] = {0, 0, columns, rows}, cell[2] = {1, 1};
        double out[4];
        ASSERT_EQ(S_OK, io->SetWindow(box, cell, out));
    }
    ComPtr<IVURasterIOCallbacks> io;
};

// A grid stored as the legacy format (an extensionless GeoTIFF) reaches the statement by
// its path, as an input and as a mask; it is read by coordinates on the analysis grid,
// which here is set by a second input of other cells and extent.
TEST_F(RasterOpenCreateTest, NativeGridSymbolsAreReadByTheirPathOnTheAnalysisGrid) {
    Grid elev = MakeGrid(10, 8, false, [](int32_t c, int32_t r) { return c * 10 + r; },
                         [](int32_t c, int32_t r) { return c == 3 && r == 2; });
    elev.top = 8;
    Grid zones = MakeGrid(5, 4, false, [](int32_t c, int32_t r) { return c + r; },
                          [](int32_t c, int32_t r) { return (c * 3 + r) % 4 == 1; });
    zones.cell = 2;
    zones.top = 8;
    Grid other = MakeGrid(4, 3, true, [](int32_t c, int32_t r) { return 0.5 * c - r; });
    other.cell = 2;
    other.left = 1;
    other.top = 7;
    WriteGrid(Path("elev"), elev);
    WriteGrid(Path("zones"), zones);
    WriteGrid(Path("other.tif"), other);
    const std::string a = AddInput(Path("elev"));
    const std::string mask = AddInput(Path("zones"));
    const std::string b = AddInput(Path("other.tif"));
    for (const std::string& symbol : {a, mask}) {
        VARIANT_BOOL native = VARIANT_FALSE;
        ASSERT_EQ(S_OK, rasters->GetLegacyPath(IndexOf(symbol), nullptr, nullptr, &native));
        EXPECT_EQ(VARIANT_TRUE, native) << symbol;
    }
    for (const bool masked : {false, true}) {
        SCOPED_TRACE(masked ? "masked" : "unmasked");
        ASSERT_EQ(0, Run(masked ? "SETMASK " + mask : std::string("SETMASK Off")));
        const std::string out = AddOutput(dalk::host::InMemoryWorkspace().Get(), masked ? "native_m" : "native");
        ASSERT_EQ(0, Run(out + " = " + a + " * 3 + " + b)) << ::testing::PrintToString(dalk::enginetest::HookLog::Messages());
        ComPtr<IUnknown> object = OutputObject(out);
        ASSERT_TRUE(object);
        const dalk::test::Cells cells = dalk::test::GdalBand(object.Get());
        // The second input's extent (1..9, 1..7), in its cells of 2.
        const int32_t columns = 4, rows = 3;
        ASSERT_EQ(static_cast<size_t>(columns * rows), cells.values.size());
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < columns; ++c) {
                const double x = 1 + (c + 0.5) * 2, y = 7 - (r + 0.5) * 2;
                const auto va = elev.At(x, y), vb = other.At(x, y);
                const bool inMask = !masked || zones.At(x, y).has_value();
                const bool valid = va && vb && inMask;
                const size_t at = static_cast<size_t>(r * columns + c);
                ASSERT_EQ(valid, cells.valid[at] != 0) << c << "," << r;
                if (valid) {
                    ASSERT_FLOAT_EQ(static_cast<float>(*va * 3 + *vb), static_cast<float>(cells.values[at]));
                }
            }
    }
    // The grid itself is as it was.
    const auto after = ReadGridFile(Path("elev"));
    for (size_t i = 0; i < elev.values.size(); ++i) {
        ASSERT_EQ(elev.Valid(i), after.valid[i] != 0);
        if (elev.Valid(i)) {
            ASSERT_EQ(elev.values[i], after.values[i]);
        }
    }
}

// The caller's overwrite setting decides about an output that exists; a kept output is
// never written over: the statement fails with 10168 and the file keeps its cells.
class OverwriteSettings final : public IVUOverwriteSettings {
public:
    OverwriteSettings(SHORT keep, LONG mode) : m_keep(keep), m_mode(mode) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == uuidof<IUnknown>() || riid == uuidof<IVUOverwriteSettings>()) {
            *ppv = static_cast<IVUOverwriteSettings*>(this);
            AddRef();
            return S_OK;
        }
        if (riid == uuidof<IRasterAnalysisEnvironment>()) return m_environment->QueryInterface(riid, ppv);
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }
    HRESULT get_KeepExistingOutputs(SHORT* value) override { *value = m_keep; return S_OK; }
    HRESULT get_OverwriteMode(LONG* value) override { *value = m_mode; return S_OK; }

private:
    ULONG m_refs = 1;
    SHORT m_keep;
    LONG m_mode;
    ComPtr<IRasterAnalysisEnvironment> m_environment = dalk::host::CreateEnvironment();
};

TEST_F(RasterOpenCreateTest, AnOutputThatExistsFollowsTheOverwriteSetting) {
    Grid g = MakeGrid(6, 4, false, [](int32_t c, int32_t r) { return c + 10 * r; });
    g.top = 4;
    WriteGrid(Path("g.tif"), g);
    const std::string in = AddInput(Path("g.tif"));
    struct Case { SHORT keep; LONG mode; bool answer; bool replaced; };
    const Case cases[] = {
        {-1, 1, true, false},  // the switch keeps every output
        {0, 1, true, true},    // removed without asking
        {0, 2, true, true},    // asked: yes
        {0, 2, false, false},  // asked: no
        {0, 3, true, false},   // never removed
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.keep << " " << c.mode << " " << c.answer);
        const std::string name = "kept" + std::to_string(n++) + ".tif";
        const std::vector<double> old = {7, 7, 7, 7};
        dalk::test::MakeGeoTiff(Path(name), PT_LONG, 2, 2, old);
        RasterAnalysisMsg::SetYesNoAnswerer([&](const std::wstring&) { return c.answer; });
        OverwriteSettings settings(c.keep, c.mode);
        ComPtr<IUnknown> util, symbol;
        ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUSymbolUtil, nullptr, 23, uuidof<IUnknown>(), util.AsVoid()));
        ComPtr<IVUSymbolUtil> symbolUtil;
        util.As(symbolUtil);
        VARIANT empty{};
        ASSERT_EQ(S_OK, symbolUtil->CheckOutputName(Folder().Get(), BString(name.c_str()), dalk::kSymbolRaster, -1,
                                                    empty, &settings, nullptr, &symbol, nullptr));
        RasterAnalysisMsg::SetYesNoAnswerer({});
        ComPtr<IVUSymbol> named;
        symbol.As(named);
        BString out;
        named->get_Name(&out);
        dalk::host::ClearThreadMessages();
        const int32_t answer = Run(String816Helper::convert(out.c_str()) + " = " + in + " + 1");
        const auto file = ReadGridFile(Path(name));
        if (c.replaced) {
            ASSERT_EQ(0, answer);
            ASSERT_EQ(g.values.size(), file.values.size());
            for (size_t i = 0; i < g.values.size(); ++i) ASSERT_EQ(g.values[i] + 1, file.values[i]);
        } else {
            EXPECT_EQ(-1, answer);
            EXPECT_TRUE(Has(MessageNumbers(), 10168));
            ASSERT_EQ(old.size(), file.values.size());
            for (size_t i = 0; i < old.size(); ++i) ASSERT_EQ(old[i], file.values[i]);
        }
    }
}

// The engine's block size is the output block size of a create, and the window's own
// output settings are back afterwards, also after a create that failed.
TEST_F(RasterOpenCreateTest, CreatesStoreTheEngineBlockSizeAndGiveTheSettingsBack) {
    {
        ComPtr<IRasterAnalysisEnvironment> environment = dalk::host::CreateEnvironment();
        ComPtr<IRasterOutputSettings> output;
        environment.As(output);
        output->put_OutputBlockWidth(32);
        output->put_OutputBlockHeight(16);
        output->put_OutputFlag(1);
        ASSERT_EQ(S_OK, manager->SetAnalysisEnvironment(environment.Get()));
    }
    SetWindow(200, 100);
    const LONG description[8] = {0, 0, 0, 0, 2, 0, 0, 0};
    auto blockOf = [&](const std::string& symbol) {
        std::pair<LONG, LONG> size{0, 0};
        ComPtr<IRasterStorage> storage;
        ComPtr<IUnknown> object = OutputObject(symbol);
        if (object && SUCCEEDED(object.As(storage)) && storage) {
            storage->get_BlockWidth(&size.first);
            storage->get_BlockHeight(&size.second);
        }
        return size;
    };
    LONG id = -1;
    const std::string first = AddRasterEntry(Folder().Get(), "first.tif");
    ASSERT_EQ(S_OK, io->SetBlockSize(64, 48));
    ASSERT_EQ(S_OK, io->CreateRaster(BString(first.c_str()), 4, 4, 1, VARIANT_FALSE, description, 0, 0, &id));
    EXPECT_EQ(std::make_pair(LONG{64}, LONG{48}), blockOf(first));
    // An output that cannot be made (its folder is gone) leaves the settings as they were.
    ComPtr<IWorkspace> gone;
    fs::create_directory(Path("gone"));
    ASSERT_EQ(S_OK, dalk::host::OpenFileWorkspace(Path("gone"), &gone));
    const std::string failing = AddRasterEntry(gone.Get(), "never.tif");
    fs::remove_all(Path("gone"));
    EXPECT_TRUE(FAILED(io->CreateRaster(BString(failing.c_str()), 4, 4, 1, VARIANT_FALSE, description, 0, 0, &id)));
    EXPECT_EQ(-1, id);
    // Without an engine block size the window's own output block size is used again.
    ASSERT_EQ(S_OK, io->SetBlockSize(0, 0));
    const std::string second = AddRasterEntry(Folder().Get(), "second.tif");
    ASSERT_EQ(S_OK, io->CreateRaster(BString(second.c_str()), 4, 4, 1, VARIANT_FALSE, description, 0, 0, &id));
    EXPECT_EQ(std::make_pair(LONG{32}, LONG{16}), blockOf(second));
    dalk::host::ClearThreadMessages();
}

// A create of several bands, or a stack, makes a multi-band dataset (a native stack by name
// without extension); a tiled create holds its first block of the tile size at once.
TEST_F(RasterOpenCreateTest, MultiBandAndTiledCreates) {
    SetWindow(40, 30);
    const LONG integer[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    LONG id = -1;
    const std::string multi = AddRasterEntry(Folder().Get(), "multi.tif");
    ASSERT_EQ(S_OK, io->CreateRaster(BString(multi.c_str()), 4, 4, 3, VARIANT_FALSE, integer, 0, 0, &id));
    const std::string stack = AddRasterEntry(Folder().Get(), "stk");
    ASSERT_EQ(S_OK, io->CreateRaster(BString(stack.c_str()), 4, 4, 2, VARIANT_TRUE, integer, 0, 0, &id));
    EXPECT_GE(id, dalk::kFirstRasterId);  // a host raster, not a grid channel
    for (const auto& [symbol, bands] : {std::pair{multi, 3L}, std::pair{stack, 2L}}) {
        ComPtr<IUnknown> object = OutputObject(symbol);
        ASSERT_TRUE(object);
        ComPtr<IRasterBandCollection> collection;
        ComPtr<IRaster> raster;
        ASSERT_EQ(S_OK, GEOUTIL_GetRaster(object.Get(), &raster, 0));
        raster.As(collection);
        LONG count = 0;
        collection->get_Count(&count);
        EXPECT_EQ(bands, count) << symbol;
    }
    EXPECT_TRUE(GEOUTIL_IsDalkStack(OutputObject(stack).Get()));
    const std::string tiled = AddRasterEntry(dalk::host::InMemoryWorkspace().Get(), "tiled_out");
    ASSERT_EQ(S_OK, io->CreateRasterTiled(BString(tiled.c_str()), 4, 4, 1, VARIANT_FALSE, integer, 0, 0, 16, 8, &id));
    ComPtr<IUnknown> held;
    ASSERT_EQ(S_OK, rasters->get_CachedPixelBlock(IndexOf(tiled), &held));
    ComPtr<IPixelBlock> block;
    ASSERT_TRUE(held && SUCCEEDED(held.As(block)));
    LONG w = 0, h = 0;
    block->get_Width(&w);
    block->get_Height(&h);
    EXPECT_EQ(16, w);
    EXPECT_EQ(8, h);
    LONG columns = 0, rows = 0;
    ASSERT_EQ(S_OK, io->GetBlockSize(&columns, &rows));
    EXPECT_EQ(16, columns);
    EXPECT_EQ(8, rows);
}

// A workspace of a geodatabase, enough for an output to be entered in it.
class GeodatabaseWorkspace final : public IWorkspace, public IGeodatabaseWorkspace {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == uuidof<IUnknown>() || riid == uuidof<IWorkspace>()) *ppv = static_cast<IWorkspace*>(this);
        else if (riid == uuidof<IGeodatabaseWorkspace>()) *ppv = static_cast<IGeodatabaseWorkspace*>(this);
        else return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT get_PathName(BSTR* path) override { return BString(L"/nowhere/db").CopyTo(path); }
    HRESULT get_WorkspaceName(IName** name) override {
        if (name) *name = nullptr;
        return E_NOTIMPL;
    }
    HRESULT get_Type(LONG* type) override {
        *type = 2;
        return S_OK;
    }

private:
    ULONG m_refs = 1;
};

TEST_F(RasterOpenCreateTest, OutputFormatsChooseTheBlockSize) {
    SetWindow(10, 10);
    ComPtr<IWorkspace> geodatabase = ComPtr<IWorkspace>::Attach(static_cast<IWorkspace*>(new GeodatabaseWorkspace));
    const std::string grid = AddRasterEntry(Folder().Get(), "g");
    const std::string floatGrid = AddRasterEntry(Folder().Get(), "gf", PT_FLOAT);
    const std::string tiff = AddRasterEntry(Folder().Get(), "a.tif");
    const std::string image = AddRasterEntry(Folder().Get(), "x.img");
    const std::string wolmr = AddRasterEntry(geodatabase.Get(), "db_raster");
    struct Case {
        std::string text;
        LONG columns, rows, value;
    };
    const Case cases[] = {
        {grid, 256, 16, 16},                     // a lone integer grid
        {"  " + floatGrid + " ", 128, 64, 64},   // a lone float grid
        {tiff, 128, 128, 128},
        {grid + "\t" + wolmr, 128, 64, 128},     // a grid beside a geodatabase output
        {wolmr + "\t" + grid, 128, 64, 16},
        {image + "\t" + grid, 128, 128, 128},    // an image output ends the list
        {"nosymbol", -5, -5, -5},                // nothing changes
        {grid + "\tnosymbol", 256, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LONG columns = -5, rows = -5, value = -5;
        ASSERT_EQ(S_OK, io->ParseOutputFormat(BString(c.text.c_str()), &value, &columns, &rows));
        EXPECT_EQ(c.columns, columns);
        EXPECT_EQ(c.rows, rows);
        EXPECT_EQ(c.value, value);
    }
    LONG columns = 0, rows = 0;
    EXPECT_EQ(E_POINTER, io->ParseOutputFormat(BString(grid.c_str()), nullptr, nullptr, &rows));
    // The window's output block size wins over the formats'.
    ComPtr<IRasterAnalysisEnvironment> environment = dalk::host::CreateEnvironment();
    ComPtr<IRasterOutputSettings> output;
    environment.As(output);
    output->put_OutputBlockWidth(48);
    output->put_OutputBlockHeight(24);
    ASSERT_EQ(S_OK, manager->SetAnalysisEnvironment(environment.Get()));
    ASSERT_EQ(S_OK, io->ParseOutputFormat(BString(tiff.c_str()), nullptr, &columns, &rows));
    EXPECT_EQ(48, columns);
    EXPECT_EQ(24, rows);
}

// The grid library takes paths of at most 242 characters.
TEST_F(RasterOpenCreateTest, ALegacyOutputPathOf243CharactersIsRefused) {
    SetWindow(4, 3);
    const LONG description[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    for (const size_t length : {size_t{243}, size_t{242}, size_t{250}}) {
        SCOPED_TRACE(length);
        const size_t room = length - folder.size() - 1;
        const std::string name = std::string(room, 'n');
        const std::string symbol = AddRasterEntry(Folder().Get(), name);
        LONG id = 7;
        const HRESULT hr = io->CreateRaster(BString(symbol.c_str()), 4, 4, 1, VARIANT_FALSE, description, 0, 0, &id);
        const auto posted = dalk::host::TakeThreadMessages();
        if (length >= 243) {
            EXPECT_EQ(static_cast<HRESULT>(0x80041098), hr);
            EXPECT_EQ(-1, id);
            ASSERT_EQ(1u, posted.size());
            EXPECT_EQ(10424, posted[0].number);
            ASSERT_EQ(1u, posted[0].args.size());
            EXPECT_EQ(length, posted[0].args[0].size());
            EXPECT_FALSE(fs::exists(Path(name)));
        } else {
            ASSERT_EQ(S_OK, hr);
            ASSERT_GE(id, 0);
            ASSERT_LT(id, dalk::kFirstRasterId);   // a channel of the grid library
            EXPECT_EQ(0, CellLyrClose(id));
            EXPECT_TRUE(fs::exists(Path(name)));
            EXPECT_TRUE(posted.empty());
        }
    }
}

// An environment mask given with a selection of its table's rows (a descriptor with a
// filter) masks by the selected values only; the caller's mask raster gets no filter.
TEST_F(RasterOpenCreateTest, AMaskWithASelectionMasksByTheSelectedValues) {
    const LONG width = 8, height = 6;
    std::vector<double> zoneCells, valueCells;
    for (LONG r = 0; r < height; ++r)
        for (LONG c = 0; c < width; ++c) {
            zoneCells.push_back((c + r) % 4 + 1);
            valueCells.push_back(c * 3.0 - r);
        }
    dalk::test::TestRaster zones = dalk::test::MakeMemRaster(PT_LONG, width, height, zoneCells);
    dalk::test::TestRaster values = dalk::test::MakeMemRaster(PT_FLOAT, width, height, valueCells);
    ComPtr<ITable> table = dalk::test::MakeTable("VALUE:int, COUNT:int\n1, 0\n2, 0\n3, 0\n4, 0");
    ComPtr<IRaster2> zone2;
    ASSERT_TRUE(SUCCEEDED(zones.raster.As(zone2)));
    zone2->putref_AttributeTable(table.Get());
    ComPtr<IRasterDescriptor> descriptor;
    ASSERT_EQ(S_OK, dalk::host::table::CreateRasterDescriptor(zones.raster.Get(), L"VALUE",
                                                              dalk::host::table::CreateQueryFilter(L"VALUE >= 3").Get(),
                                                              nullptr, &descriptor));
    BString name;
    ASSERT_EQ(S_OK, rasters->AddRasterSymbol(values.raster.Get(), 0, values.dataset.Get(), nullptr, nullptr, &name));
    const std::string in = String816Helper::convert(name.c_str());
    const std::string out = AddOutput(dalk::host::InMemoryWorkspace().Get(), "selected_out");
    {
        ComPtr<IRasterAnalysisEnvironment> environment = dalk::host::CreateEnvironment();
        ComPtr<IGeoDataset> mask;
        descriptor.As(mask);
        environment->putref_Mask(mask.Get());
        ASSERT_EQ(S_OK, manager->SetAnalysisEnvironment(environment.Get()));
    }
    ASSERT_EQ(0, Run(out + " = " + in + " * 2")) << ::testing::PrintToString(dalk::enginetest::HookLog::Messages());
    ComPtr<IUnknown> object = OutputObject(out);
    ASSERT_TRUE(object);
    const dalk::test::Cells cells = dalk::test::GdalBand(object.Get());
    ASSERT_EQ(zoneCells.size(), cells.values.size());
    for (size_t i = 0; i < zoneCells.size(); ++i) {
        const bool selected = zoneCells[i] >= 3;
        ASSERT_EQ(selected, cells.valid[i] != 0) << i;
        if (selected) {
            ASSERT_FLOAT_EQ(static_cast<float>(valueCells[i] * 2), static_cast<float>(cells.values[i]));
        }
    }
    ComPtr<IRasterPixelFilter> filtered;
    ComPtr<IPixelFilter> filter;
    ASSERT_TRUE(SUCCEEDED(zones.raster.As(filtered)));
    EXPECT_NE(S_OK, filtered->get_PixelFilter(&filter));
    EXPECT_FALSE(filter);
}

// An input or a mask whose reads fail ends the statement with a failure: no output is
// left, and every symbol and reference the statement took is given back.
TEST_F(RasterOpenCreateTest, AnInputOrMaskThatCannotBeReadFailsTheStatementAndLeavesNothing) {
    Grid g = MakeGrid(30, 70, false, [](int32_t c, int32_t r) { return c - r; });
    g.top = 70;
    WriteGrid(Path("g.tif"), g);
    WriteGrid(Path("m.tif"), g);
    for (const bool maskFails : {false, true}) {
        SCOPED_TRACE(maskFails ? "mask" : "input");
        ComPtr<IRasterDataset> gData, mData;
        ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(Path("g.tif"), &gData));
        ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(Path("m.tif"), &mData));
        const ULONG gBefore = References(gData.Get()), mBefore = References(mData.Get());
        BString name;
        ASSERT_EQ(S_OK, rasters->AddRasterSymbol(dalk::host::DefaultRaster(gData.Get()).Get(), 0, gData.Get(), nullptr,
                                                 nullptr, &name));
        const std::string in = String816Helper::convert(name.c_str());
        ASSERT_EQ(S_OK, rasters->AddRasterSymbol(dalk::host::DefaultRaster(mData.Get()).Get(), 0, mData.Get(), nullptr,
                                                 nullptr, &name));
        const std::string mask = String816Helper::convert(name.c_str());
        // The analysis raster of one of them reads through a stand-in that can fail.
        const LONG index = IndexOf(maskFails ? mask : in);
        ComPtr<IRaster> analysis;
        ASSERT_EQ(S_OK, rasters->GetRasterAt(index, &analysis));
        auto* failing = new FailingRaster(analysis);
        ComPtr<IRaster> held = ComPtr<IRaster>::Attach(static_cast<IRaster*>(failing));
        ASSERT_EQ(S_OK, rasters->SetRasterAt(index, held.Get()));
        analysis = nullptr;
        ASSERT_EQ(0, Run("SETMASK " + mask));
        const std::string tag = maskFails ? "m" : "i";
        ASSERT_EQ(0, Run(AddOutput(Folder().Get(), "read_" + tag + ".tif") + " = " + in + " + 1"));
        const int readsBefore = failing->reads;
        EXPECT_GT(readsBefore, 0);
        failing->fail = true;
        mesclrC();
        EXPECT_EQ(-1, Run(AddOutput(Folder().Get(), "unread_" + tag + ".tif") + " = " + in + " + 1"));
        EXPECT_GT(failing->reads, readsBefore);
        // The message names the dataset that failed, not its symbol.
        char pending[1024];
        meslstC(pending);
        EXPECT_NE(std::string(pending).find(Path(maskFails ? "m.tif" : "g.tif")), std::string::npos) << pending;
        EXPECT_EQ(std::string(pending).find(maskFails ? mask : in), std::string::npos) << pending;
        EXPECT_TRUE(fs::exists(Path("read_" + tag + ".tif")));
        EXPECT_FALSE(fs::exists(Path("unread_" + tag + ".tif")));
        ASSERT_EQ(0, Run("SETMASK Off"));
        symbols->Clear();
        EXPECT_EQ(gBefore, References(gData.Get()));
        EXPECT_EQ(mBefore, References(mData.Get()));
        EXPECT_EQ(1u, References(static_cast<IRaster*>(failing)));
    }
}

// A window of 50,000 x 50,000 cells (more than 2^31) over a small raster: the last rows
// come back by coordinates, NoData beyond the raster.
TEST_F(RasterOpenCreateTest, RowsOfAWindowPastTwoToThe31CellsAreReadByCoordinates) {
    const LONG width = 20, height = 12;
    std::vector<double> cells;
    for (LONG r = 0; r < height; ++r)
        for (LONG c = 0; c < width; ++c) cells.push_back(c * 100 + r);
    // The raster sits at the window's lower right corner.
    dalk::test::TestRaster raster = dalk::test::MakeMemRaster(
        PT_LONG, width, height, cells, {}, dalk::test::RasterOptions().Origin(49990, 12));
    BString name;
    ASSERT_EQ(S_OK, rasters->AddRasterSymbol(raster.raster.Get(), 0, raster.dataset.Get(), nullptr, nullptr, &name));
    SetWindow(50000, 50000);
    LONG cellType = 0, id = -1;
    LONG description[64] = {};
    double cell[2];
    ASSERT_EQ(S_OK, io->OpenRaster(name, 0, 1, &cellType, description, cell, &id));
    std::vector<int32_t> row(50000);
    for (const LONG r : {LONG{49999}, LONG{49988}, LONG{49987}, LONG{0}}) {
        SCOPED_TRACE(r);
        ASSERT_EQ(S_OK, io->GetRow(id, r, 1, row.data()));
        const double y = 50000 - (r + 0.5);
        for (LONG c = 0; c < 50000; ++c) {
            const double x = c + 0.5;
            const LONG column = static_cast<LONG>(std::floor(x - 49990)), line = static_cast<LONG>(std::floor(12 - y));
            const bool inside = column >= 0 && column < width && line >= 0 && line < height;
            const int32_t expected = inside ? static_cast<int32_t>(cells[static_cast<size_t>(line * width + column)])
                                            : -2147483647;
            ASSERT_EQ(expected, row[static_cast<size_t>(c)]) << c;
        }
    }
}

}  // namespace

namespace {

// An output stored with a pixel type of its own (bytes with NoData 255 here) gets the
// engine's cells converted to it and its own NoData where the engine wrote none.
TEST_F(RasterOpenCreateTest, AnOutputOfAnotherStoredTypeKeepsItsOwnNoData) {
    Grid g = MakeGrid(13, 70, false, [](int32_t c, int32_t r) { return (c * 7 + r) % 200; },
                      [](int32_t c, int32_t r) { return (c + r) % 5 == 0; });
    g.top = 70;
    WriteGrid(Path("g.tif"), g);
    const std::string in = AddInput(Path("g.tif"));
    for (const bool inMemory : {false, true}) {
        SCOPED_TRACE(inMemory ? "memory" : "file");
        BString symbol;
        dalk::VariantHolder noData(int32_t{255});
        ComPtr<IWorkspace> workspace = inMemory ? dalk::host::InMemoryWorkspace() : Folder();
        ASSERT_EQ(S_OK, rasters->AddRaster(workspace.Get(), BString(inMemory ? L"bytes_out" : L"bytes.tif"), 1, PT_UCHAR,
                                           noData, &symbol));
        const std::string out = String816Helper::convert(symbol.c_str());
        ASSERT_EQ(0, Run(out + " = " + in + " + 1")) << ::testing::PrintToString(dalk::enginetest::HookLog::Messages());
        ComPtr<IUnknown> object = OutputObject(out);
        ASSERT_TRUE(object);
        const dalk::test::Cells cells = dalk::test::GdalBand(object.Get());
        ASSERT_EQ(g.values.size(), cells.values.size());
        for (size_t i = 0; i < g.values.size(); ++i) {
            ASSERT_EQ(g.Valid(i), cells.valid[i] != 0) << i;
            if (g.Valid(i)) {
                ASSERT_EQ(g.values[i] + 1, cells.values[i]) << i;
            }
        }
    }
}

}  // namespace

namespace {

// Reading an input never changes it: a 16-bit input with NoData -9999 keeps its NoData and
// cells on disk, and its cells reach the statement with that NoData honoured.
TEST_F(RasterOpenCreateTest, AnInputKeepsItsStoredNoData) {
    const LONG width = 9, height = 7;
    std::vector<double> values;
    for (LONG r = 0; r < height; ++r)
        for (LONG c = 0; c < width; ++c) values.push_back((c + r) % 4 == 0 ? -9999 : c * 11 - r * 5);
    dalk::test::MakeGeoTiff(Path("short.tif"), PT_SHORT, width, height, values, {},
                            dalk::test::RasterOptions().NoData(-9999));
    // Opened from its folder, as a host application does: the dataset is writable.
    ComPtr<IRasterWorkspace> folderRasters;
    ASSERT_TRUE(SUCCEEDED(Folder().As(folderRasters)));
    ComPtr<IRasterDataset> input;
    ASSERT_EQ(S_OK, folderRasters->OpenRasterDataset(BString(L"short.tif"), &input));
    BString name;
    ASSERT_EQ(S_OK, rasters->AddRasterSymbol(dalk::host::DefaultRaster(input.Get()).Get(), 0, input.Get(), nullptr,
                                             nullptr, &name));
    const std::string in = String816Helper::convert(name.c_str());
    const std::string out = AddOutput(dalk::host::InMemoryWorkspace().Get(), "from_short");
    ASSERT_EQ(0, Run(out + " = " + in + " * 2")) << ::testing::PrintToString(dalk::enginetest::HookLog::Messages());
    ComPtr<IUnknown> object = OutputObject(out);
    ASSERT_TRUE(object);
    const dalk::test::Cells cells = dalk::test::GdalBand(object.Get());
    ASSERT_EQ(values.size(), cells.values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(values[i] != -9999, cells.valid[i] != 0) << i;
        if (values[i] != -9999) {
            ASSERT_EQ(values[i] * 2, cells.values[i]) << i;
        }
    }
    symbols->Clear();
    input = nullptr;
    GDALAllRegister();
    GDALDatasetH dataset = GDALOpen(Path("short.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(nullptr, dataset);
    int has = 0;
    const double noData = GDALGetRasterNoDataValue(GDALGetRasterBand(dataset, 1), &has);
    GDALClose(dataset);
    EXPECT_TRUE(has);
    EXPECT_EQ(-9999, noData);
    const auto stored = ReadGridFile(Path("short.tif"));
    ASSERT_EQ(values.size(), stored.values.size());
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], stored.values[i]) << i;
}

}  // namespace

namespace {

// Band rows reach every band of a multi-band output and come back band by band, under
// the analysis mask in every band.
TEST_F(RasterOpenCreateTest, BandRowsWriteAndReadEveryBand) {
    const LONG columns = 21, rows = 70, bands = 3;
    auto cell = [](LONG band, LONG c, LONG r) -> int32_t {
        return (c * 3 + r + band) % 9 == 0 ? -2147483647 : static_cast<int32_t>(band * 1000 + c * 10 + r);
    };
    SetWindow(columns, rows);
    const LONG integer[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    const std::string out = AddRasterEntry(Folder().Get(), "bands.tif");
    LONG id = -1;
    ASSERT_EQ(S_OK, io->CreateRaster(BString(out.c_str()), 4, 4, bands, VARIANT_FALSE, integer, 0, 0, &id));
    std::vector<std::vector<int32_t>> lines(bands, std::vector<int32_t>(columns));
    std::vector<void*> pointers;
    for (auto& line : lines) pointers.push_back(line.data());
    for (LONG r = 0; r < rows; ++r) {
        for (LONG b = 0; b < bands; ++b)
            for (LONG c = 0; c < columns; ++c) lines[size_t(b)][size_t(c)] = cell(b, c, r);
        ASSERT_EQ(S_OK, io->PutBandRows(id, r, pointers.data())) << r;
    }
    ASSERT_EQ(S_OK, io->ComputeStatistics(id, 0, 0));
    ComPtr<IUnknown> object = OutputObject(out);
    ASSERT_TRUE(object);
    for (LONG b = 0; b < bands; ++b) {
        const dalk::test::Cells stored = dalk::test::GdalBand(object.Get(), b + 1);
        ASSERT_EQ(size_t(columns * rows), stored.values.size());
        for (LONG r = 0; r < rows; ++r)
            for (LONG c = 0; c < columns; ++c) {
                const size_t at = size_t(r * columns + c);
                const int32_t expected = cell(b, c, r);
                ASSERT_EQ(expected != -2147483647, stored.valid[at] != 0) << b << " " << c << "," << r;
                if (expected != -2147483647) {
                    ASSERT_EQ(expected, stored.values[at]);
                }
            }
    }
    // Read back as an input, under a mask of every other column.
    std::vector<double> maskCells;
    std::vector<uint8_t> maskValid;
    for (LONG r = 0; r < rows; ++r)
        for (LONG c = 0; c < columns; ++c) {
            maskCells.push_back(1);
            maskValid.push_back(c % 2 == 0 ? 1 : 0);
        }
    dalk::test::TestRaster mask = dalk::test::MakeMemRaster(PT_UCHAR, columns, rows, maskCells, maskValid);
    {
        ComPtr<IRasterAnalysisEnvironment> environment = dalk::host::CreateEnvironment();
        environment->putref_Mask(mask.dataset.As<IGeoDataset>().Get());
        ASSERT_EQ(S_OK, manager->SetAnalysisEnvironment(environment.Get()));
    }
    SetWindow(columns, rows);
    LONG result = 0;
    ASSERT_EQ(S_OK, io->SetMask(nullptr, 0, &result));
    ComPtr<IRasterDataset> written;
    ASSERT_TRUE(SUCCEEDED(object.As(written)));
    BString name;
    ASSERT_EQ(S_OK, rasters->AddRasterSymbol(dalk::host::DefaultRaster(written.Get()).Get(), -1, written.Get(), nullptr,
                                             nullptr, &name));
    LONG cellType = 0, input = -1;
    LONG description[64] = {};
    double cellSize[2];
    ASSERT_EQ(S_OK, io->OpenRaster(name, 0, 1, &cellType, description, cellSize, &input));
    for (LONG r = rows - 1; r >= 0; --r) {
        ASSERT_EQ(S_OK, io->GetBandRows(input, r, 1, pointers.data())) << r;
        for (LONG b = 0; b < bands; ++b)
            for (LONG c = 0; c < columns; ++c) {
                const int32_t expected = c % 2 == 0 ? cell(b, c, r) : -2147483647;
                ASSERT_EQ(expected, lines[size_t(b)][size_t(c)]) << b << " " << c << "," << r;
            }
    }
    ASSERT_EQ(S_OK, io->ClearMask());
}

}  // namespace

namespace {

// A tool that makes rasters from features takes the environment mask on its output when
// the rows are written, even for a native grid name, which then becomes a host raster.
TEST_F(RasterOpenCreateTest, ToolsThatMakeRastersFromFeaturesMaskTheirOutputOnWrite) {
    const LONG columns = 12, rows = 9;
    std::vector<double> maskCells(size_t(columns * rows), 1);
    std::vector<uint8_t> maskValid;
    for (LONG r = 0; r < rows; ++r)
        for (LONG c = 0; c < columns; ++c) maskValid.push_back((c + 2 * r) % 3 != 0 ? 1 : 0);
    dalk::test::TestRaster mask = dalk::test::MakeMemRaster(PT_UCHAR, columns, rows, maskCells, maskValid);
    {
        ComPtr<IRasterAnalysisEnvironment> environment = dalk::host::CreateEnvironment();
        environment->putref_Mask(mask.dataset.As<IGeoDataset>().Get());
        ASSERT_EQ(S_OK, manager->SetAnalysisEnvironment(environment.Get()));
    }
    for (const wchar_t* tool : {L"idw", L"Slope"}) {
        SCOPED_TRACE(String816Helper::convert(tool));
        const bool masked = std::wstring(tool) == L"idw";
        ASSERT_EQ(S_OK, manager->put_ToolName(BString(tool)));
        SetWindow(columns, rows);
        const std::string out = AddRasterEntry(Folder().Get(), masked ? "fromfeatures" : "plain");
        const LONG integer[8] = {0, 0, 0, 0, 1, 0, 0, 0};
        LONG id = -1;
        ASSERT_EQ(S_OK, io->CreateRaster(BString(out.c_str()), 4, 4, 1, VARIANT_FALSE, integer, 0, 0, &id));
        if (!masked) {
            EXPECT_LT(id, dalk::kFirstRasterId);   // a native grid channel
            EXPECT_EQ(0, CellLyrClose(id));
            continue;
        }
        ASSERT_GE(id, dalk::kFirstRasterId);
        std::vector<int32_t> line(size_t{columns});
        for (LONG r = 0; r < rows; ++r) {
            for (LONG c = 0; c < columns; ++c) line[size_t(c)] = c * 100 + r;
            ASSERT_EQ(S_OK, io->PutRow(id, r, line.data()));
        }
        ASSERT_EQ(S_OK, io->ComputeStatistics(id, 0, 0));
        const dalk::test::Cells stored = dalk::test::GdalBand(OutputObject(out).Get());
        ASSERT_EQ(size_t(columns * rows), stored.values.size());
        for (LONG r = 0; r < rows; ++r)
            for (LONG c = 0; c < columns; ++c) {
                const size_t at = size_t(r * columns + c);
                ASSERT_EQ(maskValid[at] != 0, stored.valid[at] != 0) << c << "," << r;
                if (maskValid[at]) {
                    ASSERT_EQ(c * 100 + r, stored.values[at]);
                }
            }
    }
    ASSERT_EQ(S_OK, manager->Reset());
}

}  // namespace

namespace {

// Rows written through the row block: runs shorter than the row change only their cells,
// writes under placement modes 2 and 3 keep the stored cells of the rows they do not put
// (the mode is the raster's own, else the statement's), and a row written past the last one
// sends the rows to the file.
TEST_F(RasterOpenCreateTest, RowWritesKeepWhatTheyDoNotPut) {
    // More rows than one row block (64, or a stored tile's 256): the last block reaches past
    // the raster's last row.
    const LONG columns = 20, rows = 300;
    constexpr int32_t kNoData = -2147483647;
    auto first = [](LONG c, LONG r) { return static_cast<int32_t>(c * 10 + r); };
    SetWindow(columns, rows);
    const LONG integer[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    const std::string out = AddRasterEntry(Folder().Get(), "rows.tif");
    LONG id = -1;
    ASSERT_EQ(S_OK, io->CreateRaster(BString(out.c_str()), 4, 4, 1, VARIANT_FALSE, integer, 0, 0, &id));
    std::vector<int32_t> line(columns);
    for (LONG r = 0; r < rows; ++r) {
        for (LONG c = 0; c < columns; ++c) line[size_t(c)] = first(c, r);
        ASSERT_EQ(S_OK, io->PutRow(id, r, line.data())) << r;
    }
    // Past the last row: the rows reach the file before the output is finished.
    ASSERT_EQ(S_OK, io->PutRow(id, rows, line.data()));
    ComPtr<IUnknown> object = OutputObject(out);
    ASSERT_TRUE(object);
    {
        const dalk::test::Cells stored = dalk::test::GdalBand(object.Get());
        ASSERT_EQ(size_t(columns * rows), stored.values.size());
        for (LONG r = 0; r < rows; ++r)
            for (LONG c = 0; c < columns; ++c)
                ASSERT_EQ(first(c, r), stored.values[size_t(r * columns + c)]) << c << "," << r;
    }

    // Two runs over the first 7 cells of row 3.
    const LONG lengths[2] = {3, 4};
    const int32_t values[2] = {-5, kNoData};
    ASSERT_EQ(S_OK, io->GetCellList(id, 3, 2, lengths, values));
    ASSERT_EQ(S_OK, io->ComputeStatistics(id, 0, 0));
    auto expected = [&](LONG c, LONG r) { return r == 3 && c < 3 ? -5 : r == 3 && c < 7 ? kNoData : first(c, r); };
    {
        const dalk::test::Cells stored = dalk::test::GdalBand(object.Get());
        for (LONG r = 0; r < rows; ++r)
            for (LONG c = 0; c < columns; ++c) {
                const size_t at = size_t(r * columns + c);
                ASSERT_EQ(expected(c, r) != kNoData, stored.valid[at] != 0) << c << "," << r;
                if (stored.valid[at]) {
                    ASSERT_EQ(expected(c, r), stored.values[at]) << c << "," << r;
                }
            }
    }

    // One row put under each mode: the other rows of its block keep their cells only in
    // modes 2 and 3; mode 0 gives a written block that starts as NoData. Rows 0 to 6 lie in
    // the put row's block, rows from 256 on in none that is written.
    const LONG index = IndexOf(out);
    struct Case {
        LONG statementMode, rasterMode;
        bool keeps;
    };
    const Case cases[] = {{3, 0, true}, {0, 2, true}, {2, 1, false}, {0, 0, false}};
    LONG put = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.statementMode << " " << c.rasterMode);
        const dalk::test::Cells before = dalk::test::GdalBand(object.Get());
        ASSERT_EQ(S_OK, io->SetOutputOption(c.statementMode));
        ASSERT_EQ(S_OK, rasters->put_EngineOption(index, c.rasterMode));
        for (LONG col = 0; col < columns; ++col) line[size_t(col)] = 900 + col;
        ASSERT_EQ(S_OK, io->PutRow(id, put, line.data()));
        ASSERT_EQ(S_OK, io->ComputeStatistics(id, 0, 0));
        const dalk::test::Cells after = dalk::test::GdalBand(object.Get());
        for (LONG r = 0; r < rows; ++r)
            for (LONG col = 0; col < columns; ++col) {
                const size_t at = size_t(r * columns + col);
                if (r == put) {
                    ASSERT_EQ(900 + col, after.values[at]);
                } else if (c.keeps || r >= 256) {
                    ASSERT_EQ(before.valid[at], after.valid[at]) << col << "," << r;
                    if (before.valid[at]) {
                        ASSERT_EQ(before.values[at], after.values[at]) << col << "," << r;
                    }
                } else if (r <= 6) {
                    ASSERT_EQ(0, after.valid[at]) << col << "," << r;
                }
            }
        --put;
    }
    ASSERT_EQ(S_OK, io->SetOutputOption(0));
}

}  // namespace
