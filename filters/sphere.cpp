// The earth sphere model and its device record.
#include "filters/sphere.h"

#include "platform/misc/zq.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace VuGP {
namespace {

// The angle between two unit vectors comes from acos while their dot product lies strictly between
// -0.9 and 0.9, about 25.8 to 154.2 degrees, and from the chord length outside that range.
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kSmallAngleSwitch = 0.9;

WKSPointZ Minus(const WKSPointZ& a, const WKSPointZ& b) { return {a.X - b.X, a.Y - b.Y, a.Z - b.Z}; }
double Dot(const WKSPointZ& a, const WKSPointZ& b) { return a.X * b.X + a.Y * b.Y + a.Z * b.Z; }
WKSPointZ Cross(const WKSPointZ& a, const WKSPointZ& b) {
    return {a.Y * b.Z - a.Z * b.Y, a.Z * b.X - a.X * b.Z, a.X * b.Y - a.Y * b.X};
}
// v / |v|; every component NaN when |v| is not above 0.
WKSPointZ Unit(const WKSPointZ& v) {
    const double length = v.Norm(2);
    // The negated test sends a NaN length down this branch too. The NaN components then carry
    // through the dot product and the angle functions, so a degenerate direction shows up as a NaN
    // angle.
    if (!(length > 0.0)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan, nan};
    }
    return {v.X / length, v.Y / length, v.Z / length};
}
// acos(c) away from +-1, the chord form near it.
double AngleBetweenUnits(const WKSPointZ& from, const WKSPointZ& to) {
    const double c = Dot(from, to);
    if (std::fabs(c) < kSmallAngleSwitch) return std::acos(c);
    // A chord between unit vectors has length 2 sin(angle / 2), which this inverts. Equal vectors
    // give chord 0 and angle 0; opposite ones give chord 2 and angle pi.
    return 2.0 * std::asin(0.5 * Minus(to, from).Norm(2));
}

HRESULT UnitFactor(IUnit* unit, double* factor) {
    // A getter may report success yet hand back no unit; that becomes an error here instead of a
    // call through null.
    if (!unit) return E_FAIL;
    return unit->get_MetersPerUnit(factor);
}

}  // namespace

// All values are gathered in locals, and the planar factor is stored only after the other overload
// has succeeded, so a failure at any step leaves the previous model whole.
HRESULT Sphere::Init(ISpatialReference* sr, double heightFactor) {
    if (!sr) return E_POINTER;
    double planarMetersPerUnit = 1.0;
    ComPtr<IProjectedCoordinateSystem> projected;
    ComPtr<IGeographicCoordinateSystem> geographic;
    QueryTo(sr, &projected);
    QueryTo(sr, &geographic);
    HRESULT hr = S_OK;
    if (projected) {
        // For a projected system the angles must be those of its own base system, so that one
        // replaces whatever the direct query returned.
        geographic.Reset();
        if (FAILED(hr = projected->get_GeographicCoordinateSystem(&geographic))) return hr;
        ComPtr<IUnit> linear;
        if (FAILED(hr = projected->get_CoordinateUnit(&linear)) ||
            FAILED(hr = UnitFactor(linear.Get(), &planarMetersPerUnit)))
            return FAILED(hr) ? hr : E_FAIL;
    }
    if (!geographic) return E_INVALIDARG;
    ComPtr<IUnit> angular;
    double radiansPerUnit = 0.0;
    if (FAILED(hr = geographic->get_CoordinateUnit(&angular)) || FAILED(hr = UnitFactor(angular.Get(), &radiansPerUnit)))
        return hr;
    // The caller's factor stands unless every step to the vertical unit succeeds. With
    // heightFactor 1 and a vertical unit of 0.3048 meters, the result is 0.3048.
    double zMetersPerUnit = heightFactor;
    ComPtr<ISpatialReferenceZUnit> vertical;
    if (SUCCEEDED(QueryTo(sr, &vertical)) && vertical) {
        ComPtr<IUnit> zUnit;
        double factor = 0.0;
        if (SUCCEEDED(vertical->get_ZCoordinateUnit(&zUnit)) && zUnit && SUCCEEDED(zUnit->get_MetersPerUnit(&factor)))
            zMetersPerUnit = factor;
    }
    if (FAILED(hr = Init(zMetersPerUnit, radiansPerUnit, geographic.Get()))) return hr;
    m_planarMetersPerUnit = planarMetersPerUnit;
    return S_OK;
}

