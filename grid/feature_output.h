// Raster to features for the grid object and the band: the conversion statement (points,
// lines or polygons by the object's output geometry type), its run into a feature class,
// and, for the grid, the labels of a nested Lookup's table remap written into the features.
#pragma once

#include "grid/engine_state.h"
#include "grid/feature_raster.h"
#include "grid/statement_core.h"
#include "platform/host/table/feature.h"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace dalk::analysis {

inline constexpr LONG kMsgNotFound = 10010;
inline constexpr LONG kMsgCannotOpenFeatures = 10157;

// "GRIDPOINTSHAPE" (type 1), "GRIDLINESHAPE" (3) or "GRIDSHAPE" (any other type).
const wchar_t* ConversionFunction(LONG geometryType);
// The arguments after the operand: for lines POSITIVE or DATA, the value and WEED or NOWEED;
// for polygons WEED or NOWEED; none for points. Only exactly VARIANT_TRUE asks.
void AppendConversionArguments(GridExp& text, LONG geometryType, VARIANT_BOOL weed, VARIANT_BOOL positive,
                               double lineValue);

// Sets the engine's contour and stream writers: the library's output-feature callbacks, or
// none (the engine writes the shapefile itself).
void UseContourWriters(bool ours);
void UseStreamWriters(bool ours);

// Takes the settings' mask aside and gives it back on every way out.
class MaskAside {
public:
    explicit MaskAside(IRasterAnalysisEnvironmentBase* settings);
    ~MaskAside();
    MaskAside(const MaskAside&) = delete;
    MaskAside& operator=(const MaskAside&) = delete;

private:
    ComPtr<IRasterAnalysisEnvironmentBase> m_settings;
    ComPtr<IGeoDataset> m_mask;
};

// Opens the shapefile the statement wrote; 10157 when it cannot be opened, 10151 (with the
// path) when it holds no feature.
HRESULT OpenConversionResult(const std::wstring& path, const CLSID& source, IFeatureClass** featureClass);

// Writes labels[code] into a new text field `name`, the last of the feature class, feature
// by feature by its GRIDCODE (or GRID_CODE); a code without a label gets an empty text.
// 10010 without a code field or the new field; 10017 for a cancel.
HRESULT WriteFeatureLabels(IFeatureClass* featureClass, const std::vector<std::wstring>& labels,
                           const std::wstring& name, const CLSID& source);

// Empties the thread's Lookup labels on every way out of the scope.
struct LookupLabelsScope {
    LookupLabelsScope() = default;
    LookupLabelsScope(const LookupLabelsScope&) = delete;
    LookupLabelsScope& operator=(const LookupLabelsScope&) = delete;
    ~LookupLabelsScope() { ThreadRemapState().lookupLabels.clear(); }
};

// The whole raster-to-features operation on either twin. The owner supplies:
//   HRESULT BeginConversion(const wchar_t* function, IUnknown* input): "FUNCTION(" and the
//     input, through its builder of a function with a feature output;
//   HRESULT ConversionOutput(std::wstring& path, bool& maskAside): the shapefile to write,
//     and whether the settings' mask stays out of the run;
//   void CleanConversionOutputs().
// Nested operands with a pending Lookup are evaluated first; on the grid, the last one's
// field names the label field and its table remap's labels fill it.
template <class Owner, class Traits>
HRESULT RasterToFeaturesOn(Owner& owner, StatementCore<Owner, Traits>& core, IUnknown* input, VARIANT_BOOL weed,
                           VARIANT_BOOL positive, double lineValue, IFeatureClass** featureClass) {
    if (!featureClass) return E_POINTER;
    *featureClass = nullptr;
    if (!input) return E_POINTER;
    const LONG type = core.m_outputGeometryType;
    HRESULT hr = owner.BeginConversion(ConversionFunction(type), input);
    if (FAILED(hr)) return hr;
    AppendConversionArguments(core.m_expression, type, weed, positive, lineValue);
    core.m_expression.Close();
    core.m_state = operand::kStateComplete;
    constexpr bool kLabels = std::is_same_v<typename Traits::Operand, IGrid>;
    std::wstring labelName;
    const auto nested = core.m_nested;
    for (const auto& operand : nested) {
        VARIANT_BOOL has = VARIANT_FALSE;
        if (!operand || FAILED(operand->get_HasLookupTable(&has)) || has != VARIANT_TRUE) continue;
        if constexpr (kLabels) {
            ComPtr<IUnknown> table;
            ComPtr<IField> field;
            BSTR name = nullptr;
            if (SUCCEEDED(operand->get_LookupTable(&table)) && table && SUCCEEDED(QueryTo(table.Get(), &field)) &&
                SUCCEEDED(field->get_Name(&name)))
                labelName = name ? name : L"";
            SysFreeString(name);
        }
        if (FAILED(hr = operand->Evaluate())) return hr;
    }
    LookupLabelsScope emptied;
    std::wstring path;
    bool maskAside = false;
    if (FAILED(hr = owner.ConversionOutput(path, maskAside))) return hr;
    UseStreamWriters(false);
    {
        std::optional<MaskAside> aside;
        if (maskAside) aside.emplace(core.m_settings.Get());
        owner.m_featureOutputPath = path;
        hr = core.Execute(1);
        owner.m_featureOutputPath.clear();
    }
    if (FAILED(hr)) return hr;
    ComPtr<IFeatureClass> result;
    if (FAILED(hr = OpenConversionResult(path, Traits::kClsid, &result))) return hr;
    if (!labelName.empty()) {
        ProcessLock process(Traits::kProcessLockFormat);
        if (FAILED(hr = WriteFeatureLabels(result.Get(), ThreadRemapState().lookupLabels, labelName, Traits::kClsid)))
            return hr;
    }
    *featureClass = result.Detach();
    owner.CleanConversionOutputs();
    return S_OK;
}

}  // namespace dalk::analysis
