// The statement core of the grid object and the band: state, statement text, operands and
// their placeholders, the analysis settings and window derived from them, and the text of
// the function builders. Owner is the COM face (CRTP); it supplies what only it knows:
// evaluating itself, the text it stands for once executed, and its output's window.
#pragma once

#include "engine/grid_exp.h"
#include "grid/analysis_window.h"
#include "grid/statement_traits.h"
#include "engine/grid_engine.h"
#include "platform/host/raster.h"
#include "platform/host/table/arrays.h"
#include "platform/com/bstr.h"
#include "platform/com/errorinfo.h"
#include "platform/host/clsids.h"
#include "platform/host/environment.h"
#include "platform/misc/operand_view.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/pramlet/geoutil_service.h"
#include "platform/com/utf16.h"
#include "platform/host/host.h"
#include "platform/host/object.h"
#include "platform/pramlet/output_names.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/sync.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

// The statement objects' private view of each other: whether an object's statement holds
// another one among its operands, at any depth. It keeps a statement from becoming an
// operand of itself.
DALK_INTERFACE_(IAnalysisStatement, IUnknown, "{6F0B2D7E-3C41-4E8A-9B5D-2A7C91E04F63}") {
    // S_OK when `object` (its IUnknown) is this statement or one of its operands at any
    // depth; S_FALSE otherwise. Deeper than `depth` levels counts as held.
    virtual HRESULT HoldsOperand(IUnknown* object, LONG depth) = 0;
};

namespace dalk::analysis {

// Text pieces of the statement grammar.
inline constexpr wchar_t kPlaceholderOpen[] = L"<<<<<";
inline constexpr wchar_t kPlaceholderClose[] = L">>>>>";
inline constexpr size_t kPlaceholderMarkLength = 5;
// A nested text is inlined while the build count stays at 40 and the text at 3600 characters.
inline constexpr LONG kMaxInlineBuilds = 40;
inline constexpr size_t kMaxInlineText = 3600;
// Operand nesting deeper than this is refused as if it were a cycle.
inline constexpr LONG kMaxOperandDepth = 10000;

// Setting kinds of cell size and extent.
inline constexpr LONG kKindLargest = 1;   // largest cell size, union of extents
inline constexpr LONG kKindSmallest = 2;  // smallest cell size, intersection of extents
inline constexpr LONG kKindExplicit = 3;

// The numbered messages of the statement core.
inline constexpr LONG kMsgUnknownRasterName = 10015;
inline constexpr LONG kMsgNoText = 10122;
inline constexpr LONG kMsgCannotEvaluate = 10133;
inline constexpr LONG kMsgOperandUnusable = 10218;
inline constexpr LONG kMsgCancelled = 10017;
inline constexpr LONG kMsgOutputKind = 10067;
inline constexpr LONG kMsgNoEngine = 10152;
inline constexpr LONG kMsgCannotOpenOutput = 10160;
inline constexpr LONG kMsgNoOutputStatistics = 10162;
inline constexpr LONG kMsgCannotOpenTable = 10165;
inline constexpr LONG kMsgDirectoryTooLong = 10167;
inline constexpr LONG kMsgTooManyBands = 10430;

// A function over the bands of a raster takes at most this many.
inline constexpr size_t kMaxListBands = 1000;

// The object's named process mutex ("...%d" with the process id), held for its life.
class ProcessLock {
public:
    explicit ProcessLock(const wchar_t* format);
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

private:
    YbMutex m_mutex;
    YbAutoLock m_hold;
};

// Whether the thread's progressor reports a cancel.
bool Cancelled();

// The identity of a COM object (its IUnknown), for comparisons.
ComPtr<IUnknown> Identity(IUnknown* object);
// The number in a placeholder's digits: decimal, no sign, no leading zero; 0 when malformed.
size_t PlaceholderNumber(std::wstring_view digits);
// The placeholder text for operand n (1-based).
std::wstring PlaceholderText(size_t n);
// The cell size of a plain raster operand (its mean cell width); 0 when it has none.
double RasterOperandCellSize(IUnknown* object);
// The extent of a plain operand as its geodataset reports it.
HRESULT PlainOperandExtent(IUnknown* object, IEnvelope** extent);
// True when the settings carry a mask.
bool SettingsHaveMask(IRasterAnalysisEnvironmentBase* settings);

// The operations both interfaces have are answered here once; the face overrides the rest.
template <class Owner, class Traits>
class StatementCore : public Traits::Slots, public IAnalysisStatement {
public:
    using Operand = typename Traits::Operand;
    using OperandArg = typename Traits::OperandArg;
    using TraitsType = Traits;

    // ---- construction ---------------------------------------------------------------------
    // The inner band, the engine and an environment of the object's own; without the inner
    // band or the environment the object cannot exist (E_FAIL thrown for the factory).
    void Construct() {
        m_innerBand = CreateInstanceOf<IRasterBand>(kClsidInnerBand);
        if (!m_innerBand) throw E_FAIL;
        CreateEngine();  // an object without an engine lives on; its statements fail
        m_environment = CreateInstanceOf<IRasterAnalysisEnvironment>(host::CLSID_RasterAnalysisEnvironment);
        if (!m_environment) throw E_FAIL;
        m_settings = ComPtr<IRasterAnalysisEnvironmentBase>(m_environment.Get());
    }

