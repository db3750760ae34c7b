/*
 * Turns a map algebra statement or a dataset path into an open raster band. Checked operands are
 * appended to the expression, a run writes its output where NameOutput decides, and BindResult
 * opens that file, aligns its spatial reference and marks the grid executed. BindTo reaches the
 * same state by opening an existing dataset without a run. These steps share the state value, the
 * output path and name, and the temporary flag, which decides whether a file is deleted after a
 * failure or with the grid.
 */
#include "grid/dalk_grid.h"

#include "grid/cleanup.h"
#include "grid/output_files.h"
#include "grid/statement_commands.h"
#include "platform/com/utf16.h"
#include "platform/host/clsids.h"
#include "platform/host/dataset.h"
#include "platform/host/host.h"
#include "platform/host/object.h"
#include "platform/host/table/arrays.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/pramlet/geoutil_text.h"
#include "platform/pramlet/grid_workspaces.h"
#include "platform/pramlet/output_names.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_factory.h"
#include "server/class_map.h"

#include <filesystem>

DALK_CLASS_FACTORY(dalk::kClsidDalkGrid, dalk::ClassFactory<dalk::DalkGrid>);

namespace dalk {

DalkGrid::DalkGrid(IUnknown* outer) : Unknown(outer) { Construct(); }

// The order matters: the inner band must let go of its file before DeleteOwnOutput removes that
// file.
DalkGrid::~DalkGrid() {
    m_nested.clear();
    analysis::ReleaseTemporaries(*this);
    m_innerBand.Reset();
    DeleteOwnOutput();
}

HRESULT DalkGrid::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == uuidof<IGrid>()) return AnswerInterface(static_cast<IGrid*>(this), ppv);
    if (riid == uuidof<IAnalysisStatement>()) return AnswerInterface(static_cast<IAnalysisStatement*>(this), ppv);
    if (m_bandLayer.Find(riid, ppv) == S_OK) return S_OK;
    if (riid == uuidof<IFeatureConversionRoute>()) return AnswerInterface(&m_featureRouteView, ppv);
    return Unknown::NonDelegatingQueryInterface(riid, ppv);
}

// ---- environment and properties ---------------------------------------------------------------

HRESULT DalkGrid::get_SpatialReference(ISpatialReference** sr) {
    if (!sr) return E_POINTER;
    *sr = nullptr;
    return host::detail::Guard([&]() -> HRESULT {
        // A reference once found is kept, and later calls skip this block; while none is found,
        // each call tries again. An executed grid asks its band, a grid still holding a statement
        // asks its operands.
        if (!m_outputSpatialReference) {
            if (m_state == operand::kStateExecuted) {
                ComPtr<IGeoDataset> geo;
                if (SUCCEEDED(QueryTo(m_innerBand.Get(), &geo))) geo->get_SpatialReference(&m_outputSpatialReference);
            } else if (m_state != operand::kStateWindowless && m_state != operand::kStateFailed) {
                // The first raster operand's system, else the first valid one of another operand.
                ComPtr<ISpatialReference> raster, fallback;
                analysis::OperandSpatialReference(*this, raster, fallback);
                m_outputSpatialReference = raster ? raster : fallback;
            }
        }
        // Having no reference is not an error: the caller gets S_OK with a null pointer and must
        // test for it.
        if (!m_outputSpatialReference) return S_OK;
        return QueryTo(m_outputSpatialReference.Get(), sr);
    });
}

// A bare name lands in the output folder, while a name with a folder also makes that folder the
// output workspace. Path and name are stored last, so a failure keeps the earlier ones. For
// example, C:\Work\Slope stays as given in the path, while the output name becomes slope.
HRESULT DalkGrid::put_OutputName(BSTR name) {
    if (!name || !name[0]) return E_INVALIDARG;
    return host::detail::Guard([&]() -> HRESULT {
        std::filesystem::path path(name);
        HRESULT hr = S_OK;
        if (!path.has_parent_path()) {
            std::wstring folder;
            if (FAILED(hr = OutputFolder(folder))) return hr;
            path = std::filesystem::path(folder) / path;
        } else {
            ComPtr<IWorkspace> workspace;
            if (FAILED(hr = host::OpenFileWorkspace(path.parent_path().string(), &workspace))) return hr;
            m_outputWorkspace = workspace;
            if (FAILED(hr = UpdateNameDirectory())) return hr;
        }
        m_outputPath = path.wstring();
        std::wstring file = path.filename().wstring();
        for (auto& c : file) c = static_cast<wchar_t>(std::towlower(c));
        m_outputName = file;
        return S_OK;
    });
}

// ---- operands and builders --------------------------------------------------------------------

