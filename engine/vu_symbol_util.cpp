/*
 * Turns requested output names into symbol objects and, when asked, bands, and later creates the
 * raster dataset behind a symbol. A name is taken from a dataset name or generated, checked
 * against existing outputs, entered in the symbol table and wrapped in a symbol that carries the
 * name the table gave back. The table made in the constructor is the shared state, reached through
 * four interfaces of one object. An output raster needs its table entry first, because
 * CreateOutputRasterDataset finds the workspace, name and pixel type by the index of that entry.
 */
#include "engine/vu_symbol_util.h"
#include "platform/misc/analysis_operands.h"

#include "engine/symbol_host.h"
#include "engine/vu_symbol_table.h"
#include "platform/host/function/function_raster.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/pramlet/output_names.h"
#include "platform/pramlet/output_format.h"
#include "platform/pramlet/pramlet.h"
#include "platform/pramlet/symbol_object.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/path.h"
#include "platform/tolvek/resources.h"
#include "server/class_factory.h"
#include "server/class_map.h"

#include <cfloat>
#include <filesystem>
#include <system_error>

namespace dalk {

DALK_CLASS_FACTORY(kClsidVUSymbolUtil, ClassFactory<VUSymbolUtil>);

using symbol::Query;

namespace {

constexpr DWORD kClassContext = 23;
// Message 10407, for a symbol that could not be entered in the table, is posted under this source;
// the other message numbers here go out under the class's own CLSID.
constexpr CLSID kOutputSymbolSource = ParseGuid("{3549C4F9-F9C2-11D3-9F64-00C04F8ED1D7}");
const IID kBandIid = uuidof<IVUBand>();
// As a SHORT, -1 has the bits 0xFFFF. The same value serves as the permanence of a symbol, as the
// keep switch of the overwrite settings and as the native grid flag.
constexpr SHORT kPermanent = static_cast<SHORT>(-1);

// E_POINTER and E_FAIL become a numbered message; other failures pass unchanged.
HRESULT MessageRule(HRESULT hr, LONG number, const GUID& source, const std::wstring* text = nullptr) {
    // A failure with a more specific code keeps it and posts nothing here, so callers can pass any
    // failed HRESULT through and return the result directly.
    if (hr != E_POINTER && hr != E_FAIL) return hr;
    if (text) return VUErrorMgr::SetGpmMessageString(hr, number, source, *text);
    return VUErrorMgr::SetGpmMessage(hr, number, source);
}

// Only the file part counts, so a folder called "t_t" does not make its contents temporary. The
// comparison ignores case: "C:\work\T_T5.tif" is temporary, "at_t5.tif" is not, and a name shorter
// than three characters never is.
bool IsTemporaryName(const std::wstring& name) {
    std::wstring file = FileSystemPath(name.c_str()).GetFile().str();
    return file.size() >= 3 && symbol::EqualNoCase(file.substr(0, 3), L"t_t");
}

// "t_t12.tif" gives 0 and "slope" gives -1. Callers must pass the output's own name, since the
// symbol name returned by the table may differ from it.
SHORT Permanence(const std::wstring& name) { return IsTemporaryName(name) ? SHORT(0) : kPermanent; }

std::wstring FileNameOf(const std::wstring& path) { return FileSystemPath(path.c_str()).GetFile().str(); }

// Runs a probe whose misses the host reports as messages, and drops what it posted.
template <class Fn>
auto Quietly(Fn probe) {
    // Messages already waiting are set aside first, because the clearing after the probe empties
    // the whole thread queue and would take them along.
    std::vector<host::PostedMessage> kept = host::TakeThreadMessages();
    auto result = probe();
    host::ClearThreadMessages();
    for (host::PostedMessage& m : kept) {
        // Number 0 marks a message that has only text; the others are posted again from their
        // number and arguments. Going through the list in order keeps the earlier sequence.
        if (m.number == 0) host::PostTextMessage(m.hr, m.source, m.text);
        else host::PostNumberedMessage(m.hr, m.number, m.source, std::move(m.args));
    }
    return result;
}

// The overwrite switch (0xFFFF: never remove) and mode of the settings; without overwrite
// settings nothing is removed.
struct Overwrite {
    // Both defaults mean "keep": settings that do not offer IVUOverwriteSettings leave the switch
    // at 0xFFFF and the mode at 3, and either one alone stops a removal in CheckOutputPath.
    SHORT keep = kPermanent;
    LONG mode = 3;
};
Overwrite OverwriteOf(IUnknown* settings) {
    Overwrite answer;
    if (ComPtr<IVUOverwriteSettings> overwrite = Query<IVUOverwriteSettings>(settings)) {
        overwrite->get_KeepExistingOutputs(&answer.keep);
        overwrite->get_OverwriteMode(&answer.mode);
    }
    return answer;
}

// Mode 2 asks, 3 keeps, any other removes.
bool MayRemove(LONG mode) {
    if (mode == 3) return false;
    if (mode != 2) return true;
    // The zeroed buffer keeps the question a terminated string even if the resource cannot be
    // loaded. A null module makes LoadStringW read from the executable's own resources.
    wchar_t question[260] = {};
    LoadStringW(nullptr, 201, question, 260);
    return RasterAnalysisMsg::DisplayYesNoMsg(question);
}

// The raster dataset of that name in the workspace, found without posting messages; null
// when there is none.
ComPtr<IDataset> ExistingRaster(IWorkspace* workspace, const std::wstring& name) {
    return Quietly([&] {
        ComPtr<IDataset> found;
        if (ComPtr<IRasterWorkspace> rasters = Query<IRasterWorkspace>(workspace)) {
            bool present = true;
            // For a workspace of type 0, whose path name is a folder, the file system is asked
            // first and a missing path saves the attempt to open it. Other workspaces have no such
            // path to test, so there the open call alone decides.
            if (GEOUTIL_GetWorkspaceType(workspace) == 0) {
                std::wstring folder;
                GEOUTIL_GetWorkspacePathName(workspace, folder);
                FileSystemPath path(folder.c_str());
                path.AppendFile(name.c_str());
                present = path.Exists();
            }
            ComPtr<IRasterDataset> dataset;
            if (present && SUCCEEDED(rasters->OpenRasterDataset(BString(name.c_str()), &dataset)) && dataset)
                found = Query<IDataset>(dataset);
        }
        return found;
    });
}

// An object that does not offer IVUSymbol yields an empty name rather than an error; the table
// lookup that follows then has to deal with the empty name.
std::wstring SymbolName(IUnknown* symbolObject) {
    ComPtr<IVUSymbol> symbol = Query<IVUSymbol>(symbolObject);
    if (!symbol) return {};
    BString name;
    symbol->get_Name(&name);
    return name.c_str();
}

}  // namespace

// A constructor cannot return an HRESULT, so a failed creation shows only as null members, and the
// methods that need the table test them before use. All four pointers refer to the same table
// object: an entry added through m_rasters is the one m_table finds, removes or fills.
VUSymbolUtil::VUSymbolUtil(IUnknown* outer) : Unknown(outer) {
    ComPtr<IUnknown> table;
    if (SUCCEEDED(YbCreateInstance(kClsidVUSymbolTable, nullptr, kClassContext, uuidof<IUnknown>(), table.AsVoid()))) {
        m_table = Query<IVUSymbolTable>(table);
        m_rasters = Query<IVURasterSymbolTable>(table);
        m_features = Query<IVUFeatureSymbolTable>(table);
        m_tables = Query<IVUTableSymbolTable>(table);
    }
}

VUSymbolUtil::~VUSymbolUtil() = default;

HRESULT VUSymbolUtil::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == uuidof<IVUSymbolUtil>()) return AnswerInterface(static_cast<IVUSymbolUtil*>(this), ppv);
    return Unknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT VUSymbolUtil::GetClassID(CLSID* clsid) { return WriteClassID(clsid, kClsidVUSymbolUtil); }

