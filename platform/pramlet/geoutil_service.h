// Utility-library helpers behind the statistics-histogram object and the geo-analysis
// service: extent and spatial-reference tests, extent projection, unique tokens, settings
// taken from a raster, temporary analysis outputs, dataset creation, GPU block sizes, and
// the raster core's pixel-type names.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/host.h"

#include <string>

// Same corners within a millionth of the larger side.
bool GEOUTIL_IsSameExtent(IEnvelope* a, IEnvelope* b);
// a covers b (edges may touch; the same millionth of tolerance).
bool GEOUTIL_IsExtent1Contains2(IEnvelope* a, IEnvelope* b);
// Statistics gathered in one system hold in the other: the same system, or either unknown.
bool GEOUTIL_IsRasterSpatialRefCompatiable(ISpatialReference* a, ISpatialReference* b);
// prefix + a process-unique number + suffix.
HRESULT GEOUTIL_CreateSimpleUniqueToken(const wchar_t* prefix, const wchar_t* suffix, BSTR* token);
// The envelope in sr (its own system taken from the envelope); E_FAIL when either system
// is unknown or no transformation exists.
HRESULT GEOUTIL_ProjectExtent(IEnvelope* extent, ISpatialReference* sr, IEnvelope** projected);
// The environment takes the dataset's extent, cell size and spatial reference (as
// specified).
HRESULT GEOUTIL_MatchSettingsToRasterProps(IGeoDataset* geoDataset, IRasterAnalysisEnvironment* environment);
// The environment's output workspace as a raster workspace and a new unique name in it.
HRESULT GEOUTIL_CreateTempAnalysisOutput(IRasterAnalysisEnvironment* environment, IRasterWorkspace** workspace,
                                         BSTR* name);
// A dataset in the workspace over the environment's extent at its cell size.
HRESULT GEOUTIL_CreateRasterDataset(IWorkspace* workspace, const wchar_t* name, LONG bandCount, rstPixelType type,
                                    VARIANT noData, LONG reserved1, LONG reserved2,
                                    IRasterAnalysisEnvironment* environment, IRasterDataset** dataset, bool flag1,
                                    bool flag2);
// A block size for GPU work of `bytes` budget: the CPU rule with the memory share as the
// fraction; messages may be null.
HRESULT GEOUTIL_GetDefaultPBSizeGPU(IRawBlocks* blocks, uint64_t bytes, double fraction, LONG layers,
                                    IUnknown* messages, LONG* rows, LONG* columns, bool square);

// The raster core's pixel-type names ("U1" ... "F64"); E_INVALIDARG for an unknown one.
HRESULT ConvertXMLStringToPixelType(const wchar_t* text, rstPixelType* type);
HRESULT ConvertPixelTypeToXMLString(rstPixelType type, std::wstring& text);
