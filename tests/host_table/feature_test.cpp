// Feature classes and shapes: field layout, features through buffers and cursors in the
// memory store and in shapefiles, and the geometry interfaces checked against arithmetic
// done here.
#include "platform/com/class_registry.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using namespace dalk::host::table;
using dalk::VariantHolder;

// Exercises feature classes and single shapes through their COM interfaces and checks lengths,
// areas and coordinates against plain arithmetic. Shapes mostly start as WKT, and the interfaces
// asked of them show what a kind of shape can do. The feature class tests write features to a
// store, read them back through cursors and compare shapes with attributes. One test runs the same
// steps on the memory store and on a folder, so both must give the same answers.
ComPtr<IGeometry> Shape(const std::string& wkt, ISpatialReference* sr = nullptr) {
    ComPtr<IGeometry> shape;
    EXPECT_EQ(CreateShapeFromWkt(wkt, sr, &shape), S_OK) << wkt;
    return shape;
}

// Shoelace area of a closed ring given as x0 y0 x1 y1 ...
double RingArea(const std::vector<double>& xy) {
    // Sums the cross products of neighbouring points, which gives twice the signed area. The
    // triangle 10 10, 12 10, 11 13 gives -20 + 46 - 20 = 6, so its area is 3.
    double twice = 0;
    const size_t n = xy.size() / 2;
    // The ring repeats its first point at the end, so the last pair already closes it and no
    // wrap-around is needed.
    for (size_t i = 0; i + 1 < n; ++i) twice += xy[2 * i] * xy[2 * i + 3] - xy[2 * i + 2] * xy[2 * i + 1];
    // The sign only tells the direction of the ring; dropping it makes both directions equal.
    return std::abs(twice) / 2;
}