// Meant for message texts, so it does not report failure: when there is no table, the lookup fails
// or no text comes back, the symbol's own name is used instead.
std::wstring VUSymbolUtil::DatasetNameForMessage(IUnknown* symbolObject) {
    std::wstring name = SymbolName(symbolObject);
    if (!m_table) return name;
    BString text;
    if (FAILED(m_table->GetDatasetName(BString(name.c_str()), 0, &text, vtMissing, vtMissing, vtMissing)) || !text.Get())
        return name;
    return text.c_str();
}

// ---- names and the existing-output check --------------------------------------------------------

HRESULT VUSymbolUtil::MakeTempRasterName(IUnknown* datasetName, IUnknown* names, LONG index, IUnknown* settings,
                                         ComPtr<IWorkspace>& workspace, std::wstring& name) {
    workspace.Reset();
    name.clear();
    ComPtr<IDatasetName> dataset = Query<IDatasetName>(datasetName);
    // The list is consulted only when no usable dataset name was passed. A missing list, a bad
    // index or an element of another type is no error; it leads on to the generated name.
    if (!dataset && names) {
        ComPtr<IUnknown> element;
        if (ComPtr<IArray> list = Query<IArray>(names); list && SUCCEEDED(list->get_Element(index, &element)))
            dataset = Query<IDatasetName>(element);
    }
    if (dataset) {
        ComPtr<IName> workspaceName;
        dataset->get_WorkspaceName(&workspaceName);
        ComPtr<IUnknown> opened;
        HRESULT hr = workspaceName ? workspaceName->Open(&opened) : E_FAIL;
        workspace = Query<IWorkspace>(opened);
        if (!workspace) {
            std::wstring path = GEOUTIL_GetWorkspaceNameFullPath(workspaceName.Get());
            // Open can succeed with an object that is no workspace. That success code is turned
            // into E_FAIL, otherwise the caller would go on with a null workspace; E_FAIL also
            // makes MessageRule post the message with the path.
            return MessageRule(SUCCEEDED(hr) ? E_FAIL : hr, 10167, kClsidVUSymbolUtil, &path);
        }
        BString text;
        dataset->get_Name(&text);
        name = text.c_str();
        return S_OK;
    }
    std::wstring folder;
    if (ComPtr<IRasterAnalysisEnvironment> environment = Query<IRasterAnalysisEnvironment>(settings))
        environment->get_OutWorkspace(&workspace);
    // Only a type 0 workspace supplies a folder. With any other type, or with no output workspace,
    // the folder stays empty and the default folder is used to generate the name.
    if (workspace && GEOUTIL_GetWorkspaceType(workspace.Get()) == 0) GEOUTIL_GetWorkspacePathName(workspace.Get(), folder);
    if (folder.empty()) folder = GEOUTIL_GetDefaultFileSystemWorkspacePath();
    std::wstring path;
    if (HRESULT hr = GEOUTIL_CreateTempNameExtShort(folder, L"t_t", L".tif", path); FAILED(hr))
        return MessageRule(hr, 10167, kClsidVUSymbolUtil, &folder);
    // A name made in the default folder needs that folder as its workspace.
    if (!workspace) {
        if (HRESULT hr = GEOUTIL_OpenWorkspace(folder, workspace.GetAddressOf()); FAILED(hr))
            return MessageRule(hr, 10167, kClsidVUSymbolUtil, &folder);
    }
    // The workspace already stands for the folder, so only the file part is handed on; a full path
    // would repeat the folder when the two are joined again.
    name = FileNameOf(path);
    return S_OK;
}

