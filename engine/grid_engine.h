// GridEngine: where a map-algebra statement enters the legacy grid-statement engine
// (GridEval). It turns an analysis environment into the engine's set-up commands (SetCell,
// SetWindow, SetMask, Verify) and runs one statement, then reports the messages that
// GridMessage collected meanwhile to the host's message channel. The grid object, the band
// and the example host call it; one instance per thread (singleton factory). A statement
// that arrives while another one is inside the engine, on any thread, is refused at once.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/environment.h"
#include "server/unknown.h"

#include <string>

DALK_INTERFACE_(IGridEngine, IUnknown, "{2AC2D4F0-3473-11D1-9528-080009EE9609}") {
    virtual HRESULT SetAnalysisEnvironment(IRasterAnalysisEnvironmentBase* environment) = 0;
    virtual HRESULT ExecuteCommand(BSTR statement) = 0;
};

namespace dalk {

// The source the engine's messages are reported with (the legacy grid object's CLSID, for
// the band's statements too).
inline constexpr CLSID kClsidGridMessageSource = ParseGuid("{D3CE732F-9546-11D2-9F34-00C04F8ED1D7}");

// The four set-up commands for an environment, in the order they are sent.
HRESULT BuildSetupCommands(IRasterAnalysisEnvironmentBase* environment, std::wstring commands[4]);

// A statement with the runtime's decimal point (when it is not ".") turned into "." in the
// numbers it holds; names, quoted texts and the ", " separators are left as they are.
std::wstring WithDecimalPoint(const std::wstring& statement, const std::wstring& decimalPoint);

class GridEngine : public Unknown, public IGridEngine {
public:
    explicit GridEngine(IUnknown* outer) noexcept : Unknown(outer) {}
    ~GridEngine() override = default;

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"GridEngine"; }
    HRESULT GetClassID(CLSID* clsid) override;

    HRESULT SetAnalysisEnvironment(IRasterAnalysisEnvironmentBase* environment) override;
    HRESULT ExecuteCommand(BSTR statement) override;

    // True while a statement is inside the legacy engine (any thread).
    static bool Busy() noexcept;

private:
    HRESULT RunStatement(const std::wstring& statement);

    ComPtr<IRasterAnalysisEnvironmentBase> m_environment;
};

}  // namespace dalk
