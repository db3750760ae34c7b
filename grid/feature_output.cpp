/*
 * Supplies the steps around a raster-to-features run. RasterToFeaturesOn names the function and
 * adds its arguments, turns the stream callbacks off, holds the mask aside while the engine runs
 * and then opens the shapefile. Labels come last, and only when a nested Lookup gave a field name;
 * they are found by code in the thread's lookupLabels.
 */
#include "grid/feature_output.h"

#include "callbacks/output_feature_writer.h"
#include "engine/vu_progressor.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/velkor/features/writer_callbacks.h"

#include <limits>
#include <algorithm>

namespace dalk::analysis {

const wchar_t* ConversionFunction(LONG geometryType) {
    return geometryType == 1 ? L"GRIDPOINTSHAPE" : geometryType == 3 ? L"GRIDLINESHAPE" : L"GRIDSHAPE";
}

// The order of the arguments matters to the statement: a line run with both flags true and a value
// of 5 adds POSITIVE, 5, WEED, while a polygon run adds WEED alone.
void AppendConversionArguments(GridExp& text, LONG geometryType, VARIANT_BOOL weed, VARIANT_BOOL positive,
                               double lineValue) {
    if (geometryType == 1) return;
    if (geometryType == 3) {
        text.AddArg(positive == VARIANT_TRUE ? L"POSITIVE" : L"DATA");
        text.AddDouble(&lineValue);
    }
    text.AddArg(weed == VARIANT_TRUE ? L"WEED" : L"NOWEED");
}

void UseContourWriters(bool ours) {
    if (ours) Set_SHAPEW_Contour_Callbacks(&OutputFeatureOpenCallback, &OutputFeaturePointCallback, &OutputFeatureCloseCallback);
    else Set_SHAPEW_Contour_Callbacks(nullptr, nullptr, nullptr);
}

// The stream writers share the open and close callbacks with the contour writers but take the line
// callback where those take the point callback. Each set is replaced as a whole, so callbacks of
// both kinds are never mixed.
void UseStreamWriters(bool ours) {
    if (ours) Set_SHAPEW_Stream_Callbacks(&OutputFeatureOpenCallback, &OutputFeatureLineCallback, &OutputFeatureCloseCallback);
    else Set_SHAPEW_Stream_Callbacks(nullptr, nullptr, nullptr);
}

// The mask is held here while the settings have none. With null settings or no mask nothing is
// changed, and the destructor then has nothing to put back.
MaskAside::MaskAside(IRasterAnalysisEnvironmentBase* settings) : m_settings(settings) {
    if (!m_settings) return;
    m_settings->get_Mask(&m_mask);
    if (m_mask) m_settings->putref_Mask(nullptr);
}

MaskAside::~MaskAside() {
    if (m_settings && m_mask) m_settings->putref_Mask(m_mask.Get());
}

// The result is handed over only once it is known to hold a feature; on failure the caller's
// pointer stays null. A count that cannot be read is treated like an empty class.
HRESULT OpenConversionResult(const std::wstring& path, const CLSID& source, IFeatureClass** featureClass) {
    *featureClass = nullptr;
    ComPtr<IFeatureClass> result;
    HRESULT hr = host::table::OpenFeatureClassFile(WideToUtf8(path), &result, true);
    if (FAILED(hr) || !result)
        return VUErrorMgr::SetGpmMessageString(hr == E_POINTER ? E_POINTER : E_FAIL, kMsgCannotOpenFeatures, source, path);
    LONGLONG count = 0;
    if (FAILED(result->FeatureCount(nullptr, &count)) || count < 1)
        return VUErrorMgr::SetGpmMessageString(kStateMessageResult, kMsgNoFeatures, source, path);
    *featureClass = result.Detach();
    return S_OK;
}

namespace {

LONG FindNamed(IFeatureClass* featureClass, const wchar_t* name) {
    LONG index = -1;
    ::BString text(name);
    featureClass->FindField(text.Get(), &index);
    return index;
}

}  // namespace

// The field is added before the rows are walked and is not removed again on a later error or
// cancel.
HRESULT WriteFeatureLabels(IFeatureClass* featureClass, const std::vector<std::wstring>& labels,
                           const std::wstring& name, const CLSID& source) {
    // As wide as the longest label, within what a dBASE text field holds.
    size_t width = 1;
    // Widths are counted in UTF-8 bytes, not characters, so a two-byte letter counts twice. The
    // start value of 1 keeps the width valid when all labels are empty; a label of 300 bytes gives
    // a field of 254.
    for (const std::wstring& label : labels) width = std::max(width, WideToUtf8(label).size());
    width = std::min<size_t>(width, 254);
    // The label field is the feature class's last field.
    LONG codeField = FindNamed(featureClass, L"GRIDCODE");
    if (codeField < 0) codeField = FindNamed(featureClass, L"GRID_CODE");
    if (codeField < 0) return VUErrorMgr::SetGpmMessageString(kStateMessageResult, kMsgNotFound, source, L"GRIDCODE");
    ComPtr<IFieldEdit> field = host::table::CreateField(name, dalkFieldTypeString, static_cast<LONG>(width));
    ComPtr<IField> plain;
    HRESULT hr = field ? QueryTo(field.Get(), &plain) : E_OUTOFMEMORY;
    if (FAILED(hr) || FAILED(hr = featureClass->AddField(plain.Get()))) return hr;
    const LONG labelField = FindNamed(featureClass, name.c_str());
    if (labelField < 0) return VUErrorMgr::SetGpmMessageString(kStateMessageResult, kMsgNotFound, source, name);

    ComPtr<IVUProgressor> progressor;
    YbCreateInstance(kClsidVUProgressor, nullptr, 23, uuidof<IVUProgressor>(), progressor.AsVoid());
    LONGLONG rows = 0;
    featureClass->FeatureCount(nullptr, &rows);
    if (progressor) {
        ::BString message(L"Creating features...");
        progressor->OnProgress(0, message.Get(), 1,
                               rows > std::numeric_limits<LONG>::max() ? std::numeric_limits<LONG>::max() : LONG(rows));
    }
    // Resets the progressor on each way out, cancel and error included. It keeps a plain pointer,
    // so it must stay declared after progressor and be destroyed before it.
    struct ResetProgress {
        IVUProgressor* p;
        ~ResetProgress() {
            if (p) p->Reset();
        }
    } reset{progressor.Get()};
    ComPtr<IFeatureCursor> cursor;
    if (FAILED(hr = featureClass->Update(nullptr, VARIANT_FALSE, &cursor)) || !cursor) return FAILED(hr) ? hr : E_FAIL;
    ComPtr<IFeature> feature;
    while (cursor->NextFeature(&feature) == S_OK && feature) {
        ComPtr<IFeature> current = std::move(feature);
        if (progressor && FAILED(progressor->Step())) {
            SetErrorInfo(0, nullptr);
            return VUErrorMgr::SetGpmMessage(kStateMessageResult, kMsgCancelled, source);
        }
        VariantHolder code, number;
        // A feature whose code cannot be read or turned into an integer is left as it is, without
        // failing the run.
        if (FAILED(current->get_Value(codeField, &code)) || FAILED(VariantChangeType(&number, &code, 0, VT_I4))) continue;
        // A code without a label gets an empty one.
        const bool known = number.lVal >= 0 && size_t(number.lVal) < labels.size();
        // With three labels, codes 0 to 2 take their own text, and -1 or 3 takes the empty one.
        // The sign is tested before the cast, which would turn -1 into a huge index.
        VariantHolder label(known ? labels[size_t(number.lVal)].c_str() : L"");
        if (FAILED(hr = current->put_Value(labelField, label)) || FAILED(hr = cursor->UpdateFeature(current.Get())))
            return hr;
    }
    return cursor->Flush();
}

}  // namespace dalk::analysis