// Fails only when the path is too long. An existing output that is kept still returns S_OK here;
// for rasters the refusal comes later, when CreateOutputRasterDataset finds the dataset and posts
// 10168. Without a workspace or a name there is nothing to check.
HRESULT VUSymbolUtil::CheckOutputPath(IWorkspace* workspace, const std::wstring& name, IUnknown* settings) {
    if (!workspace || name.empty()) return S_OK;
    if (GEOUTIL_CheckDataPathLengthLimit(workspace, name) == 0) {
        std::wstring folder;
        GEOUTIL_GetWorkspacePathName(workspace, folder);
        FileSystemPath path(folder.c_str());
        path.AppendFile(name.c_str());
        return VUErrorMgr::SetGpmMessageString(E_FAIL, 10424, kClsidVUSymbolUtil, path.GetFullText().str());
    }
    ComPtr<IDataset> existing = ExistingRaster(workspace, name);
    if (!existing) {
        bool featureClass = false;
        // Reached only when no raster has the name. The feature class is tried before the table,
        // and finding one ends the check through the flag, because the empty result alone could
        // not be told from "nothing found".
        existing = Quietly([&] {
            ComPtr<IDataset> found;
            ComPtr<IFeatureWorkspace> features;
            host::table::FeatureWorkspaceOf(workspace, &features);
            if (!features) return found;
            ComPtr<IFeatureClass> fc;
            if (SUCCEEDED(features->OpenFeatureClass(BString(name.c_str()), &fc)) && fc) {
                featureClass = true;  // feature outputs are replaced by their writers
                return found;
            }
            ComPtr<ITable> table;
            if (SUCCEEDED(features->OpenTable(BString(name.c_str()), &table)) && table) found = Query<IDataset>(table);
            return found;
        });
        if (featureClass) return S_OK;
    }
    if (!existing) return S_OK;
    Overwrite overwrite = OverwriteOf(settings);
    // The switch is tested before the mode, so in mode 2 the user is not asked about an output
    // that the switch keeps anyway.
    if (overwrite.keep == kPermanent || !MayRemove(overwrite.mode)) return S_OK;
    existing->Delete();  // a removal that fails leaves the output for its writer to refuse
    return S_OK;
}

