// Contours through points on both twins over rasters written here: each line lies on the line
// GDAL's contour generator draws at its level, flat and outside points get the cell's value
// or keep their defaults, an explicit extent windows the tracer, and the refusals.
#include "band/vu_band.h"
#include "engine/vu_symbol_util.h"
#include "grid/dalk_grid.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/environment.h"
#include "platform/host/host.h"
#include "platform/host/table/geometry_bag.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/contour_reference.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"
#include "tests/grid/twin_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace {

// Writes two small GeoTIFFs whose values are known by formula, traces contours through chosen
// points, and compares the vertices with GDAL's own lines at the same level. Each typed test runs
// once over the grid twin and once over the band twin, so both must give the same results. The
// fixture writes the rasters first and then builds the twin on their folder; a test takes a face
// and operands from the twin and makes its points with the helpers below. Helpers that return a
// value check with EXPECT, because a gtest ASSERT can only leave a void function.
constexpr double kLeft = 500, kTop = 1000, kCell = 2;
constexpr int kColumns = 40, kRows = 30;

// The cast rounds to what a PT_FLOAT cell can hold. Column 0 is 100 in each row, because sin(0) is
// 0; further right the sine makes hills and 0.3 per column adds a slope.
double Surface(int c, int r) {
    return static_cast<float>(100 + 10 * std::sin(c / 6.0) * std::cos(r / 5.0) + 0.3 * c);
}

// A hilly DEM and a flat raster on one grid of 2-unit cells.
struct DemFiles : TwinFolder {
    // Cells go in row by row, so the column loop must stay the inner one to match the kColumns by
    // kRows shape. The DEM spans x 500 to 580 and y 940 to 1000; points used by the tests are
    // inside or outside by these bounds.
    DemFiles() {
        std::vector<double> dem, flat;
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kColumns; ++c) dem.push_back(Surface(c, r));
        dalk::test::MakeGeoTiff(folder + "/dem.tif", PT_FLOAT, kColumns, kRows, dem, {},
                                dalk::test::RasterOptions().Cell(kCell).Origin(kLeft, kTop));
        // Ten by ten cells of 2 units cover x 500 to 520 and y 980 to 1000, so (505.5, 995.5)
        // falls inside. A new size must keep the 100 values in step with the 10 x 10 given below.
        flat.assign(100, 7);
        dalk::test::MakeGeoTiff(folder + "/flat.tif", PT_LONG, 10, 10, flat, {},
                                dalk::test::RasterOptions().Cell(kCell).Origin(kLeft, kTop));
    }
};

// The twins with an operand that waits for its evaluation and one with nothing to evaluate.
template <class Base>
struct ContourTwin : Base {
    using Base::Base;
    // Adds the file to itself through two separate inputs, so each cell of the result is twice the
    // file's value. Base is a template parameter, which is why its members need `this->` and its
    // type needs `typename`.
    typename Base::Operand Pending(const std::string& file) {
        auto sum = this->NewFace();
        auto a = this->Input(file), b = this->Input(file);
        EXPECT_EQ(S_OK, sum->BinaryOperator(BString(L"+").Get(), a.Get(), b.Get()));
        return this->Wrap(sum);
    }
    // Wraps a new face that was given no operation and no raster, the case the refusal test needs.
    typename Base::Operand Empty() { return this->Wrap(this->NewFace()); }
};

ComPtr<IPoint> Point(double x, double y) {
    ComPtr<IPoint> point;
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::host::table::CLSID_GeometryPoint, nullptr, 23, uuidof<IPoint>(),
                                     point.AsVoid()));
    point->PutCoords(x, y);
    return point;
}

// Leaving out both the before and the after position appends the point, so the collection keeps
// the order of `xy`. The tests rely on this when they match results to inputs by index.
ComPtr<IPointCollection> Points(const std::vector<std::pair<double, double>>& xy) {
    ComPtr<IPointCollection> points;
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::host::table::CLSID_HostMultipoint, nullptr, 23,
                                     uuidof<IPointCollection>(), points.AsVoid()));
    VARIANT missing = vtMissing;
    for (auto [x, y] : xy) points->AddPoint(Point(x, y).Get(), &missing, &missing);
    return points;
}

// Takes IUnknown so that a line from a collection and a polyline from the single point call can be
// read the same way.
std::vector<WKSPoint> Vertices(IUnknown* line) {
    ComPtr<IPointCollection> points;
    EXPECT_EQ(S_OK, QueryTo(line, &points));
    LONG n = 0;
    points->get_PointCount(&n);
    std::vector<WKSPoint> xy(static_cast<size_t>(n));
    // An empty line is returned as an empty vector without asking for its points.
    if (n > 0) points->QueryWKSPoints(0, n, xy.data());
    return xy;
}

// The largest distance of the vertices from the nearest of GDAL's lines at the level.
double OffGdalsLine(const std::string& dem, double level, const std::vector<WKSPoint>& vertices) {
    std::vector<std::pair<double, double>> xy;
    for (const WKSPoint& p : vertices) xy.emplace_back(p.X, p.Y);
    return dalk::test::OffGdalContour(dem, level, xy);
}

