/*
 * Checks an ellipsoid class, the staging of its constants into a device record, and the conversion
 * of an elevation pixel block into earth-centred points. SphereOf builds the ellipsoid from an
 * EPSG code, MakeDem and ReadBlock supply a block with some invalid cells, and the conversion
 * fills a vector of rows that the tests compare cell by cell with PROJ, reached through OGR. Most
 * output vectors start with marker values, so a cell that should have been skipped shows whether
 * it was written. Two small fake COM classes replace the raster's properties and projection to
 * observe how the work is divided among threads. The layout the stager uses is shared by the whole
 * process, so its test has to put it back at the end.
 */
#include "filters/geocentric_points.h"
#include "filters/sphere.h"

#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/host/coordinate_system.h"
#include "platform/host/host.h"
#include "platform/host/object.h"
#include "platform/misc/zq.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;
// The two defining constants of the WGS 84 ellipsoid, the major semi-axis in metres and the
// inverse flattening. Expected values are derived from them, not read back from the object under
// test.
constexpr double kWgs84A = 6378137.0;
constexpr double kWgs84InvF = 298.257223563;

// The height factor is metres per height unit and counts when the system itself declares no
// vertical unit.
VuGP::Sphere SphereOf(int epsg, double heightFactor = 1.0) {
    VuGP::Sphere sphere;
    EXPECT_EQ(S_OK, sphere.Init(dalk::host::CreateSpatialReference(epsg).Get(), heightFactor));
    return sphere;
}

// Earth-centred axes: X points to latitude 0, longitude 0, Y to longitude 90 on the equator and Z
// to the north pole. Latitude 0, longitude 90 therefore gives (0, 1, 0) up to rounding.
WKSPointZ UnitVector(double latDeg, double lonDeg) {
    const double lat = latDeg * kPi / 180, lon = lonDeg * kPi / 180;
    return {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
}

// Geodetic to geocentric through PROJ, the reference for every geocentric point.
struct ProjGeocentric {
    OGRSpatialReference from, to;
    std::unique_ptr<OGRCoordinateTransformation> ct;
    explicit ProjGeocentric(int epsg) {
        from.importFromEPSG(epsg);
        // EPSG 4978 is WGS 84 in earth-centred metres.
        to.importFromEPSG(4978);
        // Keeps x as longitude or easting. By its EPSG definition 4326 puts latitude first, and
        // without this line the test points would go in swapped.
        from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        ct.reset(OGRCreateCoordinateTransformation(&from, &to));
    }
    // The arguments are copies because Transform overwrites them in place with the geocentric
    // result.
    WKSPointZ operator()(double x, double y, double z) const {
        EXPECT_TRUE(ct->Transform(1, &x, &y, &z));
        return {x, y, z};
    }
};

}  // namespace

TEST(Sphere, InitFromGeographicAndProjectedSystems) {
    // A geographic and a projected system on the same datum must give the same ellipsoid.
    for (int epsg : {4326, 32633}) {
        VuGP::Sphere s = SphereOf(epsg, 0.3048);
        EXPECT_DOUBLE_EQ(kWgs84A, s.MA()) << epsg;
        const double f = 1.0 / kWgs84InvF;
        EXPECT_NEAR(f, s.f(), 1e-15);
        // The squared eccentricity follows from the flattening as f(2 - f), about 0.0066944; the
        // minor semi-axis on the next line is a(1 - f), about 6356752.314 m.
        EXPECT_NEAR((2 - f) * f, s.e2(), 1e-15);
        EXPECT_NEAR(kWgs84A * (1 - f), s.ma(), 1e-6);
        EXPECT_NEAR(kPi / 180, s.rpu(), 1e-15);
        EXPECT_DOUBLE_EQ(0.3048, s.zmpu());  // no vertical unit: the height factor
        EXPECT_DOUBLE_EQ(1.0 / 0.3048, s.inv_zmpu());
        // The answer is 1 for the metres of 32633 and also for 4326, whose planar unit is the
        // degree.
        EXPECT_DOUBLE_EQ(1.0, s.PlanarMetersPerUnit());
        EXPECT_DOUBLE_EQ(s.MA() * s.MA() / (s.ma() * s.ma()), s.MA_ma_2());
        EXPECT_TRUE(s.GeographicCoordinateSystem());
    }
    // A projected system in US feet gives its linear unit's factor.
    VuGP::Sphere feet = SphereOf(2227);
    // The US survey foot is 1200/3937 m, about 0.3048006. It differs from the international foot
    // of 0.3048 by some 6e-7, which the 1e-12 tolerance tells apart.
    EXPECT_NEAR(1200.0 / 3937.0, feet.PlanarMetersPerUnit(), 1e-12);
    VuGP::Sphere empty;
    // Before Init succeeds there is no unit to report, and the answer is NaN rather than a
    // plausible 1.
    EXPECT_TRUE(std::isnan(empty.PlanarMetersPerUnit()));
    EXPECT_EQ(E_POINTER, empty.Init(nullptr, 1.0));
    // A null system and one without an ellipsoid are refused with different codes.
    EXPECT_EQ(E_INVALIDARG, empty.Init(dalk::host::CreateUnknownSpatialReference().Get(), 1.0));
}

