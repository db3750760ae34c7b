// Features to raster on the grid object and the band: the cells are those gdal_rasterize
// burns on the same grid (and, for text codes and passed-over features, those a point-in-
// polygon test at every cell centre gives, the last feature winning); the route is the
// SHAPEGRID statement only where the statement can carry the input; refusals are numbered
// messages; a cancel abandons the fill and leaves no grid.
#include "band/vu_band.h"
#include "engine/vu_progressor.h"
#include "engine/vu_symbol_util.h"
#include "grid/dalk_grid.h"
#include "grid/feature_output.h"
#include "grid/feature_raster.h"
#include "platform/com/utf16.h"
#include "platform/host/environment.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/feature_descriptor.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/grid/twin_setup.h"
#include "tests/support/feature_files.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"
#include "tests/support/rasterize_reference.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <random>
#include <set>

namespace {

using dalk::test::FeatureField;
using dalk::test::FeatureRow;
using Ring = std::vector<std::pair<double, double>>;

std::wstring W(const std::string& s) { return dalk::Utf8ToWide(s); }

// Writes a ring as WKT, which wants the first point repeated at the end. The loop therefore runs
// one step past the last point and wraps the index: four points give five pairs, the fifth taken
// from 4 % 4 = 0. The ring must hold at least one point, or the modulo divides by zero.
std::string RingText(const Ring& ring) {
    std::string text = "(";
    for (size_t i = 0; i <= ring.size(); ++i) {
        const auto& p = ring[i % ring.size()];
        // Seventeen significant digits bring a double back unchanged. Two such numbers take at
        // most 24 characters each, so with comma, blank and terminator the text stays within 51 of
        // the 80.
        char point[80];
        std::snprintf(point, sizeof point, "%s%.17g %.17g", i ? "," : "", p.first, p.second);
        text += point;
    }
    return text + ")";
}

// Even-odd over all rings of a feature, as the rasteriser fills polygons with holes.
bool Inside(const std::vector<Ring>& rings, double x, double y) {
    bool inside = false;
    for (const Ring& ring : rings)
        for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
            const auto [xi, yi] = ring[i];
            const auto [xj, yj] = ring[j];
            // Counts the edges crossed by a ray going right from the point, j trailing i so that
            // the closing edge is included. The first condition holds only when the ends lie on
            // different sides of y, so yj - yi is never zero in the division. For the square from
            // (0,0) to (10,10) and the point (5,5), only the edge at x = 10 lies to the right: one
            // toggle, inside.
            if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) inside = !inside;
        }
    return inside;
}

// The attributes are kept as the text that goes into the shapefile, so the expected cells are
// worked out from the same strings the conversion reads.
struct Polygon {
    std::vector<Ring> rings;
    std::string code, value, name;
};

// Polygons that overlap, one with a hole, on a 300 x 300 square.
std::vector<Polygon> MakePolygons() {
    // A fixed seed gives the same polygons on each run with the same standard library, so a
    // failing cell index can be looked up again.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> at(0.0, 240.0), size(15.0, 70.0);
    const char* names[] = {"B", "A", "B", "C"};
    std::vector<Polygon> polygons;
    for (int i = 0; i < 14; ++i) {
        // The three draws are separate declarators and so happen in this order. As arguments of
        // one call their order would be unspecified, and the polygons could differ between
        // compilers.
        const double x = 1000 + at(random), y = 5000 + at(random), r = size(random);
        Polygon p;
        p.rings.push_back({{x, y}, {x + r, y + 0.3 * r}, {x + 0.7 * r, y + r}, {x - 0.2 * r, y + 0.8 * r}});
        // This triangle lies wholly within the outer ring of polygon 3, so under the even-odd rule
        // its cells are left to whatever lies below.
        if (i == 3) p.rings.push_back({{x + 0.2 * r, y + 0.3 * r}, {x + 0.4 * r, y + 0.35 * r}, {x + 0.3 * r, y + 0.6 * r}});
        p.code = std::to_string(i + 1);
        char value[32];
        // Values run in quarters from -1.50 for i = 0 to 1.75 for i = 13, so two decimals lose
        // nothing. Polygon 6 gets 0.00, which has to burn as a real zero and not as an empty cell.
        std::snprintf(value, sizeof value, "%.2f", 0.25 * i - 1.5);
        p.value = value;
        // B comes first although A sorts before it, so codes given by first appearance differ from
        // codes given alphabetically.
        p.name = names[i % 4];
        polygons.push_back(p);
    }
    return polygons;
}

