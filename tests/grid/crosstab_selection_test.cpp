// The cross-tabulation's inputs on real GeoTIFFs and a shapefile: a raster layer counts as
// its raster; the band restricts zones and classes to a layer's selection of rows; feature
// zones of a text field are named by their texts. Every area is checked against a count
// over the cells (or over GDAL's rasteriser) made here.
#include "band/vu_band.h"
#include "engine/vu_symbol_util.h"
#include "grid/dalk_grid.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/raster_layer.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/feature_files.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"
#include "tests/support/rasterize_reference.h"
#include "tests/support/table_read.h"

#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;

// Cross-tabulates small rasters through the grid and the band and turns each result into a map
// from zone to area field to area, which is compared with a map summed from the cells in memory.
// Files writes each raster with its attribute table and builds the inputs: datasets, layers, and
// layers with selected rows. The typed tests send the same inputs to both twins, while the tests
// of text fields use the band alone. Files is declared before the twin in each place, so the twin
// is gone before the folder is removed.
constexpr LONG kWidth = 19, kHeight = 13;
constexpr double kCell = 10, kLeft = 500, kTop = 900;

// A table read back: its field names but the object id, and each row's cells.
using Read = dalk::test::TableRead;
using dalk::test::ReadTable;
// The text has to equal what the references use as a key: std::to_string of the number for a
// numeric zone, the text itself for a text zone.
std::string Key(const VARIANT& v) { return dalk::test::CellText(v); }

// The area table a reference count gives: zone key -> area field -> area, zero pairs left
// out (the checks treat a missing pair as 0).
using Areas = std::map<std::string, std::map<std::string, double>>;
Areas AreasOf(const Read& read) {
    Areas areas;
    // Column 0 is the zone key, so areas start at 1. The cell is read as a double without a look
    // at its type, which holds as long as area fields are doubles.
    for (const auto& row : read.rows)
        for (size_t k = 1; k < row.size(); ++k)
            if (row[k].dblVal != 0) areas[Key(row[0])][read.fields[k]] = row[k].dblVal;
    return areas;
}

