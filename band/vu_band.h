// VUBand: the analysis band. The twin of the grid object over the same statement core; what
// is its own lives here: operands are symbols of the calling thread's symbol table, the output
// is named by the band's symbol and bound through the raster symbol table, and while its
// statement runs the engine's temporary names come from the band's callback.
#pragma once

#include "engine/vu_symbol_table_interfaces.h"
#include "grid/statement_core.h"
#include "platform/pramlet/symbol_object.h"
#include "server/unknown.h"

#include <string>
#include <vector>

struct IVUCallbackManager;

namespace dalk {

class VUBand final : public Unknown, public analysis::StatementCore<VUBand, analysis::BandTraits> {
public:
    explicit VUBand(IUnknown* outer);
    ~VUBand() override;

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"VUBand"; }
    HRESULT GetClassID(CLSID* clsid) override { return WriteClassID(clsid, kClsidVUBand); }
    const wchar_t* GetErrorSourceProgID() override { return L"\"dalkOstrelin.GridEngine\""; }
    const wchar_t* GetHelpFileName() override { return L"\"MirrowenUI_WT.hlp\""; }

    // ---- IVUBand (the shared operations are the core's) ----
    HRESULT get_Symbol(IVUSymbol** symbol) override;
    HRESULT get_OutputName(BSTR* name) override;
    HRESULT InitFromSymbol(IVUSymbol* symbol, IUnknown* environment, IUnknown* provider) override;
    HRESULT AddInput(IUnknown* input) override;
    HRESULT AddOperand(IVUSymbol* operand) override;
    HRESULT putref_Environment(IUnknown* provider) override;
    HRESULT putref_Workspace(IWorkspace* workspace) override;
    HRESULT get_Workspace(IWorkspace** workspace) override;
    HRESULT putref_SpatialReference(ISpatialReference* sr) override;
    HRESULT get_SpatialReference(ISpatialReference** sr) override;
    HRESULT Evaluate() override;
    HRESULT ExecuteToOutput() override;
    HRESULT EvaluateIfPermanent() override;
    HRESULT BeginFunction(BSTR name, BSTR options) override;
    HRESULT Function1(BSTR name, IVUSymbol* operand, BSTR options) override;
    HRESULT Function2(BSTR name, IVUSymbol* s1, IVUSymbol* s2, BSTR options) override;
    HRESULT Function3(BSTR name, IVUSymbol* s1, IVUSymbol* s2, IVUSymbol* s3, BSTR options) override;
    HRESULT BeginFunction1(BSTR name, IVUSymbol* operand, BSTR options) override;
    HRESULT UnaryOperator(BSTR op, IVUSymbol* operand) override;
    HRESULT BinaryOperator(BSTR op, IVUSymbol* s1, IVUSymbol* s2) override;
    HRESULT Reserved78() override { return E_FAIL; }
    HRESULT Reserved79() override { return E_FAIL; }
    HRESULT Reserved86() override { return S_OK; }
    HRESULT get_CellSizeProjection(LONG* method) override;

    // ---- hooks of the statement core ----
    IUnknown* Self() { return static_cast<IVUBand*>(this); }
    HRESULT ExecutedText(BSTR* text);
    double ExecutedCellSize();
    HRESULT ExecutedExtent(IEnvelope** extent);
    HRESULT CreateEngine();
    HRESULT NameOutput(LONG kind, std::wstring& output);
    HRESULT EnsureAnalysisExtent(bool skipExtent);
    IWorkspace* OutputWorkspace() const { return m_outputWorkspace.Get(); }
    HRESULT PermanenceChanged(VARIANT_BOOL permanent);
    // Every operand symbol given and none standing for the band itself or a band holding it.
    HRESULT CheckOperands(std::initializer_list<IVUSymbol*> symbols);
    HRESULT AddOperandAt(IVUSymbol* symbol, LONG bandIndex);

    HRESULT Execute(LONG kind) { return RunStatement(kind, m_engine.Get()); }
    void UseEngine(IGridEngine* engine) { m_engine = ComPtr<IGridEngine>(engine); }

private:
    HRESULT SymbolName(std::wstring& name) const;
    HRESULT SetEngineWorkspaceBuffer();
    HRESULT BindResult();
    void CleanTempOutputs();

    ComPtr<IRasterAnalysisEnvironment> m_environment;
    ComPtr<IGridEngine> m_engine;
    ComPtr<IWorkspace> m_outputWorkspace;
    ComPtr<ISpatialReference> m_outputSpatialReference;
    ComPtr<IRasterBand> m_innerBand;
    ComPtr<IVUSymbolTable> m_symbolTable;
    ComPtr<IVURasterSymbolTable> m_rasterSymbolTable;
    ComPtr<IVUCallbackManager> m_callbackManager;
    // The operand symbols, so that the engine resolves them by name while the statement runs.
    std::vector<ComPtr<IVUSymbol>> m_symbolSet;
    ComPtr<IVUSymbol> m_symbol;
};

}  // namespace dalk
