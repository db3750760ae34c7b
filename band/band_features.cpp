// The band's feature conversions: the shared steps are grid/feature_raster.h; the band's
// own output is its symbol, bound through the symbol table. The engine's grid writer
// writes files, not symbols, so the shape fill writes a temporary grid in the band's
// output folder that a statement then copies into the symbol (through the mask, if any).
#include "band/vu_band.h"
#include "grid/feature_output.h"
#include "grid/feature_raster.h"
#include "platform/pramlet/pramlet.h"

#include <filesystem>
#include "platform/pramlet/geoutil_text.h"

namespace dalk {

HRESULT VUBand::FeaturesToRaster(IUnknown* descriptor) {
    return host::detail::Guard([&] { return analysis::FeaturesToRasterOn(*this, *this, descriptor, &m_featureRoute); });
}

HRESULT VUBand::FeatureOutput(bool /*masked*/, std::wstring& path, bool& maskPass) {
    std::wstring symbol, folder;
    HRESULT hr = SymbolName(symbol);
    if (FAILED(hr) || FAILED(hr = OutputFolder(folder))) return hr;
    SHORT temporary = 0;
    m_symbol->get_IsTemporary(&temporary);
    m_isTemporary = temporary ? VARIANT_TRUE : VARIANT_FALSE;
    path = analysis::InMemoryTempName(folder);
    maskPass = true;
    return S_OK;
}

HRESULT VUBand::FeatureMaskPass(const std::wstring& temporary, std::wstring& output) {
    const HRESULT hr = analysis::CopyIntoOutput(*this, temporary);
    if (FAILED(hr)) return hr;
    return SymbolName(output);
}

HRESULT VUBand::BindFeatureResult() {
    const HRESULT hr = BindResult();
    CleanTempOutputs();
    return hr;
}

}  // namespace dalk

namespace dalk {

HRESULT VUBand::RasterToFeatures(IUnknown* raster, VARIANT_BOOL weed, VARIANT_BOOL positive, double lineValue,
                                 IFeatureClass** featureClass) {
    return host::detail::Guard([&] {
        return analysis::RasterToFeaturesOn(*this, *this, raster, weed, positive, lineValue, featureClass);
    });
}

HRESULT VUBand::BeginConversion(const wchar_t* function, IUnknown* input) {
    ComPtr<IVUSymbol> symbol;
    if (FAILED(QueryTo(input, &symbol))) return E_INVALIDARG;
    ::BString name(function);
    return Function1(name.Get(), symbol.Get(), nullptr);
}

// The shapefile of the band's own symbol: the entry's name in the entry's workspace.
HRESULT VUBand::ConversionOutput(std::wstring& path, bool& maskAside) {
    maskAside = false;
    std::wstring symbol;
    HRESULT hr = SymbolName(symbol);
    if (FAILED(hr) || !m_symbolTable) return FAILED(hr) ? hr : E_POINTER;
    LONG kind = 0, index = -1;
    ::BString name(symbol.c_str());
    if (FAILED(hr = m_symbolTable->Find(name.Get(), &kind, &index)) || index < 0) return FAILED(hr) ? hr : E_FAIL;
    ComPtr<IWorkspace> workspace;
    BSTR file = nullptr;
    std::wstring folder;
    if (FAILED(hr = m_symbolTable->GetDatasetAt(index, kind, &workspace)) ||
        FAILED(hr = m_symbolTable->GetNameAt(index, kind, &file)) || !workspace ||
        FAILED(hr = GEOUTIL_GetWorkspacePathName(workspace.Get(), folder))) {
        SysFreeString(file);
        return FAILED(hr) ? hr : E_FAIL;
    }
    path = (std::filesystem::path(folder) / (file ? file : L"")).wstring();
    SysFreeString(file);
    if (std::filesystem::path(path).extension().empty()) path += L".shp";
    return S_OK;
}

// The band's statement into its feature class. The engine writes the shapefile itself:
// the library's feature writer opens only feature classes the symbol table already holds.
HRESULT VUBand::EvaluateToFeatureClass(IFeatureClass** featureClass) {
    if (!featureClass) return E_POINTER;
    *featureClass = nullptr;
    return host::detail::Guard([&]() -> HRESULT {
        std::wstring path;
        bool maskAside = false;
        HRESULT hr = ConversionOutput(path, maskAside);
        if (FAILED(hr)) return hr;
        analysis::UseStreamWriters(false);
        m_featureOutputPath = path;
        hr = Execute(1);
        m_featureOutputPath.clear();
        if (FAILED(hr)) return hr;
        return analysis::OpenConversionResult(path, analysis::BandTraits::kClsid, featureClass);
    });
}

}  // namespace dalk
