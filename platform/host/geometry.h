// Points, envelopes and spatial references of the host, and the dataset-level geometry
// interfaces (IGeoDataset, IClone). Block origins and sizes travel as IPnt: X is the column
// (or width), Y the row (or height). Used by every raster caller of the library.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"

DALK_INTERFACE_(IPnt, IUnknown, "{55614793-3490-11D3-A627-0008C7D3AF56}") {
    virtual HRESULT get_X(double* x) = 0;            // 3
    virtual HRESULT put_X(double x) = 0;             // 4
    virtual HRESULT get_Y(double* y) = 0;            // 5
    virtual HRESULT put_Y(double y) = 0;             // 6
    virtual HRESULT SetCoords(double x, double y) = 0;  // 7
};

DALK_INTERFACE_(IClone, IUnknown, "{9BFF8AEB-E415-11D0-943C-080009EEBECB}") {
    virtual HRESULT Clone(IClone** copy) = 0;        // 3
    virtual HRESULT Assign(IClone* source) = 0;      // 4
    virtual HRESULT IsEqual(IClone* other, VARIANT_BOOL* equal) = 0;  // 5
    // 6: the same COM object; only the composite raster answers it.
    virtual HRESULT IsIdentical(IClone*, VARIANT_BOOL* identical) { if (identical) *identical = VARIANT_FALSE; return E_NOTIMPL; }
};

struct IEnvelope;

// A coordinate system over OGRSpatialReference. The unknown coordinate system answers
// IUnknownCoordinateSystem as well; callers test for it by QueryInterface.
DALK_INTERFACE_(ISpatialReference, IUnknown, "{4434D680-F4DA-11D1-BCA6-0000F875BCCE}") {
    virtual HRESULT get_Name(BSTR* name) = 0;        // 3
    virtual HRESULT ExportToWkt(BSTR* wkt) = 0;      // 4: empty for the unknown system
    virtual HRESULT IsSame(ISpatialReference* other, VARIANT_BOOL* same) = 0;  // 5
    virtual HRESULT get_IsProjected(VARIANT_BOOL* projected) = 0;  // 6
    // 7: the envelope in this system's coordinates (densified edges); E_FAIL when either
    // system is unknown or the transformation fails.
    virtual HRESULT ProjectExtent(IEnvelope* extent, IEnvelope** projected) = 0;
    // 8: a cell size (x, y) of `from` projected to this system at the centre of `area`
    // (given in `from`); S_FALSE when there is no value.
    virtual HRESULT ProjectCellSize(ISpatialReference* from, IEnvelope* area, double* cellX, double* cellY) = 0;
};

DALK_INTERFACE_(IUnknownCoordinateSystem, IUnknown, "{B6EA1E3B-15E5-11D2-AACD-00C04FA33C20}") {
    virtual HRESULT get_IsUnknown(VARIANT_BOOL* unknown) = 0;
};

// Slots follow the host's envelope; the ones no caller uses are reserved.
DALK_INTERFACE_(IEnvelope, IUnknown, "{1B077914-38C5-11D0-92D2-00805F7C28B0}") {
    virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;   // 3
    DALK_RESERVED_SLOTS(4, 4)
    virtual HRESULT get_IsEmpty(VARIANT_BOOL* empty) = 0;               // 5
    virtual HRESULT putref_SpatialReference(ISpatialReference* sr) = 0; // 6
    virtual HRESULT SetEmpty() = 0;                                     // 7
    DALK_RESERVED_SLOTS(8, 14)
    virtual HRESULT get_Width(double* width) = 0;                       // 15
    virtual HRESULT put_Width(double width) = 0;                        // 16
    virtual HRESULT get_Height(double* height) = 0;                     // 17
    virtual HRESULT put_Height(double height) = 0;                      // 18
    DALK_RESERVED_SLOTS(19, 28)
    virtual HRESULT get_XMin(double* v) = 0;                            // 29
    virtual HRESULT put_XMin(double v) = 0;                             // 30
    virtual HRESULT get_YMin(double* v) = 0;                            // 31
    virtual HRESULT put_YMin(double v) = 0;                             // 32
    virtual HRESULT get_XMax(double* v) = 0;                            // 33
    virtual HRESULT put_XMax(double v) = 0;                             // 34
    virtual HRESULT get_YMax(double* v) = 0;                            // 35
    virtual HRESULT put_YMax(double v) = 0;                             // 36
    DALK_RESERVED_SLOTS(37, 56)
    virtual HRESULT PutCoords(double xMin, double yMin, double xMax, double yMax) = 0;          // 57
    virtual HRESULT QueryCoords(double* xMin, double* yMin, double* xMax, double* yMax) = 0;   // 58
};

DALK_INTERFACE_(IGeoDataset, IUnknown, "{34C20004-4D3C-11D0-92D8-00805F7C28B0}") {
    virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;  // 3
    virtual HRESULT get_Extent(IEnvelope** extent) = 0;                // 4
};

// The schema edit of a geodataset: its spatial reference replaced in place (the cells stay).
DALK_INTERFACE_(IGeoDatasetSchemaEdit, IUnknown, "{6B267C02-28CC-11D3-9F67-00C04F6BDF0C}") {
    virtual HRESULT get_CanAlterSpatialReference(VARIANT_BOOL* can) = 0;   // 3
    virtual HRESULT AlterSpatialReference(ISpatialReference* sr) = 0;      // 4: E_ACCESSDENIED read-only
};

DALK_INTERFACE_(IGeoDataset2, IGeoDataset, "{8FEFCCB6-9519-4700-9E01-3450106A11A4}") {
    virtual HRESULT get_GeodataXform(IUnknown** xform) = 0;                // 5
    virtual HRESULT get_NativeSpatialReference(ISpatialReference** sr) = 0;  // 6
    virtual HRESULT get_NativeExtent(IEnvelope** extent) = 0;              // 7
};
