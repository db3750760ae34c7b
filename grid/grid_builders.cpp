// The grid's builders over rasters, datasets and feature outputs, its binding to a dataset
// and its evaluation under a mask.
#include "grid/dalk_grid.h"

#include "grid/output_files.h"
#include "platform/host/dataset.h"
#include "platform/host/dataset_registry.h"
#include "platform/legacy/velkor/features/writer_callbacks.h"
#include "platform/pramlet/grid_bands.h"

#include <cwctype>

namespace dalk {

namespace {

bool SameNameNoCase(const wchar_t* a, const wchar_t* b) {
    if (!a) return false;
    for (; *a && *b; ++a, ++b)
        if (std::towupper(*a) != std::towupper(*b)) return false;
    return *a == *b;
}

}  // namespace

// ---- builders ---------------------------------------------------------------------------------

HRESULT DalkGrid::BandOperands(IUnknown*, const std::vector<ComPtr<IRasterBand>>& bands, bool,
                               std::vector<BandOperand>& operands) {
    for (const auto& band : bands) {
        BandOperand one;
        HRESULT hr = GRID_BandToGrid(band.Get(), &one.operand);
        if (FAILED(hr)) return hr;
        if (FAILED(hr = CheckOperands({one.operand.Get()}))) return hr;
        operands.push_back(std::move(one));
    }
    return S_OK;
}

HRESULT DalkGrid::FunctionWithRasterList(BSTR name, IGrid* grid, IUnknown* raster, BSTR options) {
    return WriteBandList(BandList::Options, name, grid, raster, nullptr, options, operand::kStateOpen);
}

HRESULT DalkGrid::FunctionWithOperandList(BSTR name, IGrid* grid, IUnknown* raster, BSTR leading) {
    return WriteBandList(BandList::Leading, name, grid, raster, leading, nullptr, operand::kStateComplete);
}

HRESULT DalkGrid::Sample(IUnknown* raster, BSTR locations, BSTR options) {
    return WriteBandList(BandList::Sample, nullptr, nullptr, raster, locations, options, operand::kStateComplete);
}

HRESULT DalkGrid::RegisterInputDataset(IUnknown* dataset) {
    if (!dataset) return S_FALSE;
    ComPtr<IDataset> named;
    if (FAILED(QueryTo(dataset, &named)) || !named) return E_NOINTERFACE;
    ComPtr<IRasterAnalysisDatasetRegistry> registry;
    if (!m_environment || FAILED(QueryTo(m_environment.Get(), &registry)) || !registry) return E_NOINTERFACE;
    RecordOperand(named.Get());
    return registry->AddInputDataset(named.Get());
}

HRESULT DalkGrid::DatasetOperand(IUnknown* dataset, std::wstring& text) {
    if (!dataset) return E_POINTER;
    HRESULT hr = RegisterInputDataset(dataset);
    if (FAILED(hr)) return hr;
    ComPtr<IDataset> named;
    QueryTo(dataset, &named);
    // A dataset without a path of its own is written as an empty argument.
    if (FAILED(GEOUTIL_GetDatasetFullPathShort(named.Get(), text))) text.clear();
    return S_OK;
}

HRESULT DalkGrid::FunctionWithDataset(BSTR name, IGrid* grid, IUnknown* dataset, BSTR options) {
    return host::detail::Guard([&]() -> HRESULT {
        if (!grid || !dataset) return E_POINTER;
        HRESULT hr = CheckOperands({grid});
        if (FAILED(hr)) return hr;
        std::wstring path;
        if (FAILED(hr = DatasetOperand(dataset, path))) return hr;
        BeginText(name);
        AppendText(path);
        if (FAILED(hr = AddOperand(grid))) return hr;
        EndText(options, false);
        m_state = operand::kStateComplete;
        return S_OK;
    });
}

HRESULT DalkGrid::FunctionWithDatasetArgs(BSTR name, IUnknown* dataset, BSTR text) {
    return WriteDatasetCall(DatasetCall::Args, name, dataset, text, nullptr);
}

HRESULT DalkGrid::FunctionWithDataset2(BSTR name, IUnknown* dataset, BSTR options) {
    return WriteDatasetCall(DatasetCall::Options, name, dataset, options, nullptr);
}

HRESULT DalkGrid::FunctionWithDatasetArgs2(BSTR name, IUnknown* dataset, BSTR text1, BSTR text2) {
    return WriteDatasetCall(DatasetCall::Args2, name, dataset, text1, text2);
}

HRESULT DalkGrid::FunctionWithFeatureOutput(BSTR name, IUnknown* operand, BSTR options) {
    return host::detail::Guard([&]() -> HRESULT {
        if (!operand) return E_POINTER;
        ComPtr<IGrid> grid;
        if (FAILED(QueryTo(operand, &grid)) || !grid) return E_INVALIDARG;
        HRESULT hr = CheckOperands({grid.Get()});
        if (FAILED(hr)) return hr;
        // The grid's outputs are shapefiles, which the engine's contour function writes itself.
        if (SameNameNoCase(name, L"CONTOUR")) Set_SHAPEW_Contour_Callbacks(nullptr, nullptr, nullptr);
        BeginText(name);
        if (FAILED(hr = AddOperand(grid.Get()))) return hr;
        EndText(options, false);
        m_state = operand::kStateComplete;
        return S_OK;
    });
}

HRESULT DalkGrid::AddOperandDataset(IGeoDataset* dataset) {
    ComPtr<IDataset> named;
    if (dataset && SUCCEEDED(QueryTo(dataset, &named)) && named) RecordOperand(named.Get());
    return S_OK;
}

// ---- evaluation under a mask ----------------------------------------------------------------

HRESULT DalkGrid::EvaluateUnderMask() {
    return host::detail::Guard([&]() -> HRESULT {
        ComPtr<IGeoDataset> mask;
        if (m_environment) m_environment->get_Mask(&mask);
        if (!mask) return Evaluate();
        // The first pass runs into a temporary grid; a name the caller gave is the final
        // output's, so the first pass must not write (and then delete) it.
        const std::wstring name = m_outputName, path = m_outputPath;
        m_outputName.clear();
        m_outputPath.clear();
        HRESULT hr = Execute(0);
        const std::wstring first = m_outputPath;
        m_outputName = name;
        m_outputPath = path;
        if (FAILED(hr)) {
            m_state = operand::kStateFailed;
            if (!first.empty()) analysis::DeleteRasterFiles(first);
            return hr;
        }
        static_cast<String&>(m_expression) = String(L"(" + first + L")");
        m_state = operand::kStateComplete;
        hr = Evaluate();
        analysis::DeleteRasterFiles(first);
        return hr;
    });
}

// ---- binding ----------------------------------------------------------------------------------

HRESULT DalkGrid::BindDataset(IUnknown* dataset, VARIANT_BOOL forUpdate) {
    if (!dataset) return E_POINTER;
    return host::detail::Guard([&]() -> HRESULT {
        ComPtr<IDataset> named;
        if (FAILED(QueryTo(dataset, &named)) || !named) return E_NOINTERFACE;
        std::wstring path;
        HRESULT hr = GEOUTIL_GetDatasetFullPathShort(named.Get(), path);
        if (FAILED(hr)) return hr;
        return BindTo(path, forUpdate == VARIANT_TRUE, VARIANT_FALSE, nullptr);
    });
}

}  // namespace dalk
