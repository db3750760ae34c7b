// The summary, the moments and the row kernels against a plain re-statement of their rules
// (sort the whole buffer, merge item by item, one Welford step per value, one cell after
// another). Every entry after every flush, the stream bytes, every query answer and every
// moment must be the same bit for bit: the fast paths of the library may only skip work
// that cannot change a result.
#include "zonal/quantile_summary.h"
#include "zonal/zonal_kernels.h"
#include "zonal/zone_accumulators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Comparing bit patterns tells 0.0 from -0.0 and lets a NaN equal itself, neither of which == on
// doubles does.
uint64_t Bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The summary as its rules read, with nothing skipped.
struct RefSummary {
    double epsilon;
    uint64_t count = 0, duplicateCount = 0, threshold = 0, capacity;
    std::vector<QuantileEntry> entries, scratch;
    std::vector<double> buffer;

    explicit RefSummary(double e) : epsilon(e) {
        // The buffer size is part of the rule, because it decides when flushes happen and so which
        // entries exist. An epsilon of 0.01 gives 25, raised to 100; 1e-4 gives 2500; 1e-6 gives
        // 250,000.
        capacity = e < 4e-7 ? 10000000 : std::max<uint64_t>(100, static_cast<uint64_t>(0.25 / e));
    }
    // Copies are taken off the count first, so repeated values do not loosen the limit. At epsilon
    // 0.2, 100 values without known copies give 40; at 1e-6 the result stays 0 for the first few
    // hundred thousand distinct values.
    uint64_t Threshold() const {
        return static_cast<uint64_t>(std::floor(2.0 * epsilon * static_cast<double>(count - duplicateCount)));
    }
    void Insert(double x) {
        buffer.push_back(x);
        // Counted before the flush, so that the threshold of that flush already includes this
        // value.
        ++count;
        if (buffer.size() >= capacity) Flush();
    }
    // Takes one raw value of weight 1 into the walk. Values arrive in descending order, so `l`,
    // the last entry written, holds the nearest value that is not smaller, and it is the one entry
    // that may absorb `x`.
    void AddBuffered(double x, bool forced) {
        if (forced || scratch.empty()) {
            scratch.push_back({x, 1, 0, 0});
            return;
        }
        QuantileEntry& l = scratch.back();
        // The new delta comes from the entry before it. For a pure entry, such as weight 3 with 2
        // copies and delta 0, it is 3 - 2 + 0 - 1 = 0, so exact summaries keep delta 0. Weight 5
        // with 1 copy and delta 2 gives 5.
        const QuantileEntry fresh{x, 1, l.weight - l.duplicates + l.delta - 1, 0};
        // The second item gets its own entry even when it equals the first, so the entry of the
        // largest value absorbs nothing. Two copies of the maximum therefore stand as two entries,
        // which Query joins again.
        if (scratch.size() == 1) {
            scratch.push_back(fresh);
        } else if (x == l.value) {
            // A copy folds in whatever the threshold is: no information is lost, since
            // `duplicates` records it.
            ++l.duplicates;
            ++l.weight;
            ++duplicateCount;
        } else if (l.delta + 1 + l.weight > threshold) {
            // With threshold 4, an entry of weight 2 and delta 1 still absorbs the value (1 + 1 +
            // 2 = 4), one of weight 3 does not. A weight is at least 1, so at threshold 0 or 1
            // distinct values stay apart and the summary stays exact.
            scratch.push_back(fresh);
        } else {
            // The absorbed value is gone: its weight now counts for the larger value of `l`.
            ++l.weight;
        }
    }
    // Takes an entry of an earlier flush, or of either side of a merge, into the walk. Unlike a
    // raw value it brings its own weight, delta and copies.
    void AddEntry(const QuantileEntry& e, bool forced) {
        if (forced || scratch.size() < 2) {
            scratch.push_back(e);
            return;
        }
        QuantileEntry& l = scratch.back();
        // Copies inside `l` do not use up its allowance, so the limit grows by their number.
        uint64_t limit = threshold + l.duplicates;
        if (e.value == l.value) {
            // Two pure entries of one value join whatever the limit. {5, weight 3, 2 copies} and
            // {5, weight 2, 1 copy} become weight 5 with 4 copies. The summary's duplicateCount
            // grows by just 1, because the copies inside both are already counted and only the
            // first occurrence in `e` turns into a copy.
            if (e.weight == e.duplicates + 1 && l.weight == l.duplicates + 1) {
                l.weight += e.weight;
                l.duplicates += e.duplicates + 1;
                ++duplicateCount;
                return;
            }
            // When the values are equal but one entry also holds other values, the limit still
            // applies, widened by all the known occurrences in `e`.
            limit += 1 + e.duplicates;
        }
        if (l.weight + l.delta + e.weight > limit) {
            scratch.push_back(e);
            return;
        }
        l.weight += e.weight;
        if (e.value == l.value) {
            l.duplicates += e.duplicates + 1;
            ++duplicateCount;
        } else {
            // The copies of `e` were copies of a value that is now lost, so they stop counting as
            // duplicates. This raises the threshold of later flushes, not of the present one.
            duplicateCount -= e.duplicates;
        }
    }
    void Flush() {
        // With nothing buffered, entries and threshold stay untouched. Stream and Query rely on
        // this, as they flush first and may be called repeatedly.
        if (buffer.empty()) return;
        std::sort(buffer.begin(), buffer.end(), std::greater<double>());
        // Fixed before the walk: copies found during this flush change duplicateCount but take
        // effect at the next flush.
        threshold = Threshold();
        scratch.clear();
        // One merged sequence: true = buffered value. The last item and the very first are forced.
        struct Item { bool buffered; size_t index; };
        std::vector<Item> order;
        size_t i = 0, j = 0;
        while (i < buffer.size() && j < entries.size()) {
            // On a tie the buffered value goes before the stored entry. The order shows in the
            // result, as it decides which of the two opens an entry and which one folds into it.
            if (buffer[i] >= entries[j].value) order.push_back({true, i++});
            else order.push_back({false, j++});
        }
        while (i < buffer.size()) order.push_back({true, i++});
        while (j < entries.size()) order.push_back({false, j++});
        for (size_t n = 0; n < order.size(); ++n) {
            // The ends of the sequence are the largest and the smallest value, so forcing them
            // keeps both extremes exact however coarse the summary gets.
            const bool forced = n == 0 || n + 1 == order.size();
            if (order[n].buffered) AddBuffered(buffer[order[n].index], forced);
            else AddEntry(entries[order[n].index], forced);
        }
        buffer.clear();
        entries = scratch;
        scratch.clear();
    }
    void Merge(RefSummary& other) {
        if (other.count == 0) return;
        // An empty target takes over the whole of `other`, its epsilon and unflushed buffer
        // included, and neither side is flushed.
        if (count == 0) {
            *this = other;
            return;
        }
        // The counts are added before either flush, so this side's flush already works with the
        // combined threshold, while `other` flushes by its own counts. Another order gives other
        // entries.
        count += other.count;
        duplicateCount += other.duplicateCount;
        Flush();
        other.Flush();
        threshold = Threshold();
        scratch.clear();
        std::vector<const QuantileEntry*> order;
        size_t i = 0, j = 0;
        while (i < entries.size() && j < other.entries.size()) {
            // On equal values the entry of `other` goes first, as buffered values do in Flush.
            if (other.entries[j].value >= entries[i].value) order.push_back(&other.entries[j++]);
            else order.push_back(&entries[i++]);
        }
        while (i < entries.size()) order.push_back(&entries[i++]);
        while (j < other.entries.size()) order.push_back(&other.entries[j++]);
        for (size_t n = 0; n < order.size(); ++n) {
            // A copy, because delta is changed below and the entries of `other` must stay as they
            // are.
            QuantileEntry e = *order[n];
            // Merging makes ranks less certain, so delta is raised to a minimum. With threshold 10
            // the first entry gets at least 5, one of weight 3 at least 7, and one of weight 12
            // keeps its own. The comparison also keeps the unsigned subtraction from wrapping. At
            // threshold 0 or 1 no delta changes.
            if (scratch.empty()) e.delta = std::max(e.delta, threshold / 2);
            else if (threshold > e.weight) e.delta = std::max(e.delta, threshold - e.weight);
            AddEntry(e, n == 0 || n + 1 == order.size());
        }
        entries = scratch;
        scratch.clear();
    }
    // Byte layout: a 4-byte entry count, 32 bytes per entry, then epsilon, count and
    // duplicateCount at 8 bytes each, so 3 entries take 4 + 96 + 24 = 124 bytes. Flushing first
    // keeps buffered values from being left out.
    std::vector<uint8_t> Stream() {
        Flush();
        std::vector<uint8_t> out;
        auto put = [&](const void* p, size_t n) {
            const auto* b = static_cast<const uint8_t*>(p);
            out.insert(out.end(), b, b + n);
        };
        const uint32_t k = static_cast<uint32_t>(entries.size());
        put(&k, 4);
        for (const QuantileEntry& e : entries) {
            put(&e.value, 8);
            put(&e.weight, 8);
            put(&e.delta, 8);
            put(&e.duplicates, 8);
        }
        put(&epsilon, 8);
        put(&count, 8);
        put(&duplicateCount, 8);
        return out;
    }

