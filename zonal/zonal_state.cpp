/*
 * Turns statistics gathered per overlap code into statistics per feature. MergePartialZoneStats
 * copies the host's code-to-feature lists, and for string zones the names, into an OverlapCodes;
 * RegroupOverlappingZones turns those lists round so that a feature has its set of codes, and
 * MergePerFeature folds the accumulators of those codes together. The features sit in a sorted map
 * that is walked in the same order throughout, so accumulators, zone values, names and valid bits
 * line up by new zone index. Accumulation has to come first, since codes absent from the record's
 * zone map are left out.
 */
#include "zonal/zonal_state.h"

#include "platform/com/bstr.h"
#include "platform/com/utf16.h"

#include <map>
#include <new>
#include <set>

namespace {

// Gives one accumulator per feature, in ascending feature order. Each starts as a copy of `empty`,
// which carries the epsilon and wrap settings. The `at` lookup relies on the caller having put
// only mapped codes into the sets.
template <class Accumulator>
std::vector<Accumulator> MergePerFeature(const std::map<int32_t, std::set<int32_t>>& featureCodes,
                                         const ZoneMap& zoneMap, std::vector<Accumulator>& byCode,
                                         const Accumulator& empty) {
    std::vector<Accumulator> merged;
    merged.reserve(featureCodes.size());
    for (const auto& [feature, codes] : featureCodes) {
        (void)feature;
        Accumulator acc = empty;
        for (int32_t code : codes) {
            const size_t zone = static_cast<size_t>(zoneMap.at(code));
            // A negative zone index becomes a huge size_t, so this one test covers both ends of
            // the range.
            if (zone >= byCode.size()) continue;
            Accumulator& source = byCode[zone];
            if constexpr (std::is_same_v<Accumulator, CircularZoneAccumulator>) {
                acc.sinMoments.Merge(source.sinMoments);
                acc.cosMoments.Merge(source.cosMoments);
            } else {
                acc.moments.Merge(source.moments);
            }
            acc.summary.Merge(source.summary);
        }
        merged.push_back(std::move(acc));
    }
    return merged;
}

}  // namespace