    HRESULT CreateEngine() {
        m_engine = CreateInstanceOf<IGridEngine>(kClsidGridEngine);
        if (m_engine) return S_OK;
        return VUErrorMgr::SetGpmMessageString(kStateMessageResult, kMsgNoEngine, Traits::kClsid, L"IGridEngine");
    }

    template <class T>
    static ComPtr<T> CreateInstanceOf(const CLSID& clsid) {
        ComPtr<IUnknown> object;
        ComPtr<T> typed;
        if (SUCCEEDED(YbCreateInstance(clsid, nullptr, 23, uuidof<IUnknown>(), object.AsVoid())) && object)
            QueryTo(object.Get(), &typed);
        return typed;
    }

    // ---- environment ----------------------------------------------------------------------
    HRESULT putref_Environment(IUnknown* provider) override {
        if (!provider) return E_POINTER;
        return host::detail::Guard([&]() -> HRESULT {
            ComPtr<IRasterAnalysisEnvironment> environment;
            HRESULT hr = QueryTo(provider, &environment);
            if (FAILED(hr)) return hr;
            m_environment = environment;
            m_outputWorkspace.Reset();
            m_environment->get_OutWorkspace(&m_outputWorkspace);
            if (!m_outputWorkspace || GEOUTIL_GetWorkspaceType(m_outputWorkspace.Get()) != 0) {
                if (FAILED(hr = OpenDefaultWorkspace())) return hr;
            }
            if (FAILED(hr = owner().UpdateNameDirectory())) return hr;
            m_outputSpatialReference.Reset();
            m_environment->get_OutSpatialReference(&m_outputSpatialReference);
            return putref_AnalysisSettings(m_environment.Get());
        });
    }
    HRESULT putref_Workspace(IWorkspace* workspace) override {
        if (!workspace) return Traits::kNullWorkspace;
        m_outputWorkspace = ComPtr<IWorkspace>(workspace);
        return owner().UpdateNameDirectory();
    }
    HRESULT get_Workspace(IWorkspace** workspace) override {
        if (!workspace) return E_POINTER;
        *workspace = m_outputWorkspace.Get();
        if (*workspace) (*workspace)->AddRef();
        return S_OK;
    }
    HRESULT putref_SpatialReference(ISpatialReference* sr) override {
        m_outputSpatialReference = ComPtr<ISpatialReference>(sr);
        m_cachedCellSize = 0.0;
        m_cachedExtent.Reset();
        return ReprojectAnalysisExtent(owner());
    }
    HRESULT get_CellSizeProjection(LONG* method) override {
        if (!method) return E_POINTER;
        ComPtr<IRasterAnalysisSettings> provider;
        HRESULT hr = QueryTo(m_environment.Get(), &provider);
        if (FAILED(hr)) return hr;
        return provider->get_CellSizeProjectionMethod(method);
    }
    HRESULT OpenDefaultWorkspace() {
        m_outputWorkspace.Reset();
        return host::OpenFileWorkspace(WideToUtf8(GEOUTIL_GetDefaultFileSystemWorkspacePath()), &m_outputWorkspace);
    }
    // The path of the output workspace, made the default one when none is set.
    HRESULT OutputFolder(std::wstring& folder) {
        HRESULT hr = S_OK;
        if (!m_outputWorkspace && FAILED(hr = OpenDefaultWorkspace())) return hr;
        return GEOUTIL_GetWorkspacePathName(m_outputWorkspace.Get(), folder);
    }
    // Writes the workspace's directory into `directory`; a path that does not fit is refused.
    HRESULT SetDirectory(NameDirectory& directory) {
        std::wstring path;
        if (m_outputWorkspace && GEOUTIL_GetWorkspaceType(m_outputWorkspace.Get()) == 0) {
            HRESULT hr = GEOUTIL_GetWorkspacePathName(m_outputWorkspace.Get(), path);
            if (FAILED(hr)) return hr;
        } else {
            path = GEOUTIL_GetDefaultFileSystemWorkspacePath();
        }
        if (!directory.Set(WideToUtf8(path)))
            return VUErrorMgr::SetGpmMessageString(E_INVALIDARG, kMsgDirectoryTooLong, Traits::kClsid, path);
        return S_OK;
    }
    IWorkspace* OutputWorkspace() const { return m_outputWorkspace.Get(); }
    // The environment copy the window works under; only the band has one.
    IRasterAnalysisEnvironment* WorkingEnvironment() const { return nullptr; }
    double ExecutedCellSize() { return RasterOperandCellSize(m_innerBand.Get()); }
    HRESULT ExecutedExtent(IEnvelope** extent) { return PlainOperandExtent(m_innerBand.Get(), extent); }
    HRESULT EnsureAnalysisExtent(bool skipExtent) {
        return analysis::EnsureAnalysisExtent(owner(), m_engine.Get(), skipExtent);
    }
    // A temporary dataset the object made for its own statement (a converted mask): deleted
    // with the statement's other temporary outputs.
    void RecordTemporaryDataset(IDataset* dataset) {
        if (dataset) m_ownTemporaries.emplace_back(dataset);
    }
    void RecordTemporaryFile(const std::wstring& path) {
        if (!path.empty()) m_temporaryFiles.push_back(path);
    }
    HRESULT Execute(LONG kind) { return RunStatement(kind, m_engine.Get()); }
    // The engine the object's statements run on (tests give a recording one).
    void UseEngine(IGridEngine* engine) { m_engine = ComPtr<IGridEngine>(engine); }
    void UseInnerBand(IRasterBand* band) { m_innerBand = ComPtr<IRasterBand>(band); }

