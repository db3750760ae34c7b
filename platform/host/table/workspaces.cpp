// Workspaces of tables and feature classes and their factories: a folder of dBASE tables
// and shapefiles, a folder of CSV tables, and named OGR Memory stores kept for the life of
// the process. Also the zone descriptor, direct file opening and class registration.
#include "platform/host/table/table_impl.h"
#include "platform/host/raster.h"

#include "platform/com/class_registry.h"
#include "platform/host/geometry_impl.h"
#include "platform/win/profile.h"

#include <cpl_error.h>
#include <cpl_string.h>
#include <ogrsf_frmts.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <unistd.h>

namespace dalk::host::table {

using detail::FromBstr;
using detail::FromUtf8;
using detail::Guard;
using detail::Object;
using detail::ReturnBstr;
using detail::ToUtf8;

namespace fs = std::filesystem;

namespace {

// Both codes go back to callers as plain HRESULTs: this one when a layer, file or folder of the
// requested name is there already, kNotFound when a folder, file or in-memory layer is missing.
// Neither case overwrites or creates anything.
constexpr HRESULT kAlreadyExists = MakeHResult(0x800700B7u);  // HRESULT of ERROR_ALREADY_EXISTS
constexpr HRESULT kNotFound = MakeHResult(0x80070002u);       // HRESULT of ERROR_FILE_NOT_FOUND

// Silences GDAL's error output for a scope; failures reach callers as null pointers or HRESULTs
// instead. GDAL keeps its handlers on a stack, so each push needs exactly one pop in reverse
// order. That is why the guard can't be copied: a copy would pop a handler it never pushed.
struct QuietOgrErrors {
    QuietOgrErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); }
    ~QuietOgrErrors() { CPLPopErrorHandler(); }
    QuietOgrErrors(const QuietOgrErrors&) = delete;
    QuietOgrErrors& operator=(const QuietOgrErrors&) = delete;
};

// Used to compare file extensions, so "ROADS.SHP" and "roads.shp" take the same branch. The cast
// to unsigned char is needed because std::tolower is undefined for negative values, which the
// bytes of UTF-8 names can be where char is signed.
std::string Lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The name of the vector driver that creates files of this extension ("shp", "csv"): drivers
// are found by what they serve, whatever GDAL calls them. Empty when none does.
const std::string& VectorDriverFor(const std::string& extension) {
    static std::mutex mutex;
    static std::map<std::string, std::string> found;
    std::lock_guard<std::mutex> lock(mutex);
    // try_emplace inserts an empty string for a new extension, and that string stays as the "none
    // found" answer if the loop finds nothing. When the key exists already, `added` is false and
    // the remembered name is returned.
    auto [it, added] = found.try_emplace(extension);
    if (!added) return it->second;
    GDALDriverManager* manager = GetGDALDriverManager();
    for (int i = 0; i < manager->GetDriverCount(); ++i) {
        GDALDriver* driver = manager->GetDriver(i);
        // The driver must handle vector data and be able to create datasets, as CreateLayer uses
        // the same name for new files. A driver that can only read is passed over even if it lists
        // the extension.
        if (!driver->GetMetadataItem(GDAL_DCAP_VECTOR) || !driver->GetMetadataItem(GDAL_DCAP_CREATE)) continue;
        // The extensions come as one string separated by blanks, so it is split and compared entry
        // by entry: with "shp dbf", the request "shp" matches the first token, while "sh" matches
        // none. EQUAL ignores case. The first driver in registration order wins.
        const CPLStringList served(CSLTokenizeString2(driver->GetMetadataItem(GDAL_DMD_EXTENSIONS), " ", 0));
        for (int k = 0; k < served.size(); ++k) {
            if (EQUAL(served[k], extension.c_str())) {
                it->second = driver->GetDescription();
                return it->second;
            }
        }
    }
    return it->second;
}

// Opens a vector dataset with the one named driver. `update` is a wish: if the dataset opens for
// reading only, the call still succeeds and the handle's `update` says false, so later code must
// ask the handle and not rely on what it requested. Null means that neither way worked.
DatasetPtr OpenOgr(const std::string& path, bool update, const char* driver, const char* const* options = nullptr) {
    QuietOgrErrors quiet;
    const char* drivers[] = {driver, nullptr};
    // Under InMemoryTables a plain dBASE table is read whole and worked on in memory; a file
    // that cannot be written is then opened for reading only, as it would be on disk.
    const std::string memory = StageTableFile(path);
    if (!memory.empty() && update && access(path.c_str(), W_OK) != 0) update = false;
    // A reference, not a copy: it names either the caller's path or the staged one, and both
    // outlive the calls below. An empty `memory` means the file is opened where it lies.
    const std::string& opened = memory.empty() ? path : memory;
    unsigned flags = GDAL_OF_VECTOR | (update ? GDAL_OF_UPDATE : GDAL_OF_READONLY);
    GDALDataset* ds = static_cast<GDALDataset*>(GDALOpenEx(opened.c_str(), flags, drivers, options, nullptr));
    // The second attempt covers files that can be read but not written. `update` is cleared with
    // it so that the handle built below records the real mode.
    if (!ds && update) {
        ds = static_cast<GDALDataset*>(GDALOpenEx(opened.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers, options, nullptr));
        update = false;
    }
    // No handle exists yet to own the staged bytes, so they are dropped here by hand.
    if (!ds) {
        DropStagedTable(memory);
        return nullptr;
    }
    auto handle = std::make_shared<DatasetHandle>();
    handle->gdal = ds;
    handle->update = update;
    // The two paths mark the handle as staged. diskPath is where the writes must finally go,
    // memoryPath what GDAL has open; for a dataset opened directly both stay empty, which is how
    // CreateLayer tells the cases apart.
    if (!memory.empty()) {
        handle->diskPath = path;
        handle->memoryPath = memory;
    }
    return handle;
}

