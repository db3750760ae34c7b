// VUCallbackManager: the calling thread's object behind the legacy engine's data callbacks.
// It keeps, per thread, the thread's progressor, two analysis environments (the second one
// carries the legacy engine's window and mask), the running tool's name and one pending
// message that the block-parallel drivers and the raster functions leave for their caller.
// One instance per thread; it leaves its factory as soon as only the factory holds it.
//
// The symbol-table methods (DeleteDataset, GetRasterByName, GetDatasetPath, GetField,
// GetFieldValueText, GetDatasetInfo, OpenCursor) need the thread's symbol table, which is
// not part of the library yet: they answer E_NOTIMPL.
#pragma once

#include "engine/vu_progressor.h"
#include "platform/com/unknown.h"
#include "platform/host/environment.h"
#include "platform/tolvek/bstring.h"
#include "server/unknown.h"

#include <cstdint>
#include <string>

DALK_INTERFACE_(IVUCallbackManager, IUnknown, "{F4CD97AB-E9D5-45D4-B4CF-A05C63081650}") {
    virtual HRESULT Reset() = 0;
    virtual HRESULT GetAnalysisEnvironment(IRasterAnalysisEnvironment** environment) = 0;
    virtual HRESULT SetAnalysisEnvironment(IUnknown* settings) = 0;
    virtual HRESULT put_ToolName(BSTR name) = 0;
    virtual HRESULT get_ToolName(BSTR* name) = 0;
    virtual HRESULT DeleteDataset(BSTR name, LONG kind) = 0;
    virtual HRESULT GetRasterByName(BSTR name, LONG kind, IUnknown** object) = 0;
    virtual HRESULT GetDatasetPath(BSTR name, BSTR* path) = 0;
    virtual HRESULT GetField(LONG symbolId, BSTR fieldName, VARIANT_BOOL* has) = 0;
    virtual HRESULT GetFieldValueText(LONG symbolId, LONG record, BSTR fieldName, double* value) = 0;
    virtual HRESULT GetDatasetInfo(BSTR name, BSTR* path, VARIANT_BOOL* flag, IUnknown** dataset) = 0;
    virtual HRESULT SetMessage(LONG kind, LONG code, BSTR text1, BSTR text2) = 0;
    virtual HRESULT GetMessage(LONG* kind, LONG* code, BSTR* text1, BSTR* text2) = 0;
    virtual HRESULT OpenCursor(LONG symbolId) = 0;
};

namespace dalk {

// Kinds of the pending message.
inline constexpr LONG kMessageInformation = 0;
inline constexpr LONG kMessageWarning = 50;
inline constexpr LONG kMessageError = 100;
inline constexpr LONG kMessageNone = 101;

class VUCallbackManager : public UnknownSingletonAuto, public IVUCallbackManager {
public:
    explicit VUCallbackManager(IUnknown* outer);
    ~VUCallbackManager() override;

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"VUCallbackManager"; }
    HRESULT GetClassID(CLSID* clsid) override;

    HRESULT Reset() override;
    HRESULT GetAnalysisEnvironment(IRasterAnalysisEnvironment** environment) override;
    HRESULT SetAnalysisEnvironment(IUnknown* settings) override;
    HRESULT put_ToolName(BSTR name) override;
    HRESULT get_ToolName(BSTR* name) override;
    HRESULT DeleteDataset(BSTR name, LONG kind) override;
    HRESULT GetRasterByName(BSTR name, LONG kind, IUnknown** object) override;
    HRESULT GetDatasetPath(BSTR name, BSTR* path) override;
    HRESULT GetField(LONG symbolId, BSTR fieldName, VARIANT_BOOL* has) override;
    HRESULT GetFieldValueText(LONG symbolId, LONG record, BSTR fieldName, double* value) override;
    HRESULT GetDatasetInfo(BSTR name, BSTR* path, VARIANT_BOOL* flag, IUnknown** dataset) override;
    HRESULT SetMessage(LONG kind, LONG code, BSTR text1, BSTR text2) override;
    HRESULT GetMessage(LONG* kind, LONG* code, BSTR* text1, BSTR* text2) override;
    HRESULT OpenCursor(LONG symbolId) override;

private:
    // The legacy engine's analysis window and mask; both back to "none".
    HRESULT ClearWindow();
    HRESULT ClearMask();

    ComPtr<IVUProgressor> m_progressor;
    ComPtr<IRasterAnalysisEnvironment> m_environment;
    ComPtr<IRasterAnalysisEnvironment> m_windowEnvironment;
    BString m_toolName;
    bool m_windowSet = false;
    int32_t m_maskSymbolId = -1;
    bool m_maskOnWrite = false;
    int32_t m_blockColumns = 0;
    int32_t m_blockRows = 0;
    int32_t m_outputOption = 0;
    int32_t m_messageCode = 0;
    int32_t m_messageKind = kMessageNone;
    std::wstring m_messageText1;
    std::wstring m_messageText2;
};

// The calling thread's instance (null when it cannot be made).
ComPtr<IVUCallbackManager> ThreadCallbackManager() noexcept;

}  // namespace dalk