// Sets up what both twins share: the library, a folder with the polygon shapefile, and an
// environment with a cell size of 5. The library is started and the table classes registered
// before anything else, as the later steps work through them.
struct Files {
    Files() {
        dalk::test::StartLibrary();
        dalk::host::table::RegisterTableClasses();
        folder = dalk::test::TempFolder();
        polygons = MakePolygons();
        std::vector<FeatureRow> rows;
        for (const Polygon& p : polygons) {
            std::string wkt = "POLYGON(";
            for (size_t k = 0; k < p.rings.size(); ++k) wkt += (k ? "," : "") + RingText(p.rings[k]);
            // The order here must match the field list below. The value goes in twice, so
            // GRID_CODE holds the same decimals as VAL and differs from it only in name.
            rows.push_back({wkt + ")", {p.code, p.value, p.name, p.value}});
        }
        shapefile = folder + "/parcels.shp";
        std::string reason;
        // The fatal ASSERT macros return from the function and cannot be used in a constructor, so
        // a failed write is only recorded here and the tests go on to fail on their own.
        EXPECT_TRUE(dalk::test::WriteFeatureFile(
            shapefile, wkbPolygon,
            {{"CODE", OFTInteger}, {"VAL", OFTReal}, {"NAME", OFTString}, {"GRID_CODE", OFTReal}}, rows, 32633, &reason))
            << reason;
        dalk::gridtest::OpenOutputs(folder, workspace, environment);
        SetCell(5.0);
    }
    void SetCell(double cell) {
        dalk::VariantHolder value(cell);
        EXPECT_EQ(S_OK, environment->SetCellSize(dalk::analysis::kKindExplicit, &value, nullptr));
    }
    // Builds the input that FeaturesToRaster takes: a feature class, the field to burn and an
    // optional selection. Without `file` it opens the shared polygons.
    ComPtr<IUnknown> Descriptor(const std::string& field, const std::string& where = {}, const std::string& file = {}) {
        ComPtr<IFeatureClass> featureClass;
        EXPECT_EQ(S_OK, dalk::host::table::OpenFeatureClassFile(file.empty() ? shapefile : file, &featureClass));
        ComPtr<IUnknown> descriptor;
        EXPECT_EQ(S_OK, dalk::host::table::CreateFeatureInput(featureClass.Get(), W(field), W(where), 0, &descriptor));
        return descriptor;
    }
    std::vector<std::string> Entries() const { return dalk::test::FolderEntries(folder); }
    std::string folder, shapefile;
    std::vector<Polygon> polygons;
    ComPtr<IWorkspace> workspace;
    ComPtr<IRasterAnalysisEnvironment> environment;
};

// One of two adapters with the same NewFace, which let every typed test run unchanged on the grid
// object and on the band. The grid is created directly and told its full output path, while the
// band's adapter passes a bare file name together with the workspace.
struct GridTwin {
    using Face = IGrid;
    explicit GridTwin(Files& f) : files(f) {}
    ComPtr<IGrid> NewFace(const std::string& file) {
        ComPtr<IGrid> grid;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
        EXPECT_EQ(S_OK, grid->putref_Environment(files.environment.Get()));
        EXPECT_EQ(S_OK, grid->put_OutputName(BString(W(files.folder + "/" + file).c_str()).Get()));
        return grid;
    }
    Files& files;
};

