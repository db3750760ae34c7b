// Zonal histograms by colour classes, over both twins: classified breaks, unique values
// (from a class file, a VALUE/LABEL table and a raster's own category names), a plain raster
// counted by value, and class information that is none; every count checked against a count
// over the cells made here. Then the class-mode decision table of the grid.
#include "tests/grid/twin_fixtures.h"

#include "grid/value_classes.h"
#include "platform/host/class_info.h"
#include "platform/host/message_channel.h"
#include "tests/support/dbf_files.h"
#include "tests/support/table_literal.h"
#include "tests/support/table_read.h"

#include <gdal.h>

#include <cctype>
#include <cmath>
#include <memory>

namespace {

namespace counting = dalk::analysis::counting;
using dalk::host::ClassInfoData;

constexpr LONG kWidth = 23, kHeight = 17;

// A table read back through the host: the field names (object id left out) and the rows as
// texts.
struct Read {
    std::vector<std::string> fields;
    std::vector<std::vector<std::string>> rows;
};

Read ReadTable(ITable* table) {
    const dalk::test::TableRead values = dalk::test::ReadTable(table);
    Read read{values.fields, {}};
    for (const auto& row : values.rows) {
        std::vector<std::string> cells;
        for (const auto& cell : row) cells.push_back(dalk::test::CellText(cell, true));
        read.rows.push_back(std::move(cells));
    }
    return read;
}

ComPtr<IRasterColorizerClassInfo> ClassesOf(const std::string& text) {
    ClassInfoData data;
    std::string error;
    EXPECT_EQ(S_OK, dalk::host::ParseClassFile(text, data, error)) << error;
    return dalk::host::CreateClassInfo(std::move(data));
}

// Fractional values in [0, 50) clear of whole numbers, whole values 1..9, zones 1..3; every
// raster has NoData cells.
struct ClassFiles : TwinFolder {
    ClassFiles() {
        for (LONG i = 0; i < kWidth * kHeight; ++i) {
            fractions.push_back(std::fmod(i * 7.31, 49.0) + 0.25 + 0.5 * ((i / 3) % 2));
            wholes.push_back(double(1 + (i * 5 + i / 7) % 9));
            zones.push_back(double(1 + (i * 3 + i / 11) % 3));
            valid.push_back(i % 13 != 4);
            zoneValid.push_back(i % 17 != 2);
        }
        const auto options = dalk::test::RasterOptions().Cell(10).Origin(0, 500);
        dalk::test::MakeGeoTiff(folder + "/fractions.tif", PT_FLOAT, kWidth, kHeight, fractions, valid, options);
        dalk::test::MakeGeoTiff(folder + "/wholes.tif", PT_LONG, kWidth, kHeight, wholes, valid, options);
        dalk::test::MakeGeoTiff(folder + "/zones.tif", PT_LONG, kWidth, kHeight, zones, zoneValid, options);
    }
    // Cells per (zone, class) where classOf gives a cell's class (or nothing).
    template <class ClassOf>
    std::map<std::pair<int, int64_t>, int64_t> Counts(const std::vector<double>& values, ClassOf classOf) const {
        std::map<std::pair<int, int64_t>, int64_t> counts;
        for (size_t i = 0; i < values.size(); ++i)
            if (valid[i] && zoneValid[i])
                if (const std::optional<int64_t> c = classOf(values[i])) ++counts[{int(zones[i]), *c}];
        return counts;
    }
    std::vector<double> fractions, wholes, zones;
    std::vector<uint8_t> valid, zoneValid;
};

// The zonal histogram of each twin: the label field it hands out and the table.
ComPtr<IRasterDescriptor> DescriptorOf(const std::string& path, const wchar_t* field, ComPtr<IRasterDataset>& dataset) {
    EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(path, &dataset));
    ComPtr<IRasterDescriptor> descriptor;
    EXPECT_EQ(S_OK, dalk::host::table::CreateRasterDescriptor(dalk::host::DefaultRaster(dataset.Get()).Get(), field,
                                                              nullptr, nullptr, descriptor.GetAddressOf()));
    return descriptor;
}

