// Coordinate-system facets of the host's spatial references: a projected system with its
// geographic system, linear unit and inverse projection; a geographic system with its
// datum, spheroid and angular unit; the vertical unit of a system that has one. The earth
// sphere model and the geocentric points of a pixel block read them. Methods keep the
// host's order; the comments give each one's position.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/geometry.h"
#include "platform/tolvek/wks.h"

DALK_INTERFACE_(IUnit, IUnknown, "{7C4A3E10-3B5D-4E8A-A1C2-52B1D0F0A701}") {
    virtual HRESULT get_Name(BSTR* name) = 0;                          // 1
    virtual HRESULT get_MetersPerUnit(double* factor) = 0;             // 7: meters or radians per unit
};

DALK_INTERFACE_(ISpheroid, IUnknown, "{7C4A3E10-3B5D-4E8A-A1C2-52B1D0F0A702}") {
    virtual HRESULT get_Name(BSTR* name) = 0;                          // 1
    virtual HRESULT get_SemiMajorAxis(double* axis) = 0;               // 6
    virtual HRESULT get_SemiMinorAxis(double* axis) = 0;               // 7
    virtual HRESULT get_Flattening(double* flattening) = 0;            // 8: 0 for a sphere
};

DALK_INTERFACE_(IDatum, IUnknown, "{7C4A3E10-3B5D-4E8A-A1C2-52B1D0F0A703}") {
    virtual HRESULT get_Name(BSTR* name) = 0;                          // 1
    virtual HRESULT get_Spheroid(ISpheroid** spheroid) = 0;            // 6
};

DALK_INTERFACE_(IGeographicCoordinateSystem, IUnknown, "{40870D80-1DD2-11B2-BF4C-08002022F573}") {
    virtual HRESULT get_Datum(IDatum** datum) = 0;                     // 29
    virtual HRESULT get_CoordinateUnit(IUnit** angularUnit) = 0;       // 31: radians per unit
};

DALK_INTERFACE_(IProjectedCoordinateSystem, IUnknown, "{F94E4C00-1DD1-11B2-BF4E-08002022F573}") {
    virtual HRESULT get_GeographicCoordinateSystem(IGeographicCoordinateSystem** gcs) = 0;  // 29
    virtual HRESULT get_CoordinateUnit(IUnit** linearUnit) = 0;        // 32: meters per unit
    // 34: (x, y) to (longitude, latitude) in the geographic system's angular unit, in
    // place. Safe from several threads at once on disjoint arrays: each call takes a
    // transformation of the system's pool for itself alone. A point that cannot be
    // inverted becomes NaN and the call answers S_FALSE; E_FAIL when no transformation
    // exists (nothing changes then).
    virtual HRESULT Inverse(LONG count, WKSPoint* points) = 0;
};

// Answered by every host system; the unit is null (S_FALSE) when the system has no
// vertical part.
DALK_INTERFACE_(ISpatialReferenceZUnit, IUnknown, "{3267D410-F5D9-11D3-9F69-00C04F6BDD7F}") {
    virtual HRESULT get_ZCoordinateUnit(IUnit** unit) = 0;             // 25
};

namespace dalk::host {
ComPtr<IUnit> CreateUnit(const wchar_t* name, double factor);
ComPtr<IDatum> CreateDatum(const wchar_t* name, const wchar_t* spheroidName, double semiMajor, double semiMinor,
                           double flattening);
}  // namespace dalk::host
