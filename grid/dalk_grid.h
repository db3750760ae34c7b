// DalkGrid: the grid object. A thin COM face over the statement core: every IGrid operation
// built so far is one call into StatementCore<DalkGrid, GridTraits> or one of the grid's own
// steps (its operands are grids named by their legacy paths; its output is a path). The
// slots of later operations answer E_NOTIMPL until they are built.
#pragma once

#include "grid/band_layer.h"
#include "grid/feature_route.h"
#include "grid/kriging_call.h"
#include "grid/statement_core.h"
#include "server/unknown.h"

#include <string>
#include <vector>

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
    // ExecuteStatement's run; without the assignment for a command or a statement file,
    // which must not be prefixed with the output of an earlier evaluation.
    HRESULT ExecutePrepared(bool assignOutput);
    HRESULT EvaluateWithNamedRasters(IUnknown* rasters, IUnknown* names) override;
    HRESULT Save(ITable** table) override;
    // The prefix of temporary files with an extension (shapefile outputs).
    std::wstring m_tempFilePrefix = L"g_f";
    HRESULT BindDataset(IUnknown* dataset, VARIANT_BOOL forUpdate) override;
    HRESULT FunctionWithDataset(BSTR name, IGrid* grid, IUnknown* dataset, BSTR options) override;
    HRESULT FunctionWithDataset2(BSTR name, IUnknown* dataset, BSTR options) override;
    HRESULT AddOperandDataset(IGeoDataset* dataset) override;
    // Runs the statement; under a mask of the environment a second time over its first output.
    HRESULT EvaluateUnderMask();
    // Records the dataset among the operands and hands it to the environment's registry.
    HRESULT RegisterInputDataset(IUnknown* dataset);
    // Hooks of the core's builders over rasters and datasets.
    HRESULT BandOperands(IUnknown* raster, const std::vector<ComPtr<IRasterBand>>& bands, bool sample,
                         std::vector<BandOperand>& operands);
    HRESULT AddOperandAt(IGrid* grid, LONG) { return AddOperand(grid); }
    HRESULT DatasetOperand(IUnknown* dataset, std::wstring& text);
    HRESULT EvaluateDatasetCall() { return EvaluateUnderMask(); }
    void SetBuilderOwner(bool) {}


    // ---- remaps, lookup and selection (helper r) ----
    HRESULT ReclassByRanges(IGrid* input, VARIANT_BOOL missingToNoData, VARIANT_BOOL noDataOnly,
                            VARIANT_BOOL asMask) override;
    HRESULT ReclassByDescriptor(IUnknown* input, IUnknown* remap, VARIANT_BOOL keepUnmapped,
                                IGeoDataset** raster) override;
    HRESULT ReclassByTable(IGrid* input, ITable* table, IField* from, IField* to, IField* out,
                           VARIANT_BOOL keepUnmapped) override;
    HRESULT SignSlice(IGrid* input) override;
    HRESULT get_InNestedOperation(VARIANT_BOOL* nested) override;
    // Finishes the reclassification `result` of `input` by the nested remap's NoData settings.
    HRESULT ApplyRemapNoData(IGrid* result, IGrid* input, bool executeDirectly, bool asMask);
    // The output path the caller named (empty when none, or when it is a temporary's).
    std::wstring NamedOutputPath() const {
        return m_outputName.empty() || m_isTemporary == VARIANT_TRUE ? std::wstring() : m_outputPath;
    }
    // The class that stands for NoData in the last remap file of ranges.
    int32_t m_noDataClass = -2140000000;
    analysis::TempFileList m_remapFiles;
    HRESULT Lookup(IGrid* input, IField* field) override;
    HRESULT get_HasLookupTable(VARIANT_BOOL* has) override;
    HRESULT get_LookupTable(IUnknown** table) override;
    // The evaluation of a lookup of a text field: the texts numbered, the VAT values
    // reclassified to their numbers, the texts written into the output's VAT.
    HRESULT RemapByTable();
    HRESULT EndLookup(HRESULT hr);
    HRESULT ReclassBySelectValue(IGrid* input, IUnknown* selection, VARIANT_BOOL asMask,
                                 VARIANT_BOOL executeAndMerge) override;
    // A selection on a grid without a value attribute table: SELECT by the where clause, or
    // a 0/1 reclassification of float cells.
    HRESULT SelectWithoutVat(IGrid* input, IUnknown* selection, VARIANT_BOOL asMask);
    HRESULT ReclassByField(IGrid* input, IUnknown* selection, VARIANT_BOOL asMask) override;
    LONG m_lookupFlag = 0;
    ComPtr<IUnknown> m_lookupField;  // IField
    ComPtr<IUnknown> m_lookupInput;  // IGrid

    // ---- attribute table, statistics, stacks, text outputs and commands (helper t) ----
    HRESULT get_Statistics(double* minimum, double* maximum) override;
    HRESULT GetSelectionRange(IUnknown* selection, double* minimum, double* maximum, SAFEARRAY** values) override;
    HRESULT BuildVat(BSTR path) override;
    HRESULT ZonalAreaVolume(ITable* sums) override;
    HRESULT RunCommand(BSTR command, BSTR arguments) override;
    HRESULT RunStatementFile() override;
    HRESULT MergeVat(IGrid* other) override;
    HRESULT MergeVatByName(BSTR name) override;
    HRESULT GetInfoTempName(BSTR directory, BSTR first, BSTR second, BSTR* path) override;
    HRESULT put_AuxName(BSTR name) override;
    HRESULT OpenTextAsTable(IUnknown* raster, ITable** table) override;
    HRESULT MakeIndexStack(BSTR stackPath, LONG count, BSTR paths) override;
    HRESULT CreateTempStack(BSTR name, BSTR options, LONG mode, BSTR* path) override;
    HRESULT OpenStack(BSTR stackPath, IGeoDataset** raster) override;
    HRESULT GetStackPath(IUnknown* raster, BSTR* stackPath) override;
    // Every stack dataset the grid opened or made, held for the cleanup.
    std::vector<ComPtr<IUnknown>> m_stackDatasets;
    HRESULT EvaluateToFeatureClass(IFeatureClass** featureClass) override;

    // ---- cut and fill, region groups (helper c) ----

    // ---- features to raster and back (helper f) ----
    HRESULT FeaturesToRaster(IUnknown* descriptor) override;
    HRESULT FunctionWithFeatureOutput(BSTR name, IUnknown* operand, BSTR options) override;
    HRESULT RasterToFeatures(IUnknown* raster, VARIANT_BOOL weed, VARIANT_BOOL positive, double lineValue,
                             IFeatureClass** featureClass) override;
    HRESULT BeginConversion(const wchar_t* function, IUnknown* input);
    HRESULT ConversionOutput(std::wstring& path, bool& maskAside);
    void CleanConversionOutputs() { CleanTempOutputs(); }
    // Hooks of the shared conversion (grid/feature_raster.h).
    HRESULT FeatureOutput(bool masked, std::wstring& path, bool& maskPass);
    HRESULT FeatureMaskPass(const std::wstring& temporary, std::wstring& output);
    HRESULT BindFeatureResult() { return BindResult(); }
    // "statement" or "shape fill": how the last conversion ran.
    std::wstring m_featureRoute;
    // The shapefile a feature-output statement writes (output kind 1).
    std::wstring m_featureOutputPath;
    analysis::FeatureRouteView<DalkGrid> m_featureRouteView{*this};

    // ---- contours through points and kriging (helper k) ----
    HRESULT ContourThroughPoints(IGrid* grid, IPointCollection* points, IUnknown** contours,
                                 IUnknown** valuedPoints) override;
    HRESULT ContourThroughPoint(IGrid* grid, IPoint* point, IPolyline** line, double* value) override;
    // Hooks of the contour operations: the operand added and named by its evaluated text; the
    // single point's analysis set on the engine.
    HRESULT ContourOperand(IGrid* grid, std::wstring& name);
    HRESULT PrepareContourPoint() { return EnsureAnalysisExtent(false); }
    HRESULT Kriging(IUnknown* points, IUnknown* secondDataset, LONG semivariogramType, IUnknown* radius,
                    VARIANT_BOOL createVariance, VARIANT* semivariogramProps, VARIANT* unused,
                    IGeoDataset** result) override;
    // Hooks of the shared kriging (grid/kriging_face.h).
    HRESULT KrigingInputs(IUnknown* points, IUnknown* second, bool variance, ComPtr<IFeatureClass>& featureClass,
                          analysis::KrigingCall& call);
    HRESULT KrigingWindow(IFeatureClass* featureClass, analysis::KrigingCall& call);
    HRESULT KrigingResults(const analysis::KrigingCall& call, IRasterBandCollection* composite);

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
    HRESULT BindResult();
    HRESULT OpenOutputBand(const std::wstring& path, bool forUpdate);
    HRESULT BindTo(const std::wstring& path, bool forUpdate, VARIANT_BOOL temporary, ISpatialReference* sr);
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
