// The host's inverse projection: the same bits as an OGR transformation to the system's
// geographic system, from one call or from many threads at once; points it cannot invert;
// transformations reused from call to call.
#include "platform/com/bstr.h"
#include "platform/com/errorinfo.h"
#include "platform/host/coordinate_system.h"
#include "platform/host/host.h"
#include "platform/host/inverse_projection.h"

#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

// One system to test and where to sample it. The sample is a square in degrees around the centre,
// kept inside the area where the projection can be inverted.
struct ProjectedCase {
    int epsg;
    double lon, lat;  // centre of the sample, degrees
    double spread;    // degrees either side
};

// Projected points around the centre (through OGR's forward transformation) and OGR's own
// inverse of them, the reference.
struct Samples {
    // Both vectors have the same length, and reference[i] is the inverse of projected[i].
    std::vector<WKSPoint> projected;
    std::vector<WKSPoint> reference;
};

// Draws WGS 84 positions, projects them, and inverts the projected values again through OGR. The
// reference is therefore the inverse of the exact doubles the host receives, not the drawn
// position, which may differ by rounding and by datum.
Samples SamplesOf(const ProjectedCase& c, size_t count) {
    OGRSpatialReference projected;
    EXPECT_EQ(OGRERR_NONE, projected.importFromEPSG(c.epsg));
    // Fixes the order to easting, northing and longitude, latitude. Without it EPSG:3035 would
    // give northing first and EPSG:4326 latitude first, and x and y would change places.
    projected.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // The target is the projected system's own geographic system with its datum, meridian and
    // angular unit, so for 27572 the reference is not in WGS 84 degrees.
    std::unique_ptr<OGRSpatialReference> geographic(projected.CloneGeogCS());
    geographic->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRSpatialReference wgs84;
    wgs84.importFromEPSG(4326);
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> forward(OGRCreateCoordinateTransformation(&wgs84, &projected));
    std::unique_ptr<OGRCoordinateTransformation> inverse(
        OGRCreateCoordinateTransformation(&projected, geographic.get()));
    EXPECT_TRUE(forward && inverse);
    // Seeding with the code gives each system its own points and repeats them from run to run, so
    // a failing index can be looked at again.
    std::mt19937 random(uint32_t(c.epsg));
    std::uniform_real_distribution<double> offset(-c.spread, c.spread);
    Samples samples;
    for (size_t i = 0; i < count; ++i) {
        double x = c.lon + offset(random), y = c.lat + offset(random);
        // Transform overwrites x and y in place: after this line they are projected coordinates,
        // and after the inverse below they are geographic ones.
        EXPECT_TRUE(forward->Transform(1, &x, &y));
        samples.projected.push_back({x, y});
        EXPECT_TRUE(inverse->Transform(1, &x, &y));
        samples.reference.push_back({x, y});
    }
    return samples;
}

// Stricter than ==, since 0.0 and -0.0 differ here and a NaN equals another of the same bits. X
// and Y are compared one by one, so nothing else in the struct can affect the result.
bool SameBits(const WKSPoint& a, const WKSPoint& b) {
    return std::memcmp(&a.X, &b.X, sizeof(double)) == 0 && std::memcmp(&a.Y, &b.Y, sizeof(double)) == 0;
}

// Returns null, with a recorded failure, when the system has no projected interface. Callers
// assert on the result before they use it.
ComPtr<IProjectedCoordinateSystem> ProjectionOf(ComPtr<ISpatialReference> sr) {
    ComPtr<IProjectedCoordinateSystem> projection;
    EXPECT_EQ(S_OK, QueryTo(sr.Get(), &projection));
    return projection;
}

const std::vector<ProjectedCase> kCases = {
    {32633, 15.0, 47.0, 3.0},   // UTM zone 33N
    {2227, -122.0, 37.5, 1.0},  // California zone 3, US feet
    {3035, 10.0, 52.0, 10.0},   // Lambert azimuthal equal area, northing first
    {3413, -45.0, 75.0, 8.0},   // polar stereographic north
    {27572, 2.5, 46.5, 2.0},    // Lambert zone II on the Paris meridian, in grads
};

}  // namespace

TEST(InverseProjection, SameBitsAsOgrInOneCallAndOverThreads) {
    for (const ProjectedCase& c : kCases) {
        // 4000 divides evenly by the eight threads below, 500 points each. With a count that does
        // not, the remainder would stay projected and fail the comparison.
        const Samples samples = SamplesOf(c, 4000);
        auto projection = ProjectionOf(dalk::host::CreateSpatialReference(c.epsg));
        ASSERT_TRUE(projection) << c.epsg;
        // Inverse works in place, so each run starts from its own copy of the projected points.
        std::vector<WKSPoint> whole = samples.projected;
        ASSERT_EQ(S_OK, projection->Inverse(LONG(whole.size()), whole.data())) << c.epsg;
        for (size_t i = 0; i < whole.size(); ++i)
            ASSERT_TRUE(SameBits(samples.reference[i], whole[i]))
                << c.epsg << " point " << i << ": " << whole[i].X << " " << whole[i].Y << " against "
                << samples.reference[i].X << " " << samples.reference[i].Y;

        // Eight threads on disjoint parts of one array, twice: the second round runs on
        // transformations the first one left.
        for (int round = 0; round < 2; ++round) {
            std::vector<WKSPoint> split = samples.projected;
            // Preset to a failure, so a thread that never stored its result cannot pass for a
            // success.
            std::vector<HRESULT> results(8, E_UNEXPECTED);
            std::vector<std::thread> threads;
            const size_t share = split.size() / 8;
            for (size_t t = 0; t < 8; ++t)
                threads.emplace_back([&, t] {
                    // Each thread writes its own element of results and its own range of split:
                    // thread 3 has points 1500 to 1999. t is captured by value because the loop
                    // changes it while threads start.
                    results[t] = projection->Inverse(LONG(share), split.data() + t * share);
                });
            // results and split may be read only after the joins.
            for (std::thread& thread : threads) thread.join();
            for (HRESULT hr : results) EXPECT_EQ(S_OK, hr);
            for (size_t i = 0; i < split.size(); ++i)
                ASSERT_TRUE(SameBits(samples.reference[i], split[i])) << c.epsg << " round " << round << " point " << i;
        }
    }
}

