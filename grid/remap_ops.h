// Remap text files and the reclassifications that write them, once for the grid object and
// the band: the file ("%.17g %.17g : %d" or "%d : %d" lines, CR-LF, written without touching
// the process's numeric locale), the class that stands for NoData in it, the sign slice, the
// reclassification by the ranges of a number remap with its NoData follow-up, and the
// reclassification by the rows of a table. Owner is the COM face (CRTP of the statement core).
#pragma once

#include "filters/remap_interfaces.h"
#include "grid/statement_core.h"
#include "platform/host/raster.h"
#include "platform/host/table/feature.h"
#include "platform/host/table/table.h"
#include "platform/pramlet/grid_bands.h"
#include "server/class_map.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace dalk::analysis {

inline constexpr LONG kMsgOverlappingRanges = 10231;
inline constexpr LONG kMsgNoRemap = 10152;
inline constexpr LONG kMsgTextWithNumberRemap = 10150;
inline constexpr LONG kMsgNumberWithTextRemap = 10255;
inline constexpr LONG kMsgCannotConvert = 10024;
// The NoData class when no better one can be derived from the input.
inline constexpr int32_t kFarNoDataClass = -2140000000;

// One line of a remap text file, with its CR-LF.
std::string RangeLine(double low, double high, int32_t cls);
std::string ValueLine(int32_t value, int32_t code);

// The lines of a remap text file, written in one go into a fresh file "remap..." of a folder;
// nothing is on disk before Write and nothing is left when Write fails.
class RemapText {
public:
    void Range(double low, double high, int32_t cls) { m_text += RangeLine(low, high, cls); }
    void Value(int32_t value, int32_t code) { m_text += ValueLine(value, code); }
    const std::string& Text() const { return m_text; }
    // E_FAIL (with the system's reason posted) when the file cannot be made or written.
    HRESULT Write(const std::wstring& folder, const GUID& source, std::wstring& path) const;

private:
    std::string m_text;
};

// The class that stands for NoData in a remap of an input whose minimum is `minimum`: below
// every class of the remap (`lowest`) and exactly a float, so that the engine's comparison
// with it never meets a real class. False when no such 32-bit class exists.
bool NoDataClassFor(double minimum, int32_t lowest, int32_t& cls);

// The three ranges of the sign slice of an input with minimum m and maximum M.
struct SliceRange {
    double low;
    double high;
    int32_t cls;
};
std::vector<SliceRange> SignSliceRanges(double m, double M, bool integer);

// The minimum and maximum of an operand (grid or band): its own statistics, else those of its
// raster band, computed when the band has none.
HRESULT OperandStatistics(IUnknown* operand, double* minimum, double* maximum);
// Whether an operand's cells are integers, as its raster properties say.
bool OperandIsInteger(IUnknown* operand);

// The option list of a function builder: each option after ", ", the first comma removed by
// the builder.
void GRID_StringAddString(std::wstring& list, const std::wstring& text);
void GRID_StringAddBSTR(std::wstring& list, BSTR text);
void GRID_StringAddLong(std::wstring& list, LONG value);

// The longest label that texts joined under one code reach.
inline constexpr size_t kLongestJoinedLabel = 256;
// Whether `word` is a whole element of the "/"-separated list `text`, ignoring case and the
// blanks around elements.
bool ContainsWordNoCase(const std::wstring& text, const std::wstring& word);

// A text as a quoted statement string: '...' with every ' inside doubled, so that a clause
// cannot close the string and add statement text.
std::wstring GRID_QuoteString(const std::wstring& text);
// Every lone "=" of a where clause doubled, as the statement language compares; "<=", ">="
// and "==" stay.
std::wstring DoubleLoneEquals(const std::wstring& clause);

