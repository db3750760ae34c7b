// The counting tables of the grid object and the band, tested once over both: histogram
// tables, zonal histograms and cross-tabulations on real GeoTIFFs, every count checked
// against a count over the cells made here; then the table's limits and failures: 64-bit
// counts injected at the counting seam, the dBASE field limit, a cancel while rows are
// written, a count matrix past its cap, an input without data, the mask left in place.
#include "band/vu_band.h"
#include "engine/vu_progressor.h"
#include "engine/vu_symbol_util.h"
#include "filters/remap_interfaces.h"
#include "grid/counting_tables.h"
#include "grid/dalk_grid.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/filters/filter_fixture.h"
#include "tests/support/feature_files.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"
#include "tests/support/table_read.h"

#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>

#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;
namespace counting = dalk::analysis::counting;

// Runs one set of checks through two adapters, GridTwin and BandTwin, which give the counting
// calls of two different interfaces the same signatures. Files keeps the cells in memory and
// writes the same cells out as rasters, so an expected count comes from the arrays and the tested
// one from the file. The fixture builds Files first and the twin over it, and both work in one
// environment whose output workspace is the temporary folder. Failure tests then look at the
// thread's messages and at the .dbf files in that folder. The count seams and the band's symbol
// names last longer than one call, so TearDown and ~BandTwin undo them.
constexpr LONG kWidth = 23, kHeight = 17;
constexpr double kCell = 30;

std::wstring W(const std::string& s) { return dalk::Utf8ToWide(s); }

// A table read back (object id left out), with the row lookups the checks use.
struct Read : dalk::test::TableRead {
    // The row whose first cell prints as `key`.
    const std::vector<dalk::VariantHolder>* Find(const std::string& key) const {
        // The first match wins and null means no row has that key. The pointer leads into rows, so
        // it is good only while this Read lives and its rows stay unchanged.
        for (const auto& row : rows)
            if (Text(row[0]) == key) return &row;
        return nullptr;
    }
    static std::string Text(const VARIANT& v) {
        // A null BSTR is COM's way to write an empty string, so it prints as empty text instead of
        // being dereferenced.
        if (v.vt == VT_BSTR) return dalk::WideToUtf8(v.bstrVal ? v.bstrVal : L"");
        double d = 0;
        if (v.vt == VT_I4) return std::to_string(v.lVal);
        if (v.vt == VT_I8) return std::to_string(v.llVal);
        if (v.vt == VT_I2) return std::to_string(v.iVal);
        // std::to_string gives a double six decimals, so 2.0 prints as 2.000000 and Find("2")
        // matches a text or integer cell but not a double one. A type not handled here keeps d at
        // 0 and prints as 0.000000.
        if (v.vt == VT_R8) d = v.dblVal;
        return std::to_string(d);
    }
    static int64_t Number(const VARIANT& v) {
        switch (v.vt) {
            case VT_I2: return v.iVal;
            case VT_I4: return v.lVal;
            case VT_I8: return v.llVal;
            case VT_R8: return static_cast<int64_t>(v.dblVal);
            // A count is never negative, so -1 makes a cell of an unexpected type fail its
            // comparison instead of passing for an empty class.
            default: return -1;
        }
    }
};

Read ReadTable(ITable* table) {
    Read read;
    // Read adds only functions to TableRead, so assigning the base part fills the whole object.
    static_cast<dalk::test::TableRead&>(read) = dalk::test::ReadTable(table);
    return read;
}