// The zonal histogram of each twin: the label field it hands out and the table. Values are a
// file, or a file's field (a raster descriptor: the grid takes it as it is, the band as the
// object behind a symbol).
struct GridZonal : GridTwin {
    using GridTwin::GridTwin;
    HRESULT Zonal(const std::string& zones, const std::string& values, IUnknown* classes, std::wstring& label,
                  ComPtr<ITable>& table) {
        return ZonalOf(zones, Input(values).Get(), classes, label, table);
    }
    ComPtr<IUnknown> Described(const std::string& file, const wchar_t* field) {
        ComPtr<IRasterDataset> dataset;
        return DescriptorOf(files.folder + "/" + file, field, dataset).As<IUnknown>();
    }
    HRESULT ZonalOf(const std::string& zones, IUnknown* values, IUnknown* classes, std::wstring& label,
                    ComPtr<ITable>& table) {
        BString field;
        const HRESULT hr = NewFace()->ZonalHistogram(Input(zones).Get(), values, classes, &field, table.GetAddressOf());
        label = field.Get() ? field.c_str() : L"<null>";
        return hr;
    }
};
struct BandZonal : BandTwin {
    using BandTwin::BandTwin;
    ComPtr<IUnknown> Described(const std::string& file, const wchar_t* field) {
        ComPtr<IRasterDataset> dataset;
        ComPtr<IRasterDescriptor> descriptor = DescriptorOf(files.folder + "/" + file, field, dataset);
        held.push_back(dataset);
        ComPtr<IRaster> raster = dalk::host::DefaultRaster(dataset.Get());
        BSTR name = nullptr;
        EXPECT_EQ(S_OK, rasters->AddRasterSymbol(raster.Get(), 0, dataset.Get(), descriptor.Get(), nullptr, &name));
        entered.emplace_back(name ? name : L"");
        ComPtr<IVUSymbol> symbol = dalk::CreateSymbolObject();
        symbol->put_Name(name);
        symbol->putref_Band(raster.Get());
        SysFreeString(name);
        return symbol.As<IUnknown>();
    }
    HRESULT Zonal(const std::string& zones, const std::string& values, IUnknown* classes, std::wstring& label,
                  ComPtr<ITable>& table, bool classesAsFields = false, ComPtr<IUnknown>* labels = nullptr) {
        return ZonalOf(zones, Input(values).Get(), classes, label, table, classesAsFields, labels);
    }
    HRESULT ZonalOf(const std::string& zones, IUnknown* values, IUnknown* classes, std::wstring& label,
                    ComPtr<ITable>& table, bool classesAsFields = false, ComPtr<IUnknown>* labels = nullptr) {
        BString field;
        ComPtr<IUnknown> list;
        const std::wstring path = W(files.folder + "/zh" + std::to_string(++tables) + ".dbf");
        const HRESULT hr = NewFace()->ZonalHistogram(Input(zones).Get(), values, classes,
                                                     BString(path.c_str()).Get(),
                                                     classesAsFields ? VARIANT_TRUE : VARIANT_FALSE, nullptr, &field,
                                                     list.GetAddressOf(), table.GetAddressOf());
        label = field.Get() ? field.c_str() : L"<null>";
        if (labels) *labels = list;
        return hr;
    }
    int tables = 0;
};