// The remap of the reclassification under way on this thread, as IRemap; null when none is set.
ComPtr<IRemap> NestedRemap();
// Sets the thread's nested remap for the life of the scope (held) and clears it afterwards.
class NestedRemapScope {
public:
    NestedRemapScope(IUnknown* remap, bool noData);
    ~NestedRemapScope();
    NestedRemapScope(const NestedRemapScope&) = delete;
    NestedRemapScope& operator=(const NestedRemapScope&) = delete;

private:
    ComPtr<IUnknown> m_previous;
    bool m_previousNoData;
};

// The expression text of a grid (its output path once executed); empty when it has none.
std::wstring GridText(IGrid* grid);

// A row value as a 32-bit integer or a double; false when it holds none.
bool RowLong(IRow* row, LONG index, int32_t& value);
bool RowDouble(IRow* row, LONG index, double& value);

template <class Owner, class Traits>
class RemapOps {
public:
    explicit RemapOps(Owner& self) : m_self(self) {}

    using Operand = typename Traits::Operand;
    using OperandArg = typename Traits::OperandArg;

    // The sign slice: 1 below zero, 0 at zero, 2 above, through SLICE and a three-line file.
    HRESULT SignSlice(Operand* input, OperandArg* operand) {
        if (!input || !operand) return E_POINTER;
        double m = 0.0, M = 0.0;
        // A slice of unknown bounds would have inverted ranges: the failure is the answer.
        HRESULT hr = OperandStatistics(input, &m, &M);
        if (FAILED(hr)) return hr;
        RemapText text;
        for (const SliceRange& r : SignSliceRanges(m, M, OperandIsInteger(input))) text.Range(r.low, r.high, r.cls);
        std::wstring path;
        if (FAILED(hr = WriteFile(text, path))) return hr;
        std::wstring options;
        GRID_StringAddString(options, L"TABLE");
        GRID_StringAddString(options, path);
        ::BString name(L"SLICE"), list(options.c_str());
        hr = m_self.Function1(name.Get(), operand, list.Get());
        if (SUCCEEDED(hr)) hr = m_self.Evaluate();
        m_self.m_remapFiles.DeleteAll();
        return hr;
    }

    // ---- the grid object's reclassifications (the band has no slots for them) -------------