TEST(Sphere, RefractionAndHorizon) {
    VuGP::Sphere s = SphereOf(4326);
    // The value passed in, the coefficient the sphere then reports, and the correction, which is
    // half that coefficient.
    struct Case {
        double k, coefficient, correction;
    };
    // The tiny 0.0001 and the negative -1 are both stored as 0. Since -1 follows 0.13, a setter
    // that ignored a bad value and kept the old one would fail here.
    for (const Case c : {Case{0.0001, 0.0, 0.0}, Case{0.13, 0.13, 0.065}, Case{-1.0, 0.0, 0.0}, Case{0.5, 0.5, 0.25}}) {
        s.SetRefractionCoefficient(c.k);
        EXPECT_DOUBLE_EQ(c.coefficient, s.GetRefractionCoefficient()) << c.k;
        EXPECT_DOUBLE_EQ(c.correction, s.RefractionCorrection()) << c.k;
        // The argument is squared, then multiplied by the correction and the major axis: 1000 with
        // correction 0.065 gives about 4.146e11. The angle form on the next line puts the tangent
        // of the angle in the same place.
        EXPECT_DOUBLE_EQ(1000.0 * 1000.0 * c.correction * kWgs84A, s.GetRefractionOffsetFromDistance(1000.0));
        EXPECT_DOUBLE_EQ(std::tan(0.01) * std::tan(0.01) * c.correction * kWgs84A, s.GetRefractionOffsetFromAngle(0.01));
    }
    s.SetRefractionCoefficient(0.13);
    // An observer at or below the surface has horizon distance 0, so the square root never sees a
    // negative height.
    EXPECT_EQ(0.0, s.GetHorizonDistance(0.0));
    EXPECT_EQ(0.0, s.GetHorizonDistance(-5.0));
    // Refraction acts as a larger earth of radius a / (1 - k). With k = 0.13 and a height of 100 m
    // the horizon lies about 38.3 km away.
    EXPECT_DOUBLE_EQ(std::sqrt(2.0 * (kWgs84A / 0.87) * 100.0), s.GetHorizonDistance(100.0));
    // k of 1 or more bends light with the earth: no horizon rather than a division by zero.
    s.SetRefractionCoefficient(1.0);
    EXPECT_EQ(std::numeric_limits<double>::infinity(), s.GetHorizonDistance(100.0));
    s.SetRefractionCoefficient(3.0);
    EXPECT_EQ(std::numeric_limits<double>::infinity(), s.GetHorizonDistance(100.0));
    // The plain mean of the two semi-axes, not the (2a + b) / 3 mean radius.
    EXPECT_DOUBLE_EQ((s.MA() + s.ma()) * 0.5, s.AverageRadius());
}

TEST(Sphere, AnglesAgainstSphericalTrigonometry) {
    const WKSPointZ a = UnitVector(10, 20);
    // Equal and opposite vectors are the hard cases for an arc cosine of the dot product, which
    // loses digits near both ends and can be handed a value just above 1.
    EXPECT_EQ(0.0, VuGP::Sphere::s_RobustAngle(a, a));
    EXPECT_DOUBLE_EQ(kPi, VuGP::Sphere::s_RobustAngle(a, {-a.X, -a.Y, -a.Z}));
    // With the observer and the target at one place there is no direction to measure, so the
    // result is NaN.
    EXPECT_TRUE(std::isnan(VuGP::Sphere::s_ConstructLocalVerticalAngle(a, a, a)));

    std::mt19937 random(3);
    // With offsets of up to 3 degrees the latitudes stay within 83, clear of the poles, where a
    // bearing loses its meaning. A longitude that runs past 180 does no harm, since it enters
    // through sines and cosines.
    std::uniform_real_distribution<double> lat(-80, 80), lon(-180, 180), offset(-3, 3);
    for (int i = 0; i < 200; ++i) {
        const double lat1 = lat(random), lon1 = lon(random);
        const double lat2 = lat1 + offset(random), lon2 = lon1 + offset(random);
        const WKSPointZ p = UnitVector(lat1, lon1), q = UnitVector(lat2, lon2);
        // Central angle by the haversine formula.
        const double p1 = lat1 * kPi / 180, p2 = lat2 * kPi / 180, dl = (lon2 - lon1) * kPi / 180;
        // This form stays accurate for the small separations drawn here, so it can serve as the
        // reference at 1e-9.
        const double h = std::sin((p2 - p1) / 2) * std::sin((p2 - p1) / 2) +
                         std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
        const double central = 2 * std::asin(std::sqrt(h));
        EXPECT_NEAR(central, VuGP::Sphere::s_RobustAngle(p, q), 1e-9);
        // Initial bearing, clockwise from north, in [0, 2 pi).
        double bearing = std::atan2(std::sin(dl) * std::cos(p2),
                                    std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl));
        // atan2 answers between -pi and pi, so west comes out as -pi/2 and is moved to 3 pi/2.
        if (bearing < 0) bearing += 2 * kPi;
        // On the unit sphere a point and its outward normal are the same vector, which is why p
        // can be passed twice.
        const double azimuth = VuGP::Sphere::s_ConstructAzimuth(p, p, q);
        EXPECT_GE(azimuth, 0.0);
        // Looser than the angle checks: when q lies close to p, a tiny position error already
        // turns the bearing noticeably.
        EXPECT_NEAR(bearing, azimuth, 1e-6) << lat1 << " " << lon1 << " " << lat2 << " " << lon2;
        // On the unit sphere the chord to q dips below the local horizon by half the central angle.
        EXPECT_NEAR(-central / 2, VuGP::Sphere::s_ConstructLocalVerticalAngle(p, p, q), 1e-9);
        // The centre, p and q form a triangle with two unit sides, so the angle at p is (pi -
        // central) / 2. For points 2 degrees apart that is 89 degrees, while the local angle above
        // is -1.
        EXPECT_NEAR(kPi / 2 - central / 2, VuGP::Sphere::s_ConstructGeocentricVerticalAngle(p, p, q), 1e-9);
    }
}

