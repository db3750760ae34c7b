// The host's bulk-loading side of feature classes: edit sessions and write batches of a
// workspace, the load-only mode of a feature class, the geometry definition of a shape
// field, and the analysis support object that holds the spatial reference of the rasters
// a conversion reads. The library's output feature writer (callbacks/output_feature_writer)
// uses them around its inserts. The host's own stores write at once, so they answer none
// of the workspace and load interfaces; callers treat those as optional.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/geometry.h"
#include "platform/host/table/feature.h"

DALK_INTERFACE_(IWorkspaceEdit, IUnknown, "{F05D9BC1-D03C-11D1-887F-0000F877762D}") {
    virtual HRESULT StartEditing(VARIANT_BOOL withUndo) = 0;          // 3
    virtual HRESULT StopEditing(VARIANT_BOOL saveEdits) = 0;          // 4
};

// How many inserted features the workspace keeps before it writes them (0: its default).
DALK_INTERFACE_(IWorkspaceWriteBatch, IUnknown, "{6E45153F-DF82-11D1-AA82-00C04FA37585}") {
    virtual HRESULT put_BatchSize(LONG features) = 0;                 // 3
};

DALK_INTERFACE_(IFeatureClassLoad, IUnknown, "{C3BFF943-E069-11D1-AA82-00C04FA37585}") {
    virtual HRESULT put_LoadOnlyMode(VARIANT_BOOL on) = 0;            // 3
};

// Asked of a feature buffer beside IFeatureBuffer; nothing is called on it.
DALK_INTERFACE_(IFeatureBufferSource, IUnknown, "{10E6443F-FECB-11D3-9FA5-00C04F6BDF0C}") {};

DALK_INTERFACE_(IGeometryDef, IUnknown, "{2B6B8A4E-5C2E-4D7B-9E38-6C1F0D1A7320}") {
    virtual HRESULT get_GeometryType(LONG* type) = 0;                 // 3: dalkGeometryType
    virtual HRESULT get_HasZ(VARIANT_BOOL* hasZ) = 0;                 // 4
    virtual HRESULT get_HasM(VARIANT_BOOL* hasM) = 0;                 // 5
};

// The spatial reference of the rasters a raster-to-feature conversion reads, kept per
// thread by whoever starts the conversion; null when nobody set one.
DALK_INTERFACE_(IAnalysisSupport, IUnknown, "{09BF424C-93BC-4BE0-A3CD-0B2E61E0383E}") {
    virtual HRESULT get_InputSpatialReference(ISpatialReference** sr) = 0;     // 3: S_FALSE and null if none
    virtual HRESULT putref_InputSpatialReference(ISpatialReference* sr) = 0;   // 4
};

namespace dalk::host::table {

inline constexpr CLSID CLSID_AnalysisSupport = dalk::ParseGuid("{F0C2AA3E-B2F1-4208-9843-6A3C70A4680A}");

// The geometry definition of the shape field of a feature class: its geometry type and
// whether its shapes carry z and m. A class that answers IGeometryDef itself is asked
// directly; E_INVALIDARG for a table without shapes.
HRESULT GetShapeFieldGeometryDef(IFeatureClass* featureClass, IGeometryDef** definition);

}  // namespace dalk::host::table

// Shapes whose vertices carry a flag that asks for an adjustment before they are read, and
// the adjustment itself (two tolerances). The host's shapes answer neither.
DALK_INTERFACE_(IShapeFlag, IUnknown, "{B3FE6B20-4FC2-11D1-834E-0000F8775BE9}") {
    DALK_RESERVED_SLOTS(3, 20)
    virtual HRESULT get_Flag(VARIANT_BOOL* flag) = 0;                 // 21
};
DALK_INTERFACE_(IShapeAdjust, IUnknown, "{4AFF82E0-F984-11D1-BCA7-0000F875BCCE}") {
    DALK_RESERVED_SLOTS(3, 28)
    virtual HRESULT Adjust(double first, double second) = 0;          // 29
};

// The tolerances of a feature class, by code (code 3: the distance at which two vertices
// are one); the host's classes answer none.
DALK_INTERFACE_(IFeatureClassTolerances, IUnknown, "{D1E706BC-6EEE-11D4-9F55-00C04F79927C}") {
    virtual HRESULT get_Tolerance(LONG code, double* value) = 0;      // 3
    virtual HRESULT get_IsToleranceSet(LONG code, VARIANT_BOOL* set) = 0;  // 4
};
