// The host's histogram calculator over rasters large enough to be counted in several pieces
// of rows: its bins, count and extremes against one plain pass over the same cells.
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/host/clsids.h"
#include "platform/host/host.h"
#include "platform/host/statistics.h"
#include "platform/host/table/arrays.h"
#include "platform/tolvek/create_instance.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace dalk::host;

namespace {

// ComputeFromRaster takes the histogram objects it fills through an IArray; this class supplies
// that array, and Calculate puts a single item in it.
inline constexpr CLSID kOneItemCollection = dalk::ParseGuid("{8F2B6061-AB00-11D2-87F4-0000F8751720}");

// A failed creation is recorded as a non-fatal failure and gives back an empty pointer, so callers
// must test the result before using it, as Calculate does.
template <class I>
ComPtr<I> Make(const CLSID& clsid) {
    ComPtr<I> out;
    EXPECT_EQ(YbCreateInstance(clsid, nullptr, 1, uuidof<I>(), out.AsVoid()), S_OK);
    return out;
}

// The count, extremes, mean and squared deviations cover every valid cell; counts holds only those
// inside the histogram's range, so its sum can be smaller than count.
struct Reference {
    std::vector<double> counts;
    double count = 0, minimum = 0, maximum = 0, mean = 0, ssd = 0;
};

// One pass in cell order: the calculator's rules stated plainly.
Reference PlainPass(const std::vector<double>& values, const std::vector<uint8_t>& valid, double lower, double upper,
                    LONG bins) {
    Reference r;
    r.counts.assign(size_t(bins), 0.0);
    long double sum = 0;
    std::vector<double> kept;
    for (size_t i = 0; i < values.size(); ++i) {
        if (!valid[i]) continue;
        const double v = values[i];
        // The first valid cell seeds both extremes. Starting from the zeros in Reference would
        // give a minimum of 0 for cells that are all positive.
        if (r.count == 0) r.minimum = r.maximum = v;
        r.minimum = std::min(r.minimum, v);
        r.maximum = std::max(r.maximum, v);
        r.count += 1;
        sum += v;
        // The squared deviations need the final mean, so the valid values are kept for a second
        // loop.
        kept.push_back(v);
        // This test comes after the moments are updated: a cell outside the range still counts
        // there and misses only the bins.
        if (v < lower || v > upper) continue;
        // With 20 to 70 in 256 bins the width is 0.1953125, so 45 falls in bin 128. The upper
        // bound 70 works out as 256 and the clamp puts it in the last bin, 255.
        const double width = (upper - lower) / bins;
        const double at = std::floor((v - lower) / width);
        r.counts[size_t(std::clamp<double>(at, 0, bins - 1))] += 1;
    }
    r.mean = double(sum / (long double)r.count);
    long double ssd = 0;
    for (double v : kept) ssd += ((long double)v - r.mean) * ((long double)v - r.mean);
    r.ssd = double(ssd);
    return r;
}

// hr starts as E_FAIL, so a return before the calculator has run still reads as a failure.
struct Computed {
    std::vector<double> counts;
    double minimum = 0, maximum = 0, count = 0, mean = 0, ssd = 0;
    HRESULT hr = E_FAIL;
};

Computed Calculate(IRaster* raster, double lower, double upper) {
    Computed out;
    auto values = Make<IStatsHistogramValues>(CLSID_StatsHistogram);
    auto items = Make<IArray>(kOneItemCollection);
    auto calculator = Make<IHistogramCalculator>(CLSID_HistogramCalculator);
    if (!values || !items || !calculator) return out;
    // The range goes in before the run, and the results are read from this same object afterwards,
    // since the array only refers the calculator to it.
    values->put_Minimum(lower);
    values->put_Maximum(upper);
    items->Add(values.Get());
    out.hr = calculator->ComputeFromRaster(raster, items.Get());
    if (FAILED(out.hr)) return out;
    dalk::VariantHolder counts;
    values->get_Counts(&counts);
    const auto* data = static_cast<const double*>(counts.parray->pvData);
    out.counts.assign(data, data + counts.parray->rgsabound[0].cElements);
    values.As<IStatsHistogramMoments>()->GetMoments(&out.minimum, &out.maximum, &out.count, &out.mean, &out.ssd);
    return out;
}

// 1500 x 2100 cells: four pieces of 699 rows and one of 3.
constexpr LONG kWidth = 1500, kHeight = 2100;

struct Case {
    const char* name;
    rstPixelType type;
};

class HistogramCalculatorPieces : public ::testing::TestWithParam<Case> {};

TEST_P(HistogramCalculatorPieces, MatchOnePlainPass) {
    const Case c = GetParam();
    std::mt19937 random(17);
    std::normal_distribution<double> normal(40.0, 12.0);
    std::vector<double> values(size_t(kWidth) * kHeight);
    std::vector<uint8_t> valid(values.size(), 1);
    for (size_t i = 0; i < values.size(); ++i) {
        // The reference must see the values the raster can hold, so they are narrowed to float or
        // rounded to whole numbers before both sides use them.
        values[i] = c.type == PT_FLOAT ? double(float(normal(random))) : std::round(normal(random));
        if (random() % 97 == 0) valid[i] = 0;
    }
    auto r = dalk::test::MakeMemRaster(c.type, kWidth, kHeight, values, valid);
    ASSERT_TRUE(r.raster);
    // A range narrower than the cells' so that some fall outside every bin.
    const double lower = 20.0, upper = 70.0;
    const Computed got = Calculate(r.raster.Get(), lower, upper);
    ASSERT_EQ(got.hr, S_OK);
    const Reference want = PlainPass(values, valid, lower, upper, 256);
    // Bin counts and extremes do not depend on the order of the cells and must match exactly. The
    // mean and squared deviations are sums whose rounding changes with the order of addition,
    // hence their relative tolerances.
    EXPECT_EQ(got.counts, want.counts);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.minimum, want.minimum);
    EXPECT_EQ(got.maximum, want.maximum);
    EXPECT_NEAR(got.mean, want.mean, 1e-12 * std::fabs(want.mean));
    EXPECT_NEAR(got.ssd, want.ssd, 1e-10 * want.ssd);
}

INSTANTIATE_TEST_SUITE_P(Rasters, HistogramCalculatorPieces,
                         ::testing::Values(Case{"float", PT_FLOAT}, Case{"int16", PT_SHORT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