template <class Twin>
class ClassInfoZonal : public ::testing::Test {
protected:
    void SetUp() override { dalk::host::ClearThreadMessages(); }
    // Every row of the table: its label (when labelled) and its count in zones 1..3, against
    // the expected classes in row order.
    void ExpectRows(const Read& read, bool labelled, const std::vector<std::pair<std::string, int64_t>>& classes,
                    const std::map<std::pair<int, int64_t>, int64_t>& counts) {
        const size_t first = labelled ? 1 : 0;
        std::vector<std::string> fields;
        if (labelled) fields.push_back("LABEL");
        for (int z = 1; z <= 3; ++z) fields.push_back("VALUE_" + std::to_string(z));
        EXPECT_EQ(fields, read.fields);
        ASSERT_EQ(classes.size(), read.rows.size());
        for (size_t r = 0; r < classes.size(); ++r) {
            if (labelled) {
                EXPECT_EQ(classes[r].first, read.rows[r][0]) << r;
            }
            for (int z = 1; z <= 3; ++z) {
                const auto it = counts.find({z, classes[r].second});
                EXPECT_EQ(std::to_string(it == counts.end() ? 0 : it->second), read.rows[r][first + size_t(z - 1)])
                    << "row " << r << " zone " << z;
            }
        }
    }
    ClassFiles files;
    Twin twin{files};
};

using ZonalTwins = ::testing::Types<GridZonal, BandZonal>;
TYPED_TEST_SUITE(ClassInfoZonal, ZonalTwins);

// Five breaks over fractional cells: class mode, rows 1..5 with their labels (a break without
// one labelled by its range), each cell in the first break that holds it.
TYPED_TEST(ClassInfoZonal, ClassifiedBreaksCountTheirCells) {
    const double breaks[][2] = {{0, 10}, {10, 20}, {20, 30}, {30, 40}, {40, 50}};
    auto info = ClassesOf("# five classes\r\nCLASSIFIED\n0 10 low\n10 20 mid low\n20 30\n30 40 high\n40 50 top\n");
    std::wstring label;
    ComPtr<ITable> table;
    ASSERT_EQ(S_OK, this->twin.Zonal("zones.tif", "fractions.tif", info.Get(), label, table));
    EXPECT_EQ(L"LABEL", label);
    const auto counts = this->files.Counts(this->files.fractions, [&](double v) -> std::optional<int64_t> {
        for (int k = 0; k < 5; ++k)
            if (breaks[k][0] <= v && v <= breaks[k][1]) return k + 1;
        return std::nullopt;
    });
    this->ExpectRows(ReadTable(table.Get()), true,
                     {{"low", 1}, {"mid low", 2}, {"20 - 30", 3}, {"high", 4}, {"top", 5}}, counts);
}

// Unique values 2, 5 and 9 (listed out of order) from a class file and from a VALUE/LABEL
// table: rows only for them, each labelled by its own value's label.
TYPED_TEST(ClassInfoZonal, UniqueValuesRowOnlyTheirClasses) {
    const auto counts = this->files.Counts(this->files.wholes, [](double v) { return std::optional<int64_t>(v); });
    ComPtr<IUnknown> sources[] = {
        ComPtr<IUnknown>(ClassesOf("UNIQUE\n9 nine\n2 two\n5 five\n").Get()),
        ComPtr<IUnknown>(dalk::test::MakeTable("VALUE:int, LABEL:text(8)\n9, nine\n2, two\n5, five").Get()),
    };
    for (const auto& source : sources) {
        std::wstring label;
        ComPtr<ITable> table;
        ASSERT_EQ(S_OK, this->twin.Zonal("zones.tif", "wholes.tif", source.Get(), label, table));
        EXPECT_EQ(L"LABEL", label);
        this->ExpectRows(ReadTable(table.Get()), true, {{"two", 2}, {"five", 5}, {"nine", 9}}, counts);
    }
}