std::vector<int32_t> Numbers() {
    std::vector<int32_t> numbers;
    for (const auto& m : dalk::host::TakeThreadMessages()) numbers.push_back(m.number);
    return numbers;
}
bool Posted(const std::vector<int32_t>& numbers, int32_t number) {
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

// Values 1..9 and zones 3, 4, 6, 7 (5 has no cell), both with NoData, on one grid.
struct Files {
    Files() {
        // The library starts before the first raster is written and before the workspace and
        // environment are made.
        dalk::test::StartLibrary();
        folder = dalk::test::TempFolder();
        for (LONG i = 0; i < kWidth * kHeight; ++i) {
            // The pattern repeats every five cells, because 5 * 7 + 1 = 36 is a multiple of 9:
            // cells 0 to 4 get 1, 8, 6, 4 and 2. That leaves 3, 5 and 7 as gaps inside the range,
            // which the tests use to tell empty classes from missing ones.
            values.push_back(double(1 + (i * 7 + i / 5) % 9));
            valueValid.push_back(i % 11 != 3);
            static const int kZones[] = {3, 4, 6, 7};
            // The i / 7 term shifts the cycle of four zones every seven cells, so the zones do not
            // run in step with the five-cell cycle of the values.
            zones.push_back(double(kZones[(i * 3 + i / 7) % 4]));
            // NoData falls every 11 cells in the values and every 13 in the zones. Of the 391
            // cells 36 lack a value, 30 lack a zone and 2 lack both, so 391 - 36 - 30 + 2 = 327
            // cells have a pair to count.
            zoneValid.push_back(i % 13 != 5);
        }
        Write("values.tif", values, valueValid);
        Write("zones.tif", zones, zoneValid);
        EXPECT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
        environment = dalk::host::CreateEnvironment();
        // Tables named without a folder land in the temporary folder, where Tables() looks for
        // leftovers and the destructor removes them.
        EXPECT_EQ(S_OK, environment->putref_OutWorkspace(workspace.Get()));
    }
    ~Files() {
        // The overload with an error code is used so that a file that cannot be deleted does not
        // throw out of a destructor.
        std::error_code error;
        fs::remove_all(folder, error);
    }
    void Write(const std::string& name, const std::vector<double>& cells, const std::vector<uint8_t>& valid,
               LONG width = kWidth, LONG height = kHeight) {
        dalk::test::MakeGeoTiff(folder + "/" + name, PT_LONG, width, height, cells, valid,
                                dalk::test::RasterOptions().Cell(kCell).Origin(1000, 2000));
    }
    std::vector<std::string> Tables() const {
        std::vector<std::string> names;
        // Only the last extension is compared, so a raster's attribute table such as
        // values.tif.vat.dbf would be listed too. The tests that expect an empty list therefore
        // never call WriteCodes.
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".dbf") names.push_back(entry.path().filename().string());
        return names;
    }
    // Cells per value class, and per (zone, value) pair, counted here.
    std::map<int64_t, int64_t> ValueCounts() const {
        std::map<int64_t, int64_t> counts;
        // Only the value's own NoData matters here. A cell without a zone still counts in a
        // histogram, though PairCounts leaves it out.
        for (size_t i = 0; i < values.size(); ++i)
            if (valueValid[i]) ++counts[int64_t(values[i])];
        return counts;
    }
    std::map<std::pair<int64_t, int64_t>, int64_t> PairCounts() const {
        std::map<std::pair<int64_t, int64_t>, int64_t> counts;
        // The key is (zone, value) in that order, and both rasters must have data at the cell.
        // Pairs without cells are absent, so the tests look them up with find and take a miss as
        // 0.
        for (size_t i = 0; i < values.size(); ++i)
            if (valueValid[i] && zoneValid[i]) ++counts[{int64_t(zones[i]), int64_t(values[i])}];
        return counts;
    }

    std::string folder;
    std::vector<double> values, zones;
    std::vector<uint8_t> valueValid, zoneValid;
    ComPtr<IWorkspace> workspace;
    ComPtr<IRasterAnalysisEnvironment> environment;
};

ComPtr<IGeoDataset> DatasetOf(Files& files, const std::string& file) {
    ComPtr<IRasterDataset> dataset;
    EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(files.folder + "/" + file, &dataset));
    return dataset.As<IGeoDataset>();
}