TEST(FeatureClass, FieldLayoutAndFeaturesInBothStores) {
    const std::string folder = dalk::test::NewTempFolder();
    ComPtr<IWorkspace> folderWs;
    ASSERT_EQ(OpenFolderWorkspace(folder, &folderWs), S_OK);
    ComPtr<IWorkspace> memoryWs = dalk::test::NewMemoryStore();
    // The same steps run on both stores, so a difference between them shows up as a failure in one
    // pass.
    for (IWorkspace* ws : {memoryWs.Get(), folderWs.Get()}) {
        ComPtr<IFeatureClass> fc = dalk::test::MakeFeatureClass(
            dalkGeometryPolygon, "ZONE:int, NAME:text(6)\nPOLYGON((0 0,4 0,4 3,0 3,0 0)); 7, box\n"
                                 "POLYGON((10 10,12 10,11 13,10 10)); 8, tri", ws, "zones");
        ASSERT_TRUE(fc);
        LONG type = 0;
        fc->get_ShapeType(&type);
        EXPECT_EQ(type, dalkGeometryPolygon);
        ComPtr<IFields> fields;
        fc->get_Fields(&fields);
        std::vector<LONG> types;
        LONG count = 0;
        fields->get_FieldCount(&count);
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IField> field;
            fields->get_Field(i, &field);
            LONG t = -1;
            field->get_Type(&t);
            types.push_back(t);
        }
        // The object id and the shape come first, then the attributes in the order of the literal.
        // ZONE is therefore field 2 and NAME field 3, the positions used below.
        EXPECT_EQ(types, (std::vector<LONG>{dalkFieldTypeOID, dalkFieldTypeGeometry, dalkFieldTypeInteger, dalkFieldTypeString}));
        BString shapeName;
        fc->get_ShapeFieldName(&shapeName);
        LONG shapeAt = -1;
        fc->FindField(shapeName, &shapeAt);
        EXPECT_EQ(shapeAt, 1);
        ComPtr<IField> none;
        // The class has no area field, which is reported as S_FALSE rather than an error.
        EXPECT_EQ(fc->get_AreaField(&none), S_FALSE);

        // Insert a copy of every feature with ZONE + 100 through a feature buffer.
        ComPtr<IFeatureCursor> search;
        ASSERT_EQ(fc->Search(nullptr, VARIANT_FALSE, &search), S_OK);
        ComPtr<IFeatureBuffer> buffer;
        // One buffer serves for both inserts; its shape, ZONE and NAME are overwritten on each
        // pass, so nothing is left over from the feature before.
        ASSERT_EQ(fc->CreateFeatureBuffer(&buffer), S_OK);
        ComPtr<IFeatureCursor> insert;
        ASSERT_EQ(fc->Insert(VARIANT_TRUE, &insert), S_OK);
        ComPtr<IFeature> feature;
        std::vector<double> areas;
        // The search is still open while copies are inserted. The area check below expects two
        // entries, so the copies must not turn up in this loop.
        while (search->NextFeature(&feature) == S_OK) {
            ComPtr<IGeometry> shape;
            ASSERT_EQ(feature->get_ShapeCopy(&shape), S_OK);
            double area = 0;
            shape.As<IArea>()->get_Area(&area);
            areas.push_back(area);
            ASSERT_EQ(buffer->putref_Shape(shape.Get()), S_OK);
            VariantHolder zone;
            feature->get_Value(2, &zone);
            int32_t z = 0;
            zone.ToInt32(&z);
            // The zones 7 and 8 become 107 and 108, so a query above 100 finds the copies and not
            // the originals.
            buffer->put_Value(2, VariantHolder(z + 100));
            buffer->put_Value(3, VariantHolder(L"copy"));
            VariantHolder oid;
            ASSERT_EQ(insert->InsertFeature(buffer.Get(), &oid), S_OK);
        }
        // Writes out inserts that the cursor may still be holding, before the queries below look
        // for them.
        insert->Flush();
        // The box has 4 * 3 = 12 and the triangle 3, and the features must come back in the order
        // they were written.
        EXPECT_EQ(areas, (std::vector<double>{RingArea({0, 0, 4, 0, 4, 3, 0, 3, 0, 0}), RingArea({10, 10, 12, 10, 11, 13, 10, 10})}));

        LONGLONG copies = 0;
        ASSERT_EQ(fc->FeatureCount(CreateQueryFilter(L"ZONE > 100").Get(), &copies), S_OK);
        EXPECT_EQ(copies, 2);
        ComPtr<IFeatureCursor> copied;
        fc->Search(CreateQueryFilter(L"ZONE = 108").Get(), VARIANT_FALSE, &copied);
        ASSERT_EQ(copied->NextFeature(&feature), S_OK);
        ComPtr<IGeometry> shape;
        feature->get_Shape(&shape);
        // A shapefile may turn the ring round; the shape stays the same.
        VARIANT_BOOL same = VARIANT_FALSE;
        shape.As<IClone>()->IsEqual(Shape("POLYGON ((10 10,12 10,11 13,10 10))").As<IClone>().Get(), &same);
        EXPECT_EQ(same, VARIANT_TRUE) << ShapeToWkt(shape.Get());

        // A point does not go into a polygon class.
        EXPECT_EQ(buffer->putref_Shape(Shape("POINT (1 2)").Get()), E_INVALIDARG);
        // The feature class is a table too, and its rows are features.
        ComPtr<ITable> table = fc.As<ITable>();
        ASSERT_TRUE(table);
        ComPtr<ICursor> rows;
        ASSERT_EQ(table->Update(nullptr, VARIANT_FALSE, &rows), S_OK);
        ComPtr<IRow> row;
        ASSERT_EQ(rows->NextRow(&row), S_OK);
        // A row from the table side can be asked for IFeature, so code holding only the table
        // still reaches the shape.
        EXPECT_TRUE(row.As<IFeature>());
    }
}

