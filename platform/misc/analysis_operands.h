// The grid object's and the analysis band's interfaces in slot order. The grid object and
// the band implement them; the composite raster, the frame helpers and the tests reach
// their shared operations through OperandView (operand_view.h), so no caller depends on
// the two interfaces having the same slots.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/geometry.h"

// Bare names are enough here because the interfaces below use these types only through pointers;
// code that calls into one of them needs its full definition.
struct IWorkspace;
struct IRasterAnalysisEnvironmentBase;
struct IRaster;
struct IRasterBand;
struct ITable;
struct IFeatureClass;
struct IField;
struct IPointCollection;
struct IPoint;
struct IPolyline;
struct IVUSymbol;

// Statement state of a grid object or a band.
namespace dalk::operand {
inline constexpr LONG kStateFailed = -1;
// Zero, so a LONG initialised to zero already reads as empty.
inline constexpr LONG kStateEmpty = 0;
// Complete text that needs an explicit window before it can run on its own.
inline constexpr LONG kStateWindowless = 1;
inline constexpr LONG kStateOpen = 2;
// Windowless text is complete too, yet its value is 1: a test such as state >= kStateComplete
// takes in 3 and 4 but leaves it out.
inline constexpr LONG kStateComplete = 3;
// Executed (grid) or materialized (band): the object stands for its output dataset.
inline constexpr LONG kStateExecuted = 4;
}  // namespace dalk::operand