// VALUE 1..8 get a row of the raster's attribute table (9 has none); CODE and COUNT group them
// differently.
int CodeOf(int value) { return 10 + 10 * (value % 3); }
// Values 1 to 4 give 7 and 5 to 8 give 3, so the rasters' cells fall into two groups: 1, 2 and 4
// under 7, 6 and 8 under 3. CodeOf makes three groups of the same cells: 6 under 10, 1 and 4 under
// 20, 2 and 8 under 30.
int CountOf(int value) { return value < 5 ? 7 : 3; }
void WriteCodes(const std::string& path) {
    GDALDatasetH vat = GDALCreate(dalk::test::DriverServing("shp"), (path + ".vat.dbf").c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    // An ASSERT leaves only the function it stands in, which must return void. The calling test
    // goes on after such a failure.
    ASSERT_NE(nullptr, vat);
    OGRLayerH layer = GDALDatasetCreateLayer(vat, (fs::path(path).filename().string() + ".vat").c_str(), nullptr, wkbNone, nullptr);
    // The order of this list fixes the field indexes 0, 1 and 2 used when the rows are written
    // below.
    for (const char* name : {"VALUE", "CODE", "COUNT"}) {
        OGRFieldDefnH field = OGR_Fld_Create(name, OFTInteger);
        OGR_L_CreateField(layer, field, TRUE);
        OGR_Fld_Destroy(field);
    }
    for (int value = 1; value <= 8; ++value) {
        OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
        OGR_F_SetFieldInteger(feature, 0, value);
        OGR_F_SetFieldInteger(feature, 1, CodeOf(value));
        OGR_F_SetFieldInteger(feature, 2, CountOf(value));
        EXPECT_EQ(OGRERR_NONE, OGR_L_CreateFeature(layer, feature));
        OGR_F_Destroy(feature);
    }
    // Closing writes the table out. It has to happen before the raster is opened, or the reader
    // could miss rows still held in memory.
    GDALClose(vat);
}
ComPtr<IRasterDescriptor> DescriptorOf(IRasterDataset* dataset, const wchar_t* field) {
    ComPtr<IRasterDescriptor> descriptor;
    EXPECT_EQ(S_OK, dalk::host::table::CreateRasterDescriptor(dalk::host::DefaultRaster(dataset).Get(), field, nullptr,
                                                              nullptr, descriptor.GetAddressOf()));
    return descriptor;
}

struct GridTwin {
    // Tests branch on this where the two results differ in shape, such as the band's extra LABEL
    // field in front of the zone fields.
    static constexpr bool kIsGrid = true;
    explicit GridTwin(Files& f) : files(f) {
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), face.AsVoid()));
        EXPECT_EQ(S_OK, face->putref_Environment(files.environment.Get()));
    }
    ComPtr<IGrid> Operand(const std::string& file) {
        ComPtr<IGrid> grid;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
        EXPECT_EQ(S_OK, grid->BindPath(BString(W(files.folder + "/" + file).c_str()).Get(), VARIANT_FALSE, nullptr));
        return grid;
    }
    HRESULT Histogram(const std::string& file, LONG mode, IUnknown* remap, ComPtr<ITable>& table) {
        ComPtr<IUnknown> tables;
        HRESULT hr = face->HistogramTable(Operand(file).Get(), mode, remap, nullptr, tables.GetAddressOf());
        // A failure goes back to the test before the array is touched, so refusals can be checked
        // through the same call as successes.
        if (FAILED(hr)) return hr;
        ComPtr<IArray> array;
        ComPtr<IUnknown> first;
        EXPECT_EQ(S_OK, QueryTo(tables.Get(), &array));
        LONG count = 0;
        array->get_Count(&count);
        // The grid answers with an array of tables even for one input. The adapter checks that it
        // holds exactly one and unwraps it, so the tests see a single table as they do from the
        // band.
        EXPECT_EQ(1, count);
        EXPECT_EQ(S_OK, array->get_Element(0, first.GetAddressOf()));
        return QueryTo(first.Get(), &table);
    }
    // The grid's call has no orientation argument, so the flag is ignored. The shared tests pass
    // false, and the transposed layout is tested on the band alone.
    HRESULT Zonal(const std::string& zones, const std::string& values, bool /*classesAsFields*/, ComPtr<ITable>& table) {
        BString label;
        return face->ZonalHistogram(Operand(zones).Get(), Operand(values).Get(), nullptr, &label, table.GetAddressOf());
    }
    HRESULT Crosstab(const std::string& zones, const std::string& classes, ComPtr<ITable>& table) {
        return face->CrossTabulate(DatasetOf(files, zones).Get(), DatasetOf(files, classes).Get(), table.GetAddressOf());
    }
    // The grid takes a raster descriptor as it is.
    ComPtr<IUnknown> Described(const std::string& file, const wchar_t* field) {
        ComPtr<IRasterDataset> dataset;
        EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(files.folder + "/" + file, &dataset));
        // The descriptor itself is the operand here, while BandTwin has to wrap it in a symbol.
        // Both return IUnknown, so ZonalOf can pass either on.
        return DescriptorOf(dataset.Get(), field).As<IUnknown>();
    }
    HRESULT ZonalOf(const std::string& zones, IUnknown* values, ComPtr<ITable>& table) {
        BString label;
        return face->ZonalHistogram(Operand(zones).Get(), values, nullptr, &label, table.GetAddressOf());
    }
    Files& files;
    ComPtr<IGrid> face;
};