// Does not touch m_planarMetersPerUnit, which therefore stays NaN on a sphere set up only through
// this overload.
HRESULT Sphere::Init(double zMetersPerUnit, double radiansPerUnit, IGeographicCoordinateSystem* gcs) {
    if (!gcs) return E_POINTER;
    ComPtr<IDatum> datum;
    ComPtr<ISpheroid> spheroid;
    HRESULT hr = gcs->get_Datum(&datum);
    if (FAILED(hr) || !datum) return FAILED(hr) ? hr : E_FAIL;
    hr = datum->get_Spheroid(&spheroid);
    if (FAILED(hr) || !spheroid) return FAILED(hr) ? hr : E_FAIL;
    double f = 0.0, a = 0.0, b = 0.0;
    if (FAILED(hr = spheroid->get_Flattening(&f)) || FAILED(hr = spheroid->get_SemiMajorAxis(&a)) ||
        FAILED(hr = spheroid->get_SemiMinorAxis(&b)))
        return hr;
    // Members change only from here on, once every getter has succeeded.
    m_gcs = ComPtr<IGeographicCoordinateSystem>(gcs);
    m_rpu = radiansPerUnit;
    m_zmpu = zMetersPerUnit;
    m_f = f;
    m_MA = a;
    m_ma = b;
    // Squared eccentricity from the flattening: f = 0.5 gives 0.75, which matches 1 - (b / a)^2
    // with b / a = 0.5. The axis ratio m_MA_ma_2 below would then be 4, that is 1 / (1 - e2).
    m_e2 = (2.0 - f) * f;
    m_1_MA = 1.0 / m_MA;
    m_1_ma = 1.0 / m_ma;
    m_1_zmpu = 1.0 / m_zmpu;
    m_MA_ma_2 = m_MA * m_MA / (m_ma * m_ma);
    return S_OK;
}

void Sphere::SetRefractionCoefficient(double k) {
    // Negative values and NaN fail this test as well, so they switch refraction off. For k = 0.13
    // the correction comes out as 0.065.
    if (k > 0.0001) {
        m_refractionCoefficient = k;
        m_refractionCorrection = 1.0 / (2.0 / k);
    } else {
        m_refractionCoefficient = 0.0;
        m_refractionCorrection = 0.0;
    }
}

double Sphere::GetRefractionOffsetFromDistance(double distance) const {
    return distance * distance * m_refractionCorrection * m_MA;
}

// The tangent stands for distance over radius, so scaling by m_MA makes the result a length. With
// tan = 0.01, k = 0.13 and a radius of 6378000 the offset is about 41.5. It is 0 while refraction
// is off.
double Sphere::GetRefractionOffsetFromAngle(double angle) const {
    const double t = std::tan(angle);
    return t * t * m_refractionCorrection * m_MA;
}

double Sphere::GetHorizonDistance(double observerHeight) const {
    if (observerHeight <= 0.0) return 0.0;
    // The effective radius MA / (1 - k) grows without bound as k reaches 1.
    if (m_refractionCoefficient >= 1.0) return std::numeric_limits<double>::infinity();
    // The height must be in the unit of m_MA. For a radius of 6378000 and height 2 this gives
    // about 5051 with k = 0, and about 5415 with k = 0.13, because refraction flattens the
    // effective earth.
    return std::sqrt(2.0 * (m_MA / (1.0 - m_refractionCoefficient)) * observerHeight);
}

