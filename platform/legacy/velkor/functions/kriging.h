// The numbers behind krigeCC: semivariogram models, the binned empirical semivariogram and
// its weighted least-squares fit, a 2-d tree for the neighbour search, and the kriging
// system solved per estimate. No state outside the objects, so runs may overlap.
//
// Sources:
// - Models (range a, partial sill c, nugget c0; gamma(0) = 0; "practical range" for the
//   exponential and gaussian): Isaaks & Srivastava 1989, ch. 16; the circular model:
//   Webster & Oliver 2007, eq. 6.10.
//     spherical    c0 + c (1.5 h/a - 0.5 (h/a)^3), h < a; c0 + c beyond
//     circular     c0 + c (1 - 2/pi acos(h/a) + 2/pi (h/a) sqrt(1 - (h/a)^2)), h < a
//     exponential  c0 + c (1 - exp(-3 h/a))
//     gaussian     c0 + c (1 - exp(-3 h^2/a^2))
//     linear       c0 + c h/a (unbounded; a is the fitting distance)
// - Empirical semivariogram: gamma(h) = 1/(2 N(h)) sum (z_i - z_j)^2 over the N(h) pairs in
//   the lag bin (Matheron's estimator, Cressie 1993, eq. 2.4.2), up to half the largest
//   pair distance (Journel & Huijbregts 1978).
// - Fit: weighted least squares with weights N(h)/gamma(h)^2 (Cressie 1985), the empirical
//   value standing in for the model's; nugget and sill are linear for a fixed range, so the
//   range is searched and the two solved exactly (non-negative).
// - Ordinary kriging in semivariogram form, [G 1; 1' 0][w; mu] = [g0; 1], estimate w'z,
//   variance w'g0 + mu (Isaaks & Srivastava 1989, eqs. 12.14, 12.15); universal kriging
//   with drift terms F (1, x, y[, x^2, xy, y^2]), [G F; F' 0][w; m] = [g0; f0], variance
//   w'g0 + m'f0 (Cressie 1993, eqs. 3.4.60-3.4.63). Drift coordinates are taken about the
//   estimated point and scaled by the neighbourhood's size: the same span of functions,
//   better conditioned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dalk::kriging {

enum ModelCode : int32_t { kSpherical = 1, kCircular = 2, kExponential = 3, kGaussian = 4, kLinear = 5 };

struct Semivariogram {
    int32_t model = kSpherical;
    double range = 1, sill = 1, nugget = 0;
    double operator()(double h) const;
    // Finite, range > 0, sill and nugget >= 0, not both zero.
    bool Valid() const;
};

struct Sample {
    double x = 0, y = 0, z = 0;
};

struct Bin {
    double distance = 0;   // mean pair distance in the bin
    double gamma = 0;
    int64_t pairs = 0;
};

// Bins of width lag up to maxDistance (bins without pairs are left out).
std::vector<Bin> EmpiricalSemivariogram(const std::vector<Sample>& samples, double lag, double maxDistance);
// Fits the model's range, sill and nugget to the bins; false when there is nothing to fit
// (fewer than two bins, or no variation). maxDistance is the linear model's a.
bool FitSemivariogram(const std::vector<Bin>& bins, int32_t model, double maxDistance, Semivariogram& out);

// Residuals of the samples' z from their least-squares polynomial trend of the order (0
// leaves z); the fit of universal kriging is made on them. False when the trend is singular.
bool DetrendSamples(std::vector<Sample>& samples, int32_t order);

// Number of drift terms of an order: 1, 3 or 6.
int32_t DriftTerms(int32_t order);

// A static 2-d tree over the samples.
class SampleTree {
public:
    explicit SampleTree(const std::vector<Sample>& samples);
    // The k nearest samples to (x, y), nearest first, only those within maxDistance when it
    // is > 0. Indices into the samples.
    void Nearest(double x, double y, size_t k, double maxDistance, std::vector<int32_t>& out) const;
    // Every sample within distance d of (x, y), nearest first.
    void Within(double x, double y, double d, std::vector<int32_t>& out) const;

private:
    struct Node {
        int32_t index;   // sample at the split
        int32_t left, right;
        uint8_t axis;
    };
    int32_t Build(int32_t first, int32_t last, int32_t depth);
    template <class Visit>
    void Walk(double x, double y, Visit& visit) const;
    const std::vector<Sample>& m_samples;
    std::vector<int32_t> m_order;
    std::vector<Node> m_nodes;
    int32_t m_root = -1;
};

// How the neighbours of an estimate are chosen: the count nearest (within distance when
// it is > 0), or all within distance, the count nearest when fewer (count 0: none added).
struct Search {
    bool byCount = true;
    int32_t count = 12;
    double distance = 0;
};
// The most neighbours one estimate solves for: the system costs their cube.
constexpr int32_t kMaxNeighbours = 256;

// Scratch space of one thread's estimates.
struct Workspace {
    std::vector<int32_t> neighbours;
    std::vector<double> matrix, rhs, target;
};

class Kriger {
public:
    Kriger(const std::vector<Sample>& samples, const Semivariogram& model, int32_t order, const Search& search);
    // False (no estimate) when there are too few neighbours for the drift or the system is
    // singular.
    bool Estimate(double x, double y, double& value, double& variance, Workspace& work) const;
    // The neighbours an estimate at (x, y) uses.
    void Neighbours(double x, double y, std::vector<int32_t>& out) const;

private:
    const std::vector<Sample>& m_samples;
    Semivariogram m_model;
    int32_t m_order;
    Search m_search;
    SampleTree m_tree;
};

// Solves the n x n system a x = b in place (b becomes x) by Gaussian elimination with
// partial pivoting; false when a pivot vanishes against the matrix's scale.
bool SolveDense(std::vector<double>& a, std::vector<double>& b, size_t n);

}  // namespace dalk::kriging