struct BandTwin {
    static constexpr bool kIsGrid = false;
    explicit BandTwin(Files& f) : files(f) {
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUSymbolTable, nullptr, 23, uuidof<IVURasterSymbolTable>(),
                                         rasters.AsVoid()));
        ComPtr<IVUSymbolUtil> util;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUSymbolUtil, nullptr, 23, uuidof<IVUSymbolUtil>(), util.AsVoid()));
        ComPtr<IUnknown> symbol, band;
        dalk::VariantHolder none;
        // The band is not created directly: checking an output name returns it together with a
        // symbol. The name o.tif serves only to obtain the band, and no test here writes that
        // raster.
        EXPECT_EQ(S_OK, util->CheckOutputName(files.workspace.Get(), BString(L"o.tif").Get(), 1, -1, none, nullptr,
                                              nullptr, &symbol, &band));
        EXPECT_EQ(S_OK, QueryTo(band.Get(), &face));
        EXPECT_EQ(S_OK, face->putref_Environment(files.environment.Get()));
        BSTR entry = nullptr;
        // The text is copied into a std::wstring before the BSTR is freed, since the destructor
        // needs the name later. SysFreeString accepts null, so the call after this needs no test.
        if (SUCCEEDED(face->get_OutputName(&entry)) && entry) entered.emplace_back(entry);
        SysFreeString(entry);
    }
    ~BandTwin() {
        ComPtr<IVUSymbolTable> table;
        // The destructor's body runs while the members still exist, so the symbol table can take
        // back the names this twin entered, the band's own output name included. The test on
        // rasters covers a constructor whose first creation failed.
        if (rasters && SUCCEEDED(QueryTo(rasters.Get(), &table)))
            for (const auto& name : entered) table->Remove(BString(name.c_str()).Get(), dalk::kSymbolRaster, nullptr);
    }
    // A symbol of the file; with a field, a raster descriptor of that field is the object behind it.
    ComPtr<IVUSymbol> Operand(const std::string& file, const wchar_t* field = nullptr) {
        ComPtr<IRasterDataset> dataset;
        EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(files.folder + "/" + file, &dataset));
        // The twin holds the dataset until it is destroyed, so the raster behind the symbol does
        // not lose its source when this function returns.
        held.push_back(dataset);
        ComPtr<IRaster> raster = dalk::host::DefaultRaster(dataset.Get());
        ComPtr<IRasterDescriptor> descriptor = field ? DescriptorOf(dataset.Get(), field) : nullptr;
        BSTR name = nullptr;
        EXPECT_EQ(S_OK, rasters->AddRasterSymbol(raster.Get(), 0, dataset.Get(), descriptor.Get(), nullptr, &name));
        // The name comes from the symbol table, not from the caller, so it is recorded here for
        // ~BandTwin to remove. Two operands on one file are two entries, each with its own record.
        entered.emplace_back(name ? name : L"");
        ComPtr<IVUSymbol> symbol = dalk::CreateSymbolObject();
        symbol->put_Name(name);
        symbol->putref_Band(raster.Get());
        SysFreeString(name);
        return symbol;
    }
    HRESULT Histogram(const std::string& file, LONG mode, IUnknown* remap, ComPtr<ITable>& table) {
        return face->HistogramTable(Operand(file).Get(), mode, remap, nullptr, table.GetAddressOf());
    }
    HRESULT Zonal(const std::string& zones, const std::string& values, bool classesAsFields, ComPtr<ITable>& table) {
        BString label;
        ComPtr<IUnknown> labels;
        // The band is given a full output path, the same one on each call. A test that calls this
        // twice must delete zh.dbf in between, as the 64-bit test does.
        const HRESULT hr = face->ZonalHistogram(Operand(zones).Get(), Operand(values).Get(), nullptr,
                                                BString(W(files.folder + "/zh.dbf").c_str()).Get(),
                                                classesAsFields ? VARIANT_TRUE : VARIANT_FALSE, nullptr, &label,
                                                labels.GetAddressOf(), table.GetAddressOf());
        // The label is checked only after success, as a refused call need not have set it. It
        // names the field that holds the row labels.
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(std::wstring(L"LABEL"), label.c_str());
        }
        return hr;
    }
    HRESULT Crosstab(const std::string& zones, const std::string& classes, ComPtr<ITable>& table) {
        return face->CrossTabulate(DatasetOf(files, zones).Get(), DatasetOf(files, classes).Get(), table.GetAddressOf());
    }
    ComPtr<IUnknown> Described(const std::string& file, const wchar_t* field) {
        // The band takes symbols, so the descriptor travels as the object behind one, entered in
        // the symbol table like any other operand.
        return Operand(file, field).As<IUnknown>();
    }
    HRESULT ZonalOf(const std::string& zones, IUnknown* values, ComPtr<ITable>& table) {
        BString label;
        ComPtr<IUnknown> labels;
        return face->ZonalHistogram(Operand(zones).Get(), values, nullptr, BString(W(files.folder + "/zh.dbf").c_str()).Get(),
                                    VARIANT_FALSE, nullptr, &label, labels.GetAddressOf(), table.GetAddressOf());
    }
    Files& files;
    ComPtr<IVUBand> face;
    ComPtr<IVURasterSymbolTable> rasters;
    std::vector<ComPtr<IRasterDataset>> held;
    std::vector<std::wstring> entered;
};

template <class Twin>
class CountingTables : public ::testing::Test {
protected:
    // SetUp runs after the members are built, so messages posted while the files and the twin were
    // made are dropped too. What Numbers() finds later comes from the test itself.
    void SetUp() override { dalk::host::ClearThreadMessages(); }
    // The seams are reached through functions, not through the fixture, so a replacement would
    // stay in force for the next test. googletest runs TearDown even after a failed ASSERT, which
    // makes this the right place to clear them.
    void TearDown() override {
        counting::CountSeam<int32_t>() = nullptr;
        counting::CountSeam<int64_t>() = nullptr;
    }
    // The order of these two members matters. The twin's constructor needs finished files, and the
    // twin is destroyed first, giving up its datasets and symbols before ~Files removes the
    // folder.
    Files files;
    Twin twin{files};
};

using TwinTypes = ::testing::Types<GridTwin, BandTwin>;
// Each TYPED_TEST below runs once per twin. The fixture is a template there, so inherited members
// have to be reached through this->.
TYPED_TEST_SUITE(CountingTables, TwinTypes);

// The values hold 1, 2, 4, 6 and 8: modes 2 and 3 keep the empty classes between them,
// mode 1 only the classes with cells; every count is the cells' own.
TYPED_TEST(CountingTables, HistogramCountsEveryClassOfTheCells) {
    const auto expected = this->files.ValueCounts();
    for (LONG mode : {1, 2, 3}) {
        ComPtr<ITable> table;
        ASSERT_EQ(S_OK, this->twin.Histogram("values.tif", mode, nullptr, table)) << mode;
        const Read read = ReadTable(table.Get());
        EXPECT_EQ((std::vector<std::string>{mode == 1 ? "VALUE" : "CLASS", "COUNT"}), read.fields);
        // The map is sorted, so its ends are the lowest and highest value. Mode 1 gives 5 rows,
        // and the other modes give 8 - 1 + 1 = 8, with 3, 5 and 7 among them.
        const size_t rows = mode == 1 ? expected.size() : size_t(expected.rbegin()->first - expected.begin()->first + 1);
        ASSERT_EQ(rows, read.rows.size()) << mode;
        for (const auto& row : read.rows) {
            const auto it = expected.find(Read::Number(row[0]));
            // A class the map does not know must be present with a count of 0, which is how the
            // rows of the gaps are checked in modes 2 and 3.
            EXPECT_EQ(it == expected.end() ? 0 : it->second, Read::Number(row[1])) << mode;
        }
    }
}

