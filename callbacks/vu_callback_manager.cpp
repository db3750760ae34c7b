/*
 * Holds the state that the callback interfaces share and resolves symbol names to rasters, paths
 * and datasets. The raster and feature views are interfaces of one symbol table object, which is
 * why an index from Find can be passed straight to the raster view. Lookups by name start with
 * Find and treat a negative index as not found. SetAnalysisEnvironment gives both environments the
 * same settings, and Reset returns the shared state to its start, including the single message
 * slot that SetMessage fills and GetMessage reads.
 */
#include "callbacks/vu_callback_manager.h"

#include "callbacks/callback_frame.h"
#include "platform/com/variant.h"
#include "platform/host/clsids.h"
#include "platform/host/host.h"
#include "platform/host/table/feature.h"
#include "platform/host/table/table.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/path.h"
#include "platform/tolvek/string816.h"
#include "server/class_factory.h"
#include "server/class_map.h"

namespace dalk {

DALK_CLASS_FACTORY(kClsidVUCallbackManager, SingletonClassFactoryAuto<VUCallbackManager>);

using callbacks::Create;

VUCallbackManager::VUCallbackManager(IUnknown* outer) : UnknownSingletonAuto(outer) {
    // A constructor has no HRESULT to return, so a failed creation shows only as a null member.
    // That is why the methods below test the members they use.
    m_progressor = Create<IVUProgressor>(kClsidVUProgressor);
    m_symbolTable = Create<IVUSymbolTable>(kClsidVUSymbolTable);
    if (m_symbolTable) m_symbolTable.As(m_rasterSymbols);
    if (m_symbolTable) m_symbolTable.As(m_featureSymbols);
    // Two separate objects of one class: GetAnalysisEnvironment hands out the first, while the
    // second serves the lookups of legacy paths.
    m_environment = Create<IRasterAnalysisEnvironment>(host::CLSID_RasterAnalysisEnvironment);
    m_windowEnvironment = Create<IRasterAnalysisEnvironment>(host::CLSID_RasterAnalysisEnvironment);
    Reset();  // with the count still 1, the environments are left as made
}

VUCallbackManager::~VUCallbackManager() = default;  // members release in reverse order

// Each cast picks the base whose vtable belongs to the requested interface; a bare this converted
// to void* could give the caller the wrong one. Interfaces not listed go to the base class.
HRESULT VUCallbackManager::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == uuidof<IVUCallbackManager>()) return AnswerInterface(static_cast<IVUCallbackManager*>(this), ppv);
    if (riid == uuidof<IVURasterIOCallbacks>()) return AnswerInterface(static_cast<IVURasterIOCallbacks*>(this), ppv);
    if (riid == uuidof<IVUFeatureIOCallbacks>())
        return AnswerInterface(static_cast<IVUFeatureIOCallbacks*>(this), ppv);
    if (riid == uuidof<IVUTableIOCallbacks>()) return AnswerInterface(static_cast<IVUTableIOCallbacks*>(this), ppv);
    return UnknownSingletonAuto::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT VUCallbackManager::GetClassID(CLSID* clsid) { return WriteClassID(clsid, kClsidVUCallbackManager); }

HRESULT VUCallbackManager::Reset() {
    m_toolName.Empty();
    m_blockColumns = 0;
    m_blockRows = 0;
    m_outputOption = 0;
    // Only a held instance has environments that someone configured.
    if (GetRefCount() > 1) {
        if (m_environment) m_environment->Reset();
        if (m_windowEnvironment) m_windowEnvironment->Reset();
    }
    m_maskOnWrite = false;
    // The flag must be read before it is cleared below. An output reference that came from an
    // input is dropped here even when the environments were not reset above.
    if (m_outputReferenceFromInput && m_windowEnvironment) m_windowEnvironment->putref_OutSpatialReference(nullptr);
    m_outputReferenceFromInput = false;
    m_messageCode = 0;
    m_messageKind = kMessageNone;
    m_messageText1.clear();
    m_messageText2.clear();
    // Written-row statistics belong to one statement: a record left by an output that was
    // never finished must not stand for the next statement's entry of the same index.
    m_rowStatistics.Drain();
    m_writtenRows.clear();
    ClearWindow();
    // Only the result of ClearMask reaches the caller; the outcome of the earlier steps is not
    // reported.
    return ClearMask();
}

HRESULT VUCallbackManager::GetAnalysisEnvironment(IRasterAnalysisEnvironment** environment) {
    if (!environment) return E_POINTER;
    *environment = nullptr;
    if (!m_environment) return E_FAIL;
    // QueryInterface adds a reference, which the caller has to release.
    return m_environment->QueryInterface(uuidof<IRasterAnalysisEnvironment>(), reinterpret_cast<void**>(environment));
}