    // Query answers, as one comparable record.
    struct Answers {
        std::map<uint64_t, uint64_t> ranks;  // rank -> bits of the value
        uint64_t distinct = 0, exact = 0, total = 0, majTies = 0, minTies = 0, majCount = 0, minCount = 0;
        uint64_t majValue = 0, minValue = 0;
        bool isExact = true;
        // The defaulted comparison is exact because values are held as bits, not as doubles.
        bool operator==(const Answers&) const = default;
    };
    // One walk from the smallest entry, at the back, up to the largest answers all ranks and
    // counts the runs of equal values. The ranks must be sorted, as `pending` only moves forward.
    Answers Query(const std::set<uint64_t>& ranks) {
        Flush();
        Answers a;
        // Starts at the maximum so that the first closed run becomes the minority; it keeps that
        // value when there are no entries.
        a.minCount = std::numeric_limits<uint64_t>::max();
        double majValue = 0.0, minValue = 0.0;
        // Called once for each finished run of equal values. A tie keeps the value met first, the
        // smaller one, and just counts up. Values 1, 1, 2, 3, 3 close as 2, 1, 2: the majority is
        // 1 with count 2 and two ties, the minority is 2 with count 1.
        auto close = [&](uint64_t c, double v) {
            if (c < a.minCount) {
                a.minCount = c;
                a.minTies = 1;
                minValue = v;
            } else if (c == a.minCount && minValue != v) {
                ++a.minTies;
                // The lowest finite double is the exception to the tie rule: it replaces the value
                // met before it.
                if (v == std::numeric_limits<double>::lowest()) minValue = v;
            }
            if (c > a.majCount) {
                a.majCount = c;
                a.majTies = 1;
                majValue = v;
            } else if (c == a.majCount && majValue != v) {
                ++a.majTies;
                if (v == std::numeric_limits<double>::lowest()) majValue = v;
            }
        };
        if (!entries.empty()) {
            const double h = static_cast<double>(Threshold()) * 0.5;
            auto pending = ranks.begin();
            uint64_t w = 0, run = 0;
            double previous = 0.0;
            bool have = false;
            for (size_t n = entries.size(); n-- > 0;) {
                const QuantileEntry& e = entries[n];
                a.exact += 1 + e.duplicates;
                a.total += e.weight;
                w += e.weight;
                // A rank is answered by the entry before the first one that starts beyond it. With
                // entries 1 and 5, the latter of weight 3 with 2 copies, and threshold 0, rank 1
                // stops at 5 since 4 > 1 + 2 and gives 1. Rank 2 does not, since 4 > 2 + 2 fails.
                while (pending != ranks.end() &&
                       static_cast<double>(e.delta) + static_cast<double>(w) >
                           static_cast<double>(*pending) + h + static_cast<double>(e.duplicates)) {
                    a.ranks[*pending++] = Bits(have ? previous : e.value);
                }
                // Equal values can stand in neighbouring entries, for example at the forced ends,
                // so a run is summed over entries before it is closed.
                if (have && e.value == previous) {
                    run += e.duplicates + 1;
                } else {
                    if (run != 0) close(run, previous);
                    ++a.distinct;
                    run = e.duplicates + 1;
                }
                previous = e.value;
                have = true;
            }
            // Ranks that no entry passed belong to the largest value; this covers the count itself
            // and anything above it.
            for (; pending != ranks.end(); ++pending) a.ranks[*pending] = Bits(entries.front().value);
            // The loop closes a run when the next value appears, so the last run has to be closed
            // here.
            if (run != 0) close(run, previous);
            // Equal sums mean that all weight is accounted for by known occurrences, so no value
            // was absorbed into a different one.
            a.isExact = a.exact == a.total;
        }
        a.majValue = Bits(majValue);
        a.minValue = Bits(minValue);
        return a;
    }
};

struct ByteSink {
    std::vector<uint8_t> bytes;
    // Collects the bytes in memory and reports the full size as written, so saving cannot fail on
    // the sink's side.
    HRESULT Write(const void* data, ULONG size, ULONG* written) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
        *written = size;
        return S_OK;
    }
};

struct ByteSource {
    std::vector<uint8_t> bytes;
    size_t position = 0;
    // A read past the end gives fewer bytes, down to none, and still returns S_OK; the shortage
    // shows in `read` alone.
    HRESULT Read(void* data, ULONG size, ULONG* read) {
        const size_t n = std::min<size_t>(size, bytes.size() - position);
        std::memcpy(data, bytes.data() + position, n);
        position += n;
        *read = static_cast<ULONG>(n);
        return S_OK;
    }
};