    // ---- state and text -------------------------------------------------------------------
    HRESULT get_State(LONG* state) override {
        if (!state) return E_POINTER;
        *state = m_state;
        return S_OK;
    }

    HRESULT CloseExpression() override {
        if (m_state != operand::kStateOpen) return E_FAIL;
        m_state = operand::kStateComplete;
        for (const auto& nested : m_nested)
            if (OperandView(nested.Get()).State() == operand::kStateComplete) return S_FALSE;
        return S_OK;
    }

    HRESULT put_ExpressionText(BSTR text) override {
        static_cast<String&>(m_expression) = String(text ? text : L"");
        m_state = operand::kStateComplete;
        m_isTemporary = VARIANT_TRUE;
        return S_OK;
    }

    HRESULT get_ExpressionText(BSTR* text) override {
        if (!text) return E_POINTER;
        *text = nullptr;
        switch (m_state) {
            case operand::kStateWindowless:
            case operand::kStateOpen:
            case operand::kStateComplete:
                return Return(m_expression.str(), text);
            case operand::kStateExecuted:
                return owner().ExecutedText(text);
            default:
                return Post(kMsgNoText);
        }
    }

    HRESULT get_OperandText(BSTR* text) override {
        if (!text) return E_POINTER;
        *text = nullptr;
        if (m_operandTextFlag == 0) return S_FALSE;
        HRESULT hr = get_ExpressionText(text);
        if (FAILED(hr)) return hr;
        return (*text && (*text)[0]) ? S_OK : E_FAIL;
    }

    HRESULT EnsureEvaluated() {
        switch (m_state) {
            case operand::kStateOpen:
            case operand::kStateComplete:
                return owner().Evaluate();
            case operand::kStateExecuted:
                return S_OK;
            default:
                return Post(kMsgCannotEvaluate);
        }
    }

    // ---- operands -------------------------------------------------------------------------
    // Whether `object` is this statement or among its operands at any depth.
    HRESULT HoldsOperand(IUnknown* object, LONG depth) override {
        if (!object) return S_FALSE;
        if (depth <= 0) return S_OK;
        if (Identity(object) == Identity(owner().Self())) return S_OK;
        for (const auto& entry : m_operands) {
            if (!entry) continue;
            if (Identity(entry.Get()) == Identity(object)) return S_OK;
            ComPtr<IAnalysisStatement> statement;
            if (SUCCEEDED(QueryTo(entry.Get(), &statement)) && statement &&
                statement->HoldsOperand(object, depth - 1) == S_OK)
                return S_OK;
        }
        return S_FALSE;
    }

    // Refuses an operand that is this statement or holds it: its text would expand forever.
    HRESULT CheckNotSelf(IUnknown* operand) {
        ComPtr<IAnalysisStatement> statement;
        if (Identity(operand) == Identity(owner().Self())) return E_INVALIDARG;
        if (SUCCEEDED(QueryTo(operand, &statement)) && statement &&
            statement->HoldsOperand(owner().Self(), kMaxOperandDepth) == S_OK)
            return E_INVALIDARG;
        return S_OK;
    }

    // Records an operand object for the window and the cleanup, with a reference.
    void RecordOperand(IUnknown* object) {
        m_operands.emplace_back(object);
        m_cachedCellSize = 0.0;
        m_cachedExtent.Reset();
    }

    // Appends the text of a grid or band operand chosen by its state; nothing is appended
    // on failure.
    HRESULT AppendOperandByState(const OperandView& op) {
        std::wstring text;
        HRESULT hr = S_OK;
        switch (op.State()) {
            case operand::kStateWindowless:
            case operand::kStateExecuted:
                hr = TextOf(op, text);
                break;
            case operand::kStateComplete:
                if (FAILED(op.Evaluate())) return Post(kMsgOperandUnusable);
                hr = TextOf(op, text);
                break;
            case operand::kStateOpen: {
                const HRESULT closed = op.CloseExpression();
                if (closed == S_OK) {
                    m_nested.emplace_back(static_cast<Operand*>(Native(op)));
                    text = PlaceholderText(m_nested.size());
                    break;
                }
                const HRESULT evaluated = closed == S_FALSE ? op.Evaluate() : closed;
                if (evaluated != S_OK) return evaluated == E_FAIL ? Post(kMsgOperandUnusable) : evaluated;
                hr = TextOf(op, text);
                break;
            }
            default:
                return Post(kMsgOperandUnusable);
        }
        if (FAILED(hr)) return hr;
        m_expression.AddArg(String(text));
        return S_OK;
    }