// The CSV driver's separator from schema.ini's "Format" entry of the file's section.
std::string TextSeparator(const fs::path& file) {
    // Paths are UTF-8 bytes: path::wstring() would convert through the C locale and throw.
    std::wstring ini = FromUtf8((file.parent_path() / "schema.ini").string());
    std::wstring section = FromUtf8(file.filename().string());
    wchar_t buffer[78] = {};
    GetPrivateProfileStringW(section.c_str(), L"Format", L"", buffer, 78, ini.c_str());
    std::wstring format(buffer);
    if (format == L"TabDelimited") return "TAB";
    return "COMMA";
}

// Builds the state that a table shares with its rows and cursors. The handle holds the dataset and
// the workspace, so the raw layer pointer stays usable as long as the handle lives, even after the
// caller has released the workspace.
LayerPtr MakeLayer(DatasetPtr dataset, OGRLayer* layer, StoreKind kind, ComPtr<IWorkspace> workspace,
                   const std::wstring& oidName) {
    auto handle = std::make_shared<LayerHandle>();
    handle->dataset = std::move(dataset);
    handle->layer = layer;
    handle->name = FromUtf8(layer->GetName());
    handle->kind = kind;
    handle->workspace = std::move(workspace);
    // The layer's own FID column name goes before the name the caller passes, which is used only
    // when the layer reports none.
    std::wstring fid = FromUtf8(layer->GetFIDColumn());
    handle->oidName = !fid.empty() ? fid : oidName;
    // A non-empty shapeName is what makes the handle a feature class and moves its first attribute
    // from position 1 to 2. Callers that want the attributes alone clear the name before they
    // build the table.
    if (layer->GetGeomType() != wkbNone) handle->shapeName = L"Shape";
    return handle;
}

// ---- memory stores ------------------------------------------------------------------------
struct MemoryStore {
    DatasetPtr dataset;
    std::map<std::string, std::wstring> oidNames;  // by layer name
    // One handle per layer while any table uses it, so that all share one lock.
    std::map<std::string, std::weak_ptr<LayerHandle>> open;
};

// Guards the map of stores and also the oidNames and open maps inside each store, which OpenLayer
// and CreateLayer use under it. It isn't recursive, so code that holds it must not call StoreNamed
// or RemoveMemoryWorkspace.
std::mutex s_storesMutex;
// The map is allocated and never deleted, so tables released during process exit don't meet a map
// that was destroyed before them.
std::map<std::string, std::shared_ptr<MemoryStore>>& Stores() {
    static auto* stores = new std::map<std::string, std::shared_ptr<MemoryStore>>();  // lives for the process
    return *stores;
}

