// dalkhost copy --mask: the mask meets the input by coordinates (a mask on another grid
// masks the input cells whose centres fall on its valid cells, and every cell outside it),
// and masked cells become NoData even when the input has no NoData value of its own.
#include "tests/examples/host_process.h"

#include <cmath>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::HostRun;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;

constexpr LONG kWidth = 40, kHeight = 30;
constexpr double kLeft = 100, kTop = 200;  // cells of 1

struct MaskGrid {
    const char* what;
    LONG width, height;
    double left, top, cell;
};

TEST(HostCopyMask, TheMaskMeetsTheInputByCoordinatesAndMasksToNoData) {
    const std::string folder = dalk::test::TempFolder();
    std::vector<double> values(size_t(kWidth) * kHeight);
    for (size_t i = 0; i < values.size(); ++i) values[i] = double(i % 97) + 0.5;
    // All cells valid: the fixture gives the input no NoData value.
    dalk::test::MakeGeoTiff(folder + "/in.tif", PT_FLOAT, kWidth, kHeight, values, {},
                            dalk::test::RasterOptions().Origin(kLeft, kTop));

    // No input cell centre lies on an edge of the shifted masks' cells.
    const MaskGrid grids[] = {
        {"the input's grid", kWidth, kHeight, kLeft, kTop, 1.0},
        {"shifted by whole cells", kWidth, kHeight, kLeft + 10, kTop, 1.0},
        {"shifted, coarser, partly outside", 30, 20, 110.4, 196.7, 1.5},
    };
    for (const MaskGrid& g : grids) {
        const std::string maskPath = folder + "/mask.tif";
        std::filesystem::remove(maskPath);
        std::vector<double> ones(size_t(g.width) * g.height, 1.0);
        std::vector<uint8_t> maskValid(ones.size());
        for (size_t i = 0; i < ones.size(); ++i) maskValid[i] = (i % g.width) < size_t(g.width) * 2 / 3 && (i / g.width) % 3 != 1;
        dalk::test::MakeGeoTiff(maskPath, PT_UCHAR, g.width, g.height, ones, maskValid,
                                dalk::test::RasterOptions().Cell(g.cell).Origin(g.left, g.top));
        for (const bool invert : {false, true}) {
            SCOPED_TRACE(std::string(g.what) + (invert ? ", inverted" : ""));
            std::vector<std::string> args = {"copy", folder + "/in.tif", folder + "/out.tif", "--mask", maskPath,
                                             "--overwrite"};
            if (invert) args.push_back("--invert");
            const HostRun run = RunHost(args);
            ASSERT_EQ(run.exitCode, 0) << Describe(run);
            const auto out = ReadRaster(folder + "/out.tif");
            ASSERT_TRUE(out.opened);
            ASSERT_EQ(out.values.size(), values.size());
            size_t kept = 0;
            for (LONG r = 0; r < kHeight; ++r) {
                for (LONG c = 0; c < kWidth; ++c) {
                    // The mask cell under the input cell's centre; none outside the mask.
                    const double x = kLeft + c + 0.5, y = kTop - r - 0.5;
                    const auto mc = static_cast<LONG>(std::floor((x - g.left) / g.cell));
                    const auto mr = static_cast<LONG>(std::floor((g.top - y) / g.cell));
                    const bool inside = mc >= 0 && mc < g.width && mr >= 0 && mr < g.height;
                    const bool maskSet = inside && maskValid[size_t(mr) * g.width + mc] != 0;
                    const bool want = maskSet != invert;
                    const size_t i = size_t(r) * kWidth + c;
                    ASSERT_EQ(out.valid[i] != 0, want) << "cell " << c << "," << r;
                    if (want) {
                        ASSERT_EQ(out.values[i], values[i]) << "cell " << c << "," << r;
                        ++kept;
                    }
                }
            }
            EXPECT_GT(kept, 0u);
            EXPECT_LT(kept, values.size());
        }
    }
}

}  // namespace
