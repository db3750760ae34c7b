#include "zonal/quantile_summary.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

uint64_t QuantileSummary::s_BufferCapacityFor(double epsilon) {
    if (epsilon < 4e-7) return 10000000;
    const double byError = 0.25 / epsilon;
    const uint64_t capacity = byError >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(byError);
    return std::max<uint64_t>(100, capacity);
}

QuantileSummary::QuantileSummary(double e)
    : epsilon(e), bufferCapacity(s_BufferCapacityFor(e)), tieValue(std::numeric_limits<double>::lowest()) {}

uint64_t QuantileSummary::CurrentThreshold() const {
    return static_cast<uint64_t>(std::floor(2.0 * epsilon * static_cast<double>(count - duplicateCount)));
}

bool QuantileSummary::s_IsConsistent(const std::vector<QuantileEntry>& loaded, double e, uint64_t total,
                                     uint64_t duplicates) {
    if (!(e >= 0.0 && e <= 1.0) || duplicates > total) return false;
    uint64_t weights = 0;
    for (size_t i = 0; i < loaded.size(); ++i) {
        const QuantileEntry& entry = loaded[i];
        if (entry.weight == 0 || entry.duplicates >= entry.weight) return false;
        if (i > 0 && entry.value > loaded[i - 1].value) return false;
        if (entry.weight > total - weights) return false;  // more than the count, without overflow
        weights += entry.weight;
    }
    return weights == total;
}

void QuantileSummary::Clear() {
    entries.clear();
    compact.clear();
    narrow.clear();
    buffer.clear();
    buffer32.clear();
    scratch.clear();
    compactScratch.clear();
    narrowScratch.clear();
    count = 0;
    duplicateCount = 0;
    dirty = true;
}

inline void QuantileSummary::InsertBufferedValue(double x, bool forced) {
    dirty = true;
    if (forced || scratch.empty()) {
        scratch.push_back({x, 1, 0, 0});
        return;
    }
    QuantileEntry& last = scratch.back();
    if (scratch.size() == 1) {
        scratch.push_back({x, 1, last.weight - last.duplicates + last.delta - 1, 0});
    } else if (x == last.value) {
        // Copies are always folded in, whatever the threshold.
        ++last.duplicates;
        ++last.weight;
        ++duplicateCount;
    } else if (last.delta + 1 + last.weight > threshold) {
        scratch.push_back({x, 1, last.weight - last.duplicates + last.delta - 1, 0});
    } else {
        ++last.weight;
    }
}

inline void QuantileSummary::InsertEntry(const QuantileEntry& e, bool forced) {
    dirty = true;
    if (forced || scratch.size() < 2) {
        scratch.push_back(e);
        return;
    }
    QuantileEntry& last = scratch.back();
    uint64_t limit = threshold + last.duplicates;
    const bool sameValue = e.value == last.value;
    if (sameValue) {
        const bool bothPure = e.weight == e.duplicates + 1 && last.weight == last.duplicates + 1;
        if (bothPure) {
            last.weight += e.weight;
            last.duplicates += e.duplicates + 1;
            ++duplicateCount;
            return;
        }
        limit += 1 + e.duplicates;
    }
    if (last.weight + last.delta + e.weight > limit) {
        scratch.push_back(e);
        return;
    }
    last.weight += e.weight;
    if (sameValue) {
        last.duplicates += e.duplicates + 1;
        ++duplicateCount;
    } else {
        // Those copies are no longer known as copies of the surviving value.
        duplicateCount -= e.duplicates;
    }
}

