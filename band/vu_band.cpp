/*
 * Runs a raster operation as a text statement for a symbol and binds the raster it leaves behind
 * back to the object by the symbol's name. A symbol and environment are set first, operands then
 * add text and are recorded, and evaluation goes through the shared statement core, which calls
 * back here for the output name and the callback set-up. The state member ties the steps together:
 * a successful binding marks the band executed, and a failed run or opening marks it failed.
 * Temporary symbols and rasters last until the result has been bound, then they are removed. A
 * free function at the end supplies the engine with temporary raster names.
 */
#include "band/vu_band.h"

#include "callbacks/vu_callback_manager.h"
#include "engine/vu_symbol_util.h"
#include "grid/cleanup.h"
#include "platform/com/utf16.h"
#include "platform/host/clsids.h"
#include "platform/host/dataset.h"
#include "platform/host/host.h"
#include "platform/host/object.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/grid_workspaces.h"
#include "platform/pramlet/info_mutex.h"
#include "platform/pramlet/output_names.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_factory.h"
#include "server/class_map.h"

#include <cstring>
#include <filesystem>

DALK_CLASS_FACTORY(dalk::kClsidVUBand, dalk::ClassFactory<dalk::VUBand>);

namespace dalk {

// The symbol table and callback manager may come out null without failing construction; the
// methods that use them test for that. A missing environment does fail it, and since a constructor
// has no return value the HRESULT leaves as an exception.
VUBand::VUBand(IUnknown* outer) : Unknown(outer), RasterOpBaseHolder(GetControllingUnknown()) {
    Construct();
    if (HRESULT hr = m_rasterOpBase.CreateEnvironment(); FAILED(hr)) throw hr;
    m_symbolTable = CreateInstanceOf<IVUSymbolTable>(kClsidVUSymbolTable);
    if (m_symbolTable) QueryTo(m_symbolTable.Get(), &m_rasterSymbolTable);
    m_callbackManager = CreateInstanceOf<IVUCallbackManager>(kClsidVUCallbackManager);
}

VUBand::~VUBand() {
    // The raster symbols have to go while the list still holds their names, because clearing it
    // first would leave nothing to look them up by.
    m_nested.clear();
    m_symbolSet.RemoveAll();
    RemoveRasterSymbols(m_workRasters);
    m_workRasters.clear();
    analysis::ReleaseTemporaries(*this);
}

// The first part that answers wins, so an interface known to two parts comes from the earlier one.
// Keep the order when adding a part; the base class is asked last.
HRESULT VUBand::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == uuidof<IVUBand>()) return AnswerInterface(static_cast<IVUBand*>(this), ppv);
    if (m_rasterOpBase.Find(riid, ppv) == S_OK) return S_OK;
    if (riid == uuidof<IAnalysisStatement>()) return AnswerInterface(static_cast<IAnalysisStatement*>(this), ppv);
    if (m_bandLayer.Find(riid, ppv) == S_OK) return S_OK;
    if (riid == uuidof<IFeatureConversionRoute>()) return AnswerInterface(&m_featureRouteView, ppv);
    if (AnswerStackMaker(riid, ppv) == S_OK) return S_OK;
    if (AnswerZoneValues(riid, ppv) == S_OK) return S_OK;
    return Unknown::NonDelegatingQueryInterface(riid, ppv);
}

// ---- symbol and environment -------------------------------------------------------------------

HRESULT VUBand::SymbolName(std::wstring& name) const {
    if (!m_symbol) return E_FAIL;
    name = SymbolNameOf(m_symbol.Get());
    // An empty name counts as a failure, so callers that get S_OK can use the name without testing
    // it.
    return name.empty() ? E_FAIL : S_OK;
}

HRESULT VUBand::get_Symbol(IVUSymbol** symbol) {
    if (!symbol) return E_POINTER;
    *symbol = nullptr;
    if (!m_symbol) return E_FAIL;
    return QueryTo(m_symbol.Get(), symbol);
}

HRESULT VUBand::get_OutputName(BSTR* name) {
    if (!name) return E_POINTER;
    *name = nullptr;
    if (!m_symbol) return E_FAIL;
    return m_symbol->get_Name(name);
}

