// The grid's stacks.
#include "grid/dalk_grid.h"
#include "grid/stacks.h"
#include "platform/pramlet/geoutil_text.h"

#include <filesystem>

namespace dalk {

// The result and any posted message come from MakeStackFromList; the grid adds only its class id,
// so none of its members change here.
HRESULT DalkGrid::MakeIndexStack(BSTR stackPath, LONG count, BSTR paths) {
    return host::detail::Guard([&] { return analysis::MakeStackFromList(stackPath, count, paths, kClsidDalkGrid); });
}

HRESULT DalkGrid::OpenStack(BSTR stackPath, IGeoDataset** raster) {
    return host::detail::Guard([&]() -> HRESULT {
        ComPtr<IRasterDataset> dataset;
        HRESULT hr = analysis::OpenStackRaster(stackPath, kClsidDalkGrid, raster, dataset);
        // The dataset is kept whenever one came back, even beside a failing result, because
        // GetStackPath is handed this same list.
        if (dataset) m_stackDatasets.emplace_back(dataset.Get());
        return hr;
    });
}

HRESULT DalkGrid::GetStackPath(IUnknown* raster, BSTR* stackPath) {
    return analysis::StackPathOf(*this, raster, stackPath, m_tempGridPrefix, m_stackDatasets);
}

HRESULT DalkGrid::CreateTempStack(BSTR name, BSTR options, LONG mode, BSTR* path) {
    return host::detail::Guard([&]() -> HRESULT {
        HRESULT hr = S_OK;
        // Mode 4 runs as an ordinary function statement and returns before the path checks, so
        // `path` may be null and is left untouched.
        if (mode == 4) {
            if (FAILED(hr = BeginFunction(name, options))) return hr;
            return Evaluate();
        }
        if (mode == 2 && (!path || !*path || !(*path)[0])) return E_INVALIDARG;
        if (mode == 1 && !path) return E_POINTER;
        put_FunctionName(name);
        BeginText(name, false);
        EndText(options, true);
        std::wstring folder;
        if (FAILED(hr = OutputFolder(folder)) || FAILED(hr = UpdateNameDirectory())) return hr;
        std::wstring output;
        if (mode == 1) {
            if (FAILED(hr = GRID_GetTempInfoTablePathShortExt(folder, L"tmp", L".stk", output))) return hr;
        } else if (mode == 2) {
            // Copied by its BSTR length, into a string of its own, so the caller's path stays the
            // caller's in mode 2.
            output = std::wstring(*path, SysStringLen(*path));
        }
        m_outputPath = output;
        m_outputName = std::filesystem::path(output).filename().wstring();
        m_isTemporary = VARIANT_TRUE;
        if (FAILED(hr = ExecuteStatement())) return hr;
        if (mode == 1) {
            // The replacement is allocated before the old string is freed, so running out of
            // memory leaves the caller's path intact. In mode 1 `*path` must come in as null or a
            // valid BSTR, since it is freed here.
            BSTR made = SysAllocStringLen(output.data(), static_cast<UINT>(output.size()));
            if (!made) return E_OUTOFMEMORY;
            SysFreeString(*path);
            *path = made;
        }
        return S_OK;
    });
}

}  // namespace dalk