// Values are printed with six decimals, so a failure message can show two equal texts for values
// whose bits differ.
std::string Describe(const QuantileEntry& e) {
    return "(" + std::to_string(e.value) + ", " + std::to_string(e.weight) + ", " + std::to_string(e.delta) + ", " +
           std::to_string(e.duplicates) + ")";
}

::testing::AssertionResult SameEntries(const std::vector<QuantileEntry>& got, const std::vector<QuantileEntry>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " entries, expected " << want.size();
    for (size_t i = 0; i < got.size(); ++i) {
        const QuantileEntry& g = got[i];
        const QuantileEntry& w = want[i];
        if (Bits(g.value) != Bits(w.value) || g.weight != w.weight || g.delta != w.delta ||
            g.duplicates != w.duplicates) {
            return ::testing::AssertionFailure() << "entry " << i << " is " << Describe(g) << ", expected " << Describe(w);
        }
    }
    return ::testing::AssertionSuccess();
}

// A value that a float32 holds bit for bit.
bool IsFloat32(double v) {
    // Casting a finite double beyond the float range is undefined, so such values are ruled out
    // before the cast. Infinities and NaN pass on to it.
    if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) return false;
    // The round trip must restore the same bits: 16777216.0 does, 0.1 and 16777217.0 do not.
    return Bits(static_cast<double>(static_cast<float>(v))) == Bits(v);
}

::testing::AssertionResult SameState(QuantileSummary& s, const RefSummary& r) {
    // Counts and buffer fill are compared on each call, so the two sides must also flush at the
    // same moment.
    if (s.count != r.count || s.duplicateCount != r.duplicateCount || s.BufferedCount() != r.buffer.size())
        return ::testing::AssertionFailure() << "count " << s.count << "/" << r.count << ", duplicates "
                                             << s.duplicateCount << "/" << r.duplicateCount << ", buffered "
                                             << s.BufferedCount() << "/" << r.buffer.size();
    if (s.BufferedCount() != 0 || !r.buffer.empty()) return ::testing::AssertionSuccess();  // compare after flushes
    if (s.threshold != r.threshold)
        return ::testing::AssertionFailure() << "threshold " << s.threshold << ", expected " << r.threshold;
    // While every entry is pure with delta 0 and the threshold at most 1, the compact form holds them.
    const bool compactible = r.threshold <= 1 && std::all_of(r.entries.begin(), r.entries.end(), [](const auto& e) {
        // With any other entry, or a higher threshold, the compact form would lose a delta or
        // absorbed weight, as it has no place for them.
        return e.delta == 0 && e.weight == e.duplicates + 1;
    });
    // Checked in one direction: the full form is accepted even where the compact one would do.
    if (s.IsCompact() && !compactible) return ::testing::AssertionFailure() << "compact form for full entries";
    // An exact summary is narrow exactly while all its values and copies fit: neither ever
    // leaves its entries.
    const bool fit = std::all_of(r.entries.begin(), r.entries.end(), [&](const QuantileEntry& e) {
        return IsFloat32(e.value) && e.duplicates <= s.narrowCopiesLimit;
    });
    // Checked in both directions: staying wide while all entries fit fails just as staying narrow
    // when one does not.
    if (s.IsNarrow() != (s.IsCompact() && fit))
        return ::testing::AssertionFailure() << (s.IsNarrow() ? "narrow" : "wide") << " form for entries that "
                                             << (fit ? "fit" : "do not fit") << " it";
    return SameEntries(s.EntryList(), r.entries);
}

// The library leaves its answers in members of the summary; they are copied into the reference's
// record so that one == compares them all.
RefSummary::Answers Answer(QuantileSummary& s, const std::set<uint64_t>& ranks) {
    s.Query(ranks);
    RefSummary::Answers a;
    for (const auto& [rank, value] : s.rankValues) a.ranks[rank] = Bits(value);
    a.distinct = s.distinctCount;
    a.exact = s.exactCount;
    a.total = s.totalWeight;
    a.majTies = s.majorityTies;
    a.minTies = s.minorityTies;
    a.majCount = s.majorityCount;
    a.minCount = s.minorityCount;
    a.majValue = Bits(s.majorityValue);
    a.minValue = Bits(s.minorityValue);
    a.isExact = s.isExact;
    return a;
}

// Ranks spread over the whole range, the ends and one past them included.
std::set<uint64_t> SomeRanks(uint64_t n) {
    // Needs n of at least 1, since n - 1 wraps at 0. Small n yields repeated ranks, which the set
    // drops.
    std::set<uint64_t> ranks{0, 1, 2, n / 4, n / 2, (n + 1) / 2, 3 * n / 4, n - 1, n, n + 1};
    for (uint64_t k = 1; k < 20; ++k) ranks.insert(n * k / 20);
    return ranks;
}

// Final check of a summary against its reference, with a count of at least 1. Save and Stream come
// first and leave both buffers empty, so that SameState goes on to compare the entries. An ASSERT
// here ends this function but not the calling test.
void ExpectSameEnd(QuantileSummary& s, RefSummary& r) {
    ByteSink sink;
    ASSERT_EQ(s.Save(&sink), S_OK);
    EXPECT_EQ(sink.bytes, r.Stream());
    ASSERT_TRUE(SameState(s, r));
    const std::set<uint64_t> ranks = SomeRanks(r.count);
    EXPECT_TRUE(Answer(s, ranks) == r.Query(ranks));
    // The public answers follow from the same walk: nearest rank and interpolation.
    const std::set<double> probabilities{0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0};
    const auto nearest = s.QueryQuantiles(probabilities);
    const auto interpolated = s.QueryQuantilesInterpolated(probabilities);
    // Collects the ranks for both kinds of quantile first, so that one reference walk answers
    // them.
    std::set<uint64_t> needed;
    for (double p : probabilities) {
        // Ranks run from 1 to count. For 100 values and p 0.25, x is 25.75: the nearest rank is
        // ceil(25.25) = 26, and interpolation takes 0.25 of rank 25 and 0.75 of rank 26. A half
        // rounds down: p 0.5 gives x = 50.5 and rank 50.
        const double x = p * static_cast<double>(r.count - 1) + 1.0;
        needed.insert(static_cast<uint64_t>(std::ceil(x - 0.5)));
        needed.insert(static_cast<uint64_t>(std::floor(x)));
        needed.insert(static_cast<uint64_t>(std::ceil(x)));
    }
    const RefSummary::Answers want = r.Query(needed);
    auto value = [&](uint64_t rank) {
        double v;
        const uint64_t b = want.ranks.at(rank);
        std::memcpy(&v, &b, sizeof v);
        return v;
    };
    for (double p : probabilities) {
        const double x = p * static_cast<double>(r.count - 1) + 1.0;
        EXPECT_EQ(Bits(nearest.at(p)), Bits(value(static_cast<uint64_t>(std::ceil(x - 0.5))))) << "p " << p;
        const uint64_t lo = static_cast<uint64_t>(std::floor(x)), hi = static_cast<uint64_t>(std::ceil(x));
        const double f = x - static_cast<double>(lo);
        // A whole position takes its value directly: the formula would compute 0 * infinity, a
        // NaN, for an infinite value.
        const double expect = lo == hi ? value(lo) : (1.0 - f) * value(lo) + f * value(hi);
        EXPECT_EQ(Bits(interpolated.at(p)), Bits(expect)) << "p " << p;
    }
    // Average number of known occurrences per distinct value; the remaining weight is assumed to
    // repeat at the same rate. With 10 distinct values, 20 known occurrences and a total weight of
    // 50, the estimate is 10 + 30 / 2 = 25.
    const double perValue = static_cast<double>(want.exact) / static_cast<double>(want.distinct) - 1.0 + 1.0;
    EXPECT_EQ(s.EstimateDistinctCount(),
              want.distinct + static_cast<uint64_t>(static_cast<double>(want.total - want.exact) / perValue));
}