// Finds or makes a store. Lookup and insertion happen under one lock, so two threads that ask for
// a new name at once get the same store. Names compare exactly, case included: "Work" and "work"
// are two stores. Null means not found without `create`, or that GDAL couldn't make the dataset.
std::shared_ptr<MemoryStore> StoreNamed(const std::string& name, bool create) {
    std::lock_guard<std::mutex> lock(s_storesMutex);
    auto& stores = Stores();
    auto it = stores.find(name);
    if (it != stores.end()) return it->second;
    if (!create) return nullptr;
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("Memory");
    if (!driver) return nullptr;
    QuietOgrErrors quiet;
    // Zero width, height and band count make a dataset without raster content; it serves only as a
    // container for layers.
    GDALDataset* ds = driver->Create(name.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    if (!ds) return nullptr;
    auto store = std::make_shared<MemoryStore>();
    store->dataset = std::make_shared<DatasetHandle>();
    store->dataset->gdal = ds;
    store->dataset->update = true;
    stores.emplace(name, store);
    return store;
}

// ---- workspace -----------------------------------------------------------------------------
class Workspace;

// One class serves the three kinds of store. The class id it was made with decides the kind, and
// the same id is what GetClassID reports, so the two can't disagree.
class WorkspaceFactory final : public Object<IWorkspaceFactory, IWorkspaceFactoryClass> {
public:
    WorkspaceFactory() : WorkspaceFactory(CLSID_ShapefileWorkspaceFactory) {}
    explicit WorkspaceFactory(const CLSID& clsid) : m_clsid(clsid) {}

    // A class id other than the two tested here counts as a folder, which is also what the default
    // constructor gives.
    StoreKind Kind() const {
        if (m_clsid == CLSID_TextFileWorkspaceFactory) return StoreKind::TextFile;
        if (m_clsid == CLSID_InMemoryFeatureWorkspaceFactory) return StoreKind::Memory;
        return StoreKind::Folder;
    }

    // For the in-memory kind any non-empty name will do, since a store is made when it is first
    // opened. The other kinds ask for an existing folder; the error_code overload turns a file
    // system error into "no" instead of an exception.
    HRESULT IsWorkspace(BSTR path, VARIANT_BOOL* is) override {
        if (!is) return E_POINTER;
        return Guard([&] {
            std::error_code ec;
            *is = (Kind() == StoreKind::Memory ? !FromBstr(path).empty() : fs::is_directory(ToUtf8(FromBstr(path)), ec))
                      ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }
    HRESULT OpenFromFile(BSTR path, HANDLE, IWorkspace** workspace) override {
        if (!workspace) return E_POINTER;
        *workspace = nullptr;
        return Guard([&] { return Open(ToUtf8(FromBstr(path)), workspace); });
    }
    // Makes a workspace and returns its name object, which holds the workspace open. The in-memory
    // kind ignores `parent`, and there an existing store of that name is opened again. The folder
    // kinds return kAlreadyExists when the path is taken.
    HRESULT Create(BSTR parent, BSTR name, IUnknown*, HANDLE, IName** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        return Guard([&]() -> HRESULT {
            ComPtr<IWorkspace> ws;
            HRESULT hr = S_OK;
            if (Kind() == StoreKind::Memory) {
                hr = Open(ToUtf8(FromBstr(name)), &ws);
            } else {
                fs::path folder = fs::path(ToUtf8(FromBstr(parent))) / ToUtf8(FromBstr(name));
                std::error_code ec;
                if (fs::exists(folder, ec)) return kAlreadyExists;
                // create_directories also makes missing parent folders. It returns false when it
                // created nothing, and that counts as a failure here because the path was just
                // seen to be free.
                if (!fs::create_directories(folder, ec)) return E_FAIL;
                hr = Open(folder.string(), &ws);
            }
            if (FAILED(hr)) return hr;
            return ws->get_WorkspaceName(out);
        });
    }
    HRESULT GetClassID(CLSID* clsid, void*) override {
        if (!clsid) return E_POINTER;
        *clsid = m_clsid;
        return S_OK;
    }

private:
    HRESULT Open(const std::string& path, IWorkspace** workspace) {
        switch (Kind()) {
        case StoreKind::Memory: return OpenMemoryWorkspace(path, workspace);
        case StoreKind::TextFile: return OpenTextFileWorkspace(path, workspace);
        default: return OpenFolderWorkspace(path, workspace);
        }
    }
    CLSID m_clsid;
};

// The reverse of WorkspaceFactory::Kind: a factory made with this id gives back the same kind. The
// two switches must be changed together.
const CLSID& FactoryClsid(StoreKind kind) {
    switch (kind) {
    case StoreKind::Memory: return CLSID_InMemoryFeatureWorkspaceFactory;
    case StoreKind::TextFile: return CLSID_TextFileWorkspaceFactory;
    default: return CLSID_ShapefileWorkspaceFactory;
    }
}

// A name that holds the workspace itself, not just its path, so Open hands back the same object
// and can't fail for a folder that has since gone. The workspace keeps no pointer to its names, so
// no reference cycle arises.
class WorkspaceName final : public Object<IName> {
public:
    WorkspaceName(ComPtr<IWorkspace> ws, std::wstring text, StoreKind kind)
        : m_ws(std::move(ws)), m_text(std::move(text)), m_kind(kind) {}
    HRESULT get_NameString(BSTR* text) override { return ReturnBstr(m_text, text); }
    HRESULT put_NameString(BSTR) override { return E_NOTIMPL; }
    HRESULT Open(IUnknown** object) override {
        if (!object) return E_POINTER;
        *object = ComPtr<IUnknown>(m_ws).Detach();
        return S_OK;
    }
    HRESULT get_WorkspaceFactory(IWorkspaceFactory** factory) override {
        if (!factory) return E_POINTER;
        *factory = new (std::nothrow) WorkspaceFactory(FactoryClsid(m_kind));
        return *factory ? S_OK : E_OUTOFMEMORY;
    }

private:
    ComPtr<IWorkspace> m_ws;
    std::wstring m_text;
    StoreKind m_kind;
};

// The public methods convert names and return codes; OpenLayer and CreateLayer do the work and
// give a LayerHandle, which MakeTable wraps. Each such handle holds a reference to this workspace,
// so a table keeps its workspace alive. m_store is set for the in-memory kind alone and may be
// touched only in branches for that kind.
class Workspace final : public Object<IWorkspace, IFeatureWorkspace, IDataset> {
public:
    Workspace(StoreKind kind, std::string path, std::shared_ptr<MemoryStore> store)
        : m_kind(kind), m_path(std::move(path)), m_store(std::move(store)) {}
    StoreKind Kind() const { return m_kind; }

    // IWorkspace
    HRESULT get_PathName(BSTR* path) override { return ReturnBstr(FromUtf8(m_path), path); }
    HRESULT get_WorkspaceName(IName** name) override {
        if (!name) return E_POINTER;
        *name = new (std::nothrow) WorkspaceName(ComPtr<IWorkspace>(static_cast<IWorkspace*>(this)), FromUtf8(m_path), m_kind);
        return *name ? S_OK : E_OUTOFMEMORY;
    }
    // Text-file folders report 0 just like dBASE folders. Code that must tell the two apart can't
    // use this value, which is why StoreKindOf looks at the C++ class first.
    HRESULT get_Type(LONG* type) override {
        if (!type) return E_POINTER;
        *type = m_kind == StoreKind::Memory ? 1 : 0;
        return S_OK;
    }

    // IFeatureWorkspace
    HRESULT OpenTable(BSTR name, ITable** table) override {
        if (!table) return E_POINTER;
        *table = nullptr;
        return Guard([&] {
            LayerPtr layer;
            HRESULT hr = OpenLayer(ToUtf8(FromBstr(name)), false, layer);
            if (FAILED(hr)) return hr;
            *table = MakeTable(layer).Detach();
            return S_OK;
        });
    }
    HRESULT OpenFeatureClass(BSTR name, IFeatureClass** featureClass) override {
        if (!featureClass) return E_POINTER;
        *featureClass = nullptr;
        return Guard([&] {
            LayerPtr layer;
            HRESULT hr = OpenLayer(ToUtf8(FromBstr(name)), true, layer);
            if (FAILED(hr)) return hr;
            // The temporary table lives until the end of this statement. QueryTo takes the
            // caller's own reference before that, so the object survives if it answers
            // IFeatureClass and is freed if it doesn't.
            return QueryTo(MakeTable(layer).Get(), featureClass);
        });
    }
    HRESULT CreateTable(BSTR name, IFields* fields, const GUID*, const GUID*, BSTR, ITable** table) override {
        if (!table) return E_POINTER;
        *table = nullptr;
        return Guard([&] {
            LayerPtr layer;
            // dalkGeometryNull is the mark for a plain table: CreateLayer then makes a layer
            // without geometry and, in a folder, a .dbf instead of a .shp.
            HRESULT hr = CreateLayer(ToUtf8(FromBstr(name)), fields, dalkGeometryNull, nullptr, layer);
            if (FAILED(hr)) return hr;
            *table = MakeTable(layer).Detach();
            return S_OK;
        });
    }
    HRESULT CreateFeatureClass(BSTR name, IFields* fields, LONG shapeType, ISpatialReference* sr,
                               IFeatureClass** featureClass) override {
        if (!featureClass) return E_POINTER;
        *featureClass = nullptr;
        if (shapeType < dalkGeometryPoint || shapeType > dalkGeometryPolygon) return E_INVALIDARG;
        return Guard([&] {
            LayerPtr layer;
            HRESULT hr = CreateLayer(ToUtf8(FromBstr(name)), fields, shapeType, sr, layer);
            if (FAILED(hr)) return hr;
            return QueryTo(MakeTable(layer).Get(), featureClass);
        });
    }

    // IDataset
    HRESULT get_Name(BSTR* name) override { return ReturnBstr(FromUtf8(m_path), name); }
    HRESULT get_FullName(IUnknown** name) override {
        if (!name) return E_POINTER;
        ComPtr<IName> n;
        HRESULT hr = get_WorkspaceName(&n);
        *name = n.As<IUnknown>().Detach();
        return hr;
    }
    HRESULT get_BrowseName(BSTR* name) override { return get_Name(name); }
    HRESULT put_BrowseName(BSTR) override { return E_NOTIMPL; }
    HRESULT get_Category(BSTR* category) override {
        return ReturnBstr(m_kind == StoreKind::Memory ? L"In-memory Workspace" : L"Folder", category);
    }
    HRESULT get_Subsets(IUnknown** subsets) override { return detail::ReturnInterface<IUnknown>(nullptr, subsets); }
    HRESULT get_Workspace(IWorkspace** workspace) override {
        return detail::ReturnInterface<IWorkspace>(this, workspace);
    }
    HRESULT Delete() override { return E_NOTIMPL; }

private:
    // Used where neither the layer nor its creator names the object id: OBJECTID in memory, FID
    // for shapefiles, OID for the other files.
    std::wstring DefaultOid(bool featureClass) const {
        if (m_kind == StoreKind::Memory) return L"OBJECTID";
        return featureClass ? L"FID" : L"OID";
    }
    ComPtr<IWorkspace> Self() { return ComPtr<IWorkspace>(static_cast<IWorkspace*>(this)); }

    // The file of a table or feature class in a folder workspace.
    fs::path FileOf(const std::string& name, bool featureClass) const {
        fs::path file = fs::path(m_path) / name;
        if (!file.has_extension()) file += m_kind == StoreKind::TextFile ? ".csv" : featureClass ? ".shp" : ".dbf";
        return file;
    }

    // Two separate paths. In memory, the layer is looked up in the shared dataset and an existing
    // handle is reused if possible. In a folder, each call opens the file anew, with a dataset and
    // a lock of its own, so two tables opened on one file don't share their state.
    HRESULT OpenLayer(const std::string& name, bool featureClass, LayerPtr& out) {
        if (name.empty()) return E_INVALIDARG;
        if (m_kind == StoreKind::Memory) {
            // Held over the lookup, the test of the old handle and the storing of the new one, so
            // two threads opening the same name can't end up with two handles and thus two locks
            // for one layer.
            std::lock_guard<std::mutex> lock(s_storesMutex);
            OGRLayer* layer = m_store->dataset->gdal->GetLayerByName(name.c_str());
            if (!layer) return kNotFound;
            if (featureClass && layer->GetGeomType() == wkbNone) return E_INVALIDARG;
            // lock() gives null when the last table using the handle has gone. The comparison of
            // layer pointers rejects a handle that belongs to another layer than the one now found
            // under this name.
            if (LayerPtr shared = m_store->open[name].lock(); shared && shared->layer == layer) {
                out = shared;
                return S_OK;
            }
            // The object id name chosen at creation is kept beside the dataset, so a table
            // reopened after its last handle died still shows the same name.
            auto oid = m_store->oidNames.find(name);
            out = MakeLayer(m_store->dataset, layer, m_kind, Self(), oid != m_store->oidNames.end() ? oid->second : DefaultOid(featureClass));
            m_store->open[name] = out;
            return S_OK;
        }
        fs::path file = FileOf(name, featureClass);
        std::error_code ec;
        // A text table named without extension is tried as .csv first and then as .txt: "zones"
        // finds zones.txt only if zones.csv doesn't exist. A name given with an extension is taken
        // literally.
        if (m_kind == StoreKind::TextFile && !fs::exists(file, ec) && !fs::path(name).has_extension()) file.replace_extension(".txt");
        if (!fs::exists(file, ec)) return kNotFound;
        const std::string ext = Lower(file.extension().string());
        DatasetPtr dataset;
        if (m_kind == StoreKind::TextFile) {
            if (featureClass) return E_INVALIDARG;
            // The string must stay in a variable of its own, because the options array below
            // stores just its character pointer and is read when the file is opened.
            std::string separator = "SEPARATOR=" + TextSeparator(file);
            const char* options[] = {separator.c_str(), "AUTODETECT_TYPE=YES", "HEADERS=YES", nullptr};
            // The CSV driver recognizes its files by extension; the "CSV:" prefix makes it accept
            // other ones, such as the .txt fallback above.
            std::string path = ext == ".csv" ? file.string() : "CSV:" + file.string();
            dataset = OpenOgr(path, true, "CSV", options);
        } else {
            if (featureClass && ext != ".shp") return E_INVALIDARG;
            // Both .shp and .dbf files go through the driver that serves "shp". Asking for update
            // is a first try; OpenOgr falls back to reading.
            dataset = OpenOgr(file.string(), true, VectorDriverFor("shp").c_str());
        }
        if (!dataset || dataset->gdal->GetLayerCount() < 1) return E_FAIL;
        OGRLayer* layer = dataset->gdal->GetLayer(0);
        // The object id name follows the file, not the way it is opened: roads.shp opened as a
        // table still has FID, while a .dbf has OID.
        out = MakeLayer(dataset, layer, m_kind, Self(), DefaultOid(ext == ".shp"));
        // A shapefile opened as a table shows its attributes only.
        if (!featureClass) out->shapeName.clear();
        return S_OK;
    }

    // Makes a new layer from host fields. The whole field list is checked before anything is
    // created, so a bad or empty slot leaves no layer or file behind. A null `fields` is allowed
    // and gives a layer without requested attributes.
    HRESULT CreateLayer(const std::string& name, IFields* fields, LONG shapeType, ISpatialReference* sr, LayerPtr& out) {
        if (name.empty()) return E_INVALIDARG;
        // Split the requested fields into the object id, the shape and the attributes.
        std::wstring oidName;
        std::vector<FieldData> attributes;
        LONG count = 0;
        if (fields) {
            HRESULT hr = fields->get_FieldCount(&count);
            if (FAILED(hr)) return hr;
        }
        for (LONG index = 0; index < count; ++index) {
            ComPtr<IField> field;
            HRESULT hr = fields->get_Field(index, &field);
            if (FAILED(hr)) return hr;
            // put_FieldCount can leave slots that were never set, and such a slot arrives here as
            // null.
            if (!field) return E_INVALIDARG;
            FieldData data = ReadField(field.Get());
            if (!IsKnownFieldType(data.type) || data.name.empty()) return E_INVALIDARG;
            // The object id gets no column of its own, since the layer's FID plays that part; just
            // its name is kept. If several fields have this type, the last name counts.
            if (data.type == dalkFieldTypeOID) { oidName = data.name; continue; }
            // The shape is no column either. Its type comes from shapeType, so the definition in
            // the field list is skipped.
            if (data.type == dalkFieldTypeGeometry) continue;
            attributes.push_back(std::move(data));
        }
        const bool featureClass = shapeType != dalkGeometryNull;
        if (oidName.empty()) oidName = DefaultOid(featureClass);
        OGRwkbGeometryType geometryType = wkbNone;
        switch (shapeType) {
        case dalkGeometryPoint: geometryType = wkbPoint; break;
        case dalkGeometryMultipoint: geometryType = wkbMultiPoint; break;
        // The multi-part type is used since a host polyline may consist of several parts.
        case dalkGeometryPolyline: geometryType = wkbMultiLineString; break;
        case dalkGeometryPolygon: geometryType = wkbPolygon; break;
        default: break;
        }
        const OGRSpatialReference* srs = OgrOf(sr);
        // The layer is created from a private copy of the reference, so the host's object isn't
        // handed to the driver. Without a reference the pointer is null and the layer is created
        // with none.
        std::unique_ptr<OGRSpatialReference> srsCopy(srs ? srs->Clone() : nullptr);
        QuietOgrErrors quiet;
        DatasetPtr dataset;
        OGRLayer* layer = nullptr;
        if (m_kind == StoreKind::Memory) {
            // The lock spans the existence test and the creation, so two callers can't both find
            // the name free and create it. It also covers the writes to oidNames and open.
            std::lock_guard<std::mutex> lock(s_storesMutex);
            if (m_store->dataset->gdal->GetLayerByName(name.c_str())) return kAlreadyExists;
            dataset = m_store->dataset;
            layer = dataset->gdal->CreateLayer(name.c_str(), srsCopy.get(), geometryType, nullptr);
            if (!layer) return E_FAIL;
            m_store->oidNames[name] = oidName;
            for (const FieldData& data : attributes) {
                std::unique_ptr<OGRFieldDefn> defn = OgrFieldOf(data, m_kind);
                if (!defn || layer->CreateField(defn.get(), TRUE) != OGRERR_NONE) return E_FAIL;
            }
            out = MakeLayer(dataset, layer, m_kind, Self(), oidName);
            m_store->open[name] = out;
            return S_OK;
        } else {
            if (m_kind == StoreKind::TextFile && featureClass) return E_INVALIDARG;
            fs::path file = FileOf(name, featureClass);
            std::error_code ec;
            // Tested before the driver runs, so an existing table is reported and not replaced.
            if (fs::exists(file, ec)) return kAlreadyExists;
            // Even a plain .dbf is created by the driver that serves "shp"; the file extension and
            // the missing geometry make it a table alone.
            const std::string& driverName = VectorDriverFor(m_kind == StoreKind::TextFile ? "csv" : "shp");
            GDALDriver* driver = driverName.empty() ? nullptr : GetGDALDriverManager()->GetDriverByName(driverName.c_str());
            if (!driver) return E_FAIL;
            // Under InMemoryTables a plain dBASE table is made in memory and written whole.
            const bool staged = m_kind == StoreKind::Folder && !featureClass && InMemoryTables::Active();
            const std::string memory = staged ? StagingPathFor(file.string()) : std::string();
            // The temporary string from file.string() lives until this statement ends, so its
            // character pointer is valid during Create.
            GDALDataset* ds = driver->Create(staged ? memory.c_str() : file.string().c_str(), 0, 0, 0, GDT_Unknown, nullptr);
            if (!ds) {
                DropStagedTable(memory);
                return E_FAIL;
            }
            // From here the handle owns the dataset, so the error returns below close it without
            // further code.
            dataset = std::make_shared<DatasetHandle>();
            dataset->gdal = ds;
            dataset->update = true;
            if (staged) {
                dataset->diskPath = file.string();
                dataset->memoryPath = memory;
            }
            // CSV keeps its field types in a .csvt beside it, so a reopened table has them again.
            const char* csvOptions[] = {"CREATE_CSVT=YES", nullptr};
            char** options = m_kind == StoreKind::TextFile ? const_cast<char**>(csvOptions) : nullptr;
            // The layer is named after the file without folder and extension: zones.dbf gives a
            // layer "zones".
            layer = ds->CreateLayer(file.stem().string().c_str(), srsCopy.get(), geometryType, options);
            if (!layer) return E_FAIL;
        }
        for (const FieldData& data : attributes) {
            std::unique_ptr<OGRFieldDefn> defn = OgrFieldOf(data, m_kind);
            if (!defn || layer->CreateField(defn.get(), TRUE) != OGRERR_NONE) return E_FAIL;
        }
        if (!dataset->memoryPath.empty()) {
            // The new table's file exists from now on, as it would written directly.
            dataset->pending = true;
            // Runs after the fields are added, so the file on disk starts with its full structure.
            // `created` is set only after this first write has worked.
            if (HRESULT hr = WriteBackTable(*dataset); FAILED(hr)) {
                // Clears the mark before the handle goes away, so that a table whose creation is
                // reported as failed doesn't still claim to hold unwritten data.
                dataset->pending = false;
                return hr;
            }
            dataset->created = true;
        }
        out = MakeLayer(dataset, layer, m_kind, Self(), oidName);
        return S_OK;
    }

    StoreKind m_kind;
    std::string m_path;
    std::shared_ptr<MemoryStore> m_store;
};

// ---- zone descriptors --------------------------------------------------------------------------
// Zones given by a dataset (features or a raster) and a field, optionally narrowed by a
// filter or a selection; they answer IGeoDataset for the dataset's extent and reference.
template <class... Extra>
class DescriptorBase : public Object<IGeoDataDescriptor, IGeoDataset, Extra...> {
public:
    // The source is stored as plain IUnknown so that one base serves both features and rasters; it
    // is asked for IGeoDataset at each call. A source without that interface makes this call, and
    // the two below that build on it, return the query's error.
    HRESULT get_GeoDataset(IGeoDataset** dataset) override {
        if (!dataset) return E_POINTER;
        return QueryTo(m_source.Get(), dataset);
    }
    HRESULT get_QueryFilter(IQueryFilter** filter) override { return detail::ReturnInterface(m_filter.Get(), filter); }
    HRESULT get_SelectionSet(ISelectionSet** selection) override {
        return detail::ReturnInterface(m_selection.Get(), selection);
    }
    HRESULT get_Field(IField** field) override { return detail::ReturnInterface(m_field.Get(), field); }
    // Asked of the source each time and not cached, so the answer follows the source if its
    // reference changes. get_Extent works in the same way.
    HRESULT get_SpatialReference(ISpatialReference** sr) override {
        ComPtr<IGeoDataset> geo;
        HRESULT hr = get_GeoDataset(&geo);
        return FAILED(hr) ? hr : geo->get_SpatialReference(sr);
    }
    HRESULT get_Extent(IEnvelope** extent) override {
        ComPtr<IGeoDataset> geo;
        HRESULT hr = get_GeoDataset(&geo);
        return FAILED(hr) ? hr : geo->get_Extent(extent);
    }

protected:
    DescriptorBase(ComPtr<IUnknown> source, ComPtr<IField> field, ComPtr<IQueryFilter> filter,
                   ComPtr<ISelectionSet> selection)
        : m_source(std::move(source)), m_field(std::move(field)), m_filter(std::move(filter)),
          m_selection(std::move(selection)) {}
    ComPtr<IUnknown> m_source;

private:
    ComPtr<IField> m_field;
    ComPtr<IQueryFilter> m_filter;
    ComPtr<ISelectionSet> m_selection;
};

// Passes no filter and no selection to the base, so a feature descriptor covers the whole feature
// class.
class FeatureDescriptor final : public DescriptorBase<> {
public:
    FeatureDescriptor(IFeatureClass* featureClass, ComPtr<IField> field)
        : DescriptorBase(ComPtr<IUnknown>(featureClass), std::move(field), nullptr, nullptr) {}
};

class RasterDescriptor final : public DescriptorBase<IRasterDescriptor> {
public:
    RasterDescriptor(IRaster* raster, ComPtr<IField> field, ComPtr<IQueryFilter> filter, ComPtr<ISelectionSet> selection)
        : DescriptorBase(ComPtr<IUnknown>(raster), std::move(field), std::move(filter), std::move(selection)) {}
    // Goes back from the stored IUnknown to IRaster, so the caller gets a counted reference to the
    // raster the descriptor was built with.
    HRESULT get_Raster(IRaster** raster) override {
        if (!raster) return E_POINTER;
        return QueryTo(m_source.Get(), raster);
    }
};

// ---- registration ------------------------------------------------------------------------------
using CreateFn = HRESULT (*)(REFIID, void**);

// Adapts a creator function to the COM class factory interface. Aggregation is refused, and the
// out pointer is cleared first, so it is null on that return too.
class FnFactory final : public Object<IClassFactory> {
public:
    explicit FnFactory(CreateFn create) : m_create(create) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv) *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return Guard([&] { return m_create(riid, ppv); });
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    CreateFn m_create;
};

template <LONG Type>
HRESULT CreateShapeOf(REFIID riid, void** ppv) { return CreateShapeObject(Type, riid, ppv); }

// The class id is a template argument by reference, which works because the CLSID constants are
// inline constexpr variables with linkage.
template <const CLSID& Clsid>
HRESULT CreateFactoryOf(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    auto* factory = new (std::nothrow) WorkspaceFactory(Clsid);
    if (!factory) return E_OUTOFMEMORY;
    // A new object starts with one reference of its own. QueryInterface adds the caller's, and the
    // Release below gives back the first, so after success the caller holds the sole one and after
    // a failure the object is destroyed.
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

// Its constructor runs while the library or program loads, so the classes can be created by class
// id without an explicit call. The class ids are compile-time constants and so are ready by then.
struct Registrar {
    Registrar() { RegisterTableClasses(); }
} s_registrar;

}  // namespace

// Tries the most exact source first: a workspace, then the layer behind a table or feature class,
// then the workspace of a dataset. `kind` is written only when the result is true.
bool StoreKindOf(IUnknown* object, StoreKind& kind) {
    if (!object) return false;
    ComPtr<IWorkspace> ws;
    if (SUCCEEDED(QueryTo(object, &ws)) && ws) {
        // The cast is needed because get_Type can't tell a text-file folder from a dBASE folder.
        // Workspaces of other classes are judged by their type below, where 1 is memory and other
        // values count as folders.
        if (auto* ours = dynamic_cast<Workspace*>(ws.Get())) {
            kind = ours->Kind();
            return true;
        }
        LONG type = 0;
        if (FAILED(ws->get_Type(&type))) return false;
        kind = type == 1 ? StoreKind::Memory : StoreKind::Folder;
        return true;
    }
    if (LayerPtr layer = LayerOf(object)) {
        kind = layer->kind;
        return true;
    }
    ComPtr<IDataset> dataset;
    if (SUCCEEDED(QueryTo(object, &dataset)) && dataset) {
        ComPtr<IWorkspace> owner;
        // The comparison stops an object that names itself as its workspace from causing endless
        // recursion.
        if (SUCCEEDED(dataset->get_Workspace(&owner)) && owner && owner.Get() != object) return StoreKindOf(owner.Get(), kind);
    }
    return false;
}

// Makes the object without testing the path; the Open functions check the folder beforehand. For
// the in-memory kind the path is the store's name, and null is returned if the store can't be
// made.
ComPtr<IWorkspace> MakeWorkspace(StoreKind kind, const std::string& path, DatasetPtr) {
    std::shared_ptr<MemoryStore> store;
    if (kind == StoreKind::Memory) {
        store = StoreNamed(path, true);
        if (!store) return nullptr;
    }
    return ComPtr<IWorkspace>::Attach(static_cast<IWorkspace*>(new Workspace(kind, path, std::move(store))));
}

HRESULT OpenFolderWorkspace(const std::string& folder, IWorkspace** workspace) {
    if (!workspace) return E_POINTER;
    *workspace = nullptr;
    return Guard([&]() -> HRESULT {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) return kNotFound;
        *workspace = MakeWorkspace(StoreKind::Folder, folder, nullptr).Detach();
        return S_OK;
    });
}

HRESULT OpenTextFileWorkspace(const std::string& folder, IWorkspace** workspace) {
    if (!workspace) return E_POINTER;
    *workspace = nullptr;
    return Guard([&]() -> HRESULT {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) return kNotFound;
        *workspace = MakeWorkspace(StoreKind::TextFile, folder, nullptr).Detach();
        return S_OK;
    });
}