// OGR Memory layers take any geometry; a line in a polygon class still reads as a line.
TEST(FeatureClass, ForeignGeometryKindReadsAsItsOwnKind) {
    ComPtr<IFeatureClass> fc = dalk::test::MakeFeatureClass(dalkGeometryPolygon, "A:int\nPOLYGON((0 0,1 0,1 1,0 0)); 1");
    ASSERT_TRUE(fc);
    // Goes past the interfaces to the OGR layer, since a feature buffer refuses a shape of the
    // wrong kind.
    OGRLayer* layer = OgrLayerOf(fc.Get());
    ASSERT_TRUE(layer);
    std::unique_ptr<OGRFeature> odd(OGRFeature::CreateFeature(layer->GetLayerDefn()));
    OGRGeometry* line = nullptr;
    OGRGeometryFactory::createFromWkt("LINESTRING (0 0,2 0)", nullptr, &line);
    // The feature takes ownership of the line and frees it; deleting the line here as well would
    // free it twice.
    odd->SetGeometryDirectly(line);
    // OGR counts attribute fields only, so A is field 0 here, while the field list of the class
    // puts the object id and shape before it.
    odd->SetField(0, 2);
    // The layer does not take over the feature, which stays with the unique_ptr.
    ASSERT_EQ(layer->CreateFeature(odd.get()), OGRERR_NONE);
    ComPtr<IFeatureCursor> cursor;
    fc->Search(CreateQueryFilter(L"A = 2").Get(), VARIANT_FALSE, &cursor);
    ComPtr<IFeature> feature;
    ASSERT_EQ(cursor->NextFeature(&feature), S_OK);
    ComPtr<IGeometry> shape;
    ASSERT_EQ(feature->get_Shape(&shape), S_OK);
    LONG type = 0;
    shape->get_GeometryType(&type);
    EXPECT_EQ(type, dalkGeometryPolyline);
    double length = 0;
    ASSERT_EQ(shape.As<IPolyline>()->get_Length(&length), S_OK);
    EXPECT_EQ(length, 2.0);
}

TEST(FeatureClass, ShapefileReopensWithShapesAndAttributes) {
    const std::string folder = dalk::test::NewTempFolder();
    ComPtr<IWorkspace> ws;
    ASSERT_EQ(OpenFolderWorkspace(folder, &ws), S_OK);
    // LEN holds the length worked out by hand: 5 for the 3-4-5 line, and 1 + 2 = 3 for the
    // two-part line.
    ASSERT_TRUE(dalk::test::MakeFeatureClass(dalkGeometryPolyline, "LEN:double\nLINESTRING (0 0,3 4); 5\n"
                                             "MULTILINESTRING ((0 0,1 0),(5 5,5 7)); 3", ws.Get(), "roads"));
    ComPtr<IFeatureClass> fc;
    ASSERT_EQ(OpenFeatureClassFile(folder + "/roads.shp", &fc), S_OK);
    ComPtr<IFeatureCursor> cursor;
    fc->Search(nullptr, VARIANT_FALSE, &cursor);
    ComPtr<IFeature> feature;
    int seen = 0;
    while (cursor->NextFeature(&feature) == S_OK) {
        ComPtr<IGeometry> shape;
        feature->get_ShapeCopy(&shape);
        double length = 0;
        ASSERT_EQ(shape.As<IPolyline>()->get_Length(&length), S_OK);
        VariantHolder expected;
        // Field 2 is LEN, after the object id and the shape.
        feature->get_Value(2, &expected);
        double stored = 0;
        expected.ToDouble(&stored);
        EXPECT_DOUBLE_EQ(length, stored);
        ++seen;
    }
    // Without this an empty cursor would pass, as the loop would compare nothing.
    EXPECT_EQ(seen, 2);
    // Opened read-only: no insert cursor.
    ComPtr<IFeatureCursor> insert;
    EXPECT_EQ(fc->Insert(VARIANT_TRUE, &insert), E_ACCESSDENIED);
}