    // Reclassification of `input` by the ranges of the thread's nested remap.
    HRESULT ReclassByRanges(IGrid* input, VARIANT_BOOL missingToNoData, VARIANT_BOOL noDataOnly, VARIANT_BOOL asMask) {
        if (!input) return E_POINTER;
        // Without a remap there is nothing to reclassify by (the slot may be called directly).
        ComPtr<IRemap> remap = NestedRemap();
        ComPtr<INumberRemap> ranges;
        if (!remap) return VUErrorMgr::SetGpmMessageString(kStateMessageResult, kMsgNoRemap, Traits::kClsid, L"IRemap");
        m_self.RecordOperand(input);
        if (noDataOnly == VARIANT_TRUE) return ApplyRemapNoData(input, input, false, false);
        HRESULT hr = QueryTo(remap.Get(), &ranges);
        if (FAILED(hr)) return VUErrorMgr::SetGpmMessageString(kStateMessageResult, kMsgNoRemap, Traits::kClsid, L"INumberRemap");
        double minimum = 0.0, maximum = 0.0;
        if (FAILED(hr = OperandStatistics(input, &minimum, &maximum))) return hr;
        LONG lowest = 0, count = 0;
        remap->get_LowestOutput(&lowest);
        if (FAILED(hr = remap->get_Count(&count))) return hr;
        if (!NoDataClassFor(minimum, lowest, m_self.m_noDataClass)) return E_INVALIDARG;
        RemapText text;
        double previousHigh = 0.0;
        for (LONG i = 0; i < count; ++i) {
            double low = 0.0, high = 0.0;
            LONG cls = 0;
            VARIANT_BOOL toNoData = VARIANT_FALSE;
            if (FAILED(hr = ranges->QueryMapping(i, &low, &high, &cls, &toNoData))) return hr;
            if (i == 0 && low == minimum && minimum != std::trunc(minimum)) low *= low >= 0 ? 0.999999999 : 1.000000001;
            if (i > 0 && previousHigh > low)
                return VUErrorMgr::SetGpmMessage(kStateMessageResult, kMsgOverlappingRanges, Traits::kClsid);
            previousHigh = high;
            text.Range(low, high, toNoData == VARIANT_TRUE ? m_self.m_noDataClass : cls);
        }
        std::wstring path;
        if (FAILED(hr = WriteFile(text, path))) return hr;
        std::wstring options;
        GRID_StringAddString(options, path);
        GRID_StringAddString(options, missingToNoData == VARIANT_TRUE ? L"NODATA" : L"DATA");
        ::BString list(options.c_str()), none(L""), reclass(L"RECLASS"), setNull(L"SETNULL");
        VARIANT_BOOL valueSet = VARIANT_FALSE, hasNoData = VARIANT_FALSE;
        LONG value = 0;
        remap->get_NoDataValue(&valueSet, &value);
        remap->get_HasNoDataOutput(&hasNoData);
        if (valueSet != VARIANT_TRUE && hasNoData != VARIANT_TRUE) {
            if (count >= 1) hr = m_self.BeginFunction1(reclass.Get(), input, list.Get());
            else if (missingToNoData == VARIANT_TRUE) hr = m_self.BeginFunction2(setNull.Get(), input, input, none.Get());
            else hr = m_self.Function1(none.Get(), input, none.Get());
            if (SUCCEEDED(hr)) hr = m_self.Evaluate();
        } else {
            ComPtr<IGrid> intermediate(input);
            if (count >= 1 || missingToNoData == VARIANT_TRUE) {
                if (FAILED(hr = Helper(true, intermediate))) return Done(hr);
                if (count >= 1) {
                    hr = intermediate->BeginFunction1(reclass.Get(), input, list.Get());
                } else {
                    std::wstring only;
                    GRID_StringAddLong(only, m_self.m_noDataClass);
                    hr = intermediate->BeginFunction1(setNull.Get(), input, ::BString(only.c_str()).Get());
                }
                if (FAILED(hr)) return Done(hr);
            }
            hr = ApplyRemapNoData(intermediate.Get(), input, false, asMask == VARIANT_TRUE);
        }
        return Done(hr);
    }

    // Finishes an intermediate reclassification R of X by the nested remap's NoData settings:
    // input NoData to the NoData output value, the NoData class to NoData (or a 0/1 mask).
    HRESULT ApplyRemapNoData(IGrid* R, IGrid* X, bool executeDirectly, bool asMask) {
        ComPtr<IRemap> remap = NestedRemap();
        if (!remap) return VUErrorMgr::SetGpmMessageString(kStateMessageResult, kMsgNoRemap, Traits::kClsid, L"IRemap");
        VARIANT_BOOL valueSet = VARIANT_FALSE, hasNoData = VARIANT_FALSE;
        LONG value = 0;
        remap->get_NoDataValue(&valueSet, &value);
        remap->get_HasNoDataOutput(&hasNoData);
        ::BString none(L""), con(L"CON"), isNull(L"ISNULL"), setNull(L"SETNULL"), equals(L"==");
        HRESULT hr = S_OK;
        ComPtr<IGrid> result(R);
        if (valueSet == VARIANT_TRUE) {
            ComPtr<IGrid> a, b;
            if (FAILED(hr = Constant(value, a)) || FAILED(hr = Helper(true, b))) return hr;
            if (FAILED(hr = b->BeginFunction1(isNull.Get(), X, none.Get()))) return hr;
            if (hasNoData != VARIANT_TRUE) {
                if (FAILED(hr = m_self.BeginFunction3(con.Get(), b.Get(), a.Get(), R, none.Get()))) return hr;
                return Run(executeDirectly);
            }
            ComPtr<IGrid> c;
            if (FAILED(hr = Helper(true, c))) return hr;
            if (FAILED(hr = c->BeginFunction3(con.Get(), b.Get(), a.Get(), R, none.Get()))) return hr;
            result = c;
        }
        if (hasNoData != VARIANT_TRUE) return S_OK;
        ComPtr<IGrid> d, e;
        if (FAILED(hr = Constant(m_self.m_noDataClass, d)) || FAILED(hr = Helper(true, e))) return hr;
        if (FAILED(hr = e->BinaryOperator(equals.Get(), result.Get(), d.Get()))) return hr;
        if (!asMask) {
            hr = m_self.BeginFunction2(setNull.Get(), e.Get(), result.Get(), none.Get());
        } else {
            ComPtr<IGrid> g, h;
            if (FAILED(hr = Constant(0, g)) || FAILED(hr = Constant(1, h))) return hr;
            hr = m_self.BeginFunction3(con.Get(), e.Get(), g.Get(), h.Get(), none.Get());
        }
        return FAILED(hr) ? hr : Run(executeDirectly);
    }