// Two calls with the same name give two workspace objects over one store, so a layer created
// through the first can be opened through the second.
HRESULT OpenMemoryWorkspace(const std::string& name, IWorkspace** workspace) {
    if (!workspace) return E_POINTER;
    *workspace = nullptr;
    if (name.empty()) return E_INVALIDARG;
    return Guard([&]() -> HRESULT {
        *workspace = MakeWorkspace(StoreKind::Memory, name, nullptr).Detach();
        return *workspace ? S_OK : E_FAIL;
    });
}

void RemoveMemoryWorkspace(const std::string& name) {
    // Declared outside the locked block so that, if this is the last reference, the dataset closes
    // after the mutex is released. Workspaces that are open already keep the old store; the next
    // open of the name makes a new, empty one.
    std::shared_ptr<MemoryStore> store;
    {
        std::lock_guard<std::mutex> lock(s_storesMutex);
        auto it = Stores().find(name);
        if (it == Stores().end()) return;
        store = it->second;
        Stores().erase(it);
    }
    // The dataset closes when the last table holding it goes.
}

HRESULT FeatureWorkspaceOf(IWorkspace* workspace, IFeatureWorkspace** featureWorkspace) {
    if (!workspace || !featureWorkspace) return E_POINTER;
    *featureWorkspace = nullptr;
    return Guard([&]() -> HRESULT {
        // A workspace with a feature side of its own is returned as it is. The rest handles
        // workspaces without one, by opening a workspace of ours over the same folder or the
        // shared store.
        if (SUCCEEDED(QueryTo(workspace, featureWorkspace)) && *featureWorkspace) return S_OK;
        LONG type = 0;
        HRESULT hr = workspace->get_Type(&type);
        if (FAILED(hr)) return hr;
        ComPtr<IWorkspace> ours;
        if (type == 1) {
            // One fixed store name serves the workspaces of type 1 that have no feature side, so
            // layers created through one of them are visible through the others.
            hr = OpenMemoryWorkspace("InMemory", &ours);
        } else {
            BSTR path = nullptr;
            hr = workspace->get_PathName(&path);
            if (FAILED(hr)) return hr;
            std::string folder = ToUtf8(FromBstr(path));
            SysFreeString(path);
            hr = OpenFolderWorkspace(folder, &ours);
        }
        if (FAILED(hr)) return hr;
        return QueryTo(ours.Get(), featureWorkspace);
    });
}

