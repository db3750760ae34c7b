// The grid's statement into a feature class: the engine writes the shapefile (a temporary
// one, recorded for deletion with the grid, when the grid has no output name) and the grid
// opens it through the shapefile workspace of the output folder.
#include "grid/dalk_grid.h"
#include "grid/feature_output.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/output_names.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"

#include <filesystem>

namespace dalk {

namespace {
constexpr LONG kMsgCannotOpenWorkspace = 10167;
}  // namespace

HRESULT DalkGrid::EvaluateToFeatureClass(IFeatureClass** featureClass) {
    if (!featureClass) return E_POINTER;
    *featureClass = nullptr;
    return host::detail::Guard([&]() -> HRESULT {
        HRESULT hr = S_OK;
        // A nested lookup is a table remap the engine cannot run inside the statement.
        for (const auto& nested : m_nested) {
            ComPtr<IGrid> grid;
            VARIANT_BOOL pending = VARIANT_FALSE;
            if (FAILED(QueryTo(nested.Get(), &grid)) || FAILED(grid->get_HasLookupTable(&pending)) ||
                pending != VARIANT_TRUE)
                continue;
            if (FAILED(hr = grid->Evaluate())) return hr;
        }
        analysis::UseStreamWriters(false);
        if (FAILED(hr = Execute(1))) return hr;
        std::wstring folder;
        if (FAILED(hr = OutputFolder(folder))) return hr;
        ComPtr<IWorkspace> workspace(OutputWorkspace());
        ComPtr<IFeatureWorkspace> features;
        if (!workspace || FAILED(workspace.As(features)) || !features) {
            ComPtr<IWorkspaceFactory> factory;
            ::BString path(folder.c_str());
            workspace.Reset();
            hr = YbCreateInstance(host::table::CLSID_ShapefileWorkspaceFactory, nullptr, 23,
                                  uuidof<IWorkspaceFactory>(), factory.AsVoid());
            if (SUCCEEDED(hr)) hr = factory->OpenFromFile(path.Get(), nullptr, &workspace);
            if (SUCCEEDED(hr) && (!workspace || FAILED(hr = workspace.As(features)))) hr = E_FAIL;
            if (FAILED(hr))
                return hr == E_FAIL || hr == E_POINTER
                           ? VUErrorMgr::SetGpmMessageString(hr, kMsgCannotOpenWorkspace, kClsidDalkGrid, folder)
                           : hr;
        }
        const std::wstring name = GEOUTIL_GetShapefileBaseName(std::filesystem::path(m_outputPath).filename().wstring());
        ::BString text(name.c_str());
        ComPtr<IFeatureClass> result;
        hr = features->OpenFeatureClass(text.Get(), &result);
        if (hr == E_FAIL || hr == E_POINTER || (SUCCEEDED(hr) && !result))
            return VUErrorMgr::SetGpmMessageString(SUCCEEDED(hr) ? E_FAIL : hr, analysis::kMsgCannotOpenFeatures,
                                                   kClsidDalkGrid, m_outputPath);
        if (FAILED(hr)) return hr;
        *featureClass = result.Detach();
        return S_OK;
    });
}

}  // namespace dalk