WKSPointZ Sphere::ToGeocentric(double x, double y, double height) const {
    WKSPointZ out;
    // The engine call takes latitude before longitude, both in radians, hence y ahead of x. The
    // height goes through unscaled: m_zmpu is not applied, so callers convert it first.
    zq_curv_to_cart(m_MA, m_e2, m_rpu * y, m_rpu * x, height, &out.X, &out.Y, &out.Z);
    return out;
}

// The first point is the center and the other four are its neighbors. The result averages the
// straight-line distances at height 0: 10, 10, 12 and 12 give 11.
double Sphere::MeanCellSizeFromPoints(const WKSPoint points[5]) const {
    const WKSPointZ p0 = ToGeocentric(points[0].X, points[0].Y, 0.0);
    double sum = 0.0;
    for (int i = 1; i <= 4; ++i) sum += Minus(ToGeocentric(points[i].X, points[i].Y, 0.0), p0).Norm(2);
    return 0.25 * sum;
}

// Latitude comes first in the parameters, unlike ToGeocentric. The steps are in the system's
// angular unit, and the result is the mean of one step north-south and one east-west.
double Sphere::MeanCellSizeAtPoint(double y, double x, double xStep, double yStep) const {
    const WKSPointZ p0 = ToGeocentric(x, y, 0.0);
    const WKSPointZ p1 = ToGeocentric(x, y + yStep, 0.0);
    const WKSPointZ p2 = ToGeocentric(x + xStep, y, 0.0);
    return 0.5 * (Minus(p1, p0).Norm(2) + Minus(p2, p0).Norm(2));
}

double Sphere::s_RobustSmallAngle(const WKSPointZ& a, const WKSPointZ& b) {
    return 2.0 * std::asin(0.5 * Minus(b, a).Norm(2));
}

// Both arguments must already have length 1; nothing is normalized here, and the chord form
// depends on it as much as acos does.
double Sphere::s_RobustAngle(const WKSPointZ& a, const WKSPointZ& b) {
    const double c = Dot(a, b);
    if (std::fabs(c) < kSmallAngleSwitch) return std::acos(c);
    return s_RobustSmallAngle(a, b);
}

// Elevation of b seen from a, with n the unit vertical at a: pi/2 along n, 0 at right angles to
// it, negative below. Coinciding points give NaN.
double Sphere::s_ConstructLocalVerticalAngle(const WKSPointZ& a, const WKSPointZ& n, const WKSPointZ& b) {
    const WKSPointZ u = Unit(Minus(b, a));
    return kHalfPi - AngleBetweenUnits(u, n);
}

// Measured from the downward direction -n, so it runs from 0 straight down through pi/2 at the
// horizontal to pi straight up.
double Sphere::s_ConstructGeocentricVerticalAngle(const WKSPointZ& a, const WKSPointZ& n, const WKSPointZ& b) {
    const WKSPointZ u = Unit(Minus(b, a));
    const WKSPointZ m{-n.X, -n.Y, -n.Z};
    return AngleBetweenUnits(u, m);
}

double Sphere::s_ConstructAzimuth(const WKSPointZ& a, const WKSPointZ& n, const WKSPointZ& b) {
    const WKSPointZ z{0.0, 0.0, 1.0};
    // This is a crossed with the z axis, the normal of the meridian plane through a; v is the
    // normal of the plane through a and b. The angle between the normals is the unsigned azimuth.
    // It is NaN when a lies on the z axis or b lies along a.
    const WKSPointZ u = Unit({a.Y, -a.X, 0.0});
    const WKSPointZ v = Unit(Cross(a, b));
    // Rounding can carry the dot product of two unit vectors just past +-1.
    double theta = std::acos(std::clamp(Dot(u, v), -1.0, 1.0));
    const WKSPointZ w = Unit(Minus(z, a));
    // acos cannot tell east from west, so the sign of s decides. For a = n = (1, 0, 0), a target
    // toward +Y keeps pi/2, and one toward -Y becomes -pi/2 and then 3 pi/2.
    const double s = Dot(n, Cross(Minus(b, a), w));
    if (s < 0) theta = -theta;
    if (theta < 0) theta += kTwoPi;
    return theta;
}