// Zones 2, 4, 6, 8 and classes 1..5 (with NoData) on one grid; both rasters have a table.
struct Files {
    Files() {
        dalk::test::StartLibrary();
        dalk::host::ClearThreadMessages();
        folder = dalk::test::TempFolder();
        for (LONG i = 0; i < kWidth * kHeight; ++i) {
            // The four zones are even numbers, so 3, 5 and 7 are gaps in their range. The i / 7
            // term here and in the classes shifts both cycles, so zones and classes meet in varied
            // pairs.
            zones.push_back(double(2 * (1 + (i + i / 7) % 4)));
            classes.push_back(double(1 + (i * 3 + i / 7) % 5));
            // Only the classes have NoData. Reference therefore tests classValid and needs no such
            // list for the zones.
            classValid.push_back(i % 17 != 4);
        }
        Write("zones.tif", zones, {});
        Write("classes.tif", classes, classValid);
        EXPECT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
        environment = dalk::host::CreateEnvironment();
        EXPECT_EQ(S_OK, environment->putref_OutWorkspace(workspace.Get()));
    }
    ~Files() {
        std::error_code error;
        fs::remove_all(folder, error);
    }
    // With `texts` the table holds KIND too: texts[v - 1] for VALUE v.
    void Write(const std::string& name, const std::vector<double>& cells, const std::vector<uint8_t>& valid,
               const std::vector<std::string>& texts = {}) {
        const std::string path = folder + "/" + name;
        dalk::test::MakeGeoTiff(path, PT_LONG, kWidth, kHeight, cells, valid,
                                dalk::test::RasterOptions().Cell(kCell).Origin(kLeft, kTop));
        // The raster's value table beside it: one VALUE row per distinct value.
        GDALDatasetH table = GDALCreate(dalk::test::DriverServing("shp"), (path + ".vat.dbf").c_str(), 0, 0, 0,
                                        GDT_Unknown, nullptr);
        OGRLayerH layer = GDALDatasetCreateLayer(table, (name + ".vat").c_str(), nullptr, wkbNone, nullptr);
        OGRFieldDefnH value = OGR_Fld_Create("VALUE", OFTInteger);
        OGR_L_CreateField(layer, value, TRUE);
        OGR_Fld_Destroy(value);
        OGRFieldDefnH kind = OGR_Fld_Create("KIND", OFTString);
        // The definition is created and destroyed in either case, but the field is added only when
        // there are texts. Index 1 exists in the table only then, which is why the write below
        // repeats this test.
        if (!texts.empty()) OGR_L_CreateField(layer, kind, TRUE);
        OGR_Fld_Destroy(kind);
        std::vector<double> distinct;
        // An empty valid list means that each cell has data. A value found only in NoData cells
        // gets no row, as the table describes counted cells.
        for (size_t i = 0; i < cells.size(); ++i)
            if (valid.empty() || valid[i]) distinct.push_back(cells[i]);
        // std::unique drops only equal neighbours, so the list has to be sorted first.
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        for (double v : distinct) {
            OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
            OGR_F_SetFieldInteger(feature, 0, int(v));
            // The texts are indexed by VALUE less 1, so values must start at 1 and the list must
            // reach the highest one in the cells.
            if (!texts.empty()) OGR_F_SetFieldString(feature, 1, texts[size_t(v) - 1].c_str());
            EXPECT_EQ(OGRERR_NONE, OGR_L_CreateFeature(layer, feature));
            OGR_F_Destroy(feature);
        }
        GDALClose(table);
    }
    ComPtr<IRasterDataset> Dataset(const std::string& name) {
        ComPtr<IRasterDataset> dataset;
        EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(folder + "/" + name, &dataset));
        return dataset;
    }
    // A layer of the raster with the rows whose VALUE is listed selected (no selection: null).
    ComPtr<IGeoDataset> Layer(const std::string& name, const std::vector<int>* selected) {
        ComPtr<IRaster> raster = dalk::host::DefaultRaster(Dataset(name).Get());
        // Rows returns null when no list is given, and a layer made with null has no selection.
        // That is not the same as a selection with no rows in it.
        ComPtr<ISelectionSet> rows = Rows(raster.Get(), selected);
        ComPtr<IRasterLayer> layer;
        EXPECT_EQ(S_OK, dalk::host::table::CreateRasterLayer(raster.Get(), rows.Get(), layer.GetAddressOf()));
        return layer.As<IGeoDataset>();
    }
    static ComPtr<ISelectionSet> Rows(IRaster* raster, const std::vector<int>* selected) {
        ComPtr<ISelectionSet> rows;
        if (selected) {
            ComPtr<ITable> table;
            EXPECT_EQ(S_OK, GEOUTIL_GetRasterTableAndWorkspace(raster, table.GetAddressOf(), nullptr));
            // The set starts empty and is filled row by row below. A listed value that the table
            // does not hold is passed over without an error.
            EXPECT_EQ(S_OK, table->Select(nullptr, 0, kSelectionOptionEmpty, nullptr, rows.GetAddressOf()));
            LONG value = -1;
            table->FindField(BString(L"VALUE"), &value);
            ComPtr<ICursor> cursor;
            EXPECT_EQ(S_OK, table->Search(nullptr, VARIANT_FALSE, cursor.GetAddressOf()));
            // The row pointer is declared in the loop and tested along with the result code, so
            // the end of the table stops the loop before a null row is used.
            for (ComPtr<IRow> row; cursor->NextRow(row.GetAddressOf()) == S_OK && row;) {
                dalk::VariantHolder v;
                LONGLONG oid = 0;
                row->get_Value(value, &v);
                row->get_OID(&oid);
                // VALUE was created as an integer field, so lVal is the member to read. The set
                // takes object ids, not values, which is why both are fetched from the row.
                if (std::count(selected->begin(), selected->end(), int(v.lVal))) {
                    EXPECT_EQ(S_OK, rows->Add(oid));
                }
            }
        }
        return rows;
    }
    // The areas counted here, zones and classes restricted to the lists (empty: all).
    Areas Reference(const std::vector<int>& zoneList, const std::vector<int>& classList) const {
        Areas areas;
        // Here an empty list means no restriction, whereas Rows expresses that with a null
        // pointer. The tests turn one into the other when they build a layer.
        auto listed = [](const std::vector<int>& list, int v) { return list.empty() || std::count(list.begin(), list.end(), v); };
        for (size_t i = 0; i < zones.size(); ++i) {
            const int z = int(zones[i]), c = int(classes[i]);
            // One cell adds 10 * 10 = 100. Sums of whole hundreds are exact in a double, so the
            // maps can be compared with plain equality.
            if (classValid[i] && listed(zoneList, z) && listed(classList, c))
                areas[std::to_string(z)]["VALUE_" + std::to_string(c)] += kCell * kCell;
        }
        return areas;
    }

    std::string folder;
    std::vector<double> zones, classes;
    std::vector<uint8_t> classValid;
    ComPtr<IWorkspace> workspace;
    ComPtr<IRasterAnalysisEnvironment> environment;
};