namespace {

uint64_t BitsOf(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// What a flush needs to know of its buffer before it orders it. Equal doubles are told
// apart only by the sign of zero and by NaN payloads. Without them (plainOrder) a
// decreasing order is unique, so any correct sort gives the array std::sort gives; with
// them the order of ties is std::sort's own and only std::sort may produce it. lowest and
// highest are meaningful for plain-ordered buffers.
struct BufferScan {
    bool plainOrder;
    double lowest;
    double highest;
};

BufferScan ScanBuffer(const double* v, size_t n) {
    size_t i = 0;
    double lowest = v[0], highest = v[0];
    bool anyNaN = false, anyZero = false;
#if defined(__SSE2__)
    const __m128d zero = _mm_setzero_pd();
    __m128d lo = _mm_set1_pd(v[0]), hi = lo, zeros = zero, nans = zero;
    for (; i + 2 <= n; i += 2) {
        const __m128d x = _mm_loadu_pd(v + i);
        zeros = _mm_or_pd(zeros, _mm_cmpeq_pd(x, zero));
        nans = _mm_or_pd(nans, _mm_cmpunord_pd(x, x));
        lo = _mm_min_pd(lo, x);
        hi = _mm_max_pd(hi, x);
    }
    double lanes[2];
    _mm_storeu_pd(lanes, lo);
    lowest = std::min(lanes[0], lanes[1]);
    _mm_storeu_pd(lanes, hi);
    highest = std::max(lanes[0], lanes[1]);
    anyNaN = _mm_movemask_pd(nans) != 0;
    anyZero = _mm_movemask_pd(zeros) != 0;
#endif
    for (; i < n; ++i) {
        anyNaN |= v[i] != v[i];
        anyZero |= v[i] == 0.0;
        lowest = std::min(lowest, v[i]);
        highest = std::max(highest, v[i]);
    }
    bool bothZeros = false;
    if (anyZero) {
        bool positive = false, negative = false;
        for (size_t j = 0; j < n; ++j) {
            const uint64_t b = BitsOf(v[j]);
            positive |= b == 0;
            negative |= b == 0x8000000000000000ull;
        }
        bothZeros = positive && negative;
    }
    return {!anyNaN && !bothZeros, lowest, highest};
}

// below[j] = number of v[0..n) below ends[j] (no NaN among them; all of them lie in
// [lowest, highest]).
void CountBelow(const double* v, size_t n, double lowest, double highest, const double* ends, size_t k,
                uint64_t* below) {
    for (size_t j = 0; j < k; ++j) {
        const double e = ends[j];
        if (highest < e || lowest >= e) {
            below[j] = highest < e ? n : 0;
            continue;
        }
        size_t i = 0;
        uint64_t c = 0;
#if defined(__SSE2__)
        const __m128d ev = _mm_set1_pd(e);
        __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
        for (; i + 4 <= n; i += 4) {
            // A true comparison is all ones, -1 as an integer.
            a0 = _mm_sub_epi64(a0, _mm_castpd_si128(_mm_cmplt_pd(_mm_loadu_pd(v + i), ev)));
            a1 = _mm_sub_epi64(a1, _mm_castpd_si128(_mm_cmplt_pd(_mm_loadu_pd(v + i + 2), ev)));
        }
        uint64_t lanes[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(a0, a1));
        c = lanes[0] + lanes[1];
#endif
        for (; i < n; ++i) c += v[i] < e ? 1u : 0u;
        below[j] = c;
    }
}

// Sorts decreasing by an LSD radix sort over the order-preserving integer image of the
// values (no NaN; -0.0 sorts below +0.0, which callers rule out by not mixing them). Only the
// bits in which the keys differ are sorted on (widened floats and integers leave the low
// mantissa bits alike), in as few digits of at most 11 bits as cover them.
// Float32 values are sorted on 32-bit keys: the same order in half the bytes, and fewer digits.
template <class Value>
void RadixSortDecreasing(Value* v, size_t n) {
    using Key = std::conditional_t<sizeof(Value) == 8, uint64_t, uint32_t>;
    static_assert(sizeof(Key) == sizeof(Value));
    constexpr int kKeyBits = 8 * sizeof(Key);
    constexpr Key kSign = Key{1} << (kKeyBits - 1);
    thread_local std::vector<Key> keyStore, spareStore;
    thread_local std::vector<uint32_t> histogramStore;
    std::vector<Key>& keys = keyStore;
    std::vector<Key>& spare = spareStore;
    keys.resize(n);
    spare.resize(n);
    Key all = static_cast<Key>(~Key{0}), any = 0;
    for (size_t i = 0; i < n; ++i) {
        Key b;
        std::memcpy(&b, &v[i], sizeof b);
        // Increasing key for decreasing value.
        const Key key = (b & kSign) ? b : static_cast<Key>(~(b | kSign));
        keys[i] = key;
        all &= key;
        any |= key;
    }
    const uint64_t varying = all ^ any;
    if (varying == 0) return;  // all equal
    const int low = __builtin_ctzll(varying);
    const int span = 64 - __builtin_clzll(varying) - low;
    const int digits = (span + 10) / 11;
    const int digitBits = (span + digits - 1) / digits;
    const uint64_t digitMask = (1ull << digitBits) - 1;
    const size_t buckets = size_t{1} << digitBits;

    std::vector<uint32_t>& histogramVector = histogramStore;
    histogramVector.assign(static_cast<size_t>(digits) * buckets, 0u);
    uint32_t* const histogram = histogramVector.data();
    for (size_t i = 0; i < n; ++i) {
        const uint64_t key = uint64_t{keys[i]} >> low;
        for (int d = 0; d < digits; ++d) ++histogram[d * buckets + ((key >> (digitBits * d)) & digitMask)];
    }
    Key* from = keys.data();
    Key* to = spare.data();
    for (int d = 0; d < digits; ++d) {
        const int shift = low + digitBits * d;
        if (((varying >> shift) & digitMask) == 0) continue;  // a digit no two keys differ in
        uint32_t* const h = histogram + d * buckets;
        uint32_t offset = 0;
        for (size_t b = 0; b < buckets; ++b) {
            const uint32_t c = h[b];
            h[b] = offset;
            offset += c;
        }
        for (size_t i = 0; i < n; ++i) {
            const Key key = from[i];
            to[h[(key >> shift) & digitMask]++] = key;
        }
        std::swap(from, to);
    }
    for (size_t i = 0; i < n; ++i) {
        const Key key = from[i];
        const Key b = (key & kSign) ? key : static_cast<Key>(~key & ~kSign);
        std::memcpy(&v[i], &b, sizeof b);
    }
}

void SortDecreasing(std::vector<double>& buffer, bool plainOrder) {
    if (plainOrder && buffer.size() >= 2048 && buffer.size() <= UINT32_MAX) RadixSortDecreasing(buffer.data(), buffer.size());
    else std::sort(buffer.begin(), buffer.end(), std::greater<double>());
}

// Up to this many entries a flush counts the gaps by one pass over the buffer per entry and
// places values into gaps only when a gap must go value by value; up to the larger limits
// it places every value by a binary search; beyond them it sorts the whole buffer.
constexpr size_t kCountedEntries = 16;
constexpr size_t kPlacedEntries = 4096;
constexpr size_t kPlacedValues = 65536;

// Number of v[0..n) (non-increasing, n >= 1) greater than b, without data-dependent jumps.
inline uint32_t CountGreater(const double* v, uint32_t n, double b) {
    const double* base = v;
    uint32_t len = n;
    while (len > 1) {
        const uint32_t half = len / 2;
        base += half & (0u - static_cast<uint32_t>(base[half - 1] > b));
        len -= half;
    }
    return static_cast<uint32_t>(base - v) + static_cast<uint32_t>(base[0] > b);
}

// Decreasing order for the few values of one gap.
void SortGap(double* begin, double* end) {
    if (end - begin > 16) {
        std::sort(begin, end, std::greater<double>());
        return;
    }
    for (double* i = begin + 1; i < end; ++i) {
        const double x = *i;
        double* j = i;
        for (; j > begin && *(j - 1) < x; --j) *j = *(j - 1);
        *j = x;
    }
}

}  // namespace

// The merge of a flush without sorting the whole buffer. Buffered values fall into gaps
// between the entries (gap j: the values that the merge places right before entry j; gap
// k: below the last entry), and the merge takes the gaps in order, each entry between two.
// Inside a gap j >= 1 no value can equal the last entry of scratch (it holds a larger
// value), so as long as no value of the gap would open a new entry, the gap's values are
// absorbed one by one, each adding 1 to that entry's weight, whatever their order: the
// whole gap adds its count, and the smallest value of gap k (the forced last item) is the
// smallest buffered value. Only a gap that opens an entry, or gap 0 (new largest values,
// the forced first item), needs its values in order: those are sorted, gap by gap. The
// values are plain-ordered (no NaN, not both zeros), so this is the merge of the sorted
// buffer item for item.
[[gnu::flatten]] bool QuantileSummary::FlushByGaps(double lowest, double highest) {
    const size_t k = entries.size();
    const size_t n = buffer.size();
    if (k == 0 || k > kPlacedEntries || n > kPlacedValues) return false;
    thread_local std::vector<double> endsStore, orderedStore;
    thread_local std::vector<uint32_t> startStore;
    thread_local std::vector<uint16_t> gapStore;
    // Everything that can fail comes before the first insertion.
    std::vector<double>& endsVector = endsStore;
    std::vector<double>& orderedVector = orderedStore;
    std::vector<uint32_t>& startVector = startStore;
    std::vector<uint16_t>& gapVector = gapStore;
    endsVector.resize(k);
    orderedVector.resize(n + 1);  // one spare slot for the gap filter below
    startVector.assign(k + 2, 0);
    gapVector.resize(n);
    double* const ends = endsVector.data();
    for (size_t j = 0; j < k; ++j) {
        ends[j] = entries[j].value;
        if (ends[j] != ends[j]) return false;
        if (j > 0 && ends[j] > ends[j - 1]) return false;  // loaded out of order: merge as stored
    }
    scratch.clear();
    scratch.reserve(k + n);

    const double* const values = buffer.data();
    double* const ordered = orderedVector.data();
    uint32_t* const start = startVector.data();  // gap g is ordered[start[g] .. start[g + 1])
    uint16_t* const gapOf = gapVector.data();
    const uint32_t k32 = static_cast<uint32_t>(k);
    bool placed = false;
    auto place = [&] {
        for (size_t i = 0; i < n; ++i) gapOf[i] = static_cast<uint16_t>(CountGreater(ends, k32, values[i]));
        std::fill(start, start + k + 2, 0u);
        for (size_t i = 0; i < n; ++i) ++start[gapOf[i] + 1];
        for (size_t g = 1; g <= k + 1; ++g) start[g] += start[g - 1];
        for (size_t i = 0; i < n; ++i) ordered[start[gapOf[i]]++] = values[i];
        // The scatter moved every start one gap up.
        for (size_t g = k + 1; g > 0; --g) start[g] = start[g - 1];
        start[0] = 0;
        placed = true;
    };
    if (k <= kCountedEntries) {
        uint64_t below[kCountedEntries];  // buffered values below entry j
        CountBelow(values, n, lowest, highest, ends, k, below);
        start[0] = 0;
        for (size_t g = 1; g <= k; ++g) start[g] = static_cast<uint32_t>(n - below[g - 1]);
        start[k + 1] = static_cast<uint32_t>(n);
    } else {
        place();
    }

    bool first = true;
    auto run = [&](size_t g) {
        const uint32_t b = start[g], e = start[g + 1];
        if (b == e) return;
        const bool last = g == k;
        if (g >= 1 && scratch.size() >= 2) {
            QuantileEntry& tail = scratch.back();
            const uint64_t absorbed = (e - b) - (last ? 1u : 0u);
            if (tail.delta + tail.weight + absorbed <= threshold) {
                tail.weight += absorbed;
                dirty = true;
                if (last) InsertBufferedValue(lowest, true);
                return;
            }
        }
        if (k <= kCountedEntries) {
            // Few entries: pick this gap's values out by its two bounds.
            uint32_t m = b;
            if (g == 0) {
                for (size_t i = 0; i < n; ++i)
                    if (values[i] >= ends[0]) ordered[m++] = values[i];
            } else if (g == k) {
                for (size_t i = 0; i < n; ++i)
                    if (ends[k - 1] > values[i]) ordered[m++] = values[i];
            } else {
                // Written always, kept when inside: no jump to mispredict. A write past the
                // gap lands in the next gap's room (or the spare slot), which is refilled
                // before it is read.
                const double above = ends[g - 1], floor = ends[g];
                for (size_t i = 0; i < n; ++i) {
                    const double v = values[i];
                    ordered[m] = v;
                    m += (above > v && v >= floor) ? 1u : 0u;
                }
            }
        } else if (!placed) {
            place();
        }
        SortGap(ordered + b, ordered + e);
        for (uint32_t i = b; i < e; ++i) {
            InsertBufferedValue(ordered[i], first || (last && i + 1 == e));
            first = false;
        }
    };

    run(0);
    for (size_t j = 0; j < k; ++j) {
        InsertEntry(entries[j], first || (j + 1 == k && start[k] == start[k + 1]));
        first = false;
        run(j + 1);
    }
    return true;
}

std::vector<QuantileEntry> QuantileSummary::EntryList() const {
    if (!entries.empty()) return entries;
    std::vector<QuantileEntry> list;
    VisitExact([&](const auto& exact) {
        list.reserve(exact.size());
        for (const auto& e : exact) list.push_back(s_FullEntry(e));
    });
    return list;
}

double QuantileSummary::LargestValue() const {
    if (!entries.empty()) return entries.front().value;
    return narrow.empty() ? compact.front().value : narrow.front().value;
}

double QuantileSummary::SmallestValue() const {
    if (!entries.empty()) return entries.back().value;
    return narrow.empty() ? compact.back().value : narrow.back().value;
}

void QuantileSummary::ExpandCompact() {
    if (!IsCompact()) return;
    entries = EntryList();
    DropExact();
}

void QuantileSummary::DropExact() {
    std::vector<CompactEntry>().swap(compact);
    std::vector<CompactEntry>().swap(compactScratch);
    std::vector<NarrowEntry>().swap(narrow);
    std::vector<NarrowEntry>().swap(narrowScratch);
}

void QuantileSummary::WidenBuffer() {
    buffer.insert(buffer.end(), buffer32.begin(), buffer32.end());
    buffer32.clear();
}

void QuantileSummary::Flush() {
    if (buffer32.empty()) {
        FlushBuffered(false);
        return;
    }
    if (!buffer.empty()) {
        WidenBuffer();
        FlushBuffered(false);
        return;
    }
    if (FlushNarrowFloats()) return;
    // The flush works on doubles: the widened values go through a room of this thread's,
    // so the summary keeps only its float32 buffer.
    thread_local std::vector<double> wide;
    wide.assign(buffer32.begin(), buffer32.end());
    buffer32.clear();
    buffer.swap(wide);
    FlushBuffered(true);
    buffer.swap(wide);
}

namespace {
inline double ValueOf(double value) { return value; }
inline double ValueOf(float value) { return value; }
inline uint64_t CopiesOf(float) { return 0; }
template <class Entry>
inline double ValueOf(const Entry& entry) { return entry.value; }
inline uint64_t CopiesOf(double) { return 0; }
template <class Entry>
inline uint64_t CopiesOf(const Entry& entry) { return entry.duplicates; }

// InsertBufferedValue and InsertEntry on pure entries of delta 0 (a buffered value is the
// entry (x, 0 copies)): only an equal value past the first two entries is folded in. False,
// with out unchanged, where the entry's copies would pass limit.
template <class Out, class Item>
inline bool AppendExact(std::vector<Out>& out, const Item& item, bool forced, uint64_t limit,
                        uint64_t& duplicateCount) {
    using Copies = typename Out::CopiesType;
    const uint64_t copies = CopiesOf(item);
    if (!forced && out.size() >= 2 && ValueOf(item) == out.back().value) {
        const uint64_t folded = uint64_t{out.back().duplicates} + copies + 1;
        if (folded > limit) return false;
        out.back().duplicates = static_cast<Copies>(folded);
        ++duplicateCount;
    } else {
        if (copies > limit) return false;
        out.push_back({static_cast<typename Out::ValueType>(ValueOf(item)), static_cast<Copies>(copies)});
    }
    return true;
}

// Whether widening each value's float32 back gives its own bits.
bool AllFloat32(const std::vector<double>& values) {
    for (double v : values) {
        if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) return false;
        if (BitsOf(static_cast<double>(static_cast<float>(v))) != BitsOf(v)) return false;
    }
    return true;
}

// A work area kept for the next flush of a small summary only.
template <class Entry>
void TrimScratch(std::vector<Entry>& scratch) {
    scratch.clear();
    if (scratch.capacity() > 8192) std::vector<Entry>().swap(scratch);
}

// Two decreasing sequences (values or entries) walked together, largest first, a tie taken
// from `first`; the first item of the walk and the last of each side are handed on as
// forced, as the flush and merge rules need.
template <class First, class Second, class FirstSink, class SecondSink>
inline void MergeDecreasing(const First& first, const Second& second, FirstSink&& takeFirst, SecondSink&& takeSecond) {
    size_t firstIndex = 0, secondIndex = 0;
    const size_t firstSize = first.size(), secondSize = second.size();
    bool opening = true;
    while (firstIndex < firstSize && secondIndex < secondSize) {
        if (ValueOf(first[firstIndex]) >= ValueOf(second[secondIndex])) {
            takeFirst(first[firstIndex], opening);
            ++firstIndex;
        } else {
            takeSecond(second[secondIndex], opening);
            ++secondIndex;
        }
        opening = false;
    }
    for (; firstIndex < firstSize; ++firstIndex) {
        takeFirst(first[firstIndex], opening || firstIndex + 1 == firstSize);
        opening = false;
    }
    for (; secondIndex < secondSize; ++secondIndex) {
        takeSecond(second[secondIndex], opening || secondIndex + 1 == secondSize);
        opening = false;
    }
}

bool HasNaN(const std::vector<NarrowEntry>& list) {
    uint32_t any = 0;
    for (const NarrowEntry& e : list) {
        uint32_t b;
        std::memcpy(&b, &e.value, sizeof b);
        any |= (b & 0x7FFFFFFFu) > 0x7F800000u;
    }
    return any != 0;
}

// The exact walk of two narrow lists without NaN. Without NaN the walk's order is the stable
// merge (ties from first ahead), which a walk from the largest end and one from the smallest
// build alike; run side by side they are two independent chains where one walk is a single
// chain of dependent loads. The folds then follow in one pass, the walk's first and last item
// forced (MergeDecreasing forces nothing else).
bool WalkNarrowFromBothEnds(const std::vector<NarrowEntry>& first, const std::vector<NarrowEntry>& second,
                            std::vector<NarrowEntry>& out, uint64_t limit, uint64_t& duplicateCount) {
    const size_t firstSize = first.size(), secondSize = second.size(), n = firstSize + secondSize;
    // The unfolded walk goes into a room this thread keeps (up to 2 MB, as the radix sort's),
    // so that the entries' fresh pages are written once, by the folds.
    thread_local std::vector<NarrowEntry> keptRoom;
    std::vector<NarrowEntry> largeRoom;
    std::vector<NarrowEntry>& room = n <= (size_t{1} << 18) ? keptRoom : largeRoom;
    if (room.size() < n) room.resize(n);
    NarrowEntry* const merged = room.data();
    const NarrowEntry* const a = first.data();
    const NarrowEntry* const b = second.data();
    // Front: indexes of the next items; back: one past the last items not yet taken.
    size_t frontA = 0, frontB = 0, backA = firstSize, backB = secondSize;
    const size_t half = n / 2;
    // Items as 64-bit words and the choices as masks: a compiler turns ?: on them into jumps.
    auto word = [](const NarrowEntry& e) { return std::bit_cast<uint64_t>(e); };
    for (size_t step = 0; step < half; ++step) {
        // An exhausted side is never taken; its index is clamped for a safe load.
        const NarrowEntry& fa = a[std::min(frontA, firstSize - 1)];
        const NarrowEntry& fb = b[std::min(frontB, secondSize - 1)];
        const bool takeA = frontA < firstSize && (frontB >= secondSize || fa.value >= fb.value);
        const uint64_t frontMask = uint64_t{0} - static_cast<uint64_t>(takeA);
        const uint64_t frontWord = (word(fa) & frontMask) | (word(fb) & ~frontMask);
        merged[step] = std::bit_cast<NarrowEntry>(frontWord);
        frontA += frontMask & 1u;
        frontB += ~frontMask & 1u;
        // From the smallest end a tie comes from second, which the front walk takes last.
        const NarrowEntry& la = a[backA == 0 ? 0 : backA - 1];
        const NarrowEntry& lb = b[backB == 0 ? 0 : backB - 1];
        const bool backTakesA = backA > 0 && (backB == 0 || la.value < lb.value);
        const uint64_t backMask = uint64_t{0} - static_cast<uint64_t>(backTakesA);
        const uint64_t backWord = (word(la) & backMask) | (word(lb) & ~backMask);
        merged[n - 1 - step] = std::bit_cast<NarrowEntry>(backWord);
        backA -= backMask & 1u;
        backB -= ~backMask & 1u;
    }
    if (n % 2 == 1) {
        const bool takeA = frontA < backA && (frontB >= backB || a[frontA].value >= b[frontB].value);
        merged[half] = takeA ? a[frontA] : b[frontB];
    }
    const uint64_t duplicatesBefore = duplicateCount;
    out.clear();
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const NarrowEntry item = merged[i];
        if (i != 0 && i + 1 != n && out.size() >= 2 && item.value == out.back().value) {
            const uint64_t folded = uint64_t{out.back().duplicates} + item.duplicates + 1;
            if (folded > limit) break;
            out.back().duplicates = static_cast<uint32_t>(folded);
            ++duplicateCount;
        } else {
            if (item.duplicates > limit) break;
            out.push_back(item);
        }
        if (i + 1 == n) return true;
    }
    out.clear();
    duplicateCount = duplicatesBefore;
    return false;
}
}  // namespace