TEST(Sphere, MeanCellSizeMatchesGeocentricDistances) {
    VuGP::Sphere s = SphereOf(4326);
    ProjGeocentric proj(4326);
    // The straight chord between two points at height 0, not the arc along the ellipsoid.
    auto dist = [&](double x0, double y0, double x1, double y1) {
        WKSPointZ a = proj(x0, y0, 0), b = proj(x1, y1, 0);
        return WKSPointZ{a.X - b.X, a.Y - b.Y, a.Z - b.Z}.Norm(2);
    };
    // Latitude comes first in this call, whereas the reference points and the WKSPoint array below
    // have longitude in x.
    const double at = s.MeanCellSizeAtPoint(45.0, 10.0, 0.01, 0.01);
    // The result is the mean of one step north and one step east. At latitude 45 the two differ
    // clearly, so neither alone would pass.
    EXPECT_NEAR(0.5 * (dist(10, 45, 10, 45.01) + dist(10, 45, 10.01, 45)), at, 1e-6);
    // The centre comes first, then its neighbours to the east, west, north and south. The expected
    // size is the mean of the four distances from the centre.
    const WKSPoint five[5] = {{10, 45}, {10.01, 45}, {9.99, 45}, {10, 45.01}, {10, 44.99}};
    double sum = 0;
    for (int i = 1; i < 5; ++i) sum += dist(10, 45, five[i].X, five[i].Y);
    EXPECT_NEAR(0.25 * sum, s.MeanCellSizeFromPoints(five), 1e-6);
    // About 111 km per degree of latitude.
    EXPECT_NEAR(111000.0, s.MeanCellSizeAtPoint(0.0, 0.0, 0.0, 1.0) * 2, 1500.0);
}

TEST(SphereStager, StagesOnlyWithADescriptionThatFits) {
    VuGP::Sphere s = SphereOf(4326);
    s.SetRefractionCoefficient(0.13);
    VuGP::SphereStager stager;
    stager.SetSphere(&s);
    // Filled with a marker byte, and longer than the 112-byte record, so that a stray write shows
    // both before staging and past the record's end.
    std::vector<unsigned char> buffer(256, 0xAB);
    uint64_t size = 0;
    // No description yet: nothing is written.
    stager.StageH2D(nullptr, buffer.data(), size);
    EXPECT_EQ(0u, size);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == 0xAB; }));

    // Offsets in reverse order, 8 bytes apart after a 16-byte head.
    std::vector<int32_t> description = {77, 112};
    // Runs from 104 for the first field down to 16 for the last. With the order reversed, a stager
    // that assumed ascending fields instead of using the offsets given would fail.
    for (int i = 0; i < 12; ++i) description.push_back(16 + 8 * (11 - i));
    // A guard behind the twelve offsets. The reader must stop in front of it, which the cursor
    // check confirms: 2 + 12 = 14 numbers consumed.
    description.push_back(999);
    const int32_t* cursor = description.data();
    // Static, so the layout applies to the stagers of the whole process, including the one already
    // made above.
    VuGP::SphereStager::s_DescribeDeviceStruct(&cursor);
    EXPECT_EQ(description.data() + 14, cursor);
    EXPECT_EQ(112u, stager.DeviceSize(nullptr));
    // size is still 0 on the way in and the record is written all the same, so 0 does not count as
    // too small; the 64 used further down does. On return it holds the bytes written.
    stager.StageH2D(nullptr, buffer.data(), size);
    EXPECT_EQ(112u, size);
    // Copies the bytes out because a field in a byte buffer need not be aligned for a double.
    auto at = [&](int32_t offset) {
        double v;
        std::memcpy(&v, buffer.data() + offset, sizeof v);
        return v;
    };
    // Exact comparison is right here: the fields are copies, and the reciprocals come from the
    // same single division.
    EXPECT_EQ(s.GetRefractionCoefficient(), at(VuGP::SphereStager::s_oRefrC));
    EXPECT_EQ(s.RefractionCorrection(), at(VuGP::SphereStager::s_oRefrCorrectionMA));
    EXPECT_EQ(s.MA(), at(VuGP::SphereStager::s_oMA));
    EXPECT_EQ(s.ma(), at(VuGP::SphereStager::s_oma));
    EXPECT_EQ(s.e2(), at(VuGP::SphereStager::s_oe2));
    EXPECT_EQ(s.f(), at(VuGP::SphereStager::s_of));
    EXPECT_EQ(s.rpu(), at(VuGP::SphereStager::s_orpu));
    EXPECT_EQ(s.zmpu(), at(VuGP::SphereStager::s_ozmpu));
    EXPECT_EQ(1.0 / s.zmpu(), at(VuGP::SphereStager::s_o1_zmpu));
    EXPECT_EQ(1.0 / s.MA(), at(VuGP::SphereStager::s_o1_MA));
    EXPECT_EQ(1.0 / s.ma(), at(VuGP::SphereStager::s_o1_ma));
    EXPECT_EQ(s.MA_ma_2(), at(VuGP::SphereStager::s_oMA_ma_2));
    EXPECT_EQ(0xAB, buffer[112]);  // nothing past the record

    // A buffer that says it is smaller than the record, and an offset past the record.
    size = 64;
    // A different marker byte, so the record staged before cannot be mistaken for a new write.
    std::fill(buffer.begin(), buffer.end(), 0xCD);
    stager.StageH2D(nullptr, buffer.data(), size);
    EXPECT_EQ(0u, size);
    // Byte 16 is where the lowest field would start. It sits within the first 64 bytes, so a
    // partial copy would show up here.
    EXPECT_EQ(0xCD, buffer[16]);
    description[2] = 108;  // the first offset: 108 + 8 > 112
    cursor = description.data();
    VuGP::SphereStager::s_DescribeDeviceStruct(&cursor);
    // size is 0 after the refusal above, a value that was accepted earlier, so this time the bad
    // offset alone causes the refusal.
    stager.StageH2D(nullptr, buffer.data(), size);
    EXPECT_EQ(0u, size);
    EXPECT_EQ(0xCD, buffer[16]);
    // Leave the process-wide description as it was at start.
    std::vector<int32_t> zeros(14, 0);
    cursor = zeros.data();
    VuGP::SphereStager::s_DescribeDeviceStruct(&cursor);
}