struct GridTwin {
    static constexpr bool kIsGrid = true;
    explicit GridTwin(Files& files) {
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), face.AsVoid()));
        EXPECT_EQ(S_OK, face->putref_Environment(files.environment.Get()));
    }
    HRESULT Crosstab(IGeoDataset* zones, IGeoDataset* classes, ComPtr<ITable>& table) {
        return face->CrossTabulate(zones, classes, table.GetAddressOf());
    }
    ComPtr<IGrid> face;
};

struct BandTwin {
    static constexpr bool kIsGrid = false;
    explicit BandTwin(Files& files) {
        ComPtr<IVUSymbolUtil> util;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUSymbolUtil, nullptr, 23, uuidof<IVUSymbolUtil>(), util.AsVoid()));
        ComPtr<IUnknown> symbol, band;
        dalk::VariantHolder none;
        // As the band is obtained by checking an output name, o.tif is only a means to get one.
        EXPECT_EQ(S_OK, util->CheckOutputName(files.workspace.Get(), BString(L"o.tif").Get(), 1, -1, none, nullptr,
                                              nullptr, &symbol, &band));
        EXPECT_EQ(S_OK, QueryTo(band.Get(), &face));
        EXPECT_EQ(S_OK, face->putref_Environment(files.environment.Get()));
    }
    HRESULT Crosstab(IGeoDataset* zones, IGeoDataset* classes, ComPtr<ITable>& table) {
        return face->CrossTabulate(zones, classes, table.GetAddressOf());
    }
    ComPtr<IVUBand> face;
};

template <class Twin>
class CrosstabInputs : public ::testing::Test {
protected:
    Files files;
    Twin twin{files};
    Read Tabulate(IGeoDataset* zones, IGeoDataset* classes) {
        ComPtr<ITable> table;
        EXPECT_EQ(S_OK, twin.Crosstab(zones, classes, table));
        // A failed call returns an empty Read, so the checks that follow report differences
        // instead of using a null table.
        return table ? ReadTable(table.Get()) : Read{};
    }
};
using Twins = ::testing::Types<GridTwin, BandTwin>;
TYPED_TEST_SUITE(CrosstabInputs, Twins);

// A layer without a selection is its raster: the same table, equal to the count here, also
// over a raster without an attribute table.
TYPED_TEST(CrosstabInputs, ALayerGivesTheTableOfItsRaster) {
    for (const bool withTable : {true, false}) {
        SCOPED_TRACE(withTable ? "with tables" : "without a class table");
        // The file is deleted for good, so the pass with tables must come first. Only the class
        // raster loses its table, and the zones keep theirs in both passes.
        if (!withTable) fs::remove(this->files.folder + "/classes.tif.vat.dbf");
        const Read plain = this->Tabulate(this->files.Dataset("zones.tif").template As<IGeoDataset>().Get(),
                                          this->files.Dataset("classes.tif").template As<IGeoDataset>().Get());
        const Read layered = this->Tabulate(this->files.Layer("zones.tif", nullptr).Get(),
                                            this->files.Layer("classes.tif", nullptr).Get());
        EXPECT_EQ(plain.fields, layered.fields);
        // The plain table is checked against the cells as well as against the layered one, since
        // two equal but wrong tables would pass the comparison alone.
        EXPECT_EQ(this->files.Reference({}, {}), AreasOf(plain));
        EXPECT_EQ(AreasOf(plain), AreasOf(layered));
        ASSERT_EQ(4u, layered.rows.size());
    }
}