// Opens one file without a workspace given by the caller. One is made for the file's folder, so
// that the table can still answer which workspace it belongs to.
HRESULT OpenTableFile(const std::string& path, ITable** table, bool update) {
    if (!table) return E_POINTER;
    *table = nullptr;
    return Guard([&]() -> HRESULT {
        fs::path file(path);
        std::error_code ec;
        if (!fs::exists(file, ec)) return kNotFound;
        const std::string ext = Lower(file.extension().string());
        const bool text = ext == ".csv" || ext == ".txt" || ext == ".tab";
        StoreKind kind = text ? StoreKind::TextFile : StoreKind::Folder;
        // A bare file name has an empty parent path, so "zones.dbf" gets the workspace ".", the
        // current folder.
        ComPtr<IWorkspace> ws = MakeWorkspace(kind, file.parent_path().empty() ? "." : file.parent_path().string(), nullptr);
        DatasetPtr dataset;
        if (text) {
            std::string separator = "SEPARATOR=" + TextSeparator(file);
            const char* options[] = {separator.c_str(), "AUTODETECT_TYPE=YES", "HEADERS=YES", nullptr};
            // Unlike OpenLayer, which always asks for write access first, this passes on the
            // caller's choice, so the default opens the file for reading.
            dataset = OpenOgr(ext == ".csv" ? path : "CSV:" + path, update, "CSV", options);
        } else {
            dataset = OpenOgr(path, update, VectorDriverFor("shp").c_str());
        }
        if (!dataset || dataset->gdal->GetLayerCount() < 1) return E_FAIL;
        LayerPtr layer = MakeLayer(dataset, dataset->gdal->GetLayer(0), kind, ws, ext == ".shp" ? L"FID" : L"OID");
        // A .shp opened here is shown as a plain table: with shapeName empty, the attributes start
        // at position 1.
        layer->shapeName.clear();
        *table = MakeTable(layer).Detach();
        return S_OK;
    });
}