namespace {

// A DEM, its first block, and the points a call gives.
struct Dem {
    dalk::test::TestRaster raster;
    // The heights as generated, row by row from the top, for the whole raster and not for a block.
    std::vector<double> values;
    std::vector<uint8_t> valid;
    LONG width, height;
    // left and top are the outer corner of the first cell, so a cell centre lies half a cell
    // further in.
    double left, top, cell;
};

Dem MakeDem(int epsg, LONG width, LONG height, double left, double top, double cell) {
    Dem dem{{}, {}, {}, width, height, left, top, cell};
    std::mt19937 random(11);
    std::uniform_real_distribution<double> z(-50.0, 3000.0);
    for (LONG i = 0; i < width * height; ++i) {
        // Rounded to quarter units, which a 32-bit float holds exactly in this range, so storing
        // them in the raster loses nothing.
        dem.values.push_back(std::round(z(random) * 4) / 4);
        // One cell in 17 is invalid, beginning with index 3. As 17 does not divide the raster
        // width of 80, the gaps move sideways from row to row.
        dem.valid.push_back(i % 17 == 3 ? 0 : 1);
    }
    dem.raster = dalk::test::MakeMemRaster(PT_FLOAT, width, height, dem.values, dem.valid,
                                           dalk::test::RasterOptions()
                                               .Origin(left, top)
                                               .Cell(cell)
                                               .Srs(dalk::host::CreateSpatialReference(epsg)));
    return dem;
}

// x and y are the column and row of the block's first cell in the raster, w and h the block's
// size.
ComPtr<IPixelBlock> ReadBlock(IRaster* raster, LONG x, LONG y, LONG w, LONG h) {
    ComPtr<IPixelBlock> block;
    EXPECT_EQ(S_OK, raster->CreatePixelBlock(dalk::host::CreatePnt(w, h).Get(), &block));
    EXPECT_EQ(S_OK, raster->Read(dalk::host::CreatePnt(x, y).Get(), block.Get()));
    return block;
}

}  // namespace

TEST(GeocentricPoints, MatchProjWithinAMillimetre) {
    struct Case {
        int epsg;
        double left, top, cell;
        int threads;
    };
    // A UTM DEM split over threads (more than 4096 valid cells) and a geographic one.
    for (const Case c : {Case{32633, 400000.0, 5500000.0, 30.0, 4}, Case{32633, 400000.0, 5500000.0, 30.0, 1},
                         Case{4326, 10.0, 46.0, 0.001, 3}}) {
        const LONG w = 80, h = 70;
        Dem dem = MakeDem(c.epsg, w, h, c.left, c.top, c.cell);
        ASSERT_TRUE(dem.raster.raster);
        // The block ends exactly at the raster's edge, 5 + 75 = 80 and 3 + 67 = 70. Ignoring its
        // origin would shift the points by several cells.
        const LONG bx = 5, by = 3, bw = 75, bh = 67;  // an inner block: the origin matters
        auto block = ReadBlock(dem.raster.raster.Get(), bx, by, bw, bh);
        ComPtr<IRasterProps> props;
        ASSERT_EQ(S_OK, QueryTo(dem.raster.raster.Get(), &props));
        VuGP::Sphere sphere = SphereOf(c.epsg);
        // The 7 is neither the 0 of a fresh point nor the 1 of a written one, so a skipped cell
        // that had its flag reset would be noticed.
        const PointXYZ untouched{-1.0, -2.0, -3.0, 7};
        std::vector<std::vector<PointXYZ>> out(size_t(bh), std::vector<PointXYZ>(size_t(bw), untouched));
        const double factor = 0.5;
        ASSERT_EQ(S_OK, pixelBlock2GeocentricPoints(dalk::host::CreatePnt(bx, by).Get(), block.Get(), props.Get(),
                                                    sphere, factor, out, c.threads));
        ProjGeocentric proj(c.epsg);
        int written = 0;
        for (LONG r = 0; r < bh; ++r) {
            for (LONG col = 0; col < bw; ++col) {
                // out is indexed within the block, the reference data within the raster, so the
                // block's origin is added back.
                const size_t cell = size_t((r + by) * w + (col + bx));
                const PointXYZ& p = out[size_t(r)][size_t(col)];
                if (!dem.valid[cell]) {
                    EXPECT_EQ(untouched.x, p.x);
                    EXPECT_EQ(7, p.valid);
                    continue;
                }
                ++written;
                // The cell centre. In the UTM case the block's first cell lies at x = 400000 + 5.5
                // * 30 = 400165 and y = 5500000 - 3.5 * 30 = 5499895.
                const double x = c.left + (col + bx + 0.5) * c.cell, y = c.top - (r + by + 0.5) * c.cell;
                // The height is scaled by the factor before the transformation, so it acts on the
                // height alone and not on the finished point.
                const WKSPointZ ref = proj(x, y, float(dem.values[cell]) * factor);
                ASSERT_EQ(1, p.valid);
                EXPECT_NEAR(ref.X, p.x, 1e-3);
                EXPECT_NEAR(ref.Y, p.y, 1e-3);
                EXPECT_NEAR(ref.Z, p.z, 1e-3);
            }
        }
        // The block has 5025 cells, and enough of them are valid to pass the count above which the
        // work is divided. A smaller block would leave the threaded path untested.
        EXPECT_GT(written, 4096);
    }
}