// The band counts only the selected rows' zones and classes; the grid reads every row.
TYPED_TEST(CrosstabInputs, ASelectionOfRowsRestrictsTheBand) {
    struct Case {
        std::vector<int> zones, classes;
    };
    // The cases restrict the zones alone, both sides, and the classes alone. In the second, zone 6
    // with classes 2 and 5 leaves one row with at most two areas other than zero.
    for (const Case& c : {Case{{4, 8}, {}}, Case{{6}, {2, 5}}, Case{{}, {3}}}) {
        SCOPED_TRACE(testing::Message() << c.zones.size() << " zones, " << c.classes.size() << " classes");
        const Read read = this->Tabulate(this->files.Layer("zones.tif", c.zones.empty() ? nullptr : &c.zones).Get(),
                                         this->files.Layer("classes.tif", c.classes.empty() ? nullptr : &c.classes).Get());
        // The same layers go to both twins, so for the grid this also checks that a selection
        // changes nothing: its expected table is the full one in each case.
        const Areas expected = TypeParam::kIsGrid ? this->files.Reference({}, {}) : this->files.Reference(c.zones, c.classes);
        EXPECT_EQ(expected, AreasOf(read));
        // A zone that is not selected must have no row at all. Comparing the areas would miss a
        // row of zeros, because AreasOf leaves zeros out.
        EXPECT_EQ(expected.size(), read.rows.size());
        if (!TypeParam::kIsGrid && !c.zones.empty()) {
            EXPECT_LE(read.rows.size(), c.zones.size());
        }
    }
}

// Zones of a raster's text field: its texts are numbered in the order first met and each
// text's row holds the cells of every selected VALUE with that text.
TEST(CrosstabTextZones, EachTextHoldsTheCellsOfItsSelectedValues) {
    Files files;
    BandTwin twin(files);
    // Position is VALUE less 1, so 1 and 3 are Oak, 2 and 5 Pine, and 4 Birch. Two texts that
    // cover two values each show whether a text's cells are gathered from several rows.
    const std::vector<std::string> kinds = {"Oak", "Pine", "Oak", "Birch", "Pine"};
    std::vector<double> cells;
    for (LONG i = 0; i < kWidth * kHeight; ++i) cells.push_back(double(1 + (i + i / 5) % 5));
    files.Write("kinds.tif", cells, {}, kinds);
    struct Case {
        std::vector<int> selected;  // empty: no selection
    };
    // With 1, 2 and 4 selected there are three rows, where Oak holds only the cells of 1 and Pine
    // only those of 2. With 5 and 3 there are two, Pine from 5 and Oak from 3, and no Birch.
    for (const Case& c : {Case{}, Case{{1, 2, 4}}, Case{{5, 3}}}) {
        SCOPED_TRACE(testing::Message() << c.selected.size() << " rows");
        ComPtr<IRaster> raster = dalk::host::DefaultRaster(files.Dataset("kinds.tif").Get());
        // The selection belongs to the descriptor here, not to a layer. Rows walks the table in
        // its own order, so listing 5 before 3 makes no difference to the set.
        ComPtr<ISelectionSet> rows = Files::Rows(raster.Get(), c.selected.empty() ? nullptr : &c.selected);
        ComPtr<IRasterDescriptor> zones;
        ASSERT_EQ(S_OK, dalk::host::table::CreateRasterDescriptor(raster.Get(), L"KIND", nullptr, rows.Get(),
                                                                  zones.GetAddressOf()));
        ComPtr<ITable> table;
        ASSERT_EQ(S_OK, twin.Crosstab(zones.As<IGeoDataset>().Get(),
                                      files.Dataset("classes.tif").As<IGeoDataset>().Get(), table));
        const Read read = ReadTable(table.Get());
        ASSERT_FALSE(read.fields.empty());
        EXPECT_EQ("KIND", read.fields[0]);
        Areas expected;
        for (size_t i = 0; i < cells.size(); ++i) {
            const int v = int(cells[i]);
            const bool selected = c.selected.empty() || std::count(c.selected.begin(), c.selected.end(), v);
            if (selected && files.classValid[i])
                expected[kinds[size_t(v) - 1]]["VALUE_" + std::to_string(int(files.classes[i]))] += kCell * kCell;
        }
        // The maps are sorted by text, so the order in which the texts were numbered has no
        // influence on this comparison.
        EXPECT_EQ(expected, AreasOf(read));
        EXPECT_EQ(expected.size(), read.rows.size());
    }
}

