// VUBand: the analysis band. The twin of the grid object over the same statement core; what
// is its own lives here: operands are symbols of the calling thread's symbol table, the output
// is named by the band's symbol and bound through the raster symbol table, and while its
// statement runs the engine's temporary names come from the band's callback.
#pragma once

#include "band/vu_symbol_set.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "grid/band_layer.h"
#include "grid/feature_route.h"
#include "grid/kriging_call.h"
#include "grid/statement_core.h"
#include "platform/pramlet/raster_op_base_part.h"
#include "platform/pramlet/symbol_object.h"
#include "server/unknown.h"

#include <string>
#include <vector>

struct IVUCallbackManager;

namespace dalk {

// The RasterOpBase part comes before the statement core: built first, destroyed last.
class VUBand final : public Unknown,
                     public RasterOpBaseHolder,
                     public analysis::StatementCore<VUBand, analysis::BandTraits> {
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
    // The environment copy the band works under: set by InitFromSymbol (from the provider,
    // or a clone of the environment) and by putref_Environment while still empty.
    ComPtr<IRasterAnalysisEnvironment> m_workingEnvironment;
    IRasterAnalysisEnvironment* WorkingEnvironment() const { return m_workingEnvironment.Get(); }
    HRESULT putref_Environment(IUnknown* provider) override;

    // ---- outputs, bindings and builders over lists (helper o) ----
    HRESULT Save(ITable** table) override;
    // The file an output kind names besides the symbol (a text or shapefile output, the
    // dataset of a named output).
    std::wstring m_outputPath;
    // The dataset path the symbol table gives for a symbol name with `kind`.
    HRESULT DatasetPathOf(const std::wstring& name, LONG kind, std::wstring& path);
    HRESULT UseShapefileOutput(const std::wstring& name);
    HRESULT OpenByName(IVUBand* other) override;
    HRESULT EvaluateToRaster(IUnknown** rasterSub) override;
    HRESULT ExecuteWithoutBinding() override;
    HRESULT FunctionWithValue(BSTR name, IVUSymbol* operand, BSTR options) override;
    HRESULT FunctionWithSymbols(BSTR name, IUnknown* symbols, BSTR options) override;
    HRESULT Function2WithObject(BSTR name, IVUSymbol* operand, IUnknown* object, BSTR options) override;
    HRESULT ConFunction(BSTR name, IVUSymbol* condition, IVUSymbol* operand, BSTR options) override;
    HRESULT ConFunction2(BSTR name, IVUSymbol* condition, IVUSymbol* s1, IVUSymbol* s2, BSTR options) override;
    HRESULT FunctionWithDataset(BSTR name, IVUSymbol* symbol, BSTR options) override;
    // The object into the input list and the environment's registry, without text.
    HRESULT RegisterInputDataset(IUnknown* object);
    // The symbol into the symbol set and its object into the input list, without text.
    HRESULT AddSymbolOperand(IVUSymbol* symbol);
    // Hooks of the core's builders over rasters and datasets.
    HRESULT BandOperands(IUnknown* raster, const std::vector<ComPtr<IRasterBand>>& bands, bool sample,
                         std::vector<BandOperand>& operands);
    HRESULT DatasetOperand(IVUSymbol* symbol, std::wstring& text);
    HRESULT EvaluateDatasetCall() { return Evaluate(); }
    // The symbol set's owner: the environment, or the symbol table for a binary operator.
    void SetBuilderOwner(bool binary);
    // The work rasters the builders entered in the thread's symbol table, removed with the
    // statement's other temporary outputs.
    std::vector<std::wstring> m_workRasters;


    // ---- remaps, lookup and selection (helper r) ----
    HRESULT SignSlice(IVUBand* input) override;
    // Always false: the band takes part in no nested reclassification.
    HRESULT get_InNestedOperation(VARIANT_BOOL* nested) override;
    analysis::TempFileList m_remapFiles;
    HRESULT Lookup(IUnknown* operand, IField* field) override;
    HRESULT get_HasLookupTable(VARIANT_BOOL* has) override;
    HRESULT get_LookupTable(IUnknown** table) override;
    // While a text-field lookup is recorded the band does not evaluate: it runs no table remap.
    LONG m_lookupFlag = 0;
    ComPtr<IUnknown> m_lookupField;  // IField
    ComPtr<IUnknown> m_lookupInput;  // IVUSymbol

    // ---- attribute table, statistics, stacks, text outputs and commands (helper t) ----
    HRESULT get_Statistics(double* minimum, double* maximum) override;
    HRESULT GetSelectionRange(IUnknown* selection, double* minimum, double* maximum, SAFEARRAY** values) override;
    HRESULT BuildVat(BSTR path) override;
    HRESULT ZonalAreaVolume(ITable* sums) override;
    HRESULT RunStatementFile() override;
    HRESULT put_AuxName(BSTR name) override;
    HRESULT OpenTextAsTable(ITable** table) override;
    // Slot 7 of the band's main interface: the grid's MakeIndexStack.
    HRESULT MakeStack(BSTR stackPath, LONG count, BSTR paths);
    // The tear-off through which MakeStack is reached from outside.
    HRESULT AnswerStackMaker(REFIID riid, void** ppv);

    // ---- cut and fill, region groups (helper c) ----
    // The difference of two surfaces, its connected regions of one sign, and their counts,
    // areas and volumes; this band becomes the region raster. The third argument is unused.
    HRESULT CutFill(IVUSymbol* before, IVUSymbol* after, IUnknown* unused, double zFactor) override;
    struct CutFillRun;
    HRESULT RunCutFill(IVUSymbol* before, IVUSymbol* after, double zFactor);
    // The raster dataset of a symbol; none is message 10160 naming this band.
    HRESULT OpenSymbolRaster(IVUSymbol* symbol, ComPtr<IRasterDataset>& dataset);
    HRESULT OpenScratchWorkspace(ComPtr<IWorkspace>& workspace);

    // ---- features to raster and back (helper f) ----
    HRESULT FeaturesToRaster(IUnknown* descriptor) override;
    HRESULT EvaluateToFeatureClass(IFeatureClass** featureClass) override;
    HRESULT RasterToFeatures(IUnknown* raster, VARIANT_BOOL weed, VARIANT_BOOL positive, double lineValue,
                             IFeatureClass** featureClass) override;
    HRESULT BeginConversion(const wchar_t* function, IUnknown* input);
    HRESULT ConversionOutput(std::wstring& path, bool& maskAside);
    void CleanConversionOutputs() { CleanTempOutputs(); }
    // Hooks of the shared conversion (grid/feature_raster.h).
    HRESULT FeatureOutput(bool masked, std::wstring& path, bool& maskPass);
    HRESULT FeatureMaskPass(const std::wstring& temporary, std::wstring& output);
    HRESULT BindFeatureResult();
    // "statement" or "shape fill": how the last conversion ran.
    std::wstring m_featureRoute;
    // The shapefile a feature-output statement writes (output kind 1).
    std::wstring m_featureOutputPath;
    analysis::FeatureRouteView<VUBand> m_featureRouteView{*this};

    // ---- contours through points and kriging (helper k) ----
    HRESULT ContourThroughPoints(IVUSymbol* operand, IPointCollection* points, IUnknown** contours,
                                 IUnknown** valuedPoints) override;
    HRESULT ContourThroughPoint(IVUSymbol* operand, IPoint* point, IPolyline** line, double* value) override;
    // Hooks of the contour operations: the operand added and named by its output name; the
    // single point's analysis prepared without the extent.
    HRESULT ContourOperand(IVUSymbol* operand, std::wstring& name);
    HRESULT PrepareContourPoint();
    HRESULT Kriging(IUnknown* points, IVUSymbol* pointsSymbol, IVUSymbol* secondSymbol, LONG semivariogramType,
                    IUnknown* radius, BSTR varianceName, VARIANT* semivariogramProps, IUnknown* messages,
                    IGeoDataset** result) override;
    // Hooks of the shared kriging (grid/kriging_face.h).
    HRESULT KrigingInputs(IUnknown* points, IVUSymbol* pointsSymbol, IVUSymbol* secondSymbol, BSTR varianceName,
                          ComPtr<IFeatureClass>& featureClass, analysis::KrigingCall& call);
    HRESULT KrigingWindow(IFeatureClass* featureClass, analysis::KrigingCall& call);
    HRESULT KrigingResults(const analysis::KrigingCall& call, IRasterBandCollection* composite);
    // A failed step after the window: state -1, E_POINTER and E_FAIL posted as `number`.
    HRESULT KrigingFailed(HRESULT hr, LONG number);

    // ---- counting tables (helper h) ----
    HRESULT HistogramTable(IVUSymbol* operand, LONG classMode, IUnknown* remap, IUnknown* shapes, ITable** table) override;
    HRESULT ZonalHistogramDefault(IUnknown* zones, IUnknown* values, IUnknown* classSource, BSTR outputPath,
                                  BSTR* labelField, ITable** table) override;
    HRESULT ZonalHistogram(IUnknown* zones, IUnknown* values, IUnknown* classSource, BSTR outputPath,
                           VARIANT_BOOL classesAsFields, IUnknown* messages, BSTR* labelField, IUnknown** classLabels,
                           ITable** table) override;
    HRESULT CrossTabulate(IGeoDataset* zones, IGeoDataset* classes, ITable** table) override;
    // The zone-value enumeration as a tear-off (IBandZoneValues).
    HRESULT AnswerZoneValues(REFIID riid, void** ppv);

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
    VUSymbolSet m_symbolSet;
    ComPtr<IVUSymbol> m_symbol;
    // Declared last: it answers for the object's members above.
    analysis::RasterBandLayer<VUBand> m_bandLayer{*this};
};

}  // namespace dalk
