// dalkhost copy --mask: the mask must lie on the input's grid (the copy driver pairs cells by
// position, so a mask elsewhere would mask the wrong cells), and masked cells become NoData
// even when the input has no NoData value of its own.
#include "tests/examples/host_process.h"

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FileText;
using dalkhost::test::HostRun;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;

constexpr LONG kWidth = 40, kHeight = 30;

TEST(HostCopyMask, TheMaskMeetsTheInputOnItsGridAndMasksToNoData) {
    const std::string folder = dalk::test::TempFolder();
    std::vector<double> values(size_t(kWidth) * kHeight), ones(values.size(), 1.0);
    std::vector<uint8_t> maskValid(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = double(i % 97) + 0.5;
        maskValid[i] = (i % kWidth) < 25 && (i / kWidth) % 3 != 1;
    }
    // All cells valid: the fixture gives the input no NoData value.
    dalk::test::MakeGeoTiff(folder + "/in.tif", PT_FLOAT, kWidth, kHeight, values, {},
                            dalk::test::RasterOptions().Origin(100, 200));
    dalk::test::MakeGeoTiff(folder + "/mask.tif", PT_UCHAR, kWidth, kHeight, ones, maskValid,
                            dalk::test::RasterOptions().Origin(100, 200));
    dalk::test::MakeGeoTiff(folder + "/shifted.tif", PT_UCHAR, kWidth, kHeight, ones, maskValid,
                            dalk::test::RasterOptions().Origin(110, 200));

    std::ofstream(folder + "/out.tif") << "kept";
    HostRun run = RunHost({"copy", folder + "/in.tif", folder + "/out.tif", "--mask", folder + "/shifted.tif", "--overwrite"});
    EXPECT_EQ(run.exitCode, 2) << Describe(run);
    EXPECT_NE(run.err.find("is not on the grid of"), std::string::npos) << Describe(run);
    EXPECT_EQ(FileText(folder + "/out.tif"), "kept");

    for (const bool invert : {false, true}) {
        std::vector<std::string> args = {"copy", folder + "/in.tif", folder + "/out.tif", "--mask", folder + "/mask.tif",
                                         "--overwrite"};
        if (invert) args.push_back("--invert");
        run = RunHost(args);
        ASSERT_EQ(run.exitCode, 0) << Describe(run);
        const auto out = ReadRaster(folder + "/out.tif");
        ASSERT_TRUE(out.opened);
        ASSERT_EQ(out.values.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            const bool kept = (maskValid[i] != 0) != invert;
            ASSERT_EQ(out.valid[i] != 0, kept) << "cell " << i << (invert ? " inverted" : "");
            if (kept) {
                ASSERT_EQ(out.values[i], values[i]) << "cell " << i;
            }
        }
    }
}

}  // namespace
