/*
 * Saves the state of a zonal operation to a stream, restores it, and merges another operation's
 * state into this one. SaveTemp and LoadTemp carry the flags, zone map, valid bits, accumulators
 * and zone values; SaveTemp2 and LoadTemp2 carry the map, the statistics records and the valid
 * bits. Saving goes through a buffer that must be flushed before anything else writes to the same
 * stream. Loading fills temporaries, compares counts with the bytes left, and hands the results to
 * the shared record at the end. The stream has no field tags, so a reader must follow its writer's
 * order exactly. Accumulate matches zones by index or by value, depending on zoneSource.
 */
#include "zonal/zonal_partial_state.h"

#include "platform/tolvek/stream_io.h"
#include "platform/tolvek/string.h"
#include "zonal/zonal_op.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_set>

static_assert(std::endian::native == std::endian::little, "the stream forms are written as raw little-endian values");

namespace zonal_state_stream {
namespace {

// Serves both directions: it is the capacity of the write buffer and the largest piece ReadInts
// asks for at once.
constexpr ULONG kSliceBytes = 1u << 16;

// Collects small writes and hands them to the stream in large pieces; the bytes that
// reach the stream are the same as with one write per value.
class BufferedWriter {
public:
    // The stream pointer is borrowed, with no reference taken, so the stream must outlive the
    // writer. There is no flush on destruction: bytes still buffered when the writer goes out of
    // scope never reach the stream.
    explicit BufferedWriter(IStream* stream) : m_stream(stream) { m_buffer.reserve(kSliceBytes); }
    // Takes its arguments in the form of a stream write, so that summary.Save can be given the
    // writer itself. The written count stays 0 on failure, and success may only mean that the
    // bytes are buffered.
    HRESULT Write(const void* data, ULONG bytes, ULONG* written) {
        if (written) *written = 0;
        const auto* p = static_cast<const uint8_t*>(data);
        // Flushing comes before the size test below, so that a large block written directly cannot
        // overtake smaller values still in the buffer. With 65532 bytes buffered, a 4-byte value
        // makes exactly 65536 and still fits; the next one flushes first.
        if (m_buffer.size() + bytes > kSliceBytes) {
            const HRESULT hr = Flush();
            if (FAILED(hr)) return hr;
        }
        if (bytes >= kSliceBytes) {
            const HRESULT hr = YbStreamWrite(m_stream, p, bytes);
            if (FAILED(hr)) return hr;
        } else {
            m_buffer.insert(m_buffer.end(), p, p + bytes);
        }
        if (written) *written = bytes;
        return S_OK;
    }
    HRESULT Int(int32_t v) { return Write(&v, sizeof v, nullptr); }
    HRESULT Bool(bool v) { return Int(v ? 1 : 0); }
    HRESULT Double(double v) { return Write(&v, sizeof v, nullptr); }
    HRESULT Flush() {
        if (m_buffer.empty()) return S_OK;
        const HRESULT hr = YbStreamWrite(m_stream, m_buffer.data(), static_cast<ULONG>(m_buffer.size()));
        // The buffer is emptied after a failed write too, so a second Flush would find nothing and
        // report S_OK. Callers have to act on the first failure.
        m_buffer.clear();
        return hr;
    }
    IStream* stream() const { return m_stream; }

private:
    IStream* m_stream;
    std::vector<uint8_t> m_buffer;
};

// Writes an i32 count followed by one key and zone index pair per entry, so two entries take 4 + 2
// * 8 = 20 bytes. It only fills the buffer; flushing is left to the caller, which lets SaveTemp
// append more fields.
HRESULT WriteZoneMapTo(BufferedWriter& out, const ZoneMap& map) {
    if (map.size() > static_cast<size_t>(INT32_MAX)) return E_FAIL;
    HRESULT hr = out.Int(static_cast<int32_t>(map.size()));
    for (auto it = map.begin(); SUCCEEDED(hr) && it != map.end(); ++it) {
        hr = out.Int(it->first);
        if (SUCCEEDED(hr)) hr = out.Int(it->second);
    }
    return hr;
}

// Each bit travels as a full i32 of 0 or 1 after the count, so three bits take 4 + 3 * 4 = 16
// bytes.
HRESULT WriteBitVectorTo(BufferedWriter& out, const ZoneValidBits& bits) {
    if (bits.size() > static_cast<size_t>(INT32_MAX)) return E_FAIL;
    HRESULT hr = out.Int(static_cast<int32_t>(bits.size()));
    for (size_t i = 0; SUCCEEDED(hr) && i < bits.size(); ++i) hr = out.Int(bits.test(i) ? 1 : 0);
    return hr;
}

// Reads `count` i32 values in slices, so that a damaged count fails on the short read
// before it can demand a huge buffer.
HRESULT ReadInts(IStream* stream, uint64_t count, std::vector<int32_t>& values) {
    values.clear();
    constexpr uint64_t kSliceInts = kSliceBytes / sizeof(int32_t);
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(kSliceInts, count - done);
        // The vector grows only after the previous slice has arrived. A slice holds 65536 / 4 =
        // 16384 values, so a count of 40000 is read as 16384, 16384 and 7232.
        values.resize(static_cast<size_t>(done + n));
        const HRESULT hr = YbStreamRead(stream, values.data() + done, static_cast<ULONG>(n * sizeof(int32_t)));
        if (FAILED(hr)) return hr;
        done += n;
    }
    return S_OK;
}

HRESULT ReadBool(IStream* stream, bool& value) {
    int32_t v = 0;
    const HRESULT hr = YbStreamRead(stream, &v);
    // Any nonzero value reads as true, and a failed read leaves the caller's value untouched.
    if (SUCCEEDED(hr)) value = v != 0;
    return hr;
}

HRESULT ReadMoments(IStream* stream, RunningMoments& moments) {
    HRESULT hr = YbStreamRead(stream, &moments.count, sizeof moments.count);
    if (SUCCEEDED(hr)) hr = YbStreamRead(stream, &moments.mean);
    if (SUCCEEDED(hr)) hr = YbStreamRead(stream, &moments.m2);
    return hr;
}

// Must mirror ReadMoments field by field: count in its raw width, then mean, then m2.
HRESULT WriteMoments(BufferedWriter& out, const RunningMoments& moments) {
    HRESULT hr = out.Write(&moments.count, sizeof moments.count, nullptr);
    if (SUCCEEDED(hr)) hr = out.Double(moments.mean);
    if (SUCCEEDED(hr)) hr = out.Double(moments.m2);
    return hr;
}

// Smallest stream forms, used to refuse zone counts the stream cannot hold.
constexpr uint64_t kMinSummaryBytes = 4 + 24;
constexpr uint64_t kMinLinearBytes = kMinSummaryBytes + 24;
// One moments block is 24 bytes. A linear zone needs at least 28 + 24 = 52 bytes; a circular zone
// needs 28, plus 8 for wrap, plus two moments blocks, which makes 84.
constexpr uint64_t kMinCircularBytes = kMinSummaryBytes + 8 + 48;

// Checks a count before memory is reserved for it. Dividing the remaining bytes avoids the
// overflow that count * bytesEach could cause: with 20 bytes left and 8 per entry, 20 / 8 = 2, so
// a count of 3 is refused. When the stream cannot tell its size the count is accepted, and a bad
// one has to show up as a failed read.
bool Fits(IStream* stream, uint64_t count, uint64_t bytesEach) {
    const uint64_t remaining = RemainingBytes(stream);
    if (remaining == UINT64_MAX) return true;
    return bytesEach == 0 || count <= remaining / bytesEach;
}

// memcpy is used because an offset in a byte array gives no alignment guarantee for T. The number
// of bytes stored follows the type of the argument, so the Get call for the same offset must name
// a type of the same size.
template <class T> void Put(uint8_t* image, size_t offset, T value) { std::memcpy(image + offset, &value, sizeof value); }
template <class T> T Get(const uint8_t* image, size_t offset) {
    T value;
    std::memcpy(&value, image + offset, sizeof value);
    return value;
}

}  // namespace