TEST(InverseProjection, PointsOutsideTheProjectionBecomeNaN) {
    // An orthographic view only holds the visible half of the earth.
    auto projection = ProjectionOf(
        dalk::host::CreateSpatialReferenceFromText("+proj=ortho +lat_0=45 +lon_0=10 +ellps=WGS84 +units=m +no_defs"));
    ASSERT_TRUE(projection);
    // The visible disc has a radius of about 6.38e6 m. The first and third points lie inside it,
    // while 1e8 and -9e6 lie beyond its edge.
    std::vector<WKSPoint> points = {{0.0, 0.0}, {1e8, 0.0}, {100000.0, -200000.0}, {0.0, -9e6}};
    // S_FALSE reports that some points had no inverse. The others are still converted, and the
    // projection's origin comes back as its centre, 10 and 45 degrees.
    ASSERT_EQ(S_FALSE, projection->Inverse(LONG(points.size()), points.data()));
    EXPECT_NEAR(10.0, points[0].X, 1e-9);
    EXPECT_NEAR(45.0, points[0].Y, 1e-9);
    EXPECT_TRUE(std::isnan(points[1].X) && std::isnan(points[1].Y));
    EXPECT_TRUE(std::isfinite(points[2].X) && std::isfinite(points[2].Y));
    EXPECT_TRUE(std::isnan(points[3].X) && std::isnan(points[3].Y));

    // An empty call is valid even with a null array. A negative count is refused although the
    // pointer is good, and a null array is refused once there is a point to convert.
    EXPECT_EQ(S_OK, projection->Inverse(0, nullptr));
    EXPECT_EQ(E_INVALIDARG, projection->Inverse(-1, points.data()));
    EXPECT_EQ(E_POINTER, projection->Inverse(1, nullptr));
}

TEST(InverseProjection, PoolReusesItsTransformationsAndReportsWhyNoneCanBeMade) {
    OGRSpatialReference utm;
    ASSERT_EQ(OGRERR_NONE, utm.importFromEPSG(32633));
    char* wkt = nullptr;
    const char* options[] = {"FORMAT=WKT2_2018", nullptr};
    ASSERT_EQ(OGRERR_NONE, utm.exportToWkt(&wkt, options));
    dalk::host::InverseProjectionPool pool(wkt);
    // The text is freed before the first Inverse, so the pool must not depend on the caller's
    // buffer after construction.
    CPLFree(wkt);
    // No transformation is waiting before the first call; the calls below leave one behind.
    EXPECT_EQ(0u, pool.IdleCount());
    for (int call = 0; call < 5; ++call) {
        // 500000 is the false easting of a UTM zone, so the longitude must be exactly the central
        // meridian, 15 degrees for zone 33.
        WKSPoint point{500000.0, 5200000.0};
        ASSERT_EQ(S_OK, pool.Inverse(1, &point));
        EXPECT_NEAR(15.0, point.X, 1e-9);  // the zone's central meridian
        // Each call hands its transformation back when done. Calls in sequence share that one;
        // making a new one each time would raise the count to 2 on the second call.
        EXPECT_EQ(1u, pool.IdleCount()) << "call " << call;
    }

    // Bad text is not reported by the constructor; the failure shows at the first Inverse.
    dalk::host::InverseProjectionPool broken("not a coordinate system");
    WKSPoint point{1.0, 2.0};
    // Clears this thread's error object, so what is fetched below comes from the failed Inverse
    // and not from earlier work.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(E_FAIL, broken.Inverse(1, &point));
    // A failed call leaves the caller's point as it was, with no NaN and no half result.
    EXPECT_EQ(1.0, point.X);
    EXPECT_EQ(2.0, point.Y);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
    BSTR description = nullptr;
    ASSERT_EQ(S_OK, info->GetDescription(&description));
    // Copied by the BSTR's own length before it is freed, as the string belongs to this caller.
    const std::wstring text(description, SysStringLen(description));
    SysFreeString(description);
    // Position 0 means the text starts with the prefix, and the length check below requires a
    // reason after it.
    EXPECT_EQ(0u, text.find(L"No inverse projection: ")) << std::string(text.begin(), text.end());
    EXPECT_GT(text.size(), std::wstring(L"No inverse projection: ").size());
    EXPECT_EQ(0u, broken.IdleCount());
}
