// krigeCC and its numbers: every estimate against the kriging system written out here from
// the textbook form (raw coordinates, no scaling) and solved by Gauss-Jordan elimination
// with full pivoting; the fit against semivariograms of known parameters; each failure
// code; two runs at once.
#include "tests/legacy/engine_fixture.h"

#include "platform/legacy/lumbro/lumbro.h"
#include "platform/legacy/lumbro/lumbro_state.h"
#include "platform/legacy/velkor/features/feature_source.h"
#include "platform/legacy/velkor/functions/kriging.h"
#include "platform/legacy/velkor/velkor.h"

#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <thread>

namespace {

namespace fs = std::filesystem;
using dalk::kriging::Sample;
using dalk::kriging::Semivariogram;

// The models written out again from their formulas.
double Gamma(const Semivariogram& m, double h) {
    // Zero distance gives 0 even when the nugget is positive, so the curve jumps at the origin.
    // With that jump the system returns a sample's own value, with variance 0, at the sample's
    // position.
    if (h == 0) return 0;
    const double r = h / m.range;
    switch (m.model) {
    // Rises to nugget + sill at the range and stays flat beyond it. With range 4, sill 1.5, nugget
    // 0.2 and h = 2, r is 0.5, the bracket is 0.75 - 0.0625 = 0.6875, and the result is 0.2 +
    // 1.03125 = 1.23125.
    case 1: return m.nugget + m.sill * (r >= 1 ? 1 : 1.5 * r - 0.5 * std::pow(r, 3));
    case 2:
        // The r >= 1 branch also keeps sqrt and asin inside their domain, since 1 - r * r would
        // turn negative past the range.
        return m.nugget + m.sill * (r >= 1 ? 1 : 2 / std::numbers::pi * (r * std::sqrt(1 - r * r) + std::asin(r)));
    // Approaches the sill without reaching it: at h = range the factor is 1 - exp(-3), about 0.95.
    case 3: return m.nugget + m.sill * (1 - std::exp(-3 * r));
    case 4: return m.nugget + m.sill * (1 - std::exp(-3 * r * r));
    // A straight line with no ceiling: it passes nugget + sill at h = range and goes on rising.
    default: return m.nugget + m.sill * r;
    }
}

// Gauss-Jordan with full pivoting on the augmented matrix.
std::vector<double> GaussJordan(std::vector<std::vector<double>> a, std::vector<double> b) {
    const size_t n = b.size();
    // column[k] remembers which unknown now stands in position k, because pivoting swaps columns
    // as well as rows.
    std::vector<size_t> column(n);
    for (size_t i = 0; i < n; ++i) column[i] = i;
    for (size_t k = 0; k < n; ++k) {
        // The pivot is the largest entry of the whole remaining block. The kriging matrix has
        // zeros on its diagonal (Gamma at distance 0) and a zero block for the drift terms, so
        // taking the diagonal as it comes would divide by zero at the first step.
        size_t pr = k, pc = k;
        for (size_t i = k; i < n; ++i)
            for (size_t j = k; j < n; ++j)
                if (std::fabs(a[i][j]) > std::fabs(a[pr][pc])) { pr = i; pc = j; }
        std::swap(a[k], a[pr]);
        std::swap(b[k], b[pr]);
        // A column swap has to reach every row, finished ones included, or their coefficients
        // would belong to the wrong unknowns.
        for (auto& row : a) std::swap(row[k], row[pc]);
        std::swap(column[k], column[pc]);
        // Copied first, because the division loop turns a[k][k] itself into 1 on its way along the
        // row.
        const double p = a[k][k];
        for (size_t j = 0; j < n; ++j) a[k][j] /= p;
        b[k] /= p;
        for (size_t i = 0; i < n; ++i) {
            // Rows above the pivot are cleared as well as those below, so no back substitution is
            // needed: at the end b holds the solution in pivoted order.
            if (i == k || a[i][k] == 0) continue;
            const double f = a[i][k];
            for (size_t j = 0; j < n; ++j) a[i][j] -= f * a[k][j];
            b[i] -= f * b[k];
        }
    }
    std::vector<double> x(n);
    // Undoes the column swaps: if column[0] is 5, b[0] is the value of unknown 5.
    for (size_t i = 0; i < n; ++i) x[column[i]] = b[i];
    return x;
}

// Estimate and variance at (x, y) from the given neighbours (all points when empty).
std::pair<double, double> Reference(const std::vector<Sample>& all, const Semivariogram& m, int order, double x, double y,
                                    size_t nearest = 0) {
    // A copy, since the sort below reorders it and the caller uses the same samples for its next
    // point. A nearest of 0, or one not below the sample count, keeps them all.
    std::vector<Sample> s(all);
    if (nearest > 0 && nearest < s.size()) {
        std::sort(s.begin(), s.end(), [&](const Sample& a, const Sample& b) {
            return std::hypot(a.x - x, a.y - y) < std::hypot(b.x - x, b.y - y);
        });
        s.resize(nearest);
    }
    // The polynomial terms at a point: 1 for order 0, 3 for order 1, 6 for order 2. The same
    // function fills the matrix and the right-hand side, which keeps the terms in one order.
    auto drift = [&](double px, double py) {
        std::vector<double> f{1};
        if (order >= 1) { f.push_back(px); f.push_back(py); }
        if (order >= 2) { f.push_back(px * px); f.push_back(px * py); f.push_back(py * py); }
        return f;
    };
    // The system has one row per sample and one per drift term: 18 samples with a quadratic drift
    // make 24 by 24. The lower right t by t block stays at its initial zero.
    const size_t n = s.size(), t = drift(0, 0).size();
    std::vector<std::vector<double>> a(n + t, std::vector<double>(n + t, 0.0));
    std::vector<double> b(n + t, 0.0);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) a[i][j] = Gamma(m, std::hypot(s[i].x - s[j].x, s[i].y - s[j].y));
        const auto f = drift(s[i].x, s[i].y);
        // Each drift term fills a row and the matching column. The rows force the weights to
        // reproduce the drift exactly; for the constant term that means they add up to 1.
        for (size_t k = 0; k < t; ++k) a[i][n + k] = a[n + k][i] = f[k];
        b[i] = Gamma(m, std::hypot(s[i].x - x, s[i].y - y));
    }
    const auto f0 = drift(x, y);
    for (size_t k = 0; k < t; ++k) b[n + k] = f0[k];
    const auto w = GaussJordan(a, b);
    double value = 0, variance = 0;
    // Only the first n unknowns are sample weights; the remaining t are Lagrange multipliers and
    // take no part in the estimate.
    for (size_t i = 0; i < n; ++i) value += w[i] * s[i].z;
    // Runs over n + t, since the variance is the weighted semivariances plus each multiplier times
    // its drift term at the point.
    for (size_t i = 0; i < n + t; ++i) variance += w[i] * b[i];
    return {value, variance};
}

