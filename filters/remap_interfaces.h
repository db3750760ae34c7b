// The remap interfaces: IRemap and IRemapPrivate (every remap, through the engine), and
// the typed INumberRemap and IStringRemap of the two creatable remap classes. The pixel
// filter, the grid object and the band read remaps only through these; the classes are
// NumberRemap and StringRemap (filters/number_remap.h, filters/string_remap.h) over the
// engine Remap (filters/remap.h). Slot order is the binary contract: only additions.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"

struct ITable;
struct IFields;

// The text that stands for NoData as a remap output; compared ignoring case.
inline constexpr const wchar_t* kRemapNoDataKeyword = L"_NODATA";

DALK_INTERFACE_(IRemap, IUnknown, "{2B1E876D-0BE8-11D4-80D6-00C04FA0702C}") {
    virtual HRESULT get_Count(LONG* count) = 0;
    virtual HRESULT put_NoDataValue(LONG value) = 0;
    // from: "low - high" (numeric) or the key (string); to: the output text or "_NODATA".
    virtual HRESULT QueryEntry(LONG index, BSTR* from, BSTR* to) = 0;
    virtual HRESULT get_NoDataValue(VARIANT_BOOL* isSet, LONG* value) = 0;
    virtual HRESULT Validate(VARIANT_BOOL* valid, BSTR* message) = 0;
    virtual HRESULT DeleteEntry(LONG index) = 0;
    virtual HRESULT Clear() = 0;
    virtual HRESULT LoadFromTable(ITable* table) = 0;
    virtual HRESULT SaveAs(BSTR path) = 0;
    virtual HRESULT SaveToTempTable(ITable** table) = 0;
    virtual HRESULT get_LowestOutput(LONG* lowest) = 0;
    virtual HRESULT get_HasNoDataOutput(VARIANT_BOOL* hasNoData) = 0;
};

DALK_INTERFACE_(IRemapPrivate, IUnknown, "{80489FFB-36CA-47C9-AC27-0E415A90893B}") {
    virtual HRESULT PutEntryRange(LONG index, double low, double high) = 0;
    virtual HRESULT PutEntryFrom(LONG index, BSTR text) = 0;
    virtual HRESULT PutEntryTo(LONG index, BSTR text) = 0;
    virtual HRESULT PutRangeTo(double low, double high, BSTR text) = 0;
    virtual HRESULT PutKeyTo(BSTR key, BSTR text) = 0;
    virtual HRESULT ResetNoDataValue() = 0;
    virtual HRESULT Reserved() = 0;  // E_NOTIMPL
    virtual HRESULT GetOutputRange(LONG* minOut, LONG* maxOut) = 0;
    // Two opaque one-dimensional SAFEARRAY slots kept with the remap (VT_NULL when none).
    virtual HRESULT PutVariantArrays(VARIANT first, VARIANT second) = 0;
    virtual HRESULT GetVariantArrays(VARIANT* first, VARIANT* second) = 0;
    virtual HRESULT GetTableFields(IFields** numericFields, IFields** stringFields) = 0;
    virtual HRESULT putref_FieldNameMap(IFields* aliasFields) = 0;
    virtual HRESULT WriteToTable(ITable* table) = 0;
    virtual HRESULT put_Precision(LONG digits) = 0;
    virtual HRESULT get_Precision(LONG* digits) = 0;
    virtual HRESULT put_LowestInput(double lowestInput) = 0;
};

DALK_INTERFACE_(INumberRemap, IUnknown, "{2B1E876F-0BE8-11D4-80D6-00C04FA0702C}") {
    virtual HRESULT MapValue(double value, LONG out) = 0;
    virtual HRESULT MapRange(double low, double high, LONG out) = 0;
    virtual HRESULT MapValueToNoData(double value) = 0;
    virtual HRESULT MapRangeToNoData(double low, double high) = 0;
    virtual HRESULT QueryMapping(LONG index, double* from, double* to, LONG* out, VARIANT_BOOL* isNoData) = 0;
    // S_OK with the first entry (validated order) holding value; S_FALSE when none does.
    virtual HRESULT Lookup(double value, LONG* out, VARIANT_BOOL* isNoData) = 0;
    virtual HRESULT LoadFromTable(ITable* table, BSTR outField, BSTR fromField, VARIANT toField,
                                  VARIANT mappingField) = 0;
    virtual HRESULT LoadFromFile(BSTR path) = 0;
};

DALK_INTERFACE_(IStringRemap, IUnknown, "{2B1E876E-0BE8-11D4-80D6-00C04FA0702C}") {
    virtual HRESULT AddValue(BSTR key, LONG out) = 0;
    virtual HRESULT MapToNoData(BSTR key) = 0;
    virtual HRESULT QueryMapping(LONG index, BSTR* key, LONG* out, VARIANT_BOOL* isNoData) = 0;
    // S_OK when the trimmed key is found ignoring case; S_FALSE when not.
    virtual HRESULT Lookup(BSTR key, LONG* out, VARIANT_BOOL* isNoData) = 0;
    virtual HRESULT LoadFromTable(ITable* table, BSTR outField, BSTR inField, VARIANT mappingField) = 0;
};

namespace dalk {
// Error source of the engine's numbered messages (the engine has no CLSID of its own).
inline constexpr GUID kRemapErrorSource = ParseGuid("{512DBFFF-C0B3-11D4-B27A-00508BCDC779}");
// The result that goes with the remap classes' numbered messages.
inline constexpr HRESULT kRemapMessageResult = static_cast<HRESULT>(0x80041098);
}  // namespace dalk