HRESULT OpenFeatureClassFile(const std::string& path, IFeatureClass** featureClass, bool update) {
    if (!featureClass) return E_POINTER;
    *featureClass = nullptr;
    return Guard([&]() -> HRESULT {
        fs::path file(path);
        std::error_code ec;
        if (!fs::exists(file, ec)) return kNotFound;
        // The test ignores case. A .dbf is refused even if a .shp lies beside it.
        if (Lower(file.extension().string()) != ".shp") return E_INVALIDARG;
        ComPtr<IWorkspace> ws = MakeWorkspace(StoreKind::Folder, file.parent_path().empty() ? "." : file.parent_path().string(), nullptr);
        DatasetPtr dataset = OpenOgr(path, update, VectorDriverFor("shp").c_str());
        if (!dataset || dataset->gdal->GetLayerCount() < 1) return E_FAIL;
        LayerPtr layer = MakeLayer(dataset, dataset->gdal->GetLayer(0), StoreKind::Folder, ws, L"FID");
        // Some shapefiles hold no geometry, and their layer then has no shape type. Such a file
        // can be opened as a table but not as a feature class.
        if (!layer->IsFeatureClass()) return E_INVALIDARG;
        return QueryTo(MakeTable(layer).Get(), featureClass);
    });
}

namespace {
// The field of that name; E_INVALIDARG when there is none.
HRESULT FieldNamed(IFields* fields, const std::wstring& fieldName, ComPtr<IField>& field) {
    LONG index = -1;
    BSTR name = SysAllocStringLen(fieldName.data(), static_cast<UINT>(fieldName.size()));
    fields->FindField(name, &index);
    SysFreeString(name);
    if (index < 0) return E_INVALIDARG;
    return fields->get_Field(index, &field);
}
}  // namespace