TEST(Shapes, PointsPartsAndCollections) {
    ComPtr<IGeometry> line = Shape("MULTILINESTRING ((0 0,3 4),(10 0,10 2,12 2))");
    ComPtr<IPointCollection> points = line.As<IPointCollection>();
    ComPtr<IGeometryCollection> parts = line.As<IGeometryCollection>();
    ASSERT_TRUE(points && parts);
    LONG count = 0;
    // Points are counted over both parts, 2 + 3 = 5.
    points->get_PointCount(&count);
    EXPECT_EQ(count, 5);
    parts->get_GeometryCount(&count);
    EXPECT_EQ(count, 2);
    ComPtr<IPoint> fourth;
    // Positions run on from part to part: the first part has 0 and 1, the second starts at 2, so
    // position 3 is its middle point (10, 2).
    ASSERT_EQ(points->get_Point(3, &fourth), S_OK);
    double x = 0, y = 0;
    fourth->QueryCoords(&x, &y);
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, 2);
    // Five points make 0 to 4 the valid positions, so 5 is just past the end.
    EXPECT_EQ(points->get_Point(5, &fourth), E_INVALIDARG);
    double length = 0;
    line.As<IPolyline>()->get_Length(&length);
    EXPECT_DOUBLE_EQ(length, 5.0 + 2.0 + 2.0);
    // Asking for an interface the shape lacks gives a null pointer, so As doubles as a test of the
    // kind.
    EXPECT_FALSE(line.As<IPoint>());
    EXPECT_FALSE(line.As<IArea>());

    // Building a polygon point by point, then a second ring as a part.
    ComPtr<IGeometry> polygon;
    // A polygon made by class id starts empty and gets its rings afterwards.
    ASSERT_EQ(CoCreateInstance(CLSID_GeometryPolygon, nullptr, CLSCTX_ALL, uuidof<IGeometry>(), polygon.AsVoid()), S_OK);
    const WKSPoint ring[] = {{0, 0}, {0, 2}, {2, 2}, {2, 0}, {0, 0}};
    // The five points form one closed ring, the first point being given again at the end.
    ASSERT_EQ(polygon.As<IPointCollection>()->AddWKSPoints(5, ring), S_OK);
    // A whole polygon is handed over, but what is added is its ring, as the count of 2 below
    // shows.
    ASSERT_EQ(polygon.As<IGeometryCollection>()->AddGeometry(Shape("POLYGON ((5 5,6 5,6 6,5 5))").Get(), nullptr, nullptr), S_OK);
    double area = 0;
    polygon.As<IArea>()->get_Area(&area);
    // The rings lie apart, so the areas add up: 4 + 0.5 = 4.5.
    EXPECT_DOUBLE_EQ(area, RingArea({0, 0, 0, 2, 2, 2, 2, 0, 0, 0}) + RingArea({5, 5, 6, 5, 6, 6, 5, 5}));
    polygon.As<IGeometryCollection>()->get_GeometryCount(&count);
    EXPECT_EQ(count, 2);
    ComPtr<IEnvelope> box;
    ASSERT_EQ(polygon->get_Envelope(&box), S_OK);
    double xMin, yMin, xMax, yMax;
    box->QueryCoords(&xMin, &yMin, &xMax, &yMax);
    // The box spans both rings, from the square's corner (0, 0) to the triangle's (6, 6).
    EXPECT_EQ(std::vector<double>({xMin, yMin, xMax, yMax}), std::vector<double>({0, 0, 6, 6}));

    // A line cannot be a polygon's part.
    EXPECT_EQ(polygon.As<IGeometryCollection>()->AddGeometry(line.Get(), nullptr, nullptr), E_INVALIDARG);
}