    void AppendText(const std::wstring& text) { m_expression.AddArg(String(text)); }

    // ---- placeholders ---------------------------------------------------------------------
    HRESULT BuildExpression(LONG* counter) override {
        if (!counter) return E_POINTER;
        if (m_state == operand::kStateExecuted) return S_OK;
        double cell = 0.0;
        ComPtr<IEnvelope> extent;
        get_CellSize(&cell);
        get_Extent(&extent);
        const std::wstring text = m_expression.str();
        std::wstring built;
        size_t pos = 0;
        for (;;) {
            const size_t open = text.find(kPlaceholderOpen, pos);
            if (open == std::wstring::npos) break;
            const size_t digits = open + kPlaceholderMarkLength;
            const size_t close = text.find(kPlaceholderClose, digits);
            // A mark that is unclosed or names no operand of this statement (text copied
            // from another object) is refused rather than read outside the operand list.
            if (close == std::wstring::npos) return E_FAIL;
            const size_t n = PlaceholderNumber(std::wstring_view(text).substr(digits, close - digits));
            if (n == 0 || n > m_nested.size()) return E_FAIL;
            built.append(text, pos, open - pos);
            std::wstring replacement;
            HRESULT hr = ExpandNested(OperandView(m_nested[n - 1].Get()), cell, extent.Get(), counter, replacement);
            if (FAILED(hr)) return hr;
            built += replacement;
            pos = close + kPlaceholderMarkLength;
        }
        built.append(text, pos, std::wstring::npos);
        static_cast<String&>(m_expression) = String(std::move(built));
        m_state = operand::kStateComplete;
        ++*counter;
        return S_OK;
    }

    // ---- settings and window ------------------------------------------------------------
    HRESULT putref_AnalysisSettings(IRasterAnalysisEnvironmentBase* settings) override {
        // Every reader of the window uses the settings: a grid without them cannot work.
        if (!settings) return E_POINTER;
        if (settings != m_settings.Get()) m_settings = ComPtr<IRasterAnalysisEnvironmentBase>(settings);
        m_cachedCellSize = 0.0;
        m_cachedExtent.Reset();
        if (m_state == operand::kStateWindowless && HasExplicitWindow(/*cellFirst=*/true))
            m_state = operand::kStateOpen;
        return ReprojectAnalysisExtent(owner());
    }

    HRESULT get_AnalysisSettings(IRasterAnalysisEnvironmentBase** settings) override {
        if (!settings) return E_POINTER;
        *settings = nullptr;
        if (!m_settings) return S_OK;
        *settings = m_settings.Get();
        m_settings->AddRef();
        return S_OK;
    }

    HRESULT get_CellSize(double* size) override {
        if (!size) return E_POINTER;
        if (!(m_cachedCellSize > 0.0)) m_cachedCellSize = ComputeCellSize(owner());
        *size = m_cachedCellSize;
        return *size > 0.0 ? S_OK : S_FALSE;
    }

    HRESULT get_Extent(IEnvelope** extent) override {
        if (!extent) return E_POINTER;
        *extent = nullptr;
        if (!m_cachedExtent) {
            const HRESULT hr = ComputeAnalysisExtent(owner(), nullptr, nullptr);
            // The band reports why it has no extent; the grid only that it has none.
            if (Traits::kPassesWindowFailures && FAILED(hr)) return hr;
        }
        if (!m_cachedExtent) return S_FALSE;
        return QueryTo(m_cachedExtent.Get(), extent);
    }

    // Writes this statement's own cell size and extent into the settings as explicit values.
    HRESULT FixAnalysisWindow() {
        if (!m_settings) return E_POINTER;
        double cell = 0.0;
        ComPtr<IEnvelope> extent;
        get_CellSize(&cell);
        get_Extent(&extent);
        VariantHolder cellValue(cell);
        HRESULT hr = m_settings->SetCellSize(kKindExplicit, &cellValue, nullptr);
        if (FAILED(hr) || !extent) return hr;
        VARIANT extentValue;
        VariantInit(&extentValue);
        extentValue.vt = VT_UNKNOWN;
        extentValue.punkVal = extent.Get();
        return m_settings->SetExtent(kKindExplicit, &extentValue, nullptr);
    }