// Returns UINT64_MAX as the mark for an unknown size, when either the seek or the stat fails. The
// seek moves by 0 from the current position, so it only queries. A position at or past the end
// gives 0 instead of wrapping around in the unsigned subtraction.
uint64_t RemainingBytes(IStream* stream) {
    ULARGE_INTEGER position{0};
    if (FAILED(stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_CUR, &position))) return UINT64_MAX;
    STATSTG stat{};
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return UINT64_MAX;
    return stat.cbSize.QuadPart > position.QuadPart ? stat.cbSize.QuadPart - position.QuadPart : 0;
}

HRESULT WriteZoneMap(IStream* stream, const ZoneMap& map) {
    if (!stream) return E_POINTER;
    try {
        BufferedWriter out(stream);
        const HRESULT hr = WriteZoneMapTo(out, map);
        return FAILED(hr) ? hr : out.Flush();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Returns the pairs in stream order rather than filling a map, so callers can check the zone
// indexes before they touch the operation.
HRESULT ReadZoneMap(IStream* stream, std::vector<std::pair<int32_t, int32_t>>& entries) {
    if (!stream) return E_POINTER;
    try {
        entries.clear();
        int32_t count = 0;
        HRESULT hr = YbStreamRead(stream, &count);
        if (FAILED(hr)) return hr;
        // Zero and negative counts both give an empty list with success; ReadBitVector, by
        // contrast, refuses a negative count.
        if (count < 1) return S_OK;
        if (!Fits(stream, static_cast<uint64_t>(count), 8)) return E_FAIL;
        std::vector<int32_t> pairs;
        // The count is widened to 64 bits before doubling, since a count above 2^30 would overflow
        // as an i32.
        hr = ReadInts(stream, static_cast<uint64_t>(count) * 2, pairs);
        if (FAILED(hr)) return hr;
        entries.reserve(static_cast<size_t>(count));
        for (size_t i = 0; i < pairs.size(); i += 2) entries.emplace_back(pairs[i], pairs[i + 1]);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT WriteBitVector(IStream* stream, const ZoneValidBits& bits) {
    if (!stream) return E_POINTER;
    try {
        BufferedWriter out(stream);
        const HRESULT hr = WriteBitVectorTo(out, bits);
        return FAILED(hr) ? hr : out.Flush();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The bits are changed only after all values have been read, so a failed read leaves them alone.
// The vector takes the size found in the stream, and LoadTemp uses that size as its zone count.
HRESULT ReadBitVector(IStream* stream, ZoneValidBits& bits) {
    if (!stream) return E_POINTER;
    try {
        int32_t count = 0;
        HRESULT hr = YbStreamRead(stream, &count);
        if (FAILED(hr)) return hr;
        if (count < 0 || !Fits(stream, static_cast<uint64_t>(count), 4)) return E_FAIL;
        std::vector<int32_t> values;
        hr = ReadInts(stream, static_cast<uint64_t>(count), values);
        if (FAILED(hr)) return hr;
        bits.resize(values.size(), false);
        for (size_t i = 0; i < values.size(); ++i) bits.set(i, values[i] != 0);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

void WriteRecordImage(const ZoneStatsRecord& r, uint8_t (&image)[kRecordImageSize]) {
    // The fields leave a gap between variety and majorityCount. Clearing the image first gives
    // those bytes a fixed value; otherwise whatever was on the stack would go into the stream.
    std::memset(image, 0, sizeof image);
    Put(image, 0, r.min);
    Put(image, 8, r.max);
    Put(image, 16, r.sum);
    Put(image, 24, r.count);
    Put(image, 32, r.mean);
    Put(image, 40, r.std);
    Put(image, 48, r.median);
    Put(image, 56, r.majority);
    Put(image, 64, r.minority);
    Put(image, 72, r.variety);
    Put(image, 104, r.majorityCount);
    Put(image, 112, r.minorityCount);
    Put(image, 120, r.majorityPercent);
    Put(image, 124, r.minorityPercent);
}

// Reads the offsets used by WriteRecordImage, so the two functions have to change together. The
// gap before offset 104 is ignored.
ZoneStatsRecord ReadRecordImage(const uint8_t (&image)[kRecordImageSize]) {
    ZoneStatsRecord r;
    r.min = Get<double>(image, 0);
    r.max = Get<double>(image, 8);
    r.sum = Get<double>(image, 16);
    r.count = Get<uint64_t>(image, 24);
    r.mean = Get<double>(image, 32);
    r.std = Get<double>(image, 40);
    r.median = Get<double>(image, 48);
    r.majority = Get<double>(image, 56);
    r.minority = Get<double>(image, 64);
    r.variety = Get<int32_t>(image, 72);
    r.majorityCount = Get<uint64_t>(image, 104);
    r.minorityCount = Get<uint64_t>(image, 112);
    r.majorityPercent = Get<float>(image, 120);
    r.minorityPercent = Get<float>(image, 124);
    return r;
}

}  // namespace zonal_state_stream

using namespace zonal_state_stream;

namespace {

// Zone indexes must name one of `zoneCount` zones; anything else is a damaged stream.
bool IndexesWithin(const std::vector<std::pair<int32_t, int32_t>>& entries, size_t zoneCount) {
    for (const auto& entry : entries)
        if (entry.second < 0 || static_cast<size_t>(entry.second) >= zoneCount) return false;
    return true;
}

// Comparing with the summary's count catches a stream in which one of the two was altered. The
// finite checks refuse NaN and infinities, which would otherwise spread through later merges.
bool MomentsAreWhole(const RunningMoments& m, uint64_t count) {
    return m.count == count && std::isfinite(m.mean) && std::isfinite(m.m2) && m.m2 >= 0;
}
bool AccumulatorIsWhole(const ZoneAccumulator& a) { return MomentsAreWhole(a.moments, a.summary.count); }
bool AccumulatorIsWhole(const CircularZoneAccumulator& a) {
    return MomentsAreWhole(a.sinMoments, a.summary.count) && MomentsAreWhole(a.cosMoments, a.summary.count) &&
           std::isfinite(a.wrap) && a.wrap > 0;
}

// What a run can have written: each zone's moments count its summary's values and hold
// finite numbers with m2 >= 0; zones numbered by value (no zone source) have one map entry
// each and distinct integer values. A stream that breaks these was damaged.
template <class Accumulators>
bool StateIsWhole(const std::vector<std::pair<int32_t, int32_t>>& entries, size_t zones, bool zoneSource,
                  const Accumulators& accumulators, const std::vector<int32_t>& integers) {
    for (const auto& acc : accumulators)
        if (!AccumulatorIsWhole(acc)) return false;
    if (zoneSource) return true;
    if (entries.size() != zones) return false;
    // Indexing by entry.second relies on IndexesWithin having passed, as LoadTemp ensures. With as
    // many entries as zones and no index used twice, each zone is named exactly once: for 3 zones,
    // the indexes 2, 0, 1 pass and 0, 1, 1 fail.
    std::vector<bool> named(zones, false);
    for (const auto& entry : entries) {
        if (named[static_cast<size_t>(entry.second)]) return false;
        named[static_cast<size_t>(entry.second)] = true;
    }
    // For string zones the integer list is empty, so this check passes without looking at the
    // names.
    std::unordered_set<int32_t> seen;
    for (int32_t value : integers)
        if (!seen.insert(value).second) return false;
    return true;
}

// Adds to the map or overwrites equal keys; entries already there under other keys stay. If a key
// occurs twice in the list, the last one wins.
void ApplyEntries(ZoneMap& map, const std::vector<std::pair<int32_t, int32_t>>& entries) {
    for (const auto& entry : entries) map[entry.first] = entry.second;
}

size_t ZoneCountFromIndexes(const std::vector<std::pair<int32_t, int32_t>>& entries) {
    // Starting at -1 gives 0 zones for an empty map, and 64 bits keep the + 1 from overflowing at
    // INT32_MAX. Indexes 0, 2, 2 give 3 zones, including index 1, which no entry names.
    int64_t highest = -1;
    for (const auto& entry : entries) highest = std::max<int64_t>(highest, entry.second);
    return static_cast<size_t>(highest + 1);
}

void MergeOne(ZoneAccumulator& target, ZoneAccumulator source) {
    target.moments.Merge(source.moments);
    target.summary.Merge(source.summary);
}
void MergeOne(CircularZoneAccumulator& target, CircularZoneAccumulator source) {
    target.sinMoments.Merge(source.sinMoments);
    target.cosMoments.Merge(source.cosMoments);
    target.summary.Merge(source.summary);
}

// Zones numbered alike on both sides; the source is copied zone by zone, so merging an
// operation into itself reads each zone before it changes.
template <class Accumulators>
HRESULT MergeByIndex(Accumulators& target, const Accumulators& source) {
    // The source must have at least as many zones as the target, which Accumulate checks before
    // the call. Extra source zones are ignored.
    for (size_t i = 0; i < target.size(); ++i) MergeOne(target[i], source[i]);
    return S_OK;
}

// Zones matched by value. Each of the other operation's zones is visited once, also when
// several cell values name it (a zone map built from a table): a zone that shares any value
// with this operation merges into that zone, the others become new zones here carrying a
// copy of their accumulator (so circular ones keep their wrap). A zone stays valid only
// when it is valid on both sides.
template <class Accumulators>
HRESULT MergeByValue(ZonalOpRecord& self, const ZonalOpRecord& other, Accumulators& mine, const Accumulators& theirs) {
    const size_t otherZones = theirs.size();
    const size_t otherValues = other.stringZones ? other.stringZoneValues.size() : other.integerZoneValues.size();
    // Both maps are checked before anything changes, because their indexes are used below without
    // further tests to address targets, accumulators, valid bits and zone values.
    for (const auto& entry : other.zoneMap) {
        const int32_t j = entry.second;
        if (j < 0 || static_cast<size_t>(j) >= otherZones || static_cast<size_t>(j) >= other.zoneValid.size() ||
            static_cast<size_t>(j) >= otherValues)
            return E_INVALIDARG;
    }
    for (const auto& entry : self.zoneMap)
        if (entry.second < 0 || static_cast<size_t>(entry.second) >= mine.size()) return E_INVALIDARG;

    // Snapshots, so that merging an operation with itself reads the state before the merge.
    const ZoneMap otherMap = other.zoneMap;
    const Accumulators otherAccumulators = theirs;
    const ZoneValidBits otherValid = other.zoneValid;
    const std::vector<int32_t> otherIntegers = other.integerZoneValues;
    const std::vector<std::wstring> otherStrings = other.stringZoneValues;

    // target[j] is the zone here that receives the other operation's zone j, or -1 while
    // undecided. If zone j shares values with several zones here, the first one met in map order
    // wins.
    std::vector<int64_t> target(otherZones, -1);
    for (const auto& [value, j] : otherMap) {
        auto found = self.zoneMap.find(value);
        if (found != self.zoneMap.end() && target[j] < 0) target[j] = found->second;
    }
    const size_t thisZones = mine.size();
    size_t next = thisZones;
    std::vector<bool> fresh(otherZones, false);
    // Example: this map is 10->0, 20->1 and the other is 20->0, 30->1, 40->1. The pass above set
    // target[0] = 1. Here 30 opens zone 2 for the other's zone 1, and 40 finds that target already
    // set, so 30 and 40 both map to 2 and next ends at 3. This pass must come second: otherwise a
    // zone could be opened as new before a later value showed that it already exists here.
    for (const auto& [value, j] : otherMap) {
        if (target[j] < 0) {
            target[j] = static_cast<int64_t>(next++);
            fresh[j] = true;
        }
        if (self.zoneMap.find(value) == self.zoneMap.end()) self.zoneMap[value] = static_cast<int32_t>(target[j]);
    }
    if (next > static_cast<size_t>(INT32_MAX)) return E_FAIL;

    mine.resize(next);
    if (self.stringZones) self.stringZoneValues.resize(next);
    else self.integerZoneValues.resize(next);
    // The first call brings the bits in line with the zones held before the merge, and the second
    // adds a valid bit for each new zone. Growing in one step would let surplus old bits stand for
    // new zones.
    self.zoneValid.resize(thisZones, true);
    self.zoneValid.resize(next, true);
    std::vector<bool> visited(otherZones, false);
    for (const auto& [value, j] : otherMap) {
        (void)value;
        // A zone named by several values would otherwise be merged once per value and its cells
        // counted repeatedly. In the example, 30 and 40 both lead to the other's zone 1, which is
        // copied once.
        if (visited[j]) continue;
        visited[j] = true;
        const size_t k = static_cast<size_t>(target[j]);
        if (fresh[j]) {
            // Fresh zones take the accumulator whole instead of merging into the default one made
            // by resize.
            mine[k] = otherAccumulators[j];
            if (self.stringZones) self.stringZoneValues[k] = otherStrings[j];
            else self.integerZoneValues[k] = otherIntegers[j];
        } else {
            MergeOne(mine[k], otherAccumulators[j]);
        }
        if (!otherValid.test(j)) self.zoneValid.clear(k);
    }
    return S_OK;
}

}  // namespace

// Field order: zoneSource, stringZones, ignoreNoData, zone map, valid bits, circular, one
// accumulator per zone, one zone value per zone. The only zone count in the stream is the length
// of the valid bits, hence the size check before the first byte is written.
HRESULT ZonalOpImpl::SaveTemp(IStream* stream) {
    if (!stream) return E_POINTER;
    ZonalOpRecord& r = *m_impl;
    // The reader takes one accumulator and one zone value per zone-valid bit; a state that
    // does not hold one accumulator per bit could not be read back.
    const size_t zones = r.zoneValid.size();
    if ((r.circular ? r.circularAccumulators.size() : r.linearAccumulators.size()) != zones) return E_UNEXPECTED;
    try {
        BufferedWriter out(stream);
        HRESULT hr = out.Bool(r.zoneSource);
        if (SUCCEEDED(hr)) hr = out.Bool(r.stringZones);
        if (SUCCEEDED(hr)) hr = out.Bool(r.ignoreNoData);
        if (SUCCEEDED(hr)) hr = WriteZoneMapTo(out, r.zoneMap);
        if (SUCCEEDED(hr)) hr = WriteBitVectorTo(out, r.zoneValid);
        if (SUCCEEDED(hr)) hr = out.Bool(r.circular);
        if (r.circular) {
            for (size_t i = 0; SUCCEEDED(hr) && i < r.circularAccumulators.size(); ++i) {
                CircularZoneAccumulator& acc = r.circularAccumulators[i];
                hr = acc.summary.Save(&out);
                if (SUCCEEDED(hr)) hr = out.Double(acc.wrap);
                if (SUCCEEDED(hr)) hr = WriteMoments(out, acc.sinMoments);
                if (SUCCEEDED(hr)) hr = WriteMoments(out, acc.cosMoments);
            }
        } else {
            for (size_t i = 0; SUCCEEDED(hr) && i < r.linearAccumulators.size(); ++i) {
                ZoneAccumulator& acc = r.linearAccumulators[i];
                hr = acc.summary.Save(&out);
                if (SUCCEEDED(hr)) hr = WriteMoments(out, acc.moments);
            }
        }
        // Strings are written straight to the stream, past the buffer, so everything buffered has
        // to be out before the first name or the order would break.
        if (SUCCEEDED(hr)) hr = out.Flush();
        if (FAILED(hr)) return hr;
        // One value per zone; zones without a recorded value (zones numbered by their
        // source) travel as 0 or an empty name.
        if (r.stringZones) {
            for (size_t zone = 0; zone < zones; ++zone) {
                hr = String(zone < r.stringZoneValues.size() ? r.stringZoneValues[zone] : std::wstring()).Write(stream);
                if (FAILED(hr)) return hr;
            }
        } else {
            for (size_t zone = 0; SUCCEEDED(hr) && zone < zones; ++zone)
                hr = out.Int(zone < r.integerZoneValues.size() ? r.integerZoneValues[zone] : 0);
            if (SUCCEEDED(hr)) hr = out.Flush();
        }
        return FAILED(hr) ? hr : S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// The zone count is the number of zone-valid bits: one accumulator and one zone value was
// saved per zone, while a zone map built from a table may name a zone by several values.
// Everything is read into temporaries and taken over only when the whole stream was read,
// so a damaged stream leaves the operation as it was.
HRESULT ZonalOpImpl::LoadTemp(IStream* stream) {
    if (!stream) return E_POINTER;
    ZonalOpRecord& r = *m_impl;
    try {
        bool zoneSource = false, stringZones = false, ignoreNoData = false, circular = false;
        HRESULT hr = ReadBool(stream, zoneSource);
        if (SUCCEEDED(hr)) hr = ReadBool(stream, stringZones);
        if (SUCCEEDED(hr)) hr = ReadBool(stream, ignoreNoData);
        if (FAILED(hr)) return hr;
        std::vector<std::pair<int32_t, int32_t>> entries;
        hr = ReadZoneMap(stream, entries);
        if (FAILED(hr)) return hr;
        ZoneValidBits valid = r.zoneValid;
        hr = ReadBitVector(stream, valid);
        if (FAILED(hr)) return hr;
        hr = ReadBool(stream, circular);
        if (FAILED(hr)) return hr;
        const size_t zones = valid.size();
        // Has to come before StateIsWhole, which uses these indexes as vector positions without
        // testing them.
        if (!IndexesWithin(entries, zones)) return E_FAIL;
        // Refuses a zone count the rest of the stream cannot hold before the accumulators are
        // allocated. With 100 bytes left, at most one linear or one circular zone is accepted (100
        // / 52 and 100 / 84).
        if (!Fits(stream, zones, circular ? kMinCircularBytes : kMinLinearBytes)) return E_FAIL;

        std::vector<CircularZoneAccumulator> circularAccumulators;
        std::vector<ZoneAccumulator> linearAccumulators;
        if (circular) {
            circularAccumulators.resize(zones);
            for (CircularZoneAccumulator& acc : circularAccumulators) {
                hr = acc.summary.Load(stream);
                if (SUCCEEDED(hr)) hr = YbStreamRead(stream, &acc.wrap);
                if (SUCCEEDED(hr)) hr = ReadMoments(stream, acc.sinMoments);
                if (SUCCEEDED(hr)) hr = ReadMoments(stream, acc.cosMoments);
                if (FAILED(hr)) return hr;
            }
        } else {
            linearAccumulators.resize(zones);
            for (ZoneAccumulator& acc : linearAccumulators) {
                hr = acc.summary.Load(stream);
                if (SUCCEEDED(hr)) hr = ReadMoments(stream, acc.moments);
                if (FAILED(hr)) return hr;
            }
        }
        std::vector<int32_t> integers;
        std::vector<std::wstring> strings;
        if (stringZones) {
            if (!Fits(stream, zones, 4)) return E_FAIL;
            strings.resize(zones);
            for (std::wstring& name : strings) {
                String text;
                hr = text.Read(stream);
                if (FAILED(hr)) return hr;
                // Keeps the text before the first NUL. Without a NUL, find returns npos and substr
                // keeps the whole string.
                name = text.str().substr(0, text.str().find(L'\0'));
            }
        } else {
            if (!Fits(stream, zones, 4)) return E_FAIL;
            hr = ReadInts(stream, zones, integers);
            if (FAILED(hr)) return hr;
        }
        if (circular ? !StateIsWhole(entries, zones, zoneSource, circularAccumulators, integers)
                     : !StateIsWhole(entries, zones, zoneSource, linearAccumulators, integers))
            return E_FAIL;

        r.zoneSource = zoneSource;
        r.stringZones = stringZones;
        r.ignoreNoData = ignoreNoData;
        ApplyEntries(r.zoneMap, entries);
        r.zoneValid.swap(valid);
        r.circular = circular;
        // Only the vector of the loaded kind is replaced; the other keeps its earlier contents,
        // and r.circular tells which one applies. The zone values below follow the same pattern
        // with r.stringZones.
        if (circular) r.circularAccumulators.swap(circularAccumulators);
        else r.linearAccumulators.swap(linearAccumulators);
        if (stringZones) r.stringZoneValues.swap(strings);
        else r.integerZoneValues.swap(integers);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// Writes the map, then the record images without a count of their own, then the valid bits.
// LoadTemp2 derives the record count from the map, so zoneStats must hold exactly highest index +
// 1 records for the valid bits to be found where the reader expects them.
HRESULT ZonalOpImpl::SaveTemp2(IStream* stream) {
    if (!stream) return E_POINTER;
    const ZonalOpRecord& r = *m_impl;
    try {
        BufferedWriter out(stream);
        HRESULT hr = WriteZoneMapTo(out, r.zoneMap);
        uint8_t image[kRecordImageSize];
        for (size_t i = 0; SUCCEEDED(hr) && i < r.zoneStats.size(); ++i) {
            WriteRecordImage(r.zoneStats[i], image);
            hr = out.Write(image, sizeof image, nullptr);
        }
        if (SUCCEEDED(hr)) hr = WriteBitVectorTo(out, r.zoneValid);
        if (SUCCEEDED(hr)) hr = out.Flush();
        return FAILED(hr) ? hr : S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The record count is the number of zone indexes the map names (its highest index + 1),
// which is the map's entry count unless a zone has several values.
HRESULT ZonalOpImpl::LoadTemp2(IStream* stream) {
    if (!stream) return E_POINTER;
    ZonalOpRecord& r = *m_impl;
    try {
        std::vector<std::pair<int32_t, int32_t>> entries;
        HRESULT hr = ReadZoneMap(stream, entries);
        if (FAILED(hr)) return hr;
        // Negative indexes are refused first, because ZoneCountFromIndexes looks only at the
        // highest index and would let them through.
        for (const auto& entry : entries)
            if (entry.second < 0) return E_FAIL;
        const size_t zones = ZoneCountFromIndexes(entries);
        if (!Fits(stream, zones, kRecordImageSize)) return E_FAIL;
        std::vector<ZoneStatsRecord> records;
        records.reserve(zones);
        uint8_t image[kRecordImageSize];
        for (size_t i = 0; i < zones; ++i) {
            hr = YbStreamRead(stream, image, sizeof image);
            if (FAILED(hr)) return hr;
            records.push_back(ReadRecordImage(image));
        }
        ZoneValidBits valid = r.zoneValid;
        hr = ReadBitVector(stream, valid);
        if (FAILED(hr)) return hr;
        ApplyEntries(r.zoneMap, entries);
        r.zoneStats.swap(records);
        r.zoneValid.swap(valid);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Computes the size from the map and the valid bits alone, without touching a stream. For 3 map
// entries and 3 bits it gives 4 + 408 + 4 + 48 = 464. The output is also set on the E_FAIL paths,
// where it holds just the part computed so far.
HRESULT ZonalOpImpl::CalculateSizeForSaveTemp2(ULARGE_INTEGER* size) {
    if (!size) return E_POINTER;
    const ZonalOpRecord& r = *m_impl;
    const int64_t entries = static_cast<int64_t>(std::min<size_t>(r.zoneMap.size(), SIZE_MAX / 2));
    const int64_t bits = static_cast<int64_t>(std::min<size_t>(r.zoneValid.size(), SIZE_MAX / 2));
    size->QuadPart = 4;
    if (entries > INT32_MAX) return E_FAIL;  // negative as a signed 32-bit count
    size->QuadPart = 4 + 136 * static_cast<uint64_t>(entries);
    if (bits > INT32_MAX) return E_FAIL;
    size->QuadPart += 4 + 16 * static_cast<uint64_t>(bits);
    return S_OK;
}

HRESULT ZonalOpImpl::Accumulate(ZonalOpImpl& other) {
    ZonalOpRecord& self = *m_impl;
    const ZonalOpRecord& source = *other.m_impl;
    // Both flags must agree: circular decides which accumulator vector is used on each side, and
    // stringZones decides which value list MergeByValue checks in the source and which one it
    // copies from.
    if (self.circular != source.circular || self.stringZones != source.stringZones) return E_INVALIDARG;
    try {
        if (self.zoneSource) {
            // Both operations number their zones alike.
            const size_t zones = self.circular ? self.circularAccumulators.size() : self.linearAccumulators.size();
            const size_t sourceZones =
                source.circular ? source.circularAccumulators.size() : source.linearAccumulators.size();
            // The source may have more zones or bits than this operation, but not fewer, since the
            // loops run over this operation's sizes and index the source with them.
            if (sourceZones < zones || source.zoneValid.size() < self.zoneValid.size()) return E_INVALIDARG;
            const ZoneValidBits sourceValid = source.zoneValid;
            // Bits are only ever cleared here, so a zone that was invalid on this side stays
            // invalid whatever the source says.
            for (size_t i = 0; i < self.zoneValid.size(); ++i)
                if (!sourceValid.test(i)) self.zoneValid.clear(i);
            if (self.circular) return MergeByIndex(self.circularAccumulators, source.circularAccumulators);
            return MergeByIndex(self.linearAccumulators, source.linearAccumulators);
        }
        if (self.circular) return MergeByValue(self, source, self.circularAccumulators, source.circularAccumulators);
        return MergeByValue(self, source, self.linearAccumulators, source.linearAccumulators);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

ComPtr<IStatsHistogram> ZonalOpImpl::GetPartialStats() { return m_impl->partialStats; }
