// VUBand: the analysis band. The twin of the grid object over the same statement core; what
// is its own lives here: operands are symbols of the calling thread's symbol table, the output
// is named by the band's symbol and bound through the raster symbol table, and while its
// statement runs the engine's temporary names come from the band's callback.
#pragma once

#include "engine/vu_symbol_table_interfaces.h"
#include "grid/band_layer.h"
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
    HRESULT InitFromBand(IVUSymbol* symbol, IRasterBand* band, ISpatialReference* sr) override;
    HRESULT get_Workspace(IWorkspace** workspace) override;
    HRESULT AddInput(IUnknown* input) override;
    HRESULT AddOperand(IVUSymbol* operand) override;
    HRESULT get_SpatialReference(ISpatialReference** sr) override;
    HRESULT Evaluate() override;
    HRESULT ExecuteToOutput() override;
    HRESULT EvaluateIfPermanent() override;
    HRESULT Reserved78() override { return E_FAIL; }
    HRESULT Reserved79() override { return E_FAIL; }
    HRESULT Reserved86() override { return S_OK; }

    // ---- window: snapping, mask, cell-size projection, spatial reference (helper w) ----

    // ---- outputs, bindings and builders over lists (helper o) ----

    // ---- remaps, lookup and selection (helper r) ----

    // ---- attribute table, statistics, stacks, text outputs and commands (helper t) ----

    // ---- cut and fill, region groups (helper c) ----

    // ---- features to raster and back (helper f) ----

    // ---- contours through points and kriging (helper k) ----

    // ---- counting tables (helper h) ----
    HRESULT HistogramTable(IVUSymbol* operand, LONG classMode, IUnknown* remap, IUnknown* shapes, ITable** table) override;
    HRESULT ZonalHistogramDefault(IUnknown* zones, IUnknown* values, IUnknown* classSource, BSTR outputPath,
                                  BSTR* labelField, ITable** table) override;
    HRESULT ZonalHistogram(IUnknown* zones, IUnknown* values, IUnknown* classSource, BSTR outputPath,
                           VARIANT_BOOL classesAsFields, IUnknown* messages, BSTR* labelField, IUnknown** classLabels,
                           ITable** table) override;
    HRESULT CrossTabulate(IGeoDataset* zones, IGeoDataset* classes, ITable** table) override;

    // ---- hooks of the statement core ----
    // The workspace the object reports as a raster dataset.
    HRESULT LayerWorkspace(IWorkspace** workspace) { return get_Workspace(workspace); }
    IUnknown* Self() { return static_cast<IVUBand*>(this); }
    HRESULT ExecutedText(BSTR* text);
    HRESULT NameOutput(LONG kind, std::wstring& output);
    HRESULT PermanenceChanged(VARIANT_BOOL permanent);
    // The band's directory and the grid's follow the band's workspace.
    HRESULT UpdateNameDirectory();
    void BeforeSetup();
    // Every operand symbol given and none standing for the band itself or a band holding it.
    HRESULT CheckOperands(std::initializer_list<IVUSymbol*> symbols);
    HRESULT AddOperandAt(IVUSymbol* symbol, LONG bandIndex);


private:
    HRESULT SymbolName(std::wstring& name) const;
    // The first steps of both bindings: permanence from the symbol, statement emptied.
    void ResetForSymbol(IVUSymbol* symbol);
    HRESULT BindResult();
    void CleanTempOutputs();

    ComPtr<IVUSymbolTable> m_symbolTable;
    ComPtr<IVURasterSymbolTable> m_rasterSymbolTable;
    ComPtr<IVUCallbackManager> m_callbackManager;
    // The operand symbols, so that the engine resolves them by name while the statement runs.
    std::vector<ComPtr<IVUSymbol>> m_symbolSet;
    ComPtr<IVUSymbol> m_symbol;
    // Declared last: it answers for the object's members above.
    analysis::RasterBandLayer<VUBand> m_bandLayer{*this};
};

}  // namespace dalk