// Deterministic scattered points in [0, 10) with a smooth field plus a wiggle.
std::vector<Sample> Scattered(size_t count) {
    std::vector<Sample> samples;
    // A fixed seed makes each call repeat the same sequence, three draws per sample, so a shorter
    // set is the beginning of a longer one.
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits over 2^24 give a value from 0 up to but not including 1. The unsigned
        // product wraps by definition, so the sequence is the same on each platform.
        return (state >> 8) / 16777216.0;
    };
    for (size_t i = 0; i < count; ++i) {
        const double x = 10 * next(), y = 10 * next();
        samples.push_back({x, y, 3 + 0.4 * x - 0.2 * y + std::sin(x) * std::cos(0.7 * y) + 0.3 * next()});
    }
    return samples;
}

struct Case {
    Semivariogram model;
    int order;
};
// Model, range, sill and nugget, then the drift order. All five models run with a constant drift,
// model 5 also with the linear and quadratic ones, and model 1 with the quadratic.
const Case kCases[] = {
    {{1, 4.0, 1.5, 0.2}, 0}, {{2, 5.0, 1.0, 0.1}, 0}, {{3, 3.0, 2.0, 0.0}, 0}, {{4, 6.0, 1.0, 0.1}, 0},
    {{5, 8.0, 2.0, 0.05}, 0}, {{5, 8.0, 2.0, 0.05}, 1}, {{5, 8.0, 2.0, 0.05}, 2}, {{1, 4.0, 1.5, 0.2}, 2},
};

