/*
 * Estimates values between scattered samples by kriging. For the fit, DetrendSamples takes out the
 * drift, EmpiricalSemivariogram averages pairs of samples into bins, and FitSemivariogram finds
 * the curve that follows the bins best. A Kriger joins such a curve with a SampleTree: for each
 * location it gathers neighbours, sets up a linear system from the curve and the drift terms, and
 * has SolveDense find the weights. Estimating changes neither the Kriger nor its tree; the working
 * state lies in the caller's Workspace, so threads can share a Kriger if each brings its own.
 */
#include "platform/legacy/velkor/functions/kriging.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <queue>

namespace dalk::kriging {

// The value is 0 at distance 0 and jumps to the nugget just beyond it. sill is the part above the
// nugget, so the plateau lies at nugget + sill. Spherical with range 100, sill 4 and nugget 1 at h
// = 50: the shape is 0.75 - 0.0625 = 0.6875, the result 1 + 4 * 0.6875 = 3.75.
double Semivariogram::operator()(double h) const {
    if (h <= 0) return 0;
    const double r = h / range;
    double shape = 1;
    switch (model) {
    case kSpherical: shape = r < 1 ? 1.5 * r - 0.5 * r * r * r : 1; break;
    // The test r < 1 also keeps acos and sqrt within their domains.
    case kCircular:
        shape = r < 1 ? 1 - 2 / std::numbers::pi * std::acos(r) + 2 / std::numbers::pi * r * std::sqrt(1 - r * r) : 1;
        break;
    // This curve and the Gaussian never quite reach the plateau. The factor 3 makes range the
    // distance where 1 - exp(-3), about 95 percent of the sill, is reached.
    case kExponential: shape = 1 - std::exp(-3 * r); break;
    case kGaussian: shape = 1 - std::exp(-3 * r * r); break;
    // The linear model has no plateau: sill is the rise over one range, and the curve goes on
    // climbing beyond it.
    default: shape = r; break;
    }
    return nugget + sill * shape;
}

// A sill of zero is allowed beside a nugget, and the reverse, but not both zero: the curve would
// be flat at 0 and every semivariance in the system would vanish.
bool Semivariogram::Valid() const {
    return std::isfinite(range) && std::isfinite(sill) && std::isfinite(nugget) && range > 0 && sill >= 0 &&
           nugget >= 0 && sill + nugget > 0 && model >= kSpherical && model <= kLinear;
}

// Compares each pair of samples once, so the work grows with the square of their number. Bins
// without pairs are left out, so a position in the result is not a bin number.
std::vector<Bin> EmpiricalSemivariogram(const std::vector<Sample>& samples, double lag, double maxDistance) {
    std::vector<Bin> bins;
    if (!(lag > 0) || !(maxDistance > 0)) return bins;
    const size_t count = static_cast<size_t>(std::ceil(maxDistance / lag));
    std::vector<double> distance(count, 0.0), squares(count, 0.0);
    std::vector<int64_t> pairs(count, 0);
    for (size_t i = 0; i < samples.size(); ++i)
        for (size_t j = i + 1; j < samples.size(); ++j) {
            const double h = std::hypot(samples[i].x - samples[j].x, samples[i].y - samples[j].y);
            if (h <= 0 || h > maxDistance) continue;
            // A pair exactly at maxDistance would fall one past the end: with a limit of 30 and a
            // lag of 10 there are 3 bins, and h = 30 gives 3, which is pulled back to 2.
            const size_t bin = std::min(count - 1, static_cast<size_t>(h / lag));
            const double d = samples[i].z - samples[j].z;
            distance[bin] += h;
            squares[bin] += d * d;
            ++pairs[bin];
        }
    for (size_t bin = 0; bin < count; ++bin)
        if (pairs[bin] > 0) {
            const double n = static_cast<double>(pairs[bin]);
            // The semivariance is half the mean squared difference: two pairs that differ by 1 and
            // 3 give 10 / 4 = 2.5. The distance is the pairs' own mean, not the middle of the bin.
            bins.push_back({distance[bin] / n, squares[bin] / (2 * n), pairs[bin]});
        }
    return bins;
}

namespace {

// Weighted least squares of gamma ~ c0 + c f over the bins for a fixed shape f, with
// c0, c >= 0; the weighted squared error, or infinity.
double FitLinearPart(const std::vector<Bin>& bins, const std::vector<double>& shape, double& c0, double& c) {
    double sw = 0, sf = 0, sff = 0, sg = 0, sfg = 0;
    std::vector<double> weight(bins.size());
    for (size_t k = 0; k < bins.size(); ++k) {
        const double g = std::max(bins[k].gamma, 1e-300);
        // Bins with many pairs count for more, and dividing by the square of gamma makes the
        // misfit relative, so the large far bins do not drown the near ones. 100 pairs at gamma 2
        // weigh 25.
        weight[k] = static_cast<double>(bins[k].pairs) / (g * g);
        sw += weight[k];
        sf += weight[k] * shape[k];
        sff += weight[k] * shape[k] * shape[k];
        sg += weight[k] * bins[k].gamma;
        sfg += weight[k] * shape[k] * bins[k].gamma;
    }
    const double det = sw * sff - sf * sf;
    // The determinant is zero when the shape is the same in all bins, as nugget and sill then
    // cannot be told apart. The -1 sends that case to the edge solutions below.
    c0 = det != 0 ? (sff * sg - sf * sfg) / det : -1;
    c = det != 0 ? (sw * sfg - sf * sg) / det : -1;
    if (c0 < 0 || c < 0) {
        // The constrained optimum lies on an edge: no nugget, or a pure nugget.
        const double cOnly = sff > 0 ? std::max(0.0, sfg / sff) : 0;
        const double c0Only = std::max(0.0, sg / sw);
        auto error = [&](double a0, double a1) {
            double e = 0;
            for (size_t k = 0; k < bins.size(); ++k) {
                const double r = bins[k].gamma - a0 - a1 * shape[k];
                e += weight[k] * r * r;
            }
            return e;
        };
        // Both edges are measured with the same weights, and a tie goes to the curve without a
        // nugget.
        if (error(0, cOnly) <= error(c0Only, 0)) {
            c0 = 0;
            c = cOnly;
        } else {
            c0 = c0Only;
            c = 0;
        }
    }
    double e = 0;
    for (size_t k = 0; k < bins.size(); ++k) {
        const double r = bins[k].gamma - c0 - c * shape[k];
        e += weight[k] * r * r;
    }
    // An error that is not finite becomes infinity, so it never beats another candidate in the
    // search.
    return std::isfinite(e) ? e : INFINITY;
}

}  // namespace

// For a given range the best nugget and sill follow directly from FitLinearPart, so only the range
// has to be searched. Returns false for fewer than two bins or when no bin shows a difference; out
// is changed only on success.
bool FitSemivariogram(const std::vector<Bin>& bins, int32_t model, double maxDistance, Semivariogram& out) {
    if (bins.size() < 2 || !(maxDistance > 0)) return false;
    bool varies = false;
    for (const Bin& bin : bins) varies |= bin.gamma > 0;
    if (!varies) return false;
    std::vector<double> shape(bins.size());
    // A sill of 1 and a nugget of 0 make the curve yield the bare shape. The shape buffer is
    // shared by all calls, so they must run one after another.
    auto errorAt = [&](double range, Semivariogram& fitted) {
        Semivariogram unit{model, range, 1, 0};
        for (size_t k = 0; k < bins.size(); ++k) shape[k] = unit(bins[k].distance);
        fitted = {model, range, 0, 0};
        return FitLinearPart(bins, shape, fitted.nugget, fitted.sill);
    };
    Semivariogram best;
    if (model == kLinear) {
        // In a linear curve only the ratio of sill to range matters, so no range fits better than
        // another and a fixed one is used.
        errorAt(maxDistance, best);
    } else {
        // A coarse logarithmic scan over the ranges the bins can show, then golden-section
        // refinement around the best.
        const double lo = bins.front().distance * 0.25, hi = maxDistance * 4;
        constexpr int kSteps = 96;
        double bestError = INFINITY;
        int bestStep = 0;
        for (int step = 0; step <= kSteps; ++step) {
            Semivariogram fitted;
            // Equal steps in the logarithm: if hi is 10000 times lo, each range is about 10
            // percent longer than the one before.
            const double range = lo * std::pow(hi / lo, static_cast<double>(step) / kSteps);
            const double e = errorAt(range, fitted);
            if (e < bestError) {
                bestError = e;
                best = fitted;
                bestStep = step;
            }
        }
        // The bracket runs from the scan step before the best to the one after it, held within the
        // scan at both ends.
        double a = std::log(lo) + std::log(hi / lo) * std::max(0, bestStep - 1) / kSteps;
        double b = std::log(lo) + std::log(hi / lo) * std::min(kSteps, bestStep + 1) / kSteps;
        const double ratio = (std::sqrt(5.0) - 1) / 2;
        for (int iteration = 0; iteration < 60; ++iteration) {
            // Each pass keeps about 0.618 of the bracket, so 60 passes shrink it to some 3e-13 of
            // its width. The best curve seen is kept apart from the bracket, so refining cannot
            // end worse than the scan.
            const double m1 = b - ratio * (b - a), m2 = a + ratio * (b - a);
            Semivariogram f1, f2;
            const double e1 = errorAt(std::exp(m1), f1), e2 = errorAt(std::exp(m2), f2);
            if (e1 < bestError) { bestError = e1; best = f1; }
            if (e2 < bestError) { bestError = e2; best = f2; }
            if (e1 < e2) b = m2;
            else a = m1;
        }
    }
    if (!best.Valid()) return false;
    out = best;
    return true;
}

// Order 0 has only the constant, order 1 a plane, order 2 a full quadratic surface.
int32_t DriftTerms(int32_t order) { return order <= 0 ? 1 : order == 1 ? 3 : 6; }

namespace {

// The drift terms at (dx, dy): 1, dx, dy, dx^2, dx dy, dy^2.
void Drift(double dx, double dy, int32_t terms, double* f) {
    // terms must be 1, 3 or 6, as DriftTerms gives it, and f needs room for that many.
    f[0] = 1;
    if (terms > 1) { f[1] = dx; f[2] = dy; }
    if (terms > 3) { f[3] = dx * dx; f[4] = dx * dy; f[5] = dy * dy; }
}

}  // namespace

// Fits a surface of the given order by least squares and leaves the residuals in z. Order 0 needs
// no work, because a constant cancels in the differences between samples. With no more samples
// than terms the surface could pass through them all and leave nothing to fit. On false the
// samples are unchanged.
bool DetrendSamples(std::vector<Sample>& samples, int32_t order) {
    if (order <= 0) return true;
    const int32_t terms = DriftTerms(order);
    if (samples.size() <= static_cast<size_t>(terms)) return false;
    // Offsets from the centre, divided by the largest, lie between -1 and 1. Raw map coordinates
    // such as 500000 would enter the quadratic sums at the fourth power beside a plain 1, and the
    // pivot test in SolveDense would lose its meaning.
    double cx = 0, cy = 0, scale = 0;
    for (const Sample& s : samples) { cx += s.x; cy += s.y; }
    cx /= static_cast<double>(samples.size());
    cy /= static_cast<double>(samples.size());
    for (const Sample& s : samples) scale = std::max({scale, std::fabs(s.x - cx), std::fabs(s.y - cy)});
    if (!(scale > 0)) return false;
    const size_t n = static_cast<size_t>(terms);
    std::vector<double> normal(n * n, 0.0), rhs(n, 0.0);
    double f[6];
    for (const Sample& s : samples) {
        Drift((s.x - cx) / scale, (s.y - cy) / scale, terms, f);
        for (size_t i = 0; i < n; ++i) {
            rhs[i] += f[i] * s.z;
            for (size_t j = 0; j < n; ++j) normal[i * n + j] += f[i] * f[j];
        }
    }
    // On success rhs holds the coefficients in the order of Drift. Samples along one line do not
    // determine a plane and end here.
    if (!SolveDense(normal, rhs, n)) return false;
    for (Sample& s : samples) {
        // The centre and scale must be those of the fit, since the coefficients hold only for
        // them.
        Drift((s.x - cx) / scale, (s.y - cy) / scale, terms, f);
        double trend = 0;
        for (size_t i = 0; i < n; ++i) trend += rhs[i] * f[i];
        s.z -= trend;
    }
    return true;
}

SampleTree::SampleTree(const std::vector<Sample>& samples) : m_samples(samples) {
    m_order.resize(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) m_order[i] = static_cast<int32_t>(i);
    m_nodes.reserve(samples.size());
    m_root = Build(0, static_cast<int32_t>(samples.size()), 0);
}

// Arranges m_order[first, last) around the median along one axis and returns the node's position,
// or -1 for an empty range. The axis alternates with depth. Seven samples put number 3 in the node
// and three on each side.
int32_t SampleTree::Build(int32_t first, int32_t last, int32_t depth) {
    // Median splits: the depth stays near log2 of the count.
    if (first >= last) return -1;
    const uint8_t axis = static_cast<uint8_t>(depth % 2);
    const int32_t middle = first + (last - first) / 2;
    // A partition is enough and cheaper than a sort. Samples level with the median may land on
    // either side; Walk still reaches them, as an offset of 0 adds no distance to the far side.
    std::nth_element(m_order.begin() + first, m_order.begin() + middle, m_order.begin() + last, [&](int32_t a, int32_t b) {
        return axis == 0 ? m_samples[a].x < m_samples[b].x : m_samples[a].y < m_samples[b].y;
    });
    const int32_t node = static_cast<int32_t>(m_nodes.size());
    m_nodes.push_back({m_order[middle], -1, -1, axis});
    const int32_t left = Build(first, middle, depth + 1);
    const int32_t right = Build(middle + 1, last, depth + 1);
    m_nodes[node].left = left;
    m_nodes[node].right = right;
    return node;
}

// Visits nodes nearest side first; visit.bound() is the squared distance beyond which a
// side can be skipped, visit.take(index, d2) sees each sample not skipped.
template <class Visit>
void SampleTree::Walk(double x, double y, Visit& visit) const {
    struct Pending {
        int32_t node;
        double d2;   // squared distance to the splitting line that led here
    };
    // Each level pops one node and pushes at most two, so the stack never holds more than
    // the depth plus one; median splits keep the depth within 32 for any int32 count.
    std::array<Pending, 72> stack;
    size_t size = 0;
    if (m_root >= 0) stack[size++] = {m_root, 0};
    while (size > 0) {
        const Pending pending = stack[--size];
        // Tested when the node is taken off the stack, not when it is put on, because nearer
        // samples found in between may have tightened the bound.
        if (pending.d2 > visit.bound()) continue;
        const Node& node = m_nodes[static_cast<size_t>(pending.node)];
        const Sample& s = m_samples[static_cast<size_t>(node.index)];
        const double dx = s.x - x, dy = s.y - y;
        visit.take(node.index, dx * dx + dy * dy);
        const double offset = node.axis == 0 ? x - s.x : y - s.y;
        const int32_t near = offset < 0 ? node.left : node.right;
        const int32_t far = offset < 0 ? node.right : node.left;
        // The far side goes on first so that the near side comes off first and tightens the bound
        // early. A side is at least as far as every line crossed to reach it, so the larger
        // distance counts: a parent's 4 and an offset of 3 give 9.
        if (far >= 0 && size < stack.size()) stack[size++] = {far, std::max(pending.d2, offset * offset)};
        if (near >= 0 && size < stack.size()) stack[size++] = {near, pending.d2};
    }
}

// Returns up to k indices, nearest first; fewer if the limit or the number of samples does not
// allow more. A maxDistance of zero or less means no limit.
void SampleTree::Nearest(double x, double y, size_t k, double maxDistance, std::vector<int32_t>& out) const {
    out.clear();
    if (k == 0) return;
    struct Visit {
        size_t k;
        double limit;
        std::priority_queue<std::pair<double, int32_t>> heap;   // farthest on top
        // Until k samples are held, only the limit may cut off a side; after that, the farthest
        // one held does too.
        double bound() const { return heap.size() < k ? limit : std::min(limit, heap.top().first); }
        void take(int32_t index, double d2) {
            if (d2 > limit) return;
            if (heap.size() < k) heap.push({d2, index});
            else if (d2 < heap.top().first) {
                heap.pop();
                heap.push({d2, index});
            }
        }
    } visit{k, maxDistance > 0 ? maxDistance * maxDistance : INFINITY, {}};
    Walk(x, y, visit);
    out.resize(visit.heap.size());
    // The heap gives up its farthest sample first, so the list is filled from the back.
    for (size_t i = out.size(); i-- > 0;) {
        out[i] = visit.heap.top().second;
        visit.heap.pop();
    }
}

// Samples exactly at distance d are included. The result is sorted by distance, then index, which
// lets Neighbours shorten it by cutting the end.
void SampleTree::Within(double x, double y, double d, std::vector<int32_t>& out) const {
    struct Visit {
        double limit;
        std::vector<std::pair<double, int32_t>> found;
        double bound() const { return limit; }
        void take(int32_t index, double d2) {
            if (d2 <= limit) found.push_back({d2, index});
        }
    } visit{d * d, {}};
    Walk(x, y, visit);
    std::sort(visit.found.begin(), visit.found.end());
    out.clear();
    for (const auto& [d2, index] : visit.found) out.push_back(index);
}

// Gaussian elimination on a matrix stored row by row. Success leaves the solution in b and
// destroys a; a failure may leave both half worked.
bool SolveDense(std::vector<double>& a, std::vector<double>& b, size_t n) {
    double scale = 0;
    for (size_t i = 0; i < n * n; ++i) scale = std::max(scale, std::fabs(a[i]));
    if (!(scale > 0) || !std::isfinite(scale)) return false;
    // The limit for a usable pivot follows the largest entry, so the units of the data do not
    // decide what counts as singular: a largest entry of 1000 puts it at 1e-10.
    const double tiny = scale * 1e-13;
    for (size_t col = 0; col < n; ++col) {
        // The row exchange is essential: a kriging matrix has zeros on its diagonal, so the very
        // first division would be by zero.
        size_t pivot = col;
        for (size_t row = col + 1; row < n; ++row)
            if (std::fabs(a[row * n + col]) > std::fabs(a[pivot * n + col])) pivot = row;
        if (!(std::fabs(a[pivot * n + col]) > tiny)) return false;
        if (pivot != col) {
            for (size_t j = 0; j < n; ++j) std::swap(a[col * n + j], a[pivot * n + j]);
            std::swap(b[col], b[pivot]);
        }
        for (size_t row = col + 1; row < n; ++row) {
            const double factor = a[row * n + col] / a[col * n + col];
            if (factor == 0) continue;
            for (size_t j = col; j < n; ++j) a[row * n + j] -= factor * a[col * n + j];
            b[row] -= factor * b[col];
        }
    }
    // Works upwards from the last row; the entries of b below the current row already hold the
    // solution.
    for (size_t row = n; row-- > 0;) {
        double sum = b[row];
        for (size_t j = row + 1; j < n; ++j) sum -= a[row * n + j] * b[j];
        b[row] = sum / a[row * n + row];
    }
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(b[i])) return false;
    return true;
}

