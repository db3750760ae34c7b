// Class identifiers of the host's classes. Every one is registered in the process class
// registry when libdalkplatform loads, so YbCreateInstance / CoCreateInstance make them.
#pragma once

#include "platform/com/types.h"

namespace dalk::host {

inline constexpr CLSID CLSID_Point = dalk::ParseGuid("{064087E4-09B9-4892-A893-FCA89BB171D1}");
inline constexpr CLSID CLSID_Point2 = dalk::ParseGuid("{1F1A2725-6B9D-44A5-B75E-9E4CD9B9F90A}");  // same class
inline constexpr CLSID CLSID_PixelBlock = dalk::ParseGuid("{AB1B6868-B08C-443A-B7EF-F6B2FDEC434C}");
inline constexpr CLSID CLSID_RasterCursor = dalk::ParseGuid("{887501B1-42D0-45D5-8234-E220482803AD}");
inline constexpr CLSID CLSID_Envelope = dalk::ParseGuid("{30707212-52D5-11D0-A8F2-00608C85EDE5}");
inline constexpr CLSID CLSID_UnknownCoordinateSystem = dalk::ParseGuid("{B286C06B-0879-11D2-AACA-00C04FA33C20}");
// An empty raster (no dataset until bands are added).
inline constexpr CLSID CLSID_Raster = dalk::ParseGuid("{EDF73EFF-8ABF-4FFA-9A97-54778281ED3B}");
// A raster description (IRasterInfo), empty until set.
inline constexpr CLSID CLSID_RasterInfo = dalk::ParseGuid("{4F1E5FCA-2334-4280-B109-17B3CAF9290E}");
inline constexpr CLSID CLSID_RasterStatistics = dalk::ParseGuid("{8446EB83-3251-4F20-8B79-1D5421E39D4A}");
inline constexpr CLSID CLSID_RasterHistogram = dalk::ParseGuid("{B01293EA-88D0-4E7D-AF82-A0B10BAC9B33}");
inline constexpr CLSID CLSID_StatsHistogram = dalk::ParseGuid("{BA3027C1-49CA-4788-8B5A-3A6B387DE78C}");
inline constexpr CLSID CLSID_HistogramCalculator = dalk::ParseGuid("{B6195CBE-DFC1-4797-A4E2-E9DDD408D323}");
inline constexpr CLSID CLSID_HistogramSettings = dalk::ParseGuid("{E218975B-E6A0-4EEC-9716-06C10ED2359F}");
inline constexpr CLSID CLSID_ValueCountTable = dalk::ParseGuid("{9C81F1C7-792B-467E-AC80-069E4FDF4DEF}");
// A raster band that opens itself on a dataset path and forwards to that dataset's band.
inline constexpr CLSID CLSID_InnerRasterBand = dalk::ParseGuid("{0DE74EDC-C8F3-401C-891C-4BB25CD3422B}");
inline constexpr CLSID CLSID_RasterAnalysisEnvironment = dalk::ParseGuid("{3549C4F9-F9C2-11D3-9F64-00C04F8ED1D7}");
inline constexpr CLSID CLSID_RasterAnalysisEnvironment2 = dalk::ParseGuid("{3297E9D0-93A1-11D2-9F33-00C04F8ED1D7}");
inline constexpr CLSID CLSID_NumberFormat = dalk::ParseGuid("{7E4F4719-8E54-11D2-AAD8-000000000000}");
inline constexpr CLSID CLSID_PropertySet = dalk::ParseGuid("{588E5A11-D09B-11D1-AA7C-00C04FA33A15}");
inline constexpr CLSID CLSID_SettingsComponent = dalk::ParseGuid("{60E78F43-CBD3-4F46-8AD3-408A2D270080}");
inline constexpr CLSID CLSID_MessageLookup = dalk::ParseGuid("{E1A80771-862A-494B-8AED-6D9125F5AFAC}");
inline constexpr CLSID CLSID_TrackCancel = dalk::ParseGuid("{08C58100-B7D1-4208-B92E-4B753855919E}");
inline constexpr CLSID CLSID_StepProgressor = dalk::ParseGuid("{0B38D683-047E-42A2-B65C-CEEB3AF7B81E}");
// Workspace factories: the folder of GeoTIFFs (two CLSIDs, one class that reports the
// CLSID it was made as) and the in-memory workspace.
inline constexpr CLSID CLSID_FileSystemWorkspaceFactory = dalk::ParseGuid("{1D887452-D9F2-11D1-AA81-00C04FA33A15}");
inline constexpr CLSID CLSID_RasterWorkspaceFactory = dalk::ParseGuid("{4C91D963-3390-11D2-8D25-0000F8780535}");
inline constexpr CLSID CLSID_InMemoryWorkspaceFactory = dalk::ParseGuid("{7F2BC55C-B902-43D0-A566-AA47EA9FDA2C}");

}  // namespace dalk::host