// Obtains its bands through CheckOutputName, which enters them in the symbol table. The adapter
// remembers each name and takes the entries out again when it is destroyed, so that tests don't
// see each other's symbols.
struct BandTwin {
    using Face = IVUBand;
    explicit BandTwin(Files& f) : files(f) {
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUSymbolUtil, nullptr, 23, uuidof<IVUSymbolUtil>(), util.AsVoid()));
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUSymbolTable, nullptr, 23, uuidof<IVUSymbolTable>(), table.AsVoid()));
    }
    ~BandTwin() {
        for (const auto& name : entered) table->Remove(BString(name.c_str()).Get(), dalk::kSymbolRaster, nullptr);
    }
    ComPtr<IVUBand> NewFace(const std::string& file) {
        ComPtr<IUnknown> symbol, band;
        dalk::VariantHolder none;
        EXPECT_EQ(S_OK, util->CheckOutputName(files.workspace.Get(), BString(W(file).c_str()).Get(), 1, -1, none,
                                              nullptr, nullptr, &symbol, &band));
        ComPtr<IVUBand> face;
        // A missing band leaves the face null. That is recorded as a failure, and the null goes
        // back to Convert, which turns it into E_FAIL instead of calling through it.
        if (band) QueryTo(band.Get(), &face);
        EXPECT_TRUE(face);
        if (!face) return face;
        EXPECT_EQ(S_OK, face->putref_Environment(files.environment.Get()));
        // The name is asked of the band and not taken from `file`, because removal needs the name
        // the band itself reports. The string belongs to the caller; it is copied, then freed, and
        // SysFreeString accepts null.
        BSTR name = nullptr;
        if (SUCCEEDED(face->get_OutputName(&name)) && name) entered.emplace_back(name);
        SysFreeString(name);
        return face;
    }
    Files& files;
    ComPtr<IVUSymbolUtil> util;
    ComPtr<IVUSymbolTable> table;
    std::vector<std::wstring> entered;
};

std::wstring RouteOf(IUnknown* face) {
    ComPtr<IFeatureConversionRoute> view;
    BSTR route = nullptr;
    if (FAILED(QueryTo(face, &view)) || FAILED(view->get_LastRoute(&route))) return L"<none>";
    std::wstring text = route ? route : L"";
    SysFreeString(route);
    return text;
}

// Looks for one number among the calling thread's messages. Others may be there too, so a refusal
// that posts more than one message still passes.
bool Posted(LONG number) {
    bool found = false;
    for (const auto& m : dalk::host::TakeThreadMessages()) found = found || m.number == number;
    return found;
}

// Each test on this fixture runs once per twin. The base class depends on the template argument,
// so its members have to be reached through `this->` in the test bodies.
template <class Twin>
class FeaturesToRaster : public ::testing::Test {
protected:
    // The order of these two members matters. The twin keeps a reference to `files`, and BandTwin
    // creates objects that need the library started by the Files constructor; in reverse, the twin
    // clears its symbols while `files` still exists.
    Files files;
    Twin twin{files};

    // Converts the descriptor into `file`; the result and the grid's cells.
    HRESULT Convert(const std::string& file, IUnknown* descriptor, dalk::test::GridCells* cells = nullptr,
                    std::wstring* route = nullptr) {
        auto face = twin.NewFace(file);
        if (!face) return E_FAIL;
        const HRESULT hr = face->FeaturesToRaster(descriptor);
        // The route must be asked while the face is alive, and the face is released before the
        // file is read back, so the cells come from disk and not from an object that still holds
        // the grid open.
        if (route) *route = RouteOf(face.Get());
        face.Reset();
        if (cells) *cells = dalk::test::ReadGridCells(files.folder + "/" + file);
        return hr;
    }
    // What a point-in-polygon test at each cell centre burns, the last feature winning.
    std::vector<double> Expected(const dalk::test::GridCells& grid, const std::function<double(const Polygon&)>& value) {
        // NaN marks a cell no polygon covers, which is the marking ExpectSameCells looks for.
        std::vector<double> cells(grid.values.size(), std::nan(""));
        for (int r = 0; r < grid.rows; ++r)
            for (int c = 0; c < grid.columns; ++c) {
                // The transform holds the left edge, cell width, top edge and a negative cell
                // height at 0, 1, 3 and 5. With left 1000, top 5300 and cells of 5, column 2 of
                // row 0 has its centre at 1012.5, 5297.5.
                const double x = grid.transform[0] + (c + 0.5) * grid.transform[1];
                const double y = grid.transform[3] + (r + 0.5) * grid.transform[5];
                // There is no early exit, so where polygons overlap a later one overwrites an
                // earlier one.
                for (const Polygon& p : files.polygons)
                    if (Inside(p.rings, x, y)) cells[size_t(r) * grid.columns + c] = value(p);
            }
        return cells;
    }
};