    // ---- execution ------------------------------------------------------------------------
    // Runs the statement into the output the owner names for `kind`. The object's named
    // process mutex and the engine lock are held from the naming until slot 32 and the engine
    // workspace are given back, so that no other statement can redirect this one's names
    // between its set-up and its run. State 3 after a run that succeeded, -1 otherwise.
    HRESULT RunStatement(LONG kind, IGridEngine* engine) {
        LONG counter = 0;
        HRESULT hr = BuildExpression(&counter);
        if (FAILED(hr)) {
            m_state = operand::kStateFailed;
            return hr;
        }
        // No engine, no statement: the failure to make one is the answer.
        if (!engine) return owner().CreateEngine();
        ProcessLock processLock(Traits::kProcessLockFormat);
        std::lock_guard<std::recursive_mutex> engineLock(EngineMutex());
        std::wstring output;
        if (FAILED(hr = owner().NameOutput(kind, output))) return hr;
        const std::wstring statement = output + L" = " + m_expression.str();
        static_cast<String&>(m_expression) = String(statement);
        if (FAILED(hr = owner().EnsureAnalysisExtent(false))) return hr;
        EngineWorkspaceScope workspace;
        if (FAILED(hr = workspace.Enter(owner().OutputWorkspace()))) return hr;
        SetErrorInfo(0, nullptr);
        {
            TempNameSlotScope slot(Traits::TempNameEntry());
            ::BString text(statement.c_str());
            // An engine that throws has failed the statement; the scopes give everything back.
            try {
                hr = engine->ExecuteCommand(text.Get());
            } catch (...) {
                hr = E_FAIL;
            }
        }
        if (FAILED(hr) && Cancelled()) hr = Post(kMsgCancelled);
        m_state = hr == S_OK ? operand::kStateComplete : operand::kStateFailed;
        return hr;
    }

    // Runs a prepared text as it is: no output is named and nothing is bound. The process
    // mutex and the engine lock are held around the engine call only, slot 32 holds the
    // twin's entry meanwhile. `successState` on S_OK, -1 otherwise.
    HRESULT RunUnbound(const std::wstring& statement, LONG successState, bool withSettings = false) {
        const HRESULT hr = ExecuteText(statement, withSettings);
        m_state = hr == S_OK ? successState : operand::kStateFailed;
        return hr;
    }

    // Runs `text` through the engine as it is, under the object's process mutex and the engine
    // lock with slot 32 set, after the analysis settings when `withSettings`; a failure on a
    // cancel becomes 10017. Every direct text of both twins (commands, statement files,
    // unbound statements) runs here.
    HRESULT ExecuteText(const std::wstring& text, bool withSettings) {
        if (!m_engine) return owner().CreateEngine();
        ProcessLock processLock(Traits::kProcessLockFormat);
        std::lock_guard<std::recursive_mutex> engineLock(EngineMutex());
        HRESULT hr = S_OK;
        if (withSettings && FAILED(hr = owner().EnsureAnalysisExtent(true))) return hr;
        SetErrorInfo(0, nullptr);
        {
            TempNameSlotScope slot(Traits::TempNameEntry());
            ::BString statement(text.c_str());
            try {
                hr = m_engine->ExecuteCommand(statement.Get());
            } catch (...) {
                hr = E_FAIL;
            }
        }
        if (FAILED(hr) && Cancelled()) hr = Post(kMsgCancelled);
        return hr;
    }

