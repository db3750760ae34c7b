/*
 * Builds the fields of a table that characterises zones by statistics of several value datasets,
 * fills its rows, and can carry the same results onto the zone features. Field creation and row
 * data share one column order: optional object id, zone value, multidimensional values, then for
 * each entry a count and its statistic or percentiles. The writers ask
 * GetZonalCharacterizationRowData for one entry's piece at a time and append the pieces through
 * RowFiller by position, so a change of order or width in one place must be made in the others.
 * Plain entries share one row per zone, while sliced entries give rows per slice group.
 */
#include "zonal/zonal_characterization.h"

#include "platform/host/dataset.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/path.h"
#include "zonal/zonal_table.h"

#include <algorithm>
#include <new>
#include <unordered_map>

using namespace zonal_table_detail;

namespace {

constexpr DWORD kClassContext = 23;
constexpr IID kJoinInterface = dalk::ParseGuid("{E9075692-7072-11D3-A11E-0000F8775BF9}");

// Integer cells: the pixel type of the dataset's raster (or of the raster itself).
bool IsIntegerData(IUnknown* data) {
    // A dataset is asked for its whole raster first, and only if that gives none is the object
    // itself tried as a raster. Data that is neither counts as not integer, so its columns become
    // double.
    ComPtr<IRaster> raster;
    ComPtr<IRasterDatasetRaster> whole;
    if (SUCCEEDED(QueryTo(data, &whole)) && whole) whole->get_Raster(&raster);
    if (!raster) QueryTo(data, &raster);
    if (!raster) return false;
    ComPtr<IRasterProps> props;
    if (FAILED(QueryTo(raster.Get(), &props)) || !props) return false;
    rstPixelType type = PT_UNKNOWN;
    if (FAILED(props->get_PixelType(&type))) return false;
    // The test rests on the order of the enum: every pixel type below PT_FLOAT counts as integer.
    return type < PT_FLOAT;
}

// The dataset's name without folder or extension ("dem" for ".../dem.tif").
HRESULT DataName(IUnknown* data, std::wstring& name) {
    ComPtr<IDataset> dataset;
    HRESULT hr = QueryTo(data, &dataset);
    if (FAILED(hr) || !dataset) return E_FAIL;
    BString text;
    if (FAILED(hr = dataset->get_Name(&text))) return hr;
    // A text from which no base name can be cut is kept whole. Only an entirely empty name fails,
    // because the count column's name is built from it.
    name = FileSystemPath(String(text.c_str())).GetBaseName().str();
    if (name.empty()) name = text.c_str();
    return name.empty() ? E_FAIL : S_OK;
}

VARIANT R8(double v) {
    VARIANT out{};
    out.vt = VT_R8;
    out.dblVal = v;
    return out;
}

}  // namespace

// Compares by code unit over the full length, so case matters and digits are not read as numbers:
// "10" sorts before "9". The order has visible results, since the feature update puts the first
// group on the existing features when no entry is plain.
bool ZonalOpImpl::SliceGroupLess::operator()(const BString& a, const BString& b) const {
    return std::wstring_view(a.c_str(), a.Length()) < std::wstring_view(b.c_str(), b.Length());
}

// Works out the zone column's type source and name, then hands over to
// s_GenerateZonalCharacterizationTableFields2. Without a zone field the column is called VALUE and
// the null field passed on makes it an integer.
HRESULT ZonalOpImpl::s_GenerateZonalCharacterizationTableFields(
    IArray* valueDatasets, ILongArray* statisticBits, IStringArray* fieldNames, short quantilesOfValueType,
    short unused, short copyMultidimensionalFields, IFields* multidimensionalFields, short doubleQuantiles,
    std::vector<double>& percentiles, IGeoDataDescriptor* zoneDescriptor, IWorkspace* workspace,
    BString& zoneFieldName, IFields** fields) {
    if (!zoneDescriptor) return E_POINTER;
    try {
        ComPtr<IField> zoneField;
        HRESULT hr = zoneDescriptor->get_Field(zoneField.GetAddressOf());
        if (FAILED(hr)) return hr;
        LONG zoneType = dalkFieldTypeInteger;
        std::wstring name = L"VALUE";
        if (zoneField) {
            zoneField->get_Type(&zoneType);
            BString fieldName;
            if (FAILED(hr = zoneField->get_Name(&fieldName))) return hr;
            name = fieldName.c_str();
            // The descriptor supports this interface only when a join is involved, which is what
            // decides how a qualified name is shortened.
            ComPtr<IUnknown> join;
            const bool joined = SUCCEEDED(zoneDescriptor->QueryInterface(kJoinInterface, join.AsVoid())) && join;
            // A joined string field keeps its qualifier with the separators replaced: "roads.NAME"
            // becomes "roads_NAME". In the other cases only the part after the last dot stays, so
            // "roads.CODE" becomes "CODE".
            if (joined && zoneType == dalkFieldTypeString) {
                std::replace(name.begin(), name.end(), L':', L'_');
                std::replace(name.begin(), name.end(), L'.', L'_');
            } else {
                const size_t dot = name.find_last_of(L'.');
                if (dot != std::wstring::npos) name = name.substr(dot + 1);
            }
        }
        return s_GenerateZonalCharacterizationTableFields2(
            valueDatasets, statisticBits, fieldNames, quantilesOfValueType, unused, copyMultidimensionalFields,
            multidimensionalFields, doubleQuantiles, percentiles, zoneField.Get(), BString(name), workspace,
            zoneFieldName, fields);
    } catch (const std::bad_alloc&) {
        // Allocation failures are turned into a result code here because callers of these methods
        // check an HRESULT and do not expect exceptions.
        return E_OUTOFMEMORY;
    }
}