// The exact rules' walk of two decreasing sequences (values or exact entries) into out.
// Where out is narrow and an entry's copies would not fit it, out is left empty and
// duplicateCount as it was.
template <class Out, class First, class Second>
bool QuantileSummary::WalkExact(const First& first, const Second& second, std::vector<Out>& out) {
    const uint64_t limit = std::is_same_v<Out, NarrowEntry> ? std::min<uint64_t>(narrowCopiesLimit, UINT32_MAX)
                                                            : UINT64_MAX;
    if constexpr (std::is_same_v<First, std::vector<NarrowEntry>> && std::is_same_v<Second, First> &&
                  std::is_same_v<Out, NarrowEntry>) {
        if (!first.empty() && !second.empty() && first.size() + second.size() >= 4096 && !HasNaN(first) &&
            !HasNaN(second))
            return WalkNarrowFromBothEnds(first, second, out, limit, duplicateCount);
    }
    const uint64_t duplicatesBefore = duplicateCount;
    out.clear();
    out.reserve(first.size() + second.size());
    bool fits = true;
    auto take = [&](const auto& item, bool forced) {
        if (!AppendExact(out, item, forced, limit, duplicateCount)) fits = false;
    };
    MergeDecreasing(first, second, take, take);
    if (!fits) {
        out.clear();
        duplicateCount = duplicatesBefore;
    }
    return fits;
}

