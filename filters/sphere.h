// VuGP::Sphere: the earth model of the GPU-capable visibility functions: a geographic
// system's spheroid with the unit factors that turn raster coordinates into angles and
// heights, an atmospheric refraction coefficient, and the geometry they need (angles
// between geocentric directions, azimuth, horizon distance, refraction offset, mean ground
// cell size). VuGP::SphereStager copies a sphere into the record layout a GPU program
// expects, at offsets the GPU side describes once per process (s_DescribeDeviceStruct).
// pixelBlock2GeocentricPoints reads the spheroid values directly.
//
// Geodetic to geocentric goes through the projection engine's zq_curv_to_cart. Small
// angles use the chord form 2 asin(|b - a| / 2), which keeps precision where acos of a
// dot product near 1 loses it.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/coordinate_system.h"
#include "platform/pramlet/gpu_platform.h"
#include "platform/tolvek/wks.h"

#include <cmath>
#include <cstdint>
#include <memory>

namespace VuGP {

class Sphere {
public:
    Sphere() = default;
    Sphere(const Sphere&) = default;
    Sphere(Sphere&& other) noexcept = default;
    Sphere& operator=(const Sphere&) = default;
    Sphere& operator=(Sphere&&) noexcept = default;
    ~Sphere() = default;

    // From a geographic or projected spatial reference; heightFactor is the meters per cell
    // value unit unless the system has a vertical unit. E_POINTER for null, E_INVALIDARG for
    // a system that is neither geographic nor projected (the model is unchanged then).
    HRESULT Init(ISpatialReference* sr, double heightFactor);
    HRESULT Init(double zMetersPerUnit, double radiansPerUnit, IGeographicCoordinateSystem* gcs);

    // k > 0.0001 counts; the correction is k / 2. Anything else switches refraction off.
    void SetRefractionCoefficient(double k);
    double GetRefractionCoefficient() const { return m_refractionCoefficient; }
    double AverageRadius() const { return (m_MA + m_ma) * 0.5; }
    double GetRefractionOffsetFromDistance(double distance) const;
    double GetRefractionOffsetFromAngle(double angle) const;
    // 0 for h <= 0. With k >= 1 light bends as much as the earth does: no horizon
    // (infinity).
    double GetHorizonDistance(double observerHeight) const;
    double MeanCellSizeFromPoints(const WKSPoint points[5]) const;
    double MeanCellSizeAtPoint(double y, double x, double xStep, double yStep) const;

    static double s_RobustAngle(const WKSPointZ& a, const WKSPointZ& b);
    static double s_ConstructLocalVerticalAngle(const WKSPointZ& a, const WKSPointZ& n, const WKSPointZ& b);
    static double s_ConstructGeocentricVerticalAngle(const WKSPointZ& a, const WKSPointZ& n, const WKSPointZ& b);
    static double s_ConstructAzimuth(const WKSPointZ& a, const WKSPointZ& n, const WKSPointZ& b);

    // Geodetic (x = longitude, y = latitude in the system's angular unit, height in meters
    // of the spheroid's unit) to geocentric.
    WKSPointZ ToGeocentric(double x, double y, double height) const;

    const ComPtr<IGeographicCoordinateSystem>& GeographicCoordinateSystem() const { return m_gcs; }
    double RefractionCorrection() const { return m_refractionCorrection; }
    double MA() const { return m_MA; }
    double ma() const { return m_ma; }
    double e2() const { return m_e2; }
    double f() const { return m_f; }
    double rpu() const { return m_rpu; }
    double zmpu() const { return m_zmpu; }
    double inv_zmpu() const { return m_1_zmpu; }
    double PlanarMetersPerUnit() const { return m_planarMetersPerUnit; }
    double inv_MA() const { return m_1_MA; }
    double inv_ma() const { return m_1_ma; }
    double MA_ma_2() const { return m_MA_ma_2; }

private:
    static double s_RobustSmallAngle(const WKSPointZ& a, const WKSPointZ& b);

    ComPtr<IGeographicCoordinateSystem> m_gcs;
    double m_refractionCoefficient = 0.0;
    double m_refractionCorrection = 0.0;
    double m_MA = 0.0;
    double m_ma = 0.0;
    double m_e2 = 0.0;
    double m_f = 0.0;
    double m_rpu = 0.0;
    double m_zmpu = 0.0;
    double m_1_zmpu = 0.0;
    double m_planarMetersPerUnit = std::nan("");
    double m_1_MA = 0.0;
    double m_1_ma = 0.0;
    double m_MA_ma_2 = 0.0;
};

class SphereStager : public Vu::GPU::IStager {
public:
    SphereStager() = default;
    SphereStager(const SphereStager&) = default;
    SphereStager& operator=(const SphereStager&) = default;

    void SetSphere(const Sphere* sphere) { m_sphere = sphere; }

    // Skips one integer, then reads the record size and the twelve offsets; the cursor is
    // left fourteen integers on.
    static void s_DescribeDeviceStruct(const int32_t** cursor);

    uint64_t DeviceSize(std::shared_ptr<Vu::GPU::IContext> context) override;
    // Writes the record into hostBuffer and sets size to the record size. Nothing is
    // written, and size is 0, until a description is set whose offsets all fit the record,
    // or while no sphere is set.
    void StageH2D(std::shared_ptr<Vu::GPU::IContext> context, void* hostBuffer, uint64_t& size) override;
    void StageD2H(std::shared_ptr<Vu::GPU::IContext> context, void* hostBuffer, uint64_t& size) override;

    static uint64_t s_sizeof_clSphere;
    static int32_t s_oRefrC;
    static int32_t s_oRefrCorrectionMA;
    static int32_t s_oMA;
    static int32_t s_oma;
    static int32_t s_oe2;
    static int32_t s_of;
    static int32_t s_orpu;
    static int32_t s_ozmpu;
    static int32_t s_o1_zmpu;
    static int32_t s_o1_MA;
    static int32_t s_o1_ma;
    static int32_t s_oMA_ma_2;

private:
    static bool s_DescriptionFits();

    const Sphere* m_sphere = nullptr;
};

}  // namespace VuGP