HRESULT VUCallbackManager::SetAnalysisEnvironment(IUnknown* settings) {
    // An environment that is null or does not answer the settings interface is skipped without an
    // error, and the result of CopySettings is not passed on.
    for (IRasterAnalysisEnvironment* target : {m_environment.Get(), m_windowEnvironment.Get()}) {
        if (!target) continue;
        ComPtr<IRasterAnalysisSettings> targetSettings;
        if (SUCCEEDED(ComPtr<IRasterAnalysisEnvironment>(target).As(targetSettings)) && targetSettings)
            targetSettings->CopySettings(settings);
    }
    // The mask and window must not outlive the settings they were set under, so they are dropped
    // after the copy.
    m_maskOnWrite = false;
    ClearWindow();
    return ClearMask();
}

HRESULT VUCallbackManager::put_ToolName(BSTR name) {
    m_toolName = name;
    return S_OK;
}

HRESULT VUCallbackManager::get_ToolName(BSTR* name) {
    if (!name) return E_POINTER;
    return m_toolName.CopyTo(name);
}

namespace {
constexpr HRESULT kReported = static_cast<HRESULT>(0x80041098);
HRESULT NoSymbol(BSTR name) {
    return VUErrorMgr::SetGpmMessageString(kReported, 10411, kClsidVUCallbackManager, name ? name : L"");
}
// The automation marker for an omitted optional argument, returned by value so that each call gets
// its own copy.
VARIANT Missing() { return vtMissing; }
}  // namespace