// Feature zones of a text field: one row per text (two polygons share Oak), each area the
// cells GDAL's rasteriser burns for the polygons of that text.
TEST(CrosstabFeatureZones, TextZonesMatchGdalsRasteriser) {
    Files files;
    BandTwin twin(files);
    const std::string shapes = files.folder + "/stands.shp";
    // Corners are given as left, bottom, right, top. The first corner is written again at the end
    // because a WKT polygon ring must be closed.
    auto box = [](double x0, double y0, double x1, double y1) {
        auto n = [](double v) { return std::to_string(v); };
        return "POLYGON((" + n(x0) + " " + n(y0) + "," + n(x1) + " " + n(y0) + "," + n(x1) + " " + n(y1) + "," + n(x0) +
               " " + n(y1) + "," + n(x0) + " " + n(y0) + "))";
    };
    const std::vector<std::string> names = {"Oak", "Pine", "Oak"};
    // The raster spans x from 500 to 690 and y from 770 to 900. The boxes lie inside it and apart
    // from each other, so no cell has two zones. The lower edge of the third, y = 795, runs
    // through a row of cell centres, so agreement with GDAL covers that tie as well.
    ASSERT_TRUE(dalk::test::WriteFeatureFile(shapes, wkbPolygon, {{"ID", OFTInteger}, {"NAME", OFTString}},
                                             {{box(503, 783, 571, 897), {"1", names[0]}},
                                              {box(577, 800, 643, 860), {"2", names[1]}},
                                              {box(650, 795, 686, 841), {"3", names[2]}}},
                                             0));
    ComPtr<IFeatureClass> features;
    ASSERT_EQ(S_OK, dalk::host::table::OpenFeatureClassFile(shapes, features.GetAddressOf()));
    ComPtr<IGeoDataDescriptor> zones;
    ASSERT_EQ(S_OK, dalk::host::table::CreateFeatureDescriptor(features.Get(), L"NAME", zones.GetAddressOf()));
    ComPtr<ITable> table;
    ASSERT_EQ(S_OK, twin.Crosstab(zones.As<IGeoDataset>().Get(), files.Dataset("classes.tif").As<IGeoDataset>().Get(),
                                  table));
    const Read read = ReadTable(table.Get());
    ASSERT_FALSE(read.fields.empty());
    EXPECT_EQ("NAME", read.fields[0]);

    const dalk::test::GridCells grid = dalk::test::ReadGridCells(files.folder + "/classes.tif");
    ASSERT_TRUE(grid.opened);
    // The polygons are burnt by ID and not by NAME, because a raster cell holds a number. The IDs
    // run from 1 in the order of names, so the text is found again at ID less 1.
    const std::vector<double> burnt = dalk::test::GdalRasterizeLike(shapes, "ID", "", grid);
    // The loop below uses one index for the burnt cells, classValid and classes, so the sizes must
    // agree before it starts.
    ASSERT_EQ(files.classes.size(), burnt.size());
    Areas expected;
    for (size_t i = 0; i < burnt.size(); ++i)
        if (!std::isnan(burnt[i]) && files.classValid[i])
            expected[names[size_t(burnt[i]) - 1]]["VALUE_" + std::to_string(int(files.classes[i]))] += kCell * kCell;
    // IDs 1 and 3 share the text Oak, so three polygons give two rows, and the cells of both Oak
    // boxes add up in one.
    EXPECT_EQ(2u, read.rows.size());
    EXPECT_EQ(expected, AreasOf(read));
}

}  // namespace