// Whether the float32 buffer has one decreasing order (no NaN, not both zeros), as
// ScanBuffer tells of the widened values.
bool PlainFloats(const std::vector<float>& values) {
    // On the bits, so that the loop runs in vector lanes.
    uint32_t anyNaN = 0, positiveZero = 0, negativeZero = 0;
    for (float v : values) {
        uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        anyNaN |= (b & 0x7FFFFFFFu) > 0x7F800000u;
        positiveZero |= b == 0;
        negativeZero |= b == 0x80000000u;
    }
    return !anyNaN && !(positiveZero && negativeZero);
}

// FlushCompact's narrow case for a buffer of float32 values only, sorted as float32: widening
// keeps their order and equality, so the walk makes the same entries. False, with the buffer
// still holding its values, where the general flush must do it (a threshold above 1, wide
// entries, a buffer the radix sort does not take, copies that leave the narrow form).
bool QuantileSummary::FlushNarrowFloats() {
    const size_t n = buffer32.size();
    if (!entries.empty() || !compact.empty() || n < 2048 || n > UINT32_MAX) return false;
    const uint64_t flushThreshold = CurrentThreshold();
    if (flushThreshold > 1 || !PlainFloats(buffer32)) return false;
    RadixSortDecreasing(buffer32.data(), n);
    if (!WalkExact(buffer32, narrow, narrowScratch)) return false;
    threshold = flushThreshold;
    narrow.swap(narrowScratch);
    TrimScratch(narrowScratch);
    buffer32.clear();
    dirty = true;
    return true;
}