// The symbol does not hold the band back: the band holds its symbol, and a symbol that held
// its band would keep both alive for ever.
HRESULT VUSymbolUtil::CreateBandForSymbol(IUnknown* symbol, IUnknown* environment, IUnknown* options,
                                          IUnknown** band) {
    if (!band) return E_POINTER;
    *band = nullptr;
    ComPtr<IVUBand> made;
    HRESULT hr = YbCreateInstance(kClsidVUBand, nullptr, kClassContext, kBandIid, made.AsVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IVUSymbol> bound;
    // A null symbol, or one without IVUSymbol, reaches InitFromSymbol as a null pointer; the
    // decision whether that is acceptable is left to the band.
    if (symbol) QueryTo(symbol, &bound);
    if (FAILED(hr = made->InitFromSymbol(bound.Get(), environment, options))) return hr;
    return QueryTo(made.Get(), band);
}

// Both outputs are optional, and environment and options matter only when a band is wanted. The
// band is built before symbolOut is written, so a band that fails leaves both outputs as the
// caller set them. No table entry is made here; callers that need one add it first and pass the
// name the table returned.
HRESULT VUSymbolUtil::BuildSymbolObject(const std::wstring& name, LONG kind, SHORT permanence, IUnknown* environment,
                                        IUnknown* options, IUnknown** symbolOut, IUnknown** band) {
    ComPtr<IVUSymbol> symbol;
    if (HRESULT hr = YbCreateInstance(CLSID_VUSymbol, symbol.GetAddressOf(), kClassContext); FAILED(hr)) return hr;
    symbol->put_Name(BString(name.c_str()));
    symbol->put_Kind(kind);
    symbol->put_Permanence(permanence);
    if (band) {
        ComPtr<IUnknown> made;
        if (HRESULT hr = CreateBandForSymbol(symbol.Get(), environment, options, &made); FAILED(hr)) return hr;
        *band = made.Detach();
    }
    // Detach gives the reference to the caller, who must release it.
    if (symbolOut) *symbolOut = Query<IUnknown>(symbol).Detach();
    return S_OK;
}

// ---- IVUSymbolUtil ----------------------------------------------------------------------------------

HRESULT VUSymbolUtil::CheckOutputName(IWorkspace* workspace, BSTR name, LONG kind, LONG pixelType, VARIANT value,
                                      IUnknown* settings, IUnknown* options, IUnknown** symbol, IUnknown** band) {
    return symbol::Guarded([&]() -> HRESULT {
        if (symbol) *symbol = nullptr;
        if (band) *band = nullptr;
        if (!m_table) return E_FAIL;
        std::wstring nameText = symbol::Text(name);
        if (HRESULT hr = CheckOutputPath(workspace, nameText, settings); FAILED(hr)) return hr;
        BString symbolName;
        HRESULT hr = S_OK;
        switch (kind) {
        case kSymbolRaster:
            // The 1 is the band count; CreateRasterSymbolWithEnvironment passes its own count in
            // the same place.
            hr = m_rasters ? m_rasters->AddRaster(workspace, name, 1, pixelType, value, &symbolName) : E_FAIL;
            break;
        case kSymbolFeature:
            hr = m_features ? m_features->AddNewFeatureSymbol(workspace, nullptr, name, BString(L""), &symbolName) : E_FAIL;
            break;
        case kSymbolTable:
            hr = m_tables ? m_tables->AddNewTableSymbol(workspace, nullptr, name, 1, &symbolName) : E_FAIL;
            break;
        default:
            // Other kinds get no table entry, so the symbol simply carries the output name as
            // given.
            symbolName = nameText.c_str();
            break;
        }
        if (FAILED(hr)) return MessageRule(hr, 10407, kOutputSymbolSource);
        // The permanence follows the output's own name ("t_t…" is temporary).
        hr = BuildSymbolObject(symbolName.c_str(), kind, Permanence(nameText), settings, options, symbol, band);
        // Takes back the entry added above, under the name the table returned and not the output
        // name. Kind 0 added none, so there is nothing to take back.
        if (FAILED(hr) && kind != 0) m_table->Remove(symbolName, kind, nullptr);  // no entry without its symbol
        return hr;
    });
}

// An element of the list that is a dataset name is used as it stands, and CheckOutputName then
// applies the overwrite settings to it like to any other output. Without such an element a "t_t"
// name is generated.
HRESULT VUSymbolUtil::CreateTempRasterName(IUnknown* names, LONG index, LONG pixelType, VARIANT value,
                                           IUnknown* settings, IUnknown* options, IUnknown** symbol, IUnknown** band) {
    return symbol::Guarded([&]() -> HRESULT {
        if (symbol) *symbol = nullptr;
        if (band) *band = nullptr;
        ComPtr<IWorkspace> workspace;
        std::wstring name;
        if (HRESULT hr = MakeTempRasterName(nullptr, names, index, settings, workspace, name); FAILED(hr)) return hr;
        return CheckOutputName(workspace.Get(), BString(name.c_str()), kSymbolRaster, pixelType, value, settings, options,
                               symbol, band);
    });
}

// Differs from CreateTempRasterName only in taking the dataset name itself; the index 0 passed
// along has no effect because the names list is null.
HRESULT VUSymbolUtil::CreateTempRasterNameEx(IUnknown* datasetName, LONG pixelType, VARIANT value, IUnknown* settings,
                                             IUnknown* options, IUnknown** symbol, IUnknown** band) {
    return symbol::Guarded([&]() -> HRESULT {
        if (symbol) *symbol = nullptr;
        if (band) *band = nullptr;
        ComPtr<IWorkspace> workspace;
        std::wstring name;
        if (HRESULT hr = MakeTempRasterName(datasetName, nullptr, 0, settings, workspace, name); FAILED(hr)) return hr;
        return CheckOutputName(workspace.Get(), BString(name.c_str()), kSymbolRaster, pixelType, value, settings, options,
                               symbol, band);
    });
}

HRESULT VUSymbolUtil::CreateTempOutputName(IUnknown* names, LONG index, LONG kind, LONG pixelType, VARIANT value,
                                           IUnknown* settings, IUnknown* options, IUnknown** symbol, IUnknown** band) {
    return symbol::Guarded([&]() -> HRESULT {
        if (symbol) *symbol = nullptr;
        if (band) *band = nullptr;
        ComPtr<IUnknown> element;
        if (ComPtr<IArray> list = Query<IArray>(names)) list->get_Element(index, &element);
        ComPtr<IWorkspace> workspace;
        std::wstring name;
        // A dataset name in the list is used for any kind, and a raster without one gets its
        // generated "t_t" name from the same method. The branch below is left for tables and
        // features that need a new name.
        if (Query<IDatasetName>(element) || kind == kSymbolRaster) {
            if (HRESULT hr = MakeTempRasterName(element.Get(), nullptr, 0, settings, workspace, name); FAILED(hr)) return hr;
        } else {
            std::wstring folder;
            // The output workspace serves only to find the folder. The workspace handed on is
            // opened from that folder, so it matches the place where the name is generated even
            // when the settings point to a workspace that is not a folder.
            ComPtr<IWorkspace> output;
            if (ComPtr<IRasterAnalysisEnvironment> environment = Query<IRasterAnalysisEnvironment>(settings))
                environment->get_OutWorkspace(&output);
            if (output && GEOUTIL_GetWorkspaceType(output.Get()) == 0) GEOUTIL_GetWorkspacePathName(output.Get(), folder);
            if (folder.empty()) folder = GEOUTIL_GetDefaultFileSystemWorkspacePath();
            std::wstring path;
            if (kind == kSymbolTable) {
                if (HRESULT hr = GEOUTIL_OpenWorkspace(folder, workspace.GetAddressOf()); FAILED(hr)) return hr;
                // The folder goes in as UTF-8 and a narrow string comes back; a null or empty one
                // means that no name could be made and becomes message 10167 with the folder.
                const char* info = GetInfoTempName(String(folder).ToUtf8().c_str());
                if (!info || !*info) return MessageRule(E_FAIL, 10167, kClsidVUSymbolUtil, &folder);
                FileSystemPath joined(folder.c_str());
                joined.AppendFile(String(info).c_str());
                path = joined.GetFullText().str();
            } else {
                if (HRESULT hr = host::table::OpenFolderWorkspace(String(folder).ToUtf8(), workspace.GetAddressOf()); FAILED(hr))
                    return hr;
                if (HRESULT hr = GEOUTIL_CreateTempNameExt(folder, L"y_y", L".shp", path); FAILED(hr))
                    return MessageRule(hr, 10167, kClsidVUSymbolUtil, &folder);
            }
            // Both branches leave a full path, for example a folder followed by "y_y3.shp"; only
            // "y_y3.shp" goes on, since the workspace already stands for the folder.
            name = FileNameOf(path);
        }
        return CheckOutputName(workspace.Get(), BString(name.c_str()), kind, pixelType, value, settings, options, symbol,
                               band);
    });
}

// Works on a plain file path and makes no table entry: the symbol gets kind 0 and the path as its
// name. Whether the file was removed, kept or never there does not change the result, so the
// caller has to look at the file itself if that matters.
HRESULT VUSymbolUtil::DeleteExistingOutput(BSTR path, IUnknown* settings, IUnknown* options, IUnknown** symbol,
                                           IUnknown** band) {
    return symbol::Guarded([&]() -> HRESULT {
        if (symbol) *symbol = nullptr;
        if (band) *band = nullptr;
        std::wstring text = symbol::Text(path);
        std::error_code error;
        std::filesystem::path file(text);
        // The error_code overloads report failure without throwing. Folders and missing paths are
        // not regular files and are left alone.
        if (!text.empty() && std::filesystem::is_regular_file(file, error)) {
            // The order matters: the mode, with its possible question, comes before the removal,
            // and the header step runs only if remove reports that the file is gone. For "dem.flt"
            // that also deletes "dem.hdr"; a "dem.tif" stops after the first file. Only the
            // overwrite mode is read here, not the keep switch.
            if (MayRemove(OverwriteOf(settings).mode) && std::filesystem::remove(file, error) &&
                symbol::EqualNoCase(file.extension().wstring(), L".flt")) {
                // The header of a float grid goes with its data, never without it.
                std::filesystem::path header = file;
                header.replace_extension(L".hdr");
                std::filesystem::remove(header, error);
            }
        }
        return BuildSymbolObject(text, 0, Permanence(text), settings, options, symbol, band);
    });
}

// Follows the steps of CheckOutputName for a raster, but with the caller's band count, with the
// settings attached to the table entry and without a band.
HRESULT VUSymbolUtil::CreateRasterSymbolWithEnvironment(IUnknown* names, LONG index, LONG bandCount, LONG pixelType,
                                                        VARIANT value, IUnknown* settings, IUnknown** symbol) {
    return symbol::Guarded([&]() -> HRESULT {
        if (symbol) *symbol = nullptr;
        if (!m_table || !m_rasters) return E_FAIL;
        ComPtr<IWorkspace> workspace;
        std::wstring name;
        if (HRESULT hr = MakeTempRasterName(nullptr, names, index, settings, workspace, name); FAILED(hr)) return hr;
        if (HRESULT hr = CheckOutputPath(workspace.Get(), name, settings); FAILED(hr)) return hr;
        BString symbolName;
        if (HRESULT hr = m_rasters->AddRaster(workspace.Get(), BString(name.c_str()), bandCount, pixelType, value, &symbolName);
            FAILED(hr))
            return MessageRule(hr, 10407, kOutputSymbolSource);
        LONG kind = 0, at = -1;
        // The environment is stored by position, so the entry just added is first looked up by the
        // name the table returned.
        if (SUCCEEDED(m_table->Find(symbolName, &kind, &at))) m_table->SetAnalysisEnvironmentAt(at, kSymbolRaster, settings);
        // The null band means that the two settings arguments go unused in BuildSymbolObject.
        return BuildSymbolObject(symbolName.c_str(), kSymbolRaster, Permanence(name), settings, settings, symbol, nullptr);
    });
}

// Makes a second symbol for one band of a raster symbol: the table first supplies a new name from
// the source's name and the band number, then a copy of the source symbol takes that name and is
// linked back to its source.
HRESULT VUSymbolUtil::CreateDerivedSymbol(IUnknown* symbolObject, LONG band, IUnknown* settings, IUnknown* options,
                                          IUnknown** derived, IUnknown** bandOut) {
    return symbol::Guarded([&]() -> HRESULT {
        if (derived) *derived = nullptr;
        if (bandOut) *bandOut = nullptr;
        ComPtr<IVUSymbol> source = Query<IVUSymbol>(symbolObject);
        if (!source || !m_table) return MessageRule(E_POINTER, 10407, kOutputSymbolSource);
        BString newName;
        if (HRESULT hr = m_table->AddSymbol(BString(SymbolName(source.Get()).c_str()), kSymbolRaster, band, &newName);
            FAILED(hr))
            return MessageRule(hr, 10407, kOutputSymbolSource);
        ComPtr<IVUSymbol> copy;
        // A copy that reports success but delivers nothing is treated as out of memory, so the
        // lines below can rely on a valid pointer.
        if (HRESULT hr = source->Copy(&copy); FAILED(hr) || !copy) return FAILED(hr) ? hr : E_OUTOFMEMORY;
        copy->put_Name(newName);
        copy->putref_SourceSymbol(source.Get());
        // Copy comes from the source, which may be temporary; the derived symbol is marked
        // permanent whatever the source was.
        copy->put_Permanence(kPermanent);
        // The band comes before the symbol is handed out, so if it fails both outputs are still
        // null.
        if (bandOut) {
            ComPtr<IUnknown> made;
            if (HRESULT hr = CreateBandForSymbol(copy.Get(), settings, options, &made); FAILED(hr)) return hr;
            *bandOut = made.Detach();
        }
        if (derived) *derived = Query<IUnknown>(copy).Detach();
        return S_OK;  // a band is optional: without one asked for, the symbol alone is the answer
    });
}

// Creates the dataset for a raster entry that is already in the table at index and stores it in
// that entry. Of cellDescription the elements 3 (bit depth) and 4 (1 for integer) are read, so it
// needs at least five values; extent needs four, and cellSize one, used for both directions.
// rasterId stays -1 unless every required step succeeds.
HRESULT VUSymbolUtil::CreateOutputRasterDataset(LONG index, LONG mode, LONG access, LONG bandCount, SHORT stack,
                                                IUnknown* environmentObject, const LONG* cellDescription,
                                                const double* cellSize, const double* extent, LONG* rasterId) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!rasterId) return E_POINTER;
        *rasterId = -1;
        if (!m_table || !m_rasters || !cellDescription || !cellSize || !extent) return E_POINTER;
        ComPtr<IRasterAnalysisEnvironment> environment = Query<IRasterAnalysisEnvironment>(environmentObject);
        if (!environment) return E_POINTER;
        LONG id = -1;
        if (FAILED(m_rasters->IdFromIndex(index, &id)) || id < 0) return E_FAIL;
        LONG stored = 0;
        // What GetFlags returns is compared with the band count, so the entry is brought into line
        // with the count the dataset is about to be created with.
        if (SUCCEEDED(m_rasters->GetFlags(index, 0, &stored)) && stored != bandCount) m_rasters->PutFlags(index, bandCount);
        ComPtr<IWorkspace> workspace;
        m_table->GetDatasetAt(index, kSymbolRaster, &workspace);
        BString nameText;
        m_table->GetNameAt(index, kSymbolRaster, &nameText);
        std::wstring name = nameText.c_str();
        if (!workspace) return E_FAIL;
        // An output kept by the overwrite setting is never written over.
        if (ExistingRaster(workspace.Get(), name))
            return VUErrorMgr::SetGpmMessageString(E_FAIL, 10168, kClsidVUSymbolUtil, name);
        LONG bitDepth = cellDescription[3];
        bool integer = cellDescription[4] == 1;
        LONG pixelType = -1;
        m_rasters->get_PixelType(index, &pixelType);
        // A pixel type of -1 means that none was chosen, as in the entries OpenTempWorkspace adds.
        // The cell description then decides: PT_LONG for integer cells, otherwise PT_FLOAT.
        if (pixelType == -1) pixelType = integer ? PT_LONG : PT_FLOAT;
        VariantHolder noData;
        if (integer) {
            // This is one above the smallest 32-bit integer, -2147483648. The 1 passed with it
            // marks integer and the 2 below marks floating point, the same coding that
            // put_IntegerFlag gets at the end.
            noData = VariantHolder(int32_t(-2147483647));
            m_rasters->SetNoDataValue(index, 1, noData);
        } else {
            // The lowest finite float, about -3.4e38; FLT_MIN would be a tiny positive number
            // instead.
            noData = VariantHolder(-FLT_MAX);
            m_rasters->SetNoDataValue(index, 2, noData);
        }
        // All four conditions must hold: not in memory, not a geodatabase, no URL and no
        // extension. In a folder, "slope" is a native grid and "slope.tif" is not.
        bool nativeGrid = !GEOUTIL_IsInMemoryWorkspace(workspace.Get()) &&
                          !symbol::Answers(workspace.Get(), uuidof<IGeodatabaseWorkspace>()) &&
                          !symbol::ContainsUrl(name) && FileSystemPath(name.c_str()).GetExtension().IsEmpty();
        // Other formats use the value stored with the symbol when there is one; a native grid
        // always starts from the default chosen above.
        if (!nativeGrid) {
            VariantHolder value;
            m_rasters->get_SymbolValue(index, &value);
            if (!value.IsEmpty()) noData = value;
        }
        // Asked for before the environment is changed below, so the block size is worked out with
        // the caller's own cell size and extent.
        LONG blockWidth = 0, blockHeight = 0;
        if (HRESULT hr = GEOUTIL_GetOutputBlockSize(workspace.Get(), name, &blockWidth, &blockHeight, environment.Get(),
                                                    false, false);
            FAILED(hr))
            return hr;
        // The cell size and extent of the output are set for the creation only.
        LONG cellKind = 0, extentKind = 0;
        double savedCell = 0;
        ComPtr<IEnvelope> savedExtent;
        environment->GetCellSize(&cellKind, &savedCell, nullptr);
        environment->GetExtent(&extentKind, &savedExtent);
        // The destructor puts the saved values back on every way out from here on, including the
        // early returns. Its plain environment pointer stays valid because the ComPtr it comes
        // from is declared earlier and so destroyed later.
        struct Restore {
            IRasterAnalysisEnvironment* environment;
            LONG cellKind, extentKind;
            double cell;
            ComPtr<IEnvelope> extent;
            ~Restore() {
                VariantHolder size(cell);
                environment->SetCellSize(cellKind, &size, nullptr);
                VariantHolder box(static_cast<IUnknown*>(extent.Get()));
                VARIANT missing = vtMissing;
                // A saved extent that was null goes back as a null pointer, not as a variant
                // holding a null object.
                environment->SetExtent(extentKind, extent ? &box : nullptr, &missing);
            }
        } restore{environment.Get(), cellKind, extentKind, savedCell, savedExtent};
        VariantHolder size(*cellSize);
        if (HRESULT hr = environment->SetCellSize(RSK_AS_SPECIFIED, &size, nullptr); FAILED(hr)) return hr;
        ComPtr<ISpatialReference> sr;
        environment->get_OutSpatialReference(&sr);
        // The four numbers of the extent are taken to be in the environment's output spatial
        // reference, which the new envelope receives.
        ComPtr<IEnvelope> box = host::CreateEnvelope(extent[0], extent[1], extent[2], extent[3], sr.Get());
        if (!box) return E_OUTOFMEMORY;
        VariantHolder boxValue(static_cast<IUnknown*>(box.Get()));
        VARIANT missing = vtMissing;
        if (HRESULT hr = environment->SetExtent(RSK_AS_SPECIFIED, &boxValue, &missing); FAILED(hr)) return hr;
        ComPtr<IRasterDataset> dataset;
        // Passes the one cell size for both directions, so the cells are square.
        if (HRESULT hr = GEOUTIL_CreateRasterDatasetImpl(workspace.Get(), name, bandCount, static_cast<rstPixelType>(pixelType),
                                                         noData, blockWidth, blockHeight, environment.Get(), *cellSize,
                                                         *cellSize, &dataset,
                                                         stack != 0, false);
            FAILED(hr))
            return hr;
        if (!dataset) return E_FAIL;
        // The NoData value the dataset really took is what the writers fill gaps with.
        if (ComPtr<IRasterDatasetRaster> whole = Query<IRasterDatasetRaster>(dataset)) {
            ComPtr<IRaster> raster;
            if (SUCCEEDED(whole->get_Raster(&raster)) && raster) {
                if (ComPtr<IRasterProps> props = Query<IRasterProps>(raster)) {
                    VariantHolder taken;
                    // If the dataset offers no raster, no properties or no NoData value, the entry
                    // keeps the value it had.
                    if (SUCCEEDED(props->get_NoDataValue(&taken))) m_rasters->put_SymbolValue(index, taken);
                }
            }
        }
        // From here the entry holds the dataset itself. The step is required, so a failure returns
        // before the flags below are set and before an id is given out.
        if (HRESULT hr = m_table->SetObjectAt(index, kSymbolRaster, dataset.Get()); FAILED(hr)) return hr;
        if (nativeGrid) {
            m_rasters->put_NativeGridFlag(index, kPermanent);
            // A native grid's entry ends up as PT_LONG or PT_FLOAT even if another pixel type was
            // stored before.
            m_rasters->put_PixelType(index, integer ? PT_LONG : PT_FLOAT);
        }
        m_table->put_IntegerFlag(index, kSymbolRaster, integer ? 1 : 2);
        m_rasters->put_IOMode(index, access);
        m_table->put_Flag2(index, kSymbolRaster, mode);
        // A bit depth below 1 counts as not given and becomes 32: 0 is stored as 32, 8 stays 8.
        m_rasters->put_StoredValueBits(index, bitDepth < 1 ? 32 : bitDepth);
        *rasterId = id;
        return S_OK;
    });
}

