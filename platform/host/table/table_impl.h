// Internal to platform/host/table: the shared OGR handle of a table, the field and shape
// objects as C++ sees them, and the creators behind the registered classes.
#pragma once

#include "platform/host/object.h"
#include "platform/host/table/table_host.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class GDALDataset;
class OGRFeature;
class OGRGeometry;
class OGRFieldDefn;

namespace dalk::host::table {

// How the store behind a workspace names and limits things.
enum class StoreKind { Folder, TextFile, Memory };

// An open OGR dataset; closed when the last table and workspace holding it go away.
struct DatasetHandle {
    GDALDataset* gdal = nullptr;
    bool update = false;
    // A dBASE table held in memory while open (see InMemoryTables): the file it stands for,
    // its path in memory, and whether memory holds writes the file lacks.
    std::string diskPath;
    std::string memoryPath;
    bool pending = false;
    bool created = false;  // made in memory: its file is written once more when it closes
    ~DatasetHandle();
};
using DatasetPtr = std::shared_ptr<DatasetHandle>;

// The memory path to open instead of the dBASE table file at `path`, which is read into it in
// one block; empty when the file stays on disk (no InMemoryTables on this thread, not a plain
// table, too large, unreadable).
std::string StageTableFile(const std::string& path);
// A fresh memory path for a new table file named like `path`.
std::string StagingPathFor(const std::string& path);
// Writes what a staged table holds to its file: the layers synced, then each file of the table
// written whole under a scratch name and renamed into place, every step checked (a failure
// leaves the file as it was, with the reason as error information). S_OK when nothing is pending.
HRESULT WriteBackTable(DatasetHandle& dataset);
// The files of a staged table as memory holds them now, to disk (no sync first).
HRESULT WriteStagedFiles(const DatasetHandle& dataset);
// Frees the memory of a staged table (its dataset closed).
void DropStagedTable(const std::string& memoryPath);

// One layer seen as a table; shared by the table object, its rows and cursors.
struct LayerHandle {
    DatasetPtr dataset;
    OGRLayer* layer = nullptr;
    std::wstring name;
    std::wstring oidName;
    std::wstring shapeName;  // empty: a plain table
    StoreKind kind = StoreKind::Folder;
    ComPtr<IWorkspace> workspace;
    std::recursive_mutex mutex;  // OGR layers keep one read position and one filter

    bool IsFeatureClass() const { return !shapeName.empty(); }
    LONG FirstAttribute() const { return IsFeatureClass() ? 2 : 1; }
    bool Writable() const;
};
using LayerPtr = std::shared_ptr<LayerHandle>;

// What a field object holds.
struct FieldData {
    std::wstring name;
    std::wstring alias;
    LONG type = dalkFieldTypeInteger;
    LONG length = 0;
    LONG precision = 0;
    LONG scale = 0;
    bool nullable = true;
    bool editable = true;
    bool required = false;
};

ComPtr<IFieldEdit> MakeField(const FieldData& data);
// The data of any IField (ours or another implementation's).
FieldData ReadField(IField* field);
VARTYPE VarTypeOfFieldType(LONG type);
bool IsKnownFieldType(LONG type);
// Host field data of an OGR field; dbf tells whether the width rules of dBASE apply.
FieldData FieldFromOgr(const OGRFieldDefn& defn, bool dbf);
// The OGR field definition of a host field (type 6 and 7 have none).
std::unique_ptr<OGRFieldDefn> OgrFieldOf(const FieldData& field, StoreKind kind);
// The fields of a layer as the table shows them.
ComPtr<IFieldsEdit> LayerFields(const LayerHandle& layer);

// Longest field name of a store.
LONG FieldNameLimit(StoreKind kind);

// Shapes: a host geometry holding a copy of geometry (null: an empty shape of `type`).
ComPtr<IGeometry> WrapGeometry(const OGRGeometry* geometry, LONG type, ISpatialReference* sr);
// The OGR geometry behind a host shape (not owned; null for other objects).
const OGRGeometry* OgrGeometryOf(IGeometry* shape);
LONG GeometryTypeOfOgr(int wkbType);

// Tables over a layer: a feature class answers IFeatureClass as well.
ComPtr<ITable> MakeTable(LayerPtr layer);
LayerPtr LayerOf(IUnknown* tableOrFeatureClass);

// Workspace of a store (workspaces.cpp).
ComPtr<IWorkspace> MakeWorkspace(StoreKind kind, const std::string& path, DatasetPtr memory);

HRESULT CreateArrayObject(REFIID riid, void** ppv);
HRESULT CreateLongArrayObject(REFIID riid, void** ppv);
HRESULT CreateDoubleArrayObject(REFIID riid, void** ppv);
HRESULT CreateStringArrayObject(REFIID riid, void** ppv);
HRESULT CreateFieldObject(REFIID riid, void** ppv);
HRESULT CreateFieldsObject(REFIID riid, void** ppv);
HRESULT CreateQueryFilterObject(REFIID riid, void** ppv);
HRESULT CreateFIDSetObject(REFIID riid, void** ppv);
HRESULT CreateFieldCheckerObject(REFIID riid, void** ppv);
HRESULT CreateShapeObject(LONG type, REFIID riid, void** ppv);
HRESULT CreateConverterObject(REFIID riid, void** ppv);

// The where clause and id set of a filter (either may be empty).
struct FilterParts {
    std::string where;
    bool hasIds = false;
    std::vector<LONGLONG> ids;
};
HRESULT ReadFilter(IQueryFilter* filter, FilterParts& parts);

// Names compare ignoring case; "table.field" matches "field".
bool SameFieldName(const std::wstring& a, const std::wstring& b);

}  // namespace dalk::host::table

namespace dalk::host::table {
// The store kind of one of our workspaces, of a host raster workspace (by its type) or of
// a dataset's workspace; false for anything else.
bool StoreKindOf(IUnknown* workspaceOrDataset, StoreKind& kind);
}  // namespace dalk::host::table