TEST(GeocentricPoints, RefusesBadInputsWithoutWriting) {
    Dem dem = MakeDem(4326, 10, 8, 10.0, 46.0, 0.01);
    auto block = ReadBlock(dem.raster.raster.Get(), 0, 0, 10, 8);
    ComPtr<IRasterProps> props;
    QueryTo(dem.raster.raster.Get(), &props);
    VuGP::Sphere sphere = SphereOf(4326);
    auto origin = dalk::host::CreatePnt(0, 0);
    // One column short of the block's ten. The sizes must be checked before the first write, as
    // the zero flags below show.
    std::vector<std::vector<PointXYZ>> small(8, std::vector<PointXYZ>(9));
    EXPECT_EQ(E_INVALIDARG, pixelBlock2GeocentricPoints(origin.Get(), block.Get(), props.Get(), sphere, 1, small, 1));
    for (const auto& row : small)
        for (const auto& p : row) EXPECT_EQ(0, p.valid);
    std::vector<std::vector<PointXYZ>> out(8, std::vector<PointXYZ>(10));
    EXPECT_EQ(E_POINTER, pixelBlock2GeocentricPoints(nullptr, block.Get(), props.Get(), sphere, 1, out, 1));
    EXPECT_EQ(E_POINTER, pixelBlock2GeocentricPoints(origin.Get(), nullptr, props.Get(), sphere, 1, out, 1));
    // Pixel types beyond 64-bit float write nothing.
    auto complex = dalk::host::CreatePixelBlock(10, 8, PT_COMPLEX);
    ASSERT_TRUE(complex);
    EXPECT_EQ(E_INVALIDARG, pixelBlock2GeocentricPoints(origin.Get(), complex.Get(), props.Get(), sphere, 1, out, 1));
    // Covers the three refused calls above, which share this output.
    for (const auto& row : out)
        for (const auto& p : row) EXPECT_EQ(0, p.valid);
}

namespace {

// A projected system that records how the inverse projection was split.
class CountingProjection final : public dalk::host::detail::Object<ISpatialReference, IProjectedCoordinateSystem> {
public:
    HRESULT get_Name(BSTR* name) override { *name = nullptr; return S_OK; }
    HRESULT ExportToWkt(BSTR* wkt) override { *wkt = nullptr; return S_OK; }
    HRESULT IsSame(ISpatialReference*, VARIANT_BOOL* same) override { *same = VARIANT_FALSE; return S_OK; }
    HRESULT get_IsProjected(VARIANT_BOOL* p) override { *p = VARIANT_TRUE; return S_OK; }
    HRESULT ProjectExtent(IEnvelope*, IEnvelope**) override { return E_NOTIMPL; }
    HRESULT ProjectCellSize(ISpatialReference*, IEnvelope*, double*, double*) override { return E_NOTIMPL; }
    // Refused, so the conversion has to take the ellipsoid from the sphere it is given and not
    // from the projection.
    HRESULT get_GeographicCoordinateSystem(IGeographicCoordinateSystem**) override { return E_NOTIMPL; }
    HRESULT get_CoordinateUnit(IUnit**) override { return E_NOTIMPL; }
    // Runs on the conversion's worker threads at the same time, hence the lock. The order of the
    // recorded counts depends on scheduling.
    HRESULT Inverse(LONG count, WKSPoint* points) override {
        std::lock_guard<std::mutex> lock(m_lock);
        calls.push_back(count);
        // Degrees from the cell centres, so the conversion has something to read.
        for (LONG i = 0; i < count; ++i) points[i] = {points[i].X * 1e-4, points[i].Y * 1e-4};
        return S_OK;
    }
    // Read by the test without the lock, which holds because the conversion has returned by then.
    std::vector<LONG> calls;

private:
    std::mutex m_lock;
};

// Raster properties answering the frame of a block and the counting projection.
class FrameProps final : public dalk::host::detail::Object<IRasterProps> {
public:
    explicit FrameProps(ISpatialReference* sr) : m_sr(sr) {}
    // Width and height answer 0: the cell positions have to come from the extent and the cell
    // size.
    HRESULT get_Width(LONG* v) override { *v = 0; return S_OK; }
    HRESULT put_Width(LONG) override { return E_NOTIMPL; }
    HRESULT get_Height(LONG* v) override { *v = 0; return S_OK; }
    HRESULT put_Height(LONG) override { return E_NOTIMPL; }
    HRESULT get_PixelType(rstPixelType* t) override { *t = PT_UCHAR; return S_OK; }
    HRESULT put_PixelType(rstPixelType) override { return E_NOTIMPL; }
    HRESULT get_NoDataValue(VARIANT*) override { return E_NOTIMPL; }
    HRESULT put_NoDataValue(VARIANT) override { return E_NOTIMPL; }
    // Detach passes the reference on to the caller, who has to release it.
    HRESULT get_MeanCellSize(IPnt** cell) override { *cell = dalk::host::CreatePnt(1, 1).Detach(); return S_OK; }
    HRESULT get_IsInteger(VARIANT_BOOL* v) override { *v = VARIANT_TRUE; return S_OK; }
    HRESULT get_SpatialReference(ISpatialReference** sr) override { return dalk::host::detail::ReturnInterface(m_sr.Get(), sr); }
    HRESULT put_SpatialReference(ISpatialReference*) override { return E_NOTIMPL; }
    // Larger than the 100 by 100 block. With the top at 1000 and cells of 1, the scaled
    // coordinates stay at or below about 0.1 degrees.
    HRESULT get_Extent(IEnvelope** e) override { *e = dalk::host::CreateEnvelope(0, 0, 1000, 1000).Detach(); return S_OK; }
    HRESULT put_Extent(IEnvelope*) override { return E_NOTIMPL; }

private:
    // Holds a reference, so the projection lives at least as long as these properties.
    ComPtr<ISpatialReference> m_sr;
};

}  // namespace