// With an empty name, `field` stays null and the descriptor stands for zones by object id. A name
// that isn't among the fields gives E_INVALIDARG and no descriptor.
HRESULT CreateFeatureDescriptor(IFeatureClass* featureClass, const std::wstring& fieldName,
                                IGeoDataDescriptor** descriptor) {
    if (!featureClass || !descriptor) return E_POINTER;
    *descriptor = nullptr;
    return Guard([&]() -> HRESULT {
        ComPtr<IField> field;
        if (!fieldName.empty()) {
            ComPtr<IFields> fields;
            HRESULT hr = featureClass->get_Fields(&fields);
            if (FAILED(hr) || FAILED(hr = FieldNamed(fields.Get(), fieldName, field))) return hr;
        }
        *descriptor = new FeatureDescriptor(featureClass, field);
        return S_OK;
    });
}

HRESULT CreateRasterDescriptor(IRaster* raster, const std::wstring& fieldName, IQueryFilter* filter,
                               ISelectionSet* selection, IRasterDescriptor** descriptor) {
    if (!raster || !descriptor) return E_POINTER;
    *descriptor = nullptr;
    return Guard([&]() -> HRESULT {
        // The field belongs to the raster's attribute table; without field, filter or
        // selection the descriptor stands for the raster's cells and needs no table.
        ComPtr<IRaster2> raster2;
        ComPtr<IUnknown> attributes;
        ComPtr<ITable> table;
        // True when nothing in the request needs a table. Then a raster without one is fine;
        // otherwise it is E_INVALIDARG. For example, field "CLASS" on a raster without a table
        // fails, while an empty name with no filter and no selection succeeds.
        const bool plain = fieldName.empty() && !filter && !selection;
        if (FAILED(QueryTo(raster, &raster2)) || FAILED(raster2->get_AttributeTable(&attributes)) || !attributes ||
            FAILED(QueryTo(attributes.Get(), &table))) {
            if (!plain) return E_INVALIDARG;
            table.Reset();
        }
        ComPtr<IField> field;
        HRESULT hr = S_OK;
        // `table` can't be null here: a non-empty name makes `plain` false, and the block above
        // then returned if the table was missing. The same holds for the filter below.
        if (!fieldName.empty()) {
            ComPtr<IFields> fields;
            if (FAILED(hr = table->get_Fields(&fields)) || FAILED(hr = FieldNamed(fields.Get(), fieldName, field)))
                return hr;
        }
        // A filter alone narrows the zones through the selection of rows it makes.
        ComPtr<ISelectionSet> rows(selection);
        // Runs only if the caller gave no selection. When both are given, the selection is kept as
        // it is and the filter is merely stored beside it.
        if (filter && !rows && FAILED(hr = table->Select(filter, 0, 0, nullptr, &rows))) return hr;
        *descriptor = new RasterDescriptor(raster, field, ComPtr<IQueryFilter>(filter), rows);
        return S_OK;
    });
}

