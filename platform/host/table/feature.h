// Feature classes, features and their shapes. A feature class is an OGRLayer with a
// geometry (a shapefile or an OGR Memory layer) and answers ITable as well; its shapes
// are OGR geometries behind the geometry interfaces below (point, multipoint, polyline,
// polygon, each with its point and part collections). Zonal characterization updates and
// copies features; the dataset converter rasterises them.
#pragma once

#include "platform/tolvek/wks.h"
#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/geometry.h"
#include "platform/host/table/table.h"

struct IRaster;

enum dalkGeometryType : int32_t {
    dalkGeometryNull = 0,
    dalkGeometryPoint = 1,
    dalkGeometryMultipoint = 2,
    dalkGeometryPolyline = 3,
    dalkGeometryPolygon = 4,
    dalkGeometryEnvelope = 5,
};

DALK_INTERFACE_(IGeometry, IUnknown, "{1B07790D-38C5-11D0-92D2-00805F7C28B0}") {
    virtual HRESULT get_GeometryType(LONG* type) = 0;                  // 3: dalkGeometryType
    virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;  // 4: S_FALSE and null if none
    virtual HRESULT putref_SpatialReference(ISpatialReference* sr) = 0;  // 5: assigns, no projection
    virtual HRESULT get_Dimension(LONG* dimension) = 0;                // 6: 0, 1 or 2
    virtual HRESULT get_IsEmpty(VARIANT_BOOL* empty) = 0;              // 7
    virtual HRESULT SetEmpty() = 0;                                    // 8
    virtual HRESULT QueryEnvelope(IEnvelope* envelope) = 0;            // 9
    virtual HRESULT get_Envelope(IEnvelope** envelope) = 0;            // 10
    // 11: projects in place to sr; E_FAIL when either system is unknown or OGR cannot
    // transform the coordinates (the shape is then unchanged).
    virtual HRESULT Project(ISpatialReference* sr) = 0;
};

DALK_INTERFACE_(IPoint, IGeometry, "{1B077915-38C5-11D0-92D2-00805F7C28B0}") {
    DALK_RESERVED_SLOTS(12, 14)
    virtual HRESULT QueryCoords(double* x, double* y) = 0;             // 15
    virtual HRESULT PutCoords(double x, double y) = 0;                 // 16
    virtual HRESULT get_X(double* x) = 0;                              // 17
    virtual HRESULT put_X(double x) = 0;                               // 18
    virtual HRESULT get_Y(double* y) = 0;                              // 19
    virtual HRESULT put_Y(double y) = 0;                               // 20
    virtual HRESULT get_Z(double* z) = 0;                              // 21: NaN when not Z aware
    virtual HRESULT put_Z(double z) = 0;                               // 22
    virtual HRESULT get_M(double* m) = 0;                              // 23: NaN when not M aware
    virtual HRESULT put_M(double m) = 0;                               // 24
};


// The vertices of a multipoint, polyline or polygon, across all its parts.
DALK_INTERFACE_(IPointCollection, IUnknown, "{DE08A214-4FC2-11D1-834E-0000F8775BE9}") {
    virtual HRESULT get_PointCount(LONG* count) = 0;                   // 3
    virtual HRESULT get_Point(LONG index, IPoint** point) = 0;         // 4: a copy
    // 5: to the last part (a new part when there is none); before/after are not supported
    // and must be null or missing.
    virtual HRESULT AddPoint(IPoint* point, VARIANT* before, VARIANT* after) = 0;
    virtual HRESULT UpdatePoint(LONG index, IPoint* point) = 0;        // 6
    DALK_RESERVED_SLOTS(7, 14)
    virtual HRESULT AddWKSPoints(LONG count, const WKSPoint* points) = 0;   // 15
    virtual HRESULT QueryWKSPoints(LONG index, LONG count, WKSPoint* points) = 0;  // 16
    DALK_RESERVED_SLOTS(17, 21)
    virtual HRESULT QueryPoint(LONG index, IPoint* point) = 0;         // 22: copies into point
};