TEST(GeocentricPoints, InverseProjectionSharesByValidCells) {
    struct Case {
        LONG validCells;
        int threads;
        // The sizes of the expected Inverse calls in ascending order, to match the sorted record.
        std::vector<LONG> calls;
    };
    // Up to 4096 valid cells go in one call however many threads are offered. Above that each
    // thread takes the whole quotient and one takes the remainder too: 4097 / 3 is 1365 with 2
    // left over, so 1365, 1365 and 1367. A thread count of 0 works like 1.
    const std::vector<Case> cases = {{4096, 8, {4096}},          {4097, 3, {1365, 1365, 1367}},
                                     {4097, 1, {4097}},          {4097, 0, {4097}},
                                     {5000, 2, {2500, 2500}},    {9001, 4, {2250, 2250, 2250, 2251}}};
    VuGP::Sphere sphere = SphereOf(4326);
    for (const Case& c : cases) {
        const LONG w = 100, h = 100;
        auto block = dalk::host::CreatePixelBlock(w, h, PT_UCHAR);
        ComPtr<IPixelBlock3> block3;
        QueryTo(block.Get(), &block3);
        // Valid cells scattered over the block: every other one, then the rest invalid.
        std::vector<uint8_t> mask(size_t((w * h + 7) / 8), 0);
        LONG marked = 0;
        // Cells below 2 * valid - 10000 are marked one after another, then every second one. For
        // 9001 that is cells 0 to 8001, which makes 8002, and then 999 more up to cell 9998. For
        // 5000 or fewer the steps are 2 from the start. Shares cut by position instead of by valid
        // cells would come out unequal.
        for (LONG i = 0; i < w * h && marked < c.validCells; i += (i < 2 * c.validCells - w * h ? 1 : 2), ++marked)
            mask[size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
        ASSERT_EQ(c.validCells, marked);
        SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, ULONG(mask.size()));
        std::memcpy(array->pvData, mask.data(), mask.size());
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_ARRAY | VT_UI1;
        // The variant now owns the array, so the VariantClear below frees it and nothing else may.
        v.parray = array;
        ASSERT_EQ(S_OK, block3->put_NoDataMask(0, v));
        VariantClear(&v);
        // The plain pointer is kept to read the counts afterwards. Attach takes over the first
        // reference, and sr keeps the object alive to the end of the loop body.
        auto* projection = new CountingProjection();
        auto sr = ComPtr<ISpatialReference>::Attach(projection);
        auto props = ComPtr<IRasterProps>::Attach(new FrameProps(sr.Get()));
        std::vector<std::vector<PointXYZ>> out(static_cast<size_t>(h), std::vector<PointXYZ>(static_cast<size_t>(w)));
        ASSERT_EQ(S_OK, pixelBlock2GeocentricPoints(dalk::host::CreatePnt(0, 0).Get(), block.Get(), props.Get(), sphere,
                                                    1.0, out, c.threads));
        auto calls = projection->calls;
        // Threads finish in varying order, so only the sizes can be compared.
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(c.calls, calls) << c.validCells << " cells, " << c.threads << " threads";
        LONG written = 0;
        // Fresh points start with a flag of 0 and written ones hold 1, so the sum is the number of
        // cells written.
        for (const auto& row : out)
            for (const auto& p : row) written += p.valid;
        EXPECT_EQ(c.validCells, written);
    }
}