// A fatal check in here leaves only this helper; the calling test goes on with its next line.
void ExpectSameCells(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    size_t data = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        // NaN compares unequal to itself, so empty cells are tested apart. The reverse case, data
        // expected but NaN read, fails in the comparison below because no difference with NaN is
        // within the tolerance.
        if (std::isnan(expected[i])) {
            ASSERT_TRUE(std::isnan(actual[i])) << i << ": " << actual[i];
            continue;
        }
        ++data;
        ASSERT_NEAR(actual[i], expected[i], 1e-6) << i;
    }
    // Keeps two nearly empty grids from passing as equal.
    EXPECT_GT(data, 100u);
}

using Twins = ::testing::Types<GridTwin, BandTwin>;
TYPED_TEST_SUITE(FeaturesToRaster, Twins);

TYPED_TEST(FeaturesToRaster, BurnsTheCellsGdalRasterizeBurnsByEitherRoute) {
    struct Case {
        std::string field, where;
        std::wstring route;
    };
    // A real field named like a code field keeps its decimals; a selection takes the shape fill.
    const Case cases[] = {{"CODE", "", L"statement"},
                          {"VAL", "", L"shape fill"},
                          {"CODE", "CODE > 4", L"shape fill"},
                          {"GRID_CODE", "", L"shape fill"}};
    int n = 0;
    // Each case writes a file of its own, out1.tif and onwards, so no result can be mistaken for
    // an earlier one. The selection CODE > 4 leaves polygons 5 to 14, ten of the fourteen.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field + " " + c.where);
        const std::string file = "out" + std::to_string(++n) + ".tif";
        dalk::test::GridCells cells;
        std::wstring route;
        ASSERT_EQ(S_OK, this->Convert(file, this->files.Descriptor(c.field, c.where).Get(), &cells, &route));
        EXPECT_EQ(route, c.route);
        ASSERT_TRUE(cells.opened);
        // The reference is given the grid just read, so this compares cell values; the grid's
        // extent and cell size are not under test here.
        ExpectSameCells(cells.values, dalk::test::GdalRasterizeLike(this->files.shapefile, c.field, c.where, cells));
    }
    for (const std::string& entry : this->files.Entries()) EXPECT_EQ(entry.find("g_g"), std::string::npos) << entry;
}

TYPED_TEST(FeaturesToRaster, TextsBurnAsCodesInTheOrderTheyFirstAppearWithTheirLabels) {
    dalk::test::GridCells cells;
    ASSERT_EQ(S_OK, this->Convert("names.tif", this->files.Descriptor("NAME").Get(), &cells));
    // B, A, B, C, ... code B 1, A 2, C 3.
    const std::map<std::string, double> codes = {{"B", 1}, {"A", 2}, {"C", 3}};
    ExpectSameCells(cells.values, this->Expected(cells, [&](const Polygon& p) { return codes.at(p.name); }));
    std::map<std::string, std::string> labels;
    // Each row is turned into a map so that the table's column order doesn't matter, and the
    // labels are then keyed by the text of VALUE.
    for (const auto& row : dalk::test::ReadTableRows(this->files.folder + "/names.tif.vat.dbf")) {
        std::map<std::string, std::string> fields(row.begin(), row.end());
        labels[fields["VALUE"]] = fields["NAME"];
    }
    EXPECT_EQ(labels, (std::map<std::string, std::string>{{"1", "B"}, {"2", "A"}, {"3", "C"}}));
}