// Binds a band to a raster that already exists, through InitFromBand, where CreateBandForSymbol
// starts from the symbol alone. The symbol's name leads to the raster through the table. Both a
// failed lookup and a result that is no raster band are reported as 10160 with the dataset name.
HRESULT VUSymbolUtil::CreateBandFromSymbolDataset(IUnknown* symbolObject, IUnknown* spatialReference, IUnknown** band) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!band) return E_POINTER;
        *band = nullptr;
        if (!m_rasters) return E_FAIL;
        ComPtr<IUnknown> dataset;
        if (HRESULT hr = m_rasters->MakeStackCommand(BString(SymbolName(symbolObject).c_str()), &dataset, nullptr); FAILED(hr)) {
            std::wstring text = DatasetNameForMessage(symbolObject);
            return MessageRule(hr, 10160, kClsidVUSymbolUtil, &text);
        }
        // The new band wraps the symbol's raster at once (it is bound, not built).
        ComPtr<IRasterBand> raster = Query<IRasterBand>(dataset);
        if (!raster) {
            std::wstring text = DatasetNameForMessage(symbolObject);
            return MessageRule(E_FAIL, 10160, kClsidVUSymbolUtil, &text);
        }
        ComPtr<IVUBand> made;
        HRESULT hr = YbCreateInstance(kClsidVUBand, nullptr, kClassContext, kBandIid, made.AsVoid());
        if (FAILED(hr)) return hr;
        ComPtr<IVUSymbol> bound = Query<IVUSymbol>(symbolObject);
        if (!bound) return E_POINTER;
        // The temporary ComPtr made by Query lives until the call has returned, so its raw pointer
        // is valid throughout InitFromBand.
        if (FAILED(hr = made->InitFromBand(bound.Get(), raster.Get(), Query<ISpatialReference>(spatialReference).Get())))
            return hr;
        return QueryTo(made.Get(), band);
    });
}