// The sorted buffer merged into exact entries: InsertBufferedValue and InsertEntry as they
// act on pure entries of delta 0 under a threshold of at most 1, where every new value
// opens an entry and only copies are folded in. floatValues: the buffer holds widened
// float32 values only.
void QuantileSummary::FlushCompact(bool floatValues) {
    const BufferScan scan = ScanBuffer(buffer.data(), buffer.size());
    SortDecreasing(buffer, scan.plainOrder);
    if (compact.empty() && (floatValues || AllFloat32(buffer)) && WalkExact(buffer, narrow, narrowScratch)) {
        narrow.swap(narrowScratch);
        TrimScratch(narrowScratch);
    } else {
        VisitExact([&](const auto& held) { WalkExact(buffer, held, compactScratch); });
        compact.swap(compactScratch);
        TrimScratch(compactScratch);
        std::vector<NarrowEntry>().swap(narrow);
        std::vector<NarrowEntry>().swap(narrowScratch);
    }
    buffer.clear();
    dirty = true;
}

[[gnu::flatten]] void QuantileSummary::FlushBuffered(bool floatValues) {
    if (buffer.empty()) return;
    threshold = CurrentThreshold();
    if (entries.empty() && threshold <= 1) {
        FlushCompact(floatValues);
        return;
    }
    ExpandCompact();
    const BufferScan scan = ScanBuffer(buffer.data(), buffer.size());
    if (!(scan.plainOrder && FlushByGaps(scan.lowest, scan.highest))) {
        SortDecreasing(buffer, scan.plainOrder);
        scratch.clear();
        scratch.reserve(entries.size() + buffer.size());

        MergeDecreasing(
            buffer, entries, [this](double x, bool forced) { InsertBufferedValue(x, forced); },
            [this](const QuantileEntry& e, bool forced) { InsertEntry(e, forced); });
    }
    buffer.clear();
    entries.swap(scratch);
    ReleaseScratch();
}

