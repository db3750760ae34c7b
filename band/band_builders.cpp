// The band's builders over values, symbol arrays, rasters and datasets, the CON rule, and its
// evaluations that bind nothing or hand out a composite raster.
#include "band/vu_band.h"

#include "filters/raster_sub.h"
#include "platform/host/dataset.h"
#include "platform/host/environment.h"
#include "platform/host/raster.h"
#include "platform/host/table/table.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"


namespace dalk {

namespace {

// Whether a CON condition needs " <> 0": a filtered raster whose first band is not integer.
bool ConditionNeedsComparison(IVUSymbol* condition) {
    // Each lookup that fails answers false, so the comparison is written only when the object
    // gives a raster, the raster has a filter and its first band reports that it is not integer.
    ComPtr<IUnknown> object = SymbolObjectOf(condition);
    ComPtr<IRaster> raster;
    if (!object || FAILED(GEOUTIL_GetRaster(object.Get(), &raster, 0)) || !raster) return false;
    ComPtr<IUnknown> filter;
    // No filter settles it: an unfiltered floating-point raster stays as it is in the statement.
    if (FAILED(GEOUTIL_GetRasterTableFilter(raster.Get(), &filter)) || !filter) return false;
    ComPtr<IRasterBandCollection> bands;
    ComPtr<IRasterBand> first;
    ComPtr<IRasterProps> props;
    if (FAILED(QueryTo(raster.Get(), &bands)) || FAILED(bands->Item(0, &first)) || !first ||
        FAILED(QueryTo(first.Get(), &props)))
        return false;
    // Starts as true, so only an explicit VARIANT_FALSE from a successful call counts as
    // fractional.
    VARIANT_BOOL integer = VARIANT_TRUE;
    return SUCCEEDED(props->get_IsInteger(&integer)) && integer == VARIANT_FALSE;
}

}  // namespace

// ---- operands ---------------------------------------------------------------------------------

HRESULT VUBand::RegisterInputDataset(IUnknown* object) {
    // S_FALSE is a success code: a caller testing with FAILED goes on without the object, as
    // Function2WithObject does.
    if (!object) return S_FALSE;
    ComPtr<IRasterDatasetRegistry> registry;
    if (!m_environment || FAILED(QueryTo(m_environment.Get(), &registry)) || !registry) return E_NOINTERFACE;
    // The identity is recorded before the registry is called, so it stays recorded even when
    // registration fails.
    RecordOperand(analysis::Identity(object).Get());
    return registry->RegisterInputDataset(object);
}

// Puts the symbol into the statement's set, records the object behind it and, for a band that has
// already run, registers its output dataset. A symbol without an object is still in the set and
// gives S_OK.
HRESULT VUBand::AddSymbolOperand(IVUSymbol* symbol) {
    if (!symbol) return S_FALSE;
    m_symbolSet.Add(symbol);
    ComPtr<IUnknown> object = SymbolObjectOf(symbol);
    if (!object) return S_OK;
    RecordOperand(object.Get());
    // A materialized band stands for its output, an input dataset of this statement.
    ComPtr<IVUBand> band;
    LONG state = operand::kStateEmpty;
    // Anything but an executed band ends here with success: it has no output to register yet.
    if (FAILED(QueryTo(object.Get(), &band)) || !band || FAILED(band->get_State(&state)) ||
        state != operand::kStateExecuted)
        return S_OK;
    ComPtr<IRasterBand> raster;
    ComPtr<IRasterDataset> dataset;
    ComPtr<IRasterDatasetRegistry> registry;
    if (FAILED(QueryTo(object.Get(), &raster)) || FAILED(raster->get_RasterDataset(&dataset)) || !dataset)
        return S_OK;
    // A missing registry is no error here, unlike in RegisterInputDataset, which answers
    // E_NOINTERFACE.
    if (!m_environment || FAILED(QueryTo(m_environment.Get(), &registry)) || !registry) return S_OK;
    return registry->RegisterInputDataset(dataset.Get());
}

// Makes one work raster per entry of bands, all from the same source raster; only the number of
// entries is used, not the bands themselves. With three bands the operands carry the indices 0, 1,
// 2, or 0, 0, 0 when sample is set, while AddWorkRaster still receives 0, 1 and 2.
HRESULT VUBand::BandOperands(IUnknown* raster, const std::vector<ComPtr<IRasterBand>>& bands, bool sample,
                             std::vector<BandOperand>& operands) {
    ComPtr<IRaster> source;
    if (FAILED(GEOUTIL_GetRaster(raster, &source, 0)) || !source) return E_INVALIDARG;
    ComPtr<IUnknown> dataset;
    // Optional: without an IGeoDataset the work rasters are added with a null dataset.
    if (ComPtr<IGeoDataset> geo; SUCCEEDED(QueryTo(raster, &geo)) && geo) dataset = ComPtr<IUnknown>(geo.Get());
    VUSymbolSet work;
    HRESULT hr = S_OK;
    // Stops at the first failure; operands appended before it remain in the caller's vector.
    for (size_t i = 0; i < bands.size() && SUCCEEDED(hr); ++i) {
        BandOperand one;
        hr = work.AddWorkRaster(source.Get(), static_cast<LONG>(i), dataset.Get(), m_environment.Get(), &one.operand);
        one.index = sample ? 0 : static_cast<LONG>(i);
        if (SUCCEEDED(hr)) operands.push_back(std::move(one));
    }
    // The statement resolves the work rasters by name; they go with its other temporaries.
    m_workRasters.insert(m_workRasters.end(), work.WorkRasterNames().begin(), work.WorkRasterNames().end());
    // Reached after a failure too, so the names of work rasters made before it have already been
    // handed to m_workRasters.
    return hr;
}

// Checks the symbol before adding it, and sets text only once both steps succeed; on failure the
// caller's text is unchanged.
HRESULT VUBand::DatasetOperand(IVUSymbol* symbol, std::wstring& text) {
    if (!symbol) return E_POINTER;
    HRESULT hr = CheckOperands({symbol});
    if (FAILED(hr)) return hr;
    if (FAILED(hr = AddSymbolOperand(symbol))) return hr;
    text = SymbolNameOf(symbol);
    return S_OK;
}

// The symbol set's owner is the symbol table for a binary builder and the environment otherwise.
// The cast gives both branches one pointer type.
void VUBand::SetBuilderOwner(bool binary) {
    m_symbolSet.SetOwner(binary ? static_cast<IUnknown*>(m_symbolTable.Get()) : m_environment.Get());
}

// ---- builders ---------------------------------------------------------------------------------

// The existing text, then ( G O: the name is the function's, not the text's.
HRESULT VUBand::FunctionWithValue(BSTR name, IVUSymbol* operand, BSTR options) {
    return host::detail::Guard([&]() -> HRESULT {
        HRESULT hr = CheckOperands({operand});
        if (FAILED(hr)) return hr;
        m_functionName = String(name ? name : L"");
        // Begins with no name because the name went into m_functionName; the other builders here
        // pass theirs to BeginText.
        m_expression.Begin(nullptr);
        if (FAILED(hr = AddOperand(operand))) return hr;
        EndText(options, true);
        // Set last, so a failed operand never marks the band complete.
        m_state = operand::kStateComplete;
        return S_OK;
    });
}

HRESULT VUBand::FunctionWithSymbols(BSTR name, IUnknown* symbols, BSTR options) {
    return WriteArray(name, symbols, options, operand::kStateComplete);
}

// The object does not appear in the text built here: it is only recorded and registered as an
// input dataset. That happens before BeginText, so a failed registration leaves the existing
// expression alone.
HRESULT VUBand::Function2WithObject(BSTR name, IVUSymbol* operand, IUnknown* object, BSTR options) {
    return host::detail::Guard([&]() -> HRESULT {
        HRESULT hr = CheckOperands({operand});
        if (FAILED(hr) || FAILED(hr = RegisterInputDataset(object))) return hr;
        BeginText(name);
        if (FAILED(hr = AddOperand(operand))) return hr;
        EndText(options, false);
        m_state = operand::kStateComplete;
        return S_OK;
    });
}

HRESULT VUBand::ConFunction(BSTR name, IVUSymbol* condition, IVUSymbol* operand, BSTR options) {
    return ConFunction2(name, condition, operand, nullptr, options);
}

// N( G1 [ <> 0], G2[, G3] [O]: a filtered floating-point condition is compared with 0.
HRESULT VUBand::ConFunction2(BSTR name, IVUSymbol* condition, IVUSymbol* s1, IVUSymbol* s2, BSTR options) {
    return host::detail::Guard([&]() -> HRESULT {
        // The third operand is optional and joins the check only when given; ConFunction relies on
        // this by passing null.
        HRESULT hr = s2 ? CheckOperands({condition, s1, s2}) : CheckOperands({condition, s1});
        if (FAILED(hr)) return hr;
        // The owner is set before the first operand is added.
        SetBuilderOwner(false);
        BeginText(name);
        if (FAILED(hr = AddOperand(condition))) return hr;
        // Has to stand between the first two operands, since Append writes at the end of the text
        // and the comparison belongs to the condition. Case is ignored, so "con" qualifies too; a
        // null name or another function gets no comparison.
        if (name && String(name).EqualsNoCase(L"CON") && ConditionNeedsComparison(condition))
            m_expression.Append(L" <> 0");
        if (FAILED(hr = AddOperand(s1))) return hr;
        if (s2 && FAILED(hr = AddOperand(s2))) return hr;
        EndText(options, false);
        // Left open, where the other builders here that set the state themselves end as complete.
        m_state = operand::kStateOpen;
        return S_OK;
    });
}

HRESULT VUBand::FunctionWithDataset(BSTR name, IVUSymbol* symbol, BSTR options) {
    return WriteDatasetCall(DatasetCall::Options, name, symbol, options, nullptr);
}

// ---- execution and binding --------------------------------------------------------------------

HRESULT VUBand::ExecuteWithoutBinding() {
    return host::detail::Guard([&]() -> HRESULT {
        // Cleared before the extent is worked out, so the band is no longer temporary even if that
        // fails.
        m_isTemporary = VARIANT_FALSE;
        HRESULT hr = EnsureAnalysisExtent(true);
        if (FAILED(hr)) return hr;
        return RunUnbound(m_expression.str(), operand::kStateComplete);
    });
}

// Takes over the output of another band: its raster becomes this band's, and its symbol's
// data this band's symbol's.
HRESULT VUBand::OpenByName(IVUBand* other) {
    // RunCutFill ends with this call, to turn the band into its region raster.
    if (!other) return E_POINTER;
    return host::detail::Guard([&]() -> HRESULT {
        ComPtr<IVUSymbol> symbol;
        if (FAILED(other->get_Symbol(&symbol)) || !symbol) return E_FAIL;
        const std::wstring name = SymbolNameOf(symbol.Get());
        // Both tables are needed further down, so they are checked before any member changes.
        if (!m_rasterSymbolTable || !m_symbolTable) return E_POINTER;
        ComPtr<IUnknown> opened;
        ComPtr<IRasterBand> band;
        ::BString text(name.c_str());
        HRESULT hr = m_rasterSymbolTable->MakeStackCommand(text.Get(), &opened, nullptr);
        if (SUCCEEDED(hr) && (!opened || FAILED(QueryTo(opened.Get(), &band)) || !band)) hr = E_FAIL;
        // The band is marked failed for any error, but only the general codes E_FAIL and E_POINTER
        // get a message with the name; more specific codes pass through unchanged.
        if (FAILED(hr)) {
            m_state = operand::kStateFailed;
            if (hr == E_FAIL || hr == E_POINTER)
                hr = VUErrorMgr::SetGpmMessageString(hr, analysis::kMsgCannotOpenOutput, kClsidVUBand, name);
            return hr;
        }
        // The old band goes only now that the new one exists.
        m_innerBand = band;
        std::wstring own;
        if (FAILED(hr = SymbolName(own))) return hr;
        // The default when this band has no symbol to ask for its kind.
        LONG kind = kSymbolRaster;
        if (m_symbol) m_symbol->get_Kind(&kind);
        hr = m_symbolTable->CopySymbolData(text.Get(), ::BString(own.c_str()).Get(), kind);
        // The band now stands for the opened raster: left in its old state it would read as
        // empty (or pending) although it holds a result.
        if (SUCCEEDED(hr)) {
            m_state = operand::kStateExecuted;
            // The cached cell size and extent were those of the former content and must not be
            // reported for the opened raster.
            m_cachedCellSize = 0.0;
            m_cachedExtent.Reset();
        }
        return hr;
    });
}

// Runs the statement into the symbol's raster and hands out a composite raster of its bands;
// a materialized band hands out one over the raster it stands for.
HRESULT VUBand::EvaluateToRaster(IUnknown** rasterSub) {
    if (!rasterSub) return E_POINTER;
    *rasterSub = nullptr;
    return host::detail::Guard([&]() -> HRESULT {
        ComPtr<IRasterDataset> dataset;
        HRESULT hr = S_OK;
        // Two ways lead to the dataset: an executed band takes it from its inner band without
        // running anything, any other band runs its statement and opens the result by its symbol's
        // name.
        if (m_state == operand::kStateExecuted) {
            if (!m_innerBand || FAILED(hr = m_innerBand->get_RasterDataset(&dataset)) || !dataset)
                return FAILED(hr) ? hr : E_POINTER;
        } else {
            if (FAILED(hr = Execute(5))) {
                m_state = operand::kStateFailed;
                return hr;
            }
            // Declared outside the lookup so that the error message below can show it; it may be
            // empty if SymbolName itself failed.
            std::wstring name;
            if (SUCCEEDED(hr = SymbolName(name))) {
                ComPtr<IUnknown> opened;
                ::BString symbolName(name.c_str());
                hr = m_rasterSymbolTable ? m_rasterSymbolTable->OpenDatasetByName(symbolName.Get(), &opened) : E_POINTER;
                if (SUCCEEDED(hr) && (!opened || FAILED(QueryTo(opened.Get(), &dataset)) || !dataset)) hr = E_FAIL;
            }
            if (FAILED(hr)) {
                m_state = operand::kStateFailed;
                if (hr == E_FAIL || hr == E_POINTER)
                    hr = VUErrorMgr::SetGpmMessageString(hr, analysis::kMsgNoOutputStatistics, kClsidVUBand, name);
                return hr;
            }
            // The output is tied to the symbol first, and the temporaries are cleaned up only
            // after it has been opened.
            if (m_symbol) m_symbol->putref_Band(dataset.Get());
            CleanTempOutputs();
        }
        // Both ways meet here: the dataset's bands are appended to a newly created composite, so
        // the caller gets a new object each time.
        ComPtr<IRasterBandCollection> bands, composite;
        if (FAILED(hr = QueryTo(dataset.Get(), &bands))) return hr;
        ComPtr<IUnknown> object;
        if (FAILED(hr = YbCreateInstance(kClsidRasterSub, nullptr, 23, uuidof<IUnknown>(), object.AsVoid())))
            return hr;
        if (!object || FAILED(hr = QueryTo(object.Get(), &composite))) return FAILED(hr) ? hr : E_FAIL;
        if (FAILED(hr = composite->AppendBands(bands.Get()))) return hr;
        // QueryInterface gives the caller a reference of its own; the local pointers release
        // theirs on return.
        return object->QueryInterface(uuidof<IRasterSub>(), reinterpret_cast<void**>(rasterSub));
    });
}

}  // namespace dalk

