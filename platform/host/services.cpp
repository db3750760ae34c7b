// Property set and number formatter.
#include "platform/host/host.h"
#include "platform/host/object.h"

#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <charconv>
#include <cwctype>
#include <utility>
#include <vector>

namespace dalk::host {
using detail::FromBstr;
using detail::Guard;
using detail::Object;

namespace {

// Compares character by character after towupper, so the result follows the current C locale.
// Lengths must match first, which also keeps the index valid for both strings.
bool SameName(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    return true;
}

// Entries sit in a vector in the order they were first added, and lookups scan it from the front.
// SetProperty looks a name up before adding it, so no two entries have names that differ only in
// case.
class PropertySet final : public Object<IPropertySet> {
public:
    HRESULT get_Count(LONG* count) override { if (!count) return E_POINTER; *count = static_cast<LONG>(m_items.size()); return S_OK; }
    HRESULT GetProperty(BSTR name, VARIANT* value) override {
        if (!value) return E_POINTER;
        // Initialised before the lookup, so an unknown name leaves an empty variant. VariantInit
        // frees nothing: whatever the caller's variant held must have been cleared beforehand.
        VariantInit(value);
        auto* item = Find(FromBstr(name));
        if (!item) return E_INVALIDARG;
        return VariantCopy(value, &item->second);
    }
    // The two arrays run in parallel: element i of the names belongs to element i of the values,
    // in stored order.
    HRESULT GetProperties(VARIANT* names, VARIANT* values) override {
        if (!names || !values) return E_POINTER;
        return Guard([&]() -> HRESULT {
            VariantInit(names);
            VariantInit(values);
            auto n = static_cast<ULONG>(m_items.size());
            SAFEARRAY* nameArray = SafeArrayCreateVector(VT_BSTR, 0, n);
            SAFEARRAY* valueArray = SafeArrayCreateVector(VT_VARIANT, 0, n);
            // Either allocation may have failed alone, so the one that succeeded is destroyed;
            // both outputs stay empty.
            if (!nameArray || !valueArray) {
                if (nameArray) SafeArrayDestroy(nameArray);
                if (valueArray) SafeArrayDestroy(valueArray);
                return E_OUTOFMEMORY;
            }
            for (LONG i = 0; i < LONG(n); ++i) {
                BSTR text = SysAllocString(m_items[size_t(i)].first.c_str());
                SafeArrayPutElement(nameArray, &i, text);
                // SafeArrayPutElement stores its own copy of the string, so the local one is freed
                // in each round.
                SysFreeString(text);
                SafeArrayPutElement(valueArray, &i, &m_items[size_t(i)].second);
            }
            // From here the variants own the arrays, and the caller releases them with
            // VariantClear.
            names->vt = VT_ARRAY | VT_BSTR;
            names->parray = nameArray;
            values->vt = VT_ARRAY | VT_VARIANT;
            values->parray = valueArray;
            return S_OK;
        });
    }
    // Tests identity, not contents: two separate sets with the same entries are reported as
    // unequal.
    HRESULT IsEqual(IPropertySet* other, VARIANT_BOOL* equal) override {
        if (!equal) return E_POINTER;
        *equal = other == this ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT SetProperty(BSTR name, VARIANT value) override {
        return Guard([&] {
            std::wstring key = FromBstr(name);
            // Replacing a value keeps the entry's position and the spelling under which the name
            // was first added.
            if (auto* item = Find(key)) item->second = value;
            else m_items.emplace_back(key, VariantHolder(value));
            return S_OK;
        });
    }
    HRESULT RemoveProperty(BSTR name) override {
        std::wstring key = FromBstr(name);
        for (auto it = m_items.begin(); it != m_items.end(); ++it)
            if (SameName(it->first, key)) { m_items.erase(it); return S_OK; }
        return S_FALSE;
    }

private:
    // The pointer leads into the vector, so it holds only until the next entry is added or
    // removed.
    std::pair<std::wstring, VariantHolder>* Find(const std::wstring& name) {
        for (auto& item : m_items)
            if (SameName(item.first, name)) return &item;
        return nullptr;
    }
    std::vector<std::pair<std::wstring, VariantHolder>> m_items;
};

class NumberFormat final : public Object<INumberFormat, INumericFormat> {
public:
    HRESULT ValueToString(double value, BSTR* text) override {
        return Guard([&] {
            char buffer[64];
            // A negative m_places selects the shortest text that reads back as the same double, so
            // 0.1 gives "0.1"; with two places 3.14159 gives "3.14". to_chars ignores the locale,
            // so the decimal point is always a dot.
            std::to_chars_result r = m_places < 0 ? std::to_chars(buffer, buffer + sizeof buffer, value)
                                                  : std::to_chars(buffer, buffer + sizeof buffer, value,
                                                                  std::chars_format::fixed, m_places);
            return detail::ReturnBstr(std::wstring(buffer, r.ptr), text);
        });
    }
    HRESULT StringToValue(BSTR text, double* value) override {
        if (!value) return E_POINTER;
        return Guard([&]() -> HRESULT {
            std::string narrow = detail::ToUtf8(FromBstr(text));
            size_t first = narrow.find_first_not_of(" \t");
            size_t last = narrow.find_last_not_of(" \t");
            if (first == std::string::npos) return DISP_E_TYPEMISMATCH;
            const char* begin = narrow.data() + first;
            const char* end = narrow.data() + last + 1;
            // from_chars accepts neither leading blanks nor a plus sign, so both are skipped
            // first: " +2.5 " is parsed as "2.5".
            if (*begin == '+') ++begin;
            auto r = std::from_chars(begin, end, *value);
            // The whole trimmed text must be used up. "12abc" is refused, although value has
            // already been set to 12 by then.
            return (r.ec == std::errc() && r.ptr == end) ? S_OK : DISP_E_TYPEMISMATCH;
        });
    }
    HRESULT get_RoundingOption(LONG* v) override { return Get(m_rounding, v); }
    HRESULT put_RoundingOption(LONG v) override { m_rounding = v; return S_OK; }
    HRESULT get_RoundingValue(LONG* v) override { return Get(m_places, v); }
    // Shares m_places with put_DecimalPlaces, so the later call of the two wins, and this value
    // too sets the digits ValueToString writes. Here a negative number is kept as given;
    // put_DecimalPlaces turns it into -1.
    HRESULT put_RoundingValue(LONG v) override { m_places = v; return S_OK; }
    HRESULT get_AlignmentOption(LONG* v) override { return Get(m_alignment, v); }
    HRESULT put_AlignmentOption(LONG v) override { m_alignment = v; return S_OK; }
    HRESULT get_AlignmentWidth(LONG* v) override { return Get(m_width, v); }
    HRESULT put_AlignmentWidth(LONG v) override { m_width = v; return S_OK; }
    HRESULT put_DecimalPlaces(LONG v) override { m_places = v < 0 ? -1 : v; return S_OK; }
    HRESULT get_DecimalPlaces(LONG* v) override { return Get(m_places, v); }

private:
    static HRESULT Get(LONG value, LONG* out) { if (!out) return E_POINTER; *out = value; return S_OK; }
    LONG m_places = -1, m_rounding = 0, m_alignment = 0, m_width = 0;
};

class MessageLookup final : public Object<IMessageLookup> {
public:
    HRESULT GetMessageText(LONG number, BSTR* text) override { return LookupMessage(0, number, text); }
    // The type plays no part in the search, which is why GetMessageText can pass 0. An empty
    // catalogue text counts as not found.
    HRESULT LookupMessage(LONG, LONG number, BSTR* text) override {
        if (!text) return E_POINTER;
        *text = nullptr;
        return Guard([&]() -> HRESULT {
            std::wstring found = MessageText(number);
            if (found.empty()) return S_FALSE;
            return detail::ReturnBstr(found, text);
        });
    }
    HRESULT ReportMessage(LONG type, LONG number, BSTR text, IUnknown*) override {
        return Guard([&] {
            // Types between the named levels fall to the lower one: 75 is posted as a warning. The
            // severity goes only into the posted message; the method itself returns S_OK after
            // posting an error too.
            HRESULT hr = type >= 100 ? E_FAIL : type >= 50 ? HRESULT(1) : S_OK;
            std::vector<std::wstring> args;
            // The text becomes the message's single argument; a null text posts the message
            // without arguments.
            if (text) args.push_back(FromBstr(text));
            PostNumberedMessage(hr, number, CLSID_MessageLookup, std::move(args));
            return S_OK;
        });
    }
};

}  // namespace

HRESULT CreateMessageLookupObject(REFIID riid, void** ppv) { return detail::CreateAs<MessageLookup>(riid, ppv); }

HRESULT CreatePropertySetObject(REFIID riid, void** ppv) { return detail::CreateAs<PropertySet>(riid, ppv); }
HRESULT CreateNumberFormatObject(REFIID riid, void** ppv) { return detail::CreateAs<NumberFormat>(riid, ppv); }

// Gives C++ callers the same object as the registered class, without going through the class
// registry.
ComPtr<IPropertySet> CreatePropertySet() {
    ComPtr<IPropertySet> p;
    CreatePropertySetObject(uuidof<IPropertySet>(), p.AsVoid());
    return p;
}

}  // namespace dalk::host