void QuantileSummary::ReleaseScratch() {
    scratch.clear();
    // The old entries' room is too small for the next, larger flush of a growing summary:
    // holding it only doubles the summary's memory.
    if (scratch.capacity() > 4096) std::vector<QuantileEntry>().swap(scratch);
}

[[gnu::flatten]] void QuantileSummary::Merge(QuantileSummary& other) {
    if (&other == this) {
        // Folding a summary into itself: work from a copy so both sides stay readable.
        QuantileSummary copy(other);
        Merge(copy);
        return;
    }
    if (other.count == 0) return;
    if (count == 0) {
        *this = other;
        return;
    }
    count += other.count;
    duplicateCount += other.duplicateCount;
    Flush();
    other.Flush();
    threshold = CurrentThreshold();
    if (threshold <= 1 && entries.empty() && other.entries.empty()) {
        MergeCompact(other);
        return;
    }
    ExpandCompact();
    other.ExpandCompact();
    scratch.clear();
    scratch.reserve(entries.size() + other.entries.size());

    const std::vector<QuantileEntry>& a = entries;
    const std::vector<QuantileEntry>& b = other.entries;
    auto take = [&](const QuantileEntry& source, bool forced) {
        QuantileEntry e = source;
        if (scratch.empty()) {
            e.delta = std::max(e.delta, threshold / 2);
        } else if (threshold > e.weight) {
            e.delta = std::max(e.delta, threshold - e.weight);
        }
        InsertEntry(e, forced);
    };
    MergeDecreasing(b, a, take, take);
    entries.swap(scratch);
    ReleaseScratch();
}