namespace dalk {

// The statement run into the symbol's table, opened through the symbol table.
HRESULT VUBand::Save(ITable** table) {
    if (!table) return E_POINTER;
    *table = nullptr;
    return host::detail::Guard([&]() -> HRESULT {
        // A failure of the run itself is returned as it is; the message below is for an output
        // that could not be opened.
        HRESULT hr = Execute(2);
        if (FAILED(hr)) return hr;
        std::wstring name;
        ComPtr<IVUTableSymbolTable> tables;
        ComPtr<IUnknown> opened;
        if (SUCCEEDED(hr = SymbolName(name))) {
            // Tables are opened through a further interface of the symbol table; a missing symbol
            // table becomes E_POINTER and so gets the message below.
            hr = m_symbolTable ? QueryTo(m_symbolTable.Get(), &tables) : E_POINTER;
            if (SUCCEEDED(hr)) hr = tables->OpenTableByName(::BString(name.c_str()).Get(), &opened);
            if (SUCCEEDED(hr) && (!opened || FAILED(QueryTo(opened.Get(), table)))) hr = E_FAIL;
        }
        if (FAILED(hr)) {
            m_state = operand::kStateFailed;
            std::wstring path;
            // The path serves only the message, so its own result is not checked.
            DatasetPathOf(name, 0, path);
            if (hr == E_FAIL || hr == E_POINTER)
                hr = VUErrorMgr::SetGpmMessageString(hr, analysis::kMsgCannotOpenTable, kClsidVUBand, path);
        }
        return hr;
    });
}

}  // namespace dalk