// Value streams that reach every branch of the flush: continuous values, a few levels
// (copies), both zeros, steady climbs and falls (a new largest or smallest value at every
// flush), long runs of one value, infinities and NaN.
std::vector<double> Stream(int kind, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) {
        const double u = unit(rng);
        switch (kind) {
        // Rounded to float32 and kept as a double, so this stream can go in either way without
        // changing a value.
        case 0: v[i] = static_cast<float>(u * 1000.0); break;
        case 1: v[i] = std::floor(u * 6.0); break;
        // About 30 percent 0.0 and 30 percent -0.0, the rest 0 or 1: the zeros compare equal but
        // differ in bits, so the entry that opens a run shows in the result.
        case 2: v[i] = u < 0.3 ? 0.0 : u < 0.6 ? -0.0 : std::floor(u * 4.0) - 2.0; break;
        case 3: v[i] = static_cast<double>(i) + u; break;
        case 4: v[i] = -static_cast<double>(i) * 0.5 - u; break;
        // Every third stretch of 700 values is all 7.0, longer than the smallest buffers, so whole
        // flushes consist of one value.
        case 5: v[i] = (i / 700) % 3 == 0 ? 7.0 : static_cast<float>(u * 10.0); break;
        case 6: v[i] = u < 0.01 ? std::numeric_limits<double>::infinity()
                       : u < 0.02 ? -std::numeric_limits<double>::infinity()
                       : u < 0.025 ? std::nan("") : u * 3.0; break;
        // The sign alternates over at most 100 levels, all multiples of a quarter and so exact in
        // float32.
        default: v[i] = (i % 2 ? 1.0 : -1.0) * std::floor(u * 50.0) + (u < 0.5 ? 0.25 : 0.0); break;
        }
    }
    return v;
}

// Must match the switch in Stream: cases 0 to 6 and the default. A higher kind would just repeat
// the default's formula.
constexpr int kKinds = 8;
const double kEpsilons[] = {0.2, 0.05, 0.01, 1e-3, 1e-4, 1e-6};

// Values that a float32 holds bit for bit go in as float32 in stretches, so that float32
// buffers, double buffers and the widening of one into the other all meet the rule.
void Feed(QuantileSummary& s, double v, size_t i) {
    const float f = static_cast<float>(v);
    // Of every 3000 values the first 1000 go in as doubles and the other 2000 as float32 where the
    // bits allow it. The reference gets the same value either way.
    if ((i / 1000) % 3 != 0 && Bits(static_cast<double>(f)) == Bits(v)) s.InsertSingle(f);
    else s.Insert(v);
}

TEST(QuantileSummaryIdentity, EveryFlushMatchesTheRule) {
    for (double epsilon : kEpsilons) {
        for (int kind = 0; kind < kKinds; ++kind) {
            SCOPED_TRACE("epsilon " + std::to_string(epsilon) + ", stream " + std::to_string(kind));
            const size_t n = epsilon < 1e-5 ? 60000 : 30000;
            const std::vector<double> values = Stream(kind, n, static_cast<uint32_t>(kind * 7 + 1));
            QuantileSummary s(epsilon);
            RefSummary r(epsilon);
            for (size_t i = 0; i < values.size(); ++i) {
                Feed(s, values[i], i);
                r.Insert(values[i]);
                // An empty reference buffer right after an insert means that this value set off a
                // flush, the moment at which entries can be compared.
                if (r.buffer.empty()) {
                    ASSERT_TRUE(SameState(s, r)) << "after value " << i;
                }
            }
            ExpectSameEnd(s, r);
            // 60,000 values stay below the buffer size of 250,000, so the one flush here is that
            // of the final check. Its threshold is floor(2e-6 * 60,000) = floor(0.12) = 0.
            if (epsilon == 1e-6) {
                EXPECT_TRUE(s.IsCompact());  // threshold 0 throughout
            }
        }
    }
}

// The fine summary compresses only past 500,000 values that are not copies.
TEST(QuantileSummaryIdentity, FineSummaryPastItsCompressionPoint) {
    for (int kind : {0, 3, 7}) {
        SCOPED_TRACE("stream " + std::to_string(kind));
        // The buffer of 250,000 fills four times and the final check flushes the last 100,000.
        // Without copies the threshold is then floor(2.2) = 2, the first at which distinct values
        // can merge. Stream 7 has at most 100 levels, so its threshold stays at 0.
        const std::vector<double> values = Stream(kind, 1100000, 99u + kind);
        QuantileSummary s(1e-6);
        RefSummary r(1e-6);
        for (size_t i = 0; i < values.size(); ++i) {
            Feed(s, values[i], i);
            r.Insert(values[i]);
            if (r.buffer.empty()) {
                ASSERT_TRUE(SameState(s, r)) << "after value " << i;
            }
        }
        ExpectSameEnd(s, r);
        // Past the point, distinct values need the full form; stream 7's copies keep it compact.
        EXPECT_EQ(s.IsCompact(), kind == 7);
    }
}

