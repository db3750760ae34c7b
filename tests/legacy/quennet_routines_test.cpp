// The line and ring routines, called as the readers call them (by address, positions from
// 1), against plain statements of what each must give: Douglas-Peucker's distance rule
// checked by brute force, the shoelace sign, clipping against a point-in-window test.
#include "platform/legacy/quennet/quennet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using dalk::quennet::Point;

double SegmentDistance(Point p, Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y, length2 = dx * dx + dy * dy;
    double t = length2 == 0 ? 0 : ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2;
    t = std::max(0.0, std::min(1.0, t));
    return std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy);
}

// simlin_ keeps the ends, keeps vertices in order, and no dropped vertex lies farther
// than half a cell from the kept segment that replaces it.
TEST(QuennetRoutines, SimplifyKeepsEveryDroppedVertexWithinHalfACell) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-0.8, 0.8);
    for (const double cell : {0.5, 2.0, 10.0}) {
        std::vector<double> x, y;
        for (int index = 0; index < 200; ++index) {
            x.push_back(index * 0.7);
            y.push_back(std::sin(index * 0.1) * 20 + noise(random));
        }
        const std::vector<double> originalX = x, originalY = y;
        int32_t n = static_cast<int32_t>(x.size());
        const int32_t capacity = n;
        simlin_(&n, x.data(), y.data(), &capacity, &cell);
        ASSERT_GE(n, 2);
        ASSERT_LT(n, 200);
        EXPECT_EQ(x[0], originalX[0]);
        EXPECT_EQ(x[n - 1], originalX.back());
        size_t kept = 0;
        for (size_t index = 0; index < originalX.size(); ++index) {
            if (kept < static_cast<size_t>(n) && originalX[index] == x[kept] && originalY[index] == y[kept]) {
                ++kept;
                continue;
            }
            ASSERT_GT(kept, 0u);
            ASSERT_LT(kept, static_cast<size_t>(n));
            EXPECT_LE(SegmentDistance({originalX[index], originalY[index]}, {x[kept - 1], y[kept - 1]}, {x[kept], y[kept]}),
                      cell / 2 + 1e-12);
        }
        EXPECT_EQ(kept, static_cast<size_t>(n));   // the kept vertices are a subsequence
    }
}

TEST(QuennetRoutines, RingsAreCheckedOrientedAndClipped) {
    // Open, with a repeated vertex: chkpol_ drops the repeat and closes it.
    std::vector<double> x = {0, 4, 4, 4, 0, 0}, y = {0, 0, 0, 3, 3, 0};
    int32_t n = 5;
    const int32_t capacity = 6;
    chkpol_(&n, x.data(), y.data(), &capacity);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(x[4], 0);
    EXPECT_EQ(y[4], 0);

    // Orientation by the shoelace sum written out: counter-clockwise is -1, clockwise 1.
    int32_t side = 0;
    polsid_(&side, &n, x.data(), y.data());
    double sum = 0;
    for (int32_t index = 0; index + 1 < n; ++index) sum += x[index] * y[index + 1] - x[index + 1] * y[index];
    EXPECT_EQ(side, sum > 0 ? -1 : 1);
    std::vector<double> rx(x.rbegin() + (6 - n), x.rend()), ry(y.rbegin() + (6 - n), y.rend());
    polsid_(&side, &n, rx.data(), ry.data());
    EXPECT_EQ(side, sum > 0 ? 1 : -1);
    const std::vector<double> lx = {0, 1, 2}, ly = {0, 1, 2};
    const int32_t three = 3;
    polsid_(&side, &three, lx.data(), ly.data());
    EXPECT_EQ(side, 0);

    // window_ on a ring after an offset of 2: the square (0,0)-(4,3) clipped to x <= 2, y >= 1
    // is the rectangle (0,1)-(2,3), area 4; every vertex inside the window.
    std::vector<double> wx = {9, 9, 0, 4, 4, 0, 0, 0, 0, 0, 0, 0}, wy = {9, 9, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0};
    int32_t count = 7, status = 0;
    const int32_t room = 12, offset = 2, ring = 0;
    const double xmin = -1, xmax = 2, ymin = 1, ymax = 5;
    window_(&count, wx.data(), wy.data(), &room, &xmin, &xmax, &ymin, &ymax, &offset, &ring, &status);
    EXPECT_EQ(status, 0);
    ASSERT_GE(count, 4);
    double area = 0;
    for (int32_t index = 0; index + 1 < count; ++index) {
        area += wx[index] * wy[index + 1] - wx[index + 1] * wy[index];
        EXPECT_TRUE(wx[index] >= xmin && wx[index] <= xmax && wy[index] >= ymin && wy[index] <= ymax);
    }
    EXPECT_DOUBLE_EQ(std::fabs(area) / 2, 4.0);
    // Mode 2 with nothing after the offset gives nothing; a result past the capacity fails.
    count = 2;
    const int32_t line = 2;
    window_(&count, wx.data(), wy.data(), &room, &xmin, &xmax, &ymin, &ymax, &offset, &line, &status);
    EXPECT_EQ(count, 0);
    std::vector<double> bx = {0, 4, 4, 0, 0}, by = {0, 0, 3, 3, 0};
    count = 5;
    const int32_t tiny = 2, none = 0;
    window_(&count, bx.data(), by.data(), &tiny, &xmin, &xmax, &ymin, &ymax, &none, &ring, &status);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(count, 0);
}

TEST(QuennetRoutines, NodesAndCoverages) {
    const std::vector<double> x = {0, 0, 1, 1.0005, 3}, y = {0, 0, 1, 1, 1};
    const int32_t n = 5;
    const double cell = 1;
    // Repeats within a thousandth of a cell are one node: (0,0) twice and (1,1)~(1.0005,1).
    EXPECT_EQ(numnod_(&n, x.data(), y.data(), &cell), 3);
    EXPECT_EQ(pntopn("cov", "item"), -1);
    EXPECT_EQ(linopn("cov", "item"), -1);
    const float bound = 12.5f;
    EXPECT_EQ(zminxy_(&x[0], &y[0], &bound), 12.5f);
}

}  // namespace
