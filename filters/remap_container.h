// The shared frame of NumberRemap and StringRemap: a COM class that owns one remap engine
// (filters/remap.h), passes IRemap and IRemapPrivate through to it and leaves IClone and
// its typed interface to the derived class. Only the two remap classes use it.
#pragma once

#include "filters/remap.h"
#include "platform/host/table/table.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"

#include <memory>
#include <new>

namespace dalk {

// Which IRemapPrivate operations a container answers with E_NOTIMPL.
struct RemapContainerTraits {
    // A cleared flag makes the matching wrapper answer E_NOTIMPL before it looks at the engine.
    // The defaults let everything through, so a derived class names only what it switches off.
    bool putKeyTo = true;
    bool putRangeTo = true;
    bool variantArrays = true;
};

// The container keeps no list of its own: the forwarding methods and the derived class all work on
// the same m_engine, so a change made through one interface shows through the others. Typed has to
// be a COM interface, because it is both a base class and the identity asked for in
// NonDelegatingQueryInterface and CloneAs.
template <class Typed>
class RemapContainer : public Unknown, public IClone, public IRemap, public Typed, public IRemapPrivate {
public:
    // The engine gets the controlling unknown as its outer object, so reference counting on its
    // interfaces goes to the outermost object. Its lifetime still follows m_engine, not a count.
    RemapContainer(IUnknown* outer, int16_t mode, RemapContainerTraits traits) : Unknown(outer), m_traits(traits) {
        m_engine = std::make_unique<Remap>(GetControllingUnknown(), mode);
    }

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // Each base interface has its own IUnknown part, so the cast has to name the interface
        // asked for; a pointer to another base would carry the wrong method table. The answers are
        // the container's own interfaces, so callers get the wrappers with their trait checks, not
        // the engine.
        if (riid == uuidof<IRemap>()) return AnswerInterface(static_cast<IRemap*>(this), ppv);
        if (riid == uuidof<IClone>()) return AnswerInterface(static_cast<IClone*>(this), ppv);
        if (riid == uuidof<Typed>()) return AnswerInterface(static_cast<Typed*>(this), ppv);
        if (riid == uuidof<IRemapPrivate>()) return AnswerInterface(static_cast<IRemapPrivate*>(this), ppv);
        // Whatever is not listed above, IUnknown included, is left to the base class.
        return Unknown::NonDelegatingQueryInterface(riid, ppv);
    }

// The body of a forwarding method. It turns C++ exceptions into result codes, since none may cross
// a COM boundary. Every path through it returns, so extra checks such as the trait tests have to
// stand before it.
#define DALK_REMAP_FORWARD(call)        \
    if (!m_engine) return E_FAIL;       \
    try {                               \
        return m_engine->call;          \
    } catch (const std::bad_alloc&) {   \
        return E_OUTOFMEMORY;           \
    } catch (...) {                     \
        return E_FAIL;                  \
    }

    // IRemap
    HRESULT get_Count(LONG* count) override { DALK_REMAP_FORWARD(get_Count(count)) }
    HRESULT put_NoDataValue(LONG value) override { DALK_REMAP_FORWARD(put_NoDataValue(value)) }
    HRESULT QueryEntry(LONG index, BSTR* from, BSTR* to) override { DALK_REMAP_FORWARD(QueryEntry(index, from, to)) }
    HRESULT get_NoDataValue(VARIANT_BOOL* isSet, LONG* value) override {
        DALK_REMAP_FORWARD(get_NoDataValue(isSet, value))
    }
    HRESULT Validate(VARIANT_BOOL* valid, BSTR* message) override { DALK_REMAP_FORWARD(Validate(valid, message)) }
    HRESULT DeleteEntry(LONG index) override { DALK_REMAP_FORWARD(DeleteEntry(index)) }
    HRESULT Clear() override { DALK_REMAP_FORWARD(Clear()) }
    HRESULT LoadFromTable(ITable* table) override { DALK_REMAP_FORWARD(LoadFromTable(table)) }
    HRESULT SaveAs(BSTR path) override { DALK_REMAP_FORWARD(SaveAs(path)) }
    HRESULT SaveToTempTable(ITable** table) override { DALK_REMAP_FORWARD(SaveToTempTable(table)) }
    HRESULT get_LowestOutput(LONG* lowest) override { DALK_REMAP_FORWARD(get_LowestOutput(lowest)) }
    HRESULT get_HasNoDataOutput(VARIANT_BOOL* hasNoData) override { DALK_REMAP_FORWARD(get_HasNoDataOutput(hasNoData)) }

