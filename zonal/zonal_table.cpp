/*
 * Builds the field list of the zonal statistics table and writes its rows. GenerateZoneTableFields
 * settles the name of the zone column and hands over to GenerateZoneTableFields2, which adds the
 * fields in a fixed order and has the host's checker validate them for the workspace.
 * WriteZonalStatsTable repeats that order from the same record, and both walk kStatFields under
 * the same statistic bits, so those settings must not change between the two calls. The zone
 * statistics must be ready before the fields are built, because their values decide between 32-bit
 * and 64-bit integer columns.
 */
#include "zonal/zonal_table.h"

#include "platform/host/dataset.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/variant.h"
#include "zonal/zonal_op.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <new>

namespace {

constexpr DWORD kClassContext = 23;

// Workspace factories whose tables carry an object-id field of their own in the list.
constexpr GUID kObjectIdFactories[] = {
    dalk::ParseGuid("{DD48C96A-D92A-11D1-AA81-00C04FA33A15}"),
    dalk::ParseGuid("{71FE75F0-EA0C-4406-873E-B7D53748AE7E}"),
    dalk::ParseGuid("{D9B4FA40-D6D9-11D1-AA81-00C04FA33A15}"),
    dalk::ParseGuid("{7F2BC55C-B902-43D0-A566-AA47EA9FDA2C}"),
};
// The host's join interface: a joined zone table keeps its qualified names apart.
constexpr IID kJoinInterface = dalk::ParseGuid("{E9075692-7072-11D3-A11E-0000F8775BF9}");

}  // namespace

namespace zonal_table_detail {

// Goes from the workspace to its name, then to its factory and the factory's class id, which is
// compared with the list above. A failure on the way counts as "no", so the field list then gets
// no object-id field.
bool FactoryAddsObjectId(IWorkspace* workspace) {
    ComPtr<IName> name;
    if (FAILED(workspace->get_WorkspaceName(name.GetAddressOf())) || !name) return false;
    ComPtr<IWorkspaceFactory> factory;
    if (FAILED(name->get_WorkspaceFactory(factory.GetAddressOf())) || !factory) return false;
    ComPtr<IWorkspaceFactoryClass> factoryClass;
    if (FAILED(QueryTo(factory.Get(), factoryClass.GetAddressOf())) || !factoryClass) return false;
    CLSID clsid{};
    if (FAILED(factoryClass->GetClassID(&clsid, nullptr))) return false;
    return std::any_of(std::begin(kObjectIdFactories), std::end(kObjectIdFactories),
                       [&](const GUID& g) { return g == clsid; });
}

// Sets up the field through its edit interface and stops at the first setter that fails, so a
// half-configured field never reaches the collection.
HRESULT AddField(IFieldsEdit* fields, const std::wstring& name, LONG type, LONG length, bool withAlias) {
    ComPtr<IFieldEdit> field;
    HRESULT hr = YbCreateInstance(dalk::host::table::CLSID_Field, nullptr, kClassContext, uuidof<IFieldEdit>(),
                                  field.AsVoid());
    if (FAILED(hr)) return hr;
    if (!field) return E_FAIL;
    const BString text(name);
    if (FAILED(hr = field->put_Name(text))) return hr;
    if (withAlias && FAILED(hr = field->put_AliasName(text))) return hr;
    if (FAILED(hr = field->put_Type(type))) return hr;
    if (type == dalkFieldTypeString && FAILED(hr = field->put_Length(length))) return hr;
    const VARIANT_BOOL flag = type == dalkFieldTypeOID ? VARIANT_FALSE : VARIANT_TRUE;
    if (FAILED(hr = field->put_IsNullable(flag))) return hr;
    if (FAILED(hr = field->put_Editable(flag))) return hr;
    // The collection takes the plain field interface, so the finished field is queried for it
    // before being added.
    ComPtr<IField> plain;
    if (FAILED(hr = QueryTo(field.Get(), plain.GetAddressOf()))) return hr;
    return fields->AddField(plain.Get());
}

ComPtr<IFieldsEdit> NewFields() {
    ComPtr<IFieldsEdit> fields;
    if (FAILED(YbCreateInstance(dalk::host::table::CLSID_Fields, nullptr, kClassContext, uuidof<IFieldsEdit>(),
                                fields.AsVoid())))
        return nullptr;
    return fields;
}

// The longest field name the checker leaves alone in this workspace: a 20-character probe
// comes back cut to the limit.
uint32_t LongestFieldName(IFieldChecker* checker) {
    // This is both the fallback and the length of the probe, so a workspace that allows longer
    // names still reports 20. If the checker cuts the probe to 10 characters, the result is 10.
    uint32_t longest = 20;
    ComPtr<IFieldsEdit> probe = NewFields();
    if (!probe || FAILED(AddField(probe.Get(), L"PCT99_99999999999999", dalkFieldTypeDouble, 0, false)))
        return longest;
    ComPtr<IUnknown> errors;
    ComPtr<IFields> validated;
    ComPtr<IFields> probeFields;
    if (FAILED(QueryTo(probe.Get(), probeFields.GetAddressOf()))) return longest;
    // The checker must already have its workspace set, since the limit read here is the one it
    // applies for that workspace.
    if (SUCCEEDED(checker->Validate(probeFields.Get(), errors.GetAddressOf(), validated.GetAddressOf())) && validated) {
        ComPtr<IField> first;
        BString name;
        if (SUCCEEDED(validated->get_Field(0, first.GetAddressOf())) && first && SUCCEEDED(first->get_Name(&name)))
            longest = name.Length();
    }
    return longest;
}

}  // namespace zonal_table_detail