TEST(KrigingSystem, EstimateAndVarianceMatchTheDenseSystem) {
    const std::vector<Sample> samples = Scattered(18);
    for (const Case& c : kCases) {
        for (size_t nearest : {size_t(0), size_t(9)}) {
            dalk::kriging::Search search;
            // For "all samples" the count is 100, well above the 18 there are, so the search must
            // cope with asking for more than exist. Nine neighbours still outnumber the six terms
            // of the quadratic drift.
            search.count = nearest ? static_cast<int32_t>(nearest) : 100;
            const dalk::kriging::Kriger kriger(samples, c.model, c.order, search);
            dalk::kriging::Workspace work;
            // Points inside the field, one exactly on a sample, where the nugget's jump matters,
            // and one outside the samples' area. They share one Workspace, so nothing left from
            // one point may change the next.
            for (auto [x, y] : {std::pair{0.5, 0.5}, {5.2, 4.9}, {9.7, 2.1}, {samples[3].x, samples[3].y}, {12.0, -1.0}}) {
                double value = 0, variance = 0;
                ASSERT_TRUE(kriger.Estimate(x, y, value, variance, work));
                const auto [refValue, refVariance] = Reference(samples, c.model, c.order, x, y, nearest);
                SCOPED_TRACE(testing::Message() << "model " << c.model.model << " order " << c.order << " at " << x << "," << y);
                // The tolerance is relative for values above 1 and absolute below, so results near
                // zero, such as the variance on a sample, do not demand an impossible match.
                EXPECT_NEAR(value, refValue, 1e-9 * std::max(1.0, std::fabs(refValue)));
                EXPECT_NEAR(variance, refVariance, 1e-9 * std::max(1.0, std::fabs(refVariance)));
            }
        }
    }
}

TEST(KrigingSystem, RadiusSearchTakesThePointsWithinOrTheNearest) {
    const std::vector<Sample> samples = Scattered(40);
    // Distance and least count: the radius alone, a radius with a minimum of six, and a tiny
    // radius with a minimum of four. If nothing lies within 0.01, the third expects max(0, 4) = 4
    // points.
    for (auto [distance, least] : {std::pair{2.0, 0}, {1.0, 6}, {0.01, 4}}) {
        dalk::kriging::Search search{false, least, distance};
        const dalk::kriging::Kriger kriger(samples, {1, 4, 1, 0.1}, 0, search);
        std::vector<int32_t> found;
        const double x = 4.4, y = 6.1;
        kriger.Neighbours(x, y, found);
        size_t within = 0;
        // A point exactly at the distance counts as within.
        for (const Sample& s : samples) within += std::hypot(s.x - x, s.y - y) <= distance;
        const size_t expected = std::max(within, static_cast<size_t>(least));
        ASSERT_EQ(found.size(), expected) << distance;
        // Nearest first, and none nearer left out.
        double farthest = 0;
        for (int32_t index : found) farthest = std::max(farthest, std::hypot(samples[index].x - x, samples[index].y - y));
        // Counts all samples as near as the farthest one found. Had a closer sample been passed
        // over for a farther one, this count would exceed the number found.
        size_t nearer = 0;
        for (const Sample& s : samples) nearer += std::hypot(s.x - x, s.y - y) <= farthest;
        EXPECT_EQ(nearer, found.size());
    }
}