    // Reclassification of every band of a raster by a remap object: a helper grid per band
    // reclassifies it by ranges, and the helpers' bands make the output.
    HRESULT ReclassByDescriptor(IUnknown* input, IUnknown* remap, VARIANT_BOOL keepUnmapped, IGeoDataset** raster) {
        if (!raster) return E_POINTER;
        *raster = nullptr;
        if (!input || !remap) return E_POINTER;
        ComPtr<IUnknown> dataset(input);
        bool text = false;
        HRESULT hr = S_OK;
        ComPtr<IField> field;
        if (ComPtr<IGeoDataDescriptor> descriptor; SUCCEEDED(QueryTo(input, &descriptor)) && descriptor) {
            ComPtr<IGeoDataset> described;
            LONG vt = 0;
            if (descriptor->get_Field(&field) == S_OK && field && SUCCEEDED(field->get_VarType(&vt))) text = vt == VT_BSTR;
            if (FAILED(hr = descriptor->get_GeoDataset(&described))) return hr;
            dataset = ComPtr<IUnknown>(described.Get());
        }
        ComPtr<INumberRemap> numbers;
        ComPtr<IStringRemap> strings;
        if (text && SUCCEEDED(QueryTo(remap, &numbers)))
            return VUErrorMgr::SetGpmMessage(kStateMessageResult, kMsgTextWithNumberRemap, Traits::kClsid);
        if (!text && SUCCEEDED(QueryTo(remap, &strings)))
            return VUErrorMgr::SetGpmMessage(kStateMessageResult, kMsgNumberWithTextRemap, Traits::kClsid);
        NestedRemapScope scope(remap, keepUnmapped != VARIANT_TRUE);
        ComPtr<IRasterBandCollection> bands, output;
        if (!dataset || FAILED(QueryTo(dataset.Get(), &bands)))
            return VUErrorMgr::SetGpmMessageString(E_FAIL, kMsgCannotConvert, Traits::kClsid, L"IRasterBandCollection");
        // The texts of a field: the lookup of the field through the remap (the table remap)
        // makes the raster, which is the output.
        if (text) return ReclassTexts(bands.Get(), field.Get(), raster);
        output = Owner::template CreateInstanceOf<IRasterBandCollection>(kClsidRasterSub);
        if (!output) return E_FAIL;
        LONG count = 0;
        if (FAILED(hr = bands->get_Count(&count))) return hr;
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IRasterBand> band;
            ComPtr<IGrid> grid, helper;
            if (FAILED(hr = bands->Item(i, &band))) return hr;
            if (FAILED(hr = GRID_BandToGrid(band.Get(), &grid))) return hr;
            if (FAILED(hr = Helper(true, helper))) return hr;
            // A single band is written where the caller named this grid's output: the result
            // is not written into a temporary and copied again.
            if (count == 1 && !m_self.NamedOutputPath().empty() &&
                FAILED(hr = helper->put_OutputName(::BString(m_self.NamedOutputPath().c_str()).Get())))
                return hr;
            hr = helper->ReclassByRanges(grid.Get(), keepUnmapped == VARIANT_TRUE ? VARIANT_FALSE : VARIANT_TRUE,
                                         VARIANT_FALSE, VARIANT_FALSE);
            if (FAILED(hr)) return hr;
            ComPtr<IRasterBand> reclassified;
            if (FAILED(hr = QueryTo(helper.Get(), &reclassified)) || FAILED(hr = output->AppendBand(reclassified.Get())))
                return hr;
        }
        return QueryTo(output.Get(), raster);
    }

    HRESULT ReclassTexts(IRasterBandCollection* bands, IField* field, IGeoDataset** raster) {
        ComPtr<IRasterBand> band;
        ComPtr<IGrid> grid, helper;
        HRESULT hr = bands->Item(0, &band);
        if (SUCCEEDED(hr)) hr = GRID_BandToGrid(band.Get(), &grid);
        if (SUCCEEDED(hr)) hr = Helper(true, helper);
        if (SUCCEEDED(hr) && !m_self.NamedOutputPath().empty())
            hr = helper->put_OutputName(::BString(m_self.NamedOutputPath().c_str()).Get());
        if (SUCCEEDED(hr)) hr = helper->Lookup(grid.Get(), field);
        if (SUCCEEDED(hr)) hr = helper->Evaluate();
        if (hr == E_POINTER || hr == E_FAIL)
            return VUErrorMgr::SetGpmMessageString(hr, kMsgCannotConvert, Traits::kClsid, L"IRasterDescriptor");
        if (FAILED(hr)) return hr;
        ComPtr<IRasterProps> props;
        VARIANT_BOOL integer = VARIANT_FALSE;
        if (FAILED(hr = QueryTo(helper.Get(), &props)) || FAILED(hr = props->get_IsInteger(&integer))) return hr;
        return QueryTo(helper.Get(), raster);
    }

    // RECLASS of `input` by the rows of a table (from, to, out), left complete for a later
    // evaluation; the rows are taken in the order of their from values.
    HRESULT ReclassByTable(IGrid* input, ITable* table, IField* from, IField* to, IField* out,
                           VARIANT_BOOL keepUnmapped) {
        if (!input || !table || !from || !to || !out) return E_POINTER;
        HRESULT hr = S_OK;
        LONG index[3] = {-1, -1, -1};
        IField* fields[3] = {from, to, out};
        for (int k = 0; k < 3; ++k) {
            BSTR name = nullptr;
            if (FAILED(hr = fields[k]->get_Name(&name))) return hr;
            hr = table->FindField(name, &index[k]);
            SysFreeString(name);
            if (FAILED(hr)) return hr;
            if (index[k] < 0) return E_FAIL;
        }
        ComPtr<ICursor> cursor;
        if (FAILED(table->Search(nullptr, VARIANT_TRUE, &cursor)) || !cursor) return E_FAIL;
        struct Row {
            double from, to;
            int32_t out;
        };
        std::vector<Row> rows;
        for (;;) {
            ComPtr<IRow> row;
            hr = cursor->NextRow(&row);
            if (FAILED(hr)) return hr;
            if (hr != S_OK || !row) break;
            Row r{};
            double cls = 0.0;
            // A row without all three values maps nothing.
            if (!RowDouble(row.Get(), index[0], r.from) || !RowDouble(row.Get(), index[1], r.to) ||
                !RowDouble(row.Get(), index[2], cls))
                continue;
            if (!(cls >= -2147483648.0 && cls < 2147483648.0)) return E_INVALIDARG;
            r.out = static_cast<int32_t>(cls);
            rows.push_back(r);
        }
        std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.from < b.from; });
        RemapText text;
        for (const Row& r : rows) text.Range(r.from, r.to, r.out);
        std::wstring path;
        if (FAILED(hr = WriteFile(text, path))) return hr;
        ::BString reclass(L"RECLASS");
        // The builder's failure is the answer: a malformed statement must not pass as done.
        if (FAILED(hr = m_self.BeginFunction1(reclass.Get(), input, nullptr))) return Done(hr);
        m_self.AppendText(path);
        m_self.AppendText(keepUnmapped == VARIANT_TRUE ? L"DATA" : L"NODATA");
        m_self.CloseText();
        m_self.m_state = operand::kStateComplete;
        return S_OK;
    }

    // ---- the lookup's properties, the same for both --------------------------------------
    HRESULT get_HasLookupTable(VARIANT_BOOL* has) {
        if (!has) return E_POINTER;
        *has = m_self.m_lookupField ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_LookupTable(IUnknown** table) {
        if (!table) return E_POINTER;
        *table = nullptr;
        if (!m_self.m_lookupField) return S_OK;
        ComPtr<IField> field;
        HRESULT hr = QueryTo(m_self.m_lookupField.Get(), &field);
        if (FAILED(hr)) return hr;
        *table = field.Detach();
        return S_OK;
    }
    // Records a lookup of `field` of the VAT of `input` (whose text is `inputText`): a text
    // field waits for the evaluation, any other is the item operand "INPUT.FIELD".
    HRESULT RecordLookup(IUnknown* input, IField* field, const std::wstring& inputText) {
        ::BString name(L"Lookup");
        m_self.put_FunctionName(name.Get());
        m_self.m_operandTextFlag = 1;
        m_self.m_lookupFlag = 0;
        LONG vt = 0;
        field->get_VarType(&vt);
        m_self.m_state = operand::kStateOpen;
        if (vt == VT_BSTR) {
            m_self.m_lookupField = ComPtr<IUnknown>(field);
            m_self.m_lookupInput = ComPtr<IUnknown>(input);
            m_self.m_lookupFlag = 1;
            return S_OK;
        }
        BSTR fieldName = nullptr;
        field->get_Name(&fieldName);
        static_cast<String&>(m_self.m_expression) = String(inputText + L"." + (fieldName ? fieldName : L""));
        SysFreeString(fieldName);
        return S_OK;
    }

    HRESULT WriteFile(const RemapText& text, std::wstring& path) {
        std::wstring folder;
        HRESULT hr = m_self.OutputFolder(folder);
        if (FAILED(hr)) return hr;
        if (FAILED(hr = text.Write(folder, Traits::kClsid, path))) return hr;
        m_self.m_remapFiles.Add(path);
        return S_OK;
    }

private:
    // A new object of the owner's class, with the owner's environment when asked.
    HRESULT Helper(bool withEnvironment, ComPtr<Operand>& helper) {
        helper = Owner::template CreateInstanceOf<Operand>(Traits::kClsid);
        if (!helper) return E_FAIL;
        return withEnvironment ? helper->putref_Environment(m_self.m_environment.Get()) : S_OK;
    }
    // A helper that holds only a number: "(n)".
    HRESULT Constant(LONG value, ComPtr<Operand>& helper) {
        HRESULT hr = Helper(false, helper);
        if (FAILED(hr)) return hr;
        std::wstring options;
        GRID_StringAddLong(options, value);
        ::BString none(L""), list(options.c_str());
        return helper->BeginFunction(none.Get(), list.Get());
    }
    HRESULT Run(bool executeDirectly) { return executeDirectly ? m_self.Execute(0) : m_self.Evaluate(); }
    // The statement that read the remap files has run (or failed): they go.
    HRESULT Done(HRESULT hr) {
        if (FAILED(hr) || (m_self.m_state != operand::kStateOpen && m_self.m_state != operand::kStateComplete))
            m_self.m_remapFiles.DeleteAll();
        return hr;
    }

    Owner& m_self;
};

}  // namespace dalk::analysis