    // ---- switches and properties ---------------------------------------------------------
    HRESULT get_IsWindowless(VARIANT_BOOL* windowless) override {
        if (!windowless) return E_POINTER;
        *windowless = m_state == operand::kStateWindowless ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_IsTemporary(VARIANT_BOOL* temporary) override {
        if (!temporary) return E_POINTER;
        *temporary = VARIANT_TRUE;
        HRESULT hr = EnsureEvaluated();
        if (FAILED(hr)) return hr;
        *temporary = m_isTemporary;
        return S_OK;
    }
    // Only exactly VARIANT_TRUE asks for permanence.
    HRESULT put_IsPermanent(VARIANT_BOOL permanent) override {
        HRESULT hr = EnsureEvaluated();
        if (FAILED(hr)) return hr;
        m_isTemporary = permanent == VARIANT_TRUE ? VARIANT_FALSE : VARIANT_TRUE;
        return owner().PermanenceChanged(permanent);
    }
    HRESULT put_EvaluateSeparately(VARIANT_BOOL separately) override {
        m_evaluateSeparately = separately;
        return S_OK;
    }
    HRESULT get_EvaluateSeparately(VARIANT_BOOL* separately) override {
        if (!separately) return E_POINTER;
        *separately = m_evaluateSeparately;
        return S_OK;
    }
    HRESULT put_FixAnalysisWindow(VARIANT_BOOL fix) override {
        m_fixAnalysisWindow = fix;
        return S_OK;
    }
    HRESULT put_FunctionName(BSTR name) override {
        m_functionName = String(name ? name : L"");
        return S_OK;
    }
    HRESULT put_OutputGeometryType(LONG type) override {
        m_outputGeometryType = type;
        return S_OK;
    }

    // ---- builders -------------------------------------------------------------------------
    HRESULT BeginFunction(BSTR name, BSTR options) override {
        return host::detail::Guard([&]() -> HRESULT {
            owner().SetBuilderOwner(false);
            BeginText(name);
            EndText(options, true);
            m_state = StateForBegunFunction();
            return S_OK;
        });
    }
    HRESULT BeginFunction1(BSTR name, OperandArg* operand, BSTR options) override {
        return host::detail::Guard([&] {
            owner().SetBuilderOwner(false);
            return WriteFunction(name, options, false, operand::kStateOpen, operand);
        });
    }
    HRESULT Function1(BSTR name, OperandArg* operand, BSTR options) override {
        return host::detail::Guard([&] {
            return WriteFunction(name, options, Traits::kFunction1AlwaysEnds, operand::kStateComplete, operand);
        });
    }
    HRESULT Function2(BSTR name, OperandArg* a, OperandArg* b, BSTR options) override {
        return host::detail::Guard([&] { return WriteFunction(name, options, false, operand::kStateComplete, a, b); });
    }
    HRESULT Function3(BSTR name, OperandArg* a, OperandArg* b, OperandArg* c, BSTR options) override {
        return host::detail::Guard(
            [&] { return WriteFunction(name, options, false, operand::kStateComplete, a, b, c); });
    }
    HRESULT UnaryOperator(BSTR op, OperandArg* operand) override {
        return host::detail::Guard([&] {
            owner().SetBuilderOwner(false);
            return WriteUnary(op, operand);
        });
    }
    HRESULT BinaryOperator(BSTR op, OperandArg* a, OperandArg* b) override {
        return host::detail::Guard([&] {
            owner().SetBuilderOwner(true);
            return WriteBinary(op, a, b);
        });
    }

    // Starts a function's text: the name (when given) replaces the text, then "(".
    void BeginText(BSTR name, bool setFunctionName = true) {
        if (setFunctionName) m_functionName = String(name ? name : L"");
        m_expression.Begin(name);
    }
    // The option text and ")", always or only when options are given.
    void EndText(BSTR options, bool always) {
        if (always || options) m_expression.End(options);
    }
    void AddOperator(BSTR op) { m_expression.AddOperator(op ? op : L""); }
    void CloseText() { m_expression.Close(); }

    // A function over operands: N( operands, then the options and ")" (always, or only when
    // options are given). The operands are checked before any text is written; an operand
    // that cannot be appended ends the build with the text written so far.
    template <class... Ops>
    HRESULT WriteFunction(BSTR name, BSTR options, bool alwaysEnd, LONG finalState, Ops*... operands) {
        HRESULT hr = owner().CheckOperands({operands...});
        if (FAILED(hr)) return hr;
        BeginText(name);
        if (FAILED(hr = AddEach(operands...))) return hr;
        EndText(options, alwaysEnd);
        m_state = finalState;
        return S_OK;
    }
    // "(" + " " + op + " " + G + ")"
    template <class Op>
    HRESULT WriteUnary(BSTR op, Op* operand) {
        HRESULT hr = owner().CheckOperands({operand});
        if (FAILED(hr)) return hr;
        m_expression.Begin(L"");
        AddOperator(op);
        if (FAILED(hr = owner().AddOperand(operand))) return hr;
        CloseText();
        m_state = operand::kStateOpen;
        return S_OK;
    }
    // "(" + G1 + " " + op + " " + G2 + ")"
    template <class Op>
    HRESULT WriteBinary(BSTR op, Op* left, Op* right) {
        HRESULT hr = owner().CheckOperands({left, right});
        if (FAILED(hr)) return hr;
        m_expression.Begin(L"");
        if (FAILED(hr = owner().AddOperand(left))) return hr;
        AddOperator(op);
        if (FAILED(hr = owner().AddOperand(right))) return hr;
        CloseText();
        m_state = operand::kStateOpen;
        return S_OK;
    }

    // ---- builders over arrays, rasters and datasets ----------------------------------------
    // N( E1, … En [O] over a host array of operands; every element is checked first.
    HRESULT WriteArray(BSTR name, IUnknown* elements, BSTR options, LONG finalState) {
        return host::detail::Guard([&]() -> HRESULT {
            if (!elements) return E_POINTER;
            ComPtr<IArray> array;
            if (FAILED(QueryTo(elements, &array))) return E_INVALIDARG;
            LONG count = 0;
            array->get_Count(&count);
            std::vector<ComPtr<OperandArg>> items;
            for (LONG i = 0; i < count; ++i) {
                ComPtr<IUnknown> element;
                ComPtr<OperandArg> item;
                if (FAILED(array->get_Element(i, &element)) || !element || FAILED(QueryTo(element.Get(), &item)))
                    return E_INVALIDARG;
                if (HRESULT hr = owner().CheckOperands({item.Get()}); FAILED(hr)) return hr;
                items.push_back(item);
            }
            BeginText(name);
            for (const auto& item : items)
                if (HRESULT hr = owner().AddOperand(item.Get()); FAILED(hr)) return hr;
            EndText(options, false);
            m_state = finalState;
            return S_OK;
        });
    }

    // The forms of a function over the bands of a raster argument.
    enum class BandList {
        Options,  // N( [G,] B1, … Bn O, at most kMaxListBands bands
        Leading,  // N( L, [G,] B1, … Bn )
        Sample,   // SAMPLE( T, B1, … Bn O; the function name stays
    };
    // One band of a raster argument as an operand, with the band index it is added with.
    struct BandOperand {
        ComPtr<OperandArg> operand;
        LONG index = 0;
    };
    HRESULT WriteBandList(BandList form, BSTR name, OperandArg* first, IUnknown* raster, BSTR text, BSTR options,
                          LONG finalState) {
        return host::detail::Guard([&]() -> HRESULT {
            if (!raster) return E_POINTER;
            HRESULT hr = S_OK;
            if (first && FAILED(hr = owner().CheckOperands({first}))) return hr;
            std::vector<ComPtr<IRasterBand>> bands;
            if (FAILED(hr = BandsOf(raster, bands))) return hr;
            const bool tooMany = form == BandList::Options && bands.size() > kMaxListBands;
            // Every band is made an operand before any text is written.
            std::vector<BandOperand> operands;
            if (!tooMany && FAILED(hr = owner().BandOperands(raster, bands, form == BandList::Sample, operands)))
                return hr;
            owner().SetBuilderOwner(false);
            if (form == BandList::Sample) {
                m_expression.Begin(L"SAMPLE");
                m_expression.AddArg(text);
            } else {
                BeginText(name);
                if (form == BandList::Leading && text && text[0]) {
                    const std::wstring leading = RemoveFrontComma(text);
                    if (!leading.empty()) AppendText(leading);
                }
            }
            if (first && FAILED(hr = owner().AddOperand(first))) return hr;
            if (tooMany)
                return VUErrorMgr::SetGpmMessageLong(kStateMessageResult, kMsgTooManyBands, Traits::kClsid,
                                                     static_cast<LONG>(kMaxListBands));
            for (const auto& operand : operands)
                if (FAILED(hr = owner().AddOperandAt(operand.operand.Get(), operand.index))) return hr;
            if (form == BandList::Leading) CloseText();
            else EndText(options, true);
            m_state = finalState;
            return S_OK;
        });
    }

    HRESULT FunctionWithRasterList(BSTR name, OperandArg* first, IUnknown* raster, BSTR options) override {
        return WriteBandList(BandList::Options, name, first, raster, nullptr, options, operand::kStateOpen);
    }
    HRESULT FunctionWithOperandList(BSTR name, OperandArg* first, IUnknown* raster, BSTR leading) override {
        return WriteBandList(BandList::Leading, name, first, raster, leading, nullptr, operand::kStateComplete);
    }
    HRESULT Sample(IUnknown* raster, BSTR locations, BSTR options) override {
        return WriteBandList(BandList::Sample, nullptr, nullptr, raster, locations, options, operand::kStateComplete);
    }

    // The forms of a function over one dataset argument, evaluated at once.
    enum class DatasetCall {
        Options,  // N( D O
        Args,     // N( D, T, C )
        Args2,    // N( D, T1, C, #, #, #, #, T2 )
    };
    // D is what the owner makes of the argument (the grid a dataset path, the band a symbol
    // name); the owner registers it before anything is written and evaluates the call.
    template <class Arg>
    HRESULT WriteDatasetCall(DatasetCall form, BSTR name, Arg* dataset, BSTR first, BSTR second) {
        return host::detail::Guard([&]() -> HRESULT {
            std::wstring named;
            HRESULT hr = owner().DatasetOperand(dataset, named);
            if (FAILED(hr)) return hr;
            BeginText(name);
            AppendText(named);
            if (form == DatasetCall::Options) {
                EndText(first, true);
            } else {
                m_expression.AddArg(first);
                m_expression.AddEnvCellSize(m_settings.Get());
                if (form == DatasetCall::Args2) {
                    m_expression.AddEmptyExtent();
                    m_expression.AddArg(second);
                }
                CloseText();
            }
            m_state = operand::kStateComplete;
            return owner().EvaluateDatasetCall();
        });
    }

    HRESULT FunctionWithDatasetArgs(BSTR name, typename Traits::DatasetArg* dataset, BSTR text) override {
        return WriteDatasetCall(DatasetCall::Args, name, dataset, text, nullptr);
    }
    HRESULT FunctionWithDatasetArgs2(BSTR name, typename Traits::DatasetArg* dataset, BSTR text1, BSTR text2) override {
        return WriteDatasetCall(DatasetCall::Args2, name, dataset, text1, text2);
    }

    // The bands of a raster argument in band order; E_INVALIDARG without a band collection.
    static HRESULT BandsOf(IUnknown* raster, std::vector<ComPtr<IRasterBand>>& bands) {
        ComPtr<IRasterBandCollection> collection;
        if (!raster || FAILED(QueryTo(raster, &collection)) || !collection) return E_INVALIDARG;
        LONG count = 0;
        if (HRESULT hr = collection->get_Count(&count); FAILED(hr)) return hr;
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IRasterBand> band;
            if (FAILED(collection->Item(i, &band)) || !band) return E_INVALIDARG;
            bands.push_back(band);
        }
        return S_OK;
    }