    // IRemapPrivate
    HRESULT PutEntryRange(LONG index, double low, double high) override {
        DALK_REMAP_FORWARD(PutEntryRange(index, low, high))
    }
    HRESULT PutEntryFrom(LONG index, BSTR text) override { DALK_REMAP_FORWARD(PutEntryFrom(index, text)) }
    HRESULT PutEntryTo(LONG index, BSTR text) override { DALK_REMAP_FORWARD(PutEntryTo(index, text)) }
    HRESULT PutRangeTo(double low, double high, BSTR text) override {
        // Tested ahead of the forwarding, so a switched-off operation gives E_NOTIMPL whatever its
        // arguments are.
        if (!m_traits.putRangeTo) return E_NOTIMPL;
        DALK_REMAP_FORWARD(PutRangeTo(low, high, text))
    }
    HRESULT PutKeyTo(BSTR key, BSTR text) override {
        if (!m_traits.putKeyTo) return E_NOTIMPL;
        DALK_REMAP_FORWARD(PutKeyTo(key, text))
    }
    HRESULT ResetNoDataValue() override { DALK_REMAP_FORWARD(ResetNoDataValue()) }
    HRESULT Reserved() override { return E_NOTIMPL; }
    HRESULT GetOutputRange(LONG* minOut, LONG* maxOut) override { DALK_REMAP_FORWARD(GetOutputRange(minOut, maxOut)) }
    HRESULT PutVariantArrays(VARIANT first, VARIANT second) override {
        if (!m_traits.variantArrays) return E_NOTIMPL;
        DALK_REMAP_FORWARD(PutVariantArrays(first, second))
    }
    HRESULT GetVariantArrays(VARIANT* first, VARIANT* second) override {
        if (!m_traits.variantArrays) return E_NOTIMPL;
        DALK_REMAP_FORWARD(GetVariantArrays(first, second))
    }
    HRESULT GetTableFields(IFields** numericFields, IFields** stringFields) override {
        DALK_REMAP_FORWARD(GetTableFields(numericFields, stringFields))
    }
    HRESULT putref_FieldNameMap(IFields* aliasFields) override { DALK_REMAP_FORWARD(putref_FieldNameMap(aliasFields)) }
    HRESULT WriteToTable(ITable* table) override { DALK_REMAP_FORWARD(WriteToTable(table)) }
    HRESULT put_Precision(LONG digits) override { DALK_REMAP_FORWARD(put_Precision(digits)) }
    HRESULT get_Precision(LONG* digits) override { DALK_REMAP_FORWARD(get_Precision(digits)) }
    HRESULT put_LowestInput(double lowestInput) override { DALK_REMAP_FORWARD(put_LowestInput(lowestInput)) }

#undef DALK_REMAP_FORWARD