// Flushes at odd moments (queries, saves, merges) with partly filled buffers, and merges of
// summaries of every kind into one another, one after the other.
TEST(QuantileSummaryIdentity, MergesMatchTheRule) {
    for (double epsilon : {0.2, 0.01, 1e-6}) {
        SCOPED_TRACE("epsilon " + std::to_string(epsilon));
        QuantileSummary total(epsilon);
        RefSummary totalRef(epsilon);
        std::mt19937 rng(5);
        for (int part = 0; part < 24; ++part) {
            const int kind = part % kKinds;
            const size_t n = 50 + rng() % 9000;
            const std::vector<double> values = Stream(kind, n, 1000u + part);
            QuantileSummary s(epsilon);
            RefSummary r(epsilon);
            for (size_t i = 0; i < values.size(); ++i) {
                Feed(s, values[i], i);
                r.Insert(values[i]);
                // Flushes at i = 5, 1782, 3559 and so on, whatever the buffer holds. Values that
                // follow the last one stay buffered, so the merge below usually starts from a
                // part-filled source.
                if (i % 1777 == 5) {  // a flush of a part-filled buffer
                    s.Flush();
                    r.Flush();
                    ASSERT_TRUE(SameState(s, r));
                }
            }
            total.Merge(s);
            totalRef.Merge(r);
            // The source is checked too, because merging into a summary that is not empty flushes
            // it.
            ASSERT_TRUE(SameState(s, r)) << "source of merge " << part;
            ASSERT_TRUE(SameState(total, totalRef)) << "after merge " << part;
            // Values of another stream kind go straight into the merged summary, so that ordinary
            // flushes run over merged entries and the next merge meets a target with buffered
            // values.
            for (double v : Stream((kind + 3) % kKinds, 333, 77u + part)) {
                total.Insert(v);
                totalRef.Insert(v);
            }
        }
        ExpectSameEnd(total, totalRef);
    }
}

// Stored summaries come back as they were written, with whatever values: NaN entries,
// copies of one value; entries out of order are refused, since no run can write them.
// Flushes after a load must still follow the rules item for item.
TEST(QuantileSummaryIdentity, LoadedEntriesOfAnyShapeMergeByTheRule) {
    const double nan = std::nan("");
    const std::vector<std::vector<QuantileEntry>> shapes{
        {{9, 1, 0, 0}, {7, 30, 2, 0}, {5, 40, 3, 1}, {1, 1, 0, 0}},  // ordered, roomy weights
        {{3, 1, 0, 0}, {8, 5, 0, 0}, {2, 9, 1, 0}, {6, 1, 0, 0}},    // out of order
        {{9, 1, 0, 0}, {nan, 4, 0, 0}, {4, 6, 2, 0}, {0, 1, 0, 0}},  // a NaN entry
        {{5, 3, 0, 2}, {5, 2, 0, 1}, {5, 1, 0, 0}},                  // copies of one value
    };
    for (size_t shape = 0; shape < shapes.size(); ++shape) {
        for (double epsilon : {0.2, 0.01}) {
            SCOPED_TRACE("shape " + std::to_string(shape) + ", epsilon " + std::to_string(epsilon));
            const std::vector<QuantileEntry>& stored = shapes[shape];
            // The stored count must be the sum of the weights and the stored duplicate count the
            // sum of the copies, as the thresholds after loading are worked out from them.
            uint64_t weight = 0, duplicates = 0;
            for (const QuantileEntry& e : stored) {
                weight += e.weight;
                duplicates += e.duplicates;
            }
            ByteSource source;
            const uint32_t k = static_cast<uint32_t>(stored.size());
            auto put = [&](const void* p, size_t n) {
                const auto* b = static_cast<const uint8_t*>(p);
                source.bytes.insert(source.bytes.end(), b, b + n);
            };
            put(&k, 4);
            // Copies the entries as raw memory, which relies on QuantileEntry being four 8-byte
            // fields in stream order: value, weight, delta, duplicates.
            put(stored.data(), 32 * stored.size());
            put(&epsilon, 8);
            put(&weight, 8);
            put(&duplicates, 8);
            QuantileSummary s(epsilon);
            if (shape == 1) {
                EXPECT_EQ(s.Load(&source), E_FAIL);
                continue;
            }
            ASSERT_EQ(s.Load(&source), S_OK);
            RefSummary r(epsilon);
            r.entries = stored;
            r.count = weight;
            r.duplicateCount = duplicates;
            // The stream holds no threshold, so it follows from the counts. The first shape has
            // weight 72 and 1 copy, which at epsilon 0.2 gives floor(0.4 * 71) = 28.
            r.threshold = r.Threshold();
            // The shape made of copies of 5 gets the levels 0 to 5, so that buffered fives meet
            // the stored ones. Both epsilons buffer 100 values, which makes 25 flushes.
            const std::vector<double> values = Stream(static_cast<int>(shape) % 2 ? 1 : 0, 2500, 40u + shape);
            for (size_t i = 0; i < values.size(); ++i) {
                const double v = shape % 2 ? values[i] : values[i] / 100.0;  // inside the stored range
                s.Insert(v);
                r.Insert(v);
                if (r.buffer.empty()) {
                    ASSERT_TRUE(SameState(s, r)) << "after value " << i;
                }
            }
            ExpectSameEnd(s, r);
        }
    }
}

// Exact summaries of float32 values hold 8-byte entries; the first value or copy count that
// does not fit moves the summary to the 16-byte form for good, entries as the rule has them.
// The extra value goes in as a double, as an integer raster's values do.
TEST(QuantileSummaryIdentity, NarrowFormSwitchesWhereAValueOrCopiesDoNotFit) {
    const double inf = std::numeric_limits<double>::infinity();
    double wideNaN;  // a NaN payload float32 cannot hold
    const uint64_t nanBits = 0x7FF8000000000001ull;
    std::memcpy(&wideNaN, &nanBits, sizeof wideNaN);
    struct Case {
        const char* name;
        double extra;
        int times;
        uint64_t limit;
        bool staysNarrow;
    };
    // The first occurrence is not a copy: five insertions of 500.5 make an entry with 4 copies,
    // which the limit of 4 allows, and six make 5, which it does not.
    const Case cases[] = {
        {"a double between float32 values", 0.1, 1, UINT32_MAX, false},
        {"an integer past float32's 24 bits", 16777217.0, 1, UINT32_MAX, false},
        {"an integer of 24 bits", 16777216.0, 1, UINT32_MAX, true},
        {"a double beyond float32's range", 1e300, 1, UINT32_MAX, false},
        {"infinities", -inf, 2, UINT32_MAX, true},
        {"a NaN payload float32 cannot hold", wideNaN, 1, UINT32_MAX, false},
        {"copies up to the limit", 500.5, 5, 4, true},
        {"copies past the limit", 500.5, 6, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuantileSummary s(1e-6);
        s.narrowCopiesLimit = c.limit;
        RefSummary r(1e-6);
        const std::vector<double> values = Stream(0, 7000, 3);
        auto feed = [&](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i) {
                s.InsertSingle(static_cast<float>(values[i]));
                r.Insert(values[i]);
            }
            s.Flush();
            r.Flush();
        };
        feed(0, 3000);
        ASSERT_TRUE(SameState(s, r));
        EXPECT_TRUE(s.IsNarrow());
        // The extra values stay in the buffer and reach the entries together with the 1000 float32
        // values fed next, so the form changes in the middle of a mixed flush.
        for (int k = 0; k < c.times; ++k) {
            s.Insert(c.extra);
            r.Insert(c.extra);
        }
        feed(3000, 4000);
        ASSERT_TRUE(SameState(s, r));
        EXPECT_EQ(s.IsNarrow(), c.staysNarrow);
        feed(4000, 7000);  // float32 values only: a wide summary stays wide
        ASSERT_TRUE(SameState(s, r));
        EXPECT_EQ(s.IsNarrow(), c.staysNarrow);
        ExpectSameEnd(s, r);
    }
}