// Opens the feature class by the symbol's name and passes its reference to the caller, who must
// release it. If it cannot be opened, the output stays null and message 10157 carries the dataset
// name.
HRESULT VUSymbolUtil::CheckSpatialReference(IUnknown* symbolObject, IUnknown* spatialReference,
                                            IUnknown** featureClass) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!symbolObject || !featureClass) return E_POINTER;
        *featureClass = nullptr;
        if (!m_features) return E_FAIL;
        ComPtr<IUnknown> opened;
        if (HRESULT hr = m_features->OpenFeatureClassByName(BString(SymbolName(symbolObject).c_str()), &opened); FAILED(hr)) {
            std::wstring text = DatasetNameForMessage(symbolObject);
            return MessageRule(hr, 10157, kClsidVUSymbolUtil, &text);
        }
        ComPtr<ISpatialReference> wanted = Query<ISpatialReference>(spatialReference);
        if (GEOUTIL_IsValidSpatialReference(wanted.Get())) {
            // The host's feature classes keep the reference they were stored with; a different
            // one would need a schema change that this host does not offer, so the class is
            // handed out as it is.
        }
        *featureClass = opened.Detach();
        return S_OK;
    });
}

// Builds a new raster object and fills it with the bands of the symbol's dataset, so the caller
// gets an object separate from the dataset.
HRESULT VUSymbolUtil::CreateRasterFromSymbolDataset(IUnknown* symbolObject, IUnknown** raster) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!symbolObject || !raster) return E_POINTER;
        *raster = nullptr;
        if (!m_rasters) return E_FAIL;
        ComPtr<IUnknown> dataset;
        // Success without a dataset is treated like a failure and becomes E_FAIL, which
        // MessageRule turns into message 10162.
        if (HRESULT hr = m_rasters->OpenDatasetByName(BString(SymbolName(symbolObject).c_str()), &dataset);
            FAILED(hr) || !dataset) {
            std::wstring text = DatasetNameForMessage(symbolObject);
            return MessageRule(FAILED(hr) ? hr : E_FAIL, 10162, kClsidVUSymbolUtil, &text);
        }
        // The symbol is given its dataset before the raster is built, so it keeps it even if a
        // later step fails.
        if (ComPtr<IVUSymbol> symbol = Query<IVUSymbol>(symbolObject)) symbol->putref_Dataset(dataset.Get());
        ComPtr<IRasterBandCollection> bands;
        if (HRESULT hr = YbCreateInstance(host::CLSID_Raster, bands.GetAddressOf(), kClassContext); FAILED(hr)) return hr;
        ComPtr<IRasterBandCollection> source = symbol::BandsOf(dataset.Get());
        if (!source) return E_FAIL;
        if (HRESULT hr = bands->AppendBands(source.Get()); FAILED(hr)) return hr;
        *raster = Query<IUnknown>(bands).Detach();
        return S_OK;
    });
}