TEST(KrigingFit, RecoversTheParametersOfExactBins) {
    for (const Semivariogram truth : {Semivariogram{1, 30, 4, 1}, Semivariogram{2, 25, 2, 0.5}, Semivariogram{3, 40, 3, 0},
                                      Semivariogram{4, 35, 1, 0.2}}) {
        std::vector<dalk::kriging::Bin> bins;
        // Bin distances run from 5 to 75, the limit given to the fit, so each range (25 to 40) has
        // bins on both sides. The pair counts, 107 to 205, give the bins unequal weights.
        for (int k = 1; k <= 15; ++k) bins.push_back({k * 5.0, Gamma(truth, k * 5.0), 100 + 7 * k});
        Semivariogram fitted;
        ASSERT_TRUE(dalk::kriging::FitSemivariogram(bins, truth.model, 75, fitted));
        EXPECT_NEAR(fitted.range, truth.range, 1e-4 * truth.range) << truth.model;
        EXPECT_NEAR(fitted.sill, truth.sill, 1e-4 * truth.sill) << truth.model;
        // Measured against the sill, because model 3 has a nugget of 0 and a tolerance relative to
        // that would be zero.
        EXPECT_NEAR(fitted.nugget, truth.nugget, 1e-4 * truth.sill) << truth.model;
        // Bins off the curve by up to +-4 % in turn move the weighted fit by about as much;
        // a range within 15 % and a total sill within 5 % is what such noise allows.
        for (size_t k = 0; k < bins.size(); ++k) bins[k].gamma *= 1 + 0.04 * ((k % 3) - 1.0);
        // The bins now carry factors 0.96, 1 and 1.04 in turn.
        ASSERT_TRUE(dalk::kriging::FitSemivariogram(bins, truth.model, 75, fitted));
        EXPECT_NEAR(fitted.range, truth.range, 0.15 * truth.range) << truth.model;
        // Sill and nugget are compared as a sum, as noise can move some of one into the other
        // while the total hardly changes.
        EXPECT_NEAR(fitted.sill + fitted.nugget, truth.sill + truth.nugget, 0.05 * (truth.sill + truth.nugget));
    }
}

TEST(KrigingFit, EmpiricalSemivariogramAveragesHalfSquaredDifferences) {
    const std::vector<Sample> samples = Scattered(30);
    const auto bins = dalk::kriging::EmpiricalSemivariogram(samples, 1.5, 6);
    std::vector<double> sum(4, 0), distance(4, 0);
    std::vector<int64_t> pairs(4, 0);
    for (size_t i = 0; i < samples.size(); ++i)
        for (size_t j = i + 1; j < samples.size(); ++j) {
            const double h = std::hypot(samples[i].x - samples[j].x, samples[i].y - samples[j].y);
            if (h > 6) continue;
            // Lag 1.5 up to 6 makes four bins: h = 2 falls in bin 1. A pair at exactly 6 would
            // give index 4, so it is put in the last bin.
            const size_t k = std::min<size_t>(3, static_cast<size_t>(std::floor(h / 1.5)));
            sum[k] += 0.5 * std::pow(samples[i].z - samples[j].z, 2);
            distance[k] += h;
            ++pairs[k];
        }
    // Must stop the test on a mismatch, since the loop below indexes four bins.
    ASSERT_EQ(bins.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(bins[k].pairs, pairs[k]);
        EXPECT_NEAR(bins[k].gamma, sum[k] / pairs[k], 1e-12);
        // A bin's distance is the mean of its pairs' distances, not the middle of its interval.
        EXPECT_NEAR(bins[k].distance, distance[k] / pairs[k], 1e-12);
    }
}

// Files of one test in a folder of its own, removed afterwards.
class KrigeCC : public testing::Test {
protected:
    void SetUp() override {
        GDALAllRegister();
        dir = dalk::test::TempFolder();
    }
    // Runs after a failed ASSERT too, so neither a raised break flag nor the folder is handed on
    // to the next test.
    void TearDown() override {
        dalk::legacy::ClearBreakFlag();
        fs::remove_all(dir);
    }
    std::string Path(const std::string& name) const { return (dir / name).string(); }

