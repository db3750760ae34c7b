// Statistics of a band's valid cells taken row by row in raster order: each row's sums
// (shifted by its first valid value, so no division per cell, in four sums taken in turn),
// merged into the totals at the end of the row. The host's statistics build
// (BuildStatistics) and the library's finish of an output from its written rows both use it,
// so both give the same figures bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace dalk::host {

class RunningStatistics {
public:
    // One row of `count` cells; cell(i, value) gives the i-th cell as a double and answers
    // whether it is valid.
    template <class Cell>
    void AddRow(int64_t count, Cell&& cell) {
        double sums[4] = {0, 0, 0, 0}, squares[4] = {0, 0, 0, 0};
        double shift = 0, minimum = m_minimum, maximum = m_maximum;
        int64_t valid = 0;
        for (int64_t i = 0; i < count; ++i) {
            double value;
            if (!cell(i, value)) continue;
            if (valid == 0) shift = value;
            const double d = value - shift;
            sums[valid & 3] += d;
            squares[valid & 3] += d * d;
            ++valid;
            minimum = value < minimum ? value : minimum;
            maximum = value > maximum ? value : maximum;
        }
        m_minimum = minimum;
        m_maximum = maximum;
        if (valid == 0) return;
        // Chan's merge of the row into the totals.
        const double n = static_cast<double>(valid);
        const double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
        const double square = (squares[0] + squares[1]) + (squares[2] + squares[3]);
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
    double m_count = 0, m_mean = 0, m_squares = 0;
    double m_minimum = std::numeric_limits<double>::infinity(), m_maximum = -std::numeric_limits<double>::infinity();
};

}  // namespace dalk::host