TEST(GeocentricPoints, SameBitsAsOgrInverseThenTheConversionOverAnyThreadSplit) {
    const LONG w = 80, h = 70, bx = 5, by = 3, bw = 75, bh = 67;
    Dem dem = MakeDem(32633, w, h, 400000.0, 5500000.0, 30.0);
    ASSERT_TRUE(dem.raster.raster);
    auto block = ReadBlock(dem.raster.raster.Get(), bx, by, bw, bh);
    ComPtr<IRasterProps> props;
    ASSERT_EQ(S_OK, QueryTo(dem.raster.raster.Get(), &props));
    VuGP::Sphere sphere = SphereOf(32633);
    // The reference inverse goes through OGR, one point at a time.
    OGRSpatialReference utm;
    utm.importFromEPSG(32633);
    utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // The geographic system of the same datum, so the reference is a pure inverse projection with
    // no datum shift.
    std::unique_ptr<OGRSpatialReference> geographic(utm.CloneGeogCS());
    geographic->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> inverse(OGRCreateCoordinateTransformation(&utm, geographic.get()));
    ASSERT_TRUE(inverse);
    const double factor = 0.25;
    // The same reference serves each thread count, so a result that depended on where the block is
    // cut would fail for one of them.
    for (int threads : {1, 3, 8}) {
        std::vector<std::vector<PointXYZ>> out(static_cast<size_t>(bh), std::vector<PointXYZ>(static_cast<size_t>(bw)));
        ASSERT_EQ(S_OK, pixelBlock2GeocentricPoints(dalk::host::CreatePnt(bx, by).Get(), block.Get(), props.Get(),
                                                    sphere, factor, out, threads));
        int written = 0;
        for (LONG r = 0; r < bh; ++r)
            for (LONG col = 0; col < bw; ++col) {
                const size_t cell = size_t((r + by) * w + (col + bx));
                const PointXYZ& p = out[size_t(r)][size_t(col)];
                if (!dem.valid[cell]) {
                    EXPECT_EQ(0, p.valid);
                    continue;
                }
                ++written;
                // The variables start as easting and northing and are turned into longitude and
                // latitude in place, in degrees.
                double lon = 400000.0 + (col + bx + 0.5) * 30.0, lat = 5500000.0 - (r + by + 0.5) * 30.0;
                ASSERT_TRUE(inverse->Transform(1, &lon, &lat));
                WKSPointZ ref;
                // Takes latitude before longitude, both in radians; rpu supplies the factor from
                // degrees.
                zq_curv_to_cart(sphere.MA(), sphere.e2(), sphere.rpu() * lat, sphere.rpu() * lon,
                                double(float(dem.values[cell])) * factor, &ref.X, &ref.Y, &ref.Z);
                ASSERT_EQ(1, p.valid);
                // Compares bytes, so even a difference in the last bit fails. This is much
                // stricter than the millimetre allowed against PROJ above.
                ASSERT_EQ(0, std::memcmp(&ref.X, &p.x, sizeof(double)) | std::memcmp(&ref.Y, &p.y, sizeof(double)) |
                                 std::memcmp(&ref.Z, &p.z, sizeof(double)))
                    << threads << " threads, cell " << col << " " << r;
            }
        EXPECT_GT(written, 4096) << "the split path must run";
    }
}

TEST(GeocentricPoints, ReadsEveryPixelTypeAsItsOwnValues) {
    struct Case {
        rstPixelType type;
        std::vector<double> values;  // cycled over the cells; none is the type's NoData
    };
    // The values would change under a wrong signedness or width: 200 read as a signed byte is -56,
    // 40000 as a signed 16-bit number is -25536, and 3000000000 as a signed 32-bit number is
    // -1294967296. The fractions in the last two types catch a detour through integers.
    const std::vector<Case> cases = {
        {PT_U4, {0, 7, 14}},
        {PT_UCHAR, {0, 1, 200, 254}},
        {PT_CHAR, {-127, -1, 0, 127}},
        {PT_USHORT, {0, 40000, 65534}},
        {PT_SHORT, {-32767, -5, 32767}},
        {PT_ULONG, {0, 3000000000.0, 4294967294.0}},
        {PT_LONG, {-2147483647.0, -12, 2147483647.0}},
        {PT_FLOAT, {-431.25, 0.5, 8848.75}},
        {PT_DOUBLE, {-1e-3, 1234.56789012345, 5e6}},
    };
    const LONG w = 9, h = 7;
    ProjGeocentric proj(4326);
    for (const Case& c : cases) {
        std::vector<double> values;
        std::vector<uint8_t> valid;
        for (LONG i = 0; i < w * h; ++i) {
            values.push_back(c.values[size_t(i) % c.values.size()]);
            // One cell in five is invalid, which is out of step with the three or four cycled
            // values, so no value falls solely on skipped cells.
            valid.push_back(i % 5 == 2 ? 0 : 1);
        }
        auto raster = dalk::test::MakeMemRaster(
            c.type, w, h, values, valid,
            dalk::test::RasterOptions().Origin(10.0, 46.0).Cell(0.01).Srs(dalk::host::CreateSpatialReference(4326)));
        ASSERT_TRUE(raster.raster) << c.type;
        auto block = ReadBlock(raster.raster.Get(), 0, 0, w, h);
        ComPtr<IRasterProps> props;
        ASSERT_EQ(S_OK, QueryTo(raster.raster.Get(), &props));
        const PointXYZ untouched{1.0, 2.0, 3.0, 9};
        std::vector<std::vector<PointXYZ>> out(size_t(h), std::vector<PointXYZ>(size_t(w), untouched));
        ASSERT_EQ(S_OK, pixelBlock2GeocentricPoints(dalk::host::CreatePnt(0, 0).Get(), block.Get(), props.Get(),
                                                    SphereOf(4326), 1.0, out, 2));
        for (LONG r = 0; r < h; ++r)
            for (LONG col = 0; col < w; ++col) {
                const size_t cell = size_t(r * w + col);
                const PointXYZ& p = out[size_t(r)][size_t(col)];
                if (!valid[cell]) {
                    EXPECT_EQ(9, p.valid) << c.type;
                    EXPECT_EQ(1.0, p.x) << c.type;
                    continue;
                }
                // In a geographic system the position needs no inverse projection, so a mismatch
                // here points to how the height was read.
                const WKSPointZ ref = proj(10.0 + (col + 0.5) * 0.01, 46.0 - (r + 0.5) * 0.01, values[cell]);
                ASSERT_EQ(1, p.valid) << c.type;
                // A millimetre, or the spacing of doubles at heights of billions of metres.
                const double tolerance = std::max(1e-3, std::fabs(values[cell]) * 1e-12);
                EXPECT_NEAR(ref.X, p.x, tolerance) << c.type << " value " << values[cell];
                EXPECT_NEAR(ref.Y, p.y, tolerance) << c.type << " value " << values[cell];
                EXPECT_NEAR(ref.Z, p.z, tolerance) << c.type << " value " << values[cell];
            }
    }
}