namespace {

using namespace zonal_table_detail;

HRESULT AddFieldToFieldsNoAlias(IFieldsEdit* fields, const std::wstring& name, LONG type, LONG length) {
    return AddField(fields, name, type, length, false);
}

// One optional statistic column: the bit that requests it, its name for linear and for circular
// statistics, and the rule for its type. Value follows the cell values (integer or double),
// Integer is for counts, Double and Single are fixed, and Quantile acts like Value unless
// percentiles are interpolated, when it is double.
struct StatField {
    LONG bit;
    const wchar_t* name;
    const wchar_t* circularName;
    enum Kind { Value, Double, Integer, Single, Quantile } kind;
};

// Fields 7 to 20 of the table, in their order.
constexpr StatField kStatFields[] = {
    {ZonalOpImpl::dalkGeoAnalysisStatsMinimumBit, L"MIN", L"MIN", StatField::Value},
    {ZonalOpImpl::dalkGeoAnalysisStatsMaximumBit, L"MAX", L"MAX", StatField::Value},
    {ZonalOpImpl::dalkGeoAnalysisStatsRangeBit, L"RANGE", L"RANGE", StatField::Value},
    {ZonalOpImpl::dalkGeoAnalysisStatsMeanBit, L"MEAN", L"C_MEAN", StatField::Double},
    {ZonalOpImpl::dalkGeoAnalysisStatsStdBit, L"STD", L"C_STD", StatField::Double},
    {ZonalOpImpl::dalkGeoAnalysisStatsSumBit, L"SUM", L"SUM", StatField::Double},
    {ZonalOpImpl::dalkGeoAnalysisStatsVarietyBit, L"VARIETY", L"C_VARIETY", StatField::Integer},
    {ZonalOpImpl::dalkGeoAnalysisStatsMajorityBit, L"MAJORITY", L"C_MAJORITY", StatField::Value},
    {ZonalOpImpl::dalkGeoAnalysisStatsMajorityCountBit, L"MAJORITY_COUNT", L"C_MAJORITY_COUNT", StatField::Integer},
    {ZonalOpImpl::dalkGeoAnalysisStatsMajorityPercentBit, L"MAJORITY_PERCENT", L"C_MAJORITY_PERCENT", StatField::Single},
    {ZonalOpImpl::dalkGeoAnalysisStatsMinorityBit, L"MINORITY", L"C_MINORITY", StatField::Value},
    {ZonalOpImpl::dalkGeoAnalysisStatsMinorityCountBit, L"MINORITY_COUNT", L"C_MINORITY_COUNT", StatField::Integer},
    {ZonalOpImpl::dalkGeoAnalysisStatsMinorityPercentBit, L"MINORITY_PERCENT", L"C_MINORITY_PERCENT", StatField::Single},
    {ZonalOpImpl::dalkGeoAnalysisStatsMedianBit, L"MEDIAN", L"MEDIAN", StatField::Quantile},
};

// Widens char by char, which is enough for the ASCII digits that to_chars writes.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

VARIANT R8(double v) {
    VARIANT out{};
    out.vt = VT_R8;
    out.dblVal = v;
    return out;
}

// Both limits are exact as doubles. NaN fails the comparisons and so counts as not fitting, which
// is why the percentile check in IntegerFieldFor lets NaN through on its own.
bool FitsInteger32(double v) { return v >= double(INT32_MIN) && v <= double(INT32_MAX); }

// The integer field type that holds every value the zones put in fields of the given kind:
// the 32-bit field unless some value (unsigned 32-bit cells from 2^31 up, a range of signed
// ones past 2^31, a count past 2^31) needs the 64-bit one.
LONG IntegerFieldFor(const ZonalOpRecord& r, StatField::Kind kind) {
    for (const ZoneStatsRecord& s : r.zoneStats) {
        // A zone without cells gets no row in the table, so its values must not widen the columns.
        if (s.count == 0) continue;
        bool fits = true;
        if (kind == StatField::Integer) {
            fits = s.majorityCount <= uint64_t(INT32_MAX) && s.minorityCount <= uint64_t(INT32_MAX);
        } else {
            // The range is tested apart from its ends: with min -2000000000 and max 2000000000
            // both ends fit, but the range of 4000000000 does not, and all Value columns then
            // become 64-bit.
            fits = FitsInteger32(s.min) && FitsInteger32(s.max) && FitsInteger32(s.max - s.min) &&
                   FitsInteger32(s.majority) && FitsInteger32(s.minority) && FitsInteger32(s.median);
            for (double p : s.percentileValues) fits = fits && (std::isnan(p) || FitsInteger32(p));
        }
        if (!fits) return dalkFieldTypeBigInteger;
    }
    return dalkFieldTypeInteger;
}

}  // namespace