TYPED_TEST(FeaturesToRaster, NullValuesAndShapelessFeaturesArePassedOverWithAWarning) {
    // Every third feature loses its value and one its shape; the rest burn as before.
    std::vector<FeatureRow> rows;
    std::vector<Polygon> kept;
    for (size_t i = 0; i < this->files.polygons.size(); ++i) {
        const Polygon& p = this->files.polygons[i];
        std::string wkt = "POLYGON(";
        for (size_t k = 0; k < p.rings.size(); ++k) wkt += (k ? "," : "") + RingText(p.rings[k]);
        wkt += ")";
        // Features 1, 4, 7, 10 and 13 lose their value and feature 5 its shape. Since 5 % 3 is 2
        // the two groups don't overlap: six are passed over, eight are kept, and the warning must
        // carry "6".
        const bool noValue = i % 3 == 1, noShape = i == 5;
        rows.push_back({noShape ? "" : wkt, {noValue ? "" : p.value}});
        if (!noValue && !noShape) kept.push_back(p);
    }
    const std::string file = this->files.folder + "/holes.shp";
    ASSERT_TRUE(dalk::test::WriteFeatureFile(file, wkbPolygon, {{"VAL", OFTReal}}, rows, 32633));
    // Clears what earlier steps posted, so a warning found below comes from this conversion.
    dalk::host::ClearThreadMessages();
    dalk::test::GridCells cells;
    ASSERT_EQ(S_OK, this->Convert("holes.tif", this->files.Descriptor("VAL", "", file).Get(), &cells));
    std::string warning;
    for (const auto& m : dalk::host::TakeThreadMessages())
        if (m.number == dalk::analysis::kMsgFeaturesPassedOver) warning = dalk::WideToUtf8(m.args.empty() ? L"" : m.args[0]);
    EXPECT_EQ(warning, std::to_string(rows.size() - kept.size()));
    // Expected reads the fixture's polygon list, so the list is cut down to the features that
    // should burn. Each test has its own fixture object, so no other test sees the change.
    this->files.polygons = kept;
    ExpectSameCells(cells.values, this->Expected(cells, [](const Polygon& p) { return std::stod(p.value); }));
}

TYPED_TEST(FeaturesToRaster, RefusalsAreNumberedMessagesAndWriteNothing) {
    const auto before = this->files.Entries();
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(dalk::analysis::kStateMessageResult, this->Convert("a.tif", nullptr));
    EXPECT_TRUE(Posted(dalk::analysis::kMsgNoFeatureClass));
    // The environment is a valid object but no feature input, so it must be refused with the same
    // message as null.
    ComPtr<IUnknown> notFeatures = ComPtr<IUnknown>(this->files.environment.Get());
    EXPECT_EQ(dalk::analysis::kStateMessageResult, this->Convert("a.tif", notFeatures.Get()));
    EXPECT_TRUE(Posted(dalk::analysis::kMsgNoFeatureClass));
    dalk::VariantHolder largest;
    // This case comes last because the environment stays changed. The two refusals above ran with
    // an explicit cell size and so can only be due to their input.
    ASSERT_EQ(S_OK, this->files.environment->SetCellSize(dalk::analysis::kKindLargest, &largest, nullptr));
    EXPECT_EQ(dalk::analysis::kStateMessageResult, this->Convert("a.tif", this->files.Descriptor("VAL").Get()));
    EXPECT_TRUE(Posted(dalk::analysis::kMsgCellSizeKind));
    EXPECT_EQ(before, this->files.Entries());
}

TYPED_TEST(FeaturesToRaster, ACancelAbandonsTheFillAndLeavesNoGrid) {
    ComPtr<IVUProgressor> progressor;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUProgressor, nullptr, 23, uuidof<IVUProgressor>(), progressor.AsVoid()));
    const auto before = this->files.Entries();
    dalk::host::ClearThreadMessages();
    // The callback answers false from the first question on, which the conversion takes as a
    // cancel.
    ASSERT_EQ(S_OK, progressor->putref_TrackCancel(dalk::host::CreateTrackCancel([] { return false; }).Get()));
    EXPECT_EQ(dalk::analysis::kStateMessageResult, this->Convert("c.tif", this->files.Descriptor("VAL").Get()));
    // The conversion finds the tracker although the twin was never given it, so it is taken off
    // before the checks; left in place, it could cancel later conversions too.
    progressor->putref_TrackCancel(nullptr);
    EXPECT_TRUE(Posted(dalk::analysis::kMsgCancelled));
    EXPECT_EQ(before, this->files.Entries());
}

