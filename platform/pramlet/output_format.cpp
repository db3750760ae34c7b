/*
 * Derives the format name of an output from the kind of its workspace and then from the extension
 * of its name. The block size comes from the environment when it sets one; only otherwise is the
 * format worked out to choose a default.
 */
#include "platform/pramlet/output_format.h"

#include "platform/host/services.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/path.h"

#include <cwctype>

HRESULT GEOUTIL_GetOutputRasterFormat(IWorkspace* workspace, const std::wstring& text, std::wstring& format, LONG,
                                      bool) {
    format.clear();
    if (!workspace) return E_POINTER;
    // The workspace outranks the extension: "x.tif" in memory is "MEM", not "TIFF".
    if (GEOUTIL_IsInMemoryWorkspace(workspace)) {
        format = L"MEM";
        return S_OK;
    }
    ComPtr<IGeodatabaseWorkspace> geodatabase;
    if (SUCCEEDED(workspace->QueryInterface(uuidof<IGeodatabaseWorkspace>(), geodatabase.AsVoid())) && geodatabase) {
        format = L"WOLMR";
        return S_OK;
    }
    std::wstring extension = FileSystemPath(text.c_str()).GetExtension().str();
    // Capitals make the comparison independent of case, so "a.Tif" is "TIFF". An extension not
    // listed loses its dot, and ".png" gives "PNG".
    for (wchar_t& c : extension) c = static_cast<wchar_t>(std::towupper(c));
    if (extension.empty()) format = L"GRID";
    else if (extension == L".IMG") format = L"IMAGINE Image";
    else if (extension == L".TIF" || extension == L".TIFF") format = L"TIFF";
    else format = extension.substr(1);
    return S_OK;
}

HRESULT GEOUTIL_GetOutputBlockSize(IWorkspace* workspace, const std::wstring& text, LONG* columns, LONG* rows,
                                   IRasterAnalysisEnvironment* environment, bool, bool) {
    if (!columns || !rows) return E_POINTER;
    *columns = *rows = 0;
    ComPtr<IRasterOutputSettings> settings;
    if (environment &&
        SUCCEEDED(environment->QueryInterface(uuidof<IRasterOutputSettings>(), settings.AsVoid())) && settings) {
        LONG width = 0, height = 0;
        settings->get_OutputBlockWidth(&width);
        settings->get_OutputBlockHeight(&height);
        // One value set alone is ignored, and both then come from the format. When both are set,
        // the function returns here without looking at the workspace, so a null workspace is
        // refused only on the default route.
        if (width >= 1 && height >= 1) {
            *columns = width;
            *rows = height;
            return S_OK;
        }
    }
    std::wstring format;
    if (HRESULT hr = GEOUTIL_GetOutputRasterFormat(workspace, text, format, 1, false); FAILED(hr)) return hr;
    const bool grid = format == L"GRID";
    *columns = grid ? 256 : 128;
    *rows = grid ? 16 : 128;
    return S_OK;
}