// The tree's indices are used to look up m_samples, so both must come from the same vector.
Kriger::Kriger(const std::vector<Sample>& samples, const Semivariogram& model, int32_t order, const Search& search)
    : m_samples(samples), m_model(model), m_order(order), m_search(search), m_tree(samples) {}

// Fills out nearest first with at most kMaxNeighbours samples, which bounds the system Estimate
// has to solve.
void Kriger::Neighbours(double x, double y, std::vector<int32_t>& out) const {
    const size_t cap = static_cast<size_t>(kMaxNeighbours);
    if (m_search.byCount) {
        m_tree.Nearest(x, y, std::min(cap, static_cast<size_t>(std::max(1, m_search.count))), m_search.distance, out);
        return;
    }
    m_tree.Within(x, y, m_search.distance, out);
    const size_t least = static_cast<size_t>(std::max(0, m_search.count));
    // Starts again without a distance limit, which loses nothing: the nearest ones include those
    // already found. With 3 samples in reach and a least count of 5, two come from beyond the
    // distance.
    if (out.size() < least) m_tree.Nearest(x, y, std::min(cap, least), 0, out);
    if (out.size() > cap) out.resize(cap);
}

// Solves for the weights of the neighbours at (x, y). False means the cell has no estimate, and
// value and variance are then not to be used.
bool Kriger::Estimate(double x, double y, double& value, double& variance, Workspace& work) const {
    Neighbours(x, y, work.neighbours);
    const size_t count = work.neighbours.size();
    const size_t terms = static_cast<size_t>(DriftTerms(m_order));
    // A drift needs one neighbour more than its terms, so 4 for order 1 and 7 for order 2. Order 0
    // works with a single neighbour and returns its value.
    if (count == 0 || count < terms + (m_order > 0 ? 1 : 0)) return false;
    // The semivariances between neighbours fill the upper left block, the drift terms stand beside
    // and below it, and the lower right corner stays zero. 12 neighbours at order 1 give a 15 by
    // 15 system.
    const size_t n = count + terms;
    work.matrix.assign(n * n, 0.0);
    work.rhs.assign(n, 0.0);
    double scale = 0;
    for (int32_t index : work.neighbours) {
        const Sample& s = m_samples[static_cast<size_t>(index)];
        scale = std::max({scale, std::fabs(s.x - x), std::fabs(s.y - y)});
    }
    // All offsets are zero when the only neighbour lies at the target itself.
    if (!(scale > 0)) scale = 1;
    double f[6];
    for (size_t i = 0; i < count; ++i) {
        const Sample& si = m_samples[static_cast<size_t>(work.neighbours[i])];
        // The semivariogram matrix is symmetric: each pair once.
        for (size_t j = 0; j < i; ++j) {
            const Sample& sj = m_samples[static_cast<size_t>(work.neighbours[j])];
            work.matrix[i * n + j] = work.matrix[j * n + i] = m_model(std::hypot(si.x - sj.x, si.y - sj.y));
        }
        Drift((si.x - x) / scale, (si.y - y) / scale, static_cast<int32_t>(terms), f);
        for (size_t t = 0; t < terms; ++t) {
            work.matrix[i * n + count + t] = f[t];
            work.matrix[(count + t) * n + i] = f[t];
        }
        // If the target lies on a sample, this column equals that sample's column of the matrix.
        // The sample then gets weight 1 and the others 0, so the surface passes through it with a
        // variance of 0.
        work.rhs[i] = m_model(std::hypot(si.x - x, si.y - y));
    }
    // At the target the drift terms are 1, 0, 0 and so on. The first row makes the weights sum to
    // one; the others make the weighted offsets cancel, so a trend of that order is reproduced.
    Drift(0, 0, static_cast<int32_t>(terms), f);
    for (size_t t = 0; t < terms; ++t) work.rhs[count + t] = f[t];
    // SolveDense overwrites rhs with the weights, but the variance needs the original right side
    // as well.
    work.target = work.rhs;
    const std::vector<double>& g0 = work.target;
    if (!SolveDense(work.matrix, work.rhs, n)) return false;
    value = 0;
    variance = 0;
    for (size_t i = 0; i < count; ++i) {
        value += work.rhs[i] * m_samples[static_cast<size_t>(work.neighbours[i])].z;
        variance += work.rhs[i] * g0[i];
    }
    // The entries after the weights are the Lagrange multipliers of the drift rows, and they
    // belong to the kriging variance.
    for (size_t t = 0; t < terms; ++t) variance += work.rhs[count + t] * g0[count + t];
    return std::isfinite(value) && std::isfinite(variance);
}

}  // namespace dalk::kriging