TYPED_TEST(FeaturesToRaster, TheShapeFieldOfPointsWithZBurnsEachVertexWithItsOwnZ) {
    std::vector<FeatureRow> rows;
    std::vector<std::array<double, 3>> points;
    std::mt19937 random(4);
    for (int i = 0; i < 40; ++i) {
        const double x = 2000 + double(random() % 2000) / 10.0, y = 7000 + double(random() % 1500) / 10.0;
        // Heights are eighths from 0 to 124.875, which even single precision holds exactly, so the
        // tolerance below doesn't have to cover rounding of z.
        const double z = double(random() % 1000) / 8.0;
        char wkt[128];
        std::snprintf(wkt, sizeof wkt, "POINT Z (%.17g %.17g %.17g)", x, y, z);
        rows.push_back({wkt, {std::to_string(i)}});
        points.push_back({x, y, z});
    }
    const std::string file = this->files.folder + "/z.shp";
    ASSERT_TRUE(dalk::test::WriteFeatureFile(file, wkbPoint25D, {{"N", OFTInteger}}, rows, 32633));
    dalk::test::GridCells cells;
    ASSERT_EQ(S_OK, this->Convert("z.tif", this->files.Descriptor("Shape", "", file).Get(), &cells));
    ASSERT_TRUE(cells.opened);
    std::vector<double> expected(cells.values.size(), std::nan(""));
    const double* t = cells.transform;
    // The grid is the points' own extent: a point on its top or right edge may fall either way.
    std::set<size_t> edge;
    for (const auto& [x, y, z] : points) {
        // Row and column come from dividing by the signed cell sizes. With left 2000, top 7150 and
        // cells of 5, the point (2012, 7141) gives 12 / 5 = 2.4, column 2, and -9 / -5 = 1.8, row
        // 1.
        const double c = std::floor((x - t[0]) / t[1]), r = std::floor((y - t[3]) / t[5]);
        const bool onEdge = y == t[3] || x == t[0] + t[1] * cells.columns;
        if (c >= 0 && r >= 0 && c < cells.columns && r < cells.rows) {
            const size_t at = size_t(r) * cells.columns + size_t(c);
            if (onEdge) edge.insert(at);
            else expected[at] = z;
        }
    }
    size_t burnt = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        // A cell touched by an edge point is left out altogether, even when another point inside
        // it also burns.
        if (edge.count(i)) continue;
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(cells.values[i])) << i;
            continue;
        }
        ++burnt;
        EXPECT_NEAR(cells.values[i], expected[i], 1e-4) << i;
    }
    // Fewer than the 40 points may count, since points can share a cell or fall on an edge, but
    // most of them must have been compared.
    EXPECT_GT(burnt, 30u);

    // Polygons with z have no vertex cells to burn.
    const std::string polygons = this->files.folder + "/pz.shp";
    ASSERT_TRUE(dalk::test::WriteFeatureFile(polygons, wkbPolygon25D, {{"N", OFTInteger}},
                                             {{"POLYGON Z ((0 0 1,10 0 2,10 10 3,0 0 1))", {"1"}}}, 32633));
    dalk::host::ClearThreadMessages();
    // The field is again "Shape" and the vertices again carry z, so only the geometry type can be
    // the reason for the refusal.
    EXPECT_EQ(dalk::analysis::kStateMessageResult,
              this->Convert("pz.tif", this->files.Descriptor("Shape", "", polygons).Get()));
    EXPECT_TRUE(Posted(dalk::analysis::kMsgShapeValuesNeedPoints));
}

TYPED_TEST(FeaturesToRaster, RasterToFeaturesRefusesANullOut) {
    auto face = this->twin.NewFace("x.tif");
    // Any non-null object will do as input, since the null out is what has to be refused.
    ComPtr<IUnknown> input = ComPtr<IUnknown>(this->files.environment.Get());
    EXPECT_EQ(E_POINTER, face->RasterToFeatures(input.Get(), VARIANT_TRUE, VARIANT_FALSE, 0.0, nullptr));
    // The pointer starts with a junk, non-null address that is never followed. Finding it null
    // afterwards shows that the method cleared it even though it refused the null input.
    IFeatureClass* out = reinterpret_cast<IFeatureClass*>(&out);
    EXPECT_EQ(E_POINTER, face->RasterToFeatures(nullptr, VARIANT_TRUE, VARIANT_FALSE, 0.0, &out));
    EXPECT_EQ(out, nullptr);
}

