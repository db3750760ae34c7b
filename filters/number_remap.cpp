/*
 * Keeps a list of numeric ranges, each mapped to an integer output or to NoData, and fills it from
 * single calls, another remap, a stream, a table or a text file. The list lives in m_engine, which
 * holds outputs as text, so integers go in through String::FromLong and come out through AsLong.
 * Assign, Save and Load pass the mappings through a vector of Mapping, so that Assign and Load
 * change the list only once the source has been read. QueryMapping and Lookup have the engine
 * validate its list before they read it.
 */
#include "filters/number_remap.h"

#include "platform/pramlet/geoutil_text.h"
#include "platform/tolvek/stream_io.h"
#include "platform/tolvek/delimited_list.h"
#include "platform/tolvek/string816.h"
#include "server/class_factory.h"
#include "server/class_map.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace dalk {

DALK_CLASS_FACTORY(kClsidNumberRemap, ClassFactory<NumberRemap>);

namespace {

// A warning: the remap file line that was skipped.
constexpr LONG kSkippedLineMessage = 10215;

// Save writes this number first and Load refuses any other, so a change to the layout needs a new
// number.
constexpr int16_t kStreamVersion = 1;

}  // namespace

NumberRemap::NumberRemap(IUnknown* outer)
    : RemapContainer<INumberRemap>(outer, kRemapNumeric, RemapContainerTraits{false, true, true}) {}

HRESULT NumberRemap::GetClassID(CLSID* clsid) { return WriteClassID(clsid, kClsidNumberRemap); }

// ---- IClone ----------------------------------------------------------------------------

HRESULT NumberRemap::Clone(IClone** copy) { return CloneAs(kClsidNumberRemap, copy); }

std::vector<NumberRemap::Mapping> NumberRemap::MappingsOf(INumberRemap* remap, LONG count) {
    std::vector<Mapping> mappings;
    for (LONG i = 0; i < count; ++i) {
        Mapping m;
        // An entry that cannot be read is left out, so the result may be shorter than count; Save
        // therefore writes the vector's size.
        if (SUCCEEDED(remap->QueryMapping(i, &m.from, &m.to, &m.out, &m.isNoData))) mappings.push_back(m);
    }
    return mappings;
}

// Adds to what the list already holds; Load clears it first. The output of a NoData mapping is
// dropped, and the NoData value is set only when noDataSet is VARIANT_TRUE.
void NumberRemap::AddMappings(const std::vector<Mapping>& mappings, VARIANT_BOOL noDataSet, LONG noDataValue) {
    for (const Mapping& m : mappings) {
        if (m.isNoData == VARIANT_TRUE) m_engine->MapExactRangeToNoData(m.from, m.to);
        else MapRange(m.from, m.to, m.out);
    }
    if (noDataSet == VARIANT_TRUE) put_NoDataValue(noDataValue);
}

HRESULT NumberRemap::Assign(IClone* source) {
    if (!source || !m_engine) return E_FAIL;
    try {
        OtherRemap other;
        if (!ReadOtherRemap(source, other)) return E_FAIL;
        // Read everything first: adding re-sorts this list, which may be the source's.
        const std::vector<Mapping> mappings = MappingsOf(other.typed.Get(), other.count);
        VariantHolder first, second;
        ComPtr<IRemapPrivate> priv;
        // The variant arrays are optional: a source without IRemapPrivate, or one that cannot give
        // them, is still assigned with S_OK.
        bool hasArrays = SUCCEEDED(source->QueryInterface(uuidof<IRemapPrivate>(), priv.AsVoid())) && priv &&
                         SUCCEEDED(priv->GetVariantArrays(&first, &second));
        AddMappings(mappings, other.noDataSet, other.noDataValue);
        if (hasArrays) PutVariantArrays(first, second);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- IPersistStream --------------------------------------------------------------------

HRESULT NumberRemap::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == uuidof<IPersistStream>() || riid == uuidof<IPersist>())
        return AnswerInterface(static_cast<IPersistStream*>(this), ppv);
    return RemapContainer<INumberRemap>::NonDelegatingQueryInterface(riid, ppv);
}