// Ranges become classes labelled by their bounds; single values in mode 1 meet halfway and
// are labelled by value, the class field named after the value field.
TYPED_TEST(CountingTables, HistogramOfARemapLabelsItsClasses) {
    const auto cells = this->files.ValueCounts();
    // Both ends are included. As 3, 5 and 7 have no cells, sum(1, 3) adds the cells of 1 and 2,
    // sum(4, 6) those of 4 and 6, and sum(7, 9) only those of 8.
    auto sum = [&](int64_t low, int64_t high) {
        int64_t n = 0;
        for (const auto& [v, c] : cells) n += (v >= low && v <= high) ? c : 0;
        return n;
    };
    {
        auto remap = dalk::test::NumberRemapOf({{1, 3, 1}, {4, 6, 2}, {7, 9, 3}});
        ComPtr<ITable> table;
        ASSERT_EQ(S_OK, this->twin.Histogram("values.tif", 2, remap.Get(), table));
        const Read read = ReadTable(table.Get());
        EXPECT_EQ((std::vector<std::string>{"CLASS", "COUNT"}), read.fields);
        ASSERT_EQ(3u, read.rows.size());
        EXPECT_EQ(sum(1, 3), Read::Number((*read.Find("1 - 3"))[1]));
        EXPECT_EQ(sum(4, 6), Read::Number((*read.Find("4 - 6"))[1]));
        EXPECT_EQ(sum(7, 9), Read::Number((*read.Find("7 - 9"))[1]));
    }
    {
        // The midpoints are (2 + 5) / 2 = 3.5 and (5 + 9) / 2 = 7, so cells of 1 and 2 go to class
        // 2, 4 and 6 to class 5, and 8 to class 9. These are the same groups as in the block
        // above. No cell holds 7, so the expected counts do not depend on which side takes the
        // border.
        auto remap = dalk::test::NumberRemapOf({{2, 2, 1}, {5, 5, 2}, {9, 9, 3}});
        ComPtr<ITable> table;
        ASSERT_EQ(S_OK, this->twin.Histogram("values.tif", 1, remap.Get(), table));
        const Read read = ReadTable(table.Get());
        EXPECT_EQ((std::vector<std::string>{"VALUE", "COUNT"}), read.fields);
        // 2 reaches down to 0.5 and up to 3.5, 5 up to 7, 9 from 7 on.
        EXPECT_EQ(sum(1, 3), Read::Number((*read.Find("2"))[1]));
        EXPECT_EQ(sum(4, 6), Read::Number((*read.Find("5"))[1]));
        EXPECT_EQ(sum(7, 9), Read::Number((*read.Find("9"))[1]));
    }
}

// A row per value class and a field per zone with cells (zone 5 has none), in zone order.
TYPED_TEST(CountingTables, ZonalHistogramCountsEveryPair) {
    const auto pairs = this->files.PairCounts();
    ComPtr<ITable> table;
    ASSERT_EQ(S_OK, this->twin.Zonal("zones.tif", "values.tif", false, table));
    const Read read = ReadTable(table.Get());
    const size_t first = TypeParam::kIsGrid ? 0 : 1;  // the band always writes LABEL
    ASSERT_EQ(first + 4, read.fields.size());
    EXPECT_EQ((std::vector<std::string>{"VALUE_3", "VALUE_4", "VALUE_6", "VALUE_7"}),
              std::vector<std::string>(read.fields.begin() + long(first), read.fields.end()));
    const auto values = this->files.ValueCounts();
    // The table keeps a row for each whole value between the lowest and the highest, 8 here,
    // although only five of them have cells.
    const size_t classes = size_t(values.rbegin()->first - values.begin()->first + 1);
    ASSERT_EQ(classes, read.rows.size());
    const int64_t zoneOf[] = {3, 4, 6, 7};
    for (size_t r = 0; r < classes; ++r)
        for (size_t z = 0; z < 4; ++z) {
            // Rows run in value order from 1, so row r belongs to value r + 1. A pair that is
            // missing from the map must read as 0: value 3, for instance, is a full row of zeros
            // at r = 2.
            const auto it = pairs.find({zoneOf[z], int64_t(r + 1)});
            EXPECT_EQ(it == pairs.end() ? 0 : it->second, Read::Number(read.rows[r][first + z])) << r << " " << z;
        }
}