// The parts of a polyline (paths) or polygon (rings), each as a geometry holding one part.
DALK_INTERFACE_(IGeometryCollection, IUnknown, "{C801565E-99CA-11D0-82F7-0000F8034032}") {
    virtual HRESULT get_GeometryCount(LONG* count) = 0;                // 3
    virtual HRESULT get_Geometry(LONG index, IGeometry** part) = 0;    // 4: a copy of that part
    // 5: appends the parts of `part` (a polyline for a polyline, a polygon for a polygon).
    virtual HRESULT AddGeometry(IGeometry* part, VARIANT* before, VARIANT* after) = 0;
};

DALK_INTERFACE_(IPolyline, IGeometry, "{F2485894-4CBD-11D1-834E-0000F8775BE9}") {
    virtual HRESULT get_Length(double* length) = 0;                    // 12
    virtual HRESULT SimplifyNetwork() = 0;                             // 13: drops vertices that repeat the one before
};
DALK_INTERFACE_(IPolygon, IGeometry, "{5AF81EB6-5616-49A0-B0A6-E265803E4BD2}") {
    virtual HRESULT get_ExteriorRingCount(LONG* count) = 0;            // 12
};
DALK_INTERFACE_(IMultipoint, IGeometry, "{032277B2-5704-11D1-8352-0000F8775BE9}") {};

DALK_INTERFACE_(IArea, IUnknown, "{6039E192-4CC8-11D1-834E-0000F8775BE9}") {
    virtual HRESULT get_Area(double* area) = 0;                        // 3
};
DALK_INTERFACE_(IZAware, IUnknown, "{EFEEB8B3-DC23-11D2-9F2E-00C04F6BDF0D}") {
    virtual HRESULT get_ZAware(VARIANT_BOOL* aware) = 0;               // 3
    virtual HRESULT put_ZAware(VARIANT_BOOL aware) = 0;                // 4
    virtual HRESULT get_ZSimple(VARIANT_BOOL* simple) = 0;             // 5: no NaN z
};
DALK_INTERFACE_(IMAware, IUnknown, "{52C59396-D744-11D2-9F34-00C04F6BDF06}") {
    virtual HRESULT get_MAware(VARIANT_BOOL* aware) = 0;               // 3
    virtual HRESULT put_MAware(VARIANT_BOOL aware) = 0;                // 4
    virtual HRESULT get_MSimple(VARIANT_BOOL* simple) = 0;             // 5: no NaN m
};
// A two-vertex segment shape (class shape type 13). OGR layers hold none, so no host
// shape answers it; readers of line sources ask for it by that shape type.
DALK_INTERFACE_(ISegment, IUnknown, "{FEA4C71C-C5AE-11D0-8307-0000F8034032}") {
    DALK_RESERVED_SLOTS(3, 16)
    virtual HRESULT QueryFromPoint(IPoint* point) = 0;                 // 17: first vertex into point
    virtual HRESULT QueryToPoint(IPoint* point) = 0;                   // 18: second vertex into point
};

// Validity of a shape as OGR judges it (simple features rules).
DALK_INTERFACE_(IShapeValidity, IUnknown, "{C90EE28C-01AF-11D4-9F6C-00C04F6BDD7F}") {
    virtual HRESULT get_IsValid(VARIANT_BOOL* valid) = 0;              // 3
};

DALK_INTERFACE_(IFeatureBuffer, IRowBuffer, "{D4803EE9-79F4-11D0-97FC-0080C7F79481}") {
    virtual HRESULT get_Shape(IGeometry** shape) = 0;                  // 6: S_FALSE and null if none
    virtual HRESULT putref_Shape(IGeometry* shape) = 0;                // 7: keeps a copy
};

DALK_INTERFACE_(IFeature, IRow, "{7C4A3E10-3B5D-4E8A-A1C2-52B1D0F0A603}") {
    DALK_RESERVED_SLOTS(11, 11)
    virtual HRESULT get_ShapeCopy(IGeometry** shape) = 0;              // 12
    virtual HRESULT get_Shape(IGeometry** shape) = 0;                  // 13: a copy as well (shapes are values)
    virtual HRESULT putref_Shape(IGeometry* shape) = 0;                // 14
    virtual HRESULT get_Extent(IEnvelope** extent) = 0;                // 15
};

