/*
 * Maps text keys to long values or to NoData, with the entries held by m_engine, which stores
 * outputs as text. AddValue and MapToNoData fill it one key at a time and LoadFromTable in bulk,
 * while Lookup finds by key and QueryMapping reads by position. Assign and IsEqual are built on
 * QueryMapping, so they see another remap just as its callers do. The methods that reach the
 * engine first check that it exists.
 */
#include "filters/string_remap.h"

#include "server/class_factory.h"
#include "server/class_map.h"

#include <vector>

namespace dalk {

DALK_CLASS_FACTORY(kClsidStringRemap, ClassFactory<StringRemap>);

namespace {

constexpr const wchar_t* kNoDataKey = L"NODATA";

// One row as QueryMapping reports it, held by Assign until the whole source has been read.
struct StringMapping {
    BString key;
    LONG out = 0;
    VARIANT_BOOL isNoData = VARIANT_FALSE;
};

}  // namespace

StringRemap::StringRemap(IUnknown* outer)
    : RemapContainer<IStringRemap>(outer, kRemapString, RemapContainerTraits{true, false, false}) {}

HRESULT StringRemap::GetClassID(CLSID* clsid) { return WriteClassID(clsid, kClsidStringRemap); }

// ---- IClone ----------------------------------------------------------------------------

HRESULT StringRemap::Clone(IClone** copy) { return CloneAs(kClsidStringRemap, copy); }

HRESULT StringRemap::Assign(IClone* source) {
    if (!source || !m_engine) return E_FAIL;
    try {
        OtherRemap other;
        if (!ReadOtherRemap(source, other)) return E_FAIL;
        // The source rows are collected before any is added, so running out of memory while
        // collecting leaves this remap unchanged.
        std::vector<StringMapping> mappings;
        for (LONG i = 0; i < other.count; ++i) {
            StringMapping m;
            if (SUCCEEDED(other.typed->QueryMapping(i, &m.key, &m.out, &m.isNoData))) mappings.push_back(std::move(m));
        }
        for (const StringMapping& m : mappings) {
            if (m.isNoData == VARIANT_TRUE) MapToNoData(m.key);
            else AddValue(m.key, m.out);
        }
        // The NoData value is carried over only if the source has one set.
        if (other.noDataSet == VARIANT_TRUE) put_NoDataValue(other.noDataValue);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT StringRemap::IsEqual(IClone* other, VARIANT_BOOL* equal) {
    if (!other || !equal) return E_POINTER;
    *equal = VARIANT_FALSE;
    OtherRemap theirs;
    // A source that can't be read as this kind of remap counts as unequal, not as an error.
    if (!ReadOtherRemap(other, theirs) || !SameCountAndNoData(theirs)) return S_OK;
    // Rows are compared by index, so the same mappings reported in a different order are unequal.
    // Keys differing only in case still match.
    for (LONG i = 0; i < theirs.count; ++i) {
        // Fresh holders are needed on each pass, because QueryMapping sets the key to null without
        // freeing what was there.
        StringMapping a, b;
        if (FAILED(QueryMapping(i, &a.key, &a.out, &a.isNoData)) ||
            FAILED(theirs.typed->QueryMapping(i, &b.key, &b.out, &b.isNoData)))
            return S_OK;
        if (String(a.key.c_str()).CompareNoCase(b.key.c_str()) != 0 || a.out != b.out || a.isNoData != b.isNoData)
            return S_OK;
    }
    *equal = VARIANT_TRUE;
    return S_OK;
}

// ---- IStringRemap ----------------------------------------------------------------------

HRESULT StringRemap::AddValue(BSTR key, LONG out) {
    if (!m_engine) return E_FAIL;
    try {
        String text(key ? key : L"");
        // The key NODATA, in any case, is reserved: the call succeeds but adds no mapping.
        if (text.EqualsNoCase(kNoDataKey)) return S_OK;
        // The number is stored as text, and the readers turn it back with AsLong: 25 is kept as
        // "25" and read as 25.
        return m_engine->AddStringMapping(text, String::FromLong(out));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT StringRemap::MapToNoData(BSTR key) {
    if (!m_engine) return E_FAIL;
    try {
        String text(key ? key : L"");
        if (text.EqualsNoCase(kNoDataKey)) return S_OK;
        return m_engine->MapKeyToNoData(text);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT StringRemap::QueryMapping(LONG index, BSTR* key, LONG* out, VARIANT_BOOL* isNoData) {
    if (!m_engine) return E_FAIL;
    if (!key || !out || !isNoData) return E_POINTER;
    *key = nullptr;
    // The index must be checked before it is cast to size_t and used on the entries, where a
    // negative one would become huge.
    if (!m_engine->IsValidIndex(index)) return Remap::ReportIndexOutOfRange();
    m_engine->ValidateMappings();
    const RemapEntry& entry = m_engine->Entries()[static_cast<size_t>(index)];
    *isNoData = VARIANT_FALSE;
    *key = SysAllocString(entry.fromText.c_str());
    if (!*key) return E_OUTOFMEMORY;
    *out = entry.toText.AsLong();
    // For a NoData entry the engine's NoData output replaces the converted text, whereas Lookup
    // reports 0 for such an entry.
    if (entry.isNoData) {
        *out = m_engine->NoDataOutputValue();
        *isNoData = VARIANT_TRUE;
    }
    return S_OK;
}

HRESULT StringRemap::Lookup(BSTR key, LONG* out, VARIANT_BOOL* isNoData) {
    if (!m_engine) return E_FAIL;
    if (!out || !isNoData) return E_POINTER;
    *isNoData = VARIANT_FALSE;
    try {
        const RemapEntry* entry = nullptr;
        // An unmatched key is not an error: the result is S_FALSE, with isNoData false and out
        // left unwritten, so callers must test for S_OK and not just for success.
        if (FAILED(m_engine->FindMapping(String(key ? key : L""), &entry))) return S_FALSE;
        if (entry->isNoData) {
            *isNoData = VARIANT_TRUE;
            *out = 0;
        } else {
            *out = entry->toText.AsLong();
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT StringRemap::LoadFromTable(ITable* table, BSTR outField, BSTR inField, VARIANT mappingField) {
    if (!m_engine) return E_FAIL;
    if (!table) return ReportOwnMessage(10152, kClsidStringRemap, L"ITable");
    try {
        if (m_engine->Mode() != kRemapString) return Remap::ReportMessage(10226);
        LONG out = FindTableField(table, outField ? outField : L"");
        LONG in = FindTableField(table, inField ? inField : L"");
        // A negative index means the field was not found; both the input and the output field are
        // required.
        if (out < 0 || in < 0) return Remap::ReportIndexOutOfRange();
        LONG mapping = -1;
        HRESULT failure = S_OK;
        // The mapping field is optional. When this helper returns false, failure holds the code to
        // pass on, and nothing has been loaded yet.
        if (!FindOptionalField(table, mappingField, &mapping, &failure)) return failure;
        if (FAILED(m_engine->LoadStringMappings(table, in, out, mapping))) return Remap::ReportMessage(10221);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace dalk