// Buffers of float32 values alone, long enough to be sorted as float32: every stream kind
// (both zeros and NaN go the general way), a summary that compresses past its first
// flushes (threshold above 1), and copies that leave the narrow form during such a flush.
TEST(QuantileSummaryIdentity, Float32BuffersMatchTheRule) {
    struct Case {
        double epsilon;
        size_t flushEvery;  // 0: only the buffer's own flushes
        uint64_t copiesLimit;
    };
    // At 1e-6 the buffer would hold all 30,000 values, so those cases flush by hand; 2047 does not
    // divide 30,000 and leaves 1342 values for the final check. At 1e-4 the buffer of 2500 flushes
    // by itself. The limit of 40 is soon passed by streams with few levels.
    const Case cases[] = {{1e-6, 3000, UINT32_MAX}, {1e-6, 2047, UINT32_MAX}, {1e-4, 0, UINT32_MAX}, {1e-6, 5000, 40}};
    for (const Case& c : cases) {
        for (int kind = 0; kind < kKinds; ++kind) {
            SCOPED_TRACE("epsilon " + std::to_string(c.epsilon) + ", flush every " + std::to_string(c.flushEvery) +
                         ", copies limit " + std::to_string(c.copiesLimit) + ", stream " + std::to_string(kind));
            const std::vector<double> values = Stream(kind, 30000, static_cast<uint32_t>(kind * 5 + 2));
            QuantileSummary s(c.epsilon);
            s.narrowCopiesLimit = c.copiesLimit;
            RefSummary r(c.epsilon);
            for (size_t i = 0; i < values.size(); ++i) {
                const float f = static_cast<float>(values[i]);
                s.InsertSingle(f);
                // The reference gets the rounded float, not the original double, since that is the
                // value the summary was given.
                r.Insert(f);
                if (c.flushEvery != 0 && (i + 1) % c.flushEvery == 0) {
                    s.Flush();
                    r.Flush();
                }
                if (r.buffer.empty()) {
                    ASSERT_TRUE(SameState(s, r)) << "after value " << i;
                }
            }
            ExpectSameEnd(s, r);
        }
    }
}

// The copies of a narrow entry at 2^32 - 1 and one past it. The entries are set up directly:
// 4 G values would take too long.
TEST(QuantileSummaryIdentity, NarrowCopiesAtTheirWidth) {
    // The flush below adds 2 copies, so the first case ends exactly at UINT32_MAX and the second
    // one past it.
    for (uint64_t copies : {uint64_t{UINT32_MAX} - 2, uint64_t{UINT32_MAX} - 1}) {
        SCOPED_TRACE("copies " + std::to_string(copies));
        QuantileSummary s(1e-6);
        RefSummary r(1e-6);
        // A narrow entry holds just a value and its copies; its weight is the copies plus 1 and
        // its delta is 0, as spelled out for the reference.
        s.narrow = {{9.0f, 0}, {5.0f, static_cast<uint32_t>(copies)}, {1.0f, 0}};
        r.entries = {{9, 1, 0, 0}, {5, copies + 1, 0, copies}, {1, 1, 0, 0}};
        // The weights are 1, copies + 1 and 1. Entries set by hand do not update the counts, so
        // both sides need them set here.
        s.count = r.count = copies + 3;
        s.duplicateCount = r.duplicateCount = copies;
        // Two more copies: one opens the walk's second entry, one folds into it, then the
        // stored entry folds in with its own.
        for (int k = 0; k < 2; ++k) {
            s.InsertSingle(5.0f);
            r.Insert(5.0);
        }
        s.Flush();
        r.Flush();
        ASSERT_TRUE(SameState(s, r));
        // The second inserted 5 is one copy, and the stored entry adds its own copies and its
        // first occurrence: 1 + copies + 1.
        EXPECT_EQ(s.IsNarrow(), copies + 2 <= UINT32_MAX);
        ExpectSameEnd(s, r);
    }
}

// Merges of every pair of forms, and of two narrow summaries whose copies fit apart but not
// together.
TEST(QuantileSummaryIdentity, MergesAcrossForms) {
    struct Side {
        bool wide;  // holds a value float32 cannot
        int copies;  // times 500.5 goes in
    };
    struct Case {
        const char* name;
        Side target, source;
        bool narrowAfter;
    };
    const Case cases[] = {
        {"narrow + narrow", {false, 3}, {false, 3}, true},
        {"narrow + wide", {false, 3}, {true, 3}, false},
        {"wide + narrow", {true, 3}, {false, 3}, false},
        {"wide + wide", {true, 3}, {true, 3}, false},
        {"narrow + narrow, copies together past the limit", {false, 4}, {false, 4}, false},
    };
    // 500.5 inserted 3 times on each side is 2 copies each, and together 2 + 2 + 1 = 5, within the
    // limit. Inserted 4 times it is 3 + 3 + 1 = 7, past the limit, though each side fits alone.
    constexpr uint64_t kLimit = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto build = [&](const Side& side, uint32_t seed, QuantileSummary& s, RefSummary& r) {
            s.narrowCopiesLimit = kLimit;
            for (double v : Stream(0, 4000, seed)) {
                s.InsertSingle(static_cast<float>(v));
                r.Insert(v);
            }
            std::vector<double> extra(static_cast<size_t>(side.copies), 500.5);
            // The seeds 21 and 22 give about 2.1 and 2.2, neither of which float32 can hold.
            if (side.wide) extra.push_back(0.1 * seed);
            for (double v : extra) {
                s.Insert(v);
                r.Insert(v);
            }
            s.Flush();
            r.Flush();
            // Makes sure that the side has the form its case is named for, before the merge is
            // judged.
            EXPECT_EQ(s.IsNarrow(), !side.wide);
        };
        QuantileSummary target(1e-6), source(1e-6);
        RefSummary targetRef(1e-6), sourceRef(1e-6);
        build(c.target, 21, target, targetRef);
        build(c.source, 22, source, sourceRef);
        target.Merge(source);
        targetRef.Merge(sourceRef);
        ASSERT_TRUE(SameState(source, sourceRef));
        ASSERT_TRUE(SameState(target, targetRef));
        EXPECT_EQ(target.IsNarrow(), c.narrowAfter);
        ExpectSameEnd(target, targetRef);
    }
}