TEST(GeocentricPoints, CellsTheProjectionCannotInvertKeepTheirPoints) {
    // An orthographic raster wider than the visible disk: its corners have no inverse.
    const std::string definition = "+proj=ortho +lat_0=45 +lon_0=10 +ellps=WGS84 +units=m +no_defs";
    const LONG w = 80, h = 70;
    // The raster spans 16000 by 14000 km around the projection centre, while the visible disk has
    // a radius of about 6378 km. A corner lies some 10600 km out, well beyond it.
    const double left = -8e6, top = 7e6, cell = 2e5;
    std::vector<double> values(size_t(w * h), 100.0);
    auto raster = dalk::test::MakeMemRaster(
        PT_FLOAT, w, h, values, {},
        dalk::test::RasterOptions().Origin(left, top).Cell(cell).Srs(dalk::host::CreateSpatialReferenceFromText(definition)));
    ASSERT_TRUE(raster.raster);
    auto block = ReadBlock(raster.raster.Get(), 0, 0, w, h);
    ComPtr<IRasterProps> props;
    ASSERT_EQ(S_OK, QueryTo(raster.raster.Get(), &props));
    ComPtr<ISpatialReference> sr;
    ASSERT_EQ(S_OK, props->get_SpatialReference(&sr));
    VuGP::Sphere sphere;
    // Built from the raster's own system, since this one comes from a definition text and has no
    // EPSG code to give SphereOf.
    ASSERT_EQ(S_OK, sphere.Init(sr.Get(), 1.0));
    OGRSpatialReference ortho, ecef;
    ortho.SetFromUserInput(definition.c_str());
    ecef.importFromEPSG(4978);
    ortho.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    ecef.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> toEcef(OGRCreateCoordinateTransformation(&ortho, &ecef));
    ASSERT_TRUE(toEcef);
    for (int threads : {1, 4}) {
        const PointXYZ untouched{-1.0, -1.0, -1.0, 5};
        std::vector<std::vector<PointXYZ>> out(size_t(h), std::vector<PointXYZ>(size_t(w), untouched));
        // S_FALSE reports that some points were left out. It still counts as success in COM, so a
        // caller that tests with SUCCEEDED alone will not notice the gaps.
        ASSERT_EQ(S_FALSE, pixelBlock2GeocentricPoints(dalk::host::CreatePnt(0, 0).Get(), block.Get(), props.Get(),
                                                       sphere, 1.0, out, threads));
        int inside = 0, outside = 0;
        for (LONG r = 0; r < h; ++r)
            for (LONG col = 0; col < w; ++col) {
                double x = left + (col + 0.5) * cell, y = top - (r + 0.5) * cell, z = 100.0;
                int ok = 0;
                // The per-point flag is what matters here: a point beyond the disk is an expected
                // failure, so the return value is not checked.
                toEcef->Transform(1, &x, &y, &z, &ok);
                const PointXYZ& p = out[size_t(r)][size_t(col)];
                if (!ok) {
                    ++outside;
                    // A cell without an inverse is treated like an invalid one: its flag and
                    // coordinates stay as the caller set them.
                    EXPECT_EQ(5, p.valid) << col << " " << r;
                    EXPECT_EQ(-1.0, p.x);
                    continue;
                }
                ++inside;
                ASSERT_EQ(1, p.valid) << col << " " << r;
                EXPECT_NEAR(x, p.x, 1e-3);
                EXPECT_NEAR(y, p.y, 1e-3);
                EXPECT_NEAR(z, p.z, 1e-3);
            }
        // Both counts are checked so that neither branch of the loop can pass by never running.
        // The disk covers a little over half of the raster.
        EXPECT_GT(inside, 1000);
        EXPECT_GT(outside, 1000);  // all 5600 cells are valid: the split path runs
    }
}