// The type's permanence follows the symbol: a nonzero answer such as 1 is turned into VARIANT_TRUE
// (-1), and a null symbol leaves the band permanent. The function name, expression and nested
// entries are emptied so that nothing of an earlier statement runs under the new symbol.
void VUBand::ResetForSymbol(IVUSymbol* symbol) {
    SHORT temporary = 0;
    if (symbol) symbol->get_IsTemporary(&temporary);
    m_isTemporary = temporary ? VARIANT_TRUE : VARIANT_FALSE;
    m_functionName.Empty();
    static_cast<String&>(m_expression).Empty();
    m_nested.clear();
}

HRESULT VUBand::InitFromSymbol(IVUSymbol* symbol, IUnknown* environment, IUnknown* provider) {
    return host::detail::Guard([&]() -> HRESULT {
        ResetForSymbol(symbol);
        HRESULT hr = S_OK;
        // An environment that is refused ends the call before the symbol is stored, so the band
        // keeps its former symbol although its statement is already empty.
        if (environment && FAILED(hr = putref_Environment(environment))) return hr;
        // The provider's environment, else a clone of the one given. Without either the band
        // has only its placeholder environment: its working environment waits for the first
        // real one (putref_Environment).
        // One that cannot be copied leaves the working environment empty.
        ComPtr<IRasterAnalysisEnvironment> working;
        if (provider) analysis::CopyEnvironment(provider, working);
        else if (environment) analysis::CloneAnalysisEnvironment(m_environment.Get(), &working);
        // Replaces whatever putref_Environment has just cloned, so a provider's environment wins
        // over the clone. An empty result is stored too.
        m_workingEnvironment = working;
        // The cached cell size and extent are dropped together with the environment they belong
        // to.
        m_cachedCellSize = 0.0;
        m_cachedExtent.Reset();
        m_symbol = ComPtr<IVUSymbol>(symbol);
        return S_OK;
    });
}

// An environment that cannot be cloned (a conversion operation's) is used as it is: the band
// then works without a working environment until one that can be cloned arrives.
HRESULT VUBand::putref_Environment(IUnknown* provider) {
    HRESULT hr = StatementCore::putref_Environment(provider);
    // A working environment once set is kept: later calls change the band's environment but not
    // this copy.
    if (FAILED(hr) || m_workingEnvironment) return hr;
    return host::detail::Guard([&]() -> HRESULT {
        ComPtr<IRasterAnalysisEnvironment> working;
        // A failed clone is not reported. The call still succeeds, and the next putref_Environment
        // tries again because the member is still empty.
        if (SUCCEEDED(analysis::CloneAnalysisEnvironment(m_environment.Get(), &working)))
            m_workingEnvironment = working;
        return S_OK;
    });
}

// Wraps an existing band: the band is bound through the symbol's name at once.
HRESULT VUBand::InitFromBand(IVUSymbol* symbol, IRasterBand* band, ISpatialReference* sr) {
    if (!symbol) return E_POINTER;
    return host::detail::Guard([&]() -> HRESULT {
        ResetForSymbol(symbol);
        m_symbol = ComPtr<IVUSymbol>(symbol);
        // The given band is held only until the binding succeeds, which puts the band opened by
        // the symbol's name in its place. If the binding fails, the given one stays.
        if (band) m_innerBand = ComPtr<IRasterBand>(band);
        m_outputSpatialReference = ComPtr<ISpatialReference>(sr);
        return BindResult();
    });
}

HRESULT VUBand::UpdateNameDirectory() {
    HRESULT hr = SetDirectory(analysis::BandTraits::Directory());
    return FAILED(hr) ? hr : SetDirectory(analysis::GridTraits::Directory());
}

void VUBand::BeforeSetup() {
    // The callbacks serve the symbols on the callback manager's window, for this tool.
    if (!m_callbackManager) return;
    // The reset comes first, so the environment and tool name set below are not lost to it.
    m_callbackManager->Reset();
    ComPtr<IRasterAnalysisEnvironment> served;
    if (m_workingEnvironment) analysis::CallbackEnvironment(m_workingEnvironment.Get(), m_settings.Get(), served);
    // Without a working environment, or when no callback environment comes from it, the band's own
    // settings serve instead.
    m_callbackManager->SetAnalysisEnvironment(served ? static_cast<IUnknown*>(served.Get()) : m_settings.Get());
    ::BString tool(m_functionName.str().c_str());
    m_callbackManager->put_ToolName(tool.Get());
}

