/*
 * Opens workspaces and forms short paths for the grid object and the band. Result pointers are
 * nulled and path strings cleared before the work starts, so an early failure leaves no stale
 * value behind. The functions share no state and can be called in any order.
 */
#include "platform/pramlet/grid_workspaces.h"

#include "platform/com/utf16.h"
#include "platform/host/dataset.h"
#include "platform/host/host.h"
#include "platform/pramlet/geoutil_text.h"
#include "platform/pramlet/output_names.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"

#include <filesystem>

HRESULT GRID_OpenWorkspace(const GUID& factory, const std::wstring& path, IWorkspace** workspace) {
    if (!workspace) return E_POINTER;
    *workspace = nullptr;
    if (path.empty()) return E_INVALIDARG;
    ComPtr<IWorkspaceFactory> maker;
    HRESULT hr = YbCreateInstance(factory, nullptr, 23, uuidof<IWorkspaceFactory>(), maker.AsVoid());
    if (FAILED(hr)) return hr;
    // A factory may report success and still give no object. That case, like a null workspace
    // after OpenFromFile, becomes E_FAIL, so S_OK comes with a workspace.
    if (!maker) return E_FAIL;
    ::BString text(path.c_str());
    if (FAILED(hr = maker->OpenFromFile(text.Get(), nullptr, workspace))) return hr;
    return *workspace ? S_OK : E_FAIL;
}

HRESULT GRID_OpenDefaultRasterWorkspace(IWorkspace** workspace) {
    if (!workspace) return E_POINTER;
    *workspace = nullptr;
    return dalk::host::OpenFileWorkspace(dalk::WideToUtf8(GEOUTIL_GetDefaultFileSystemWorkspacePath()), workspace);
}

HRESULT GRID_GetFullPathShort(IWorkspace* workspace, const std::wstring& name, std::wstring& path) {
    path.clear();
    std::wstring folder;
    HRESULT hr = GEOUTIL_GetWorkspacePathName(workspace, folder);
    if (FAILED(hr)) return hr;
    // The path operator adds a separator only where one is needed, and an absolute name replaces
    // the folder altogether.
    path = name.empty() ? folder : (std::filesystem::path(folder) / name).wstring();
    path = GEOUTIL_GetShortenFilePath(path);
    return S_OK;
}

HRESULT GRID_GetBindedRasterDataFullPathShort(IRaster* raster, IRasterAnalysisEnvironment*, std::wstring& path) {
    path.clear();
    if (!raster) return E_POINTER;
    ComPtr<IRasterDataset> dataset;
    ComPtr<IDataset> named;
    if (FAILED(GEOUTIL_GetRasterDatasetFromRaster(raster, &dataset, 0)) || !dataset ||
        FAILED(dataset->QueryInterface(uuidof<IDataset>(), named.AsVoid())) || !named)
        return E_INVALIDARG;
    HRESULT hr = GEOUTIL_GetDatasetFullPathShort(named.Get(), path);
    // S_OK promises a path with text in it, so an empty one is turned into an error.
    if (SUCCEEDED(hr) && path.empty()) hr = E_INVALIDARG;
    return hr;
}