// `files` must stay declared before `twin`: members are initialised in declaration order, and the
// twin is built from the folder that `files` has filled.
template <class Twin>
class ContourPoints : public ::testing::Test {
protected:
    DemFiles files;
    Twin twin{files};
};

using TwinTypes = ::testing::Types<ContourTwin<GridTwin>, ContourTwin<BandTwin>>;
TYPED_TEST_SUITE(ContourPoints, TwinTypes);

// Checks the collection call against GDAL and then the single point call against the collection
// call, so a difference between the two methods shows up as well as a wrong line.
TYPED_TEST(ContourPoints, LinesLieOnGdalsContoursAndOtherPointsGetTheirCells) {
    auto face = this->twin.NewFace();
    auto dem = this->twin.Input("dem.tif");
    // The outside point comes last on purpose. It adds a located point but no line, so only in
    // this order do line i and point i belong together for the first three.
    const std::vector<std::pair<double, double>> xy = {{511.3, 987.1}, {530.7, 960.2}, {552.9, 975.5}, {10, 10}};
    ComPtr<IUnknown> contours, valued;
    ASSERT_EQ(S_OK, face->ContourThroughPoints(dem.Get(), Points(xy).Get(), &contours, &valued));
    ComPtr<IGeometryCollection> lines;
    ComPtr<IPointCollection> located;
    ASSERT_EQ(S_OK, QueryTo(contours.Get(), &lines));
    ASSERT_EQ(S_OK, QueryTo(valued.Get(), &located));
    LONG lineCount = 0, pointCount = 0;
    lines->get_GeometryCount(&lineCount);
    located->get_PointCount(&pointCount);
    ASSERT_EQ(3, lineCount);  // the point outside the grid has no line
    ASSERT_EQ(4, pointCount);
    for (LONG i = 0; i < 3; ++i) {
        ComPtr<IPoint> point;
        ASSERT_EQ(S_OK, located->get_Point(i, &point));
        double x = 0, y = 0, z = 0;
        point->QueryCoords(&x, &y);
        // The located point carries the level of its contour as Z, and that level is what GDAL is
        // asked to draw.
        point->get_Z(&z);
        EXPECT_EQ(xy[static_cast<size_t>(i)].first, x);
        ComPtr<IGeometry> line;
        ASSERT_EQ(S_OK, lines->get_Geometry(i, &line));
        const std::vector<WKSPoint> vertices = Vertices(line.Get());
        // Without this check an empty line would have no vertex to measure and the distance test
        // would prove nothing.
        ASSERT_GT(vertices.size(), 1u);
        EXPECT_LT(OffGdalsLine(this->files.folder + "/dem.tif", z, vertices), 1e-6) << "point " << i;
        // The single point's version gives the same line and level.
        ComPtr<IPolyline> single;
        double level = 0;
        ASSERT_EQ(S_OK, face->ContourThroughPoint(dem.Get(), Point(x, y).Get(), &single, &level));
        // Compared exactly: both calls must arrive at the same level, not just a close one. Below,
        // an equal vertex count and an equal first X stand for the same line traced from the same
        // end.
        EXPECT_EQ(z, level);
        ASSERT_TRUE(single);
        const std::vector<WKSPoint> again = Vertices(single.Get());
        ASSERT_EQ(vertices.size(), again.size());
        EXPECT_EQ(vertices.front().X, again.front().X);
    }
    ComPtr<IPoint> outside;
    ASSERT_EQ(S_OK, located->get_Point(3, &outside));
    double z = 0;
    outside->get_Z(&z);
    // The two methods have different defaults for a point off the grid: the collection call leaves
    // Z at -9999, while the single point call further down returns a null line and 0.
    EXPECT_EQ(-9999.0, z);
    ComPtr<IPolyline> none;
    // Starts at 5 so that the 0 expected afterwards must have been written by the call.
    double value = 5;
    EXPECT_EQ(S_OK, face->ContourThroughPoint(dem.Get(), Point(10, 10).Get(), &none, &value));
    EXPECT_FALSE(none);
    EXPECT_EQ(0.0, value);

    // A flat integer grid has no line; its cell's value comes instead.
    auto flat = this->twin.Input("flat.tif");
    ASSERT_EQ(S_OK, face->ContourThroughPoints(flat.Get(), Points({{505.5, 995.5}}).Get(), &contours, &valued));
    ASSERT_EQ(S_OK, QueryTo(contours.Get(), &lines));
    ASSERT_EQ(S_OK, QueryTo(valued.Get(), &located));
    lines->get_GeometryCount(&lineCount);
    EXPECT_EQ(0, lineCount);
    ComPtr<IPoint> onFlat;
    ASSERT_EQ(S_OK, located->get_Point(0, &onFlat));
    onFlat->get_Z(&z);
    EXPECT_EQ(7.0, z);
    // `value` is 0 from the previous call, so the 7 shows that the cell was read, although no line
    // was made.
    EXPECT_EQ(S_OK, face->ContourThroughPoint(flat.Get(), Point(505.5, 995.5).Get(), &none, &value));
    EXPECT_FALSE(none);
    EXPECT_EQ(7.0, value);

    // An empty collection gives two empty ones.
    ASSERT_EQ(S_OK, face->ContourThroughPoints(dem.Get(), Points({}).Get(), &contours, &valued));
    ASSERT_EQ(S_OK, QueryTo(contours.Get(), &lines));
    lines->get_GeometryCount(&lineCount);
    EXPECT_EQ(0, lineCount);
}