// The answer is worked out once and kept in m_outputSpatialReference. An executed band asks its
// bound raster; one not yet run asks the working environment and then its operands.
HRESULT VUBand::get_SpatialReference(ISpatialReference** sr) {
    if (!sr) return E_POINTER;
    *sr = nullptr;
    return host::detail::Guard([&]() -> HRESULT {
        if (!m_outputSpatialReference && m_state == operand::kStateExecuted) {
            ComPtr<IGeoDataset> geo;
            if (SUCCEEDED(QueryTo(m_innerBand.Get(), &geo))) geo->get_SpatialReference(&m_outputSpatialReference);
        } else if (!m_outputSpatialReference && m_state != operand::kStateWindowless &&
                   m_state != operand::kStateFailed) {
            // The working environment's output system first; one that is not valid stays
            // unless a raster operand gives a valid one.
            if (m_workingEnvironment && m_workingEnvironment->get_OutSpatialReference(&m_outputSpatialReference) != S_OK)
                m_outputSpatialReference.Reset();
            if (!GEOUTIL_IsValidSpatialReference(m_outputSpatialReference.Get())) {
                ComPtr<ISpatialReference> raster, fallback;
                analysis::OperandSpatialReference(*this, raster, fallback);
                // A valid raster reference replaces what the environment gave, while the fallback
                // only fills an empty place.
                if (raster) m_outputSpatialReference = raster;
                else if (!m_outputSpatialReference) m_outputSpatialReference = fallback;
            }
        }
        // An unknown reference is S_OK with a null pointer, so callers must test the pointer as
        // well as the result.
        if (!m_outputSpatialReference) return S_OK;
        return QueryTo(m_outputSpatialReference.Get(), sr);
    });
}

HRESULT VUBand::PermanenceChanged(VARIANT_BOOL permanent) {
    // The symbol gets the value as given, as its own permanence rule reads it.
    if (m_symbol) m_symbol->put_Permanence(permanent);
    return S_OK;
}

// ---- operands and builders --------------------------------------------------------------------