// Deletes the raster behind a symbol, following links from symbol to symbol until one has no link.
// Symbols of other kinds give E_NOTIMPL.
HRESULT VUCallbackManager::DeleteDataset(BSTR name, LONG) {
    if (!m_symbolTable) return E_FAIL;
    try {
        LONG kind = kSymbolAny, index = -1;
        if (FAILED(m_symbolTable->Find(name, &kind, &index)) || index < 0) return NoSymbol(name);
        if (kind != kSymbolRaster) return E_NOTIMPL;
        LONG linked = -1, value = 0;
        VARIANT_BOOL hasObject = VARIANT_FALSE, hasRaster = VARIANT_FALSE;
        // A failed GetSymbolInfo is taken as no link, and the symbol's own dataset is deleted.
        if (SUCCEEDED(m_symbolTable->GetSymbolInfo(index, kSymbolRaster, &linked, &value, &hasObject, &hasRaster)) &&
            linked >= 0) {
            BString linkedName;
            if (HRESULT hr = m_symbolTable->GetSymbolName(linked, kSymbolRaster, &linkedName); FAILED(hr)) return hr;
            // The dataset deleted is the linked symbol's, not one of this symbol's own.
            return DeleteDataset(linkedName, kSymbolRaster);
        }
        BString path;
        VARIANT shortPath;
        VariantInit(&shortPath);
        // A VT_BOOL owns no memory, so this variant needs no VariantClear on any way out.
        shortPath.vt = VT_BOOL;
        shortPath.boolVal = VARIANT_TRUE;
        if (HRESULT hr = m_symbolTable->GetDatasetInfo(name, kSymbolRaster, &path, shortPath, Missing(), Missing(),
                                                       Missing());
            FAILED(hr))
            return hr;
        return CellLyrDelete(String816Helper::convert(path.c_str()).c_str()) < 0 ? E_FAIL : S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT VUCallbackManager::GetRasterByName(BSTR name, LONG, IUnknown** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!m_symbolTable || !m_rasterSymbols) return E_FAIL;
    LONG kind = kSymbolAny, index = -1;
    if (FAILED(m_symbolTable->Find(name, &kind, &index)) || index < 0) return NoSymbol(name);
    return m_rasterSymbols->GetRasterTable(index, object);
}

// Joins the workspace folder and the entry's name: folder C:\data and entry elev give
// C:\data\elev. The caller frees the returned string.
HRESULT VUCallbackManager::GetDatasetPath(BSTR name, BSTR* path) {
    if (!path) return E_POINTER;
    *path = nullptr;
    if (!m_symbolTable) return E_FAIL;
    try {
        LONG kind = kSymbolRaster, index = -1;
        if (FAILED(m_symbolTable->Find(name, &kind, &index)) || index < 0) return NoSymbol(name);
        BString entryName;
        ComPtr<IWorkspace> workspace;
        m_symbolTable->GetNameAt(index, kind, &entryName);
        if (FAILED(m_symbolTable->GetDatasetAt(index, kind, &workspace)) || !workspace) return E_FAIL;
        std::wstring folder;
        if (HRESULT hr = GEOUTIL_GetWorkspacePathName(workspace.Get(), folder); FAILED(hr)) return hr;
        FileSystemPath full(folder.c_str());
        full.AppendFile(entryName.c_str() ? entryName.c_str() : L"");
        return BString(full.c_str()).CopyTo(path);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Tells whether a symbol has a field. Feature symbols are asked before table symbols, so an id
// known to both is taken as a feature. A missing field is S_OK with VARIANT_FALSE; failure means
// the id or its table could not be resolved.
HRESULT VUCallbackManager::GetField(LONG symbolId, BSTR fieldName, VARIANT_BOOL* has) {
    if (!has) return E_POINTER;
    *has = VARIANT_FALSE;
    if (!m_symbolTable) return E_FAIL;
    LONG field = -1;
    ComPtr<IVUFeatureSymbolTable> features;
    ComPtr<IVUTableSymbolTable> tables;
    LONG index = -1;
    if (SUCCEEDED(m_symbolTable.As(features)) && features && SUCCEEDED(features->IndexFromId(symbolId, &index)) &&
        index >= 0) {
        ComPtr<IFeatureClass> featureClass;
        if (FAILED(features->GetFeatureClass(index, &featureClass)) || !featureClass) return E_FAIL;
        featureClass->FindField(fieldName, &field);
    } else if (SUCCEEDED(m_symbolTable.As(tables)) && tables && SUCCEEDED(tables->IndexFromId(symbolId, &index)) &&
               index >= 0) {
        ComPtr<ITable> table;
        if (FAILED(tables->GetTable(index, &table)) || !table) return E_FAIL;
        table->FindField(fieldName, &field);
    } else {
        return E_FAIL;
    }
    if (field >= 0) *has = VARIANT_TRUE;
    return S_OK;
}

// On S_OK the dataset can still be null: the flag is then VARIANT_TRUE and the name or raster
// belongs to the legacy engine. Callers need to look at the flag before they use the dataset.
HRESULT VUCallbackManager::GetDatasetInfo(BSTR name, BSTR* path, VARIANT_BOOL* flag, IUnknown** dataset) {
    if (!dataset) return E_POINTER;
    *dataset = nullptr;
    if (flag) *flag = VARIANT_FALSE;
    if (path) *path = nullptr;
    if (!m_symbolTable || !m_rasterSymbols) return E_FAIL;
    try {
        LONG kind = kSymbolRaster, index = -1;
        if (FAILED(m_symbolTable->Find(name, &kind, &index)) || index < 0) {
            // Not a symbol: the name is the legacy engine's own path.
            if (flag) *flag = VARIANT_TRUE;
            return path ? BString(name ? name : L"").CopyTo(path) : S_OK;
        }
        BString text;
        m_symbolTable->GetDatasetInfo(name, kSymbolAny, &text, Missing(), Missing(), Missing(), Missing());
        // Filled before the kind is checked, so the caller may have a string to free even when a
        // symbol that is no raster makes the call return E_FAIL.
        if (path) text.CopyTo(path);
        if (kind != kSymbolRaster) return E_FAIL;
        ComPtr<IUnknown> object;
        LONG entryKind = kSymbolRaster;
        m_symbolTable->GetObjectAt(index, entryKind, &object);
        // No host object behind the raster: that is accepted only for a native legacy grid.
        if (!object) {
            BString legacy;
            VARIANT_BOOL native = VARIANT_FALSE;
            if (HRESULT hr = m_rasterSymbols->GetLegacyPath(index, m_windowEnvironment.Get(), &legacy, &native); FAILED(hr))
                return hr;
            if (!native) return E_FAIL;
            if (flag) *flag = VARIANT_TRUE;
            return S_OK;
        }
        ComPtr<IDataset> asDataset;
        if (FAILED(object.As(asDataset)) || !asDataset) return E_FAIL;
        *dataset = asDataset.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT VUCallbackManager::SetMessage(LONG kind, LONG code, BSTR text1, BSTR text2) {
    try {
        // Both texts are copied into locals first, as only the copies can throw. If memory runs
        // out, the previous message stays whole; the swaps cannot fail.
        std::wstring first = text1 ? text1 : L"";
        std::wstring second = text2 ? text2 : L"";
        m_messageText1.swap(first);
        m_messageText2.swap(second);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_messageKind = kind;
    m_messageCode = code;
    return S_OK;
}

// Reading does not clear the message: it stays until the next SetMessage or Reset. On success the
// caller owns both strings and frees them with SysFreeString.
HRESULT VUCallbackManager::GetMessage(LONG* kind, LONG* code, BSTR* text1, BSTR* text2) {
    if (!kind || !code || !text1 || !text2) return E_POINTER;
    *kind = m_messageKind;
    *code = m_messageCode;
    *text1 = SysAllocString(m_messageText1.c_str());
    *text2 = SysAllocString(m_messageText2.c_str());
    // Either allocation may have failed, and SysFreeString accepts null, so both are freed without
    // asking which. Kind and code have already been written by then.
    if (!*text1 || !*text2) {
        SysFreeString(*text1);
        SysFreeString(*text2);
        *text1 = *text2 = nullptr;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Goes through the class registered with the singleton factory above instead of constructing a
// manager. The caller gets an owning pointer, which releases its reference when it goes out of
// scope.
ComPtr<IVUCallbackManager> ThreadCallbackManager() noexcept {
    return Create<IVUCallbackManager>(kClsidVUCallbackManager);
}

}  // namespace dalk