    // State 2 when the settings fix the extent and the cell size, else 1.
    LONG StateForBegunFunction() const {
        return HasExplicitWindow(/*cellFirst=*/false) ? operand::kStateOpen : operand::kStateWindowless;
    }

    HRESULT Post(LONG number) const { return VUErrorMgr::SetGpmMessage(kStateMessageResult, number, Traits::kClsid); }

    // Members the face reads and writes directly.
    LONG m_state = operand::kStateEmpty;
    VARIANT_BOOL m_isTemporary = VARIANT_FALSE;
    VARIANT_BOOL m_evaluateSeparately = VARIANT_FALSE;
    VARIANT_BOOL m_fixAnalysisWindow = VARIANT_FALSE;
    LONG m_operandTextFlag = 0;
    LONG m_outputGeometryType = 1;
    String m_functionName;
    GridExp m_expression;
    ComPtr<IRasterAnalysisEnvironmentBase> m_settings;
    // Open operands whose placeholders wait in the text, in placeholder order (held, so that
    // a placeholder never outlives its operand).
    std::vector<ComPtr<Operand>> m_nested;
    // Every operand object of the statement, in the order added, held until cleanup.
    std::vector<ComPtr<IUnknown>> m_operands;
    double m_cachedCellSize = 0.0;
    ComPtr<IEnvelope> m_cachedExtent;
    // Set when the last extent computation snapped or widened the extent.
    bool m_extentAdjusted = false;
    // Temporary datasets the object made for its statements, deleted after each run.
    std::vector<ComPtr<IDataset>> m_ownTemporaries;
    // Temporary datasets that refused to be deleted after a run: tried again at destruction.
    std::vector<ComPtr<IDataset>> m_pendingDeletion;
    // Full paths of temporary files the object wrote (remap and text files), deleted at
    // destruction.
    std::vector<std::wstring> m_temporaryFiles;
    // "___" + the path of an aux companion to delete at the next cleanup.
    std::wstring m_auxName;
    ComPtr<IRasterAnalysisEnvironment> m_environment;
    ComPtr<IGridEngine> m_engine;
    ComPtr<IWorkspace> m_outputWorkspace;
    ComPtr<ISpatialReference> m_outputSpatialReference;
    // The band that answers for the object once its statement ran or it was bound.
    ComPtr<IRasterBand> m_innerBand;

private:
    HRESULT AddEach() { return S_OK; }
    template <class Op, class... Rest>
    HRESULT AddEach(Op* first, Rest*... rest) {
        HRESULT hr = owner().AddOperand(first);
        return FAILED(hr) ? hr : AddEach(rest...);
    }