// Values given by a number field other than VALUE are counted on the raster of that field:
// one row per field value of the range (10 to 30), a cell whose VALUE has no row counts nowhere.
TYPED_TEST(CountingTables, ZonalHistogramCountsAValueField) {
    // The attribute table must be on disk before the descriptor is made, because CODE exists only
    // there.
    WriteCodes(this->files.folder + "/values.tif");
    std::map<std::pair<int64_t, int64_t>, int64_t> pairs;
    // The limit of 8 mirrors the rows WriteCodes adds. A larger value has no CODE, so it takes no
    // part in the expected counts.
    for (size_t i = 0; i < this->files.values.size(); ++i)
        if (this->files.valueValid[i] && this->files.zoneValid[i] && this->files.values[i] <= 8)
            ++pairs[{int64_t(this->files.zones[i]), CodeOf(int(this->files.values[i]))}];
    ComPtr<ITable> table;
    ASSERT_EQ(S_OK, this->twin.ZonalOf("zones.tif", this->twin.Described("values.tif", L"CODE").Get(), table));
    const Read read = ReadTable(table.Get());
    const size_t first = TypeParam::kIsGrid ? 0 : 1;
    ASSERT_EQ(first + 4, read.fields.size());
    // The codes span 10 to 30, giving 30 - 10 + 1 = 21 rows. Only the rows for 10, 20 and 30 can
    // have cells, and the other 18 must hold zeros.
    ASSERT_EQ(21u, read.rows.size());
    const int64_t zoneOf[] = {3, 4, 6, 7};
    for (size_t r = 0; r < read.rows.size(); ++r) {
        if (first) {
            EXPECT_EQ(std::to_string(10 + r), Read::Text(read.rows[r][0]));
        }
        for (size_t z = 0; z < 4; ++z) {
            const auto it = pairs.find({zoneOf[z], int64_t(10 + r)});
            EXPECT_EQ(it == pairs.end() ? 0 : it->second, Read::Number(read.rows[r][first + z])) << r << " " << z;
        }
    }
}

// Areas are counts times the cell area; zones and classes without cells have no row or field.
TYPED_TEST(CountingTables, CrossTabulationGivesAreas) {
    const auto pairs = this->files.PairCounts();
    ComPtr<ITable> table;
    ASSERT_EQ(S_OK, this->twin.Crosstab("zones.tif", "values.tif", table));
    const Read read = ReadTable(table.Get());
    // Classes 3, 5 and 7 have no cell and no field.
    EXPECT_EQ((std::vector<std::string>{"VALUE", "VALUE_1", "VALUE_2", "VALUE_4", "VALUE_6", "VALUE_8"}), read.fields);
    // Areas need not be whole numbers, so the field must be a double. The check further down
    // relies on it, since it reads dblVal straight from the cell.
    EXPECT_EQ(dalkFieldTypeDouble, read.types[1]);
    ASSERT_EQ(4u, read.rows.size());
    const int64_t classOf[] = {1, 2, 4, 6, 8};
    for (const auto& row : read.rows)
        for (size_t k = 0; k < 5; ++k) {
            // Rows are matched by the zone number in their first cell, so this check does not
            // depend on row order. Columns are matched by position, which the field list above has
            // already fixed.
            const auto it = pairs.find({Read::Number(row[0]), classOf[k]});
            // A cell covers 30 * 30 = 900 square units. Whole multiples of 900 this small are
            // exact in a double, so equality needs no tolerance.
            EXPECT_EQ(double(it == pairs.end() ? 0 : it->second) * kCell * kCell, row[k + 1].dblVal);
        }
}

// The engine's failure comes back as 10073 and leaves no table.
TYPED_TEST(CountingTables, ACountThatFailsLeavesNoTable) {
    // Both seams are replaced because the twins may count in either width. If only one were set, a
    // count of the other width would run for real and succeed.
    counting::CountSeam<int32_t>() = [](const char*, int32_t, int32_t, const char*, int32_t, int32_t, int32_t**) { return -1; };
    counting::CountSeam<int64_t>() = [](const char*, int32_t, int32_t, const char*, int32_t, int32_t, int64_t**) { return -1; };
    ComPtr<ITable> table;
    EXPECT_TRUE(FAILED(this->twin.Zonal("zones.tif", "values.tif", false, table)));
    EXPECT_TRUE(Posted(Numbers(), counting::kMsgEngineFailed));
    // The folder held no .dbf before the call, so an empty list shows that a failed count leaves
    // nothing behind.
    EXPECT_TRUE(this->files.Tables().empty());
}

// A zone table needing more fields than dBASE holds is refused before anything is written.
TYPED_TEST(CountingTables, TooManyZoneFieldsAreRefusedBeforeWriting) {
    std::vector<double> many;
    // The 391 cells hold 300 different zones. At most 36 of those cells fall on NoData in
    // values.tif, so at least 264 zones still have something to count and would each need a field.
    for (LONG i = 0; i < kWidth * kHeight; ++i) many.push_back(double(i % 300 + 1));
    this->files.Write("many.tif", many, {});
    ComPtr<ITable> table;
    EXPECT_TRUE(FAILED(this->twin.Zonal("many.tif", "values.tif", false, table)));
    EXPECT_TRUE(Posted(Numbers(), counting::kMsgAddField));
    EXPECT_TRUE(this->files.Tables().empty());
}

// Two zones a million apart with 1000 classes need 10^9 counters: refused before allocating.
TYPED_TEST(CountingTables, ACountMatrixPastItsCapIsRefused) {
    std::vector<double> sparse, wide;
    for (LONG i = 0; i < kWidth * kHeight; ++i) {
        sparse.push_back(i % 2 ? 1000000.0 : 1.0);
        // With 391 cells the remainder never wraps, so this raster holds 1 to 391. Few cells are
        // enough for a huge matrix because its size follows the span of the numbers, not the
        // number of different ones: two zones already span 1,000,000 rows.
        wide.push_back(double(i % 1000 + 1));
    }
    this->files.Write("sparse.tif", sparse, {});
    this->files.Write("wide.tif", wide, {});
    ComPtr<ITable> table;
    EXPECT_TRUE(FAILED(this->twin.Zonal("sparse.tif", "wide.tif", false, table)));
    EXPECT_TRUE(Posted(Numbers(), counting::kMsgNoMemory));
    EXPECT_TRUE(this->files.Tables().empty());
}

