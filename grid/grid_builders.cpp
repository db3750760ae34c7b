// The grid's builders over rasters, datasets and feature outputs, its binding to a dataset
// and its evaluation under a mask.
#include "grid/dalk_grid.h"

#include "grid/output_files.h"
#include "platform/host/dataset.h"
#include "platform/host/environment.h"
#include "platform/host/enumerations.h"
#include "platform/host/table/table.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/velkor/features/writer_callbacks.h"
#include "platform/pramlet/grid_bands.h"
#include "platform/pramlet/grid_workspaces.h"
#include "platform/tolvek/bstring.h"

#include <filesystem>

namespace dalk {

// ---- builders ---------------------------------------------------------------------------------

HRESULT DalkGrid::BandOperands(IUnknown*, const std::vector<ComPtr<IRasterBand>>& bands, bool,
                               std::vector<BandOperand>& operands) {
    // Each band becomes its own one-band grid, checked before it is appended. The first failure
    // ends the loop, and operands appended before it stay in the vector, so the caller must look
    // at the result before using them.
    for (const auto& band : bands) {
        BandOperand one;
        HRESULT hr = GRID_BandToGrid(band.Get(), &one.operand);
        if (FAILED(hr)) return hr;
        if (FAILED(hr = CheckOperands({one.operand.Get()}))) return hr;
        operands.push_back(std::move(one));
    }
    return S_OK;
}

// A null dataset gives S_FALSE, which FAILED lets through, so a caller that needs a dataset must
// test for null itself. An object without IDataset, or an environment that is missing or has no
// registry, gives E_NOINTERFACE.
HRESULT DalkGrid::RegisterInputDataset(IUnknown* dataset) {
    if (!dataset) return S_FALSE;
    ComPtr<IDataset> named;
    if (FAILED(QueryTo(dataset, &named)) || !named) return E_NOINTERFACE;
    ComPtr<IRasterDatasetRegistry> registry;
    if (!m_environment || FAILED(QueryTo(m_environment.Get(), &registry)) || !registry) return E_NOINTERFACE;
    // The record comes before the registration, so the dataset stays recorded as an operand even
    // when the registry refuses it.
    RecordOperand(named.Get());
    return registry->RegisterInputDataset(named.Get());
}

HRESULT DalkGrid::DatasetOperand(IUnknown* dataset, std::wstring& text) {
    // Tested here because RegisterInputDataset answers null with a success code, and the query
    // below would then run on a null pointer.
    if (!dataset) return E_POINTER;
    HRESULT hr = RegisterInputDataset(dataset);
    if (FAILED(hr)) return hr;
    ComPtr<IDataset> named;
    // The result needs no test: RegisterInputDataset has just made the same query on this object
    // and failed if it gave nothing.
    QueryTo(dataset, &named);
    // A dataset without a path of its own is written as an empty argument.
    if (FAILED(GEOUTIL_GetDatasetFullPathShort(named.Get(), text))) text.clear();
    return S_OK;
}

// Writes the call as text in the order name, dataset path, grid, options, and marks it complete
// without running it. The grid check and the path lookup come before BeginText, so a bad argument
// is reported before any text is begun.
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

HRESULT DalkGrid::FunctionWithDataset2(BSTR name, IUnknown* dataset, BSTR options) {
    return WriteDatasetCall(DatasetCall::Options, name, dataset, options, nullptr);
}

// Best effort: a null dataset or one without IDataset is passed over and the answer is still S_OK,
// since the record is an addition to the statement and no part of its text.
HRESULT DalkGrid::AddOperandDataset(IGeoDataset* dataset) {
    ComPtr<IDataset> named;
    if (dataset && SUCCEEDED(QueryTo(dataset, &named)) && named) RecordOperand(named.Get());
    return S_OK;
}

// ---- evaluation under a mask ----------------------------------------------------------------

HRESULT DalkGrid::EvaluateUnderMask() {
    return host::detail::Guard([&]() -> HRESULT {
        // A statement that has already run is not masked a second time.
        if (m_state == operand::kStateExecuted) return S_OK;
        ComPtr<IGeoDataset> mask;
        if (m_environment) m_environment->get_Mask(&mask);
        // Without a mask one ordinary evaluation is enough, and it writes straight to the caller's
        // output.
        if (!mask) return Evaluate();
        // The first pass runs into a temporary grid; a name the caller gave is the final
        // output's, so the first pass must not write (and then delete) it.
        const std::wstring name = m_outputName, path = m_outputPath;
        m_outputName.clear();
        m_outputPath.clear();
        HRESULT hr = Execute(0);
        // Execute leaves the path it wrote in m_outputPath. It must be read before the next two
        // lines put the caller's names back, or the temporary grid could be neither read nor
        // deleted.
        const std::wstring first = m_outputPath;
        m_outputName = name;
        m_outputPath = path;
        // Tested after the names are restored, so a failed first pass still leaves the object with
        // the caller's output. The temporary path is empty when the run failed before choosing
        // one.
        if (FAILED(hr)) {
            m_state = operand::kStateFailed;
            if (!first.empty()) analysis::DeleteRasterFiles(first);
            return hr;
        }
        // The second pass just reads the first result: with a temporary grid C:\w\g1 the statement
        // becomes "(C:\w\g1)". The cast assigns the String base of the expression and so replaces
        // its text whole.
        static_cast<String&>(m_expression) = String(L"(" + first + L")");
        // The new text has not run yet, so the state goes back to complete before Evaluate.
        m_state = operand::kStateComplete;
        hr = Evaluate();
        // Deleted whatever the second pass gave, but not earlier, because that pass reads the
        // grid.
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
        // A dataset without a path is an error here, unlike in DatasetOperand, because the binding
        // is made by path.
        if (FAILED(hr)) return hr;
        // Exactly VARIANT_TRUE (-1) asks for update; another nonzero value such as 1 is taken as
        // false.
        return BindTo(path, forUpdate == VARIANT_TRUE, VARIANT_FALSE, nullptr);
    });
}

}  // namespace dalk