TEST(Shapes, ZAndMAwarenessAndValidity) {
    ComPtr<IGeometry> point = Shape("POINT ZM (1 2 3 4)");
    VARIANT_BOOL aware = VARIANT_FALSE;
    point.As<IZAware>()->get_ZAware(&aware);
    EXPECT_EQ(aware, VARIANT_TRUE);
    point.As<IMAware>()->get_MAware(&aware);
    EXPECT_EQ(aware, VARIANT_TRUE);
    double z = 0, m = 0;
    ComPtr<IPoint> p = point.As<IPoint>();
    p->get_Z(&z);
    p->get_M(&m);
    EXPECT_EQ(z, 3);
    EXPECT_EQ(m, 4);
    // Switching Z off drops the stored value for good: get_Z then gives NaN and the WKT has no Z,
    // while M keeps its 4. The pointer p, fetched earlier, sees the change because it is the same
    // shape.
    point.As<IZAware>()->put_ZAware(VARIANT_FALSE);
    p->get_Z(&z);
    EXPECT_TRUE(std::isnan(z));
    EXPECT_EQ(ShapeToWkt(point.Get()), "POINT M (1 2 4)");

    struct Case { const char* wkt; bool valid; };
    const Case cases[] = {
        {"POLYGON ((0 0,4 0,4 4,0 4,0 0))", true},
        {"POLYGON ((0 0,4 4,4 0,0 4,0 0))", false},  // a bow tie crosses itself
        {"POLYGON EMPTY", false},
        {"LINESTRING (0 0,1 1)", true},
    };
    for (const Case& c : cases) {
        VARIANT_BOOL valid = VARIANT_FALSE;
        // The call succeeds for an invalid shape too; the verdict is in the output value. An empty
        // polygon counts as invalid.
        ASSERT_EQ(Shape(c.wkt).As<IShapeValidity>()->get_IsValid(&valid), S_OK);
        EXPECT_EQ(valid == VARIANT_TRUE, c.valid) << c.wkt;
    }
    ComPtr<IGeometry> bad;
    // Text that breaks off in the middle of a ring is refused instead of giving a partial shape.
    EXPECT_EQ(CreateShapeFromWkt("POLYGON ((0 0, 1", nullptr, &bad), E_INVALIDARG);
}

// Geographic to web mercator, against the spherical formulas computed here.
TEST(Shapes, ProjectThroughOgr) {
    ComPtr<ISpatialReference> wgs84 = dalk::host::CreateSpatialReference(4326);
    ComPtr<ISpatialReference> mercator = dalk::host::CreateSpatialReference(3857);
    // The x value is the longitude, so this is 10 E, 45 N.
    ComPtr<IGeometry> point = Shape("POINT (10 45)", wgs84.Get());
    // Project changes the point itself, both its coordinates and its spatial reference.
    ASSERT_EQ(point->Project(mercator.Get()), S_OK);
    double x = 0, y = 0;
    point.As<IPoint>()->QueryCoords(&x, &y);
    constexpr double kRadius = 6378137.0;
    const double pi = std::numbers::pi;
    // The longitude in radians times the radius, about 1113194.9 m.
    EXPECT_NEAR(x, kRadius * 10 * pi / 180, 1e-6);
    // The tangent takes a quarter turn plus half the latitude, hence 360 and not 180 in the
    // divisor.
    EXPECT_NEAR(y, kRadius * std::log(std::tan(pi / 4 + 45 * pi / 360)), 1e-6);
    ComPtr<ISpatialReference> sr;
    point->get_SpatialReference(&sr);
    VARIANT_BOOL same = VARIANT_FALSE;
    sr->IsSame(mercator.Get(), &same);
    EXPECT_EQ(same, VARIANT_TRUE);

    ComPtr<IGeometry> unknown = Shape("POINT (1 1)");
    // A shape without a spatial reference has nothing to project from. The call fails and leaves
    // the coordinates as they were.
    EXPECT_EQ(unknown->Project(mercator.Get()), E_FAIL);
    unknown.As<IPoint>()->QueryCoords(&x, &y);
    EXPECT_EQ(x, 1);
}

}  // namespace