// Slots 0 to 2 belong to IUnknown, so the first method is slot 3, and the number ending each
// declaration is its place in the vtable. A binary caller finds a method by that place alone, so
// inserting, removing or moving one shifts those after it. With 8-byte pointers, Evaluate at slot
// 32 lies 256 bytes into the table. Variants carry distinct names (Function1, Function2,
// Function3) rather than overloads, which some compilers, MSVC among them, lay out in a different
// order from their declaration.
DALK_INTERFACE_(IGrid, IUnknown, "{2B3268D0-5A25-11D1-952C-080009EE9609}") {
    // The dataset arrives as a plain IUnknown, so an implementation has to query it for the
    // interface it works with, and a wrong object shows up only at run time.
    virtual HRESULT BindDataset(IUnknown* dataset, VARIANT_BOOL flag) = 0;                               // 3
    // By COM rules the path stays the caller's to free; an implementation that needs the text
    // after the call has to copy it.
    virtual HRESULT BindPath(BSTR path, VARIANT_BOOL temporary, ISpatialReference* sr) = 0;             // 4
    // VARIANT_TRUE is -1, not 1, so callers should test the answer against VARIANT_FALSE rather
    // than compare it with 1 or with C++ true.
    virtual HRESULT get_IsTemporary(VARIANT_BOOL* temporary) = 0;                                      // 5
    virtual HRESULT get_IsWindowless(VARIANT_BOOL* windowless) = 0;                                    // 6
    // Named in the opposite sense to get_IsTemporary at slot 5: a flag read there must be turned
    // round before it is passed here.
    virtual HRESULT put_IsPermanent(VARIANT_BOOL permanent) = 0;                                       // 7
    // The putref_ prefix marks assignment of an object reference: by COM rules, an implementation
    // that keeps the pointer beyond the call takes its own reference, and the caller keeps and
    // releases its own.
    virtual HRESULT putref_Environment(IUnknown* provider) = 0;                                        // 8
    virtual HRESULT putref_Workspace(IWorkspace* workspace) = 0;                                       // 9
    // On success a returned interface pointer carries a reference that the caller must release;
    // the same COM rule holds for the settings, spatial reference and extent getters below.
    virtual HRESULT get_Workspace(IWorkspace** workspace) = 0;                                         // 10
    virtual HRESULT putref_SpatialReference(ISpatialReference* sr) = 0;                                // 11
    virtual HRESULT putref_AnalysisSettings(IRasterAnalysisEnvironmentBase* settings) = 0;            // 12
    virtual HRESULT get_AnalysisSettings(IRasterAnalysisEnvironmentBase** settings) = 0;              // 13
    virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;                                  // 14
    virtual HRESULT get_CellSize(double* cellSize) = 0;                                                // 15
    virtual HRESULT get_Extent(IEnvelope** extent) = 0;                                                // 16
    // The state comes back in *state as one of the dalk::operand values, while the HRESULT reports
    // on the call, so a caller has to look at both: S_OK alone does not rule out kStateFailed.
    virtual HRESULT get_State(LONG* state) = 0;                                                        // 17
    virtual HRESULT CloseExpression() = 0;                                                             // 18
    // Takes a name object, whereas put_OutputName at slot 21 takes text; the two are separate
    // properties with separate slots.
    virtual HRESULT putref_OutputDatasetName(IUnknown* name) = 0;                                      // 19
    virtual HRESULT put_OutputGeometryType(LONG type) = 0;                                             // 20
    virtual HRESULT put_OutputName(BSTR name) = 0;                                                     // 21
    virtual HRESULT put_ExpressionText(BSTR text) = 0;                                                 // 22
    // The returned text belongs to the caller, who frees it with SysFreeString.
    virtual HRESULT get_ExpressionText(BSTR* text) = 0;                                                // 23
    virtual HRESULT get_OperandText(BSTR* text) = 0;                                                   // 24
    virtual HRESULT put_EvaluateSeparately(VARIANT_BOOL separately) = 0;                               // 25
    virtual HRESULT get_EvaluateSeparately(VARIANT_BOOL* separately) = 0;                              // 26
    virtual HRESULT put_FixAnalysisWindow(VARIANT_BOOL fix) = 0;                                       // 27
    // Both bounds are doubles whatever the cell type; integers up to 2^53 in size come through
    // exactly.
    virtual HRESULT get_Statistics(double* minimum, double* maximum) = 0;                              // 28
    // Besides the two bounds, the callee can hand back an array; by COM rules the caller then owns
    // it and frees it with SafeArrayDestroy.
    virtual HRESULT GetSelectionRange(IUnknown* selection, double* minimum, double* maximum,
                                      SAFEARRAY** values) = 0;                                         // 29
    // Has the same signature as the band's slot 40, so one running counter can be passed by
    // address through grids and bands alike.
    virtual HRESULT BuildExpression(LONG* counter) = 0;                                                // 30
    virtual HRESULT EvaluateWithNamedRasters(IUnknown* rasters, IUnknown* names) = 0;                  // 31
    // Slot 32 here but 31 on IVUBand, whose slot 32 is EvaluateToRaster. Calling this through a
    // pointer wrongly cast from a band would reach a method that expects an output address nobody
    // passed.
    virtual HRESULT Evaluate() = 0;                                                                    // 32
    // This is slot 33 on both interfaces, but the neighbours differ: slot 34 is Save here and
    // EvaluateToFeatureClassByName on the band. The match is no ground for treating one table as
    // the other.
    virtual HRESULT EvaluateToFeatureClass(IFeatureClass** featureClass) = 0;                          // 33
    virtual HRESULT Save(ITable** table) = 0;                                                          // 34
    // The band's method of this name, at slot 36, has no raster argument, so a shared caller has
    // to treat the two apart.
    virtual HRESULT OpenTextAsTable(IUnknown* raster, ITable** table) = 0;                             // 35
    virtual HRESULT ExecuteStatement() = 0;                                                            // 36
    virtual HRESULT BeginFunction(BSTR name, BSTR options) = 0;                                        // 37
    // The grids come as one untyped object, so their number and kind are checked at run time; the
    // numbered forms below take typed IGrid pointers that the compiler checks.
    virtual HRESULT BeginFunctionWithGrids(BSTR name, IUnknown* grids, BSTR options) = 0;              // 38
    virtual HRESULT BeginFunction1(BSTR name, IGrid* grid, BSTR options) = 0;                          // 39
    // IVUBand declares a BeginFunction1 but no two- or three-operand Begin form, so code meant for
    // both interfaces cannot count on this one.
    virtual HRESULT BeginFunction2(BSTR name, IGrid* g1, IGrid* g2, BSTR options) = 0;                 // 40
    virtual HRESULT BeginFunction3(BSTR name, IGrid* g1, IGrid* g2, IGrid* g3, BSTR options) = 0;      // 41
    virtual HRESULT FunctionWithRasterList(BSTR name, IGrid* grid, IUnknown* raster, BSTR options) = 0;  // 42
    virtual HRESULT FunctionWithGrids(BSTR name, IUnknown* grids, BSTR options) = 0;                   // 43
    virtual HRESULT FunctionWithFeatureOutput(BSTR name, IUnknown* operand, BSTR options) = 0;         // 44
    virtual HRESULT Function2(BSTR name, IGrid* g1, IGrid* g2, BSTR options) = 0;                      // 45
    virtual HRESULT Function3(BSTR name, IGrid* g1, IGrid* g2, IGrid* g3, BSTR options) = 0;           // 46
    // Slots 42, 47 and 48 have identical parameter types, so calling one in place of another
    // compiles without complaint. The last text also differs in role: it is named leading here and
    // options in the other two.
    virtual HRESULT FunctionWithOperandList(BSTR name, IGrid* grid, IUnknown* raster, BSTR leading) = 0;  // 47
    virtual HRESULT FunctionWithDataset(BSTR name, IGrid* grid, IUnknown* dataset, BSTR options) = 0;  // 48
    virtual HRESULT UnaryOperator(BSTR op, IGrid* grid) = 0;                                           // 49
    // Both operands have the same type, so swapping them goes unnoticed by the compiler, yet it
    // matters for operators that do not commute: 7 - 4 is 3, 4 - 7 is -3.
    virtual HRESULT BinaryOperator(BSTR op, IGrid* g1, IGrid* g2) = 0;                                 // 50
    virtual HRESULT MergeVat(IGrid* other) = 0;                                                        // 51
    virtual HRESULT MergeVatByName(BSTR name) = 0;                                                     // 52
    virtual HRESULT FeaturesToRaster(IUnknown* descriptor) = 0;                                        // 53
    // The two flags stand side by side with one type, so their order needs care at each call. The
    // band repeats this signature at slot 59.
    virtual HRESULT RasterToFeatures(IUnknown* raster, VARIANT_BOOL weed, VARIANT_BOOL positive, double lineValue,
                                     IFeatureClass** featureClass) = 0;                                // 54
    virtual HRESULT FunctionWithDatasetArgs(BSTR name, IUnknown* dataset, BSTR text) = 0;              // 55
    // No argument carries the ranges, so an implementation must get them from the input or from
    // state the object already holds.
    virtual HRESULT ReclassByRanges(IGrid* input, VARIANT_BOOL missingToNoData, VARIANT_BOOL noDataOnly,
                                    VARIANT_BOOL asMask) = 0;                                          // 56
    // The one ReclassBy method with an output argument: it returns a raster that the caller
    // releases. After the others, a caller has to turn to the grid object itself for the result.
    virtual HRESULT ReclassByDescriptor(IUnknown* input, IUnknown* remap, VARIANT_BOOL keepUnmapped,
                                        IGeoDataset** raster) = 0;                                     // 57
    virtual HRESULT ReclassBySelectValue(IGrid* input, IUnknown* selection, VARIANT_BOOL asMask,
                                         VARIANT_BOOL executeAndMerge) = 0;                            // 58
    virtual HRESULT ReclassByField(IGrid* input, IUnknown* selection, VARIANT_BOOL asMask) = 0;        // 59
    // All three fields are inputs. Despite its name, out is a single pointer and cannot bring a
    // new object back to the caller.
    virtual HRESULT ReclassByTable(IGrid* input, ITable* table, IField* from, IField* to, IField* out,
                                   VARIANT_BOOL keepUnmapped) = 0;                                     // 60
    // The input is typed as a grid here; the band's Lookup at slot 44 takes an IUnknown raster
    // with the same kind of field.
    virtual HRESULT Lookup(IGrid* input, IField* field) = 0;                                           // 61
    // Both bounds are inclusive: this holds slots 62, 63 and 64 so that the next method lands on
    // 65. Narrowing the range would move everything below it.
    DALK_RESERVED_SLOTS(62, 64)
    virtual HRESULT FunctionWithDataset2(BSTR name, IUnknown* dataset, BSTR options) = 0;              // 65
    virtual HRESULT Sample(IUnknown* raster, BSTR locations, BSTR options) = 0;                        // 66
    // Two separate objects can come back, each with its own reference. A caller should start both
    // pointers at null and release both, even when it wants only one.
    virtual HRESULT ContourThroughPoints(IGrid* grid, IPointCollection* points, IUnknown** contours,
                                         IUnknown** valuedPoints) = 0;                                 // 67
    virtual HRESULT ContourThroughPoint(IGrid* grid, IPoint* point, IPolyline** line, double* value) = 0;  // 68
    // The result is an IUnknown that has to be queried for what it holds, while the band's
    // HistogramTable at slot 88 returns an ITable directly.
    virtual HRESULT HistogramTable(IUnknown* input, LONG classMode, IUnknown* remap, IUnknown* shapes,
                                   IUnknown** tables) = 0;                                             // 69
    // Its counterpart by arguments is the band's ZonalHistogramDefault at slot 66, which adds only
    // an output path; the band method called ZonalHistogram takes more.
    virtual HRESULT ZonalHistogram(IUnknown* zones, IUnknown* values, IUnknown* classSource, BSTR* labelField,
                                   ITable** table) = 0;                                                // 70
    // The argument named unused still occupies a place in the call, so it cannot be dropped
    // without shifting result. Variance is asked for by a flag here, but by an output name on the
    // band.
    virtual HRESULT Kriging(IUnknown* points, IUnknown* secondDataset, LONG semivariogramType, IUnknown* radius,
                            VARIANT_BOOL createVariance, VARIANT* semivariogramProps, VARIANT* unused,
                            IGeoDataset** result) = 0;                                                 // 71
    // Zones and classes share a type, so the compiler does not catch them being swapped.
    virtual HRESULT CrossTabulate(IGeoDataset* zones, IGeoDataset* classes, ITable** table) = 0;       // 72
    virtual HRESULT get_InNestedOperation(VARIANT_BOOL* nested) = 0;                                   // 73
    virtual HRESULT get_HasLookupTable(VARIANT_BOOL* has) = 0;                                         // 74
    virtual HRESULT BuildVat(BSTR path) = 0;                                                           // 75
    // Stands far from Function2 and Function3 at slots 45 and 46. Moving it up beside them for
    // tidiness would renumber the thirty slots between.
    virtual HRESULT Function1(BSTR name, IGrid* grid, BSTR options) = 0;                               // 76
    virtual HRESULT get_LookupTable(IUnknown** table) = 0;                                             // 77
    // The paths travel in a single text with their number beside it, so the caller has to keep
    // count and text in agreement.
    virtual HRESULT MakeIndexStack(BSTR stackPath, LONG count, BSTR paths) = 0;                        // 78
    virtual HRESULT put_AuxName(BSTR name) = 0;                                                        // 79
    virtual HRESULT SignSlice(IGrid* input) = 0;                                                       // 80
    virtual HRESULT ZonalAreaVolume(ITable* sums) = 0;                                                 // 81
    // A range of one: only slot 82 is held, which puts CreateTempStack on 83.
    DALK_RESERVED_SLOTS(82, 82)
    virtual HRESULT CreateTempStack(BSTR name, BSTR options, LONG mode, BSTR* path) = 0;               // 83
    virtual HRESULT RunCommand(BSTR command, BSTR arguments) = 0;                                      // 84
    virtual HRESULT OpenStack(BSTR stackPath, IGeoDataset** raster) = 0;                               // 85
    // Runs the other way from OpenStack: a raster goes in and a path comes out, as a text the
    // caller frees.
    virtual HRESULT GetStackPath(IUnknown* raster, BSTR* stackPath) = 0;                               // 86
    virtual HRESULT RunStatementFile() = 0;                                                            // 87
    virtual HRESULT GetInfoTempName(BSTR directory, BSTR first, BSTR second, BSTR* path) = 0;          // 88
    virtual HRESULT AddOperandDataset(IGeoDataset* dataset) = 0;                                       // 89
    virtual HRESULT FunctionWithDatasetArgs2(BSTR name, IUnknown* dataset, BSTR text1, BSTR text2) = 0;  // 90
    virtual HRESULT put_FunctionName(BSTR name) = 0;                                                   // 91
    // Slot 92 ends the table. Under COM rules a published interface keeps its layout, so further
    // methods belong in a new interface with its own identifier, not after this line.
    virtual HRESULT get_CellSizeProjection(LONG* method) = 0;                                          // 92
};

