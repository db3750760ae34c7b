// The grid's commands, statement files, VAT merges and INFO temporary names.
#include "callbacks/info_table_hooks.h"
#include "grid/dalk_grid.h"
#include "grid/statement_commands.h"
#include "platform/com/utf16.h"
#include "platform/host/dataset.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/pramlet/pramlet.h"

#include <filesystem>

namespace dalk {

namespace {

// Takes the length from the BSTR itself, so embedded null characters are kept; a null BSTR gives
// an empty string.
std::wstring Text(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

// The short full path of the dataset a grid or band stands for.
HRESULT DatasetPathOf(IUnknown* object, std::wstring& path) {
    ComPtr<IRasterBand> band;
    ComPtr<IRasterDataset> raster;
    ComPtr<IDataset> dataset;
    HRESULT hr = QueryTo(object, &band);
    if (SUCCEEDED(hr)) hr = band->get_RasterDataset(&raster);
    // A band that reports success but hands out no dataset becomes E_FAIL, while a failed cast
    // keeps its own code.
    if (SUCCEEDED(hr) && (!raster || FAILED(hr = raster.As(dataset)))) hr = FAILED(hr) ? hr : E_FAIL;
    return FAILED(hr) ? hr : GEOUTIL_GetDatasetFullPathShort(dataset.Get(), path);
}

}  // namespace

// A command runs as it is: never behind the grid's output path.
HRESULT DalkGrid::RunCommand(BSTR command, BSTR arguments) {
    return host::detail::Guard([&]() -> HRESULT {
        // The blank is added even when there are no arguments: "LIST" with a null second argument
        // runs as "LIST ".
        const std::wstring text = Text(command) + L" " + Text(arguments);
        put_FunctionName(command);
        ::BString expression(text.c_str());
        put_ExpressionText(expression.Get());
        m_isTemporary = VARIANT_FALSE;
        const HRESULT hr = analysis::RunText(*this, text, true);
        // S_OK alone counts as executed. Another success code, such as S_FALSE, marks the object
        // failed but is still returned as it came.
        m_state = hr == S_OK ? operand::kStateExecuted : operand::kStateFailed;
        return hr;
    });
}

HRESULT DalkGrid::RunStatementFile() { return analysis::RunStatementFileOf(*this, EngineWorkspacePath()); }

// Both grids must exist before their tables can be merged, so this one is evaluated first and the
// other only if that succeeded. The command then names this grid's output path, followed by the
// other's dataset path.
HRESULT DalkGrid::MergeVat(IGrid* other) {
    if (!other) return E_POINTER;
    return host::detail::Guard([&]() -> HRESULT {
        HRESULT hr = EnsureEvaluated();
        if (FAILED(hr) || FAILED(hr = other->Evaluate())) return hr;
        std::wstring source;
        if (FAILED(hr = DatasetPathOf(other, source))) return hr;
        return analysis::RunText(*this, L"MergeVAT " + m_outputPath + L" " + source, false);
    });
}

// The name goes into the command as the caller wrote it, with no lookup or evaluation. It stands
// before this grid's path, the reverse of the order in MergeVat.
HRESULT DalkGrid::MergeVatByName(BSTR name) {
    if (!name || !name[0]) return E_INVALIDARG;
    return host::detail::Guard([&]() -> HRESULT {
        HRESULT hr = EnsureEvaluated();
        if (FAILED(hr)) return hr;
        return analysis::RunText(*this, L"MergeVAT " + Text(name) + L" " + m_outputPath, false);
    });
}

HRESULT DalkGrid::GetInfoTempName(BSTR directory, BSTR first, BSTR second, BSTR* path) {
    if (!path) return E_POINTER;
    *path = nullptr;
    if (!directory || !directory[0]) return E_INVALIDARG;
    return host::detail::Guard([&]() -> HRESULT {
        const std::string folder = WideToUtf8(Text(directory));
        const std::string one = WideToUtf8(Text(first)), two = WideToUtf8(Text(second));
        // A null BSTR is passed on as a null pointer and not as an empty string, so the callee can
        // tell an absent part from an empty one.
        const char* name = GetInfoTempName2(folder.c_str(), first ? one.c_str() : nullptr, second ? two.c_str() : nullptr);
        if (!name) return E_FAIL;
        // The name is joined to the directory to give a full path: C:\w and "tab1" give C:\w\tab1.
        // The caller owns the returned string.
        const std::wstring full = (std::filesystem::path(Text(directory)) / Utf8ToWide(name)).wstring();
        *path = SysAllocStringLen(full.data(), static_cast<UINT>(full.size()));
        return *path ? S_OK : E_OUTOFMEMORY;
    });
}

HRESULT DalkGrid::put_AuxName(BSTR name) {
    m_auxName = Text(name);
    return S_OK;
}

}  // namespace dalk

#include "grid/text_table.h"

namespace dalk {

// The raster is tested for presence and not read: the table comes from the object's own statement,
// run into a text file. The file's format is settled before the file is opened as a table.
HRESULT DalkGrid::OpenTextAsTable(IUnknown* raster, ITable** table) {
    if (!table) return E_POINTER;
    *table = nullptr;
    if (!raster)
        return VUErrorMgr::SetGpmMessageString(analysis::kStateMessageResult, analysis::kMsgNoEngine, kClsidDalkGrid,
                                               L"IRaster");
    return host::detail::Guard([&]() -> HRESULT {
        HRESULT hr = Execute(3);
        if (FAILED(hr)) return hr;
        analysis::EnsureTextFormat(m_outputPath);
        return analysis::OpenTextTable(m_outputPath, kClsidDalkGrid, table);
    });
}

}  // namespace dalk