TYPED_TEST(CountingTables, AnInputWithoutDataIsRefused) {
    // The cell values are ordinary ones and only the validity is cleared, so the refusal can come
    // only from NoData.
    this->files.Write("empty.tif", this->files.values, std::vector<uint8_t>(this->files.values.size(), 0));
    ComPtr<ITable> table;
    EXPECT_TRUE(FAILED(this->twin.Histogram("empty.tif", 2, nullptr, table)));
    EXPECT_TRUE(Posted(Numbers(), counting::kMsgAllNoData));
    EXPECT_TRUE(this->files.Tables().empty());
}

// The zonal histogram counts without the mask, and the environment keeps its mask.
TYPED_TEST(CountingTables, TheMaskStaysInTheEnvironment) {
    std::vector<double> ones(this->files.values.size(), 1.0);
    std::vector<uint8_t> half(ones.size());
    // Even cells are NoData in the mask. If the mask were applied, about half of the pairs would
    // drop out and the total could not match.
    for (size_t i = 0; i < half.size(); ++i) half[i] = i % 2;
    this->files.Write("mask.tif", ones, half);
    ComPtr<IRasterDataset> mask;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(this->files.folder + "/mask.tif", &mask));
    ASSERT_EQ(S_OK, this->files.environment->putref_Mask(mask.As<IGeoDataset>().Get()));
    ComPtr<ITable> table;
    ASSERT_EQ(S_OK, this->twin.Zonal("zones.tif", "values.tif", false, table));
    const Read read = ReadTable(table.Get());
    int64_t total = 0, expected = 0;
    // The band's first column holds labels. Number would read those as values or as -1, so the sum
    // has to start after it.
    const size_t first = TypeParam::kIsGrid ? 0 : 1;
    for (const auto& row : read.rows)
        for (size_t k = first; k < row.size(); ++k) total += Read::Number(row[k]);
    for (const auto& [pair, n] : this->files.PairCounts()) expected += n;
    // The total must be the full 327 pairs. A sum is enough here because the per-pair counts have
    // their own test above.
    EXPECT_EQ(expected, total);
    ComPtr<IGeoDataset> kept;
    this->files.environment->get_Mask(kept.GetAddressOf());
    EXPECT_TRUE(kept);
}

// A cancel while the rows are written ends with 10017 and no table. (The counts come from
// the seam: the engine's own run would end the tracker's watch when it ends.)
TYPED_TEST(CountingTables, ACancelWhileWritingDeletesThePartialTable) {
    counting::CountSeam<int32_t>() = [](const char*, int32_t, int32_t, const char*, int32_t, int32_t, int32_t** rows) {
        // A row index is the zone less 3 and a column index the value less 1, so this gives cells
        // to zones 3, 4 and 6. Several zones with cells mean several rows to write, which leaves
        // room for a cancel between them.
        rows[0][0] = rows[1][1] = rows[3][3] = 1;
        return 0;
    };
    counting::CountSeam<int64_t>() = [](const char*, int32_t, int32_t, const char*, int32_t, int32_t, int64_t** rows) {
        rows[0][0] = rows[1][1] = rows[3][3] = 1;
        return 0;
    };
    ComPtr<IVUProgressor> progressor;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUProgressor, nullptr, 23, uuidof<IVUProgressor>(), progressor.AsVoid()));
    int steps = 0;
    // The tracker says continue on the first call, when steps becomes 1, and stop from the second
    // on. The lambda holds steps by reference, so the tracker must not be asked again once this
    // test has returned.
    ComPtr<ITrackCancel> tracker = dalk::host::CreateTrackCancel([&] { return ++steps < 2; });
    progressor->putref_TrackCancel(tracker.Get());
    ComPtr<ITable> table;
    const HRESULT hr = this->twin.Crosstab("zones.tif", "values.tif", table);
    // The progressor is created apart from the twin, so the two meet only through shared state.
    // The tracker is taken out and the progressor reset before the checks, so that no later run
    // finds the cancelled one.
    progressor->putref_TrackCancel(nullptr);
    progressor->Reset();
    EXPECT_TRUE(FAILED(hr));
    EXPECT_FALSE(table);
    EXPECT_TRUE(Posted(Numbers(), counting::kMsgCancelled));
    EXPECT_TRUE(this->files.Tables().empty());
}

// Counts above 2^31 - 1, injected at the seam, go into 64-bit fields in both orientations of
// the band, with warning 10840 naming them.
class BandCounts64 : public CountingTables<BandTwin> {};

