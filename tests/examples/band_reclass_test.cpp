// dalkhost grid reclass over a three-band GeoTIFF: band N of OUT is band N of IN reclassified
// (checked against GDAL's reading of IN's band and the ranges applied here), IN is untouched,
// and the run leaves neither a temporary grid nor a band description behind.
#include "tests/examples/host_process.h"

#include <cmath>
#include <optional>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FileText;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostProcess;
using dalkhost::test::HostRun;

constexpr int kWidth = 9, kHeight = 7, kBands = 3;

// Band `band` of `path` as GDAL reads it; nullopt for NoData.
std::vector<std::optional<double>> Band(const std::string& path, int band, int* count = nullptr) {
    std::vector<std::optional<double>> cells;
    GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!dataset) return cells;
    if (count) *count = GDALGetRasterCount(dataset);
    GDALRasterBandH h = GDALGetRasterBand(dataset, band);
    std::vector<double> values(size_t(kWidth) * kHeight);
    if (h && GDALGetRasterXSize(dataset) == kWidth && GDALGetRasterYSize(dataset) == kHeight &&
        GDALRasterIO(h, GF_Read, 0, 0, kWidth, kHeight, values.data(), kWidth, kHeight, GDT_Float64, 0, 0) == CE_None) {
        int hasNoData = 0;
        const double noData = GDALGetRasterNoDataValue(h, &hasNoData);
        for (double v : values) cells.push_back(hasNoData && v == noData ? std::nullopt : std::optional<double>(v));
    }
    GDALClose(dataset);
    return cells;
}

TEST(HostBandReclass, EveryBandOfAThreeBandFileIsReclassifiedIntoItsBandOfOut) {
    const std::string folder = dalk::test::TempFolder(), in = folder + "/three.tif", out = folder + "/o.tif";
    std::vector<double> values;
    std::vector<uint8_t> valid;
    for (int b = 0; b < kBands; ++b)
        for (int i = 0; i < kWidth * kHeight; ++i) {
            values.push_back(double((i * (b + 2) + 3 * b) % 11) + 0.25 * b);
            valid.push_back((i + 7 * b) % 13 != 2);
        }
    dalk::test::MakeGeoTiff(in, PT_FLOAT, kWidth, kHeight, values, valid,
                            dalk::test::RasterOptions().Bands(kBands).Cell(10).Origin(1000, 2000).NoData(-9999));
    const std::string before = FileText(in);
    HostProcess host({"grid", "reclass", in, "--ranges", "0 2.5:100,4 6.3:200", "-o", out});
    const pid_t pid = host.Pid();
    const HostRun run = host.Wait();
    ASSERT_EQ(0, run.exitCode) << Describe(run);
    std::vector<std::vector<std::optional<double>>> written;
    for (int b = 1; b <= kBands; ++b) {
        const auto source = Band(in, b);
        int count = 0;
        const auto cells = Band(out, b, &count);
        ASSERT_EQ(kBands, count);
        ASSERT_EQ(size_t(kWidth) * kHeight, source.size());
        ASSERT_EQ(source.size(), cells.size()) << "band " << b;
        for (size_t i = 0; i < source.size(); ++i) {
            std::optional<double> want;
            if (source[i]) {
                const double v = *source[i];
                want = v >= 0 && v <= 2.5 ? 100 : v >= 4 && v <= 6.3 ? 200 : std::trunc(v);
            }
            ASSERT_EQ(want.has_value(), cells[i].has_value()) << "band " << b << " cell " << i;
            if (want) {
                EXPECT_EQ(*want, *cells[i]) << "band " << b << " cell " << i;
            }
        }
        written.push_back(cells);
    }
    // The bands differ, so a band written in place of another shows.
    EXPECT_NE(written[0], written[1]);
    EXPECT_NE(written[1], written[2]);
    EXPECT_EQ(before, FileText(in));
    EXPECT_EQ(0u, dalk::test::ScratchFiles("band", pid));
    EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"o.tif", "three.tif"}));
}

}  // namespace