namespace dalk {

namespace {

// The names of a statement's bracketed rasters are looked up at most this often.
constexpr int kMaxNamedRasters = 100000;

}  // namespace

// Each "[name]" of the statement becomes the path of the raster enumerated with that name.
HRESULT DalkGrid::EvaluateWithNamedRasters(IUnknown* rasters, IUnknown* names) {
    if (!rasters || !names) return E_POINTER;
    return host::detail::Guard([&]() -> HRESULT {
        ComPtr<IEnumRaster> rasterList;
        ComPtr<IEnumBSTR> nameList;
        if (FAILED(QueryTo(rasters, &rasterList)) || FAILED(QueryTo(names, &nameList))) return E_NOINTERFACE;
        LONG counter = 0;
        // The expression is built first, so that the brackets are looked for in the finished text
        // of the statement.
        HRESULT hr = BuildExpression(&counter);
        if (FAILED(hr)) {
            m_state = operand::kStateFailed;
            return hr;
        }
        const std::wstring text = m_expression.str();
        std::wstring built;
        size_t pos = 0;
        // Copies the text between brackets unchanged and puts a path in place of each bracket. In
        // "([dem] * 2)" open is 1 and close is 5, so "(" is copied, the name is the 3 characters
        // from 2, and pos moves to 6; the tail " * 2)" is appended after the loop.
        for (size_t open; (open = text.find(L'[', pos)) != std::wstring::npos;) {
            built.append(text, pos, open - pos);
            const size_t close = text.find(L']', open + 1);
            // An opening bracket without a closing one is reported like an unknown name.
            if (close == std::wstring::npos) return Post(analysis::kMsgUnknownRasterName);
            const std::wstring wanted = text.substr(open + 1, close - open - 1);
            // Both lists start again for each bracket, so names may appear in the statement in any
            // order and more than once.
            nameList->Reset();
            rasterList->Reset();
            ComPtr<IRaster> raster;
            for (int i = 0;; ++i) {
                BSTR name = nullptr;
                raster.Reset();
                // The limit ends the search even if the enumerator never reports its end. Freeing
                // a null name is harmless.
                if (i >= kMaxNamedRasters || nameList->Next(&name) != S_OK) {
                    SysFreeString(name);
                    return Post(analysis::kMsgUnknownRasterName);
                }
                // Names and rasters are paired by position, so the raster list steps on with every
                // name, matching or not. The comparison is case-sensitive, and the first of two
                // equal names wins.
                rasterList->Next(&raster);
                const bool found = name && wanted == name;
                SysFreeString(name);
                if (found) break;
            }
            std::wstring path;
            if (FAILED(hr = GRID_GetBindedRasterDataFullPathShort(raster.Get(), m_environment.Get(), path))) return hr;
            ComPtr<IGeoDataset> geo;
            if (SUCCEEDED(QueryTo(raster.Get(), &geo))) AddOperandDataset(geo.Get());
            built += path;
            pos = close + 1;
        }
        // Without any bracket this copies the whole text, and the statement runs as it was built.
        built.append(text, pos, std::wstring::npos);
        static_cast<String&>(m_expression) = String(built);
        m_state = operand::kStateComplete;
        return Evaluate();
    });
}

// The statement run into a free INFO table of the workspace, opened as a table.
HRESULT DalkGrid::Save(ITable** table) {
    if (!table) return E_POINTER;
    *table = nullptr;
    return host::detail::Guard([&]() -> HRESULT {
        // The run leaves the path of the new table in m_outputPath; its parent folder is opened as
        // the workspace and its last part is the table's name.
        HRESULT hr = Execute(2);
        if (FAILED(hr)) return hr;
        const std::filesystem::path path(m_outputPath);
        ComPtr<IWorkspace> folder;
        ComPtr<IFeatureWorkspace> tables;
        hr = host::table::OpenFolderWorkspace(path.parent_path().string(), &folder);
        if (SUCCEEDED(hr) && FAILED(hr = QueryTo(folder.Get(), &tables))) return hr;
        if (FAILED(hr)) {
            // The two general codes say nothing of the cause, so they are replaced by a message
            // naming the folder. Other codes go back unchanged.
            if (hr == E_POINTER || hr == E_FAIL)
                hr = VUErrorMgr::SetGpmMessageString(hr, analysis::kMsgDirectoryTooLong, kClsidDalkGrid,
                                                     path.parent_path().wstring());
            return hr;
        }
        return tables->OpenTable(::BString(path.filename().wstring().c_str()).Get(), table);
    });
}

}  // namespace dalk
