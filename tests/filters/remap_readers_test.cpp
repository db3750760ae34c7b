// The library's remap file reader (NumberRemap, as `dalkhost filter --remap` uses it) and the
// engine's own reader (RECLASS ... DATA in `dalkhost mapalg`) read the same files alike: a
// warning for the same lines, the engine's cells equal the library's lookup, and the two
// commands write the same cells on an integer raster, except below a lowest-input line.
#include "tests/examples/host_process.h"
#include "tests/filters/remap_fixture.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <set>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;

// The line numbers of "PATH:LINE:" in the library's messages.
std::set<int> LibraryWarnings(const std::string& path) {
    std::set<int> lines;
    const std::wstring prefix = std::wstring(path.begin(), path.end()) + L":";
    for (const auto& m : dalk::host::TakeThreadMessages())
        for (const std::wstring& arg : m.args)
            if (arg.rfind(prefix, 0) == 0) lines.insert(std::stoi(arg.substr(prefix.size())));
    return lines;
}

// The same from the engine's printed messages.
std::set<int> EngineWarnings(const std::string& printed, const std::string& path) {
    std::set<int> lines;
    for (size_t at = printed.find(path + ":"); at != std::string::npos; at = printed.find(path + ":", at + 1))
        lines.insert(std::atoi(printed.c_str() + at + path.size() + 1));
    return lines;
}