// The same point is traced twice on one face, and only the extent changes in between, so a shorter
// line can be put down to the window alone.
TYPED_TEST(ContourPoints, AnExplicitExtentWindowsTheTracer) {
    auto face = this->twin.NewFace();
    auto dem = this->twin.Input("dem.tif");
    ComPtr<IUnknown> contours, valued;
    // The whole grid first, then a window of 5 x 5 centres around the point.
    ASSERT_EQ(S_OK, face->ContourThroughPoints(dem.Get(), Points({{530.7, 960.2}}).Get(), &contours, &valued));
    ComPtr<IGeometryCollection> lines;
    ASSERT_EQ(S_OK, QueryTo(contours.Get(), &lines));
    ComPtr<IGeometry> whole;
    ASSERT_EQ(S_OK, lines->get_Geometry(0, &whole));
    // Must be taken before SetExtent, because the settings belong to the face and apply to its
    // later calls.
    const size_t wholeCount = Vertices(whole.Get()).size();

    // Lies on cell edges: 526 is 13 cells right of 500 and 966 is 17 cells below 1000. Its 10
    // units make 5 cells each way, with centres at 527 to 535 in x and 957 to 965 in y.
    ComPtr<IEnvelope> box = dalk::host::CreateEnvelope(526, 956, 536, 966);
    VARIANT extent;
    VariantInit(&extent);
    extent.vt = VT_UNKNOWN;
    // The variant borrows the pointer without adding a reference, so `box` must outlive the call
    // and the variant must not be cleared.
    extent.punkVal = box.Get();
    ComPtr<IRasterAnalysisEnvironmentBase> settings;
    ASSERT_EQ(S_OK, face->get_AnalysisSettings(&settings));
    ASSERT_EQ(S_OK, settings->SetExtent(3, &extent, nullptr));
    ASSERT_EQ(S_OK, face->ContourThroughPoints(dem.Get(), Points({{530.7, 960.2}}).Get(), &contours, &valued));
    ASSERT_EQ(S_OK, QueryTo(contours.Get(), &lines));
    ComPtr<IGeometry> windowed;
    ASSERT_EQ(S_OK, lines->get_Geometry(0, &windowed));
    const std::vector<WKSPoint> vertices = Vertices(windowed.Get());
    EXPECT_LT(vertices.size(), wholeCount);
    for (const WKSPoint& p : vertices) {
        // The line ends at the outermost cell centres, one unit inside the box, and not at the box
        // itself. The 1e-9 leaves room for rounding only.
        EXPECT_GE(p.X, 527 - 1e-9);
        EXPECT_LE(p.X, 535 + 1e-9);
        EXPECT_GE(p.Y, 957 - 1e-9);
        EXPECT_LE(p.Y, 965 + 1e-9);
    }
}

TYPED_TEST(ContourPoints, PendingOperandsAreEvaluatedAndTheRefusals) {
    auto face = this->twin.NewFace();
    // A sum waiting to run is evaluated first: its line lies on GDAL's line of the sum.
    auto sum = this->twin.Pending("flat.tif");
    ComPtr<IPolyline> line;
    double value = 0;
    ASSERT_EQ(S_OK, face->ContourThroughPoint(sum.Get(), Point(505.5, 995.5).Get(), &line, &value));
    EXPECT_FALSE(line);
    // Each cell of the sum is 7 + 7 = 14. The sum is as flat as its operands, so the point gets no
    // line and the value shows that the addition has run.
    EXPECT_EQ(14.0, value);
    // Nothing to evaluate: 10133 rather than the text of no grid.
    auto empty = this->twin.Empty();
    ComPtr<IUnknown> contours, valued;
    EXPECT_EQ(kStateMessageResult, face->ContourThroughPoints(empty.Get(), Points({{505.5, 995.5}}).Get(),
                                                              &contours, &valued));
    EXPECT_FALSE(contours);
    EXPECT_FALSE(valued);
    auto dem = this->twin.Input("dem.tif");
    // A missing output pointer is answered with E_POINTER, even when there are no points to trace.
    // A missing point or collection, tested below, gives the state message result instead.
    EXPECT_EQ(E_POINTER, face->ContourThroughPoints(dem.Get(), Points({}).Get(), nullptr, &valued));
    EXPECT_EQ(E_POINTER, face->ContourThroughPoint(dem.Get(), Point(1, 1).Get(), &line, nullptr));
    EXPECT_EQ(kStateMessageResult, face->ContourThroughPoints(dem.Get(), nullptr, &contours, &valued));
    EXPECT_EQ(kStateMessageResult, face->ContourThroughPoint(dem.Get(), nullptr, &line, &value));
}

}  // namespace