// Merge's walk for two compact summaries under a threshold of at most 1: no delta is
// raised (threshold / 2 is 0 and no weight is below the threshold) and InsertEntry folds
// only equal values, as the flush's walk. Narrow only when both are and the copies fit.
// The merged summary is the longer one: the old room would only double its memory.
void QuantileSummary::MergeCompact(QuantileSummary& other) {
    if (IsNarrow() && other.IsNarrow() && WalkExact(other.narrow, narrow, narrowScratch)) {
        narrow.swap(narrowScratch);
        std::vector<NarrowEntry>().swap(narrowScratch);
    } else {
        other.VisitExact([&](const auto& b) { VisitExact([&](const auto& a) { WalkExact(b, a, compactScratch); }); });
        compact.swap(compactScratch);
        std::vector<CompactEntry>().swap(compactScratch);
        std::vector<NarrowEntry>().swap(narrow);
        std::vector<NarrowEntry>().swap(narrowScratch);
    }
    dirty = true;
}

inline void QuantileSummary::CloseRun(uint64_t length, double value) {
    if (length < minorityCount) {
        minorityCount = length;
        minorityTies = 1;
        minorityValue = value;
    } else if (length == minorityCount && minorityValue != value) {
        ++minorityTies;
        if (value == tieValue) minorityValue = value;
    }
    if (length > majorityCount) {
        majorityCount = length;
        majorityTies = 1;
        majorityValue = value;
    } else if (length == majorityCount && majorityValue != value) {
        ++majorityTies;
        if (value == tieValue) majorityValue = value;
    }
}

namespace {
inline uint64_t WeightOf(const QuantileEntry& e) { return e.weight; }
template <class Value, class Copies>
inline uint64_t WeightOf(const ExactEntry<Value, Copies>& e) { return uint64_t{e.duplicates} + 1; }
inline uint64_t DeltaOf(const QuantileEntry& e) { return e.delta; }
template <class Value, class Copies>
inline uint64_t DeltaOf(const ExactEntry<Value, Copies>&) { return 0; }
}  // namespace

