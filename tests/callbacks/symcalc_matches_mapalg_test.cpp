// dalkhost symcalc (inputs as the library's symbols, read through the callbacks) and
// dalkhost mapalg (the engine on the files) give the same cells for the same statement.
#include "tests/legacy/engine_fixture.h"

#include <sys/wait.h>

#include <cstdio>
#include <string>

#ifdef DALK_HOST_PATH

namespace {

using dalk::enginetest::Grid;
using dalk::enginetest::MakeGrid;
using dalk::enginetest::ReadGridFile;
using dalk::enginetest::WriteGrid;

int RunHost(const std::string& arguments, std::string* output) {
    const std::string command = std::string(DALK_HOST_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SymcalcMatchesMapalg, SameCellsForTheSameStatementAndSettings) {
    const std::string folder = dalk::test::TempFolder();
    Grid a = MakeGrid(11, 9, false, [](int32_t c, int32_t r) { return c * 3 - r; }, [](int32_t c, int32_t r) { return c == r; });
    a.top = 9;
    Grid b = MakeGrid(6, 5, true, [](int32_t c, int32_t r) { return 0.25 * c + r; }, [](int32_t c, int32_t r) { return c == 4 && r == 1; });
    b.cell = 2;
    b.left = 1.5;
    b.top = 10;
    WriteGrid(folder + "/a.tif", a);
    WriteGrid(folder + "/b.tif", b);
    const std::string inputs = "--in a=" + folder + "/a.tif --in b=" + folder + "/b.tif ";
    struct Case {
        const char* name;
        std::string settings;
    };
    const Case cases[] = {{"defaults", ""}, {"cell and extent", "--cell 1.5 --extent 2 1 10.5 8.5 "}};
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string direct = folder + "/direct" + std::to_string(k) + ".tif";
        const std::string viaSymbols = folder + "/symbols" + std::to_string(k) + ".tif";
        ++k;
        std::string log;
        ASSERT_EQ(0, RunHost("mapalg " + c.settings + "'" + direct + " = " + folder + "/a.tif + " + folder + "/b.tif * 2'", &log))
            << log;
        ASSERT_EQ(0, RunHost("symcalc " + c.settings + inputs + viaSymbols + " 'a + b * 2'", &log)) << log;
        const auto one = ReadGridFile(direct), two = ReadGridFile(viaSymbols);
        ASSERT_EQ(one.columns, two.columns);
        ASSERT_EQ(one.rows, two.rows);
        for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(one.transform[i], two.transform[i]) << i;
        ASSERT_EQ(one.values.size(), two.values.size());
        size_t validCells = 0;
        for (size_t i = 0; i < one.values.size(); ++i) {
            ASSERT_EQ(one.valid[i], two.valid[i]) << i;
            if (one.valid[i]) {
                ++validCells;
                ASSERT_EQ(one.values[i], two.values[i]) << i;
            }
        }
        EXPECT_GT(validCells, 0u);
    }
}

}  // namespace

#endif
