// Shared pieces of the driver tests: brute-force statistics, band statistics read back from
// a dataset, empty output datasets, and an output dataset that asks for NoData burn-in.
#pragma once

#include "platform/host/host.h"
#include "tests/support/host_rasters.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace drivers_test {

// present says that a statistics object was found, valid is that object's own flag; the two can
// differ for a band, so they are kept apart.
struct Stats {
    bool present = false;
    bool valid = false;
    double count = 0, min = 0, max = 0, mean = 0;
};

// Statistics of the valid cells, summed in long double.
inline Stats Reference(const dalk::test::Cells& cells) {
    Stats s;
    long double sum = 0;
    // The first valid cell replaces both limits. Without a valid cell they stay at DBL_MAX and
    // -DBL_MAX, and present and valid end up false.
    s.min = DBL_MAX;
    s.max = -DBL_MAX;
    for (size_t i = 0; i < cells.values.size(); ++i) {
        if (!cells.valid[i]) continue;
        const double v = cells.values[i];
        ++s.count;
        sum += v;
        s.min = std::min(s.min, v);
        s.max = std::max(s.max, v);
    }
    s.present = s.valid = s.count > 0;
    s.mean = s.count > 0 ? static_cast<double>(sum / s.count) : 0;
    return s;
}

inline Stats FromStatistics(IRasterStatistics* stats) {
    Stats s;
    if (!stats) return s;
    s.present = true;
    VARIANT_BOOL valid = VARIANT_FALSE;
    stats->get_IsValid(&valid);
    s.valid = valid != VARIANT_FALSE;
    stats->get_Minimum(&s.min);
    stats->get_Maximum(&s.max);
    stats->get_Mean(&s.mean);
    ComPtr<IRasterStatisticsCount> count;
    // The count sits on a separate interface; an object that does not offer it leaves count at 0.
    if (SUCCEEDED(QueryTo(stats, &count)) && count) count->get_Count(&s.count);
    return s;
}

// The statistics stored on band `index` of a dataset; present = false when none.
inline Stats BandStats(IRasterDataset* dataset, LONG index = 0) {
    ComPtr<IRasterBandCollection> bands;
    ComPtr<IRasterBand> band;
    ComPtr<IRasterStatistics> stats;
    if (FAILED(QueryTo(dataset, &bands)) || FAILED(bands->Item(index, &band)) || !band) return {};
    // Only S_OK with an object counts: S_FALSE is a success code too, but is taken here as no
    // statistics.
    if (band->get_Statistics(&stats) != S_OK || !stats) return {};
    return FromStatistics(stats.Get());
}

// Count and limits must match exactly. The mean depends on the order of summing, so it gets a
// relative 1e-9 with an absolute floor of 1e-9: a mean of 1000 allows 1e-6, one of 0.2 allows
// 1e-9. A failed ASSERT leaves this helper only, not the calling test.
inline void ExpectStats(const Stats& actual, const Stats& expected) {
    ASSERT_TRUE(actual.present);
    EXPECT_EQ(actual.valid, expected.valid);
    EXPECT_EQ(actual.count, expected.count);
    EXPECT_EQ(actual.min, expected.min);
    EXPECT_EQ(actual.max, expected.max);
    EXPECT_NEAR(actual.mean, expected.mean, 1e-9 * std::max(1.0, std::fabs(expected.mean)));
}

// An in-memory dataset with every cell NoData.
inline dalk::test::TestRaster EmptyOutput(rstPixelType type, LONG width, LONG height, double noData, LONG bands = 1) {
    dalk::host::RasterSpec layout;
    layout.width = width;
    layout.height = height;
    layout.bandCount = bands;
    layout.pixelType = type;
    layout.top = height;
    layout.noData = noData;
    dalk::test::TestRaster out;
    EXPECT_EQ(dalk::host::CreateMemRasterDataset(layout, &out.dataset), S_OK);
    if (!out.dataset) return out;
    auto* gdal = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(out.dataset.Get()));
    // GDAL counts bands from 1. Filling up front makes a cell that a driver leaves unwritten read
    // back as NoData.
    for (int b = 1; b <= bands; ++b) gdal->GetRasterBand(b)->Fill(noData);
    out.raster = dalk::host::DefaultRaster(out.dataset.Get());
    return out;
}

inline ComPtr<IPnt> Size(double columns, double rows) { return dalk::host::CreatePnt(columns, rows); }

// A dataset that forwards to a host dataset and answers the burn-in marker as well.
class BurnInDataset final : public IRasterDataset, public IRasterBurnInMarker {
public:
    explicit BurnInDataset(IRasterDataset* inner) : m_inner(inner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // IUnknown goes through one fixed base: the class has two, and COM identity needs the same
        // pointer each time.
        if (riid == uuidof<IRasterDataset>() || riid == uuidof<IUnknown>()) {
            *ppv = static_cast<IRasterDataset*>(this);
        } else if (riid == uuidof<IRasterBurnInMarker>()) {
            *ppv = static_cast<IRasterBurnInMarker*>(this);
        } else {
            // Other interfaces come straight from the inner dataset, so such a pointer counts its
            // references there and no longer leads back to this object.
            return m_inner->QueryInterface(riid, ppv);
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The count is copied first because m_refs is gone once the object deletes itself.
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT get_Format(BSTR* v) override { return m_inner->get_Format(v); }
    HRESULT get_SensorType(BSTR* v) override { return m_inner->get_SensorType(v); }
    HRESULT get_CompressionType(BSTR* v) override { return m_inner->get_CompressionType(v); }
    HRESULT CreateDefaultRaster(IRaster** r) override { return m_inner->CreateDefaultRaster(r); }
    HRESULT get_CompleteName(BSTR* v) override { return m_inner->get_CompleteName(v); }

private:
    ComPtr<IRasterDataset> m_inner;
    // Starts at 1 for the creator, so the first ComPtr must take the object over without another
    // AddRef.
    ULONG m_refs = 1;
};

}  // namespace drivers_test
