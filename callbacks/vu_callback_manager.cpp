#include "callbacks/vu_callback_manager.h"

#include "platform/host/clsids.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_factory.h"
#include "server/class_map.h"

namespace dalk {

DALK_CLASS_FACTORY(kClsidVUCallbackManager, SingletonClassFactoryAuto<VUCallbackManager>);

namespace {
constexpr DWORD kClassContext = 23;

template <class T>
ComPtr<T> Create(REFCLSID clsid) {
    ComPtr<IUnknown> object;
    ComPtr<T> answer;
    if (SUCCEEDED(YbCreateInstance(clsid, nullptr, kClassContext, uuidof<IUnknown>(), object.AsVoid())) && object)
        object.As(answer);
    return answer;
}
}  // namespace

VUCallbackManager::VUCallbackManager(IUnknown* outer) : UnknownSingletonAuto(outer) {
    m_progressor = Create<IVUProgressor>(kClsidVUProgressor);
    m_symbolTable = Create<IVUSymbolTable>(kClsidVUSymbolTable);
    if (m_symbolTable) m_symbolTable.As(m_rasterSymbols);
    m_environment = Create<IRasterAnalysisEnvironment>(host::CLSID_RasterAnalysisEnvironment);
    m_windowEnvironment = Create<IRasterAnalysisEnvironment>(host::CLSID_RasterAnalysisEnvironment);
    Reset();  // with the count still 1, the environments are left as made
}

VUCallbackManager::~VUCallbackManager() = default;  // members release in reverse order

HRESULT VUCallbackManager::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == uuidof<IVUCallbackManager>()) return AnswerInterface(static_cast<IVUCallbackManager*>(this), ppv);
    if (riid == uuidof<IVURasterIOCallbacks>()) return AnswerInterface(static_cast<IVURasterIOCallbacks*>(this), ppv);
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
    m_messageCode = 0;
    m_messageKind = kMessageNone;
    m_messageText1.clear();
    m_messageText2.clear();
    ClearWindow();
    return ClearMask();
}

HRESULT VUCallbackManager::GetAnalysisEnvironment(IRasterAnalysisEnvironment** environment) {
    if (!environment) return E_POINTER;
    *environment = nullptr;
    if (!m_environment) return E_FAIL;
    return m_environment->QueryInterface(uuidof<IRasterAnalysisEnvironment>(), reinterpret_cast<void**>(environment));
}

HRESULT VUCallbackManager::SetAnalysisEnvironment(IUnknown* settings) {
    for (IRasterAnalysisEnvironment* target : {m_environment.Get(), m_windowEnvironment.Get()}) {
        if (!target) continue;
        ComPtr<IRasterAnalysisSettings> targetSettings;
        if (SUCCEEDED(ComPtr<IRasterAnalysisEnvironment>(target).As(targetSettings)) && targetSettings)
            targetSettings->CopySettings(settings);
    }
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

HRESULT VUCallbackManager::DeleteDataset(BSTR, LONG) { return E_NOTIMPL; }
HRESULT VUCallbackManager::GetRasterByName(BSTR, LONG, IUnknown** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    return E_NOTIMPL;
}
HRESULT VUCallbackManager::GetDatasetPath(BSTR, BSTR*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::GetField(LONG, BSTR, VARIANT_BOOL* has) {
    if (has) *has = VARIANT_FALSE;
    return E_NOTIMPL;
}
HRESULT VUCallbackManager::GetFieldValueText(LONG, LONG, BSTR, double*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::GetDatasetInfo(BSTR, BSTR*, VARIANT_BOOL*, IUnknown** dataset) {
    if (!dataset) return E_POINTER;
    *dataset = nullptr;
    return E_NOTIMPL;
}
HRESULT VUCallbackManager::OpenCursor(LONG) { return E_NOTIMPL; }

HRESULT VUCallbackManager::SetMessage(LONG kind, LONG code, BSTR text1, BSTR text2) {
    try {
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

HRESULT VUCallbackManager::GetMessage(LONG* kind, LONG* code, BSTR* text1, BSTR* text2) {
    if (!kind || !code || !text1 || !text2) return E_POINTER;
    *kind = m_messageKind;
    *code = m_messageCode;
    *text1 = SysAllocString(m_messageText1.c_str());
    *text2 = SysAllocString(m_messageText2.c_str());
    if (!*text1 || !*text2) {
        SysFreeString(*text1);
        SysFreeString(*text2);
        *text1 = *text2 = nullptr;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

ComPtr<IVUCallbackManager> ThreadCallbackManager() noexcept {
    return Create<IVUCallbackManager>(kClsidVUCallbackManager);
}

}  // namespace dalk
