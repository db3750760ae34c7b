// Extent and spatial-reference tests, and the service helpers of the utility library.
#include "platform/pramlet/geoutil_service.h"

#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/host/function/function_raster.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/pramlet/pramlet.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

namespace {

// Corners of one extent, lower left in x0, y0 and upper right in x1, y1, in the order in which
// QueryCoords fills them.
struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// False for an invalid extent or a failed read, so both extent tests then answer false, even when
// an invalid extent is compared with itself.
bool ReadBox(IEnvelope* e, Box& box) {
    if (!GEOUTIL_IsValidExtent(e, true)) return false;
    return SUCCEEDED(e->QueryCoords(&box.x0, &box.y0, &box.x1, &box.y1));
}

// One tolerance in map units for all four edges, scaled by the longest side of either box: boxes
// of 1000 by 500 and 2000 by 800 give 0.002.
double Tolerance(const Box& a, const Box& b) {
    const double side = std::max({a.x1 - a.x0, a.y1 - a.y0, b.x1 - b.x0, b.y1 - b.y0});
    return side * 1e-6;
}

struct PixelTypeName {
    rstPixelType type;
    const wchar_t* name;
};
// Both converters scan this table from the top. Each type and each name stands in it once, so a
// name converted to a type and back is unchanged.
constexpr PixelTypeName kPixelTypeNames[] = {
    {PT_U1, L"U1"},        {PT_U2, L"U2"},       {PT_U4, L"U4"},      {PT_UCHAR, L"U8"},
    {PT_CHAR, L"S8"},      {PT_USHORT, L"U16"},  {PT_SHORT, L"S16"},  {PT_ULONG, L"U32"},
    {PT_LONG, L"S32"},     {PT_FLOAT, L"F32"},   {PT_DOUBLE, L"F64"}, {PT_COMPLEX, L"C64"},
    {PT_DCOMPLEX, L"C128"}, {PT_LONGLONG, L"S64"}, {PT_ULONGLONG, L"U64"},
};

}  // namespace

bool GEOUTIL_IsSameExtent(IEnvelope* a, IEnvelope* b) {
    Box p, q;
    if (!ReadBox(a, p) || !ReadBox(b, q)) return false;
    const double t = Tolerance(p, q);
    return std::fabs(p.x0 - q.x0) <= t && std::fabs(p.y0 - q.y0) <= t && std::fabs(p.x1 - q.x1) <= t &&
           std::fabs(p.y1 - q.y1) <= t;
}

bool GEOUTIL_IsExtent1Contains2(IEnvelope* a, IEnvelope* b) {
    Box p, q;
    if (!ReadBox(a, p) || !ReadBox(b, q)) return false;
    const double t = Tolerance(p, q);
    return q.x0 >= p.x0 - t && q.y0 >= p.y0 - t && q.x1 <= p.x1 + t && q.y1 <= p.y1 + t;
}

bool GEOUTIL_IsRasterSpatialRefCompatiable(ISpatialReference* a, ISpatialReference* b) {
    // Tested first because an unknown system gives nothing to compare; only two valid systems can
    // make the answer false.
    if (!GEOUTIL_IsValidSpatialReference(a) || !GEOUTIL_IsValidSpatialReference(b)) return true;
    return GEOUTIL_IsSameSpatialReference(a, b);
}

// A null prefix or suffix counts as empty. The caller owns the returned string and frees it with
// SysFreeString.
HRESULT GEOUTIL_CreateSimpleUniqueToken(const wchar_t* prefix, const wchar_t* suffix, BSTR* token) {
    if (!token) return E_POINTER;
    // One atomic counter serves all prefixes, so concurrent calls draw different numbers: if g_g
    // gets 1, the next call gets 2 whatever its prefix.
    static std::atomic<uint64_t> s_next{1};
    const std::wstring text = std::wstring(prefix ? prefix : L"") + std::to_wstring(s_next.fetch_add(1)) +
                              std::wstring(suffix ? suffix : L"");
    *token = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *token ? S_OK : E_OUTOFMEMORY;
}

HRESULT GEOUTIL_ProjectExtent(IEnvelope* extent, ISpatialReference* sr, IEnvelope** projected) {
    if (!extent || !sr || !projected) return E_POINTER;
    *projected = nullptr;
    return sr->ProjectExtent(extent, projected);
}