// Reserves a temporary raster name in the table and returns the symbol name; neither a dataset nor
// a symbol object is made. An empty directory means the default folder. Failures are returned as
// they are, without a numbered message.
HRESULT VUSymbolUtil::OpenTempWorkspace(BSTR directory, BSTR* symbolName) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!symbolName) return E_POINTER;
        *symbolName = nullptr;
        if (!m_rasters) return E_FAIL;
        std::wstring folder = symbol::Text(directory);
        if (folder.empty()) folder = GEOUTIL_GetDefaultFileSystemWorkspacePath();
        ComPtr<IWorkspace> workspace;
        if (HRESULT hr = GEOUTIL_OpenWorkspace(folder, workspace.GetAddressOf()); FAILED(hr)) return hr;
        std::wstring path;
        if (HRESULT hr = GEOUTIL_CreateTempNameExtShort(folder, L"t_t", L".tif", path); FAILED(hr)) return hr;
        VariantHolder empty;
        // One band, pixel type -1 and an empty value leave the details open.
        // CreateOutputRasterDataset later picks the type from its cell description and, finding no
        // stored value, uses its default NoData.
        return m_rasters->AddRaster(workspace.Get(), BString(FileNameOf(path).c_str()), 1, -1, empty, symbolName);
    });
}

}  // namespace dalk
