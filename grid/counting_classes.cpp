/*
 * Prepares the class side of a count: which value ranges or zones there are, and what their table
 * fields are called. For a remap, BuildRemapChannel reads the entries, turns those that are not
 * NoData into ranges with labels, and passes the ranges to the legacy engine, whose channel id
 * RemapChannel then owns until Reset. For zones, three builders fill the same ZoneClassList from
 * table rows, and in each result the nth name belongs to the nth set bit of `present`. That
 * pairing is what a change to the order of names must keep.
 */
#include "grid/counting_classes.h"

#include "platform/legacy/dravis/dravis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwctype>
#include <limits>
#include <set>
#include <unordered_map>

namespace dalk::analysis::counting {

namespace {

// "%.17g" needs at most 24 characters, so 64 hold it; the result is plain ASCII and can be widened
// character by character.
std::wstring Printf(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return std::wstring(text, text + std::char_traits<char>::length(text));
}

// The range test makes the cast to int32_t in BoundText well defined; NaN and infinities fail at
// isfinite.
bool IsWhole32(double value) {
    return std::isfinite(value) && value >= -2147483648.0 && value <= 2147483647.0 && value == std::trunc(value);
}

std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

bool IsLetter(wchar_t c) { return std::iswalpha(static_cast<wint_t>(c)) != 0; }

// Just the empty text and a single space count as blank; two spaces stay as they are.
std::wstring BlankRule(const std::wstring& text) {
    if (text.empty() || text == L" ") return L"Blank_";
    return text;
}

}  // namespace

HRESULT ReadRemapEntries(INumberRemap* remap, std::vector<RemapEntry>& entries) {
    entries.clear();
    if (!remap) return E_POINTER;
    ComPtr<IRemap> base;
    HRESULT hr = QueryTo(remap, &base);
    if (FAILED(hr)) return hr;
    // Starting at -1 turns a get_Count that succeeds without writing a count into E_UNEXPECTED
    // rather than an empty remap.
    LONG count = -1;
    if (FAILED(hr = base->get_Count(&count))) return hr;
    if (count < 0) return E_UNEXPECTED;
    entries.reserve(static_cast<size_t>(count));
    for (LONG i = 0; i < count; ++i) {
        RemapEntry entry;
        LONG output = 0;
        VARIANT_BOOL noData = VARIANT_FALSE;
        // A failure here leaves the entries read so far in the vector, so the result counts only
        // on S_OK.
        if (FAILED(hr = remap->QueryMapping(i, &entry.from, &entry.to, &output, &noData))) return hr;
        entry.output = output;
        entry.noData = noData == VARIANT_TRUE;
        entries.push_back(entry);
    }
    return S_OK;
}

// 3.0 gives "3", 2.5 gives "2.5" and 0.1 gives "0.10000000000000001".
std::wstring BoundText(double bound) {
    if (IsWhole32(bound)) return std::to_wstring(static_cast<int32_t>(bound));
    return Printf("%.17g", bound);
}

std::wstring RangeLabel(double from, double to) { return BoundText(from) + L" - " + BoundText(to); }

std::wstring ValueLabel(double value) { return Printf("%.17g", value); }

// Contiguous example: the single values 1, 3 and 7 have half gaps of 1 and 2 and become 0 to 2, 2
// to 5 and 5 to 9. A lone 4 becomes 3.5 to 4.5.
ClassRanges RangesOf(const std::vector<RemapEntry>& entries, bool contiguous) {
    ClassRanges ranges;
    // Neighbours are taken from this list, so a NoData entry between two others does not affect
    // where they meet. The pointers refer into `entries`, which must not change meanwhile.
    std::vector<const RemapEntry*> kept;
    for (const RemapEntry& entry : entries)
        if (!entry.noData) kept.push_back(&entry);
    for (size_t k = 0; k < kept.size(); ++k) {
        const RemapEntry& entry = *kept[k];
        double lower = entry.from, upper = entry.to;
        if (contiguous) {
            // Meet halfway between neighbours; the outer ends reach out by the same half gap.
            const double below = k > 0 ? (entry.from - kept[k - 1]->to) * 0.5 : 0.0;
            const double above = k + 1 < kept.size() ? (kept[k + 1]->from - entry.to) * 0.5 : 0.0;
            const double half = kept.size() == 1 ? 0.5 : (k == 0 ? above : below);
            const double lastHalf = kept.size() == 1 ? 0.5 : below;
            lower = k > 0 ? entry.from - below : entry.from - half;
            upper = k + 1 < kept.size() ? entry.to + above : entry.to + lastHalf;
        }
        ranges.lower.push_back(lower);
        ranges.upper.push_back(upper);
        ranges.outputs.push_back(entry.output);
        ranges.labels.push_back(contiguous ? ValueLabel(entry.to) : RangeLabel(entry.from, entry.to));
        // The width of the longest label, in characters.
        ranges.labelWidth = std::max(ranges.labelWidth, ranges.labels.back().size());
    }
    return ranges;
}

void RemapChannel::Reset() {
    if (m_id >= 0) RMPChannelFree(m_id);
    m_id = -1;
}

// The previous channel is freed first, so a failed Init leaves the object without one. An empty
// set of ranges, or more than an int32_t can count, is refused before the engine is called.
bool RemapChannel::Init(const ClassRanges& ranges) {
    Reset();
    if (ranges.outputs.empty() || ranges.outputs.size() > size_t(std::numeric_limits<int32_t>::max())) return false;
    const int32_t id = RMPMemoInit("rmp", 0, 0, 2, ranges.lower.data(), ranges.upper.data(), ranges.outputs.data(),
                                   static_cast<int32_t>(ranges.outputs.size()), 0);
    if (id < 0) return false;
    m_id = id;
    return true;
}

// Without a channel it returns false and does not ask the engine; `lowest` and `width` are to be
// used only after true.
bool RemapChannel::Outputs(int32_t& lowest, int32_t& width) const {
    int32_t highest = 0;
    return m_id >= 0 && RMPInformation(m_id, nullptr, nullptr, &width, &lowest, &highest) == 0;
}

HRESULT BuildRemapChannel(INumberRemap* remap, bool contiguous, RemapChannel& channel, ClassRanges* ranges) {
    channel.Reset();
    std::vector<RemapEntry> entries;
    HRESULT hr = ReadRemapEntries(remap, entries);
    if (FAILED(hr)) return hr;
    // A remap whose entries are all NoData passes this test, but yields no ranges and gets the
    // same E_FAIL from Init.
    if (entries.empty()) return E_FAIL;
    ClassRanges made = RangesOf(entries, contiguous);
    if (!channel.Init(made)) return E_FAIL;
    // Moved out only once the channel exists, so the caller's ranges stay untouched on failure.
    if (ranges) *ranges = std::move(made);
    return S_OK;
}

std::wstring ZonePrefix(const std::wstring& field) { return field.size() > 5 ? field.substr(0, 5) : field; }

// True for an empty list, so nothing is prefixed then.
bool NamesStartWithLetter(const std::vector<std::wstring>& names) {
    for (const std::wstring& name : names)
        if (name.empty() || !(IsLetter(name[0]) || name[0] == L'_')) return false;
    return true;
}

HRESULT NumericZoneClasses(const std::wstring& field, const std::vector<ZoneRow>& rows, ZoneClassList& zones) {
    zones = {};
    // The set drops duplicates and sorts, which gives the names in zone order. Codes 7, 3, 7 of a
    // field LANDUSE make minimum 3, count 5, first and last bits set, and the names LANDU_3 and
    // LANDU_7.
    std::set<int64_t> codes;
    for (const ZoneRow& row : rows)
        if (row.code) codes.insert(*row.code);
    if (codes.empty()) return E_INVALIDARG;
    const int64_t low = *codes.begin(), high = *codes.rbegin();
    // Checked in 64 bits, before minimum and count are narrowed to 32.
    if (low < std::numeric_limits<int32_t>::min() || high > std::numeric_limits<int32_t>::max() ||
        high - low + 1 > std::numeric_limits<int32_t>::max())
        return E_INVALIDARG;
    zones.minimum = static_cast<int32_t>(low);
    zones.count = static_cast<int32_t>(high - low + 1);
    zones.present.assign(static_cast<size_t>(zones.count), false);
    const std::wstring prefix = ZonePrefix(field);
    for (int64_t code : codes) {
        zones.present[static_cast<size_t>(code - low)] = true;
        zones.names.push_back(prefix + L"_" + std::to_wstring(code));
    }
    return S_OK;
}

// Codes in the rows are ignored: the zone number is the position of the text among the names plus
// 1.
void TextZoneClasses(const std::wstring& field, const std::vector<ZoneRow>& rows, ZoneClassList& zones) {
    zones = {};
    std::set<std::wstring> seen;
    for (const ZoneRow& row : rows) {
        if (!row.text) continue;
        // Blanks are replaced before the duplicate test, so empty and " " texts share one zone.
        const std::wstring text = BlankRule(*row.text);
        if (!seen.insert(text).second) continue;
        zones.names.push_back(text);
    }
    // One name is enough to prefix all: "Oak" and "3rd" of a field SPECIES become SPECI_Oak and
    // SPECI_3rd.
    if (!NamesStartWithLetter(zones.names))
        for (std::wstring& name : zones.names) name = ZonePrefix(field) + L"_" + name;
    zones.minimum = 1;
    zones.count = static_cast<int32_t>(zones.names.size());
    zones.present.assign(zones.names.size(), true);
}

HRESULT ZoneClassesInRange(const std::wstring& field, bool text, const std::vector<ZoneRow>& rows, int32_t minimum,
                           int32_t count, ZoneClassList& zones, int64_t* outsideCode) {
    zones = {};
    if (count < 1) return E_INVALIDARG;
    zones.minimum = minimum;
    zones.count = count;
    zones.present.assign(static_cast<size_t>(count), false);
    // Names keyed by zone so that they pair with the set bits in ascending order.
    std::vector<std::optional<std::wstring>> byZone(static_cast<size_t>(count));
    const std::wstring prefix = ZonePrefix(field);
    for (const ZoneRow& row : rows) {
        if (!row.code) continue;
        // With minimum 10 and count 4, code 12 has position 2, while code 14 has position 4 and
        // fails.
        const int64_t position = *row.code - minimum;
        if (position < 0 || position >= count) {
            if (outsideCode) *outsideCode = *row.code;
            return E_INVALIDARG;
        }
        std::wstring name;
        if (text) {
            // A null text leaves its zone unmarked unless another row with the same code has one.
            if (!row.text) continue;
            name = BlankRule(*row.text);
        } else {
            name = prefix + L"_" + std::to_wstring(*row.code);
        }
        zones.present[static_cast<size_t>(position)] = true;
        // The first row of a code names the zone; later rows with that code do not rename it.
        if (!byZone[static_cast<size_t>(position)]) byZone[static_cast<size_t>(position)] = name;
    }
    for (auto& name : byZone)
        if (name) zones.names.push_back(*name);
    if (text && !NamesStartWithLetter(zones.names))
        for (std::wstring& name : zones.names) name = prefix + L"_" + name;
    return S_OK;
}

std::wstring AreaFieldName(const std::wstring& field, int64_t value) {
    return Upper(field.substr(0, std::min<size_t>(5, field.size())) + L"_" + std::to_wstring(value));
}

// "2nd growth" becomes A_2ND_GROWTH. "12 month fallow land" becomes A_12_MONTH_FALLO, cut at 16
// bytes. A leading "_" is no letter here, so it gets "A_" too; a name that begins with a letter is
// not cut.
std::wstring AreaFieldName(const std::wstring& text) {
    std::wstring name = text;
    for (wchar_t& c : name)
        if (!(std::iswalnum(static_cast<wint_t>(c)) || c == L'_')) c = L'_';
    if (name.empty() || !IsLetter(name[0])) {
        name = L"A_" + name;
        // 16 bytes of the 8-bit form: the name is plain ASCII by now unless it held letters
        // beyond it, which count by their UTF-8 length.
        size_t bytes = 0, keep = 0;
        // Stops before the character that would pass 16 bytes, so none is split.
        for (; keep < name.size(); ++keep) {
            const wchar_t c = name[keep];
            const size_t width = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
            if (bytes + width > 16) break;
            bytes += width;
        }
        name.resize(keep);
    }
    return Upper(name);
}

}  // namespace dalk::analysis::counting
