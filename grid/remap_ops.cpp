/*
 * Supplies the parts from which RemapOps builds its reclassifications. An operand's statistics
 * feed the choice of the NoData class and of the sign slice's ranges; the ranges become lines of
 * text, and Write puts them into a fresh file whose path joins the statement's option list. That
 * file has to stay until the statement has run, after which TempFileList deletes it. The remap in
 * force is kept in per-thread state, which NestedRemapScope sets and NestedRemap reads. The
 * remaining helpers match labels and read grid texts and row values.
 */
#include "grid/remap_ops.h"

#include "engine/grid_exp.h"
#include "grid/engine_state.h"
#include "grid/output_files.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/raster.h"
#include "platform/host/statistics.h"
#include "platform/pramlet/geoutil_text.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace dalk::analysis {

namespace {

// "Cannot open the remap file: %1"
inline constexpr LONG kMsgCannotWrite = 10062;

std::string Narrow(const std::wstring& text) { return WideToUtf8(text); }

}  // namespace

// Windows writes the file in text mode, so every line ends with CR-LF; the engine takes both.
std::string RangeLine(double low, double high, int32_t cls) {
    return Narrow(StatementNumber(low)) + " " + Narrow(StatementNumber(high)) + " : " + std::to_string(cls) + "\r\n";
}

std::string ValueLine(int32_t value, int32_t code) {
    return std::to_string(value) + " : " + std::to_string(code) + "\r\n";
}

// The list is emptied whether or not the deletions worked, so a file that could not be removed is
// not tried again.
void TempFileList::DeleteAll() {
    for (const std::wstring& path : m_files) DeleteTempFile(path);
    m_files.clear();
}

HRESULT RemapText::Write(const std::wstring& folder, const GUID& source, std::wstring& path) const {
    path = GEOUTIL_CreateTempNameShort(folder, L"remap", 13);
    if (path.empty()) return E_FAIL;
    // The file is opened in binary mode because the lines already carry CR-LF; text mode on
    // Windows would write a second CR.
    const std::string narrow = Narrow(path);
    // "x": a name another run took meanwhile is not written over.
    std::FILE* file = std::fopen(narrow.c_str(), "wbx");
    if (!file) {
        const std::wstring reason = Utf8ToWide(std::strerror(errno));
        return VUErrorMgr::SetGpmMessageString(E_FAIL, kMsgCannotWrite, source, path + L": " + reason);
    }
    const bool written = std::fwrite(m_text.data(), 1, m_text.size(), file) == m_text.size();
    // The write's error is saved here because fclose may overwrite errno.
    const int error = written ? 0 : errno;
    // fclose stands first so that the file is closed after a failed write too; its own failure
    // also counts, since buffered text may reach the disk only then.
    if (std::fclose(file) != 0 || !written) {
        std::error_code ec;
        std::filesystem::remove(narrow, ec);
        const std::wstring reason = Utf8ToWide(std::strerror(error ? error : errno));
        return VUErrorMgr::SetGpmMessageString(E_FAIL, kMsgCannotWrite, source, path + L": " + reason);
    }
    return S_OK;
}

// Starts two below the truncated minimum and moves under `lowest` if needed: minimum 10 with
// lowest 20 gives 8, minimum 5.7 with lowest 1 gives 3 and then 0. With minimum 40000000 and
// lowest 30000004, the candidate 30000003 rounds up to 30000004 as a float, and the loop steps
// down to 30000002.
bool NoDataClassFor(double minimum, int32_t lowest, int32_t& cls) {
    double c = 0.0;
    if (minimum <= -2147483646.0 || minimum == -2100000000.0) c = kFarNoDataClass;
    else if (minimum > 2147483646.0) c = 0.0;
    else c = std::trunc(minimum) - 2.0;
    if (static_cast<double>(lowest) <= c) c = static_cast<double>(lowest) - 1.0;
    // The engine compares cells with the class as floats: the class must be a float, and the
    // rounding to one must not land on a real class (30000003 would round to 30000004).
    float f = static_cast<float>(c);
    while (static_cast<double>(f) >= static_cast<double>(lowest)) f = std::nextafter(f, -INFINITY);
    // Written as a negation so that NaN, which a NaN minimum carries this far, is refused as well.
    // The upper end needs no test because f is already below `lowest`.
    if (!(static_cast<double>(f) >= -2147483648.0)) return false;
    cls = static_cast<int32_t>(f);
    return true;
}

// Integer input from -5 to 9 gives -5..-1, 0..0 and 1..9. Other input is widened by a tenth of
// each bound's size: -2 to 4 gives -2.2..-1e-12, 0..0 and 1e-12..4.4.
std::vector<SliceRange> SignSliceRanges(double m, double M, bool integer) {
    double t = 1.0, a = 0.0, b = 0.0;
    if (integer) {
        // Bounds that lie on one side of zero are stretched, so both outer ranges keep low <=
        // high: 3 to 9 gives -1..-1 and 1..9.
        if (m > -1) m = -1;
        if (M < 1) M = 1;
    } else {
        t = 1e-12;
        // The floor of 1.1e-11 makes the tenth added below larger than t, so a bound of exactly 0
        // still yields an ordered range.
        a = std::max(1.1e-11, std::fabs(m));
        b = std::max(1.1e-11, std::fabs(M));
    }
    // A positive minimum would turn the first range upside down: it then reaches below -t.
    double low = m - 0.1 * a;
    if (low > -t) low = -2 * t;
    double upper = M + 0.1 * b;
    // A maximum below zero would invert the last range, so it becomes t..2t.
    if (t > upper) upper = 2 * t;
    return {{low, -t, 1}, {0, 0, 0}, {t, upper, 2}};
}