// The fixture is a plain class over one twin, so members are used without this->. Only the int64_t
// seam is set: the expected 3,000,000,000 cannot come out of an int32_t count, whose largest value
// is 2,147,483,647.
TEST_F(BandCounts64, CountsPast32BitsKeepEveryDigitInBothOrientations) {
    constexpr int64_t kLarge = 3000000000LL;
    counting::CountSeam<int64_t>() = [](const char*, int32_t, int32_t, const char*, int32_t, int32_t, int64_t** rows) {
        rows[0][0] = kLarge;  // zone 3, value 1
        rows[1][2] = 7;       // zone 4, value 3
        return 0;
    };
    for (bool classesAsFields : {false, true}) {
        ComPtr<ITable> table;
        ASSERT_EQ(S_OK, twin.Zonal("zones.tif", "values.tif", classesAsFields, table)) << classesAsFields;
        // The message is a warning here, since the call has succeeded and the table is complete.
        EXPECT_TRUE(Posted(Numbers(), counting::kMsgCountTooLarge));
        const Read read = ReadTable(table.Get());
        if (!classesAsFields) {
            // Zones 6 and 7 have cells in the raster but none in the injected counts, so they get
            // no field. The counts decide which zones appear.
            EXPECT_EQ((std::vector<std::string>{"LABEL", "VALUE_3", "VALUE_4"}), read.fields);
            EXPECT_EQ(dalkFieldTypeBigInteger, read.types[1]);
            EXPECT_EQ(kLarge, Read::Number((*read.Find("1"))[1]));
            EXPECT_EQ(7, Read::Number((*read.Find("3"))[2]));
        } else {
            // One LABEL field and CLASS_1 to CLASS_8 make nine. Classes without a count keep their
            // field in this orientation, so value 3 stands at index 3.
            ASSERT_EQ(9u, read.fields.size());
            EXPECT_EQ("CLASS_1", read.fields[1]);
            EXPECT_EQ(dalkFieldTypeBigInteger, read.types[1]);
            EXPECT_EQ(kLarge, Read::Number((*read.Find("VALUE_3"))[1]));
            EXPECT_EQ(7, Read::Number((*read.Find("VALUE_4"))[3]));
        }
        // Both passes write zh.dbf. The table is released before its file is deleted, and the file
        // must be gone before the second pass writes the same path.
        table.Reset();
        fs::remove(files.folder + "/zh.dbf");
    }
}

}  // namespace

namespace {

// With a text remap and no table filter on the raster, the label field holds the class value
// itself, sized for what it holds; only classes with cells get a row.
TEST_F(BandCounts64, ATextRemapWithoutAFilterLabelsByTheClassValue) {
    auto remap = dalk::test::StringRemapOf({{L"oak", 1}});
    ComPtr<ITable> table;
    ASSERT_EQ(S_OK, twin.Histogram("values.tif", 2, remap.Get(), table));
    const Read read = ReadTable(table.Get());
    EXPECT_EQ((std::vector<std::string>{"CLASS", "VALUE", "COUNT"}), read.fields);
    const auto expected = files.ValueCounts();
    // Mode 2 without a remap would give 8 rows. Here the three gaps have none, so the row count is
    // that of the five values with cells.
    ASSERT_EQ(expected.size(), read.rows.size());
    for (const auto& row : read.rows) {
        EXPECT_EQ(Read::Text(row[0]), Read::Text(row[1]));
        // at() throws when a label is no value of the raster, so a wrong class fails the test
        // instead of adding an entry.
        EXPECT_EQ(expected.at(Read::Number(row[0])), Read::Number(row[2]));
    }
}

}  // namespace

namespace {

// A symbol whose object behind is a raster descriptor counts the descriptor's field: a number
// field other than VALUE through the raster of that field (a cell whose VALUE has no row counts
// nowhere), and a field named COUNT names its class field COUNT0.
TEST_F(BandCounts64, ASymbolsDescriptorFieldIsCounted) {
    WriteCodes(files.folder + "/values.tif");
    struct Case {
        const wchar_t* field;
        const char* classField;
        int (*group)(int);
    };
    for (const Case& c : {Case{L"CODE", "CODE", CodeOf}, Case{L"COUNT", "COUNT0", CountOf}}) {
        ComPtr<ITable> table;
        // Mode 1 leaves out classes without cells, so CODE gives rows for 10, 20 and 30 and COUNT
        // gives rows for 3 and 7.
        ASSERT_EQ(S_OK, twin.face->HistogramTable(twin.Operand("values.tif", c.field).Get(), 1, nullptr, nullptr,
                                                  table.GetAddressOf()));
        const Read read = ReadTable(table.Get());
        EXPECT_EQ((std::vector<std::string>{c.classField, "COUNT"}), read.fields);
        std::map<int64_t, int64_t> expected, counted;
        // The group function stands in for the attribute table: it maps each VALUE to the field's
        // number as WriteCodes wrote it, and the cells of values that share a number are added up.
        for (size_t i = 0; i < files.values.size(); ++i)
            if (files.valueValid[i] && files.values[i] <= 8) ++expected[c.group(int(files.values[i]))];
        for (const auto& row : read.rows) counted[Read::Number(row[0])] = Read::Number(row[1]);
        // Comparing whole maps catches a missing class, a wrong count and a surplus row, even one
        // whose count is 0.
        EXPECT_EQ(expected, counted);
    }
}

}  // namespace