// A raster without classes of its own, or stretched class information: one row per value,
// fractional cells classed by their truncated value. The band labels them; the grid writes no
// LABEL and hands out none.
TYPED_TEST(ClassInfoZonal, APlainRasterCountsEveryValue) {
    const auto counts = this->files.Counts(this->files.fractions, [](double v) { return std::optional<int64_t>(std::trunc(v)); });
    std::vector<std::pair<std::string, int64_t>> rows;
    const int64_t low = counts.begin()->first.second;
    int64_t high = low;
    for (const auto& [key, n] : counts) high = std::max(high, key.second);
    for (int64_t v = 0; v <= high; ++v) rows.push_back({std::to_string(v), v});
    ASSERT_EQ(0, low);
    auto stretched = ClassesOf("STRETCHED\n");
    for (IUnknown* source : {static_cast<IUnknown*>(nullptr), static_cast<IUnknown*>(stretched.Get())}) {
        std::wstring label;
        ComPtr<ITable> table;
        ASSERT_EQ(S_OK, this->twin.Zonal("zones.tif", "fractions.tif", source, label, table));
        EXPECT_EQ(TypeParam::kIsGrid ? L"<null>" : L"LABEL", label);
        this->ExpectRows(ReadTable(table.Get()), !TypeParam::kIsGrid, rows, counts);
    }
}

// A raster's own category names are its unique classes (rows for the named categories only);
// without names, its colour table's entries are (every entry the file holds a row, labelled by
// its value: a GeoTIFF keeps 256).
TYPED_TEST(ClassInfoZonal, ARastersCategoryNamesOrColoursAreItsClasses) {
    const auto counts = this->files.Counts(this->files.wholes, [](double v) { return std::optional<int64_t>(v); });
    const struct {
        std::string file;
        std::vector<const char*> names;
        int colours;
        std::vector<std::pair<std::string, int64_t>> rows;
    } cases[] = {
        {"named.tif", {"", "", "", "oak", "", "", "", "pine", nullptr}, 0, {{"oak", 3}, {"pine", 7}}},
        {"palette.tif", {}, 5, {}},
    };
    for (auto c : cases) {
        const std::string path = this->files.folder + "/" + c.file;
        dalk::test::MakeGeoTiff(path, PT_UCHAR, kWidth, kHeight, this->files.wholes, this->files.valid,
                                dalk::test::RasterOptions().Cell(10).Origin(0, 500));
        GDALDatasetH file = GDALOpen(path.c_str(), GA_Update);
        ASSERT_NE(nullptr, file);
        GDALRasterBandH band = GDALGetRasterBand(file, 1);
        if (!c.names.empty()) {
            EXPECT_EQ(CE_None, GDALSetRasterCategoryNames(band, const_cast<char**>(c.names.data())));
        }
        if (c.colours) {
            GDALColorTableH colours = GDALCreateColorTable(GPI_RGB);
            for (int i = 0; i < c.colours; ++i) {
                const GDALColorEntry entry{short(i * 40), 0, 0, 255};
                GDALSetColorEntry(colours, i, &entry);
            }
            EXPECT_EQ(CE_None, GDALSetRasterColorTable(band, colours));
            GDALDestroyColorTable(colours);
        }
        GDALClose(file);
        if (c.colours) {
            file = GDALOpen(path.c_str(), GA_ReadOnly);
            ASSERT_NE(nullptr, file);
            const int held = GDALGetColorEntryCount(GDALGetRasterColorTable(GDALGetRasterBand(file, 1)));
            GDALClose(file);
            ASSERT_GE(held, c.colours);
            for (int v = 0; v < held; ++v) c.rows.push_back({std::to_string(v), v});
        }
        std::wstring label;
        ComPtr<ITable> table;
        ASSERT_EQ(S_OK, this->twin.Zonal("zones.tif", c.file, nullptr, label, table)) << c.file;
        EXPECT_EQ(L"LABEL", label);
        this->ExpectRows(ReadTable(table.Get()), true, c.rows, counts);
    }
}

