// krigeCC's progress through the grid I/O hook, one step per chunk of rows, and a break
// raised from a step ends the run with -99 and no output left.
#include "platform/legacy/velkor/velkor.h"
#include "tests/legacy/engine_fixture.h"
#include "tests/support/feature_files.h"

#include <filesystem>

namespace {

using namespace dalk::enginetest;

class KrigeProgress : public EngineTest {
protected:
    std::string Points() {
        std::vector<dalk::test::FeatureRow> rows;
        for (int i = 0; i < 30; ++i) {
            const double x = (i * 37) % 100, y = (i * 61) % 100;
            rows.push_back({"POINT (" + std::to_string(x) + " " + std::to_string(y) + ")",
                            {std::to_string(std::sin(x / 20) + y / 50)}});
        }
        const std::string path = Path("pts.shp");
        std::string reason;
        EXPECT_TRUE(dalk::test::WriteFeatureFile(path, wkbPoint, {{"Z", OFTReal}}, rows, 0, &reason)) << reason;
        return path;
    }
    int32_t Krige(const std::string& points, const std::string& out) {
        const double radius[2] = {8, 0}, extent[4] = {0, 0, 100, 100};
        SemivariogramParams params{1, 0, 40.0, 1.0, 0.1, 5.0};
        return krigeCC(points.c_str(), "", out.c_str(), "", "", "Z", 2, 1, 0, 1, radius, 0.5, extent, "", &params);
    }
};

TEST_F(KrigeProgress, AStepPerChunkOfRows) {
    const std::string points = Points();
    ASSERT_EQ(0, Krige(points, Path("out.tif")));
    // 200 rows in chunks of 64: four steps between the start and the end.
    std::vector<std::string> progress;
    for (const std::string& line : HookLog::Lines())
        if (line.rfind("1 ", 0) == 0) progress.push_back(line);
    const std::vector<std::string> expected = {"1 -1 Kriging 4", "1 1  4", "1 2  4", "1 3  4", "1 4  4", "1 -2  0"};
    EXPECT_EQ(expected, progress);
}

TEST_F(KrigeProgress, ABreakFromAStepEndsWith99AndLeavesNoOutput) {
    const std::string points = Points();
    // A break left over from an earlier run does not end this one.
    brksigC();
    HookLog::OnStep() = [](int32_t step) {
        if (step == 2) brksigC();
    };
    EXPECT_EQ(-99, Krige(points, Path("out.tif")));
    EXPECT_FALSE(std::filesystem::exists(Path("out.tif")));
    HookLog::OnStep() = nullptr;
    EXPECT_EQ(0, Krige(points, Path("out.tif")));
}

}  // namespace
