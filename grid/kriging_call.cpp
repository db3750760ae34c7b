/*
 * Carries one kriging request into krigeCC and turns the answer into an HRESULT. RunKriging maps
 * the semivariogram type to a model and drift order, fills a parameter record from the caller's
 * object and makes the call. A negative code goes through PostKrigingFailure to pick a message;
 * otherwise the record returns to the object through the reverse mapping. ParseRadiusText stands
 * outside that path: its result has to be in the call's radius before RunKriging starts.
 */
#include "grid/kriging_call.h"

#include "grid/legacy_guard.h"
#include "grid/statement_traits.h"
#include "platform/com/utf16.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/pramlet/pramlet.h"

#include <charconv>

namespace dalk::analysis {
namespace {

// The number at the start of the text after blanks, as wcstod reads it but free of the
// locale; 0 when there is none ("#").
double LeadingNumber(std::wstring_view text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == L' ' || text[at] == L'\t')) ++at;
    // std::from_chars accepts a minus sign but no plus, so a plus is stepped over here.
    if (at < text.size() && text[at] == L'+') ++at;
    std::string narrow;
    // The copy stops at the first non-ASCII character, so the cast to char never loses bits.
    for (; at < text.size() && text[at] < 0x80; ++at) narrow.push_back(static_cast<char>(text[at]));
    double value = 0.0;
    // Parsing ends at the first character that cannot continue the number, so "12, 5" gives 12. A
    // number out of double's range also ends as 0.
    const auto result = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
    return result.ec == std::errc() ? value : 0.0;
}

struct ModelRow {
    LONG type;
    int32_t model, order;
};
// Types 6, 7 and 8 share model 5 and differ only in order, so the way back needs both values:
// model 5 with order 1 is type 7. Each pair must stay unique, as both lookups take the first
// match.
constexpr ModelRow kModels[] = {{2, 1, 0}, {3, 2, 0}, {4, 3, 0}, {5, 4, 0}, {6, 5, 0}, {7, 5, 1}, {8, 5, 2}};

}  // namespace

KrigingRadius ParseRadiusText(std::wstring_view text) {
    KrigingRadius radius;
    const size_t comma = text.find(L',');
    // An empty keyword gives the default radius, as an unknown one does below.
    if (comma == 0) return radius;
    const std::wstring_view keyword = text.substr(0, comma);
    if (keyword == L"SAMPLE") radius.kind = 1;
    else if (keyword != L"RADIUS") return radius;
    if (comma == std::wstring_view::npos) return radius;
    // For "SAMPLE, 12, 300" the rest is " 12, 300" with its comma at 3, which gives kind 1 and the
    // values 12 and 300.
    const std::wstring_view rest = text.substr(comma + 1);
    const size_t next = rest.find(L',');
    // An empty first number ends the parse: "SAMPLE,,300" keeps kind 1 and leaves both values 0,
    // the 300 unread.
    if (next == 0) return radius;
    radius.values[0] = LeadingNumber(rest.substr(0, next));
    if (next != std::wstring_view::npos) radius.values[1] = LeadingNumber(rest.substr(next + 1));
    return radius;
}

// On false neither output is written, so callers set them beforehand.
bool ModelOfType(LONG type, int32_t& model, int32_t& order) {
    for (const ModelRow& row : kModels)
        if (row.type == type) {
            model = row.model;
            order = row.order;
            return true;
        }
    return false;
}

LONG TypeOfModel(int32_t model, int32_t order) {
    for (const ModelRow& row : kModels)
        if (row.model == model && row.order == order) return row.type;
    return 0;
}

HRESULT PostKrigingFailure(int32_t code, const CLSID& clsid, const std::wstring& points, const std::wstring& output) {
    struct Row {
        int32_t code;
        LONG message;
        const std::wstring* name;
    };
    // A null name marks a message without a text argument; the others point at the caller's
    // strings, which outlive this local table.
    const Row rows[] = {{-1, 10050, nullptr}, {-2, 10211, &points}, {-3, 10029, &output}, {-4, 10244, nullptr},
                        {-5, 10005, nullptr}, {-6, 10241, nullptr}, {-7, 10079, nullptr}, {-8, 10296, &output},
                        {-9, 10123, &points}, {-10, 10098, &points}, {-11, 10324, &points}, {-99, 10017, nullptr}};
    for (const Row& row : rows) {
        if (row.code != code) continue;
        if (row.name) return VUErrorMgr::SetGpmMessageString(kStateMessageResult, row.message, clsid, *row.name);
        return VUErrorMgr::SetGpmMessage(kStateMessageResult, row.message, clsid);
    }
    return E_FAIL;
}

HRESULT RunKriging(const KrigingCall& call, ISemivariogram* semivariogram) {
    int32_t model = 0, order = 0;
    if (!ModelOfType(call.type, model, order)) return E_INVALIDARG;
    // Model -1 stands until the object supplies a full set of parameters, so a record passed for
    // its distance alone still carries -1.
    SemivariogramParams record{-1, 0, 0.0, 0.0, 0.0, call.cellSize};
    bool passed = false;
    if (semivariogram) {
        LONG given = 0;
        semivariogram->get_VariogramType(&given);
        double first = 0, second = 0, third = 0, distance = 0;
        // The values go into locals first, so a failed read of the second or third leaves no
        // half-filled record.
        if (given == call.type && semivariogram->get_First(&first) == S_OK &&
            semivariogram->get_Second(&second) == S_OK && semivariogram->get_Third(&third) == S_OK) {
            record.model = model;
            record.first = first;
            record.second = second;
            record.third = third;
            passed = true;
        }
        if (semivariogram->get_Distance(&distance) == S_OK) {
            record.distance = distance;
            passed = true;
        }
    }
    const std::string points = WideToUtf8(call.points), second = WideToUtf8(call.second);
    const std::string output = WideToUtf8(call.output), variance = WideToUtf8(call.variance);
    const std::string field = WideToUtf8(call.field);
    int32_t code = 0;
    // The lambda itself reports S_OK and hands the routine's code out by capture, which keeps a
    // failure of the guarded call apart from a negative krigeCC code.
    HRESULT hr = GuardLegacyCall(call.clsid, [&] {
        code = krigeCC(points.c_str(), second.c_str(), output.c_str(), variance.c_str(), "", field.c_str(), 2, model,
                       order, call.radius.kind, call.radius.values, call.cellSize, call.extent, "",
                       passed ? &record : nullptr);
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    if (code < 0) return PostKrigingFailure(code, call.clsid, call.points, call.output);
    // Nothing to write back when the routine had no record: the object keeps its values.
    if (semivariogram && passed) {
        // The model comes from the record after the call but the order from the requested type:
        // model 5 with order 2 is written back as type 8. A failure here leaves the distance
        // unwritten.
        hr = semivariogram->DefineVariogram(TypeOfModel(record.model, order), record.first, record.second,
                                            record.third);
        if (FAILED(hr) || FAILED(hr = semivariogram->put_Distance(record.distance))) return hr;
    }
    return S_OK;
}

}  // namespace dalk::analysis