// Unique texts of a text field (a raster descriptor of NAME): each cell counts in the class of
// its VALUE's text, matched without regard to case; a class the table lacks has a row of 0,
// a text without a class counts nowhere.
TYPED_TEST(ClassInfoZonal, UniqueTextsCountTheCellsOfTheirCodes) {
    const char* names[] = {"", "oak", "Pine", "oak", "ash", "PINE", "elm", "oak", "ash", "birch"};
    dalk::test::Dbf vat{{{"VALUE", OFTInteger}, {"NAME", OFTString}}, {}};
    for (int v = 1; v <= 9; ++v) vat.rows.push_back({std::to_string(v), names[v]});
    dalk::test::WriteDbf(this->files.folder + "/wholes.tif.vat.dbf", vat);
    auto info = ClassesOf("UNIQUE NAME\npine Pines\noak\nyew Yews\nash\n");
    const std::vector<std::string> classNames = {"pine", "oak", "yew", "ash"};
    const auto counts = this->files.Counts(this->files.wholes, [&](double v) -> std::optional<int64_t> {
        std::string name = names[int(v)];
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        for (size_t k = 0; k < classNames.size(); ++k)
            if (classNames[k] == name) return int64_t(k + 1);
        return std::nullopt;
    });
    std::wstring label;
    ComPtr<ITable> table;
    ASSERT_EQ(S_OK, this->twin.ZonalOf("zones.tif", this->twin.Described("wholes.tif", L"NAME").Get(), info.Get(), label,
                                       table));
    EXPECT_EQ(L"LABEL", label);
    this->ExpectRows(ReadTable(table.Get()), true, {{"Pines", 1}, {"oak", 2}, {"Yews", 3}, {"ash", 4}}, counts);
}

// A source that is no class information, or a table without LABEL: 10397, no table.
TYPED_TEST(ClassInfoZonal, ASourceThatIsNoClassInformationIsRefused) {
    ComPtr<IUnknown> sources[] = {
        ComPtr<IUnknown>(dalk::host::table::CreateArray().Get()),
        ComPtr<IUnknown>(dalk::test::MakeTable("VALUE:int, NAME:text(8)\n1, a").Get()),
    };
    for (const auto& source : sources) {
        dalk::host::ClearThreadMessages();
        std::wstring label;
        ComPtr<ITable> table;
        EXPECT_TRUE(FAILED(this->twin.Zonal("zones.tif", "wholes.tif", source.Get(), label, table)));
        EXPECT_FALSE(table);
        const auto messages = dalk::host::TakeThreadMessages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(10397, messages.back().number);
    }
    for (const std::string& name : this->files.Entries()) EXPECT_EQ(std::string::npos, name.find(".dbf")) << name;
}

// The grid refuses class information it cannot count, writing no table: unique values whose
// remap outputs (1 to 5) span more positions than the classes without labels of their own
// (2) with 10399; unique values without any class (no class positions) with 10401.
TEST(GridClassInfo, ClassesThatCannotBeCountedAreRefused) {
    ClassFiles files;
    GridZonal twin(files);
    ClassInfoData wide;
    wide.interfaces = ClassInfoData::kUnique;
    wide.hasValues = true;
    wide.classes = {{{1}, L"", L""}, {{5}, L"", L""}};
    ClassInfoData none;
    none.kind = ClassInfoData::Kind::Unique;
    const std::pair<ClassInfoData, int32_t> cases[] = {{wide, 10399}, {none, 10401}};
    for (const auto& [data, number] : cases) {
        dalk::host::ClearThreadMessages();
        auto info = dalk::host::CreateClassInfo(data);
        std::wstring label;
        ComPtr<ITable> table;
        EXPECT_TRUE(FAILED(twin.Zonal("zones.tif", "fractions.tif", info.Get(), label, table))) << number;
        EXPECT_FALSE(table);
        const auto messages = dalk::host::TakeThreadMessages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(number, messages.back().number);
    }
    for (const std::string& name : files.Entries()) EXPECT_EQ(std::string::npos, name.find(".dbf")) << name;
}