// Offers many of the grid's operations, but usually names operands by IVUSymbol where IGrid takes
// another IGrid. The slots do not line up: get_State is 9 here and 17 there. Code holding an
// unknown object has to use QueryInterface with the right identifier, since a plain cast would
// call whatever sits at that slot.
DALK_INTERFACE_(IVUBand, IUnknown, "{724E0FC0-ABDA-48A8-9BA4-647F7F29DEFE}") {
    virtual HRESULT get_Symbol(IVUSymbol** symbol) = 0;                                                // 3
    virtual HRESULT get_OutputName(BSTR* name) = 0;                                                    // 4
    virtual HRESULT get_Name(BSTR* name) = 0;                                                          // 5
    // Environment and provider are both untyped, so nothing but their order tells them apart at
    // the call.
    virtual HRESULT InitFromSymbol(IVUSymbol* symbol, IUnknown* environment, IUnknown* provider) = 0;  // 6
    virtual HRESULT InitFromBand(IVUSymbol* symbol, IRasterBand* band, ISpatialReference* sr) = 0;     // 7
    // Takes another band rather than text, so any name it uses has to be obtained from that band.
    virtual HRESULT OpenByName(IVUBand* other) = 0;                                                    // 8
    virtual HRESULT get_State(LONG* state) = 0;                                                        // 9
    virtual HRESULT get_IsTemporary(VARIANT_BOOL* temporary) = 0;                                      // 10
    virtual HRESULT get_IsWindowless(VARIANT_BOOL* windowless) = 0;                                    // 11
    virtual HRESULT put_IsPermanent(VARIANT_BOOL permanent) = 0;                                       // 12
    virtual HRESULT put_FunctionName(BSTR name) = 0;                                                   // 13
    virtual HRESULT put_OutputGeometryType(LONG type) = 0;                                             // 14
    virtual HRESULT put_ExpressionText(BSTR text) = 0;                                                 // 15
    virtual HRESULT get_ExpressionText(BSTR* text) = 0;                                                // 16
    virtual HRESULT AddInput(IUnknown* input) = 0;                                                     // 17
    virtual HRESULT AddOperand(IVUSymbol* operand) = 0;                                                // 18
    virtual HRESULT put_EvaluateSeparately(VARIANT_BOOL separately) = 0;                               // 19
    virtual HRESULT get_EvaluateSeparately(VARIANT_BOOL* separately) = 0;                              // 20
    virtual HRESULT put_FixAnalysisWindow(VARIANT_BOOL fix) = 0;                                       // 21
    virtual HRESULT putref_Environment(IUnknown* provider) = 0;                                        // 22
    virtual HRESULT putref_Workspace(IWorkspace* workspace) = 0;                                       // 23
    virtual HRESULT get_Workspace(IWorkspace** workspace) = 0;                                         // 24
    virtual HRESULT putref_SpatialReference(ISpatialReference* sr) = 0;                                // 25
    virtual HRESULT putref_AnalysisSettings(IRasterAnalysisEnvironmentBase* settings) = 0;            // 26
    virtual HRESULT get_AnalysisSettings(IRasterAnalysisEnvironmentBase** settings) = 0;              // 27
    virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;                                  // 28
    virtual HRESULT get_CellSize(double* cellSize) = 0;                                                // 29
    virtual HRESULT get_Extent(IEnvelope** extent) = 0;                                                // 30
    virtual HRESULT Evaluate() = 0;                                                                    // 31
    // The raster comes back as IUnknown; the caller queries it for the interface it needs and
    // releases both references.
    virtual HRESULT EvaluateToRaster(IUnknown** rasterSub) = 0;                                        // 32
    virtual HRESULT EvaluateToFeatureClass(IFeatureClass** featureClass) = 0;                          // 33
    // There is no name argument, so the name has to come from what the band already holds.
    virtual HRESULT EvaluateToFeatureClassByName(IFeatureClass** featureClass) = 0;                    // 34
    virtual HRESULT Save(ITable** table) = 0;                                                          // 35
    virtual HRESULT OpenTextAsTable(ITable** table) = 0;                                               // 36
    // This and the next two methods take no arguments: whatever they need has to be set on the
    // band before the call.
    virtual HRESULT ExecuteToOutput() = 0;                                                             // 37
    virtual HRESULT ExecuteWithoutBinding() = 0;                                                       // 38
    virtual HRESULT EvaluateIfPermanent() = 0;                                                         // 39
    virtual HRESULT BuildExpression(LONG* counter) = 0;                                                // 40
    virtual HRESULT CloseExpression() = 0;                                                             // 41
    virtual HRESULT BeginFunction(BSTR name, BSTR options) = 0;                                        // 42
    // Slots 43, 46, 52, 60 and 69 take the same three types (text, symbol, text), so the compiler
    // cannot catch a call to the wrong one.
    virtual HRESULT FunctionWithValue(BSTR name, IVUSymbol* operand, BSTR options) = 0;                // 43
    virtual HRESULT Lookup(IUnknown* raster, IField* field) = 0;                                       // 44
    virtual HRESULT get_OperandText(BSTR* text) = 0;                                                   // 45
    virtual HRESULT Function1(BSTR name, IVUSymbol* operand, BSTR options) = 0;                        // 46
    virtual HRESULT Function2(BSTR name, IVUSymbol* s1, IVUSymbol* s2, BSTR options) = 0;              // 47
    virtual HRESULT Function3(BSTR name, IVUSymbol* s1, IVUSymbol* s2, IVUSymbol* s3, BSTR options) = 0;  // 48
    virtual HRESULT FunctionWithOperandList(BSTR name, IVUSymbol* operand, IUnknown* raster, BSTR leading) = 0;  // 49
    virtual HRESULT FunctionWithSymbols(BSTR name, IUnknown* symbols, BSTR options) = 0;               // 50
    virtual HRESULT Function2WithObject(BSTR name, IVUSymbol* operand, IUnknown* object, BSTR options) = 0;  // 51
    virtual HRESULT BeginFunction1(BSTR name, IVUSymbol* operand, BSTR options) = 0;                   // 52
    // The condition comes before the operand. The parameter types equal those of Function2, as
    // ConFunction2's equal those of Function3, so a mix-up still compiles.
    virtual HRESULT ConFunction(BSTR name, IVUSymbol* condition, IVUSymbol* operand, BSTR options) = 0;  // 53
    virtual HRESULT ConFunction2(BSTR name, IVUSymbol* condition, IVUSymbol* s1, IVUSymbol* s2,
                                 BSTR options) = 0;                                                    // 54
    virtual HRESULT FunctionWithRasterList(BSTR name, IVUSymbol* operand, IUnknown* raster, BSTR options) = 0;  // 55
    virtual HRESULT UnaryOperator(BSTR op, IVUSymbol* operand) = 0;                                    // 56
    virtual HRESULT BinaryOperator(BSTR op, IVUSymbol* s1, IVUSymbol* s2) = 0;                         // 57
    virtual HRESULT FeaturesToRaster(IUnknown* descriptor) = 0;                                        // 58
    virtual HRESULT RasterToFeatures(IUnknown* raster, VARIANT_BOOL weed, VARIANT_BOOL positive, double lineValue,
                                     IFeatureClass** featureClass) = 0;                                // 59
    virtual HRESULT FunctionWithDatasetArgs(BSTR name, IVUSymbol* symbol, BSTR text) = 0;              // 60
    virtual HRESULT FunctionWithDatasetArgs2(BSTR name, IVUSymbol* symbol, BSTR text1, BSTR text2) = 0;  // 61
    // The band names the points and the second input by symbols, and its variance output by name.
    virtual HRESULT Kriging(IUnknown* points, IVUSymbol* pointsSymbol, IVUSymbol* secondSymbol,
                            LONG semivariogramType, IUnknown* radius, BSTR varianceName,
                            VARIANT* semivariogramProps, IUnknown* messages, IGeoDataset** result) = 0;  // 62
    // Holds 63, 64 and 65, keeping ZonalHistogramDefault on slot 66.
    DALK_RESERVED_SLOTS(63, 65)
    // The table is written at outputPath (a .dbf path).
    virtual HRESULT ZonalHistogramDefault(IUnknown* zones, IUnknown* values, IUnknown* classSource, BSTR outputPath,
                                          BSTR* labelField, ITable** table) = 0;                       // 66
    // Adds classesAsFields, messages and classLabels to the arguments of slot 66. Of its three
    // outputs, labelField is text to be freed, and the other two are references to be released.
    virtual HRESULT ZonalHistogram(IUnknown* zones, IUnknown* values, IUnknown* classSource, BSTR outputPath,
                                   VARIANT_BOOL classesAsFields, IUnknown* messages, BSTR* labelField,
                                   IUnknown** classLabels, ITable** table) = 0;                        // 67
    virtual HRESULT CrossTabulate(IGeoDataset* zones, IGeoDataset* classes, ITable** table) = 0;       // 68
    virtual HRESULT FunctionWithDataset(BSTR name, IVUSymbol* symbol, BSTR options) = 0;               // 69
    virtual HRESULT Sample(IUnknown* raster, BSTR locations, BSTR options) = 0;                        // 70
    // Takes a band, unlike the operator methods above, which take symbols.
    virtual HRESULT SignSlice(IVUBand* input) = 0;                                                     // 71
    virtual HRESULT ZonalAreaVolume(ITable* sums) = 0;                                                 // 72
    // The two surfaces have one type and must be passed in the named order. The argument called
    // unused keeps its place ahead of zFactor.
    virtual HRESULT CutFill(IVUSymbol* before, IVUSymbol* after, IUnknown* unused, double zFactor) = 0;  // 73
    virtual HRESULT RunStatementFile() = 0;                                                            // 74
    virtual HRESULT ContourThroughPoints(IVUSymbol* operand, IPointCollection* points, IUnknown** contours,
                                         IUnknown** valuedPoints) = 0;                                 // 75
    virtual HRESULT ContourThroughPoint(IVUSymbol* operand, IPoint* point, IPolyline** line, double* value) = 0;  // 76
    virtual HRESULT BuildVat(BSTR path) = 0;                                                           // 77
    // Declared by name rather than through the reserved-slot macro, because the slot has a set
    // answer: a caller gets E_FAIL.
    virtual HRESULT Reserved78() = 0;                                                                  // 78: E_FAIL
    virtual HRESULT Reserved79() = 0;                                                                  // 79: E_FAIL
    virtual HRESULT get_InNestedOperation(VARIANT_BOOL* nested) = 0;                                   // 80
    virtual HRESULT get_HasLookupTable(VARIANT_BOOL* has) = 0;                                         // 81
    virtual HRESULT get_LookupTable(IUnknown** table) = 0;                                             // 82
    virtual HRESULT put_AuxName(BSTR name) = 0;                                                        // 83
    virtual HRESULT get_Statistics(double* minimum, double* maximum) = 0;                              // 84
    virtual HRESULT GetSelectionRange(IUnknown* selection, double* minimum, double* maximum,
                                      SAFEARRAY** values) = 0;                                         // 85
    // Answers S_OK, unlike slots 78 and 79, so success here is no sign that any work was done.
    virtual HRESULT Reserved86() = 0;                                                                  // 86: S_OK
    virtual HRESULT put_AttributeSourceIndex(LONG index) = 0;                                          // 87
    virtual HRESULT HistogramTable(IVUSymbol* operand, LONG classMode, IUnknown* remap, IUnknown* shapes,
                                   ITable** table) = 0;                                                // 88
    // The table ends at slot 89, three short of IGrid's. Calling IGrid's slot 92 through a miscast
    // band pointer would read beyond this interface's entries.
    virtual HRESULT get_CellSizeProjection(LONG* method) = 0;                                          // 89
};