TEST(RemapReaders, FilterAndReclassReadEveryFileAlike) {
    struct FileCase {
        const char* name;
        const char* text;
        bool warns = false;  // some line is refused
        // The engine's values below a lowest-input line are NoData; the library's remap adds
        // that range only when its client gave it the lowest value of the input, and
        // `dalkhost filter` does not, so there the cells keep their values.
        std::optional<double> lowestInput;
    };
    const FileCase cases[] = {
        {"every line form", "1 5 : 10\n6 : 20\n7\n8 9\n", false, {}},
        {"ranges sharing a bound", "0 10 : 1\n10 20 : 2\n", false, {}},
        {"a shared bound, the lower range last", "10 20 : 2\n0 10 : 1\n", false, {}},
        {"NoData outputs", "2 4 : _NODATA\n5 : _nodata\n6 8 : 3\n", false, {}},
        {"comments and blank lines", "# 1 : 9\n\n   \n2 : 3\n#4 : 4\n", false, {}},
        {"bad lines", "1 2 3 4 5\n1.5x : 3\n2 : abc\n4 : 7\n1 2 3 4\n12 : 2.5\n", true, {}},
        {"overlapping ranges", "0 10 : 1\n5 15 : 2\n", false, {}},
        {"lowest input", "lowest-input 3\n5 9 : 1\n", false, 3.0},
        {"lowest output", "lowest-output 100\n3\n4 8\n", false, {}},
        {"CRLF lines", "1 3 : 30\r\n9\r\n", false, {}},
        {"nan bounds", "nan : 5\n1 nan : 6\n-inf 0 : 7\n2 : 8\n", true, {}},
        {"byte-order mark", "\xEF\xBB\xBF" "1 : 4\n2 : 5\n", false, {}},
    };
    const std::string folder = dalk::test::TempFolder();
    const int width = 8, height = 4;
    int index = 0;
    for (const auto& [type, first] : {std::pair{PT_LONG, -5}, std::pair{PT_UCHAR, 0}}) {
        for (const FileCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (type == PT_LONG ? ", signed 32-bit" : ", unsigned 8-bit"));
            std::vector<double> values;
            std::vector<uint8_t> valid;
            for (int i = 0; i < width * height; ++i) {
                values.push_back(i + first);
                valid.push_back(i % 9 != 4);
            }
            const std::string in = folder + "/in" + std::to_string(index) + ".tif";
            dalk::test::MakeGeoTiff(in, type, width, height, values, valid);
            const std::string path = folder + "/remap" + std::to_string(++index) + ".txt";
            dalk::test::WriteFile(path, c.text);

            auto remap = dalk::test::NewNumberRemap();
            dalk::host::ClearThreadMessages();
            ASSERT_EQ(S_OK, remap->LoadFromFile(BString(std::wstring(path.begin(), path.end()))));
            const std::set<int> libraryLines = LibraryWarnings(path);
            EXPECT_EQ(c.warns, !libraryLines.empty());
            // The library's remap as the engine reads the file: told the input's lowest value.
            auto bounded = dalk::test::NewNumberRemap();
            ComPtr<IRemapPrivate> boundedPrivate;
            ASSERT_EQ(S_OK, bounded.As(boundedPrivate));
            ASSERT_EQ(S_OK, boundedPrivate->put_LowestInput(first));
            ASSERT_EQ(S_OK, bounded->LoadFromFile(BString(std::wstring(path.begin(), path.end()))));
            dalk::host::ClearThreadMessages();
            auto belowLowest = [&](double v) { return c.lowestInput && v < *c.lowestInput; };

            const std::string reclassed = folder + "/r" + std::to_string(index) + ".tif";
            const auto engineRun = RunHost({"mapalg", "--verify", "off", reclassed + " = RECLASS(" + in + ", " + path + ", DATA)"});
            ASSERT_EQ(0, engineRun.exitCode) << Describe(engineRun);
            EXPECT_EQ(libraryLines, EngineWarnings(engineRun.out + engineRun.err, path));

            // Each valid cell: the library's lookup (a miss keeps the value) against the engine.
            const auto r = ReadRaster(reclassed);
            ASSERT_TRUE(r.opened);
            ASSERT_EQ(values.size(), r.values.size());
            for (size_t i = 0; i < values.size(); ++i) {
                if (!valid[i]) {
                    EXPECT_FALSE(r.valid[i]) << "cell " << i;
                    continue;
                }
                LONG out = 0;
                VARIANT_BOOL isNoData = 0;
                const bool found = bounded->Lookup(values[i], &out, &isNoData) == S_OK;
                if (belowLowest(values[i])) {
                    EXPECT_NE(S_OK, remap->Lookup(values[i], &out, &isNoData)) << "value " << values[i];
                } else {
                    LONG unboundedOut = 0;
                    VARIANT_BOOL unboundedNoData = 0;
                    EXPECT_EQ(found, remap->Lookup(values[i], &unboundedOut, &unboundedNoData) == S_OK) << "value " << values[i];
                }
                const bool wantValid = !found || !isNoData;
                EXPECT_EQ(wantValid, r.valid[i] != 0) << "value " << values[i];
                if (wantValid && r.valid[i]) {
                    EXPECT_EQ(found ? double(out) : values[i], r.values[i]) << "value " << values[i];
                }
            }

            // The filter command on the same file: cell for cell what the statement wrote (read
            // through GDAL with the signedness each output declares).
            const std::string filtered = folder + "/f" + std::to_string(index) + ".tif";
            const auto filterRun = RunHost({"filter", in, "--remap", path, filtered});
            ASSERT_EQ(0, filterRun.exitCode) << Describe(filterRun);
            ComPtr<IRasterDataset> filterOut, engineOut;
            ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(filtered, &filterOut));
            ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(reclassed, &engineOut));
            const dalk::test::Cells f = dalk::test::GdalBand(filterOut.Get()), e = dalk::test::GdalBand(engineOut.Get());
            ASSERT_EQ(values.size(), f.values.size());
            ASSERT_EQ(values.size(), e.values.size());
            for (size_t i = 0; i < values.size(); ++i) {
                if (valid[i] && belowLowest(values[i])) {
                    EXPECT_FALSE(e.valid[i]) << "filter, value " << values[i];
                    EXPECT_TRUE(f.valid[i]) << "filter, value " << values[i];
                    EXPECT_EQ(values[i], f.values[i]) << "filter, value " << values[i];
                    continue;
                }
                EXPECT_EQ(e.valid[i], f.valid[i]) << "filter, value " << values[i];
                if (e.valid[i] && f.valid[i]) {
                    EXPECT_EQ(e.values[i], f.values[i]) << "filter, value " << values[i];
                }
            }
        }
    }
}

}  // namespace