// Adds the columns in the order in which the row data is later produced, then lets the field
// checker adjust them for the workspace. The output list is assigned only on success and the
// caller then owns that reference; on failure it is left as it was.
HRESULT ZonalOpImpl::s_GenerateZonalCharacterizationTableFields2(
    IArray* valueDatasets, ILongArray* statisticBits, IStringArray* fieldNames, short quantilesOfValueType, short,
    short copyMultidimensionalFields, IFields* multidimensionalFields, short doubleQuantiles,
    std::vector<double>& percentiles, IField* zoneField, const BString& zoneName, IWorkspace* workspace,
    BString& zoneFieldName, IFields** fields) {
    if (!workspace || !fields || !valueDatasets || !statisticBits || !fieldNames) return E_POINTER;
    try {
        ComPtr<IFieldsEdit> list = NewFields();
        if (!list) return E_FAIL;
        // The object id goes in first and only for workspaces that call for it. RowFiller steps
        // over this column, so it takes no value from the row data.
        if (FactoryAddsObjectId(workspace)) AddField(list.Get(), L"OBJECTID", dalkFieldTypeOID, 0, false);

        LONG zoneType = dalkFieldTypeInteger, zoneLength = 0;
        if (zoneField) {
            zoneField->get_Type(&zoneType);
            // An object id used as zone becomes an ordinary integer column, since the values
            // written are copies and may repeat, which an object id may not.
            if (zoneType == dalkFieldTypeOID) zoneType = dalkFieldTypeInteger;
            if (zoneType == dalkFieldTypeString) zoneField->get_Length(&zoneLength);
        }
        AddField(list.Get(), zoneName.c_str(), zoneType, zoneLength, true);
        // The position is taken from the count after the insertion, so it is right with or without
        // an object id: 1 when OBJECTID was added and 0 when it was not.
        LONG count = 0;
        list->get_FieldCount(&count);
        if (count == 0) return E_FAIL;
        const LONG zonePosition = count - 1;

        HRESULT hr = S_OK;
        // These columns sit between the zone and the first entry. The table writer supplies their
        // values whenever at least one entry is sliced, so the flag and the list must be given in
        // that case or later values would land in the wrong columns.
        if (copyMultidimensionalFields && multidimensionalFields) {
            LONG mdCount = 0;
            multidimensionalFields->get_FieldCount(&mdCount);
            for (LONG i = 0; i < mdCount; ++i) {
                ComPtr<IField> field;
                if (FAILED(hr = multidimensionalFields->get_Field(i, field.GetAddressOf()))) return hr;
                if (!field) return E_FAIL;
                BString name;
                field->get_Name(&name);
                LONG type = dalkFieldTypeString, length = 0, aliasFlag = 0;
                if (FAILED(field->get_Type(&type))) type = dalkFieldTypeString;
                field->get_Length(&length);
                field->get_Precision(&aliasFlag);
                AddField(list.Get(), name.c_str(), type, length, aliasFlag != 0);
            }
        }

        LONG datasets = 0, bits = 0, names = 0;
        valueDatasets->get_Count(&datasets);
        statisticBits->get_Count(&bits);
        fieldNames->get_Count(&names);
        // The three arrays are parallel: element i of each describes the same entry, so different
        // lengths cannot be matched up.
        if (datasets != bits || bits != names) return E_UNEXPECTED;

        ComPtr<IFieldChecker> checker;
        hr = YbCreateInstance(dalk::host::table::CLSID_FieldChecker, nullptr, kClassContext, uuidof<IFieldChecker>(),
                              checker.AsVoid());
        if (FAILED(hr)) return hr;
        if (!checker) return E_FAIL;
        // The checker needs the workspace before it can say how long a name may be or validate the
        // list, so this has to come ahead of the loop below.
        if (FAILED(hr = checker->putref_ValidateWorkspace(workspace))) return hr;

        for (LONG entry = 0; entry < datasets; ++entry) {
            ComPtr<IUnknown> element;
            if (FAILED(hr = valueDatasets->get_Element(entry, element.GetAddressOf()))) return hr;
            ComPtr<IGeoDataset> geo;
            if (!element || FAILED(QueryTo(element.Get(), &geo)) || !geo) return E_FAIL;
            const LONG valueType = IsIntegerData(geo.Get()) ? dalkFieldTypeInteger : dalkFieldTypeDouble;
            // Quantiles become double only when value typing is off and double output is on. For
            // an integer raster, flags 0 and 1 give a double column, while 1 and 1 or 0 and 0 give
            // an integer one; other rasters give double either way.
            const LONG quantileType =
                quantilesOfValueType == 0 && doubleQuantiles != 0 ? dalkFieldTypeDouble : valueType;
            LONG statistic = 0;
            if (FAILED(hr = statisticBits->get_Element(entry, &statistic))) return hr;
            BString fieldName;
            if (FAILED(hr = fieldNames->get_Element(entry, &fieldName))) return hr;
            std::wstring dataName;
            if (FAILED(hr = DataName(geo.Get(), dataName))) return hr;
            // The count is a double column, in line with the row data, which sends the cell count
            // as a double.
            if (FAILED(hr = AddField(list.Get(), dataName + L"_COUNT", dalkFieldTypeDouble, 0, true))) return hr;

            // Stays at -1 until a test matches. An entry gets one statistic column, so the first
            // matching test settles the type: values that occur in the raster keep its type,
            // derived ones are double, tallies are integer and percentages are single.
            LONG statType = -1;
            if (statistic & (dalkGeoAnalysisStatsMajorityBit | dalkGeoAnalysisStatsMaximumBit |
                             dalkGeoAnalysisStatsMinimumBit | dalkGeoAnalysisStatsMinorityBit |
                             dalkGeoAnalysisStatsRangeBit))
                statType = valueType;
            else if (statistic & (dalkGeoAnalysisStatsMeanBit | dalkGeoAnalysisStatsStdBit | dalkGeoAnalysisStatsSumBit))
                statType = dalkFieldTypeDouble;
            else if (statistic & (dalkGeoAnalysisStatsVarietyBit | dalkGeoAnalysisStatsMajorityCountBit |
                                  dalkGeoAnalysisStatsMinorityCountBit))
                statType = dalkFieldTypeInteger;
            else if (statistic & (dalkGeoAnalysisStatsMajorityPercentBit | dalkGeoAnalysisStatsMinorityPercentBit))
                statType = dalkFieldTypeSingle;
            else if (statistic & dalkGeoAnalysisStatsMedianBit)
                statType = quantileType;
            if (statType >= 0) {
                if (FAILED(hr = AddField(list.Get(), fieldName.c_str(), statType, 0, true))) return hr;
            } else if (statistic & dalkGeoAnalysisStatsPercentileBit) {
                // Percentiles are the one statistic with several columns. The number of names made
                // here has to equal the number of percentiles in the operation's record, because
                // the row data reserves one value for each.
                std::vector<std::wstring> pctNames;
                hr = MakePercentileFieldNames(fieldName.c_str(), percentiles, LongestFieldName(checker.Get()), pctNames);
                if (FAILED(hr)) return hr;
                for (const std::wstring& name : pctNames)
                    if (FAILED(hr = AddField(list.Get(), name, quantileType, 0, true))) return hr;
            } else {
                return E_FAIL;
            }
        }

        ComPtr<IFields> plain;
        if (FAILED(hr = QueryTo(list.Get(), plain.GetAddressOf()))) return hr;
        ComPtr<IUnknown> errors;
        ComPtr<IFields> validated;
        if (FAILED(hr = checker->Validate(plain.Get(), errors.GetAddressOf(), validated.GetAddressOf()))) return hr;
        if (!validated) return E_FAIL;
        ComPtr<IField> zone;
        BString validatedZone;
        // The checker may have changed the zone column's name, so it is read back by position,
        // which validation is taken to keep. A field that cannot be fetched leaves the returned
        // name empty.
        if (SUCCEEDED(validated->get_Field(zonePosition, zone.GetAddressOf())) && zone) zone->get_Name(&validatedZone);
        zoneFieldName = validatedZone;
        *fields = validated.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Gives one entry's piece of a row, with the parts chosen by the flags. Slots for the count and
// the statistics are always part of the piece, even when they are not asked for, so that following
// entries keep their columns. A zone without cells returns S_FALSE, which is a success code, with
// the empty flag set and those slots null.
HRESULT ZonalOpImpl::GetZonalCharacterizationRowData(uint64_t zoneIndex, bool putZoneValue, bool putExtraValues,
                                                     bool putStatistics, std::vector<Variant>& extraValues,
                                                     short* empty, uint64_t* valueCount, std::vector<Variant>& values) {
    if (!empty || !valueCount) return E_POINTER;
    const ZonalOpRecord& r = *m_impl;
    if (zoneIndex >= r.zoneStats.size()) return E_FAIL;
    try {
        *empty = VARIANT_FALSE;
        const bool percentileStat = (r.statisticBits & dalkGeoAnalysisStatsPercentileBit) != 0;
        // With a zone value, two extra values and a mean the piece is 1 + 2 + 2 = 5 long. With
        // three percentiles instead of the mean it is 1 + 2 + 4 = 7, the 4 being the count and the
        // three values.
        const uint64_t n = (putZoneValue ? 1u : 0u) + (putExtraValues ? extraValues.size() : 0u) +
                           (percentileStat ? r.percentiles.size() + 1 : 2u);
        *valueCount = n;
        if (n == 0) return E_FAIL;
        // The vector only grows, so one allocation can serve entries of different widths. It may
        // be longer than this piece, and callers must go by the returned count and not by its
        // size.
        if (values.size() < n) values.resize(n);
        // The vector is reused from zone to zone, so each slot is set to null first. Otherwise a
        // slot left unfilled below would show the previous zone's value.
        for (uint64_t i = 0; i < n; ++i) {
            values[i].Clear();
            values[i].vt = VT_NULL;
        }
        size_t at = 0;
        if (putZoneValue) {
            if (r.stringZones) {
                // A zone index beyond the list of zone values gives an empty name here, and 0 in
                // the integer case, instead of failing the row.
                const std::wstring& name = zoneIndex < r.stringZoneValues.size() ? r.stringZoneValues[zoneIndex] : L"";
                values[at] = Variant(String(name));
            } else {
                VARIANT v{};
                v.vt = VT_I4;
                v.lVal = zoneIndex < r.integerZoneValues.size() ? r.integerZoneValues[zoneIndex] : 0;
                values[at] = v;
            }
            ++at;
        }
        if (putExtraValues)
            for (const Variant& extra : extraValues) values[at++] = static_cast<const VARIANT&>(extra);
        // The statistic slots stay null and the empty flag stays clear on this path. PutEntries
        // has to allow for that when it decides whether a row holds anything.
        if (!putStatistics) return S_OK;
        const ZoneStatsRecord& s = r.zoneStats[zoneIndex];
        if (s.count == 0) {
            *empty = VARIANT_TRUE;
            return S_FALSE;
        }
        values[at++] = R8(static_cast<double>(s.count));
        // One statistic is written per entry, picked by the first matching bit, and the
        // percentiles are reached only if no other bit is set. Values taken from the cells go out
        // as doubles even where the column is an integer; only variety, the counts and the
        // percentages have their own types.
        const LONG bits = r.statisticBits;
        VARIANT v{};
        if (bits & dalkGeoAnalysisStatsMinimumBit) values[at] = R8(s.min);
        else if (bits & dalkGeoAnalysisStatsMaximumBit) values[at] = R8(s.max);
        else if (bits & dalkGeoAnalysisStatsRangeBit) values[at] = R8(s.max - s.min);
        else if (bits & dalkGeoAnalysisStatsMeanBit) values[at] = R8(s.mean);
        else if (bits & dalkGeoAnalysisStatsStdBit) values[at] = R8(s.std);
        else if (bits & dalkGeoAnalysisStatsSumBit) values[at] = R8(s.sum);
        else if (bits & dalkGeoAnalysisStatsVarietyBit) { v.vt = VT_I4; v.lVal = s.variety; values[at] = v; }
        else if (bits & dalkGeoAnalysisStatsMajorityBit) values[at] = R8(s.majority);
        else if (bits & dalkGeoAnalysisStatsMajorityCountBit) { v.vt = VT_I8; v.llVal = static_cast<LONGLONG>(s.majorityCount); values[at] = v; }
        else if (bits & dalkGeoAnalysisStatsMajorityPercentBit) { v.vt = VT_R4; v.fltVal = s.majorityPercent; values[at] = v; }
        else if (bits & dalkGeoAnalysisStatsMinorityBit) values[at] = R8(s.minority);
        else if (bits & dalkGeoAnalysisStatsMinorityCountBit) { v.vt = VT_I8; v.llVal = static_cast<LONGLONG>(s.minorityCount); values[at] = v; }
        else if (bits & dalkGeoAnalysisStatsMinorityPercentBit) { v.vt = VT_R4; v.fltVal = s.minorityPercent; values[at] = v; }
        else if (bits & dalkGeoAnalysisStatsMedianBit) values[at] = R8(s.median);
        else if (percentileStat) {
            // Records loaded from a result stream carry no percentiles: those stay null.
            for (size_t p = 0; p < r.percentiles.size() && p < s.percentileValues.size(); ++p)
                values[at + p] = R8(s.percentileValues[p]);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

namespace {

// Rows fill the table's positions in order, stepping over the object-id column (none when
// the table has no object id).
class RowFiller {
public:
    // The buffer is borrowed and must outlive the filler. With the object id at position 0, the
    // first three values go to positions 1, 2 and 3. An object id of -1 matches no position, so
    // nothing is skipped, and a start above 0 serves rows whose earlier fields must stay
    // untouched.
    RowFiller(IRowBuffer* buffer, LONG objectIdPosition, LONG first = 0)
        : m_buffer(buffer), m_objectId(objectIdPosition), m_first(first), m_position(first) {}
    // Needed before each new row when one filler serves many, since Put carries on from where the
    // last call stopped.
    void Restart() { m_position = m_first; }
    // Appends one piece after the previous one. Nulls are written too, not passed over, because
    // the buffer is shared between rows and a skipped column would keep the value of the row
    // before.
    HRESULT Put(const std::vector<Variant>& values, uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) {
            if (m_position == m_objectId) ++m_position;
            const VARIANT& value = values[i];
            HRESULT hr = m_buffer->put_Value(m_position, value);
            if (FAILED(hr)) {
                // Some columns refuse null. They get the integer kCharacterizationNullFallback in
                // its place and the row goes on, whereas a real value that is refused ends the
                // write.
                if (value.vt != VT_NULL) return hr;
                VARIANT zero{};
                zero.vt = VT_I4;
                zero.lVal = kCharacterizationNullFallback;
                m_buffer->put_Value(m_position, zero);
            }
            ++m_position;
        }
        return S_OK;
    }

private:
    IRowBuffer* m_buffer;
    LONG m_objectId;
    LONG m_first;
    LONG m_position;
};

using Pairs = std::vector<std::pair<LONG, LONG>>;

// One zone's values of every entry, in entry order. Without pairs the plain entries give
// their statistics; with a slice group's pairs the group's slices do, walked with a cursor
// over the pairs. `anyRow` tells whether a call that counts left the empty flag clear
// (with countEveryCall, calls without statistics count too).
HRESULT PutEntries(std::vector<std::vector<ZonalOpImpl>>& operations, const std::vector<bool>& multidimensional,
                   const Pairs* pairs, size_t zone, bool putZone, bool putExtras, std::vector<Variant>& extras,
                   bool countEveryCall, std::vector<Variant>& values, RowFiller& filler, bool& anyRow) {
    anyRow = false;
    // The cursor moves only when its pair belongs to the current entry, so pairs must ascend by
    // entry with one pair for each. With (0,2) and (2,1) over three entries, entry 0 uses slice 2,
    // entry 1 gets nulls and entry 2 uses slice 1. A pair out of order would hold the cursor and
    // leave later entries null.
    size_t pair = 0;
    for (size_t j = 0; j < operations.size(); ++j) {
        bool statistics = false;
        bool current = false;
        // The entry's first operation stands in when no slice applies. It supplies no statistics
        // then, but its record still tells how many columns the entry takes.
        ZonalOpImpl* op = &operations[j][0];
        if (pairs) {
            current = pair < pairs->size() && static_cast<size_t>((*pairs)[pair].first) == j;
            // In a group row a plain entry stays null even if a pair names it, as its results
            // belong to the plain rows.
            statistics = multidimensional[j] && current;
            if (statistics) op = &operations[j][static_cast<size_t>((*pairs)[pair].second)];
        } else {
            statistics = !multidimensional[j];
        }
        short empty = VARIANT_FALSE;
        uint64_t n = 0;
        // The zone value and the extra values come once at the front of a row, so only the first
        // entry is asked for them.
        HRESULT hr = op->GetZonalCharacterizationRowData(zone, putZone && j == 0, putExtras && j == 0, statistics,
                                                         extras, &empty, &n, values);
        if (FAILED(hr)) return hr;
        // With countEveryCall, an entry that was not asked for statistics counts as filled. So a
        // table with a plain and a sliced entry gets a row even for a zone without cells, while
        // one with plain entries alone leaves that zone out.
        if ((statistics || countEveryCall) && empty == VARIANT_FALSE) anyRow = true;
        if (FAILED(hr = filler.Put(values, n))) return hr;
        // The last pair is never passed, which keeps the index valid. It cannot match again,
        // because the entry number only rises.
        if (pairs && current && pair + 1 < pairs->size()) ++pair;
    }
    return S_OK;
}

// Must be run before a group is used, as GroupExtras and PutEntries index the operations with
// these numbers unchecked. Negative numbers are ruled out before the casts, which would turn them
// into huge indexes.
bool PairsValid(const Pairs& pairs, const std::vector<std::vector<ZonalOpImpl>>& operations) {
    for (const auto& [entry, slice] : pairs)
        if (entry < 0 || static_cast<size_t>(entry) >= operations.size() || slice < 0 ||
            static_cast<size_t>(slice) >= operations[static_cast<size_t>(entry)].size())
            return false;
    return true;
}

// The multidimensional values of the group's first slice, by field name; null for a field
// the slice does not describe.
HRESULT GroupExtras(const Pairs& pairs, std::vector<std::vector<ZonalOpImpl>>& operations,
                    const std::vector<BString>& names, std::vector<Variant>& extras) {
    // Needs at least one pair, already checked by PairsValid. The first slice speaks for the whole
    // group, so the group's slices are taken to share the same multidimensional values.
    ZonalOpImpl& first = operations[static_cast<size_t>(pairs[0].first)][static_cast<size_t>(pairs[0].second)];
    ComPtr<IPropertySet> mdValues = first.Record().multidimensionalTableValues;
    ComPtr<IFields> mdFields = first.Record().multidimensionalTableFields;
    if (!mdValues || !mdFields) return E_FAIL;
    // The result has one value per name, in the order of the names, so it lines up with the
    // columns made from the same field list.
    extras.assign(names.size(), Variant());
    for (size_t f = 0; f < names.size(); ++f) {
        Variant value;
        LONG position = -1;
        const bool described = SUCCEEDED(mdFields->FindField(names[f], &position)) && position >= 0;
        if (!described || FAILED(mdValues->GetProperty(names[f], &value))) {
            value.Clear();
            value.vt = VT_NULL;
        }
        extras[f] = static_cast<const VARIANT&>(value);
    }
    return S_OK;
}

// A field that cannot be read still adds an empty name. Dropping it would shift the names after it
// against their columns.
std::vector<BString> FieldNames(IFields* fields) {
    std::vector<BString> names;
    LONG count = 0;
    if (fields) fields->get_FieldCount(&count);
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IField> field;
        BString name;
        if (SUCCEEDED(fields->get_Field(i, field.GetAddressOf())) && field) field->get_Name(&name);
        names.push_back(name);
    }
    return names;
}

HRESULT OpenInsert(ITable* table, ComPtr<IRowBuffer>& buffer, ComPtr<ICursor>& cursor) {
    HRESULT hr = table->CreateRowBuffer(buffer.GetAddressOf());
    if (FAILED(hr)) return hr;
    if (FAILED(hr = table->Insert(VARIANT_TRUE, cursor.GetAddressOf()))) return hr;
    // A call may report success and still hand back nothing, so both pointers are checked before
    // the callers use them.
    return buffer && cursor ? S_OK : E_FAIL;
}

HRESULT InsertRow(ICursor* cursor, IRowBuffer* buffer) {
    VARIANT oid{};
    const HRESULT hr = cursor->InsertRow(buffer, &oid);
    // The new row's id is not needed, but whatever the variant holds has to be released.
    VariantClear(&oid);
    return hr;
}

}  // namespace

// Writes in two passes: first a row per zone for the plain entries, then a row per zone for each
// slice group. Two groups over three zones give at most six further rows. Rows already inserted
// stay in the table when a later step fails.
HRESULT ZonalOpImpl::s_WriteZonalCharacterizationTable(ITable* table, IFields* multidimensionalFields,
                                                       std::vector<bool>& multidimensionalEntries, SliceGroups& groups,
                                                       std::vector<std::vector<ZonalOpImpl>>& operations) {
    if (!table) return E_POINTER;
    if (operations.empty() || multidimensionalEntries.empty()) return E_FAIL;
    // Every entry needs its first operation; a flag per entry.
    if (multidimensionalEntries.size() < operations.size()) return E_INVALIDARG;
    for (const auto& ops : operations)
        if (ops.empty()) return E_INVALIDARG;
    try {
        size_t plain = 0, sliced = 0;
        for (size_t j = 0; j < operations.size(); ++j) (multidimensionalEntries[j] ? sliced : plain)++;
        std::vector<BString> mdNames;
        if (sliced > 0) {
            if (!multidimensionalFields) return E_POINTER;
            mdNames = FieldNames(multidimensionalFields);
        }
        // Remains -1 for a table without an object id, which makes RowFiller use every position.
        LONG objectId = -1;
        BString oidName;
        if (SUCCEEDED(table->get_OIDFieldName(&oidName)) && oidName.Length() > 0) {
            LONG position = -1;
            if (SUCCEEDED(table->FindField(oidName, &position))) objectId = position;
        }
        // The first operation sets the number of zones, and index z must mean the same zone in all
        // operations. One with fewer zones makes GetZonalCharacterizationRowData fail and ends the
        // write.
        const size_t zones = operations[0][0].Record().zoneStats.size();
        std::vector<Variant> values;
        // Plain rows belong to no slice, so their multidimensional columns are filled with nulls;
        // the slots are still needed to keep the entry columns in place.
        std::vector<Variant> noExtras(mdNames.size());
        for (Variant& v : noExtras) v.vt = VT_NULL;
        HRESULT hr = S_OK;

        if (plain > 0) {
            ComPtr<IRowBuffer> buffer;
            ComPtr<ICursor> cursor;
            if (FAILED(hr = OpenInsert(table, buffer, cursor))) return hr;
            RowFiller filler(buffer.Get(), objectId);
            for (size_t z = 0; z < zones; ++z) {
                filler.Restart();
                bool anyRow = false;
                hr = PutEntries(operations, multidimensionalEntries, nullptr, z, true, sliced > 0, noExtras, true,
                                values, filler, anyRow);
                if (FAILED(hr)) return hr;
                // The insertion is part of the condition: it runs only if the row holds something,
                // and its failure ends the method.
                if (anyRow && FAILED(hr = InsertRow(cursor.Get(), buffer.Get()))) return hr;
            }
        }

        if (sliced > 0) {
            ComPtr<IRowBuffer> buffer;
            ComPtr<ICursor> cursor;
            if (FAILED(hr = OpenInsert(table, buffer, cursor))) return hr;
            RowFiller filler(buffer.Get(), objectId);
            for (auto& [key, pairs] : groups) {
                (void)key;
                if (pairs.empty()) continue;
                // Checked when the group's turn comes and ahead of GroupExtras, which already
                // reads the operation named by the first pair.
                if (!PairsValid(pairs, operations)) return E_INVALIDARG;
                std::vector<Variant> extras;
                if (FAILED(hr = GroupExtras(pairs, operations, mdNames, extras))) return hr;
                for (size_t z = 0; z < zones; ++z) {
                    filler.Restart();
                    bool anyRow = false;
                    // Here only entries with statistics count, so a zone gets a row for this group
                    // only if at least one of the group's slices has cells in it.
                    hr = PutEntries(operations, multidimensionalEntries, &pairs, z, true, true, extras, false, values,
                                    filler, anyRow);
                    if (FAILED(hr)) return hr;
                    if (anyRow && FAILED(hr = InsertRow(cursor.Get(), buffer.Get()))) return hr;
                }
            }
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

namespace {

// The zone index of a feature's zone value; false when the value names no zone.
struct FeatureZones {
    bool strings = false;
    std::unordered_map<LONG, LONG> integers;
    std::unordered_map<std::wstring, LONG> names;

    // Converts the value to the key type first, so a short or a double 5 finds the integer zone 5.
    // A null cannot be converted to an integer and so names no zone. The output index is set only
    // when the result is true.
    bool Find(const VARIANT& value, size_t& zone) const {
        VARIANT converted{};
        bool found = false;
        if (strings) {
            if (SUCCEEDED(VariantChangeType(&converted, &value, 0, VT_BSTR)) && converted.bstrVal) {
                // The length is taken from the string itself, so the key is complete even if it
                // contains a null character.
                auto it = names.find(std::wstring(converted.bstrVal, SysStringLen(converted.bstrVal)));
                if (it != names.end()) { zone = static_cast<size_t>(it->second); found = true; }
            }
        } else if (SUCCEEDED(VariantChangeType(&converted, &value, 0, VT_I4))) {
            auto it = integers.find(converted.lVal);
            if (it != integers.end()) { zone = static_cast<size_t>(it->second); found = true; }
        }
        // Frees the string that the conversion may have made, so it has to come after the lookup
        // that reads it.
        VariantClear(&converted);
        return found;
    }
};

// Returns -1 for an empty name or an unknown field. Callers compare the result with positions from
// 0 upwards, so -1 simply matches none.
LONG PositionOf(IFeatureClass* featureClass, const BString& name) {
    LONG position = -1;
    if (name.Length() == 0 || FAILED(featureClass->FindField(name, &position))) return -1;
    return position;
}

}  // namespace

// Adds the table's result columns to the feature class, fills them on the existing features, and
// inserts copies of those features for the remaining slice groups. The values come from the
// operations again and not from the table, whose fields serve only as a pattern. Without a feature
// class there is nothing to do and the call succeeds.
HRESULT ZonalOpImpl::s_UpdateZonalCharacterizationFeatures(IGeoDataDescriptor* zoneDescriptor,
                                                          IFeatureClass* featureClass, IWorkspace* workspace,
                                                          LONG featureZoneField, ITable* table, LONG tableZoneField,
                                                          IFields* multidimensionalFields,
                                                          std::vector<bool>& multidimensionalEntries,
                                                          SliceGroups& groups,
                                                          std::vector<std::vector<ZonalOpImpl>>& operations) {
    if (!featureClass) return S_OK;
    if (!multidimensionalFields || !table || !zoneDescriptor) return E_POINTER;
    if (featureZoneField == -1) return E_FAIL;
    if (operations.empty() || multidimensionalEntries.size() < operations.size()) return E_INVALIDARG;
    for (const auto& ops : operations)
        if (ops.empty()) return E_INVALIDARG;
    try {
        ComPtr<ITable> featureTable;
        if (FAILED(QueryTo(featureClass, &featureTable)) || !featureTable) return E_FAIL;

        FeatureZones zones;
        ComPtr<IField> zoneField;
        HRESULT hr = zoneDescriptor->get_Field(zoneField.GetAddressOf());
        if (FAILED(hr)) return hr;
        if (zoneField) {
            LONG type = dalkFieldTypeInteger;
            if (FAILED(hr = zoneField->get_Type(&type))) return hr;
            zones.strings = type == dalkFieldTypeString;
        }

        // Needed so that the table's object id can be left out of the copied columns. A table that
        // says it has one but cannot name or find it is refused.
        LONG tableObjectId = -1;
        VARIANT_BOOL hasOid = VARIANT_FALSE;
        if (SUCCEEDED(table->get_HasOID(&hasOid)) && hasOid != VARIANT_FALSE) {
            BString oidName;
            table->get_OIDFieldName(&oidName);
            if (oidName.Length() == 0) return E_FAIL;
            if (FAILED(hr = table->FindField(oidName, &tableObjectId))) return hr;
            if (tableObjectId < 0) return E_FAIL;
        }
        if (tableZoneField < 0) return E_FAIL;

        // The map from zone value to index is built from the first operation and then used for all
        // of them, so they must number the zones alike.
        ZonalOpImpl& first = operations[0][0];
        if (zones.strings) first.CreateMapStringZoneValues2Index(zones.names);
        else first.CreateMapIntegerZoneValues2Index(zones.integers);

        ComPtr<IFields> classFields;
        if (FAILED(hr = featureClass->get_Fields(classFields.GetAddressOf()))) return hr;
        if (!classFields) return E_FAIL;
        // Taken before anything is added: positions below it are the features' own fields and
        // those from it on are new. Both the validated list and the later copying of attributes
        // rely on this border.
        LONG originalCount = 0;
        classFields->get_FieldCount(&originalCount);
        size_t plain = 0, sliced = 0;
        for (size_t j = 0; j < operations.size(); ++j) (multidimensionalEntries[j] ? sliced : plain)++;
        const std::vector<BString> mdNames = sliced > 0 ? FieldNames(multidimensionalFields) : std::vector<BString>{};

        ComPtr<IFields> tableFields;
        if (FAILED(hr = table->get_Fields(tableFields.GetAddressOf()))) return hr;
        if (!tableFields) return E_FAIL;
        ComPtr<IFieldChecker> checker;
        hr = YbCreateInstance(dalk::host::table::CLSID_FieldChecker, nullptr, kClassContext, uuidof<IFieldChecker>(),
                              checker.AsVoid());
        if (FAILED(hr)) return hr;
        if (!checker) return E_FAIL;
        if (FAILED(hr = checker->putref_ValidateWorkspace(workspace))) return hr;

        // The feature class's fields followed by the table's, validated together so that
        // the new names do not clash with the old ones.
        ComPtr<IClone> cloneSource;
        if (FAILED(hr = QueryTo(classFields.Get(), &cloneSource))) return hr;
        ComPtr<IClone> cloned;
        if (FAILED(hr = cloneSource->Clone(cloned.GetAddressOf()))) return hr;
        ComPtr<IFieldsEdit> extended;
        if (!cloned || FAILED(QueryTo(cloned.Get(), &extended)) || !extended) return E_FAIL;
        // Falls back to 1 when the type is unknown, so names are shortened only for a workspace
        // that really reports 0.
        LONG workspaceType = 1;
        if (!workspace || FAILED(workspace->get_Type(&workspaceType))) workspaceType = 1;
        LONG tableCount = 0;
        tableFields->get_FieldCount(&tableCount);
        for (LONG p = 0; p < tableCount; ++p) {
            // The feature already has its zone value and its own object id. What remains is the
            // multidimensional columns and then the entries, which is what PutEntries yields when
            // it is told to leave out the zone.
            if (p == tableObjectId || p == tableZoneField) continue;
            ComPtr<IField> source;
            if (FAILED(hr = tableFields->get_Field(p, source.GetAddressOf()))) return hr;
            if (!source) return E_FAIL;
            BString name, alias;
            source->get_Name(&name);
            source->get_AliasName(&alias);
            // For length and precision, -1 means not readable, and such a property is then left at
            // the new field's default.
            LONG type = dalkFieldTypeInteger, length = -1, precision = -1;
            if (FAILED(source->get_Type(&type))) type = dalkFieldTypeInteger;
            if (FAILED(source->get_Length(&length))) length = -1;
            if (FAILED(source->get_Precision(&precision))) precision = -1;
            // In a folder workspace "elevation_COUNT" becomes "tion_COUNT". Keeping the front
            // would give "elevation_" for each column of that dataset. The alias still carries the
            // full text.
            std::wstring text = name.c_str();
            // Folder workspaces keep ten characters; the end of a name tells the fields apart.
            if (workspaceType == 0 && text.size() > 10) text = text.substr(text.size() - 10);
            ComPtr<IFieldEdit> field;
            hr = YbCreateInstance(dalk::host::table::CLSID_Field, nullptr, kClassContext, uuidof<IFieldEdit>(),
                                  field.AsVoid());
            if (FAILED(hr)) return hr;
            if (!field) return E_FAIL;
            field->put_Name(BString(text));
            field->put_AliasName(alias);
            field->put_Type(type);
            if (precision > -1) field->put_Precision(precision);
            if (length > -1) field->put_Length(length);
            // Entries without cells in a zone, and slices that do not apply, are written as nulls,
            // so the columns should accept them.
            field->put_IsNullable(VARIANT_TRUE);
            field->put_Editable(VARIANT_TRUE);
            ComPtr<IField> plainField;
            if (FAILED(hr = QueryTo(field.Get(), plainField.GetAddressOf()))) return hr;
            if (FAILED(hr = extended->AddField(plainField.Get()))) return hr;
        }
        ComPtr<IFields> extendedPlain;
        if (FAILED(hr = QueryTo(extended.Get(), extendedPlain.GetAddressOf()))) return hr;
        ComPtr<IUnknown> errors;
        ComPtr<IFields> validated;
        if (FAILED(hr = checker->Validate(extendedPlain.Get(), errors.GetAddressOf(), validated.GetAddressOf()))) return hr;
        if (!validated) return E_FAIL;
        LONG validatedCount = 0;
        validated->get_FieldCount(&validatedCount);
        // The first new column is found again by its validated name, since its position in the
        // class need not be the one in the list. The rest are filled by counting up from it, so
        // the new columns must follow one another without a gap.
        BString firstName;
        for (LONG p = originalCount; p < validatedCount; ++p) {
            ComPtr<IField> field;
            if (FAILED(hr = validated->get_Field(p, field.GetAddressOf()))) return hr;
            if (!field) return E_FAIL;
            if (p == originalCount) field->get_Name(&firstName);
            if (FAILED(hr = featureClass->AddField(field.Get()))) return hr;
        }
        LONG firstPosition = -1;
        if (FAILED(hr = featureClass->FindField(firstName, &firstPosition))) return hr;
        if (firstPosition < 0) return E_FAIL;

        // Features that were there: plain entries (or the first slice group when every entry
        // is sliced) go onto the feature itself.
        std::vector<Variant> extras(mdNames.size());
        for (Variant& v : extras) v.vt = VT_NULL;
        const Pairs* firstPairs = nullptr;
        // With no plain entry the existing features would stay blank, so they take the first group
        // in key order. This list must then have at least one pair, because its first slice
        // supplies the extra values.
        if (plain == 0) {
            if (groups.empty() || groups.begin()->second.empty()) return E_FAIL;
            firstPairs = &groups.begin()->second;
            if (!PairsValid(*firstPairs, operations)) return E_INVALIDARG;
            if (FAILED(hr = GroupExtras(*firstPairs, operations, mdNames, extras))) return hr;
        }
        std::vector<Variant> values;
        size_t matched = 0;
        {
            // The cursor lives only in this block, so it is released before the search and insert
            // cursors are opened on the same class.
            ComPtr<ICursor> update;
            if (FAILED(hr = featureTable->Update(nullptr, VARIANT_FALSE, update.GetAddressOf()))) return hr;
            if (!update) return E_FAIL;
            for (;;) {
                ComPtr<IRow> row;
                hr = update->NextRow(row.GetAddressOf());
                if (FAILED(hr)) return hr;  // an error is no end of the rows
                if (hr != S_OK || !row) break;
                VARIANT zoneValue{};
                if (FAILED(hr = row->get_Value(featureZoneField, &zoneValue))) return hr;
                size_t zone = 0;
                const bool known = zones.Find(zoneValue, zone);
                VariantClear(&zoneValue);
                // Features whose value names no zone are left unchanged and are not counted, and
                // so they get no copies later.
                if (!known) continue;
                // Each row is its own buffer here, so the filler is made anew. It starts at the
                // first new column and leaves the features' own fields alone.
                RowFiller filler(row.Get(), -1, firstPosition);
                bool anyRow = false;
                hr = PutEntries(operations, multidimensionalEntries, firstPairs, zone, false, sliced > 0, extras, false,
                                values, filler, anyRow);
                if (FAILED(hr)) return hr;
                if (anyRow && FAILED(hr = update->UpdateRow(row.Get()))) return hr;
                // Counts each feature with a known zone, even one that was not updated because its
                // zone had no cells. The copying loop below counts in the same way.
                ++matched;
            }
        }
        // Plain entries are complete on the features themselves; only slice groups need copies.
        if (sliced == 0) return S_OK;

        // Copies of those features, one per further slice group.
        LONG classObjectId = -1;
        VARIANT_BOOL classHasOid = VARIANT_FALSE;
        if (SUCCEEDED(featureClass->get_HasOID(&classHasOid)) && classHasOid != VARIANT_FALSE) {
            BString name;
            featureClass->get_OIDFieldName(&name);
            classObjectId = PositionOf(featureClass, name);
        }
        ComPtr<IFeatureCursor> search;
        if (FAILED(hr = featureClass->Search(nullptr, VARIANT_FALSE, search.GetAddressOf()))) return hr;
        ComPtr<IFeatureBuffer> buffer;
        if (FAILED(hr = featureClass->CreateFeatureBuffer(buffer.GetAddressOf()))) return hr;
        ComPtr<IFeatureCursor> insert;
        if (FAILED(hr = featureClass->Insert(VARIANT_TRUE, insert.GetAddressOf()))) return hr;
        if (!search || !buffer || !insert) return E_FAIL;
        ComPtr<IFields> bufferFields;
        if (FAILED(hr = buffer->get_Fields(bufferFields.GetAddressOf()))) return hr;
        if (!bufferFields) return E_FAIL;
        BString shapeName;
        featureClass->get_ShapeFieldName(&shapeName);
        const LONG shapePosition = PositionOf(featureClass, shapeName);
        // Gives the position of the field that the chosen getter returns, or -1 if the class has
        // none.
        auto positionOfField = [&](HRESULT (IFeatureClass::*get)(IField**)) {
            ComPtr<IField> field;
            BString name;
            if (SUCCEEDED((featureClass->*get)(field.GetAddressOf())) && field) field->get_Name(&name);
            return PositionOf(featureClass, name);
        };
        const LONG areaPosition = positionOfField(&IFeatureClass::get_AreaField);
        const LONG lengthPosition = positionOfField(&IFeatureClass::get_LengthField);

        size_t handled = 0;
        // Copies are inserted into the class that is being read, and they carry the same zone
        // values as their originals. Stopping after as many matches as the first pass found keeps
        // copies from being copied again, provided the cursor delivers the original features
        // first.
        while (handled < matched) {
            ComPtr<IFeature> feature;
            hr = search->NextFeature(feature.GetAddressOf());
            if (FAILED(hr)) return hr;
            if (hr != S_OK || !feature) break;
            ComPtr<IGeometry> shape;
            if (SUCCEEDED(feature->get_ShapeCopy(shape.GetAddressOf())) && shape) buffer->putref_Shape(shape.Get());
            // Only the original fields are copied, as the new columns are filled for each group
            // below. The object id is given by the class, the shape has been set above, and area
            // and length follow from the shape.
            for (LONG p = 0; p < originalCount; ++p) {
                if (p == classObjectId || p == shapePosition || p == areaPosition || p == lengthPosition) continue;
                ComPtr<IField> field;
                VARIANT_BOOL editable = VARIANT_TRUE;
                // A field that cannot be fetched is treated as editable, so its value is still
                // copied.
                if (SUCCEEDED(bufferFields->get_Field(p, field.GetAddressOf())) && field) field->get_Editable(&editable);
                if (editable == VARIANT_FALSE) continue;
                Variant value;
                if (FAILED(hr = feature->get_Value(p, &value))) return hr;
                if (FAILED(hr = buffer->put_Value(p, value))) return hr;
            }
            VARIANT zoneValue{};
            if (FAILED(hr = feature->get_Value(featureZoneField, &zoneValue))) return hr;
            size_t zone = 0;
            const bool known = zones.Find(zoneValue, zone);
            VariantClear(&zoneValue);
            if (!known) continue;
            bool firstGroup = true;
            for (auto& [key, pairs] : groups) {
                (void)key;
                // With groups A, B and C and no plain entry, the feature already holds A, so
                // copies are made for B and C. With a plain entry the feature holds the plain
                // values and all three groups get a copy.
                const bool skip = plain == 0 && firstGroup;
                firstGroup = false;
                if (skip || pairs.empty()) continue;
                if (!PairsValid(pairs, operations)) return E_INVALIDARG;
                std::vector<Variant> groupExtras;
                if (FAILED(hr = GroupExtras(pairs, operations, mdNames, groupExtras))) return hr;
                RowFiller filler(buffer.Get(), -1, firstPosition);
                bool anyRow = false;
                // Writes all new columns, nulls included, so nothing of the previous group stays
                // in the shared buffer. The copied attributes and the shape are kept for all
                // groups of this feature.
                hr = PutEntries(operations, multidimensionalEntries, &pairs, zone, false, true, groupExtras, false,
                                values, filler, anyRow);
                if (FAILED(hr)) return hr;
                if (anyRow) {
                    VARIANT oid{};
                    hr = insert->InsertFeature(buffer.Get(), &oid);
                    VariantClear(&oid);
                    if (FAILED(hr)) return hr;
                }
            }
            // Raised once per feature and not per copy, to stay comparable with the number of
            // matches.
            ++handled;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