// ---- stager ---------------------------------------------------------------------------------

uint64_t SphereStager::s_sizeof_clSphere = 0;
// Byte offsets into the device record. They are static, so a new description applies to every
// stager at once.
int32_t SphereStager::s_oRefrC = 0;
int32_t SphereStager::s_oRefrCorrectionMA = 0;
int32_t SphereStager::s_oMA = 0;
int32_t SphereStager::s_oma = 0;
int32_t SphereStager::s_oe2 = 0;
int32_t SphereStager::s_of = 0;
int32_t SphereStager::s_orpu = 0;
int32_t SphereStager::s_ozmpu = 0;
int32_t SphereStager::s_o1_zmpu = 0;
int32_t SphereStager::s_o1_MA = 0;
int32_t SphereStager::s_o1_ma = 0;
int32_t SphereStager::s_oMA_ma_2 = 0;

void SphereStager::s_DescribeDeviceStruct(const int32_t** cursor) {
    if (!cursor || !*cursor) return;
    const int32_t*& at = *cursor;
    ++at;  // the description's own tag
    s_sizeof_clSphere = static_cast<uint64_t>(static_cast<int64_t>(*at++));
    // The list order is the order of the incoming integers and must match the sender's; swapping
    // two entries would put values in the wrong fields without any error.
    for (int32_t* offset : {&s_oRefrC, &s_oRefrCorrectionMA, &s_oMA, &s_oma, &s_oe2, &s_of, &s_orpu, &s_ozmpu,
                            &s_o1_zmpu, &s_o1_MA, &s_o1_ma, &s_oMA_ma_2})
        *offset = *at++;
}

bool SphereStager::s_DescriptionFits() {
    if (s_sizeof_clSphere == 0) return false;
    for (int32_t offset : {s_oRefrC, s_oRefrCorrectionMA, s_oMA, s_oma, s_oe2, s_of, s_orpu, s_ozmpu, s_o1_zmpu,
                           s_o1_MA, s_o1_ma, s_oMA_ma_2})
        if (offset < 0 || static_cast<uint64_t>(offset) + sizeof(double) > s_sizeof_clSphere) return false;
    return true;
}

uint64_t SphereStager::DeviceSize(std::shared_ptr<Vu::GPU::IContext>) { return s_sizeof_clSphere; }

void SphereStager::StageH2D(std::shared_ptr<Vu::GPU::IContext>, void* hostBuffer, uint64_t& size) {
    // size on entry, when not 0, is the room in the buffer.
    if (!m_sphere || !hostBuffer || !s_DescriptionFits() || (size != 0 && size < s_sizeof_clSphere)) {
        size = 0;
        return;
    }
    auto* bytes = static_cast<unsigned char*>(hostBuffer);
    // Copying bytes avoids any need for the described offsets to be aligned for a double.
    auto put = [bytes](int32_t offset, double value) { std::memcpy(bytes + offset, &value, sizeof value); };
    // The stager keeps only a pointer, so the sphere must still exist here, and the values staged
    // are those it holds now, not those at SetSphere.
    const Sphere& s = *m_sphere;
    put(s_oRefrC, s.GetRefractionCoefficient());
    put(s_oMA, s.MA());
    put(s_oma, s.ma());
    put(s_oe2, s.e2());
    put(s_of, s.f());
    put(s_orpu, s.rpu());
    put(s_ozmpu, s.zmpu());
    put(s_o1_zmpu, s.inv_zmpu());
    put(s_o1_MA, 1.0 / s.MA());
    put(s_o1_ma, 1.0 / s.ma());
    put(s_oRefrCorrectionMA, s.RefractionCorrection());
    put(s_oMA_ma_2, s.MA_ma_2());
    size = s_sizeof_clSphere;
}

// The record is input only for the device, so nothing is read back, and the buffer and size stay
// as they were.
void SphereStager::StageD2H(std::shared_ptr<Vu::GPU::IContext>, void*, uint64_t&) {}

}  // namespace VuGP