DALK_INTERFACE_(IFeatureCursor, IUnknown, "{D4803EF8-79F4-11D0-97FC-0080C7F79481}") {
    virtual HRESULT FindField(BSTR name, LONG* index) = 0;             // 3
    virtual HRESULT get_Fields(IFields** fields) = 0;                  // 4
    virtual HRESULT NextFeature(IFeature** feature) = 0;               // 5: S_FALSE and null at the end
    virtual HRESULT UpdateFeature(IFeature* feature) = 0;              // 6
    virtual HRESULT DeleteFeature() = 0;                               // 7
    virtual HRESULT InsertFeature(IFeatureBuffer* buffer, VARIANT* oid) = 0;  // 8
    virtual HRESULT Flush() = 0;                                       // 9
};

DALK_INTERFACE_(IFeatureClass, IUnknown, "{D4803EE6-79F4-11D0-97FC-0080C7F79481}") {
    virtual HRESULT FindField(BSTR name, LONG* index) = 0;             // 3
    virtual HRESULT get_Fields(IFields** fields) = 0;                  // 4
    DALK_RESERVED_SLOTS(5, 5)
    virtual HRESULT AddField(IField* field) = 0;                       // 6
    virtual HRESULT DeleteField(IField* field) = 0;                    // 7
    DALK_RESERVED_SLOTS(8, 9)
    virtual HRESULT get_HasOID(VARIANT_BOOL* has) = 0;                 // 10
    virtual HRESULT get_OIDFieldName(BSTR* name) = 0;                  // 11
    DALK_RESERVED_SLOTS(12, 18)
    virtual HRESULT get_ShapeType(LONG* type) = 0;                     // 19: dalkGeometryType
    DALK_RESERVED_SLOTS(20, 20)
    virtual HRESULT get_ShapeFieldName(BSTR* name) = 0;                // 21
    virtual HRESULT get_AreaField(IField** field) = 0;                 // 22: S_FALSE and null if none
    virtual HRESULT get_LengthField(IField** field) = 0;               // 23: S_FALSE and null if none
    DALK_RESERVED_SLOTS(24, 25)
    virtual HRESULT GetFeature(LONGLONG oid, IFeature** feature) = 0;  // 26
    DALK_RESERVED_SLOTS(27, 28)
    virtual HRESULT CreateFeatureBuffer(IFeatureBuffer** buffer) = 0;  // 29
    virtual HRESULT FeatureCount(IQueryFilter* filter, LONGLONG* count) = 0;  // 30
    virtual HRESULT Search(IQueryFilter* filter, VARIANT_BOOL recycling, IFeatureCursor** cursor) = 0;  // 31
    virtual HRESULT Update(IQueryFilter* filter, VARIANT_BOOL recycling, IFeatureCursor** cursor) = 0;  // 32
    virtual HRESULT Insert(VARIANT_BOOL useBuffering, IFeatureCursor** cursor) = 0;  // 33
};

// Zone features with the field that names the zones (null: the object id).
DALK_INTERFACE_(IGeoDataDescriptor, IUnknown, "{18BDBEC1-C45C-11D3-9F5E-00C04F8ED1D7}") {
    virtual HRESULT get_GeoDataset(IGeoDataset** dataset) = 0;         // 3
    virtual HRESULT get_QueryFilter(IQueryFilter** filter) = 0;        // 4: S_FALSE and null if none
    virtual HRESULT get_SelectionSet(ISelectionSet** selection) = 0;   // 5: S_FALSE and null if none
    virtual HRESULT get_Field(IField** field) = 0;                     // 6: S_FALSE and null if none
};

// Zones given by a raster and a field of its attribute table. The same object answers
// IGeoDataDescriptor (its field) and IGeoDataset (the raster's extent and reference).
DALK_INTERFACE_(IRasterDescriptor, IUnknown, "{296E7F60-D1C8-11D2-9F3C-00C04F8ED1D7}") {
    DALK_RESERVED_SLOTS(3, 3)
    virtual HRESULT get_QueryFilter(IQueryFilter** filter) = 0;        // 4: S_FALSE and null if none
    virtual HRESULT get_SelectionSet(ISelectionSet** selection) = 0;   // 5: S_FALSE and null if none
    DALK_RESERVED_SLOTS(6, 8)
    virtual HRESULT get_Raster(IRaster** raster) = 0;                  // 9
};
