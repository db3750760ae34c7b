// DalkGrid: the grid object. A thin COM face over the statement core: every IGrid operation
// built so far is one call into StatementCore<DalkGrid, GridTraits> or one of the grid's own
// steps (its operands are grids named by their legacy paths; its output is a path). The
// slots of later operations answer E_NOTIMPL until they are built.
#pragma once

#include "grid/band_layer.h"
#include "grid/statement_core.h"
#include "server/unknown.h"

#include <string>

namespace dalk {

class DalkGrid final : public Unknown, public analysis::StatementCore<DalkGrid, analysis::GridTraits> {
public:
    explicit DalkGrid(IUnknown* outer);
    ~DalkGrid() override;

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"DalkGrid"; }
    HRESULT GetClassID(CLSID* clsid) override { return WriteClassID(clsid, kClsidDalkGrid); }
    const wchar_t* GetErrorSourceProgID() override { return L"\"dalkOstrelin.GridEngine\""; }
    const wchar_t* GetHelpFileName() override { return L"\"MirrowenUI_WT.hlp\""; }

    // ---- IGrid (the shared operations are the core's) ----
    HRESULT BindPath(BSTR path, VARIANT_BOOL temporary, ISpatialReference* sr) override;
    HRESULT get_SpatialReference(ISpatialReference** sr) override;
    HRESULT put_OutputName(BSTR name) override;
    HRESULT Evaluate() override;
    HRESULT ExecuteStatement() override;
    HRESULT BeginFunctionWithGrids(BSTR name, IUnknown* grids, BSTR options) override;
    HRESULT BeginFunction2(BSTR name, IGrid* g1, IGrid* g2, BSTR options) override;
    HRESULT BeginFunction3(BSTR name, IGrid* g1, IGrid* g2, IGrid* g3, BSTR options) override;
    HRESULT FunctionWithGrids(BSTR name, IUnknown* grids, BSTR options) override;

    // ---- window: snapping, mask, cell-size projection, spatial reference (helper w) ----

    // ---- outputs, bindings and builders over lists (helper o) ----

    // ---- remaps, lookup and selection (helper r) ----

    // ---- attribute table, statistics, stacks, text outputs and commands (helper t) ----

    // ---- cut and fill, region groups (helper c) ----

    // ---- features to raster and back (helper f) ----

    // ---- contours through points and kriging (helper k) ----

    // ---- counting tables (helper h) ----
    HRESULT HistogramTable(IUnknown* input, LONG classMode, IUnknown* remap, IUnknown* shapes, IUnknown** tables) override;
    HRESULT ZonalHistogram(IUnknown* zones, IUnknown* values, IUnknown* classSource, BSTR* labelField,
                           ITable** table) override;
    HRESULT CrossTabulate(IGeoDataset* zones, IGeoDataset* classes, ITable** table) override;

    // ---- hooks of the statement core ----
    // The workspace the object reports as a raster dataset.
    HRESULT LayerWorkspace(IWorkspace** workspace);
    IUnknown* Self() { return static_cast<IGrid*>(this); }
    HRESULT ExecutedText(BSTR* text);
    HRESULT NameOutput(LONG kind, std::wstring& output);
    HRESULT PermanenceChanged(VARIANT_BOOL) { return S_OK; }
    HRESULT UpdateNameDirectory() { return SetDirectory(analysis::GridTraits::Directory()); }
    void BeforeSetup() {}
    // Every operand given, none the grid itself or holding it; else nothing is written.
    HRESULT CheckOperands(std::initializer_list<IGrid*> grids);
    HRESULT AddOperand(IGrid* grid);

    const std::wstring& OutputPath() const { return m_outputPath; }

private:
    HRESULT WriteGridArray(BSTR name, IUnknown* grids, BSTR options, LONG finalState);
    HRESULT BindResult();
    HRESULT OpenOutputBand(const std::wstring& path, bool forUpdate);
    HRESULT MarkExecuted();
    void CleanTempOutputs();
    void DeleteOwnOutput();

    std::wstring m_tempGridPrefix = L"g_g";
    std::wstring m_outputPath;
    std::wstring m_outputName;
    // The temporary output the grid stands for, deleted with the grid.
    std::wstring m_ownTemporaryOutput;
    // Declared last: it answers for the object's members above.
    analysis::RasterBandLayer<DalkGrid> m_bandLayer{*this};
};

}  // namespace dalk
