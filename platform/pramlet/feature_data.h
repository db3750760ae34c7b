// Utility-library helpers over feature classes for the feature conversions of the grid
// object and the band: what a feature class is stored as, the kinds of its fields, and the
// parts and points of a shape as the legacy shape fill takes them.
#pragma once

#include "platform/host/table/feature.h"
#include "platform/host/table/table.h"

#include <cstdint>
#include <string>

// Non-zero for a feature class or table stored as a shapefile (or its dBASE part).
int GEOUTIL_IsShapeFile(IUnknown* dataset);
// Sets *isInteger when the shapefile stores the named field as an integer.
HRESULT GEOUTIL_IsShapefileFCIntegerField(IUnknown* featureClass, const std::wstring& fieldName, int* isInteger);
// Sets *isShape when `field` is the shape field of the feature class; *table is the
// feature class as a table.
HRESULT GRID_IsShapeField(IFeatureClass* featureClass, IField* field, ITable** table, int* isShape);
// Non-zero when the features carry z or m values.
int GRID_FeatureClassHasZorM(IUnknown* featureClass);
// Non-zero when two spatial references are compatible: the same, or either unknown.
int GEOUTIL_IsSpatialRefCompatiable(ISpatialReference* a, ISpatialReference* b);
// The file path of a feature class stored in files (the shapefile's .shp).
HRESULT GEOUTIL_GetFeatureClassPath(IUnknown* featureClass, std::wstring& path);
// Non-zero when the legacy engine reads the text: printable 7-bit characters only.
int GEOUTIL_IsStringValidLanguageForGridEngine(const std::string& text);

// The parts and points of a shape: its type name ("POINT", "MULTIPOINT", "POLYLINE",
// "POLYGON"), the start of each part, and x, y (interleaved) and z or m of each point.
// The arrays are allocated with malloc and belong to the caller (free). A null or empty
// shape, or one of another kind, is E_FAIL with nothing allocated.
HRESULT GRID_GetPartsAndPoints(IGeometry* shape, std::string& typeName, int32_t* partCount, int32_t** parts,
                               int32_t* pointCount, double** xy, double** zm);