// Merges of two large narrow summaries, in which equal values stand on both sides with
// different copies (the order of ties shows), one side may be tiny, and NaN or both zeros
// may be among the values.
TEST(QuantileSummaryIdentity, LargeNarrowMergesMatchTheRule) {
    enum Values { kLevels, kLevelsAndZeros, kLevelsAndNaN, kContinuous };
    struct Case {
        Values values;
        size_t targetSize, sourceSize;
    };
    const Case cases[] = {{kLevels, 8000, 8000},         {kLevels, 8001, 8000}, {kLevels, 9000, 3},
                          {kLevels, 3, 9000},            {kLevelsAndZeros, 8000, 7000}, {kLevelsAndNaN, 8000, 8000},
                          {kContinuous, 4000, 4001}};
    for (const Case& c : cases) {
        SCOPED_TRACE("values " + std::to_string(c.values) + ", sizes " + std::to_string(c.targetSize) + " and " +
                     std::to_string(c.sourceSize));
        auto build = [&](size_t size, uint32_t seed, QuantileSummary& s, RefSummary& r) {
            std::mt19937 rng(seed);
            std::uniform_real_distribution<double> unit(0.0, 1.0);
            for (size_t i = 0; i < size; ++i) {
                const double u = unit(rng);
                // The levels are 3000 quarter steps from -200 to 549.75, all exact in float32.
                // Several thousand draws repeat most of them, with different copy counts on the
                // two sides.
                float f = c.values == kContinuous ? static_cast<float>(u * 1000.0)
                                                  : static_cast<float>(std::floor(u * 3000.0) / 4.0 - 200.0);
                // Both zeros are frequent and compare equal, so the bits of the merged entry show
                // which side came first in a tie.
                if (c.values == kLevelsAndZeros && u < 0.1) f = u < 0.05 ? 0.0f : -0.0f;
                if (c.values == kLevelsAndNaN && u < 0.001) f = std::numeric_limits<float>::quiet_NaN();
                s.InsertSingle(f);
                r.Insert(f);
            }
            s.Flush();
            r.Flush();
        };
        QuantileSummary target(1e-6), source(1e-6);
        RefSummary targetRef(1e-6), sourceRef(1e-6);
        build(c.targetSize, 31, target, targetRef);
        build(c.sourceSize, 32, source, sourceRef);
        // The merge of two narrow summaries is what is under test, so a side in another form ends
        // the test here.
        ASSERT_TRUE(target.IsNarrow() && source.IsNarrow());
        target.Merge(source);
        targetRef.Merge(sourceRef);
        ASSERT_TRUE(SameState(target, targetRef));
        EXPECT_TRUE(target.IsNarrow());
        ExpectSameEnd(target, targetRef);
    }
}

// One stream held in both forms (narrow, and wide through a copies limit of 0) saves the same
// bytes, and a summary loaded from them saves them again.
TEST(QuantileSummaryIdentity, SavedBytesAreTheSameInEitherForm) {
    QuantileSummary narrowSummary(1e-6), wideSummary(1e-6);
    // With a limit of 0 the first copy makes an entry unfit for the narrow form, and this stream's
    // long runs of 7.0 supply copies.
    wideSummary.narrowCopiesLimit = 0;
    RefSummary r(1e-6);
    for (double v : Stream(5, 20000, 8)) {
        narrowSummary.InsertSingle(static_cast<float>(v));
        wideSummary.InsertSingle(static_cast<float>(v));
        r.Insert(v);
    }
    ByteSink narrowBytes, wideBytes;
    ASSERT_EQ(narrowSummary.Save(&narrowBytes), S_OK);
    ASSERT_EQ(wideSummary.Save(&wideBytes), S_OK);
    EXPECT_TRUE(narrowSummary.IsNarrow());
    EXPECT_TRUE(wideSummary.IsCompact() && !wideSummary.IsNarrow());
    EXPECT_EQ(narrowBytes.bytes, wideBytes.bytes);
    EXPECT_EQ(narrowBytes.bytes, r.Stream());
    // Built with another epsilon on purpose: loading must replace it by the stored 1e-6, or the
    // bytes saved again would differ.
    QuantileSummary loaded(0.5);
    ByteSource source{narrowBytes.bytes};
    ASSERT_EQ(loaded.Load(&source), S_OK);
    ByteSink again;
    ASSERT_EQ(loaded.Save(&again), S_OK);
    EXPECT_EQ(again.bytes, narrowBytes.bytes);
    // One reference serves both checks, since after its first flush saving and querying leave its
    // state as it is.
    ExpectSameEnd(wideSummary, r);
    ExpectSameEnd(narrowSummary, r);
}

// Welford's update and Chan's merge, one operation after the other.
struct RefMoments {
    uint64_t count = 0;
    double mean = 0.0, m2 = 0.0;
    void Add(double x) {
        ++count;
        if (count == 1) {
            // Set directly and not through the update: adding to a mean of 0.0 would turn a first
            // value of -0.0 into 0.0, and an infinite one would make m2 a NaN.
            mean = x;
            m2 = 0.0;
            return;
        }
        const double d = x - mean;
        // Multiplying by the reciprocal rounds differently from dividing by the count, so this
        // form and the order of the steps are part of the rule. Values 2 and 4 give mean 3 and m2
        // = (4 - 3) * 2 = 2.
        const double r = 1.0 / static_cast<double>(count);
        mean = mean + r * d;
        m2 += (x - mean) * d;
    }
};

::testing::AssertionResult SameMoments(const RunningMoments& m, const RefMoments& r) {
    if (m.count != r.count || Bits(m.mean) != Bits(r.mean) || Bits(m.m2) != Bits(r.m2))
        return ::testing::AssertionFailure() << "moments (" << m.count << ", " << m.mean << ", " << m.m2
                                             << "), expected (" << r.count << ", " << r.mean << ", " << r.m2 << ")";
    return ::testing::AssertionSuccess();
}

// One zone's expected state, fed cell by cell.
struct RefZone {
    // Linear rounds fill `moments`, circular ones the sine and cosine pair; the summary serves
    // both. Once `valid` is false the zone takes no more cells.
    RefMoments moments, sinMoments, cosMoments;
    RefSummary summary;
    bool valid = true;
};

