// Remap: the engine behind NumberRemap and StringRemap. It keeps an ordered list of
// mappings from a number, a closed number range or a text to an integer output or NoData,
// validates it lazily, answers lookups and reads and writes it as a remap table
// (filters/remap_table.cpp). The containers construct it themselves, own it alone and call
// its internal operations directly; nothing creates it by CLSID.
//
// Differences from a plain reading of the list rules, kept on purpose:
// - validation also rejects a range whose low end is above its high end, and compares
//   string keys case-folded over the whole list, not only neighbours;
// - an explicit NoData output value (put_NoDataValue) is kept when entries are added later;
// - the lowest output is the lowest integer output, also when the list starts with NoData
//   entries;
// - mapping a number to NoData marks an existing single-value entry of that number instead
//   of appending a duplicate;
// - NoData rows of a remap table and NoData entries copied by IClone::Assign come back as
//   entries of their own bounds, not as a mark on an earlier range that covers them.
#pragma once

#include "filters/remap_interfaces.h"
#include "platform/com/variant.h"
#include "platform/host/environment.h"
#include "platform/host/geometry.h"
#include "platform/host/services.h"
#include "platform/host/table/table.h"
#include "platform/tolvek/string.h"
#include "server/unknown.h"

#include <vector>

namespace dalk {

struct RemapEntry {
    double fromLow = 0.0;
    double fromHigh = 0.0;
    String fromText;
    String toText;
    bool isNoData = false;
};

enum RemapMode : int16_t { kRemapNumeric = 1, kRemapString = 2 };

// True when text is the NoData keyword, ignoring case.
bool IsRemapNoDataText(const wchar_t* text) noexcept;

class Remap : public Unknown, public IClone, public IRemap, public IRemapPrivate {
public:
    Remap(IUnknown* outer, int16_t mode);
    ~Remap() override;

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"Remap"; }
    HRESULT GetClassID(CLSID*) override { return E_NOTIMPL; }

    // IClone: never reached through the containers, which answer it themselves.
    HRESULT Clone(IClone** copy) override;
    HRESULT Assign(IClone*) override { return E_NOTIMPL; }
    HRESULT IsEqual(IClone*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT IsIdentical(IClone*, VARIANT_BOOL*) override { return E_NOTIMPL; }

    // IRemap
    HRESULT get_Count(LONG* count) override;
    HRESULT put_NoDataValue(LONG value) override;
    HRESULT QueryEntry(LONG index, BSTR* from, BSTR* to) override;
    HRESULT get_NoDataValue(VARIANT_BOOL* isSet, LONG* value) override;
    HRESULT Validate(VARIANT_BOOL* valid, BSTR* message) override;
    HRESULT DeleteEntry(LONG index) override;
    HRESULT Clear() override;
    HRESULT LoadFromTable(ITable* table) override;
    HRESULT SaveAs(BSTR path) override;
    HRESULT SaveToTempTable(ITable** table) override;
    HRESULT get_LowestOutput(LONG* lowest) override;
    HRESULT get_HasNoDataOutput(VARIANT_BOOL* hasNoData) override;

    // IRemapPrivate
    HRESULT PutEntryRange(LONG index, double low, double high) override;
    HRESULT PutEntryFrom(LONG index, BSTR text) override;
    HRESULT PutEntryTo(LONG index, BSTR text) override;
    HRESULT PutRangeTo(double low, double high, BSTR text) override;
    HRESULT PutKeyTo(BSTR key, BSTR text) override;
    HRESULT ResetNoDataValue() override;
    HRESULT Reserved() override { return E_NOTIMPL; }
    HRESULT GetOutputRange(LONG* minOut, LONG* maxOut) override;
    HRESULT PutVariantArrays(VARIANT first, VARIANT second) override;
    HRESULT GetVariantArrays(VARIANT* first, VARIANT* second) override;
    HRESULT GetTableFields(IFields** numericFields, IFields** stringFields) override;
    HRESULT putref_FieldNameMap(IFields* aliasFields) override;
    HRESULT WriteToTable(ITable* table) override;
    HRESULT put_Precision(LONG digits) override;
    HRESULT get_Precision(LONG* digits) override;
    HRESULT put_LowestInput(double lowestInput) override;

    // Internal operations of the containers.
    HRESULT AddValueMapping(double value, const String& toText);
    HRESULT AddRangeMapping(double low, double high, const String& toText);
    HRESULT AddStringMapping(const String& fromText, const String& toText);
    HRESULT MapKeyToNoData(const String& key);
    HRESULT MapRangeToNoData(double low, double high);
    // Marks the entry of exactly these bounds as NoData, or appends one: how a NoData entry
    // read from a table or copied from another remap comes back as itself, also when an
    // earlier range touches or covers it.
    HRESULT MapExactRangeToNoData(double low, double high);
    // S_OK and the entry whose key equals the trimmed key ignoring case, else E_FAIL.
    HRESULT FindMapping(const String& key, const RemapEntry** entry);
    void ValidateMappings();
    HRESULT LoadNumberMappings(ITable* table, LONG fromField, LONG toField, LONG outField, LONG mappingField);
    HRESULT LoadStringMappings(ITable* table, LONG inField, LONG outField, LONG mappingField);

    // Direct reads for the containers (after ValidateMappings, in validated order).
    const std::vector<RemapEntry>& Entries() const noexcept { return m_entries; }
    int16_t Mode() const noexcept { return m_mode; }
    // The result of the last validation.
    bool IsValidList() const noexcept { return m_valid; }
    double LowestInput() const noexcept { return m_lowestInput; }
    LONG NoDataOutputValue() const noexcept { return m_noDataValue; }
    bool IsValidIndex(LONG index) const noexcept {
        return index >= 0 && static_cast<size_t>(index) < m_entries.size();
    }
    // Message 10010 with the engine's source.
    static HRESULT ReportIndexOutOfRange();
    static HRESULT ReportMessage(LONG number);
    static HRESULT ReportMessageText(LONG number, const std::wstring& text);

private:
    HRESULT AddEntry(RemapEntry entry);
    void ParseOutputValue(const RemapEntry& entry);
    void SetEntryTo(RemapEntry& entry, const wchar_t* text);
    RemapEntry* FindCoveringEntry(double low, double high);
    void RecomputeHasNoData();

    // Remap tables (filters/remap_table.cpp).
    String ResolveFieldName(const wchar_t* standardName) const;
    HRESULT WriteNumberMappings(VARIANT_BOOL withNoDataRow, ITable* table);
    HRESULT WriteStringMappings(VARIANT_BOOL withNoDataRow, ITable* table);
    HRESULT WriteMappings(VARIANT_BOOL withNoDataRow, ITable* table, bool numeric);
    HRESULT SaveToTable(const String& path, ITable** table);

    std::vector<RemapEntry> m_entries;
    bool m_hasIntegerOutput = false;  // some entry since the list was last empty maps to an integer
    bool m_valid = true;
    bool m_validated = false;
    bool m_hasNoData = false;
    bool m_noDataMark = false;
    LONG m_noDataValue = -1;  // lowest output - 1 until an entry or an explicit value says more
    LONG m_lowestOutput = 0;
    LONG m_secondCount = 0;
    LONG m_firstCount = 0;
    int16_t m_mode;
    double m_lowestInput;
    VariantHolder m_firstArray;
    VariantHolder m_secondArray;
    ComPtr<IRasterAnalysisEnvironment> m_environment;
    ComPtr<INumberFormat> m_numberFormat;
    LONG m_precision = 6;  // mirrors the formatter's digit count when there is no formatter
    ComPtr<IFields> m_fieldNameMap;
};

}  // namespace dalk
