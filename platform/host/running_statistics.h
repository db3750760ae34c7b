// Statistics of a band's valid cells taken row by row in raster order: each row's sums
// (shifted by its first valid value, so no division per cell, in four interleaved sums),
// merged into the totals at the end of the row. The host's statistics build
// (BuildStatistics) and the library's finish of an output from its written rows both use it,
// so both give the same figures bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

namespace dalk::host {

class RunningStatistics {
public:
    // One row of `count` cells; cell(i, value) gives the i-th cell as a double and answers
    // whether it is valid. Cell i goes to sum i mod 4, so the sums do not wait on each other.
    template <class Cell>
    void AddRow(int64_t count, Cell&& cell) {
        double shift = 0;
        int64_t first = 0;
        for (; first < count; ++first)
            if (cell(first, shift)) break;
        if (first == count) return;
        Lane lanes0, lanes1, lanes2, lanes3;
        auto step = [&](int64_t i, Lane& lane) {
            double value;
            const bool valid = cell(i, value);
            const double d = valid ? value - shift : 0.0;
            lane.sum += d;
            lane.squares += d * d;
            lane.count += valid ? 1.0 : 0.0;
            lane.minimum = valid && value < lane.minimum ? value : lane.minimum;
            lane.maximum = valid && value > lane.maximum ? value : lane.maximum;
        };
        auto one = [&](int64_t i) {
            switch (i & 3) {
            case 0: step(i, lanes0); break;
            case 1: step(i, lanes1); break;
            case 2: step(i, lanes2); break;
            default: step(i, lanes3); break;
            }
        };
        int64_t i = first;
        for (; i < count && (i & 3) != 0; ++i) one(i);
        for (; i + 4 <= count; i += 4) {
            step(i, lanes0);
            step(i + 1, lanes1);
            step(i + 2, lanes2);
            step(i + 3, lanes3);
        }
        for (; i < count; ++i) one(i);
        // Chan's merge of the row into the totals.
        const double n = (lanes0.count + lanes1.count) + (lanes2.count + lanes3.count);
        const double sum = (lanes0.sum + lanes1.sum) + (lanes2.sum + lanes3.sum);
        const double square = (lanes0.squares + lanes1.squares) + (lanes2.squares + lanes3.squares);
        for (const Lane* lane : {&lanes0, &lanes1, &lanes2, &lanes3}) {
            m_minimum = lane->minimum < m_minimum ? lane->minimum : m_minimum;
            m_maximum = lane->maximum > m_maximum ? lane->maximum : m_maximum;
        }
        const double rowMean = shift + sum / n;
        const double rowSquares = std::max(0.0, square - sum * sum / n);
        const double total = m_count + n;
        const double delta = rowMean - m_mean;
        m_mean += delta * (n / total);
        m_squares += rowSquares + delta * delta * (m_count * n / total);
        m_count = total;
    }
    double Count() const { return m_count; }
    double Minimum() const { return m_count > 0 ? m_minimum : 0; }
    double Maximum() const { return m_count > 0 ? m_maximum : 0; }
    double Mean() const { return m_mean; }
    double StandardDeviation() const { return m_count > 0 ? std::sqrt(m_squares / m_count) : 0; }

private:
    struct Lane {
        double sum = 0, squares = 0, count = 0;
        double minimum = std::numeric_limits<double>::infinity(), maximum = -std::numeric_limits<double>::infinity();
    };
    double m_count = 0, m_mean = 0, m_squares = 0;
    double m_minimum = std::numeric_limits<double>::infinity(), m_maximum = -std::numeric_limits<double>::infinity();
};

}  // namespace dalk::host