void RegisterTableClasses() {
    // The initializer of a local static runs once, even with several threads calling, and others
    // wait until it is done. GDAL's drivers are registered first, since the workspaces look them
    // up by extension or name.
    static const bool s_done = [] {
        GDALAllRegister();
        // The two text-file class ids share one creator, so a factory made under either reports
        // CLSID_TextFileWorkspaceFactory and has the text-file kind. Likewise a path is made as a
        // polyline. A new creatable class needs a line here.
        const std::pair<CLSID, CreateFn> classes[] = {
            {CLSID_Array, &CreateArrayObject},
            {CLSID_LongArray, &CreateLongArrayObject},
            {CLSID_DoubleArray, &CreateDoubleArrayObject},
            {CLSID_StringArray, &CreateStringArrayObject},
            {CLSID_Field, &CreateFieldObject},
            {CLSID_Fields, &CreateFieldsObject},
            {CLSID_QueryFilter, &CreateQueryFilterObject},
            {CLSID_FIDSet, &CreateFIDSetObject},
            {CLSID_FieldChecker, &CreateFieldCheckerObject},
            {CLSID_GeometryPoint, &CreateShapeOf<dalkGeometryPoint>},
            {CLSID_GeometryMultipoint, &CreateShapeOf<dalkGeometryMultipoint>},
            {CLSID_GeometryPolyline, &CreateShapeOf<dalkGeometryPolyline>},
            {CLSID_GeometryPath, &CreateShapeOf<dalkGeometryPolyline>},
            {CLSID_GeometryPolygon, &CreateShapeOf<dalkGeometryPolygon>},
            {CLSID_ShapefileWorkspaceFactory, &CreateFactoryOf<CLSID_ShapefileWorkspaceFactory>},
            {CLSID_TextFileWorkspaceFactory, &CreateFactoryOf<CLSID_TextFileWorkspaceFactory>},
            {CLSID_TextFileWorkspaceFactoryName, &CreateFactoryOf<CLSID_TextFileWorkspaceFactory>},
            {CLSID_DatasetConverter, &CreateConverterObject},
        };
        for (const auto& [clsid, create] : classes) {
            auto* factory = new FnFactory(create);
            DWORD cookie = 0;
            // The cookie, which would be needed to revoke the registration, is dropped: these
            // classes stay registered for the life of the process.
            dalk::com::RegisterClassObject(clsid, factory, &cookie);
            factory->Release();
        }
        return true;
    }();
    (void)s_done;
}

}  // namespace dalk::host::table