// The band's classes as fields: a field CLASS_<value> per unique class, a row per zone, and
// the labels in the class-label list.
TEST(BandClassInfo, UniqueClassesAsFieldsNameTheirValues) {
    ClassFiles files;
    BandZonal twin(files);
    auto info = ClassesOf("UNIQUE\n2 two\n5 five\n9 nine\n");
    std::wstring label;
    ComPtr<ITable> table;
    ComPtr<IUnknown> labels;
    ASSERT_EQ(S_OK, twin.Zonal("zones.tif", "wholes.tif", info.Get(), label, table, true, std::addressof(labels)));
    const Read read = ReadTable(table.Get());
    EXPECT_EQ((std::vector<std::string>{"LABEL", "CLASS_2", "CLASS_5", "CLASS_9"}), read.fields);
    const auto counts = files.Counts(files.wholes, [](double v) { return std::optional<int64_t>(v); });
    ASSERT_EQ(3u, read.rows.size());
    for (int z = 1; z <= 3; ++z) {
        EXPECT_EQ("VALUE_" + std::to_string(z), read.rows[size_t(z - 1)][0]);
        const int64_t values[] = {2, 5, 9};
        for (size_t c = 0; c < 3; ++c) {
            const auto it = counts.find({z, values[c]});
            EXPECT_EQ(std::to_string(it == counts.end() ? 0 : it->second), read.rows[size_t(z - 1)][c + 1]);
        }
    }
    ComPtr<IStringArray> list;
    ASSERT_EQ(S_OK, QueryTo(labels.Get(), &list));
    LONG count = 0;
    list->get_Count(&count);
    std::vector<std::wstring> texts;
    for (LONG i = 0; i < count; ++i) {
        BString text;
        list->get_Element(i, &text);
        texts.emplace_back(text.c_str());
    }
    EXPECT_EQ((std::vector<std::wstring>{L"two", L"five", L"nine"}), texts);
}

// The grid's class mode: unique or classified always; else value mode for the value-mode
// flag or a field that is not an integer field; else fewer than 50 classes, or a text remap.
TEST(ClassMode, DecisionTable) {
    dalk::test::StartLibrary();
    struct Case {
        unsigned interfaces;
        bool integerField;
        int classes;
        bool texts;
        bool classMode;
    };
    using D = ClassInfoData;
    const Case cases[] = {
        {D::kUnique | D::kLabelledUnique, true, 60, false, true},
        {D::kUnique | D::kLabelledUnique, false, 60, false, true},
        {D::kClassified | D::kLabelledClasses, false, 3, false, true},
        {D::kValueMode, true, 3, false, false},
        {D::kValueMode | D::kClassified, true, 3, false, true},
        {0, false, 3, false, false},
        {0, true, 49, false, true},
        {0, true, 50, false, false},
        {0, true, 50, true, true},
    };
    for (const Case& c : cases) {
        ClassInfoData data;
        data.interfaces = c.interfaces;
        data.hasValues = !c.texts;
        for (int i = 0; i < c.classes; ++i) {
            if (c.texts) data.classes.push_back({{}, L"t" + std::to_wstring(i), L""});
            else data.classes.push_back({{double(10 * i)}, L"", L""});
        }
        counting::ValueClasses classes;
        classes.info = dalk::host::CreateClassInfo(data);
        classes.unique = c.interfaces & D::kUnique;
        classes.valueMode = c.interfaces & D::kValueMode;
        classes.classified = c.interfaces & D::kClassified;
        ASSERT_EQ(S_OK, counting::DecideClassMode(classes, c.integerField, false, [] { return LONG(0); }));
        EXPECT_EQ(c.classMode, classes.classMode)
            << "interfaces " << c.interfaces << " integer " << c.integerField << " classes " << c.classes;
        EXPECT_EQ(c.classMode, classes.labelled);
        // The band keeps class mode whatever the flags say.
        ASSERT_EQ(S_OK, counting::DecideClassMode(classes, c.integerField, true, [] { return LONG(0); }));
        EXPECT_TRUE(classes.classMode);
    }
}

}  // namespace
