// Features to raster for the grid object and the band: the reading of a feature input (its
// feature class, value field and the kinds of both), the choice between the SHAPEGRID
// statement and the shape fill, and the shape fill itself. The steps both twins share are
// here once; the face supplies its output, its result binding and (the grid) the mask pass.
#pragma once

#include "grid/statement_core.h"
#include "platform/host/table/feature.h"
#include "platform/host/table/table.h"
#include "platform/tolvek/sync.h"

#include <memory>
#include <string>
#include <vector>

namespace dalk::analysis {

inline constexpr LONG kMsgNoFeatureClass = 10134;
inline constexpr LONG kMsgNoFeatures = 10151;
inline constexpr LONG kMsgMissingInterface = 10152;
inline constexpr LONG kMsgCellSizeKind = 10050;
inline constexpr LONG kMsgCellSizeValue = 10018;
inline constexpr LONG kMsgShapeValuesNeedPoints = 10128;
inline constexpr LONG kMsgLegacyCallFailed = 10073;
inline constexpr LONG kMsgNoOutputTable = 10216;
// Our own: labels that could not be written (a warning), a feature class whose shapes the
// conversion does not take, and features passed over (a warning with their count).
inline constexpr LONG kMsgLabelsNotWritten = 10227;
inline constexpr LONG kMsgUnsupportedShapeType = 10228;
inline constexpr LONG kMsgFeaturesPassedOver = 10232;

// A named process mutex ("...%d" with the process id, then `suffix`), taken at once and
// held until Release or the end of the scope.
class NamedProcessLock {
public:
    NamedProcessLock(const wchar_t* format, const wchar_t* suffix = L"");
    NamedProcessLock(const NamedProcessLock&) = delete;
    NamedProcessLock& operator=(const NamedProcessLock&) = delete;
    void Release() { m_hold.Release(); }

private:
    YbMutex m_mutex;
    YbAutoLock m_hold;
};

// What the conversion reads of a feature input once.
struct FeatureInput {
    ComPtr<IUnknown> descriptor;
    ComPtr<IFeatureClass> featureClass;
    ComPtr<IField> field;       // the descriptor's field
    ComPtr<IField> valueField;  // the field that sizes the labels (of the join's table for a join)
    ComPtr<ITable> fieldTable;
    std::wstring fieldName, plainFieldName;
    LONG geometryType = 0;
    bool isInteger = false, isText = false, isNumeric = false, isObjectId = false, isShapefile = false;
    bool shapeValues = false, isJoin = false;
    // The statement-route conditions.
    bool routeOpen = false;
    int32_t routeFlag = 0xFFFF;
    bool plainGeometry = true;
    std::wstring shapefilePath;
};

// Reads the descriptor: its feature class (10134), features (10151), value field (10152),
// shape type (polygons, lines, points or multipoints, else our 10228), and the kinds of the
// field and of the features. `outputSr` is the output's spatial reference.
HRESULT ReadFeatureInput(IUnknown* descriptor, ISpatialReference* outputSr, const CLSID& source, FeatureInput& input);

// True when the text can stand unquoted as an argument of a statement: printable 7-bit
// characters only, none of the grammar's separators, quotes or blanks.
bool IsPlainStatementArgument(const std::wstring& text);

// True when the SHAPEGRID statement converts the input as the shape fill would: the whole
// of a polygon shapefile with an integer (not object-id) field, no selection, a compatible
// spatial reference, no z or m, and a path and field the statement can carry.
bool TakesStatementRoute(const FeatureInput& input);

// The function name the conversion stands under: polygons and an explicit extent never
// widen the window.
const wchar_t* FeatureFunctionName(const FeatureInput& input, LONG extentKind);

// The conversion's cell size from the settings: explicit (10050) and positive (10018).
HRESULT FeatureCellSize(IRasterAnalysisEnvironmentBase* settings, const CLSID& source, double& cell);

// The conversion extent: the settings' explicit extent when valid, else the features'
// own, projected into `sr` when both systems are known. Its kind is handed out.
HRESULT FeatureBounds(IRasterAnalysisEnvironmentBase* settings, const FeatureInput& input, ISpatialReference* sr,
                      double bounds[4], LONG& extentKind);

// The shape fill: a new grid at `outputPath` over `bounds` with the features burnt in
// cursor order (the last one wins). Text values burn as codes 1, 2, ... in the order the
// texts first appear; their texts come back in `labels` (index = code, 0 unused).
// Features whose shape cannot be read or whose value is null are passed over and counted
// in one warning. Every failure after the grid was begun abandons it; a cancel is 10017.
HRESULT RunShapeFill(const FeatureInput& input, const double bounds[4], double cell, const std::wstring& outputPath,
                     LONG progressCode, const CLSID& source, std::vector<std::wstring>& labels);

// Writes the code labels as a text item `fieldName` of `width` into the grid's value
// table (made when it has none), by VALUE; a code without a label gets an empty text.
// A table that cannot be written leaves the grid without labels and posts our warning.
HRESULT WriteCodeLabels(const std::wstring& gridPath, const std::wstring& fieldName, LONG width,
                        const std::vector<std::wstring>& labels, const CLSID& source);

// A new grid name in the engine's memory for the grid a statement copies into the output:
// the statement carries it whatever the output folder is called.
std::wstring InMemoryTempName(const std::wstring& folder);
// Deletes a grid by its engine name (a path or an in-memory name).
void DeleteGrid(const std::wstring& name);

// Runs "(temporary)" into the object's own output (through the settings' mask) and deletes
// the temporary grid whatever the run gave.
template <class Owner, class Traits>
HRESULT CopyIntoOutput(StatementCore<Owner, Traits>& core, const std::wstring& temporary) {
    core.m_expression.Begin(L"");
    core.m_expression.AddArg(String(temporary));
    core.m_expression.Close();
    core.m_state = operand::kStateComplete;
    const HRESULT hr = core.Execute(0);
    ProcessLock process(Traits::kProcessLockFormat);
    DeleteGrid(temporary);
    return hr;
}

// Progress of the shape fill starts with this code.
template <class Traits>
inline constexpr LONG FeatureProgressCode = std::is_same_v<Traits, GridTraits> ? 0 : -1;

// The file of the grid a band is bound to.
HRESULT BoundGridPath(IRasterBand* band, std::wstring& path);

// The whole operation on either twin. The owner supplies:
//   HRESULT FeatureOutput(bool masked, std::wstring& path, bool& maskPass): the path the
//     shape fill writes, and whether a mask pass must copy it into the named output;
//   HRESULT FeatureMaskPass(const std::wstring& temporary, std::wstring& output): that
//     copy into the named output (it deletes the temporary grid whatever happens);
//   HRESULT BindFeatureResult(): binds the grid at its output path (state 4).
// `route` receives "statement" or "shape fill" for the caller who wants to know.
template <class Owner, class Traits>
HRESULT FeaturesToRasterOn(Owner& owner, StatementCore<Owner, Traits>& core, IUnknown* descriptor,
                           std::wstring* route = nullptr) {
    NamedProcessLock conversion(Traits::kConversionLockFormat, L"MakeFromFeatureData");
    FeatureInput input;
    HRESULT hr = ReadFeatureInput(descriptor, core.m_outputSpatialReference.Get(), Traits::kClsid, input);
    if (FAILED(hr)) return hr;
    core.RecordOperand(input.featureClass.Get());
    double cell = 0.0;
    if (FAILED(hr = FeatureCellSize(core.m_settings.Get(), Traits::kClsid, cell))) return hr;
    ComPtr<ISpatialReference> sr;
    owner.get_SpatialReference(&sr);
    double bounds[4] = {};
    LONG extentKind = 0;
    if (FAILED(hr = FeatureBounds(core.m_settings.Get(), input, sr.Get(), bounds, extentKind))) return hr;
    ::BString function(FeatureFunctionName(input, extentKind));
    core.put_FunctionName(function.Get());
    const bool masked = SettingsHaveMask(core.m_settings.Get());

    if (TakesStatementRoute(input)) {
        if (route) *route = L"statement";
        core.m_expression.Begin(L"SHAPEGRID");
        core.m_expression.AddArg(String(input.shapefilePath));
        core.m_expression.AddField(input.shapeValues ? L"SHAPE" : input.fieldName.c_str());
        core.m_expression.AddEnvCellSize(core.m_settings.Get());
        core.m_expression.Close();
        core.m_state = operand::kStateComplete;
        conversion.Release();
        return owner.Evaluate();
    }
    if (route) *route = L"shape fill";
    std::wstring outputPath;
    bool maskPass = false;
    if (FAILED(hr = owner.FeatureOutput(masked, outputPath, maskPass))) return hr;
    if (input.shapeValues && input.geometryType != 1 && input.geometryType != 2)
        return VUErrorMgr::SetGpmMessage(kStateMessageResult, kMsgShapeValuesNeedPoints, Traits::kClsid);
    if (outputPath.empty()) return E_FAIL;
    std::vector<std::wstring> labels;
    {
        NamedProcessLock wait(Traits::kWaitLockFormat);
        hr = RunShapeFill(input, bounds, cell, outputPath, FeatureProgressCode<Traits>, Traits::kClsid, labels);
    }
    if (FAILED(hr)) return hr;
    if (maskPass) {
        const std::wstring temporary = outputPath;
        if (FAILED(hr = owner.FeatureMaskPass(temporary, outputPath))) return hr;
    }
    if (FAILED(hr = owner.BindFeatureResult()) || !input.isText) return hr;
    // The labels go into the value table of the grid the object is bound to now.
    LONG width = 0;
    if (input.valueField) input.valueField->get_Length(&width);
    std::wstring bound;
    NamedProcessLock process(Traits::kProcessLockFormat);
    if (FAILED(hr = BoundGridPath(core.m_innerBand.Get(), bound)))
        return VUErrorMgr::SetGpmMessageString(hr == E_POINTER || hr == E_FAIL ? hr : kStateMessageResult,
                                               kMsgNoOutputTable, Traits::kClsid, outputPath);
    return WriteCodeLabels(bound, input.plainFieldName, width, labels, Traits::kClsid);
}

}  // namespace dalk::analysis