// E_NOTIMPL, from the operand or because it is neither grid nor band, leads on to the raster band;
// any other result is returned as it is.
HRESULT OperandStatistics(IUnknown* operand, double* minimum, double* maximum) {
    if (!operand || !minimum || !maximum) return E_POINTER;
    HRESULT hr = E_NOTIMPL;
    const OperandView view = OperandView::Of(operand);
    if (view.IsGrid()) hr = view.Grid()->get_Statistics(minimum, maximum);
    else if (view.IsBand()) hr = view.Band()->get_Statistics(minimum, maximum);
    if (hr != E_NOTIMPL) return hr;
    // Objects without their own statistics answer through their raster band.
    if (view && view.State() != operand::kStateExecuted && FAILED(hr = view.Evaluate())) return hr;
    ComPtr<IRasterBand> band;
    if (FAILED(hr = QueryTo(operand, &band))) return hr;
    ComPtr<IRasterStatistics> stats;
    // Compared with S_OK, not SUCCEEDED, so that a success code without statistics also leads to
    // computing them; they are then asked for once more.
    if (band->get_Statistics(&stats) != S_OK || !stats) {
        if (FAILED(hr = band->ComputeStatsAndHist())) return hr;
        stats.Reset();
        if (band->get_Statistics(&stats) != S_OK || !stats) return E_FAIL;
    }
    if (FAILED(hr = stats->get_Minimum(minimum))) return hr;
    return stats->get_Maximum(maximum);
}

// A null operand, or one without raster properties, counts as not integer, and the sign slice then
// uses its floating-point ranges.
bool OperandIsInteger(IUnknown* operand) {
    ComPtr<IRasterProps> props;
    VARIANT_BOOL integer = VARIANT_FALSE;
    if (operand && SUCCEEDED(QueryTo(operand, &props)) && props) props->get_IsInteger(&integer);
    return integer == VARIANT_TRUE;
}

void GRID_StringAddString(std::wstring& list, const std::wstring& text) {
    list += L", ";
    list += text;
}
// A null text still adds an empty option, so the options after it keep their positions.
void GRID_StringAddBSTR(std::wstring& list, BSTR text) { GRID_StringAddString(list, text ? text : L""); }
void GRID_StringAddLong(std::wstring& list, LONG value) { GRID_StringAddString(list, std::to_wstring(value)); }

// Each hit is widened over blanks and must then end at a "/" or at the end of the text. For "oak"
// in "oakland / Oak", the hit at 0 runs into "l", the search resumes after the slash, and the hit
// at 10 matches.
bool ContainsWordNoCase(const std::wstring& text, const std::wstring& word) {
    if (text.empty()) return false;
    auto lower = [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); };
    size_t from = 0;
    while (from <= text.size()) {
        const auto hit = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), word.begin(), word.end(),
                                     [&](wchar_t a, wchar_t b) { return lower(a) == lower(b); });
        if (hit == text.end()) return false;
        const size_t at = static_cast<size_t>(hit - text.begin());
        size_t before = at, after = at + word.size();
        while (before > 0 && text[before - 1] == L' ') --before;
        while (after < text.size() && text[after] == L' ') ++after;
        if ((before == 0 || text[before - 1] == L'/') && (after == text.size() || text[after] == L'/')) return true;
        const size_t slash = text.find(L'/', at + word.size());
        if (slash == std::wstring::npos) return false;
        from = slash + 1;
    }
    return false;
}

// Null also when the held object does not offer IRemap.
ComPtr<IRemap> NestedRemap() {
    ComPtr<IRemap> remap;
    IUnknown* held = ThreadRemapState().nestedRemap.Get();
    if (held) QueryTo(held, &remap);
    return remap;
}

NestedRemapScope::NestedRemapScope(IUnknown* remap, bool noData) {
    RemapState& state = ThreadRemapState();
    m_previous = state.nestedRemap;
    m_previousNoData = state.nestedRemapNoData;
    state.nestedRemap = ComPtr<IUnknown>(remap);
    state.nestedRemapNoData = noData;
}

// Puts back what was in force before, so scopes can nest on a thread; they must end there in
// reverse order.
NestedRemapScope::~NestedRemapScope() {
    RemapState& state = ThreadRemapState();
    state.nestedRemap = m_previous;
    state.nestedRemapNoData = m_previousNoData;
}

// The returned BSTR belongs to the caller, so it is copied and freed here.
std::wstring GridText(IGrid* grid) {
    BSTR text = nullptr;
    if (!grid || FAILED(grid->get_ExpressionText(&text))) return {};
    std::wstring result = text ? text : L"";
    SysFreeString(text);
    return result;
}

// A negative index, a failed read or conversion, and a null or empty cell all give false, so a
// missing value is not taken for a number.
bool RowLong(IRow* row, LONG index, int32_t& value) {
    VariantHolder v;
    if (!row || index < 0 || FAILED(row->get_Value(index, v.Address()))) return false;
    if (v.vt == VT_NULL || v.vt == VT_EMPTY) return false;
    return SUCCEEDED(v.ToInt32(&value));
}

// ReclassByTable relies on the false result to skip rows that lack one of their three values.
bool RowDouble(IRow* row, LONG index, double& value) {
    VariantHolder v;
    if (!row || index < 0 || FAILED(row->get_Value(index, v.Address()))) return false;
    if (v.vt == VT_NULL || v.vt == VT_EMPTY) return false;
    return SUCCEEDED(v.ToDouble(&value));
}

}  // namespace dalk::analysis