    // A shapefile of the samples (field Z real, NAME text) of the geometry type.
    std::string WritePoints(const std::string& name, const std::vector<Sample>& samples,
                            OGRwkbGeometryType type = wkbPoint) const {
        const std::string path = Path(name);
        GDALDriverH driver = dalk::features::VectorDriverFor("shp");
        GDALDatasetH ds = GDALCreate(driver, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
        EXPECT_NE(ds, nullptr);
        OGRLayerH layer = GDALDatasetCreateLayer(ds, fs::path(name).stem().c_str(), nullptr, type, nullptr);
        // The order fixes the indexes used below: Z is field 0, NAME is field 1.
        for (auto [field, kind] : {std::pair{"Z", OFTReal}, {"NAME", OFTString}}) {
            OGRFieldDefnH defn = OGR_Fld_Create(field, kind);
            OGR_L_CreateField(layer, defn, TRUE);
            // The layer keeps its own copy of the definition, so this one is released here.
            OGR_Fld_Destroy(defn);
        }
        for (const Sample& s : samples) {
            OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
            OGRGeometryH g = OGR_G_CreateGeometry(type);
            if (type == wkbPoint) OGR_G_SetPoint_2D(g, 0, s.x, s.y);
            else { OGR_G_AddPoint_2D(g, s.x, s.y); OGR_G_AddPoint_2D(g, s.x + 1, s.y); }
            // The feature takes ownership of the geometry, which is freed with it; destroying g
            // separately would free it twice.
            OGR_F_SetGeometryDirectly(feature, g);
            OGR_F_SetFieldDouble(feature, 0, s.z);
            OGR_F_SetFieldString(feature, 1, "a");
            EXPECT_EQ(OGR_L_CreateFeature(layer, feature), OGRERR_NONE);
            OGR_F_Destroy(feature);
        }
        // Closing writes out what is still buffered. The file must be complete before krigeCC
        // opens it or a test cuts it short.
        GDALClose(ds);
        return path;
    }

    fs::path dir;
};

// The arrays are taken by value so that callers can write them in braces; their storage lasts for
// the whole call. With kind 1, radius[0] is the number of nearest points.
int32_t Krige(const std::string& points, const std::string& out, const std::string& var, const char* field, int32_t model,
            int32_t order, int32_t kind, std::array<double, 2> radius, double cell, std::array<double, 4> extent,
            SemivariogramParams* params) {
    return krigeCC(points.c_str(), "", out.c_str(), var.c_str(), "", field, 2, model, order, kind, radius.data(), cell,
                   extent.data(), "", params);
}

// Every cell of the outputs against the reference at the cell's centre (from the file's
// own georeferencing), to float precision.
void ExpectSurface(const std::string& out, const std::string& var, const std::vector<Sample>& samples,
                   const Semivariogram& m, int order, size_t nearest) {
    const dalk::enginetest::Cells value = dalk::enginetest::ReadGridFile(out), variance = dalk::enginetest::ReadGridFile(var);
    ASSERT_EQ(value.values.size(), variance.values.size());
    ASSERT_GT(value.values.size(), 0u);
    for (int row = 0; row < value.rows; ++row)
        for (int column = 0; column < value.columns; ++column) {
            // Half a cell is added to reach the centre. With origin (1, 8.2) and cell 0.5 the
            // first centre is (1.25, 7.95), as transform[5] is negative and y falls with each row.
            const double x = value.transform[0] + (column + 0.5) * value.transform[1];
            const double y = value.transform[3] + (row + 0.5) * value.transform[5];
            const auto [v, s] = Reference(samples, m, order, x, y, nearest);
            const size_t cell = static_cast<size_t>(row) * value.columns + column;
            ASSERT_NEAR(value.values[cell], v, 1e-5 * std::max(1.0, std::fabs(v))) << x << "," << y;
            ASSERT_NEAR(variance.values[cell], s, 1e-5 * std::max(1.0, std::fabs(s))) << x << "," << y;
        }
}

TEST_F(KrigeCC, WritesTheSurfaceAndVarianceOfTheGivenModel) {
    const std::vector<Sample> samples = Scattered(25);
    const std::string points = WritePoints("pts.shp", samples);
    // The record holds the model, then range, sill and nugget in first, second and third. The
    // field is asked for as "z" although the file has "Z", so the lookup must ignore case.
    SemivariogramParams params{1, 0, 4.0, 1.5, 0.2, 0.7};
    ASSERT_EQ(Krige(points, Path("out.tif"), Path("outV.tif"), "z", 1, 0, 1, {8, 0}, 0.5, {1, 2, 9, 8.2}, &params), 0);
    ExpectSurface(Path("out.tif"), Path("outV.tif"), samples, {1, 4.0, 1.5, 0.2}, 0, 8);
    const dalk::enginetest::Cells value = dalk::enginetest::ReadGridFile(Path("out.tif"));
    // The window is the extent given, rows rounded up.
    EXPECT_EQ(value.columns, 16);
    // (8.2 - 2) / 0.5 is 12.4, hence 13 rows. The top edge stays at 8.2, so the extra part of a
    // row reaches below the extent.
    EXPECT_EQ(value.rows, 13);
    EXPECT_DOUBLE_EQ(value.transform[0], 1.0);
    EXPECT_DOUBLE_EQ(value.transform[3], 8.2);
    // Given parameters come back as they were.
    EXPECT_EQ(params.model, 1);
    EXPECT_EQ(params.first, 4.0);
    EXPECT_EQ(params.second, 1.5);
    EXPECT_EQ(params.third, 0.2);
    EXPECT_EQ(params.distance, 0.7);
}

TEST_F(KrigeCC, TwoRunsAtOnceGiveTheirOwnSurfaces) {
    const std::vector<Sample> samples = Scattered(30);
    const std::string points = WritePoints("pts.shp", samples);
    SemivariogramParams first{3, 0, 3.0, 2.0, 0.0, 1}, second{5, 0, 8.0, 2.0, 0.05, 1};
    // Starts at 1 so that a thread that never stored its result cannot pass for success. The codes
    // are checked after both joins, outside the threads.
    int32_t codes[2] = {1, 1};
    // Kind 2 with {0, 10}: no distance but a minimum of ten, so the reference uses the ten
    // nearest. The extent {1, 1, 0, 0} is accepted here, unlike the inverted one refused with -4
    // further down.
    std::thread a([&] { codes[0] = Krige(points, Path("a.tif"), Path("aV.tif"), "Z", 3, 0, 2, {0, 10}, 0.25, {1, 1, 0, 0}, &first); });
    std::thread b([&] { codes[1] = Krige(points, Path("b.tif"), Path("bV.tif"), "Z", 5, 2, 1, {12, 0}, 0.25, {1, 1, 0, 0}, &second); });
    a.join();
    b.join();
    ASSERT_EQ(codes[0], 0);
    ASSERT_EQ(codes[1], 0);
    ExpectSurface(Path("a.tif"), Path("aV.tif"), samples, {3, 3.0, 2.0, 0.0}, 0, 10);
    ExpectSurface(Path("b.tif"), Path("bV.tif"), samples, {5, 8.0, 2.0, 0.05}, 2, 12);
}

TEST_F(KrigeCC, FitsASampledSemivariogramAndWritesItBack) {
    // A field with a known spherical semivariogram: z = L e over a lattice, L the Cholesky
    // factor of the covariance, e standard normal (Box-Muller over a fixed sequence).
    const Semivariogram truth{1, 12, 2, 0.5};
    std::vector<Sample> samples;
    for (int i = 0; i < 30; ++i)
        for (int j = 0; j < 30; ++j) samples.push_back({i * 2.0, j * 2.0, 0});
    const size_t n = samples.size();
    // The covariance is the total sill minus the semivariance, so the diagonal is 2.5 and pairs 12
    // or more apart get 0.
    std::vector<double> c(n * n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            c[i * n + j] = truth.sill + truth.nugget -
                           Gamma(truth, std::hypot(samples[i].x - samples[j].x, samples[i].y - samples[j].y));
    // Factors in place, column by column; each column needs those before it finished. Only the
    // lower triangle becomes L, while the upper one still holds covariances and must not be read
    // as part of it.
    for (size_t j = 0; j < n; ++j) {
        for (size_t k = 0; k < j; ++k) c[j * n + j] -= c[j * n + k] * c[j * n + k];
        c[j * n + j] = std::sqrt(c[j * n + j]);
        for (size_t i = j + 1; i < n; ++i) {
            for (size_t k = 0; k < j; ++k) c[i * n + j] -= c[i * n + k] * c[j * n + k];
            c[i * n + j] /= c[j * n + j];
        }
    }
    // Several realisations averaged through their empirical semivariograms would be the
    // textbook check; one realisation over a domain five ranges wide keeps the total sill
    // within a fifth and the range within two fifths (the estimator's spread at this size).
    uint32_t state = 99;
    auto uniform = [&] {
        state = state * 1664525u + 1013904223u;
        // The added 0.5 keeps the result strictly between 0 and 1, so the logarithm below never
        // sees 0.
        return ((state >> 8) + 0.5) / 16777216.0;
    };
    std::vector<double> e(n);
    for (size_t i = 0; i < n; i += 2) {
        const double r = std::sqrt(-2 * std::log(uniform())), t = 2 * std::numbers::pi * uniform();
        e[i] = r * std::cos(t);
        if (i + 1 < n) e[i + 1] = r * std::sin(t);
    }
    for (size_t i = 0; i < n; ++i) {
        double z = 0;
        // Stops at k = i to stay within the lower triangle.
        for (size_t k = 0; k <= i; ++k) z += c[i * n + k] * e[k];
        samples[i].z = z;
    }
    const std::string points = WritePoints("field.shp", samples);
    // Model -1 asks for a fit; the result is written back into the same record, with the model
    // number passed to the call.
    SemivariogramParams params{-1, 0, 0, 0, 0, 3.0};
    // Cell centres off the lattice's symmetry, so that the twelve nearest are never a tie.
    ASSERT_EQ(Krige(points, Path("fit.tif"), "", "Z", 1, 0, 1, {12, 0}, 5.3, {0.3, 0.7, 58, 58}, &params), 0);
    EXPECT_EQ(params.model, 1);
    EXPECT_NEAR(params.second + params.third, truth.sill + truth.nugget, 0.2 * (truth.sill + truth.nugget));
    // For a true range of 12 this accepts 7.2 to 16.8.
    EXPECT_NEAR(params.first, truth.range, 0.4 * truth.range);
    EXPECT_EQ(params.distance, 3.0);
    // The surface is the kriging of the fitted model.
    const dalk::enginetest::Cells value = dalk::enginetest::ReadGridFile(Path("fit.tif"));
    const Semivariogram fitted{1, params.first, params.second, params.third};
    for (size_t cell : {size_t(0), size_t(17), value.values.size() - 1}) {
        // The remainder gives the column and the whole-number quotient the row; 0.5 is added only
        // after that division.
        const double x = value.transform[0] + (cell % value.columns + 0.5) * value.transform[1];
        const double y = value.transform[3] + (cell / value.columns + 0.5) * value.transform[5];
        EXPECT_NEAR(value.values[cell], Reference(samples, fitted, 0, x, y, 12).first, 1e-5);
    }
}

TEST_F(KrigeCC, EachFailureHasItsCodeAndLeavesNoOutput) {
    const std::vector<Sample> samples = Scattered(12);
    const std::string points = WritePoints("pts.shp", samples);
    const std::string lines = WritePoints("lines.shp", samples, wkbLineString);
    const std::string single = WritePoints("one.shp", {samples.front()});
    // Serves two rows: equal values leave nothing to fit, and four points are fewer than the six
    // terms of a quadratic drift.
    const std::string flat = WritePoints("flat.shp", {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {3, 3, 1}});
    // A shapefile whose records end early: the index promises more than the file holds.
    const std::string cut = WritePoints("cut.shp", samples);
    // A point record takes 28 bytes in a shapefile, so losing 30 removes the last one and damages
    // the one before.
    fs::resize_file(Path("cut.shp"), fs::file_size(Path("cut.shp")) - 30);
    fs::create_directories(Path("taken.tif"));
    const std::string out = Path("o.tif");
    SemivariogramParams bad{1, 0, -1, 1, 0, 1};
    SemivariogramParams good{1, 0, 4, 1, 0.1, 1};
    // The call is stored and run later, so the message buffer can be cleared just before each one.
    struct Row {
        const char* what;
        int32_t code;
        std::function<int32_t()> run;
    };
    const std::vector<Row> rows = {
        {"cell size 0", -1, [&] { return Krige(points, out, "", "Z", 1, 0, 1, {12, 0}, 0, {1, 1, 0, 0}, &good); }},
        {"model 6", -1, [&] { return Krige(points, out, "", "Z", 6, 0, 1, {12, 0}, 1, {1, 1, 0, 0}, &good); }},
        {"no points file", -2, [&] { return Krige(Path("none.shp"), out, "", "Z", 1, 0, 1, {12, 0}, 1, {1, 1, 0, 0}, &good); }},
        {"output folder missing", -3, [&] { return Krige(points, Path("no/dir/o.tif"), "", "Z", 1, 0, 1, {12, 0}, 1, {1, 1, 0, 0}, &good); }},
        {"inverted extent", -4, [&] { return Krige(points, out, "", "Z", 1, 0, 1, {12, 0}, 1, {5, 5, 0, 9}, &good); }},
        {"lines", -6, [&] { return Krige(lines, out, "", "Z", 1, 0, 1, {12, 0}, 1, {1, 1, 0, 0}, &good); }},
        {"invalid record", -7, [&] { return Krige(points, out, "", "Z", 1, 0, 1, {12, 0}, 1, {1, 1, 0, 0}, &bad); }},
        {"no variation to fit", -7, [&] { return Krige(flat, out, "", "Z", 1, 0, 1, {12, 0}, 1, {1, 1, 0, 0}, nullptr); }},
        {"output taken by a folder", -8, [&] { return Krige(points, Path("taken.tif"), "", "Z", 1, 0, 1, {12, 0}, 1, {1, 1, 0, 0}, &good); }},
        {"no such field", -9, [&] { return Krige(points, out, "", "HEIGHT", 1, 0, 1, {12, 0}, 1, {1, 1, 0, 0}, &good); }},
        {"text field", -9, [&] { return Krige(points, out, "", "NAME", 1, 0, 1, {12, 0}, 1, {1, 1, 0, 0}, &good); }},
        {"one point", -10, [&] { return Krige(single, out, "", "Z", 1, 0, 1, {12, 0}, 1, {1, 1, 0, 0}, &good); }},
        {"too few for a quadratic drift", -10, [&] { return Krige(flat, out, "", "Z", 5, 2, 1, {12, 0}, 1, {1, 1, 0, 0}, &good); }},
        {"records cut short", -11, [&] { return Krige(cut, out, "", "Z", 1, 0, 1, {12, 0}, 1, {1, 1, 0, 0}, &good); }},
        {"break", -99, [&] {
             // The break comes from the caller's tracker at a progress step.
             dalk::enginetest::HookLog::Install();
             // Breaks at whichever step comes first; the small cell size of 0.05 gives the run
             // many rows to report on.
             dalk::enginetest::HookLog::OnStep() = [](int32_t) { brksigC(); };
             const int32_t code = Krige(points, out, Path("oV.tif"), "Z", 1, 0, 1, {12, 0}, 0.05, {1, 1, 0, 0}, &good);
             // Reset before returning, or later runs with the hook installed would be broken off
             // too.
             dalk::enginetest::HookLog::OnStep() = nullptr;
             return code;
         }},
    };
    for (const Row& row : rows) {
        // Without this, a reason left by an earlier row could satisfy the check on this one.
        mesclrC();
        EXPECT_EQ(row.run(), row.code) << row.what;
        // Failures of the files carry GDAL's reason to the caller's message.
        if (row.code == -2 || row.code == -3 || row.code == -8 || row.code == -11) {
            char messages[1024] = {};
            meslstC(messages);
            EXPECT_NE(std::string(messages).find("Unable to"), std::string::npos) << row.what << ": " << messages;
        }
        dalk::legacy::ClearBreakFlag();
        EXPECT_FALSE(fs::exists(out)) << row.what;
        EXPECT_FALSE(fs::exists(Path("oV.tif"))) << row.what;
    }
    mesclrC();
    // The failed run must not have removed or replaced the folder that stood at its output path.
    EXPECT_TRUE(fs::is_directory(Path("taken.tif")));
}

}  // namespace