HRESULT VUBand::CheckOperands(std::initializer_list<IVUSymbol*> symbols) {
    for (IVUSymbol* symbol : symbols) {
        if (!symbol) return E_POINTER;
        // A symbol without an object passes the check, as there is nothing that could refer back
        // to this band.
        if (ComPtr<IUnknown> object = SymbolObjectOf(symbol); object)
            if (HRESULT hr = CheckNotSelf(object.Get()); FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT VUBand::AddInput(IUnknown* input) {
    if (input) RecordOperand(analysis::Identity(input).Get());
    return S_OK;
}

HRESULT VUBand::AddOperand(IVUSymbol* symbol) { return AddOperandAt(symbol, 0); }

// Chooses the operand's form by its object: a band according to its state, a grid by its
// expression text, anything else by the symbol's name. The band index is ignored.
HRESULT VUBand::AddOperandAt(IVUSymbol* symbol, LONG /*bandIndex*/) {
    if (!symbol) return E_POINTER;
    return host::detail::Guard([&]() -> HRESULT {
        // Checked before anything is recorded, so a refused operand leaves neither text nor a
        // symbol behind.
        if (HRESULT hr = CheckOperands({symbol}); FAILED(hr)) return hr;
        AddSymbolOperand(symbol);
        ComPtr<IUnknown> object = SymbolObjectOf(symbol);
        const OperandView view = OperandView::Of(object.Get());
        if (view.IsBand()) return AppendOperandByState(view);
        if (view.IsGrid()) {
            // A grid stands by its text as it is; nothing is evaluated for it.
            BSTR text = nullptr;
            HRESULT hr = view.GetExpressionText(&text);
            if (SUCCEEDED(hr)) AppendText(text ? text : L"");
            SysFreeString(text);
            return FAILED(hr) ? hr : S_OK;
        }
        AppendText(SymbolNameOf(symbol));
        return S_OK;
    });
}

// ---- execution and binding --------------------------------------------------------------------

HRESULT VUBand::ExecutedText(BSTR* text) {
    if (!m_symbol) return E_FAIL;
    return m_symbol->get_Name(text);
}

HRESULT VUBand::NameOutput(LONG kind, std::wstring& output) {
    // Valid kinds run from 0 to 6; -1 or 7 posts the message and changes nothing.
    if (kind < 0 || kind > 6) return Post(analysis::kMsgOutputKind);
    std::wstring folder;
    HRESULT hr = OutputFolder(folder);
    // The name directories are brought up to date before a name is chosen.
    if (FAILED(hr) || FAILED(hr = UpdateNameDirectory())) return hr;
    switch (kind) {
        case 0:
        case 2:
        case 5:
            return SymbolName(output);
        case 4:
            // The same name as kinds 0, 2 and 5, but the output becomes permanent whatever the
            // symbol said.
            m_isTemporary = VARIANT_FALSE;
            return SymbolName(output);
        case 3:
            if (FAILED(hr = GEOUTIL_CreateTempNameExtShort(folder, L"sampe", L".txt", m_outputPath))) return hr;
            m_isTemporary = VARIANT_TRUE;
            RecordTemporaryFile(m_outputPath);
            output = m_outputPath;
            return S_OK;
        case 1:
            // The feature conversions name their shapefile.
            if (!m_featureOutputPath.empty()) {
                output = m_featureOutputPath;
                return S_OK;
            }
            if (FAILED(hr = SymbolName(output))) return hr;
            // The output stays the symbol's name; a shapefile path, if there is one, goes to
            // m_outputPath.
            return UseShapefileOutput(output);
        default:  // 6
            if (FAILED(hr = SymbolName(output))) return hr;
            return DatasetPathOf(output, 0, m_outputPath);
    }
}

HRESULT VUBand::DatasetPathOf(const std::wstring& name, LONG kind, std::wstring& path) {
    if (!m_symbolTable) return E_POINTER;
    VariantHolder missing;
    // VT_ERROR with DISP_E_PARAMNOTFOUND is how Automation marks an optional argument as omitted.
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    BSTR text = nullptr;
    HRESULT hr = m_symbolTable->GetDatasetInfo(::BString(name.c_str()).Get(), kind, &text, missing, missing, missing,
                                               missing);
    // Written on failure as well, so the caller's path never keeps an old value past this point.
    path = text ? text : L"";
    SysFreeString(text);
    return hr;
}

// A symbol of a shapefile workspace writes to that folder's shapefile of its name.
HRESULT VUBand::UseShapefileOutput(const std::wstring& name) {
    LONG workspaceKind = 0;
    // A workspace kind other than 3, or one that cannot be found out, is success with nothing
    // changed.
    if (!m_symbolTable || FAILED(m_symbolTable->GetWorkspaceKind(::BString(name.c_str()).Get(), &workspaceKind)) ||
        workspaceKind != 3)
        return S_OK;
    std::wstring path;
    HRESULT hr = DatasetPathOf(name, 2, path);
    if (FAILED(hr)) return hr;
    m_outputPath = GEOUTIL_GetShortenDataPath(path) + L".shp";
    ComPtr<IWorkspace> folder;
    // A shapefile workspace is a folder, so for D:\w\a.shp the folder D:\w is opened.
    hr = GRID_OpenWorkspace(host::table::CLSID_ShapefileWorkspaceFactory,
                            std::filesystem::path(m_outputPath).parent_path().wstring(), &folder);
    if (FAILED(hr)) return Post(analysis::kMsgOutputKind);
    m_outputWorkspace = folder;
    return UpdateNameDirectory();
}

HRESULT VUBand::Evaluate() {
    return host::detail::Guard([&]() -> HRESULT {
        // A second call costs nothing: an executed band is not run again.
        if (m_state == operand::kStateExecuted) return S_OK;
        if (m_lookupFlag) return E_FAIL;
        HRESULT hr = Execute(0);
        if (FAILED(hr)) {
            m_state = operand::kStateFailed;
            CleanTempOutputs();
            return hr;
        }
        hr = BindResult();
        // Cleaning waits for the binding and happens whether or not it succeeded.
        CleanTempOutputs();
        return hr;
    });
}

HRESULT VUBand::ExecuteToOutput() {
    return host::detail::Guard([&]() -> HRESULT {
        HRESULT hr = Execute(4);
        // No binding follows here to set the state, so it is set from the run's result alone.
        m_state = SUCCEEDED(hr) ? operand::kStateExecuted : operand::kStateFailed;
        return hr;
    });
}

// A temporary or windowless band is left unevaluated, and that counts as success.
HRESULT VUBand::EvaluateIfPermanent() {
    if (m_isTemporary == VARIANT_FALSE && m_state != operand::kStateWindowless) return Evaluate();
    return S_OK;
}

HRESULT VUBand::BindResult() {
    m_operandTextFlag = 0;
    std::wstring name;
    HRESULT hr = SymbolName(name);
    ComPtr<IUnknown> opened;
    ComPtr<IRasterBand> band;
    if (SUCCEEDED(hr)) {
        if (!m_rasterSymbolTable) return E_POINTER;
        ::BString symbolName(name.c_str());
        BSTR command = nullptr;
        hr = m_rasterSymbolTable->MakeStackCommand(symbolName.Get(), &opened, &command);
        SysFreeString(command);
        // Success without an object, or with one that is not a raster band, becomes E_FAIL and so
        // gets the message below.
        if (SUCCEEDED(hr) && (!opened || FAILED(QueryTo(opened.Get(), &band)))) hr = E_FAIL;
    }
    if (FAILED(hr)) {
        m_state = operand::kStateFailed;
        // Just these two general codes are replaced by a message naming the output; a more
        // specific one reaches the caller as it is.
        if (hr == E_POINTER || hr == E_FAIL)
            hr = VUErrorMgr::SetGpmMessageString(hr, analysis::kMsgCannotOpenOutput, kClsidVUBand, name);
        return hr;
    }
    // The old band goes only now that the new one exists.
    m_innerBand = band;
    if (FAILED(hr = analysis::AlignOutputSpatialReference(*this))) {
        m_state = operand::kStateFailed;
        return hr;
    }
    // Set only after the opening and the spatial reference have both succeeded. The cached cell
    // size and extent are cleared because they may not fit the new raster.
    m_state = operand::kStateExecuted;
    m_evaluateSeparately = VARIANT_FALSE;
    m_cachedCellSize = 0.0;
    m_cachedExtent.Reset();
    return S_OK;
}

void VUBand::CleanTempOutputs() {
    m_symbolSet.RemoveAll();
    analysis::CleanTempOutputs(*this);
    RemoveRasterSymbols(m_workRasters);
    m_workRasters.clear();
}

}  // namespace dalk

namespace dalk::analysis {

// The engine's temporary names become raster symbols in the band's output directory.
extern "C" int32_t GridIoNameCallback(char* name) {
    // Returns 0 with the name written, or -1 with the buffer untouched. Exceptions stop here,
    // since the caller sees a plain C function.
    if (!name) return -1;
    try {
        ComPtr<IVUSymbolUtil> util = VUBand::CreateInstanceOf<IVUSymbolUtil>(kClsidVUSymbolUtil);
        if (!util) return -1;
        ::BString directory(Utf8ToWide(BandNameDirectory().Get()).c_str());
        BSTR made = nullptr;
        if (util->OpenTempWorkspace(directory.Get(), &made) != S_OK) return -1;
        const std::string narrow = WideToUtf8(made ? made : L"");
        SysFreeString(made);
        // The engine's buffer holds 260 bytes; a name that does not fit is no name.
        if (narrow.empty() || narrow.size() >= kLegacyPathBytes) return -1;
        // The size counts UTF-8 bytes, not characters; the longest accepted name, 259 bytes, fills
        // the buffer exactly with its terminating zero.
        std::memcpy(name, narrow.c_str(), narrow.size() + 1);
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace dalk::analysis

namespace dalk {

// The workspace of the inner band's dataset; only without one the band's output workspace.
HRESULT VUBand::get_Workspace(IWorkspace** workspace) {
    if (!workspace) return E_POINTER;
    *workspace = nullptr;
    if (!m_innerBand) return E_POINTER;
    ComPtr<IRasterDataset> dataset;
    ComPtr<IDataset> named;
    if (SUCCEEDED(m_innerBand->get_RasterDataset(&dataset)) && dataset && SUCCEEDED(QueryTo(dataset.Get(), &named)) &&
        named && SUCCEEDED(named->get_Workspace(workspace)) && *workspace)
        return S_OK;
    // A call that failed after writing a pointer would leak that reference, so it is released
    // before the core is asked.
    if (*workspace) (*workspace)->Release();
    *workspace = nullptr;
    // The qualified name calls the core's version; an unqualified call would come back to this
    // method.
    return StatementCore::get_Workspace(workspace);
}

}  // namespace dalk
