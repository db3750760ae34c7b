// The bands of a counted raster. The legacy counters read the first band of what a name
// opens, so every further band of a file is handed to them as a small single-band
// description of that band (no cells are copied).
#include "grid/counting_ops.h"

#include "platform/com/utf16.h"
#include "platform/host/raster.h"
#include "platform/pramlet/pramlet.h"
#include "server/class_map.h"

namespace dalk::analysis::counting {

namespace {

constexpr HRESULT kState = static_cast<HRESULT>(0x80041098);
constexpr LONG kMsgCannotOpen = 10160;

}  // namespace

HRESULT BandInputs(IUnknown* object, std::vector<CountInput>& inputs, std::vector<std::string>& scratch) {
    inputs.clear();
    CountInput first;
    HRESULT hr = RasterInput(object, first);
    if (FAILED(hr)) return hr;
    ComPtr<IRaster> raster;
    ComPtr<IRasterBandCollection> bands;
    LONG count = 0;
    if (FAILED(hr = GEOUTIL_GetRaster(object, &raster, 0)) || !raster || FAILED(hr = QueryTo(raster.Get(), &bands)) ||
        FAILED(hr = bands->get_Count(&count)))
        return FAILED(hr) ? hr : E_INVALIDARG;
    if (count <= 0) return S_OK;
    ComPtr<IRasterDataset> dataset;
    ComPtr<IRaster2> raster2;
    if (SUCCEEDED(QueryTo(raster.Get(), &raster2))) raster2->get_RasterDataset(&dataset);
    const bool stack = dataset && GEOUTIL_IsDalkStack(dataset.Get());
    const std::string path = first.legacyName;
    inputs.push_back(std::move(first));
    for (LONG b = 1; b < count; ++b) {
        CountInput input;
        std::wstring bandPath, reason;
        std::string description;
        if (FAILED(hr = BandPath(Utf8ToWide(path), stack, b + 1, bandPath, description, reason)))
            return VUErrorMgr::SetGpmMessageString(kState, kMsgCannotOpen, kClsidDalkGrid, Utf8ToWide(path) + L": " + reason);
        if (!description.empty()) scratch.push_back(description);
        hr = PathInput(bandPath, input);
        // The messages name the band of the input, not its description.
        if (!description.empty()) input.dataName = Utf8ToWide(path) + L" (band " + std::to_wstring(b + 1) + L")";
        if (FAILED(hr)) return hr;
        inputs.push_back(std::move(input));
    }
    return S_OK;
}

void DeleteScratch(std::vector<std::string>& scratch) {
    for (const std::string& path : scratch) DeleteScratchFile(path);
    scratch.clear();
}

}  // namespace dalk::analysis::counting
