// The C++ way into the host's tables and feature classes: workspaces over folders (dBASE
// tables and shapefiles), CSV folders and named OGR Memory stores, files opened directly,
// fields, filters, shapes from WKT and zone descriptors. Every class is also in the process
// class registry under the CLSIDs below, so YbCreateInstance works as well.
//
// Workspace factories report these class ids (the ones zonal statistics and the legacy
// callbacks tell workspace kinds apart by); workspace type (IWorkspace slot 8): 0 for
// folders, 1 for the in-memory store.
#pragma once

#include "platform/com/bstr.h"
#include "platform/host/dataset.h"
#include "platform/host/table/arrays.h"
#include "platform/host/table/converter.h"
#include "platform/host/table/feature.h"
#include "platform/host/table/table.h"

#include <string>

class OGRLayer;

namespace dalk::host::table {

inline constexpr CLSID CLSID_Field = dalk::ParseGuid("{F94F7534-9FDF-11D0-BEC7-00805F7C4268}");
inline constexpr CLSID CLSID_Fields = dalk::ParseGuid("{F94F7535-9FDF-11D0-BEC7-00805F7C4268}");
inline constexpr CLSID CLSID_QueryFilter = dalk::ParseGuid("{FDFEBD95-ED75-11D0-9A95-080009EC734B}");
inline constexpr CLSID CLSID_FIDSet = dalk::ParseGuid("{D79BDAF0-CAA8-11D2-B2BE-0000F878229E}");
inline constexpr CLSID CLSID_FieldChecker = dalk::ParseGuid("{84CF806B-3E95-11D2-AAE0-00C04FA33C20}");
inline constexpr CLSID CLSID_GeometryPoint = dalk::ParseGuid("{00A5CB41-52DA-11D0-A8F2-00608C85EDE5}");
inline constexpr CLSID CLSID_GeometryPolyline = dalk::ParseGuid("{30707210-52D5-11D0-A8F2-00608C85EDE5}");
// One part of a polyline; made as a polyline of that one part.
inline constexpr CLSID CLSID_GeometryPath = dalk::ParseGuid("{30707211-52D5-11D0-A8F2-00608C85EDE5}");
inline constexpr CLSID CLSID_GeometryPolygon = dalk::ParseGuid("{7C4A3E10-3B5D-4E8A-A1C2-52B1D0F0A611}");
inline constexpr CLSID CLSID_GeometryMultipoint = dalk::ParseGuid("{7C4A3E10-3B5D-4E8A-A1C2-52B1D0F0A612}");
// Folder of dBASE tables and shapefiles.
inline constexpr CLSID CLSID_ShapefileWorkspaceFactory = dalk::ParseGuid("{A06ADB96-D95C-11D1-AA81-00C04FA33A15}");
// Folder of CSV tables (with schema.ini "Format" when present).
inline constexpr CLSID CLSID_TextFileWorkspaceFactory = dalk::ParseGuid("{DEB394DD-6F72-4C2C-AB4D-4C4E04CBBF9F}");
// The name by which the grid object and the band reach the same text-file workspace factory.
inline constexpr CLSID CLSID_TextFileWorkspaceFactoryName = dalk::ParseGuid("{72CE59EC-0BE8-11D4-AE03-00C04FA33A15}");
// Reported by the in-memory feature workspaces (the class itself is registered by the
// raster side of the host).
inline constexpr CLSID CLSID_InMemoryFeatureWorkspaceFactory =
    dalk::ParseGuid("{7F2BC55C-B902-43D0-A566-AA47EA9FDA2C}");

// Registers the classes above (done once at load; calling again does nothing).
void RegisterTableClasses();

ComPtr<IFieldEdit> CreateField(const std::wstring& name, LONG type, LONG length = 0);
ComPtr<IFieldsEdit> CreateFields();
ComPtr<IQueryFilter> CreateQueryFilter(const std::wstring& where = {});
ComPtr<IFIDSet> CreateFIDSet();
ComPtr<IFieldChecker> CreateFieldChecker();

// Workspaces. A folder must exist; a memory store of that name is made on first use and
// lives for the process (RemoveMemoryWorkspace drops it).
HRESULT OpenFolderWorkspace(const std::string& folder, IWorkspace** workspace);
HRESULT OpenTextFileWorkspace(const std::string& folder, IWorkspace** workspace);
HRESULT OpenMemoryWorkspace(const std::string& name, IWorkspace** workspace);
void RemoveMemoryWorkspace(const std::string& name);
// The feature side of any host workspace: our own answer themselves; the raster
// workspaces get the folder (type 0) or the in-memory store "InMemory" (type 1).
HRESULT FeatureWorkspaceOf(IWorkspace* workspace, IFeatureWorkspace** featureWorkspace);

// Opens a table file (.dbf, .csv, or a shapefile's attributes) or a feature class file
// (.shp) directly; read-only unless `update`.
HRESULT OpenTableFile(const std::string& path, ITable** table, bool update = false);

// While one lives on a thread, the plain dBASE tables that thread opens or creates in a folder
// are read in one block and worked on in memory: a write reaches the file at once, except a
// cursor's, which reaches it at the cursor's Flush (checked) or release. For bulk work on
// tables only its holder uses: code that reaches the OGR layer itself sees the file.
class InMemoryTables {
public:
    InMemoryTables();
    ~InMemoryTables();
    InMemoryTables(const InMemoryTables&) = delete;
    InMemoryTables& operator=(const InMemoryTables&) = delete;
    static bool Active();
};
HRESULT OpenFeatureClassFile(const std::string& path, IFeatureClass** featureClass, bool update = false);

// Shapes from and to OGR's WKT (ISO, with Z and M when present).
HRESULT CreateShapeFromWkt(const std::string& wkt, ISpatialReference* sr, IGeometry** shape);
std::string ShapeToWkt(IGeometry* shape);

// Zone features named by a field (empty: by object id).
HRESULT CreateFeatureDescriptor(IFeatureClass* featureClass, const std::wstring& fieldName,
                                IGeoDataDescriptor** descriptor);

// Zones given by a field of a raster's attribute table, optionally narrowed by a selection
// of its rows or by a filter (which then makes the selection); E_INVALIDARG when the
// raster has no table or no such field. An empty field name gives a descriptor without a
// field (its cells' VALUE), which needs a table only for a filter or selection.
HRESULT CreateRasterDescriptor(IRaster* raster, const std::wstring& fieldName, IQueryFilter* filter,
                               ISelectionSet* selection, IRasterDescriptor** descriptor);

// The OGR layer behind a host table or feature class (not owned; null for other objects).
OGRLayer* OgrLayerOf(IUnknown* tableOrFeatureClass);

}  // namespace dalk::host::table
