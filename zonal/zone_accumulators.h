// Per-zone accumulators of a zonal statistics run: one-pass moments (Welford's update,
// merged with the pairwise combination of Chan, Golub and LeVeque 1979) plus a quantile
// summary for the order statistics. The statistics tasks own one vector per task and the
// kernels feed it; the accumulate tasks and the partial-state merge fold vectors together.
#pragma once

#include "zonal/quantile_summary.h"

#include <cmath>
#include <cstdint>
#include <vector>

struct RunningMoments {
    uint64_t count = 0;
    double mean = 0.0;
    double m2 = 0.0;

    void Add(double x) {
        ++count;
        if (count == 1) {
            mean = x;
            m2 = 0.0;
            return;
        }
        const double d = x - mean;
        const double reciprocal = 1.0 / static_cast<double>(count);
        mean = mean + reciprocal * d;
        m2 += (x - mean) * d;
    }
    void Merge(const RunningMoments& other);
    void Reset() { *this = RunningMoments{}; }
};

constexpr double kDefaultSummaryEpsilon = 1e-6;

struct ZoneAccumulator {
    RunningMoments moments;
    QuantileSummary summary{kDefaultSummaryEpsilon};

    ZoneAccumulator() = default;
    explicit ZoneAccumulator(double epsilon) : summary(epsilon) {}

    void Add(double x) {
        moments.Add(x);
        summary.Insert(x);
    }
    void Reset() {
        moments.Reset();
        summary.Clear();
    }
};

struct CircularZoneAccumulator {
    double wrap = 360.0;
    RunningMoments sinMoments;
    RunningMoments cosMoments;
    QuantileSummary summary{kDefaultSummaryEpsilon};

    CircularZoneAccumulator() = default;
    CircularZoneAccumulator(double epsilon, double wrapValue) : wrap(wrapValue), summary(epsilon) {}

    // The angle is taken from the plain remainder; the summary sees the remainder brought
    // into [0, wrap) so that -10 and 350 count as one direction in majority and variety,
    // matching the mean direction, which is reported in [0, wrap).
    void Add(double x) {
        const double r = std::fmod(x, wrap);
        const double angle = (r * 6.283185307179586) / wrap;
        sinMoments.Add(std::sin(angle));
        cosMoments.Add(std::cos(angle));
        double reduced = r;
        if (reduced < 0.0) {
            reduced += wrap;
            if (reduced >= wrap) reduced = 0.0;
        }
        summary.Insert(reduced);
    }
    void Reset() {
        sinMoments.Reset();
        cosMoments.Reset();
        summary.Clear();
    }
};

// Element-wise merges; source summaries are flushed, otherwise the source is unchanged.
// The source must hold at least as many elements as the target.
void MergeZoneAccumulators(std::vector<ZoneAccumulator>& target, std::vector<ZoneAccumulator>& source);
void MergeCircularZoneAccumulators(std::vector<CircularZoneAccumulator>& target,
                                   std::vector<CircularZoneAccumulator>& source);