HRESULT GEOUTIL_MatchSettingsToRasterProps(IGeoDataset* geoDataset, IRasterAnalysisEnvironment* environment) {
    if (!geoDataset || !environment) return E_POINTER;
    // Everything is read before the environment is touched, so a failed read leaves its settings
    // as they were. A setter that fails later leaves the earlier ones applied.
    ComPtr<IRaster> raster;
    HRESULT hr = GEOUTIL_GetRaster(geoDataset, &raster, 0);
    if (FAILED(hr)) return hr;
    ComPtr<IRasterProps> props;
    if (FAILED(hr = QueryTo(raster.Get(), &props))) return hr;
    ComPtr<IEnvelope> extent;
    ComPtr<IPnt> cell;
    ComPtr<ISpatialReference> sr;
    if (FAILED(hr = props->get_Extent(&extent)) || FAILED(hr = props->get_MeanCellSize(&cell))) return hr;
    props->get_SpatialReference(&sr);
    double cellSize = 0;
    if (!cell || FAILED(hr = cell->get_X(&cellSize))) return FAILED(hr) ? hr : E_FAIL;
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R8;
    value.dblVal = cellSize;
    if (FAILED(hr = environment->SetCellSize(RSK_AS_SPECIFIED, &value, nullptr))) return hr;
    VARIANT envelope;
    VariantInit(&envelope);
    envelope.vt = VT_UNKNOWN;
    // Borrowed from extent without an AddRef, so this VARIANT must not be cleared; extent outlives
    // the call.
    envelope.punkVal = extent.Get();
    VARIANT snap = vtMissing;
    if (FAILED(hr = environment->SetExtent(RSK_AS_SPECIFIED, &envelope, &snap))) return hr;
    return environment->putref_OutSpatialReference(sr.Get());
}

HRESULT GEOUTIL_CreateTempAnalysisOutput(IRasterAnalysisEnvironment* environment, IRasterWorkspace** workspace,
                                         BSTR* name) {
    if (!environment || !workspace || !name) return E_POINTER;
    *workspace = nullptr;
    *name = nullptr;
    ComPtr<IWorkspace> out;
    HRESULT hr = environment->get_OutWorkspace(&out);
    if (FAILED(hr)) return hr;
    // An environment with no output workspace gets the in-memory one.
    if (!out) out = dalk::host::InMemoryWorkspace();
    if (FAILED(hr = QueryTo(out.Get(), workspace))) return hr;
    hr = GEOUTIL_CreateSimpleUniqueToken(L"g_g", L"", name);
    // The caller gets both the workspace and the name or neither, so the reference taken by
    // QueryTo is given back.
    if (FAILED(hr)) {
        (*workspace)->Release();
        *workspace = nullptr;
    }
    return hr;
}

HRESULT GEOUTIL_CreateRasterDataset(IWorkspace* workspace, const wchar_t* name, LONG bandCount, rstPixelType type,
                                    VARIANT noData, LONG reserved1, LONG reserved2,
                                    IRasterAnalysisEnvironment* environment, IRasterDataset** dataset, bool flag1,
                                    bool flag2) {
    if (!workspace || !name || !environment || !dataset) return E_POINTER;
    LONG kind = 0;
    double cell = 0;
    HRESULT hr = environment->GetCellSize(&kind, &cell, nullptr);
    if (FAILED(hr)) return hr;
    return GEOUTIL_CreateRasterDatasetImpl(workspace, name, bandCount, type, noData, reserved1, reserved2, environment,
                                           cell, cell, dataset, flag1, flag2);
}

HRESULT GEOUTIL_GetDefaultPBSizeGPU(IRawBlocks* blocks, uint64_t bytes, double fraction, LONG layers, IUnknown*,
                                    LONG* rows, LONG* columns, bool square) {
    if (!rows || !columns) return E_POINTER;
    if (!blocks) return E_POINTER;
    // The device budget bounds the block as the CPU rule's memory share does.
    HRESULT hr = GEOUTIL_GetDefaultPBSize(blocks, PT_DOUBLE, fraction, layers, rows, columns, square);
    // A budget of 0 means no cap.
    if (FAILED(hr) || bytes == 0) return hr;
    // Rows are halved, rounding up, until the block fits; columns stay. With 1000 rows, 1000
    // columns, one layer and a budget of 3,000,000, the 8,000,000 bytes shrink to 4,000,000 at 500
    // rows and 2,000,000 at 250. The loop ends at one row even when that is still over budget.
    const uint64_t cellBytes = uint64_t(sizeof(double)) * uint64_t(std::max<LONG>(layers, 1));
    while (*rows > 1 && uint64_t(*rows) * uint64_t(*columns) * cellBytes > bytes) *rows = (*rows + 1) / 2;
    return hr;
}

HRESULT ConvertXMLStringToPixelType(const wchar_t* text, rstPixelType* type) {
    if (!type) return E_POINTER;
    const std::wstring value = text ? text : L"";
    // The match is exact and case-sensitive: U8 gives PT_UCHAR, while u8 or a null text ends as
    // PT_UNKNOWN with E_INVALIDARG.
    for (const PixelTypeName& entry : kPixelTypeNames) {
        if (value == entry.name) {
            *type = entry.type;
            return S_OK;
        }
    }
    *type = PT_UNKNOWN;
    return E_INVALIDARG;
}

HRESULT ConvertPixelTypeToXMLString(rstPixelType type, std::wstring& text) {
    for (const PixelTypeName& entry : kPixelTypeNames) {
        if (entry.type == type) {
            text = entry.name;
            return S_OK;
        }
    }
    text.clear();
    return E_INVALIDARG;
}
