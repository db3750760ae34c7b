// Class information of a class file or a VALUE/LABEL table.
#include "platform/host/class_info.h"

#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/object.h"
#include "platform/host/table/table.h"
#include "platform/tolvek/bstring.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <set>

namespace dalk::host {
namespace {

using detail::Guard;
using detail::Object;
using detail::ReturnBstr;

// One object answers for every kind of class list and only reads m_data once built. It implements
// all six interfaces, but FindInterface hands out an optional one only when its bit is in
// m_interfaces, so a caller can tell the kind from what QueryInterface grants.
class ClassInfo final : public Object<IRasterColorizerClassInfo, IUniqueValueClassInfo, IValueModeClassInfo,
                                      IClassifiedClassInfo, ILabelledUniqueValues, ILabelledClasses> {
public:
    explicit ClassInfo(ClassInfoData data) : m_data(std::move(data)), m_interfaces(InterfacesOf(m_data)) {}

    HRESULT get_ClassCount(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(m_data.classes.size());
        return S_OK;
    }
    HRESULT get_HasValues(VARIANT_BOOL* hasValues) override {
        if (!hasValues) return E_POINTER;
        *hasValues = m_data.hasValues ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_ValueCount(LONG index, LONG* count) override {
        if (!count) return E_POINTER;
        if (!InRange(index)) return E_INVALIDARG;
        *count = static_cast<LONG>(At(index).values.size());
        return S_OK;
    }
    HRESULT get_Value(LONG index, LONG which, double* value) override {
        if (!value) return E_POINTER;
        // The bound is that of the class itself: a number class read from a file has one value, a
        // break two (0 is the low, 1 the high) and a text class none, so any which fails there.
        if (!InRange(index) || which < 0 || size_t(which) >= At(index).values.size()) return E_INVALIDARG;
        *value = At(index).values[size_t(which)];
        return S_OK;
    }
    HRESULT get_TextValue(LONG index, BSTR* text) override {
        if (!InRange(index)) return text ? E_INVALIDARG : E_POINTER;
        return Guard([&] { return ReturnBstr(At(index).text, text); });
    }
    HRESULT get_ValueField(BSTR* field) override { return Guard([&] { return ReturnBstr(m_data.field, field); }); }
    HRESULT get_UniqueValueField(BSTR* field) override { return get_ValueField(field); }
    HRESULT get_IsStretched(VARIANT_BOOL* stretched) override {
        if (!stretched) return E_POINTER;
        *stretched = m_data.kind == ClassInfoData::Kind::Stretched ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_BreakCount(LONG* count) override { return get_ClassCount(count); }
    HRESULT get_ClassifiedLabel(LONG index, BSTR* label) override { return Label(index, label); }
    HRESULT get_HeadingCount(LONG* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT get_HeadingLabel(LONG heading, LONG index, BSTR* label) override {
        if (heading != 0) return label ? E_INVALIDARG : E_POINTER;
        return Label(index, label);
    }
    HRESULT get_ClassLabel(LONG index, BSTR* label) override { return Label(index, label); }

protected:
    void* FindInterface(REFIID riid) override {
        using D = ClassInfoData;
        const std::pair<unsigned, void*> optional[] = {
            {D::kUnique, riid == uuidof<IUniqueValueClassInfo>() ? As<IUniqueValueClassInfo, IUniqueValueClassInfo>() : nullptr},
            {D::kValueMode, riid == uuidof<IValueModeClassInfo>() ? As<IValueModeClassInfo, IValueModeClassInfo>() : nullptr},
            {D::kClassified, riid == uuidof<IClassifiedClassInfo>() ? As<IClassifiedClassInfo, IClassifiedClassInfo>() : nullptr},
            {D::kLabelledUnique, riid == uuidof<ILabelledUniqueValues>() ? As<ILabelledUniqueValues, ILabelledUniqueValues>() : nullptr},
            {D::kLabelledClasses, riid == uuidof<ILabelledClasses>() ? As<ILabelledClasses, ILabelledClasses>() : nullptr},
        };
        // A match with its bit off answers null at once: a UNIQUE list with the default interfaces
        // refuses IClassifiedClassInfo although the class implements it.
        for (const auto& [bit, found] : optional)
            if (found) return (m_interfaces & bit) ? found : nullptr;
        // Not subject to any bit. IUnknown goes through the same base as the main interface, so
        // both requests give one address, which COM needs to compare identities.
        if (riid == uuidof<IRasterColorizerClassInfo>() || riid == uuidof<IUnknown>())
            return As<IRasterColorizerClassInfo, IRasterColorizerClassInfo>();
        return nullptr;
    }

private:
    bool InRange(LONG index) const { return index >= 0 && size_t(index) < m_data.classes.size(); }
    const ClassInfoData::Class& At(LONG index) const { return m_data.classes[size_t(index)]; }
    HRESULT Label(LONG index, BSTR* label) {
        if (!InRange(index)) return label ? E_INVALIDARG : E_POINTER;
        return Guard([&] { return ReturnBstr(At(index).label, label); });
    }

    // Must stay declared before m_interfaces: the constructor moves data in here and then derives
    // the interfaces from this member, and members are built in declaration order.
    ClassInfoData m_data;
    unsigned m_interfaces;
};

std::string_view Trim(std::string_view text) {
    // A fixed set of ASCII characters, independent of the locale. Dropping the carriage return
    // lets files with CRLF line ends parse like the others.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// The first word of `line`, and the rest of it trimmed.
std::string_view Word(std::string_view& line) {
    // For "10 20 low area" the answer is "10" and line keeps "20 low area". Once line is used up
    // the answer is empty, which callers read as a missing word.
    line = Trim(line);
    size_t end = 0;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    const std::string_view word = line.substr(0, end);
    line = Trim(line.substr(end));
    return word;
}

// A finite number written whole in `word` (locale-free).
bool Number(std::string_view word, double& value) {
    if (word.empty()) return false;
    // std::from_chars takes a minus sign but no plus, so a leading plus is dropped first.
    if (word.front() == '+') word.remove_prefix(1);
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The end test refuses 12abc, and isfinite refuses inf and nan, which from_chars reads as
    // numbers. value may be changed even when the answer is false.
    return error == std::errc() && end == word.data() + word.size() && std::isfinite(value);
}

bool Fits32(double value) {
    // Only the whole part counts, so a break at 2147483647.5 passes and 2147483648 does not.
    const double whole = std::trunc(value);
    return whole >= -2147483648.0 && whole <= 2147483647.0;
}

std::string Upper(std::string_view text) {
    std::string upper(text);
    // Bytes outside a to z pass unchanged, which keeps UTF-8 sequences intact; accented letters
    // therefore still differ by case.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return upper;
}

std::wstring NumberText(double value) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::wstring(text, end) : std::wstring();
}

}  // namespace

unsigned InterfacesOf(const ClassInfoData& data) {
    // Bits set by the caller count as they are unless kKindDefault is among them; then the kind
    // alone decides and the other bits are ignored.
    if (!(data.interfaces & ClassInfoData::kKindDefault)) return data.interfaces;
    switch (data.kind) {
        case ClassInfoData::Kind::Unique: return ClassInfoData::kUnique | ClassInfoData::kLabelledUnique;
        case ClassInfoData::Kind::Classified: return ClassInfoData::kClassified | ClassInfoData::kLabelledClasses;
        case ClassInfoData::Kind::Stretched: return ClassInfoData::kValueMode;
    }
    return 0;
}

ComPtr<IRasterColorizerClassInfo> CreateClassInfo(ClassInfoData data) {
    ComPtr<IRasterColorizerClassInfo> info;
    try {
        info = ComPtr<IRasterColorizerClassInfo>::Attach(new ClassInfo(std::move(data)));
    } catch (...) {
        return {};
    }
    return info;
}

// Goes through the text once, line by line: the first line that is neither blank nor a comment
// sets the kind, and each later one adds a class checked against those before it. The first bad
// line ends the parse.
HRESULT ParseClassFile(const std::string& text, ClassInfoData& data, std::string& error) {
    data = {};
    error.clear();
    const auto fail = [&](size_t line, const std::string& why) {
        error = line ? "line " + std::to_string(line) + ": " + why : why;
        data = {};
        return E_INVALIDARG;
    };
    if (text.size() > kClassFileMaxBytes) return fail(0, "the file is larger than " + std::to_string(kClassFileMaxBytes) + " bytes");
    if (text.find('\0') != std::string::npos) return fail(0, "the file is no text");
    bool kindRead = false, texts = false;
    std::set<double> uniques;
    std::set<std::string> textValues;
    size_t number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        // Blank and comment lines count too, so the number in a message matches what an editor
        // shows.
        ++number;
        if (line.size() > kClassFileMaxLine)
            return fail(number, "the line is longer than " + std::to_string(kClassFileMaxLine) + " characters");
        line = Trim(line);
        // A # opens a comment only at the start of a line; further on it is part of a label.
        if (line.empty() || line.front() == '#') continue;
        if (!kindRead) {
            const std::string kind = Upper(Word(line));
            const std::string_view field = Word(line);
            // UNIQUE LANDUSE gives the kind and the field; a third word is left in line and fails
            // here.
            if (!line.empty()) return fail(number, "a kind takes at most a field name");
            if (kind == "UNIQUE") data.kind = ClassInfoData::Kind::Unique;
            else if (kind == "CLASSIFIED") data.kind = ClassInfoData::Kind::Classified;
            else if (kind == "STRETCHED") data.kind = ClassInfoData::Kind::Stretched;
            else return fail(number, "the first line names the kind: UNIQUE, CLASSIFIED or STRETCHED");
            if (data.kind == ClassInfoData::Kind::Stretched && !field.empty())
                return fail(number, "STRETCHED takes no field");
            data.field = Utf8ToWide(field);
            data.hasValues = data.kind == ClassInfoData::Kind::Classified;
            kindRead = true;
            continue;
        }
        if (data.kind == ClassInfoData::Kind::Stretched) return fail(number, "STRETCHED holds no classes");
        if (data.classes.size() >= kClassFileMaxClasses)
            return fail(number, "more than " + std::to_string(kClassFileMaxClasses) + " classes");
        ClassInfoData::Class entry;
        const std::string_view first = Word(line);
        double value = 0;
        if (data.kind == ClassInfoData::Kind::Unique) {
            const bool isNumber = Number(first, value);
            // The first class decides for the whole list. After a first value of 10, texts is
            // false; a later "forest" has isNumber false as well, and the equality below is the
            // mismatch.
            if (data.classes.empty()) texts = !isNumber;
            if (texts == isNumber) return fail(number, "unique values are all numbers or all texts");
            if (isNumber) {
                if (!Fits32(value)) return fail(number, "the value is past 32 bits");
                // The set compares numbers, so 1 and 1.0 are the same value.
                if (!uniques.insert(value).second) return fail(number, "the value is listed twice");
                entry.values = {value};
                entry.label = line.empty() ? NumberText(value) : Utf8ToWide(line);
            } else {
                // Case is ignored for duplicates alone; the entry keeps the spelling of the file.
                // The value is one word, and what follows it is the label.
                if (!textValues.insert(Upper(first)).second) return fail(number, "the value is listed twice");
                entry.text = Utf8ToWide(first);
                entry.label = line.empty() ? entry.text : Utf8ToWide(line);
            }
        } else {
            double high = 0;
            if (!Number(first, value) || !Number(Word(line), high)) return fail(number, "a break is LOW HIGH [LABEL]");
            if (value > high) return fail(number, "the break's low is above its high");
            if (!Fits32(value) || !Fits32(high)) return fail(number, "the break is past 32 bits");
            // Breaks may touch but not overlap: after 0 10, a low of 10 is accepted and 9 is not.
            // This also forces ascending order, so checking the last class is enough.
            if (!data.classes.empty() && value < data.classes.back().values[1])
                return fail(number, "the breaks overlap or are out of order");
            entry.values = {value, high};
            entry.label = line.empty() ? NumberText(value) + L" - " + NumberText(high) : Utf8ToWide(line);
        }
        data.classes.push_back(std::move(entry));
    }
    if (!kindRead) return fail(0, "the file names no kind");
    if (data.kind == ClassInfoData::Kind::Unique) data.hasValues = !texts;
    if (data.kind != ClassInfoData::Kind::Stretched && data.classes.empty()) return fail(0, "the file holds no classes");
    return S_OK;
}

HRESULT ReadClassFile(const std::string& path, ComPtr<IRasterColorizerClassInfo>& info, std::string& error) {
    info = nullptr;
    return Guard([&]() -> HRESULT {
        // Binary mode keeps the bytes untranslated, so the size found by seeking is the number
        // that read delivers.
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            error = "cannot open " + path;
            return E_FAIL;
        }
        file.seekg(0, std::ios::end);
        const std::streamoff size = file.tellg();
        // The size is checked before the buffer is allocated; tellg answers -1 when it fails.
        if (size < 0 || size_t(size) > kClassFileMaxBytes) {
            error = size < 0 ? "cannot read " + path : "the file is larger than " + std::to_string(kClassFileMaxBytes) + " bytes";
            return size < 0 ? E_FAIL : E_INVALIDARG;
        }
        file.seekg(0);
        std::string text(size_t(size), '\0');
        if (!file.read(text.data(), size)) {
            error = "cannot read " + path;
            return E_FAIL;
        }
        ClassInfoData data;
        HRESULT hr = ParseClassFile(text, data, error);
        if (FAILED(hr)) return hr;
        info = CreateClassInfo(std::move(data));
        return info ? S_OK : E_OUTOFMEMORY;
    });
}

HRESULT ClassInfoFromTable(ITable* table, ComPtr<IRasterColorizerClassInfo>& info, std::string& error) {
    info = nullptr;
    if (!table) return E_POINTER;
    return Guard([&]() -> HRESULT {
        // FindField's result is not looked at; an index still negative afterwards means the field
        // is absent.
        LONG value = -1, label = -1;
        table->FindField(BString(L"VALUE"), &value);
        table->FindField(BString(L"LABEL"), &label);
        if (value < 0 || label < 0) {
            error = value < 0 ? "the table has no field VALUE" : "the table has no field LABEL";
            return E_INVALIDARG;
        }
        ComPtr<ICursor> cursor;
        HRESULT hr = table->Search(nullptr, VARIANT_TRUE, cursor.GetAddressOf());
        if (FAILED(hr) || !cursor) return FAILED(hr) ? hr : E_FAIL;
        // Ordered by value, so the classes come out ascending whatever the row order.
        std::map<double, std::wstring> labels;
        for (;;) {
            ComPtr<IRow> row;
            if (FAILED(hr = cursor->NextRow(row.GetAddressOf()))) return hr;
            if (hr != S_OK || !row) break;
            // Counts distinct values. With the map full, one more row fails the call before its
            // value is read.
            if (labels.size() >= kClassFileMaxClasses) {
                error = "more than " + std::to_string(kClassFileMaxClasses) + " classes";
                return E_INVALIDARG;
            }
            VariantHolder code, text;
            // Rows without a readable VALUE are passed over, whereas one that reads as 3.5 or as
            // no number fails the whole table.
            if (FAILED(row->get_Value(value, &code)) || code.vt == VT_NULL || code.vt == VT_EMPTY) continue;
            double number = 0;
            if (FAILED(code.ToDouble(&number)) || !std::isfinite(number) || number != std::trunc(number) ||
                !Fits32(number)) {
                error = "a VALUE is no whole 32-bit number";
                return E_INVALIDARG;
            }
            // A label that is null or no string becomes empty, and the class is still kept.
            row->get_Value(label, &text);
            // emplace keeps the first label of a repeated value: rows 5 Water and 5 Lake give
            // Water. A class file rejects such a repeat.
            labels.emplace(number, text.vt == VT_BSTR && text.bstrVal ? std::wstring(text.bstrVal) : std::wstring());
        }
        if (labels.empty()) {
            error = "the table holds no VALUE";
            return E_INVALIDARG;
        }
        ClassInfoData data;
        data.kind = ClassInfoData::Kind::Unique;
        data.hasValues = true;
        for (const auto& [v, text] : labels) data.classes.push_back({{v}, {}, text});
        info = CreateClassInfo(std::move(data));
        return info ? S_OK : E_OUTOFMEMORY;
    });
}

}  // namespace dalk::host