    HRESULT IsIdentical(IClone*, VARIANT_BOOL*) override { return E_NOTIMPL; }

protected:
    // The other remap of IClone::Assign and IClone::IsEqual, read through its interfaces.
    struct OtherRemap {
        // Owning references, which keep the other remap alive for as long as this struct is in
        // use.
        ComPtr<Typed> typed;
        ComPtr<IRemap> remap;
        LONG count = 0;
        VARIANT_BOOL noDataSet = VARIANT_FALSE;
        LONG noDataValue = 0;
    };
    // False when the object is no remap of this class's kind.
    static bool ReadOtherRemap(IClone* object, OtherRemap& other) {
        // The typed interface proves the kind, so a string remap handed to a number remap already
        // fails here; IRemap then gives the count and the NoData state. The object itself must not
        // be null.
        if (FAILED(object->QueryInterface(uuidof<Typed>(), other.typed.AsVoid())) || !other.typed ||
            FAILED(object->QueryInterface(uuidof<IRemap>(), other.remap.AsVoid())) || !other.remap)
            return false;
        other.remap->get_Count(&other.count);
        // A failed query counts as having no NoData value set.
        if (FAILED(other.remap->get_NoDataValue(&other.noDataSet, &other.noDataValue))) other.noDataSet = VARIANT_FALSE;
        return true;
    }
    // The same entry count and NoData output state as this remap.
    bool SameCountAndNoData(const OtherRemap& other) {
        LONG count = 0, noDataValue = 0;
        VARIANT_BOOL noDataSet = VARIANT_FALSE;
        get_Count(&count);
        get_NoDataValue(&noDataSet, &noDataValue);
        // The number is compared even when neither side has a NoData value set. Three entries with
        // NoData 5 differ from three entries with NoData 6; the entries themselves are left to the
        // caller.
        return count == other.count && noDataSet == other.noDataSet && noDataValue == other.noDataValue;
    }

    // IClone::Clone of both classes: a new object of the class by CLSID, assigned from this.
    HRESULT CloneAs(const CLSID& clsid, IClone** copy) {
        if (!copy) return E_POINTER;
        *copy = nullptr;
        ComPtr<Typed> typed;
        // Creating by CLSID gives a complete object of the derived class, with its own engine,
        // which this template could not construct itself.
        if (FAILED(YbCreateInstance(clsid, nullptr, 23, uuidof<Typed>(), typed.AsVoid())) || !typed) return E_FAIL;
        ComPtr<IClone> clone;
        if (FAILED(typed.As(clone)) || !clone) return E_FAIL;
        // The copying is the derived class's Assign, run on the new object with this one as its
        // source. If it fails, the ComPtr releases the half-filled object and *copy stays null.
        HRESULT hr = clone->Assign(static_cast<IClone*>(this));
        if (FAILED(hr)) return hr;
        *copy = clone.Detach();
        return S_OK;
    }

    // The field index of a table load's named field: -1 when it is not there.
    static LONG FindTableField(ITable* table, const wchar_t* name) {
        // A failed search and an unknown name both end as -1, so callers need a single test.
        LONG index = -1;
        BString text(name);
        if (FAILED(table->FindField(text, &index))) index = -1;
        return index;
    }
    // An optional field argument: absent, or the index of the field it names (10085 when
    // there is none); answers false after reporting.
    static bool FindOptionalField(ITable* table, const VARIANT& argument, LONG* index, HRESULT* failure) {
        *index = -1;
        // True with -1 means no field was asked for, true with 0 or more is the field found, and
        // false means a field was named but is not in the table. Only in that last case is
        // *failure written.
        if (GEOUTIL_IsVariantNothing(argument)) return true;
        VariantHolder text;
        String name;
        // A null BSTR stands for the empty string. Other types are converted, so the number 5
        // looks for a field called "5"; a value that cannot be converted leaves the name empty.
        if (argument.vt == VT_BSTR) name = String(argument.bstrVal ? argument.bstrVal : L"");
        else if (SUCCEEDED(VariantChangeType(&text, &argument, 0, VT_BSTR))) name = String(text.bstrVal ? text.bstrVal : L"");
        *index = FindTableField(table, name.c_str());
        if (*index >= 0) return true;
        *failure = Remap::ReportMessageText(10085, name.str());
        return false;
    }

    // Reports a message with the class's own CLSID as source.
    HRESULT ReportOwnMessage(LONG number, const CLSID& clsid, const std::wstring& text = {}) {
        // Empty text selects the form of the message that has no text argument.
        return text.empty() ? VUErrorMgr::SetGpmMessage(kRemapMessageResult, number, clsid)
                            : VUErrorMgr::SetGpmMessageString(kRemapMessageResult, number, clsid, text);
    }

    // Sole owner of the engine: it is deleted with the container and never released through a
    // reference count.
    std::unique_ptr<Remap> m_engine;
    RemapContainerTraits m_traits;
};

}  // namespace dalk