// The conversion's text: the function by the output geometry type, then its options; a
// true that is not VARIANT_TRUE asks for nothing.
TEST(FeatureConversionText, FunctionAndOptionsByGeometryType) {
    struct Case {
        LONG type;
        VARIANT_BOOL weed, positive;
        double value;
        const wchar_t* text;
    };
    // Type 3 takes the sign choice, the value and the weed word; types 2 and 4 take only the weed
    // word, and type 1 takes none, so the arguments given there must leave no trace. VARIANT_TRUE
    // is -1, so a weed of 1 yields NOWEED.
    const Case cases[] = {
        {3, VARIANT_TRUE, VARIANT_FALSE, 5.0, L"GRIDLINESHAPE(g, DATA, 5, WEED)"},
        {3, 1, VARIANT_TRUE, 0.25, L"GRIDLINESHAPE(g, POSITIVE, 0.25, NOWEED)"},
        {2, VARIANT_TRUE, VARIANT_TRUE, 5.0, L"GRIDSHAPE(g, WEED)"},
        {4, 1, VARIANT_FALSE, 5.0, L"GRIDSHAPE(g, NOWEED)"},
        {1, VARIANT_TRUE, VARIANT_TRUE, 5.0, L"GRIDPOINTSHAPE(g)"},
    };
    for (const Case& c : cases) {
        dalk::GridExp text;
        text.Begin(dalk::analysis::ConversionFunction(c.type));
        text.AddArg(L"g");
        dalk::analysis::AppendConversionArguments(text, c.type, c.weed, c.positive, c.value);
        text.Close();
        EXPECT_EQ(text.str(), c.text);
    }
}

// The statement takes the input only when every condition holds and its path and field can
// stand unquoted in the statement; each row breaks one.
TEST(FeatureRoute, TheStatementRouteNeedsEveryConditionAndPlainText) {
    dalk::analysis::FeatureInput base;
    base.isShapefile = base.routeOpen = base.plainGeometry = base.isInteger = true;
    base.geometryType = 4;
    base.routeFlag = 0;
    base.fieldName = L"CODE";
    base.shapefilePath = L"/data/parcels.shp";
    // The unchanged base has to pass first; otherwise the refusals below would prove nothing about
    // the condition each row breaks.
    EXPECT_TRUE(dalk::analysis::TakesStatementRoute(base));
    using Change = std::function<void(dalk::analysis::FeatureInput&)>;
    const std::vector<std::pair<const char*, Change>> rows = {
        {"not a shapefile", [](auto& i) { i.isShapefile = false; }},
        {"lines", [](auto& i) { i.geometryType = 3; }},
        {"object id", [](auto& i) { i.isObjectId = true; }},
        {"selection or join", [](auto& i) { i.routeOpen = false; }},
        {"flag", [](auto& i) { i.routeFlag = 0xFFFF; }},
        {"incompatible reference", [](auto& i) { i.routeFlag = 1; }},
        {"z or m", [](auto& i) { i.plainGeometry = false; }},
        {"not integer", [](auto& i) { i.isInteger = false; }},
        {"comma in path", [](auto& i) { i.shapefilePath = L"/data/a,b.shp"; }},
        {"parenthesis in path", [](auto& i) { i.shapefilePath = L"/data/a).shp"; }},
        {"quote in path", [](auto& i) { i.shapefilePath = L"/data/it's.shp"; }},
        {"double quote in path", [](auto& i) { i.shapefilePath = L"/data/\"a\".shp"; }},
        {"blank in path", [](auto& i) { i.shapefilePath = L"/data/a b.shp"; }},
        {"line break in path", [](auto& i) { i.shapefilePath = L"/data/a\nb.shp"; }},
        {"not 7-bit text", [](auto& i) { i.shapefilePath = L"/data/\u00e4.shp"; }},
        {"blank in field", [](auto& i) { i.fieldName = L"CO DE"; }},
        {"comma in field", [](auto& i) { i.fieldName = L"A,B"; }},
    };
    for (const auto& [why, change] : rows) {
        // Every row changes a fresh copy, so exactly one condition is broken at a time and `why`
        // names the one that was let through.
        dalk::analysis::FeatureInput input = base;
        change(input);
        EXPECT_FALSE(dalk::analysis::TakesStatementRoute(input)) << why;
    }
}

}  // namespace