// Random blocks: zone runs of varying length (with keys the map does not hold), NoData and
// masked zone cells, NoData and NaN value cells, bands of rows; linear and circular, with
// and without ignored NoData. Each zone's accumulator must equal the cell-by-cell rule.
TEST(QuantileSummaryIdentity, KernelsMatchTheCellRule) {
    constexpr int32_t kWidth = 97, kHeight = 61;
    std::mt19937 rng(11);
    for (int round = 0; round < 16; ++round) {
        // The three switches change every 1, 2 and 4 rounds, so 16 rounds run each of their 8
        // combinations twice with different random data.
        const bool circular = round % 2 == 1;
        const bool ignoreNoData = round % 4 >= 2;
        const double epsilon = round % 8 < 4 ? 0.2 : 1e-6;
        const double wrap = 360.0;
        const int32_t zoneCount = 1 + static_cast<int32_t>(rng() % 40);
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<int32_t> zones(size_t(kWidth) * kHeight);
        std::vector<float> values(zones.size());
        // One bit per cell, running on across rows: 97 * 61 = 5917 cells take 740 bytes. As 97 is
        // not a multiple of 8, rows after the first can start inside a byte.
        std::vector<uint8_t> zoneMask((zones.size() + 7) / 8, 0xFF), valueMask(zoneMask);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        int32_t key = 0;
        for (size_t k = 0; k < zones.size(); ++k) {
            if (k == 0 || unit(rng) < 0.08) key = static_cast<int32_t>(rng() % (zoneCount + 3)) - 1;  // -1 and above: unknown
            zones[k] = key;
            const double u = unit(rng);
            // Either a few whole numbers, which give copies, or values from -200 to 520, which in
            // circular rounds must wrap from below 0 and from above 360.
            values[k] = round % 3 == 0 ? std::floor(static_cast<float>(u * 5.0)) : static_cast<float>(u * 720.0 - 200.0);
            const double w = unit(rng);
            // A NaN whose mask bit is normally still set, so the kernel has to find it by its
            // value and not by the mask.
            if (w < 0.002) values[k] = std::nanf("");
            if (w > 0.997) valueMask[k / 8] &= static_cast<uint8_t>(~Vu::s_Bit[k % 8]);
            if (unit(rng) < (round % 5 == 0 ? 0.3 : 0.01)) zoneMask[k / 8] &= static_cast<uint8_t>(~Vu::s_Bit[k % 8]);
        }
        ZoneMap map;
        // Every third zone is moved up by 1000, so zone 2 has key 1002. Keys 2, 5, 8 and so on
        // then have no zone, which puts unknown keys between known ones.
        for (int32_t z = 0; z < zoneCount; ++z) map[z * 1 + (z % 3 == 2 ? 1000 : 0)] = z;

        ZonalAccumulationState state;
        state.ignoreNoData = ignoreNoData;
        state.circular = circular;
        state.zoneMap = &map;
        state.zoneValid.assign(zoneCount, true);
        if (circular) state.circularAccumulators.assign(zoneCount, CircularZoneAccumulator(epsilon, wrap));
        else state.linearAccumulators.assign(zoneCount, ZoneAccumulator(epsilon));
        std::vector<RefZone> ref(zoneCount, RefZone{{}, {}, {}, RefSummary(epsilon), true});

        // Bands: a few rows, then the rest of the block in one call.
        const int32_t split = 1 + static_cast<int32_t>(rng() % (kHeight - 1));
        // The split lies between 1 and 60, so both bands have rows. The planes describe the whole
        // block, and each call picks its rows by start and count.
        const ZonalPlane zonePlane{zones.data(), zoneMask.data(), kWidth, kHeight, 8};
        const ZonalPlane valuePlane{values.data(), valueMask.data(), kWidth, kHeight, 9};
        ASSERT_EQ(AccumulateZonalBand(0, static_cast<uint32_t>(split), zonePlane, valuePlane, state), S_OK);
        // The same state goes into the second call, so moments, buffers and zones already marked
        // invalid must carry over between bands.
        ASSERT_EQ(AccumulateZonalBand(split, static_cast<uint32_t>(kHeight - split), zonePlane, valuePlane, state),
                  S_OK);

        // Cells are visited row by row, because the rounding of the moments and the moments of the
        // flushes depend on the order of the values.
        for (size_t k = 0; k < zones.size(); ++k) {
            // A cell with a masked zone belongs to no zone, so even a NoData value in it leaves
            // all zones valid.
            if (!(zoneMask[k / 8] & Vu::s_Bit[k % 8])) continue;
            const auto found = map.find(zones[k]);
            if (found == map.end()) continue;
            RefZone& z = ref[found->second];
            if (!z.valid) continue;
            const double x = values[k];
            // A NaN counts as NoData, just like a cleared mask bit.
            if ((valueMask[k / 8] & Vu::s_Bit[k % 8]) && !std::isnan(x)) {
                if (circular) {
                    // fmod keeps the sign: 365 gives 5, and -200 stays -200. The angle is taken
                    // from this remainder, while the summary gets the value moved into the range
                    // from 0 up to 360, here 160.
                    const double rem = std::fmod(x, wrap);
                    const double angle = (rem * 6.283185307179586) / wrap;
                    z.sinMoments.Add(std::sin(angle));
                    z.cosMoments.Add(std::cos(angle));
                    double reduced = rem;
                    if (reduced < 0.0) {
                        reduced += wrap;
                        // A tiny negative remainder such as -1e-20 rounds to exactly 360 when the
                        // wrap is added, and 360 is the same direction as 0.
                        if (reduced >= wrap) reduced = 0.0;
                    }
                    z.summary.Insert(reduced);
                } else {
                    z.moments.Add(x);
                    z.summary.Insert(x);
                }
            } else if (!ignoreNoData) {
                // When NoData is not ignored, one such cell empties the zone and discards what it
                // had gathered; the check on `valid` above then skips its later cells.
                z = RefZone{{}, {}, {}, RefSummary(epsilon), false};
            }
        }
        for (int32_t i = 0; i < zoneCount; ++i) {
            SCOPED_TRACE("zone " + std::to_string(i));
            EXPECT_EQ(state.zoneValid.test(i), ref[i].valid);
            const QuantileSummary& summary =
                circular ? state.circularAccumulators[i].summary : state.linearAccumulators[i].summary;
            if (!ref[i].valid) {  // emptied at its first NoData cell
                EXPECT_EQ(summary.count, 0u);
                EXPECT_TRUE(summary.EntryCount() == 0 && summary.BufferedCount() == 0);
                continue;
            }
            if (circular) {
                CircularZoneAccumulator& a = state.circularAccumulators[i];
                EXPECT_TRUE(SameMoments(a.sinMoments, ref[i].sinMoments));
                EXPECT_TRUE(SameMoments(a.cosMoments, ref[i].cosMoments));
                EXPECT_TRUE(SameState(a.summary, ref[i].summary));
                // A zone that received no values has no ranks to ask for, and the final check
                // needs a count of at least 1.
                if (ref[i].summary.count != 0) ExpectSameEnd(a.summary, ref[i].summary);
            } else {
                ZoneAccumulator& a = state.linearAccumulators[i];
                EXPECT_TRUE(SameMoments(a.moments, ref[i].moments));
                EXPECT_TRUE(SameState(a.summary, ref[i].summary));
                if (ref[i].summary.count != 0) ExpectSameEnd(a.summary, ref[i].summary);
            }
        }
    }
}

}  // namespace