HRESULT RegroupOverlappingZones(ZonalOpRecord& r, const OverlapCodes& codes) {
    try {
        std::map<int32_t, std::set<int32_t>> featureCodes;
        for (size_t code = 0; code < codes.featureIdsOfCode.size(); ++code) {
            if (code > static_cast<size_t>(INT32_MAX)) break;
            const int32_t codeKey = static_cast<int32_t>(code);
            if (!r.zoneMap.count(codeKey)) continue;
            for (double id : codes.featureIdsOfCode[code]) {
                // NaN fails this test too, so the cast below is always defined. The bounds allow
                // for truncation: 2147483647.9 passes and becomes 2147483647.
                if (!(id > -2147483649.0 && id < 2147483648.0)) continue;  // not a 32-bit id
                // Being a set, it merges a code only once for a feature that the code lists twice.
                featureCodes[static_cast<int32_t>(id)].insert(codeKey);
            }
        }
        std::map<int32_t, std::wstring> names;
        int32_t longestName = -1;
        if (r.stringZones) {
            for (size_t k = 0; k < codes.featureNames.size(); ++k) {
                const std::wstring& name = codes.featureNames[k];
                if (name.empty()) continue;
                names[static_cast<int32_t>(k + 1)] = name;
                // The larger of the two lengths counts: three accented letters can take 3 UTF-16
                // units but 6 UTF-8 bytes, which gives 6.
                longestName = std::max(longestName, static_cast<int32_t>(dalk::Utf16Length(name)));
                longestName = std::max(longestName, static_cast<int32_t>(dalk::Utf8ByteLength(name)));
            }
        }
        if (featureCodes.empty()) return E_FAIL;

        // Everything is built aside and swapped in at the end, so a failure changes nothing.
        double epsilon = kDefaultSummaryEpsilon, wrap = 360.0;
        // The merged accumulators take over the settings of the first existing one; the defaults
        // serve only when there is none.
        if (r.circular && !r.circularAccumulators.empty()) {
            wrap = r.circularAccumulators.front().wrap;
            epsilon = r.circularAccumulators.front().summary.epsilon;
        } else if (!r.linearAccumulators.empty()) {
            epsilon = r.linearAccumulators.front().summary.epsilon;
        }
        std::vector<CircularZoneAccumulator> circular;
        std::vector<ZoneAccumulator> linear;
        if (r.circular) {
            circular = MergePerFeature(featureCodes, r.zoneMap, r.circularAccumulators,
                                       CircularZoneAccumulator(epsilon, wrap));
        } else {
            linear = MergePerFeature(featureCodes, r.zoneMap, r.linearAccumulators, ZoneAccumulator(epsilon));
        }
        ZoneMap zoneMap;
        std::vector<int32_t> values;
        std::vector<std::wstring> zoneNames;
        ZoneValidBits valid(featureCodes.size(), true);
        int32_t zone = 0;
        for (const auto& [feature, featureCodeSet] : featureCodes) {
            zoneMap[feature] = zone;
            values.push_back(feature);
            if (!r.ignoreNoData) {
                for (int32_t code : featureCodeSet) {
                    const size_t oldZone = static_cast<size_t>(r.zoneMap.at(code));
                    // One invalid code is enough: if feature 7 is covered by codes 1 and 3 and
                    // code 3 is invalid, the whole zone of feature 7 becomes invalid.
                    if (oldZone < r.zoneValid.size() && !r.zoneValid.test(oldZone)) valid.clear(zone);
                }
            }
            if (r.stringZones) {
                auto name = names.find(feature);
                zoneNames.push_back(name != names.end() ? name->second : std::wstring());
            }
            ++zone;
        }
        // The length only grows here. GenerateZoneTableFields2 uses it as the width of the zone
        // name field.
        if (longestName > r.zoneStringLength) r.zoneStringLength = longestName;
        if (r.circular) r.circularAccumulators.swap(circular);
        else r.linearAccumulators.swap(linear);
        r.zoneMap.swap(zoneMap);
        r.zoneValid.swap(valid);
        r.stringZoneValues.swap(zoneNames);
        r.integerZoneValues.swap(values);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

LONG ZonalOpImpl::MergePartialZoneStats(IRasterizeOverlapInfoPS* overlapInfo) {
    ZonalOpRecord& r = Record();
    // No overlap information is acceptable only when no code was mapped, as there is nothing to
    // regroup then.
    if (!overlapInfo) return r.zoneMap.empty() ? S_OK : E_POINTER;
    ComPtr<IArray> codeArray;
    overlapInfo->get_Codes(codeArray.GetAddressOf());
    if (!codeArray) return E_UNEXPECTED;
    OverlapCodes codes;
    LONG codeCount = 0;
    codeArray->get_Count(&codeCount);
    codes.featureIdsOfCode.resize(codeCount > 0 ? static_cast<size_t>(codeCount) : 0);
    for (LONG code = 0; code < codeCount; ++code) {
        // Its list stays empty but keeps its place, so the index in featureIdsOfCode is still the
        // code.
        if (!r.zoneMap.count(code)) continue;  // a code without cells
        ComPtr<IUnknown> entry;
        codeArray->get_Element(code, entry.GetAddressOf());
        ComPtr<IDoubleArray> ids;
        if (!entry || FAILED(QueryTo(entry.Get(), ids.GetAddressOf())) || !ids) return E_UNEXPECTED;
        LONG idCount = 0;
        ids->get_Count(&idCount);
        for (LONG j = 0; j < idCount; ++j) {
            double id = 0.0;
            ids->get_Element(j, &id);
            codes.featureIdsOfCode[static_cast<size_t>(code)].push_back(id);
        }
    }
    if (r.stringZones) {
        ComPtr<IStringArray> names;
        overlapInfo->get_Names(names.GetAddressOf());
        if (!names) return E_UNEXPECTED;
        LONG nameCount = 0;
        names->get_Count(&nameCount);
        for (LONG k = 0; k < nameCount; ++k) {
            BSTR name = nullptr;
            names->get_Element(k, &name);
            // A null name is kept as an empty one; dropping it would move every later name to the
            // wrong feature.
            codes.featureNames.emplace_back(name ? name : L"");
            SysFreeString(name);
        }
    }
    const HRESULT hr = RegroupOverlappingZones(r, codes);
    return hr == E_FAIL ? S_FALSE : hr;  // no feature found: 1, which the driver reports as E_FAIL
}