// Formats each percentile, cleans the text and makes repeats distinct: 50, 50 and 2.5 with a limit
// of 20 give PCT50, PCT50__1 and PCT2_5. The names are gathered in a local list and swapped in at
// the end, so on failure `names` keeps its old content.
HRESULT MakePercentileFieldNames(const std::wstring& prefix, const std::vector<double>& percentiles,
                                 uint32_t longestName, std::vector<std::wstring>& names) {
    try {
        std::vector<std::wstring> out;
        // Counts uses by the name before any suffix, so a third equal percentile finds the same
        // entry and gets the next number.
        std::map<std::wstring, uint32_t> uses;
        std::map<std::wstring, uint32_t> prefixes;
        for (double p : percentiles) {
            char digits[64];
            const int precision = p >= 10.0 ? 6 : 5;
            const auto done = std::to_chars(digits, digits + sizeof digits, p, std::chars_format::general, precision);
            std::wstring name = prefix + Widen(std::string(digits, done.ptr));
            // Works on the whole name, so commas and dots in the caller's prefix are replaced as
            // well.
            std::replace(name.begin(), name.end(), L',', L'_');
            std::replace(name.begin(), name.end(), L'.', L'_');
            auto found = uses.find(name);
            if (found == uses.end()) {
                uses.emplace(name, 1);
            } else {
                if (longestName <= 10 && p >= 10.0) {
                    // With 999 the suffix "_999" takes four characters, which just fits behind a
                    // six-character prefix in a name of ten. Percentiles such as 99.5 and 99.9999
                    // share the prefix "PCT99_" and so share one count.
                    if (++prefixes[name.substr(0, 6)] > 999) return E_INVALIDARG;
                }
                // A name without an underscore gets a double one, so a repeated 50 becomes
                // PCT50__1, which cannot be mistaken for PCT50_1, the name of percentile 50.1.
                std::wstring suffix = name.find(L'_') == std::wstring::npos ? L"_" : L"";
                suffix += L"_" + std::to_wstring(found->second);
                ++found->second;
                const uint32_t room = longestName - static_cast<uint32_t>(suffix.size());  // wraps: append
                // The suffix is appended while there is room and otherwise overwrites the tail.
                // Two percentiles that both print as 99.9999 give PCT99_9999; with a limit of 10,
                // room is 8 and the second becomes PCT99_99_1, while with a limit of 20 it becomes
                // PCT99_9999_1.
                const size_t at = std::min<size_t>(room, name.size());
                name.replace(at, suffix.size(), suffix);
            }
            out.push_back(std::move(name));
        }
        names.swap(out);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Runs the wide rule with the "PCT" prefix and narrows the result; `names` is replaced only when
// everything has succeeded.
HRESULT MakePercentileFieldNames(const std::vector<double>& percentiles, uint32_t longestName,
                                 std::vector<std::string>& names) {
    std::vector<std::wstring> wide;
    const HRESULT hr = MakePercentileFieldNames(L"PCT", percentiles, longestName, wide);
    if (FAILED(hr)) return hr;
    try {
        std::vector<std::string> out;
        for (const std::wstring& w : wide) out.emplace_back(w.begin(), w.end());  // ASCII by construction
        names.swap(out);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Finds the zone field through the dataset's descriptor and derives the column name from it. A
// dataset without a descriptor, or a descriptor that gives no field, is no error and keeps the
// default name, but a failing call ends the build.
HRESULT ZonalOpImpl::GenerateZoneTableFields(IGeoDataset* zoneDataset, IWorkspace* workspace, IFields** fields) {
    if (!zoneDataset) return E_POINTER;
    try {
        // Zones that name no field (a raster, or features by object id) go under "VALUE".
        ComPtr<IField> zoneField;
        ComPtr<IGeoDataDescriptor> descriptor;
        if (SUCCEEDED(QueryTo(zoneDataset, descriptor.GetAddressOf())) && descriptor) {
            const HRESULT hr = descriptor->get_Field(zoneField.GetAddressOf());
            if (FAILED(hr)) return hr;
        }
        std::wstring name = L"VALUE";
        if (zoneField) {
            BString fieldName;
            const HRESULT hr = zoneField->get_Name(&fieldName);
            if (FAILED(hr)) return hr;
            name = fieldName.c_str();
            ComPtr<IUnknown> join;
            const bool joined = SUCCEEDED(zoneDataset->QueryInterface(kJoinInterface, join.AsVoid())) && join;
            // Joined string zones keep the qualifier in a flattened form, so "db:roads.NAME"
            // becomes "db_roads_NAME". In the other cases only the last part stays, and
            // "roads.NAME" becomes "NAME".
            if (joined && m_impl->stringZones) {
                std::replace(name.begin(), name.end(), L':', L'_');
                std::replace(name.begin(), name.end(), L'.', L'_');
            } else {
                // The unqualified name: what follows the last table qualifier.
                const size_t dot = name.find_last_of(L'.');
                if (dot != std::wstring::npos) name = name.substr(dot + 1);
            }
        }
        // The field may be null here; the zone column is then a 32-bit integer.
        return GenerateZoneTableFields2(zoneField.Get(), BString(name), workspace, fields);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Adds the columns in the order the writer fills them: object id if needed, zone, zone code for
// strings, count, area, multidimensional fields, statistics, percentiles. `fields` is set only on
// success.
HRESULT ZonalOpImpl::GenerateZoneTableFields2(IField* zoneField, const BString& zoneFieldName, IWorkspace* workspace,
                                              IFields** fields) {
    if (!workspace || !fields) return E_POINTER;
    const ZonalOpRecord& r = *m_impl;
    try {
        ComPtr<IFieldsEdit> list = NewFields();
        if (!list) return E_FAIL;
        const LONG valueType = r.integerValues ? IntegerFieldFor(r, StatField::Value) : dalkFieldTypeDouble;
        const LONG countType = IntegerFieldFor(r, StatField::Integer);
        // Interpolation can give fractions even for integer cells: the median of 1 and 2 is 1.5,
        // which an integer column could not hold.
        const LONG quantileType = r.interpolatePercentiles ? dalkFieldTypeDouble : valueType;

        // A field that cannot be added would shift every later column of the rows.
        HRESULT hr = S_OK;
        auto add = [&](const std::wstring& name, LONG type, LONG length) {
            if (SUCCEEDED(hr)) hr = AddFieldToFieldsNoAlias(list.Get(), name, type, length);
        };
        if (FactoryAddsObjectId(workspace)) add(L"OBJECTID", dalkFieldTypeOID, 0);
        LONG zoneType = dalkFieldTypeInteger;
        if (zoneField) {
            if (FAILED(hr = zoneField->get_Type(&zoneType))) return hr;
            // Zone ids taken from an object-id field are stored as ordinary numbers, matching the
            // 32-bit integer that the writer puts in this column.
            if (zoneType == dalkFieldTypeOID) zoneType = dalkFieldTypeInteger;
        }
        // String zones take two columns. The writer chooses the same layout by stringZones, so
        // that flag must agree with the field type; otherwise every later value lands in the wrong
        // column.
        if (zoneType == dalkFieldTypeString) {
            add(zoneFieldName.c_str(), dalkFieldTypeString, r.zoneStringLength);
            add(L"ZONE-CODE", dalkFieldTypeInteger, 0);
        } else {
            add(zoneFieldName.c_str(), zoneType, 0);
        }
        add(L"COUNT", dalkFieldTypeDouble, 0);
        add(L"AREA", dalkFieldTypeDouble, 0);
        // The writer tests the same two conditions at the same place, right after the area, so a
        // change here has to be made there as well.
        if (SUCCEEDED(hr) && r.processAsMultidimensional && r.multidimensionalTableFields) {
            LONG count = 0;
            r.multidimensionalTableFields->get_FieldCount(&count);
            for (LONG i = 0; SUCCEEDED(hr) && i < count; ++i) {
                ComPtr<IField> field;
                if (FAILED(hr = r.multidimensionalTableFields->get_Field(i, field.GetAddressOf()))) return hr;
                if (!field) return E_FAIL;
                hr = list->AddField(field.Get());
            }
        }
        for (const StatField& stat : kStatFields) {
            if (!(r.statisticBits & stat.bit)) continue;
            LONG type = dalkFieldTypeDouble;
            switch (stat.kind) {
            case StatField::Value: type = valueType; break;
            case StatField::Double: type = dalkFieldTypeDouble; break;
            // Variety stays 32-bit because the writer puts it as a 32-bit integer; only the two
            // cell counts can need the wider type.
            case StatField::Integer: type = stat.bit == dalkGeoAnalysisStatsVarietyBit ? dalkFieldTypeInteger : countType; break;
            case StatField::Single: type = dalkFieldTypeSingle; break;
            case StatField::Quantile: type = quantileType; break;
            }
            add(r.circular ? stat.circularName : stat.name, type, 0);
        }
        if (FAILED(hr)) return hr;

        ComPtr<IFieldChecker> checker;
        hr = YbCreateInstance(dalk::host::table::CLSID_FieldChecker, nullptr, kClassContext, uuidof<IFieldChecker>(),
                              checker.AsVoid());
        if (FAILED(hr)) return hr;
        if (!checker) return E_FAIL;
        // Must come before both the length probe and the final validation, because the naming
        // limits depend on the workspace.
        if (FAILED(hr = checker->putref_ValidateWorkspace(workspace))) return hr;

        // These fields come last and wait for the checker, because their names depend on the
        // longest name it allows.
        if (r.statisticBits & dalkGeoAnalysisStatsPercentileBit) {
            std::vector<std::wstring> names;
            hr = MakePercentileFieldNames(L"PCT", r.percentiles, LongestFieldName(checker.Get()), names);
            if (FAILED(hr)) return hr;
            for (const std::wstring& name : names) add(name, quantileType, 0);
            if (FAILED(hr)) return hr;
        }

        ComPtr<IFields> plain;
        if (FAILED(hr = QueryTo(list.Get(), plain.GetAddressOf()))) return hr;
        ComPtr<IUnknown> errors;
        ComPtr<IFields> validated;
        // The caller gets the validated collection, not the one built above. The checker may have
        // altered names in it, so the columns can be relied on by position but not by name.
        if (FAILED(checker->Validate(plain.Get(), errors.GetAddressOf(), validated.GetAddressOf())) || !validated)
            return E_FAIL;
        *fields = validated.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The values go by position in the order of the field list; the object-id field, when the
// table has one, is stepped over wherever it sits. A table without one gets no gap.
HRESULT ZonalOpImpl::WriteZonalStatsTable(ITable* table) {
    if (!table) return E_POINTER;
    ZonalOpRecord& r = *m_impl;
    try {
        ComPtr<IRowBuffer> buffer;
        HRESULT hr = table->CreateRowBuffer(buffer.GetAddressOf());
        if (FAILED(hr)) return hr;
        ComPtr<ICursor> cursor;
        hr = table->Insert(VARIANT_TRUE, cursor.GetAddressOf());
        if (FAILED(hr)) return hr;
        if (!buffer || !cursor) return E_FAIL;

        MarkEmptyZonesInvalid();

        // A value of -1 means there is no object-id column. The running position starts at 0 and
        // only grows, so it never matches and nothing is skipped.
        LONG objectIdPosition = -1;
        BString oidName;
        if (SUCCEEDED(table->get_OIDFieldName(&oidName)) && oidName.Length() > 0) {
            LONG position = -1;
            if (SUCCEEDED(table->FindField(oidName, &position))) objectIdPosition = position;
        }

        // The shorter of the two lengths keeps both lookups by zone in range.
        const size_t zones = std::min(r.zoneValid.size(), r.zoneStats.size());
        for (size_t zone = 0; zone < zones; ++zone) {
            if (!r.zoneValid.test(zone)) continue;
            const ZoneStatsRecord& s = r.zoneStats[zone];
            if (s.count == 0) continue;
            LONG position = 0;
            // Writes the next column, first stepping over the object id: with that field at
            // position 2, the values go to 0, 1, 3 and so on. After a failure it does nothing, and
            // the error is returned before the row is inserted. The buffer is shared by all rows,
            // so each row must put a value in every other column or the previous zone's value
            // would remain.
            auto put = [&](const VARIANT& value) {
                if (FAILED(hr)) return;
                if (position == objectIdPosition) ++position;
                hr = buffer->put_Value(position++, value);
            };
            VARIANT v{};
            if (r.stringZones) {
                const std::wstring& name = zone < r.stringZoneValues.size() ? r.stringZoneValues[zone] : std::wstring();
                VARIANT text{};
                text.vt = VT_BSTR;
                text.bstrVal = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
                if (!text.bstrVal) return E_OUTOFMEMORY;
                put(text);
                // put records a failure in hr instead of leaving the function, so the string is
                // freed in either case.
                SysFreeString(text.bstrVal);
                v.vt = VT_UI8;
                // The code is the zone's index plus one, not a feature id: regrouped features 4
                // and 9 get codes 1 and 2.
                v.ullVal = zone + 1;
                put(v);
            } else {
                v.vt = VT_I4;
                v.lVal = zone < r.integerZoneValues.size() ? r.integerZoneValues[zone] : 0;
                put(v);
            }
            put(R8(static_cast<double>(s.count)));
            // With 12 cells of area 25 this gives 300.
            put(R8(static_cast<double>(s.count) * r.cellArea));
            if (r.processAsMultidimensional && r.multidimensionalTableFields) {
                LONG count = 0;
                r.multidimensionalTableFields->get_FieldCount(&count);
                for (LONG f = 0; SUCCEEDED(hr) && f < count; ++f) {
                    ComPtr<IField> field;
                    if (FAILED(hr = r.multidimensionalTableFields->get_Field(f, field.GetAddressOf()))) return hr;
                    if (!field) return E_FAIL;
                    Variant value;
                    // Values are looked up by field name. Without a property set the default value
                    // is still put, so the columns that follow keep their places.
                    if (r.multidimensionalTableValues) {
                        BString name;
                        if (FAILED(hr = field->get_Name(&name))) return hr;
                        if (FAILED(hr = r.multidimensionalTableValues->GetProperty(name, &value))) return hr;
                    }
                    put(value);
                }
            }
            for (const StatField& stat : kStatFields) {
                if (!(r.statisticBits & stat.bit)) continue;
                // Every bit in kStatFields has a case here. A new entry needs one too: the default
                // puts nothing, so all later values would land one column too early.
                switch (stat.bit) {
                case dalkGeoAnalysisStatsMinimumBit: put(R8(s.min)); break;
                case dalkGeoAnalysisStatsMaximumBit: put(R8(s.max)); break;
                case dalkGeoAnalysisStatsRangeBit: put(R8(s.max - s.min)); break;
                case dalkGeoAnalysisStatsMeanBit: put(R8(s.mean)); break;
                case dalkGeoAnalysisStatsStdBit: put(R8(s.std)); break;
                case dalkGeoAnalysisStatsSumBit: put(R8(s.sum)); break;
                // v holds only plain numbers at this point, so overwriting it without VariantClear
                // leaks nothing.
                case dalkGeoAnalysisStatsVarietyBit: v = VARIANT{}; v.vt = VT_I4; v.lVal = s.variety; put(v); break;
                case dalkGeoAnalysisStatsMajorityBit: put(R8(s.majority)); break;
                case dalkGeoAnalysisStatsMajorityCountBit:
                    v = VARIANT{}; v.vt = VT_I8; v.llVal = static_cast<LONGLONG>(s.majorityCount); put(v); break;
                case dalkGeoAnalysisStatsMajorityPercentBit:
                    v = VARIANT{}; v.vt = VT_R4; v.fltVal = s.majorityPercent; put(v); break;
                case dalkGeoAnalysisStatsMinorityBit: put(R8(s.minority)); break;
                case dalkGeoAnalysisStatsMinorityCountBit:
                    v = VARIANT{}; v.vt = VT_I8; v.llVal = static_cast<LONGLONG>(s.minorityCount); put(v); break;
                case dalkGeoAnalysisStatsMinorityPercentBit:
                    v = VARIANT{}; v.vt = VT_R4; v.fltVal = s.minorityPercent; put(v); break;
                case dalkGeoAnalysisStatsMedianBit: put(R8(s.median)); break;
                default: break;
                }
            }
            if (r.statisticBits & dalkGeoAnalysisStatsPercentileBit) {
                // Records loaded from a result stream carry no percentiles: those stay null.
                for (size_t p = 0; p < r.percentiles.size(); ++p) {
                    if (p < s.percentileValues.size()) {
                        put(R8(s.percentileValues[p]));
                    } else {
                        // An explicit null also clears what an earlier row may have left in the
                        // shared buffer.
                        VARIANT null{};
                        null.vt = VT_NULL;
                        put(null);
                    }
                }
            }
            if (FAILED(hr)) return hr;
            VARIANT oid{};
            hr = cursor->InsertRow(buffer.Get(), &oid);
            // The id handed back for the new row is not used, but the variant belongs to this
            // function and is cleared even when the insert failed.
            VariantClear(&oid);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
