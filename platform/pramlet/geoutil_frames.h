// Utility-library helpers for analysis frames: spatial-reference validity, extent union and
// intersection, cell sizes projected between spatial references, and the tests the
// composite raster and the conversion helper make of their operands (defined bands, empty
// rasters, native formats, whether an operand must be written before use, shared workspace
// factories).
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/host.h"

#include <string>

// A spatial reference that is set and is not the unknown coordinate system.
bool GEOUTIL_IsValidSpatialReference(ISpatialReference* sr);
// New envelopes; an intersection of disjoint extents comes back empty (not valid).
HRESULT GEOUTIL_UnionExtents(IEnvelope* a, IEnvelope* b, IEnvelope** out, LONG flag);
HRESULT GEOUTIL_IntersectExtents(IEnvelope* a, IEnvelope* b, IEnvelope** out, LONG flag);
// A cell size of `from` projected into `to` at the centre of `area` (an envelope in
// `from`). S_FALSE with no value when the systems cannot be related there. The method
// (1 = centre of the area) is kept for the host's other methods.
HRESULT GEOUTIL_ProjectCellSize(LONG method, IUnknown* area, ISpatialReference* from, double cellSize,
                                ISpatialReference* to, double* projected, ISpatialReference** outSr);
// A grid object or band with a dataset behind it (state 1 or 4).
bool GEOUTIL_IsDefinedBand(IUnknown* item);
// Null, or a raster with no bands or no cells.
bool GEOUTIL_IsEmptyRaster(IUnknown* geoDataset);
// The native output format: "GRID" (compared without regard to case).
LONG GEOUTIL_IsDalkRasterFormat(const std::wstring& format);
// The format name of a dataset, raster or band: "GRID" for an extensionless GeoTIFF (the
// native grid), else the dataset's own format.
HRESULT GEOUTIL_GetFormatName(IUnknown* geoDataset, std::wstring& format);
// Whether an operand must be converted into `format` in `sr` before the engine reads it.
HRESULT GEOUTIL_NeedCallSaveAs(IUnknown* geoDataset, const std::wstring& format, ISpatialReference* sr, bool* need);
// The workspace of a dataset, raster or band (null and S_FALSE when there is none).
HRESULT GEOUTIL_GetWorkspace(IUnknown* geoDataset, IWorkspace** workspace);
bool GEOUTIL_HasSameWorkspaceFactory(IWorkspace* a, IWorkspace* b);
// Band `index` of a raster, dataset or band as a raster of its own.
HRESULT GEOUTIL_GetNthBandAsRaster(IUnknown* geoDataset, LONG index, IRaster** raster, bool flag);