HRESULT DalkGrid::CheckOperands(std::initializer_list<IGrid*> grids) {
    // Stops at the first operand that is null or fails the self check; an empty list passes.
    for (IGrid* grid : grids) {
        if (!grid) return E_INVALIDARG;
        if (HRESULT hr = CheckNotSelf(grid); FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT DalkGrid::AddOperand(IGrid* grid) {
    RecordOperand(grid);
    return AppendOperandByState(OperandView(grid));
}

// Differs from FunctionWithGrids only in the state passed on, open here and complete there.
HRESULT DalkGrid::BeginFunctionWithGrids(BSTR name, IUnknown* grids, BSTR options) {
    return WriteArray(name, grids, options, operand::kStateOpen);
}
HRESULT DalkGrid::FunctionWithGrids(BSTR name, IUnknown* grids, BSTR options) {
    return WriteArray(name, grids, options, operand::kStateComplete);
}
HRESULT DalkGrid::BeginFunction2(BSTR name, IGrid* g1, IGrid* g2, BSTR options) {
    return host::detail::Guard([&] { return WriteFunction(name, options, false, operand::kStateOpen, g1, g2); });
}
HRESULT DalkGrid::BeginFunction3(BSTR name, IGrid* g1, IGrid* g2, IGrid* g3, BSTR options) {
    return host::detail::Guard([&] { return WriteFunction(name, options, false, operand::kStateOpen, g1, g2, g3); });
}
// ---- execution and binding --------------------------------------------------------------------

HRESULT DalkGrid::ExecutedText(BSTR* text) {
    *text = SysAllocStringLen(m_outputPath.data(), static_cast<UINT>(m_outputPath.size()));
    return *text ? S_OK : E_OUTOFMEMORY;
}

// Settles the path a run writes and hands it out in output. The folder and the name directory come
// first, so a failure there changes neither path nor name. A name already held wins over the kind;
// otherwise 0 makes a temporary grid, 1 a shapefile, 2 an INFO table and 3 a text file.
HRESULT DalkGrid::NameOutput(LONG kind, std::wstring& output) {
    HRESULT hr = S_OK;
    std::wstring folder;
    if (FAILED(hr = OutputFolder(folder)) || FAILED(hr = UpdateNameDirectory())) return hr;
    if (!m_outputName.empty()) {
        if (m_outputPath.empty() && FAILED(hr = GRID_GetFullPathShort(OutputWorkspace(), m_outputName, m_outputPath)))
            return hr;
        m_isTemporary = VARIANT_FALSE;
    } else if (kind == 0) {
        m_outputPath = GEOUTIL_CreateTempNameShort(folder, m_tempGridPrefix, 13);
        if (m_outputPath.empty()) return E_FAIL;
        m_isTemporary = VARIANT_TRUE;
    } else if (kind == 3) {
        if (FAILED(hr = GEOUTIL_CreateTempNameExtShort(folder, L"temp", L".txt", m_outputPath))) return hr;
        m_isTemporary = VARIANT_TRUE;
        RecordTemporaryFile(m_outputPath);
    } else if (kind == 1 && !m_featureOutputPath.empty()) {
        // Returns early, so the path and name held by the grid are not changed by a feature
        // conversion.
        output = m_featureOutputPath;  // the feature conversions name their shapefile
        return S_OK;
    } else if (kind == 1) {
        if (FAILED(hr = GEOUTIL_CreateTempNameExtShort(folder, m_tempFilePrefix, L".shp", m_outputPath))) return hr;
        RecordTemporaryFile(m_outputPath);
    } else if (kind == 2) {
        // A free INFO table name of the workspace.
        const std::wstring shortFolder = GEOUTIL_GetShortenFilePath(folder);
        // The leading :: is needed because the class has a method of the same name that would hide
        // the engine's function. A null or empty answer means no name was found.
        const char* table = ::GetInfoTempName(WideToUtf8(shortFolder).c_str());
        if (!table || !table[0]) return E_FAIL;
        m_outputPath = (std::filesystem::path(shortFolder) / Utf8ToWide(table)).wstring();
    } else {
        return Post(analysis::kMsgOutputKind);
    }
    m_outputName = std::filesystem::path(m_outputPath).filename().wstring();
    output = m_outputPath;
    return S_OK;
}

HRESULT DalkGrid::Evaluate() {
    return host::detail::Guard([&]() -> HRESULT {
        if (m_state == operand::kStateExecuted) return S_OK;
        if (m_lookupFlag) return RemapByTable();
        HRESULT hr = Execute(0);
        if (FAILED(hr)) {
            // Only a temporary output is deleted here; a file under a name the caller chose stays.
            // BindResult cleans up after itself, so this block covers failures before it.
            m_state = operand::kStateFailed;
            // A failed run leaves no output of its own behind, nor a temporary of its window.
            if (m_isTemporary == VARIANT_TRUE) analysis::DeleteRasterFiles(m_outputPath);
            CleanTempOutputs();
            return hr;
        }
        return BindResult();
    });
}

HRESULT DalkGrid::ExecuteStatement() { return ExecutePrepared(true); }

HRESULT DalkGrid::ExecutePrepared(bool assignOutput) {
    return host::detail::Guard([&]() -> HRESULT {
        m_isTemporary = VARIANT_FALSE;
        if (!m_engine) return CreateEngine();
        std::wstring statement = m_expression.str();
        // The assignment directs the result to the held path: with C:\w\g1 and slope(a) the
        // statement becomes C:\w\g1 = slope(a). Without a held path the bare expression runs.
        if (assignOutput && !m_outputPath.empty()) statement = m_outputPath + L" = " + statement;
        return RunUnbound(statement, operand::kStateExecuted, /*withSettings=*/true);
    });
}

HRESULT DalkGrid::OpenOutputBand(const std::wstring& path, bool forUpdate) {
    // The old band stays until a new one is open, so a failed open leaves a working grid.
    ComPtr<IRasterBand> band = CreateInstanceOf<IRasterBand>(analysis::kClsidInnerBand);
    ComPtr<IRasterDataset> opener;
    if (!band || FAILED(QueryTo(band.Get(), &opener))) return E_FAIL;
    ::BString text(path.c_str());
    HRESULT hr = forUpdate ? opener->OpenOnPath(text.Get()) : opener->OpenOnPathForReading(text.Get());
    if (FAILED(hr)) return hr;
    m_innerBand = band;
    return S_OK;
}

// Makes the file a run wrote the grid's band. Either the open fails, the spatial reference cannot
// be aligned, or the grid is marked executed; both failures set the failed state and delete the
// file only when it is temporary.
HRESULT DalkGrid::BindResult() {
    m_operandTextFlag = 0;
    HRESULT hr = OpenOutputBand(m_outputPath, true);
    if (FAILED(hr)) {
        m_state = operand::kStateFailed;
        if (m_isTemporary == VARIANT_TRUE) analysis::DeleteRasterFiles(m_outputPath);
        // Only these two general codes are replaced by a message naming the path; a more specific
        // code is returned as it came.
        if (hr == E_POINTER || hr == E_FAIL)
            hr = VUErrorMgr::SetGpmMessageString(hr, analysis::kMsgCannotOpenOutput, kClsidDalkGrid, m_outputPath);
    } else if (FAILED(hr = analysis::AlignOutputSpatialReference(*this))) {
        // An output that cannot take the statement's system is no result: none is left behind.
        m_state = operand::kStateFailed;
        // The band lets go of the file before it goes.
        m_innerBand.Reset();
        if (m_isTemporary == VARIANT_TRUE) analysis::DeleteRasterFiles(m_outputPath);
    } else {
        hr = MarkExecuted();
    }
    CleanTempOutputs();
    return hr;
}

// The common end of BindResult and BindTo, called only once a band is open. The cached cell size
// and extent are dropped because they date from before this band.
HRESULT DalkGrid::MarkExecuted() {
    m_state = operand::kStateExecuted;
    m_evaluateSeparately = VARIANT_FALSE;
    m_cachedCellSize = 0.0;
    m_cachedExtent.Reset();
    // Only a temporary path is remembered for DeleteOwnOutput; for other outputs the empty string
    // keeps the destructor from deleting the file.
    if (m_isTemporary == VARIANT_TRUE) m_ownTemporaryOutput = m_outputPath;
    else m_ownTemporaryOutput.clear();
    m_outputName = std::filesystem::path(m_outputPath).filename().wstring();
    return S_OK;
}

HRESULT DalkGrid::BindPath(BSTR path, VARIANT_BOOL temporary, ISpatialReference* sr) {
    if (!path || !path[0]) return E_INVALIDARG;
    return host::detail::Guard([&] { return BindTo(std::wstring(path), false, temporary, sr); });
}

HRESULT DalkGrid::BindTo(const std::wstring& path, bool forUpdate, VARIANT_BOOL temporary, ISpatialReference* sr) {
    // Set before the open, so a bind that fails leaves the grid failed and not in its former
    // state.
    m_state = operand::kStateFailed;
    HRESULT hr = OpenOutputBand(path, forUpdate);
    if (FAILED(hr)) {
        if (hr == E_POINTER || hr == E_FAIL)
            hr = VUErrorMgr::SetGpmMessageString(hr, analysis::kMsgCannotOpenOutput, kClsidDalkGrid, path);
        return hr;
    }
    m_isTemporary = temporary;
    // The grid now stands for the dataset, so the statement it was building is dropped. This
    // follows the open, so a failed bind keeps the statement text.
    m_functionName.Empty();
    static_cast<String&>(m_expression).Empty();
    m_nested.clear();
    if (GEOUTIL_IsValidSpatialReference(sr)) m_outputSpatialReference = ComPtr<ISpatialReference>(sr);
    m_outputPath = path;
    // A bound dataset is the caller's: the grid deletes it only when told it is temporary.
    return MarkExecuted();
}

void DalkGrid::CleanTempOutputs() {
    // Operand grids delete their own temporary outputs once nothing holds them.
    analysis::CleanTempOutputs(*this);
}

// Does nothing without a recorded temporary, and clears the record so that a repeated call deletes
// nothing.
void DalkGrid::DeleteOwnOutput() {
    if (!m_ownTemporaryOutput.empty()) analysis::DeleteRasterFiles(m_ownTemporaryOutput);
    m_ownTemporaryOutput.clear();
}

}  // namespace dalk

namespace dalk {

HRESULT DalkGrid::LayerWorkspace(IWorkspace** workspace) { return get_Workspace(workspace); }

}  // namespace dalk