    Owner& owner() { return static_cast<Owner&>(*this); }
    const Owner& owner() const { return static_cast<const Owner&>(*this); }

    static IUnknown* Native(const OperandView& op) {
        if constexpr (std::is_same_v<Operand, IGrid>) return op.Grid();
        else return op.Band();
    }

    static HRESULT Return(const std::wstring& text, BSTR* out) {
        *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    static HRESULT TextOf(const OperandView& op, std::wstring& text) {
        BSTR value = nullptr;
        HRESULT hr = op.GetExpressionText(&value);
        text = value ? std::wstring(value) : std::wstring();
        SysFreeString(value);
        return hr;
    }

    // Step of BuildExpression for one placeholder: the nested operand's text, or its output
    // when it must run on its own.
    HRESULT ExpandNested(const OperandView& p, double cell, IEnvelope* extent, LONG* counter,
                         std::wstring& replacement) {
        const LONG state = p.State();
        HRESULT hr = S_OK;
        if (state == operand::kStateOpen || state == operand::kStateComplete) {
            double otherCell = 0.0;
            ComPtr<IEnvelope> otherExtent;
            ComPtr<IRasterAnalysisEnvironmentBase> otherSettings;
            p.GetCellSize(&otherCell);
            p.GetExtent(&otherExtent);
            p.GetAnalysisSettings(&otherSettings);
            const bool inline_ = otherCell == cell && GEOUTIL_IsSameExtent(otherExtent.Get(), extent) &&
                                 !SettingsHaveMask(otherSettings.Get());
            if (inline_ && m_fixAnalysisWindow != VARIANT_TRUE) {
                VARIANT_BOOL separately = VARIANT_FALSE;
                p.GetEvaluateSeparately(&separately);
                if (separately == VARIANT_TRUE && FAILED(hr = p.Evaluate())) return hr;
            } else if (inline_) {
                FixAnalysisWindow();
            } else if (FAILED(hr = p.Evaluate())) {
                return hr;
            }
        }
        p.BuildExpression(counter);
        if (FAILED(hr = TextOf(p, replacement))) return hr;
        if (*counter > kMaxInlineBuilds || replacement.size() > kMaxInlineText) {
            if (FAILED(hr = p.Evaluate())) return hr;
            *counter = 0;
            if (FAILED(hr = TextOf(p, replacement))) return hr;
        }
        return S_OK;
    }

    bool HasExplicitWindow(bool cellFirst) const {
        if (!m_settings) return false;
        LONG cellKind = 0, extentKind = 0;
        double cell = 0.0;
        ComPtr<IEnvelope> extent;
        auto cellOk = [&] {
            return SUCCEEDED(m_settings->GetCellSize(&cellKind, &cell, nullptr)) && cellKind == kKindExplicit &&
                   (!cellFirst || cell > 0.0);
        };
        auto extentOk = [&] {
            return SUCCEEDED(m_settings->GetExtent(&extentKind, &extent)) && extentKind == kKindExplicit &&
                   GEOUTIL_IsValidExtent(extent.Get(), false);
        };
        return cellFirst ? (cellOk() && extentOk()) : (extentOk() && cellOk());
    }
};

}  // namespace dalk::analysis