// Writes version, count, then from, to, output and NoData flag for each mapping, then the flag and
// value of the NoData setting. Load reads the same order and widths, so the two must change
// together. The clear-dirty argument is not used.
HRESULT NumberRemap::Save(IStream* stream, BOOL) {
    if (!stream) return E_POINTER;
    if (!m_engine) return E_FAIL;
    try {
        LONG count = 0, noDataValue = 0;
        VARIANT_BOOL noDataSet = VARIANT_FALSE;
        get_Count(&count);
        // An unreadable NoData setting is saved as unset; its value is still written, to keep the
        // layout fixed.
        if (FAILED(get_NoDataValue(&noDataSet, &noDataValue))) noDataSet = VARIANT_FALSE;
        const std::vector<Mapping> mappings = MappingsOf(this, count);
        // After the first failure the later writes are skipped and that error is returned, with
        // whatever was written before it left in the stream.
        HRESULT hr = YbStreamWrite(stream, &kStreamVersion, sizeof kStreamVersion);
        if (SUCCEEDED(hr)) hr = YbStreamWrite(stream, static_cast<int32_t>(mappings.size()));
        for (const Mapping& m : mappings) {
            // VARIANT_TRUE is -1, so the flag is turned into 1 or 0, the two values Load accepts.
            const int16_t isNoData = m.isNoData == VARIANT_TRUE ? 1 : 0;
            if (SUCCEEDED(hr)) hr = YbStreamWrite(stream, &m.from, sizeof m.from);
            if (SUCCEEDED(hr)) hr = YbStreamWrite(stream, &m.to, sizeof m.to);
            if (SUCCEEDED(hr)) hr = YbStreamWrite(stream, static_cast<int32_t>(m.out));
            if (SUCCEEDED(hr)) hr = YbStreamWrite(stream, &isNoData, sizeof isNoData);
        }
        if (SUCCEEDED(hr)) hr = YbStreamWrite(stream, uint8_t(noDataSet == VARIANT_TRUE ? 1 : 0));
        if (SUCCEEDED(hr)) hr = YbStreamWrite(stream, static_cast<int32_t>(noDataValue));
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT NumberRemap::Load(IStream* stream) {
    if (!stream) return E_POINTER;
    if (!m_engine) return E_FAIL;
    try {
        // Everything is read before the list changes; the count is only trusted as far as the
        // stream holds entries.
        int16_t version = 0;
        int32_t count = 0;
        HRESULT hr = YbStreamRead(stream, &version, sizeof version);
        if (FAILED(hr)) return hr;
        if (version != kStreamVersion) return E_FAIL;
        if (FAILED(hr = YbStreamRead(stream, &count))) return hr;
        if (count < 0) return E_FAIL;
        std::vector<Mapping> mappings;
        for (int32_t i = 0; i < count; ++i) {
            Mapping m;
            int32_t out = 0;
            int16_t isNoData = 0;
            if (FAILED(hr = YbStreamRead(stream, &m.from, sizeof m.from)) ||
                FAILED(hr = YbStreamRead(stream, &m.to, sizeof m.to)) || FAILED(hr = YbStreamRead(stream, &out)) ||
                FAILED(hr = YbStreamRead(stream, &isNoData, sizeof isNoData)))
                return hr;
            // !(from <= to) refuses NaN bounds as well as reversed ones; equal bounds, a single
            // value, pass.
            if (!(m.from <= m.to) || isNoData < 0 || isNoData > 1)
                return E_FAIL;
            m.out = out;
            m.isNoData = isNoData ? VARIANT_TRUE : VARIANT_FALSE;
            mappings.push_back(m);
        }
        uint8_t noDataSet = 0;
        int32_t noDataValue = 0;
        if (FAILED(hr = YbStreamRead(stream, &noDataSet)) || FAILED(hr = YbStreamRead(stream, &noDataValue))) return hr;
        if (noDataSet > 1) return E_FAIL;
        // Every read has succeeded by now; the returns above leave the old list in place.
        m_engine->Clear();
        AddMappings(mappings, noDataSet ? VARIANT_TRUE : VARIANT_FALSE, noDataValue);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT NumberRemap::IsEqual(IClone* other, VARIANT_BOOL* equal) {
    if (!other || !equal) return E_POINTER;
    *equal = VARIANT_FALSE;
    OtherRemap theirs;
    // A remap that cannot be read counts as not equal, with S_OK, and so does a mapping that
    // cannot be queried.
    if (!ReadOtherRemap(other, theirs) || !SameCountAndNoData(theirs)) return S_OK;
    for (LONG i = 0; i < theirs.count; ++i) {
        Mapping a, b;
        if (FAILED(QueryMapping(i, &a.from, &a.to, &a.out, &a.isNoData)) ||
            FAILED(theirs.typed->QueryMapping(i, &b.from, &b.to, &b.out, &b.isNoData)))
            return S_OK;
        if (!(a.from == b.from) || !(a.to == b.to) || a.out != b.out || a.isNoData != b.isNoData) return S_OK;
    }
    *equal = VARIANT_TRUE;
    return S_OK;
}

// ---- INumberRemap ----------------------------------------------------------------------

HRESULT NumberRemap::MapValue(double value, LONG out) {
    if (!m_engine) return E_FAIL;
    try {
        return m_engine->AddValueMapping(value, String::FromLong(out));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT NumberRemap::MapRange(double low, double high, LONG out) {
    if (!m_engine) return E_FAIL;
    try {
        return m_engine->AddRangeMapping(low, high, String::FromLong(out));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT NumberRemap::MapValueToNoData(double value) {
    if (!m_engine) return E_FAIL;
    try {
        // The engine takes the value as a text key here; 17 significant digits are enough to tell
        // any two doubles apart.
        return m_engine->MapKeyToNoData(String(GEOUTIL_FormatG(value, 17)));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT NumberRemap::MapRangeToNoData(double low, double high) {
    if (!m_engine) return E_FAIL;
    return m_engine->MapRangeToNoData(low, high);
}

HRESULT NumberRemap::QueryMapping(LONG index, double* from, double* to, LONG* out, VARIANT_BOOL* isNoData) {
    if (!m_engine) return E_FAIL;
    if (!from || !to || !out || !isNoData) return E_POINTER;
    if (!m_engine->IsValidIndex(index)) return Remap::ReportIndexOutOfRange();
    m_engine->ValidateMappings();
    const RemapEntry& entry = m_engine->Entries()[static_cast<size_t>(index)];
    *from = entry.fromLow;
    *to = entry.fromHigh;
    *out = entry.toText.AsLong();
    *isNoData = entry.isNoData ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// Returns S_OK with the mapping that holds the value, or S_FALSE with both outputs untouched when
// none does.
HRESULT NumberRemap::Lookup(double value, LONG* out, VARIANT_BOOL* isNoData) {
    if (!m_engine) return E_FAIL;
    if (!out || !isNoData) return E_POINTER;
    m_engine->ValidateMappings();
    const std::vector<RemapEntry>& entries = m_engine->Entries();
    auto answer = [&](const RemapEntry& entry) {
        *out = entry.toText.AsLong();
        *isNoData = entry.isNoData ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    };
    if (m_engine->IsValidList()) {
        // A valid list is sorted with non-decreasing high ends and no overlaps, so the first
        // entry whose high end reaches the value is the only one that can hold it first.
        auto found = std::lower_bound(entries.begin(), entries.end(), value,
                                      [](const RemapEntry& entry, double v) { return entry.fromHigh < v; });
        // The search looks at high ends only, so the low end is still to be tested: with {1,3} and
        // {5,9}, 4 finds {5,9} and is rejected. A value on a shared end, 3 in {1,3} and {3,5},
        // goes to the first range.
        if (found != entries.end() && found->fromLow <= value && value <= found->fromHigh) return answer(*found);
        return S_FALSE;
    }
    // Without a valid list the entries are tried in order, and where ranges overlap the first one
    // wins.
    for (const RemapEntry& entry : entries)
        if (entry.fromLow <= value && value <= entry.fromHigh) return answer(entry);
    return S_FALSE;
}

HRESULT NumberRemap::LoadFromTable(ITable* table, BSTR outField, BSTR fromField, VARIANT toField,
                                   VARIANT mappingField) {
    if (!m_engine) return E_FAIL;
    if (!table) return ReportOwnMessage(10152, kClsidNumberRemap, L"ITable");
    try {
        if (m_engine->Mode() != kRemapNumeric) return Remap::ReportMessage(10225);
        LONG out = FindTableField(table, outField ? outField : L"");
        LONG from = FindTableField(table, fromField ? fromField : L"");
        // The output and from fields must exist, while the to and mapping fields are optional and
        // start at -1.
        if (out < 0 || from < 0) return Remap::ReportIndexOutOfRange();
        LONG to = -1, mapping = -1;
        HRESULT failure = S_OK;
        if (!FindOptionalField(table, toField, &to, &failure) || !FindOptionalField(table, mappingField, &mapping, &failure))
            return failure;
        if (FAILED(m_engine->LoadNumberMappings(table, from, to, out, mapping))) return Remap::ReportMessage(10221);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- the remap text file ---------------------------------------------------------------

HRESULT NumberRemap::LoadFromFile(BSTR path) {
    if (!m_engine) return E_FAIL;
    try {
        return ReadRemapFile(String(path ? path : L""));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Line by line, "1 5:10" maps 1 to 5 onto 10, "3:7" maps 3 onto 7, and "1 5" and "3" take the next
// automatic output; the colon is what tells "3:7" from the range "3 7". A line that does not parse
// is skipped with a warning and the load goes on.
HRESULT NumberRemap::ReadRemapFile(const String& path) {
    std::ifstream file(String816Helper::convert(path), std::ios::in | std::ios::binary);
    // A file that does not open leaves the old list as it is, because Clear comes only after this
    // test.
    if (!file.is_open()) return ReportOwnMessage(10062, kClsidNumberRemap, path.str());

    m_engine->Clear();
    LONG automaticOutput = 1;
    LONG lowestOutput = 1;
    LONG lowestInput = -1;  // not given
    bool lowestInputGiven = false;
    double smallestFrom = 0.0;
    int rangeCount = 0;

    auto warn = [&](int lineNumber, const wchar_t* reason) {
        String text = path + L":" + String::FromLong(lineNumber) + L": " + reason;
        VUErrorMgr::SetGpmMessageString(S_FALSE, kSkippedLineMessage, kClsidNumberRemap, text.str());
    };
    auto isOutputText = [](const String& text) {
        int32_t value = 0;
        return IsRemapNoDataText(text) || text.TryAsLong(&value);
    };

    std::string raw;
    int lineNumber = 0;
    while (std::getline(file, raw)) {
        ++lineNumber;
        // The file is opened in binary mode, so a carriage return before the line feed is still
        // there.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        // A byte-order mark that editors put at the start is no part of the first line.
        if (lineNumber == 1 && raw.rfind("\xEF\xBB\xBF", 0) == 0) raw.erase(0, 3);
        if (raw.empty()) continue;
        String line = String816Helper::convert(raw);
        DelimitedList tokens(line.c_str(), L"\t: ");
        int count = tokens.GetCount();
        if (count == 0) continue;
        // Tested before the token count, so a long comment line raises no warning.
        if (tokens[0].StartsWith(L"#")) continue;
        if (count > 4) {
            warn(lineNumber, L"more than four tokens");
            continue;
        }
        if (tokens[0].EqualsNoCase(L"lowest-input") || tokens[0].EqualsNoCase(L"lowest-output")) {
            bool isInput = tokens[0].EqualsNoCase(L"lowest-input");
            int32_t value = 0;
            if (count >= 2 && !tokens[1].TryAsLong(&value)) {
                warn(lineNumber, L"the value is not an integer");
                continue;
            }
            if (isInput) {
                if (count >= 2) {
                    lowestInput = value;
                    lowestInputGiven = true;
                }
            } else {
                if (count >= 2) lowestOutput = value;
                // Without a value the directive restarts the numbering: after "lowest-output 10"
                // and two automatic lines, which take 10 and 11, a bare "lowest-output" makes the
                // next one 10 again.
                automaticOutput = lowestOutput;
            }
            continue;
        }
        if (count == 4) {
            warn(lineNumber, L"four tokens");
            continue;
        }
        bool withColon = line.Find(L':') != String::npos;
        String lowText = tokens[0], highText = tokens[0], outText;
        bool automatic = false;
        if (count == 1) {
            automatic = true;
        } else if (count == 2 && withColon) {
            outText = tokens[1];
        } else if (count == 2) {
            highText = tokens[1];
            automatic = true;
        } else {
            highText = tokens[1];
            outText = tokens[2];
        }
        double low = 0.0, high = 0.0;
        // nan reads as a number but bounds no range of cells (inf bounds a half-open one).
        if (!lowText.TryAsDouble(&low) || !highText.TryAsDouble(&high) || std::isnan(low) || std::isnan(high)) {
            warn(lineNumber, L"an input value is not a number");
            continue;
        }
        if (automatic) {
            outText = String::FromLong(automaticOutput);
        } else if (!isOutputText(outText)) {
            warn(lineNumber, L"the output is neither an integer nor _NODATA");
            continue;
        }
        // A refused range uses up no automatic number and does not count towards the smallest
        // input.
        if (FAILED(m_engine->AddRangeMapping(low, high, outText))) continue;
        // The addition is unsigned because signed overflow is undefined; the largest value wraps
        // to the smallest.
        if (automatic) automaticOutput = static_cast<LONG>(static_cast<uint32_t>(automaticOutput) + 1u);
        // The first range replaces the initial 0.0, which would otherwise win over positive
        // inputs.
        smallestFrom = rangeCount == 0 ? low : std::min(smallestFrom, low);
        ++rangeCount;
    }
    // std::getline ends the loop at the end of the file and on a read error alike; bad() tells
    // them apart. Ranges read before the error stay in the list.
    if (file.bad()) return ReportOwnMessage(10062, kClsidNumberRemap, path.str());
    // Cells below the given lowest input become NoData, from the engine's lowest input up.
    double engineLowest = m_engine->LowestInput();
    // With "lowest-input 5" and a smallest range start of 8, the range from the engine's lowest
    // input to 4 is mapped to NoData. Nothing is added when no range was accepted, when a range
    // already starts at or below the given input, or when that input is negative.
    if (lowestInputGiven && lowestInput >= 0 && rangeCount > 0 && smallestFrom > lowestInput &&
        !std::isnan(engineLowest))
        m_engine->MapRangeToNoData(engineLowest, static_cast<double>(lowestInput) - 1.0);
    m_engine->ValidateMappings();
    return S_OK;
}

}  // namespace dalk