// One walk from the smallest entry up: the ranks asked and the run statistics.
template <class List>
void QuantileSummary::Walk(const List& list, const std::set<uint64_t>& ranks, double halfThreshold) {
    auto pending = ranks.begin();
    uint64_t weightSum = 0;
    uint64_t runLength = 0;
    double previous = 0.0;
    bool havePrevious = false;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const auto& e = *it;
        const uint64_t weight = WeightOf(e);
        const uint64_t copies = e.duplicates;
        exactCount += 1 + copies;
        totalWeight += weight;
        weightSum += weight;
        const double before = havePrevious ? previous : e.value;
        while (pending != ranks.end() &&
               static_cast<double>(DeltaOf(e)) + static_cast<double>(weightSum) >
                   static_cast<double>(*pending) + halfThreshold + static_cast<double>(copies)) {
            rankValues[*pending] = before;
            ++pending;
        }
        if (havePrevious && e.value == previous) {
            runLength += copies + 1;
        } else {
            if (runLength != 0) CloseRun(runLength, previous);
            ++distinctCount;
            runLength = copies + 1;
        }
        previous = e.value;
        havePrevious = true;
    }
    for (; pending != ranks.end(); ++pending) rankValues[*pending] = list.front().value;
    if (runLength != 0) CloseRun(runLength, previous);
    isExact = exactCount == totalWeight;
}

[[gnu::flatten]] void QuantileSummary::Query(std::set<uint64_t> ranks) {
    Flush();
    for (uint64_t rank : ranks) {
        if (!rankValues.count(rank)) {
            dirty = true;
            break;
        }
    }
    if (!dirty) return;

    const uint64_t t = CurrentThreshold();
    const double halfThreshold = static_cast<double>(t) * 0.5;
    distinctCount = exactCount = totalWeight = 0;
    majorityTies = minorityTies = 0;
    majorityValue = minorityValue = 0.0;
    majorityCount = 0;
    minorityCount = std::numeric_limits<uint64_t>::max();
    rankValues.clear();

    if (!entries.empty()) {
        Walk(entries, ranks, halfThreshold);
    } else {
        VisitExact([&](const auto& exact) {
            if (!exact.empty()) Walk(exact, ranks, halfThreshold);
        });
    }
    dirty = false;
}

namespace {
// x = clamp(p, 0, 1) x (n - 1) + 1, a NaN probability counting as 1.
double RankPosition(double p, uint64_t n) {
    const double clamped = std::isnan(p) ? 1.0 : std::min(std::max(p, 0.0), 1.0);
    return clamped * static_cast<double>(n - 1) + 1.0;
}
}  // namespace

std::map<double, double> QuantileSummary::QueryQuantiles(const std::set<double>& probabilities) {
    std::map<double, uint64_t> rankOf;
    std::set<uint64_t> ranks;
    for (double p : probabilities) {
        const double x = count == 0 ? 0.0 : RankPosition(p, count);
        const uint64_t rank = static_cast<uint64_t>(std::ceil(x - 0.5));
        rankOf[p] = rank;
        ranks.insert(rank);
    }
    Query(ranks);
    std::map<double, double> result;
    for (const auto& [p, rank] : rankOf) {
        auto found = rankValues.find(rank);
        if (found != rankValues.end()) result[p] = found->second;
    }
    return result;
}

std::map<double, double> QuantileSummary::QueryQuantilesInterpolated(const std::set<double>& probabilities) {
    std::map<double, double> result;
    if (count == 0) return result;
    struct Position { double x; uint64_t lo, hi; };
    std::map<double, Position> positions;
    std::set<uint64_t> ranks;
    for (double p : probabilities) {
        const double x = RankPosition(p, count);
        const Position pos{x, static_cast<uint64_t>(std::floor(x)), static_cast<uint64_t>(std::ceil(x))};
        positions[p] = pos;
        ranks.insert(pos.lo);
        ranks.insert(pos.hi);
    }
    Query(ranks);
    for (const auto& [p, pos] : positions) {
        auto lo = rankValues.find(pos.lo);
        if (lo == rankValues.end()) continue;
        if (pos.lo == pos.hi) {
            result[p] = lo->second;
            continue;
        }
        auto hi = rankValues.find(pos.hi);
        const double f = pos.x - static_cast<double>(pos.lo);
        const double hiValue = hi != rankValues.end() ? hi->second : lo->second;
        result[p] = (1.0 - f) * lo->second + f * hiValue;
    }
    return result;
}

uint64_t QuantileSummary::EstimateDistinctCount() {
    Query({});
    if (distinctCount == 0) return 0;
    const double uncounted = static_cast<double>(totalWeight - exactCount);
    const double perValue = static_cast<double>(exactCount) / static_cast<double>(distinctCount) - 1.0 + 1.0;
    return distinctCount + static_cast<uint64_t>(uncounted / perValue);
}
