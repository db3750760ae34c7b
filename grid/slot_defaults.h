// Every slot of IGrid and IVUBand answering E_NOTIMPL, as bases for the objects that
// implement only some of them (the grid object and band faces while their operations are
// built, the tests' stand-ins). A class overrides the slots it serves.
#pragma once

#include "platform/misc/analysis_operands.h"

namespace dalk {

// The bodies touch neither their arguments nor any state. A call gives back a failure code, so
// FAILED is true, and whatever an out pointer addresses keeps the value the caller put there;
// callers must start such variables at null and test the result before reading them. No
// QueryInterface, AddRef, Release or field is declared here, so identity, lifetime and data are
// left to the derived class. `override` ties each signature to IGrid: a parameter changed there
// stops the build here. Slot order comes from IGrid, not from the order of these lines.
struct GridSlotDefaults : IGrid {
    // A derived class should mark its own version `override` as well. Written with BOOL in place
    // of VARIANT_BOOL and without that word, it would compile as a new function, and calls through
    // IGrid would still land on this one.
    HRESULT BindDataset(IUnknown*, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT BindPath(BSTR, VARIANT_BOOL, ISpatialReference*) override { return E_NOTIMPL; }
    // The flag is not set to VARIANT_FALSE: a variable holding VARIANT_TRUE (-1) still holds -1
    // afterwards, so this failure must not be read as the answer "no".
    HRESULT get_IsTemporary(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT get_IsWindowless(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT put_IsPermanent(VARIANT_BOOL) override { return E_NOTIMPL; }
    // No reference is taken on the object passed in. A derived version that keeps the pointer has
    // to hold its own reference, by the usual COM rule.
    HRESULT putref_Environment(IUnknown*) override { return E_NOTIMPL; }
    HRESULT putref_Workspace(IWorkspace*) override { return E_NOTIMPL; }
    // The out pointer is not cleared either. A version that serves this slot must hand out a
    // reference of its own, because COM callers release what a getter gives them.
    HRESULT get_Workspace(IWorkspace**) override { return E_NOTIMPL; }
    HRESULT putref_SpatialReference(ISpatialReference*) override { return E_NOTIMPL; }
    HRESULT putref_AnalysisSettings(IRasterAnalysisEnvironmentBase*) override { return E_NOTIMPL; }
    HRESULT get_AnalysisSettings(IRasterAnalysisEnvironmentBase**) override { return E_NOTIMPL; }
    HRESULT get_SpatialReference(ISpatialReference**) override { return E_NOTIMPL; }
    // With no value written, a caller that set its double to 30.0 and ignored the result would go
    // on with 30.0 as if the grid had reported it.
    HRESULT get_CellSize(double*) override { return E_NOTIMPL; }
    HRESULT get_Extent(IEnvelope**) override { return E_NOTIMPL; }
    HRESULT get_State(LONG*) override { return E_NOTIMPL; }
    HRESULT CloseExpression() override { return E_NOTIMPL; }
    HRESULT putref_OutputDatasetName(IUnknown*) override { return E_NOTIMPL; }
    HRESULT put_OutputGeometryType(LONG) override { return E_NOTIMPL; }
    HRESULT put_OutputName(BSTR) override { return E_NOTIMPL; }
    // The text is dropped and not stored, so a later get_ExpressionText has nothing to return. The
    // BSTR stays the caller's to free, on failure as on success.
    HRESULT put_ExpressionText(BSTR) override { return E_NOTIMPL; }
    HRESULT get_ExpressionText(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_OperandText(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_EvaluateSeparately(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT get_EvaluateSeparately(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT put_FixAnalysisWindow(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT get_Statistics(double*, double*) override { return E_NOTIMPL; }
    // Neither the two doubles nor the array pointer is written, so cleanup code that destroys the
    // array after a failure works on the caller's own initial value; start it at null.
    HRESULT GetSelectionRange(IUnknown*, double*, double*, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT BuildExpression(LONG*) override { return E_NOTIMPL; }
    HRESULT EvaluateWithNamedRasters(IUnknown*, IUnknown*) override { return E_NOTIMPL; }
    // Failing instead of returning S_OK matters here: a caller that saw success would go on to use
    // a result that was never made.
    HRESULT Evaluate() override { return E_NOTIMPL; }
    HRESULT EvaluateToFeatureClass(IFeatureClass**) override { return E_NOTIMPL; }
    HRESULT Save(ITable**) override { return E_NOTIMPL; }
    HRESULT OpenTextAsTable(IUnknown*, ITable**) override { return E_NOTIMPL; }
    HRESULT ExecuteStatement() override { return E_NOTIMPL; }
    // No default forwards to a related slot. A class that serves BeginFunction alone still answers
    // E_NOTIMPL from BeginFunction1, BeginFunction2 and BeginFunction3, so each form it needs has
    // to be overridden by itself.
    HRESULT BeginFunction(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT BeginFunctionWithGrids(BSTR, IUnknown*, BSTR) override { return E_NOTIMPL; }
    HRESULT BeginFunction1(BSTR, IGrid*, BSTR) override { return E_NOTIMPL; }
    HRESULT BeginFunction2(BSTR, IGrid*, IGrid*, BSTR) override { return E_NOTIMPL; }
    HRESULT BeginFunction3(BSTR, IGrid*, IGrid*, IGrid*, BSTR) override { return E_NOTIMPL; }
    HRESULT FunctionWithRasterList(BSTR, IGrid*, IUnknown*, BSTR) override { return E_NOTIMPL; }
    HRESULT FunctionWithGrids(BSTR, IUnknown*, BSTR) override { return E_NOTIMPL; }
    HRESULT FunctionWithFeatureOutput(BSTR, IUnknown*, BSTR) override { return E_NOTIMPL; }
    HRESULT Function2(BSTR, IGrid*, IGrid*, BSTR) override { return E_NOTIMPL; }
    HRESULT Function3(BSTR, IGrid*, IGrid*, IGrid*, BSTR) override { return E_NOTIMPL; }
    HRESULT FunctionWithOperandList(BSTR, IGrid*, IUnknown*, BSTR) override { return E_NOTIMPL; }
    HRESULT FunctionWithDataset(BSTR, IGrid*, IUnknown*, BSTR) override { return E_NOTIMPL; }
    HRESULT UnaryOperator(BSTR, IGrid*) override { return E_NOTIMPL; }
    HRESULT BinaryOperator(BSTR, IGrid*, IGrid*) override { return E_NOTIMPL; }
    HRESULT MergeVat(IGrid*) override { return E_NOTIMPL; }
    HRESULT MergeVatByName(BSTR) override { return E_NOTIMPL; }
    HRESULT FeaturesToRaster(IUnknown*) override { return E_NOTIMPL; }
    HRESULT RasterToFeatures(IUnknown*, VARIANT_BOOL, VARIANT_BOOL, double, IFeatureClass**) override { return E_NOTIMPL; }
    HRESULT FunctionWithDatasetArgs(BSTR, IUnknown*, BSTR) override { return E_NOTIMPL; }
    HRESULT ReclassByRanges(IGrid*, VARIANT_BOOL, VARIANT_BOOL, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT ReclassByDescriptor(IUnknown*, IUnknown*, VARIANT_BOOL, IGeoDataset**) override { return E_NOTIMPL; }
    HRESULT ReclassBySelectValue(IGrid*, IUnknown*, VARIANT_BOOL, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT ReclassByField(IGrid*, IUnknown*, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT ReclassByTable(IGrid*, ITable*, IField*, IField*, IField*, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT Lookup(IGrid*, IField*) override { return E_NOTIMPL; }
    HRESULT FunctionWithDataset2(BSTR, IUnknown*, BSTR) override { return E_NOTIMPL; }
    HRESULT Sample(IUnknown*, BSTR, BSTR) override { return E_NOTIMPL; }
    // Two object pointers are left as they were, so a caller that releases both on its error path
    // needs both null beforehand.
    HRESULT ContourThroughPoints(IGrid*, IPointCollection*, IUnknown**, IUnknown**) override { return E_NOTIMPL; }
    HRESULT ContourThroughPoint(IGrid*, IPoint*, IPolyline**, double*) override { return E_NOTIMPL; }
    HRESULT HistogramTable(IUnknown*, LONG, IUnknown*, IUnknown*, IUnknown**) override { return E_NOTIMPL; }
    HRESULT ZonalHistogram(IUnknown*, IUnknown*, IUnknown*, BSTR*, ITable**) override { return E_NOTIMPL; }
    // The VARIANTs are neither read nor initialised here. The caller must have run VariantInit on
    // them before it can clear them after this failure.
    HRESULT Kriging(IUnknown*, IUnknown*, LONG, IUnknown*, VARIANT_BOOL, VARIANT*, VARIANT*, IGeoDataset**) override { return E_NOTIMPL; }
    HRESULT CrossTabulate(IGeoDataset*, IGeoDataset*, ITable**) override { return E_NOTIMPL; }
    HRESULT get_InNestedOperation(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT get_HasLookupTable(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT BuildVat(BSTR) override { return E_NOTIMPL; }
    HRESULT Function1(BSTR, IGrid*, BSTR) override { return E_NOTIMPL; }
    HRESULT get_LookupTable(IUnknown**) override { return E_NOTIMPL; }
    // The arguments have the same order as those of MakeStackFromList in grid/stacks.h: stack
    // path, count, list. That routine reports a refused list by a posted message, while this
    // default posts nothing and gives only the code.
    HRESULT MakeIndexStack(BSTR, LONG, BSTR) override { return E_NOTIMPL; }
    HRESULT put_AuxName(BSTR) override { return E_NOTIMPL; }
    HRESULT SignSlice(IGrid*) override { return E_NOTIMPL; }
    HRESULT ZonalAreaVolume(ITable*) override { return E_NOTIMPL; }
    HRESULT CreateTempStack(BSTR, BSTR, LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT RunCommand(BSTR, BSTR) override { return E_NOTIMPL; }
    // OpenStackRaster clears its out pointer before anything can fail, but this default does not.
    // Code that relies on null after a failure works with the served version and breaks with this
    // one.
    HRESULT OpenStack(BSTR, IGeoDataset**) override { return E_NOTIMPL; }
    HRESULT GetStackPath(IUnknown*, BSTR*) override { return E_NOTIMPL; }
    HRESULT RunStatementFile() override { return E_NOTIMPL; }
    HRESULT GetInfoTempName(BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT AddOperandDataset(IGeoDataset*) override { return E_NOTIMPL; }
    // A separate slot with one more BSTR, not an overload of FunctionWithDatasetArgs; serving one
    // leaves the other unanswered.
    HRESULT FunctionWithDatasetArgs2(BSTR, IUnknown*, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT put_FunctionName(BSTR) override { return E_NOTIMPL; }
    HRESULT get_CellSizeProjection(LONG*) override { return E_NOTIMPL; }
};

// Follows the same contract for IVUBand: no state, no out value written, no IUnknown methods. It
// stays apart from GridSlotDefaults because many signatures differ, with IVUSymbol operands where
// the grid takes IGrid. In a class derived from both, one Evaluate() would override both bases,
// but Function1 would need two versions. No slot here makes a stack; the band's MakeStack belongs
// to IBandStackMaker and has to be answered separately.
struct BandSlotDefaults : IVUBand {
    HRESULT get_Symbol(IVUSymbol**) override { return E_NOTIMPL; }
    HRESULT get_OutputName(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_Name(BSTR*) override { return E_NOTIMPL; }
    // A failed initialisation records nothing, so the band is in the same condition as before the
    // call.
    HRESULT InitFromSymbol(IVUSymbol*, IUnknown*, IUnknown*) override { return E_NOTIMPL; }
    HRESULT InitFromBand(IVUSymbol*, IRasterBand*, ISpatialReference*) override { return E_NOTIMPL; }
    // The argument is another band and not a string, in spite of the method's name.
    HRESULT OpenByName(IVUBand*) override { return E_NOTIMPL; }
    HRESULT get_State(LONG*) override { return E_NOTIMPL; }
    HRESULT get_IsTemporary(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT get_IsWindowless(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT put_IsPermanent(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT put_FunctionName(BSTR) override { return E_NOTIMPL; }
    HRESULT put_OutputGeometryType(LONG) override { return E_NOTIMPL; }
    HRESULT put_ExpressionText(BSTR) override { return E_NOTIMPL; }
    HRESULT get_ExpressionText(BSTR*) override { return E_NOTIMPL; }
    // Nothing is queued: an Evaluate served by a derived class will not find this input unless
    // that class also overrides AddInput.
    HRESULT AddInput(IUnknown*) override { return E_NOTIMPL; }
    HRESULT AddOperand(IVUSymbol*) override { return E_NOTIMPL; }
    HRESULT put_EvaluateSeparately(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT get_EvaluateSeparately(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT put_FixAnalysisWindow(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT putref_Environment(IUnknown*) override { return E_NOTIMPL; }
    HRESULT putref_Workspace(IWorkspace*) override { return E_NOTIMPL; }
    HRESULT get_Workspace(IWorkspace**) override { return E_NOTIMPL; }
    HRESULT putref_SpatialReference(ISpatialReference*) override { return E_NOTIMPL; }
    HRESULT putref_AnalysisSettings(IRasterAnalysisEnvironmentBase*) override { return E_NOTIMPL; }
    HRESULT get_AnalysisSettings(IRasterAnalysisEnvironmentBase**) override { return E_NOTIMPL; }
    HRESULT get_SpatialReference(ISpatialReference**) override { return E_NOTIMPL; }
    HRESULT get_CellSize(double*) override { return E_NOTIMPL; }
    HRESULT get_Extent(IEnvelope**) override { return E_NOTIMPL; }
    HRESULT Evaluate() override { return E_NOTIMPL; }
    HRESULT EvaluateToRaster(IUnknown**) override { return E_NOTIMPL; }
    HRESULT EvaluateToFeatureClass(IFeatureClass**) override { return E_NOTIMPL; }
    HRESULT EvaluateToFeatureClassByName(IFeatureClass**) override { return E_NOTIMPL; }
    HRESULT Save(ITable**) override { return E_NOTIMPL; }
    // Takes one parameter fewer than the IGrid slot of the same name, which has an IUnknown before
    // the table, so an override cannot be copied from a grid class unchanged.
    HRESULT OpenTextAsTable(ITable**) override { return E_NOTIMPL; }
    HRESULT ExecuteToOutput() override { return E_NOTIMPL; }
    HRESULT ExecuteWithoutBinding() override { return E_NOTIMPL; }
    // Fails whatever the band's permanence. A class that wants "not permanent" to count as success
    // with nothing to do has to override it.
    HRESULT EvaluateIfPermanent() override { return E_NOTIMPL; }
    HRESULT BuildExpression(LONG*) override { return E_NOTIMPL; }
    HRESULT CloseExpression() override { return E_NOTIMPL; }
    HRESULT BeginFunction(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT FunctionWithValue(BSTR, IVUSymbol*, BSTR) override { return E_NOTIMPL; }
    HRESULT Lookup(IUnknown*, IField*) override { return E_NOTIMPL; }
    HRESULT get_OperandText(BSTR*) override { return E_NOTIMPL; }
    HRESULT Function1(BSTR, IVUSymbol*, BSTR) override { return E_NOTIMPL; }
    HRESULT Function2(BSTR, IVUSymbol*, IVUSymbol*, BSTR) override { return E_NOTIMPL; }
    HRESULT Function3(BSTR, IVUSymbol*, IVUSymbol*, IVUSymbol*, BSTR) override { return E_NOTIMPL; }
    HRESULT FunctionWithOperandList(BSTR, IVUSymbol*, IUnknown*, BSTR) override { return E_NOTIMPL; }
    HRESULT FunctionWithSymbols(BSTR, IUnknown*, BSTR) override { return E_NOTIMPL; }
    HRESULT Function2WithObject(BSTR, IVUSymbol*, IUnknown*, BSTR) override { return E_NOTIMPL; }
    HRESULT BeginFunction1(BSTR, IVUSymbol*, BSTR) override { return E_NOTIMPL; }
    HRESULT ConFunction(BSTR, IVUSymbol*, IVUSymbol*, BSTR) override { return E_NOTIMPL; }
    HRESULT ConFunction2(BSTR, IVUSymbol*, IVUSymbol*, IVUSymbol*, BSTR) override { return E_NOTIMPL; }
    HRESULT FunctionWithRasterList(BSTR, IVUSymbol*, IUnknown*, BSTR) override { return E_NOTIMPL; }
    HRESULT UnaryOperator(BSTR, IVUSymbol*) override { return E_NOTIMPL; }
    HRESULT BinaryOperator(BSTR, IVUSymbol*, IVUSymbol*) override { return E_NOTIMPL; }
    HRESULT FeaturesToRaster(IUnknown*) override { return E_NOTIMPL; }
    HRESULT RasterToFeatures(IUnknown*, VARIANT_BOOL, VARIANT_BOOL, double, IFeatureClass**) override { return E_NOTIMPL; }
    HRESULT FunctionWithDatasetArgs(BSTR, IVUSymbol*, BSTR) override { return E_NOTIMPL; }
    HRESULT FunctionWithDatasetArgs2(BSTR, IVUSymbol*, BSTR, BSTR) override { return E_NOTIMPL; }
    // Nine parameters against the eight of the grid's Kriging, with a BSTR where that one has a
    // VARIANT_BOOL, so the two need separate overrides.
    HRESULT Kriging(IUnknown*, IVUSymbol*, IVUSymbol*, LONG, IUnknown*, BSTR, VARIANT*, IUnknown*, IGeoDataset**) override { return E_NOTIMPL; }
    // Does not call ZonalHistogram with default values; a class that serves the longer form must
    // override this one too.
    HRESULT ZonalHistogramDefault(IUnknown*, IUnknown*, IUnknown*, BSTR, BSTR*, ITable**) override { return E_NOTIMPL; }
    // The string, the object and the table pointers at the end all stay unwritten, so each needs a
    // null start if the caller frees or releases them without testing the result.
    HRESULT ZonalHistogram(IUnknown*, IUnknown*, IUnknown*, BSTR, VARIANT_BOOL, IUnknown*, BSTR*, IUnknown**, ITable**) override {
        return E_NOTIMPL;
    }
    HRESULT CrossTabulate(IGeoDataset*, IGeoDataset*, ITable**) override { return E_NOTIMPL; }
    HRESULT FunctionWithDataset(BSTR, IVUSymbol*, BSTR) override { return E_NOTIMPL; }
    HRESULT Sample(IUnknown*, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT SignSlice(IVUBand*) override { return E_NOTIMPL; }
    HRESULT ZonalAreaVolume(ITable*) override { return E_NOTIMPL; }
    HRESULT CutFill(IVUSymbol*, IVUSymbol*, IUnknown*, double) override { return E_NOTIMPL; }
    HRESULT RunStatementFile() override { return E_NOTIMPL; }
    HRESULT ContourThroughPoints(IVUSymbol*, IPointCollection*, IUnknown**, IUnknown**) override { return E_NOTIMPL; }
    HRESULT ContourThroughPoint(IVUSymbol*, IPoint*, IPolyline**, double*) override { return E_NOTIMPL; }
    HRESULT BuildVat(BSTR) override { return E_NOTIMPL; }
    // Must stay as long as IVUBand declares it, although it takes no arguments: a call to the slot
    // then gets a defined failure code.
    HRESULT Reserved78() override { return E_NOTIMPL; }
    HRESULT Reserved79() override { return E_NOTIMPL; }
    HRESULT get_InNestedOperation(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT get_HasLookupTable(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT get_LookupTable(IUnknown**) override { return E_NOTIMPL; }
    HRESULT put_AuxName(BSTR) override { return E_NOTIMPL; }
    HRESULT get_Statistics(double*, double*) override { return E_NOTIMPL; }
    HRESULT GetSelectionRange(IUnknown*, double*, double*, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT Reserved86() override { return E_NOTIMPL; }
    HRESULT put_AttributeSourceIndex(LONG) override { return E_NOTIMPL; }
    // The result is typed ITable here but IUnknown in the grid's HistogramTable, so callers of the
    // grid form have to query for the table.
    HRESULT HistogramTable(IVUSymbol*, LONG, IUnknown*, IUnknown*, ITable**) override { return E_NOTIMPL; }
    HRESULT get_CellSizeProjection(LONG*) override { return E_NOTIMPL; }
};

}  // namespace dalk
