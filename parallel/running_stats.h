// RunningStats: the per-band accumulator of the statistics tasks (stats_histo_task.h).
//
// Built for accuracy over very many values and for results that are reproducible bit for
// bit: the sum is a compensated (high, low) pair (Knuth's two-sum), the sum of squares a
// compensated pair fed with exact products (Dekker's split, "A floating-point technique
// for extending the available precision", 1971), and the mean and spread follow Welford
// (1962), merged with the pairwise formula of Chan, Golub and LeVeque (1979). Every
// operation is IEEE double in the order written; the library is built without FMA
// contraction so that a reviewer can recompute any result by hand.
//
// Distinct from the running moments of zonal statistics.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace Vu {

// fmin/fmax with the C library's NaN rule (a NaN operand yields the other one), inlined
// for the per-cell loop.
inline double NanAwareMin(double current, double y) { return (y < current || current != current) ? y : current; }
inline double NanAwareMax(double current, double y) { return (y > current || current != current) ? y : current; }

struct RunningStats {
    uint64_t count = 0;
    double min = DBL_MAX;
    double max = -DBL_MAX;
    double sumHigh = 0.0;
    double sumLow = 0.0;
    double sumSquaresHigh = 0.0;
    double sumSquaresLow = 0.0;
    double mean = 0.0;
    double m2 = 0.0;

    void Add(double y) {
        ++count;
        min = NanAwareMin(min, y);
        max = NanAwareMax(max, y);

        double a = sumHigh;
        double s = a + y;
        sumHigh = s;
        double t = s - y;
        sumLow = ((y - (s - t)) + (a - t)) + sumLow;

        double p = y * y;
        double hi, lo;
        constexpr double kSplit = 134217729.0;  // 2^27 + 1
        if (y > 0x1p996 || y < -0x1p996) {
            // Scaled so that the split itself cannot overflow.
            double u = y * 0x1p-28;
            double c = u * kSplit;
            double h = c - (c - u);
            double l = u - h;
            hi = h * 0x1p28;
            lo = l * 0x1p28;
        } else {
            double c = y * kSplit;
            hi = c - (c - y);
            lo = y - hi;
        }
        a = sumSquaresHigh;
        s = a + p;
        sumSquaresHigh = s;
        t = s - p;
        double e = ((((hi * hi - p) + hi * lo) + hi * lo) + lo * lo) + ((p - (s - t)) + (a - t));
        sumSquaresLow = e + sumSquaresLow;

        double d = y - mean;
        mean = d / static_cast<double>(count) + mean;
        m2 = (y - mean) * d + m2;
        if (0.0 > m2) m2 = 0.0;
    }

    void Merge(const RunningStats& o) {
        uint64_t n = o.count + count;
        min = NanAwareMin(min, o.min);
        max = NanAwareMax(max, o.max);
        FourTermSum(sumHigh, o.sumHigh, sumLow, o.sumLow, sumHigh, sumLow);
        FourTermSum(sumSquaresHigh, o.sumSquaresHigh, sumSquaresLow, o.sumSquaresLow, sumSquaresHigh,
                    sumSquaresLow);
        double newMean = 0.0, newM2 = 0.0;
        if (n != 0) {
            double nd = static_cast<double>(n);
            double oc = static_cast<double>(o.count);
            double tc = static_cast<double>(count);
            double d = o.mean - mean;
            newMean = (oc * d) / nd + mean;
            newM2 = ((oc * d) * (tc * d)) / nd + (o.m2 + m2);
        }
        m2 = (0.0 > newM2) ? 0.0 : newM2;
        mean = newMean;
        count = n;
    }

    double SampleVariance() const { return count < 2 ? 0.0 : m2 / static_cast<double>(count - 1); }
    double StandardDeviation() const { return std::sqrt(SampleVariance()); }
    // The mean that is reported: from the compensated sum, not Welford's mean.
    double ReportedMean() const { return count >= 1 ? (sumHigh + sumLow) / static_cast<double>(count) : 0.0; }
    // Sum of squared deviations from the sum pairs (not from m2), never negative or NaN.
    double SquaredDeviationSum() const {
        if (count == 1) return 0.0;
        double n = static_cast<double>(count);
        double m = count == 0 ? 0.0 : (sumHigh + sumLow) / n;
        double ssd = (sumSquaresLow + sumSquaresHigh) - (n * m) * m;
        return (ssd < 0.0 || ssd != ssd) ? 0.0 : ssd;
    }

private:
    static void FourTermSum(double x0, double x1, double x2, double x3, double& high, double& low) {
        double s = 0.0, c = 0.0;
        for (double x : {x0, x1, x2, x3}) {
            double s2 = s + x;
            double b = s2 - x;
            double e = (x - (s2 - b)) + (s - b);
            c = e + c;
            s = s2;
        }
        high = s;
        low = c;
    }
};

}  // namespace Vu
