// Every band of a multi-band file as a grid operand: the builders over a raster and the
// reclassification of every band read band N's own cells (checked against GDAL's reading of
// that band), a stack's band still reads its member, and the single-band descriptions that
// stand for later bands go with the grids that read them, leaving their source untouched.
#include "tests/grid/twin_fixtures.h"

#include "engine/vu_progressor.h"
#include "filters/remap_interfaces.h"
#include "grid/dalk_grid.h"
#include "grid/output_files.h"
#include "platform/com/utf16.h"
#include "platform/host/dataset.h"
#include "platform/host/environment.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/pramlet/grid_bands.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gdal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 5, kHeight = 4, kBands = 3;
constexpr double kNoData = -9999;

std::string LastMessage() {
    const auto& messages = dalk::host::ThreadMessages();
    return messages.empty() ? std::string() : String(messages.back().text).ToUtf8();
}

// A band as GDAL reads it: cells row by row (nullopt for NoData) and its georeferencing.
struct GdalCells {
    std::vector<std::optional<double>> cells;
    std::array<double, 6> transform{};
};

GdalCells ReadWithGdal(const std::string& path, int band) {
    GdalCells out;
    GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
    EXPECT_NE(nullptr, dataset) << path;
    if (!dataset) return out;
    EXPECT_EQ(CE_None, GDALGetGeoTransform(dataset, out.transform.data()));
    GDALRasterBandH h = GDALGetRasterBand(dataset, band);
    const int width = GDALGetRasterXSize(dataset), height = GDALGetRasterYSize(dataset);
    std::vector<double> values(size_t(width) * height);
    EXPECT_EQ(CE_None, GDALRasterIO(h, GF_Read, 0, 0, width, height, values.data(), width, height, GDT_Float64, 0, 0));
    int hasNoData = 0;
    const double noData = GDALGetRasterNoDataValue(h, &hasNoData);
    for (double v : values) out.cells.push_back(hasNoData && v == noData ? std::nullopt : std::optional<double>(v));
    GDALClose(dataset);
    return out;
}

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The band descriptions of this process in the system's temporary folder.
size_t Descriptions() { return dalk::test::ScratchFiles("band", ::getpid()); }

// The operands of "N(A, B, C)".
std::vector<std::string> Arguments(const std::wstring& text) {
    std::vector<std::string> out;
    const size_t open = text.find(L'('), close = text.rfind(L')');
    if (open == std::wstring::npos || close == std::wstring::npos) return out;
    std::wstringstream list(text.substr(open + 1, close - open - 1));
    for (std::wstring item; std::getline(list, item, L',');) {
        item.erase(0, item.find_first_not_of(L' '));
        out.push_back(dalk::WideToUtf8(item));
    }
    return out;
}

class BandOperands : public ::testing::Test {
protected:
    void SetUp() override {
        dalk::test::StartLibrary();
        dalk::host::ClearThreadMessages();
        folder = dalk::test::TempFolder();
        source = folder + "/three.tif";
        // Each band orders its cells differently and has its own fraction and NoData cell, so
        // a band read in place of another shows in a maximum, a minimum and a reclassification.
        for (int b = 0; b < kBands; ++b)
            for (int i = 0; i < kWidth * kHeight; ++i) {
                values.push_back(double((i * (b + 2) + 3 * b) % 11) + 0.25 * b);
                valid.push_back((i + 5 * b) % 17 != 3);
            }
        dalk::test::MakeGeoTiff(source, PT_FLOAT, kWidth, kHeight, values, valid,
                                dalk::test::RasterOptions().Bands(kBands).Cell(10).Origin(500, 900).NoData(kNoData));
        for (int b = 1; b <= kBands; ++b) bands.push_back(ReadWithGdal(source, b));
        sourceBytes = Bytes(source);
        ComPtr<IWorkspace> workspace;
        ASSERT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
        environment = dalk::host::CreateEnvironment();
        ASSERT_EQ(S_OK, environment->putref_OutWorkspace(workspace.Get()));
        ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(source, &dataset));
        ASSERT_EQ(0u, Descriptions());
    }
    void TearDown() override {
        dataset.Reset();
        // The source is as it was made and no description outlived its grid.
        EXPECT_EQ(sourceBytes, Bytes(source));
        EXPECT_EQ(0u, Descriptions());
        std::error_code error;
        fs::remove_all(folder, error);
    }
    ComPtr<IGrid> NewGrid() {
        ComPtr<IGrid> grid;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
        EXPECT_EQ(S_OK, grid->putref_Environment(environment.Get()));
        return grid;
    }
    // A grid's output as GDAL reads it, on the source's cells.
    void ExpectCells(IGrid* grid, const std::vector<std::optional<double>>& expected, const std::string& what) {
        const GdalCells cells = ReadWithGdal(dalk::WideToUtf8(TextOf(grid)), 1);
        EXPECT_EQ(bands[0].transform, cells.transform) << what;
        ASSERT_EQ(expected.size(), cells.cells.size()) << what;
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(expected[i].has_value(), cells.cells[i].has_value()) << what << " cell " << i;
            if (expected[i]) {
                EXPECT_EQ(static_cast<float>(*expected[i]), static_cast<float>(*cells.cells[i])) << what << " cell " << i;
            }
        }
    }
    // A cell's maximum or minimum over the bands; NoData where any band has none.
    std::vector<std::optional<double>> Over(bool maximum) const {
        std::vector<std::optional<double>> out;
        for (size_t i = 0; i < bands[0].cells.size(); ++i) {
            std::optional<double> v;
            bool all = true;
            for (const GdalCells& band : bands) {
                if (!band.cells[i]) all = false;
                else if (!v || (maximum ? *band.cells[i] > *v : *band.cells[i] < *v)) v = band.cells[i];
            }
            out.push_back(all ? v : std::nullopt);
        }
        return out;
    }

    std::string folder, source, sourceBytes;
    std::vector<double> values;
    std::vector<uint8_t> valid;
    std::vector<GdalCells> bands;
    ComPtr<IRasterAnalysisEnvironment> environment;
    ComPtr<IRasterDataset> dataset;
};

// MAX and MIN over the bands of the file: every operand reads its own band, with the file's
// georeferencing, and the statement evaluates to the cells GDAL's bands give.
TEST_F(BandOperands, AFunctionOverTheBandsReadsEachBandOfTheFile) {
    // The fixture's bands each win a maximum and a minimum somewhere.
    for (bool maximum : {true, false})
        for (int b = 0; b < kBands; ++b) {
            const auto over = Over(maximum);
            bool wins = false;
            for (size_t i = 0; i < over.size(); ++i) wins |= over[i] && bands[b].cells[i] == over[i];
            ASSERT_TRUE(wins) << "band " << b + 1 << (maximum ? " max" : " min");
        }
    for (const wchar_t* name : {L"MAX", L"MIN"}) {
        ComPtr<IGrid> grid = NewGrid();
        BString function(name), none(L"");
        ASSERT_EQ(S_OK, grid->FunctionWithRasterList(function.Get(), nullptr, dataset.Get(), none.Get())) << LastMessage();
        const std::vector<std::string> operands = Arguments(TextOf(grid.Get()));
        ASSERT_EQ(size_t(kBands), operands.size()) << dalk::WideToUtf8(TextOf(grid.Get()));
        EXPECT_TRUE(fs::equivalent(source, operands[0]));
        for (int b = 0; b < kBands; ++b) {
            const GdalCells read = ReadWithGdal(operands[b], 1);
            EXPECT_EQ(bands[b].cells, read.cells) << "band " << b + 1;
            EXPECT_EQ(bands[b].transform, read.transform) << "band " << b + 1;
        }
        EXPECT_EQ(size_t(kBands - 1), Descriptions());
        ASSERT_EQ(S_OK, grid->Evaluate()) << LastMessage();
        ExpectCells(grid.Get(), Over(std::wstring(name) == L"MAX"), dalk::WideToUtf8(name));
        // The run is over: its operands and their descriptions are gone.
        EXPECT_EQ(0u, Descriptions());
    }
}

// A statement that fails, one cancelled and one never run leave no description behind either.
TEST_F(BandOperands, DescriptionsGoWithAFailedOrCancelledRunAndWithAGridNeverRun) {
    enum class End { Fails, Cancelled, NeverRuns };
    for (End end : {End::Fails, End::Cancelled, End::NeverRuns}) {
        BString name(end == End::Fails ? L"NOSUCHFUNCTION" : L"MAX"), none(L"");
        ComPtr<IGrid> grid = NewGrid();
        ASSERT_EQ(S_OK, grid->FunctionWithRasterList(name.Get(), nullptr, dataset.Get(), none.Get())) << LastMessage();
        EXPECT_EQ(size_t(kBands - 1), Descriptions());
        ComPtr<IVUProgressor> progressor;
        if (end == End::Cancelled) {
            ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUProgressor, nullptr, 23, uuidof<IVUProgressor>(),
                                             progressor.AsVoid()));
            ASSERT_EQ(S_OK, progressor->putref_TrackCancel(dalk::host::CreateTrackCancel([] { return false; }).Get()));
        }
        dalk::host::ClearThreadMessages();
        if (end != End::NeverRuns) {
            EXPECT_TRUE(FAILED(grid->Evaluate()));
            // The run is over: the grid itself still lives.
            EXPECT_EQ(0u, Descriptions()) << int(end);
        }
        if (end == End::Cancelled) {
            bool cancelled = false;
            for (const auto& m : dalk::host::TakeThreadMessages()) cancelled = cancelled || m.number == 10017;
            EXPECT_TRUE(cancelled);
            progressor->putref_TrackCancel(nullptr);
        }
        grid.Reset();
        EXPECT_EQ(0u, Descriptions()) << int(end);
    }
}

// Deleting a description as a temporary raster deletes the description alone: GDAL lists
// the file it refers to among its files.
TEST_F(BandOperands, DeletingADescriptionKeepsItsSource) {
    std::string description;
    std::wstring reason;
    ASSERT_EQ(S_OK, DescribeBand(source, 2, description, reason)) << dalk::WideToUtf8(reason);
    EXPECT_EQ(bands[1].cells, ReadWithGdal(description, 1).cells);
    dalk::analysis::DeleteRasterFiles(W(description));
    EXPECT_FALSE(fs::exists(description));
    EXPECT_TRUE(fs::exists(source));

    // A band past the file's last is GDAL's refusal, and nothing is written.
    description.clear();
    EXPECT_EQ(E_FAIL, DescribeBand(source, kBands + 1, description, reason));
    EXPECT_TRUE(description.empty());
    EXPECT_FALSE(reason.empty());
}

// The grid's reclassification of every band: band N's output holds band N's classes.
TEST_F(BandOperands, ReclassificationOfEveryBandReadsEachBand) {
    struct Range {
        double low, high;
        int32_t cls;
    };
    const std::vector<Range> ranges = {{0, 2.5, 100}, {4, 6.3, 200}, {8, 10.6, 300}};
    ComPtr<INumberRemap> numbers;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidNumberRemap, nullptr, 23, uuidof<INumberRemap>(), numbers.AsVoid()));
    for (const Range& r : ranges) ASSERT_EQ(S_OK, numbers->MapRange(r.low, r.high, r.cls));
    // Unmapped cells keep their whole part.
    std::vector<std::vector<std::optional<double>>> expected;
    for (const GdalCells& band : bands) {
        std::vector<std::optional<double>> cells;
        for (const auto& v : band.cells) {
            std::optional<double> out;
            if (v) {
                out = std::trunc(*v);
                for (const Range& r : ranges)
                    if (r.low <= *v && *v <= r.high) out = r.cls;
            }
            cells.push_back(out);
        }
        expected.push_back(cells);
    }
    ASSERT_NE(expected[0], expected[1]);
    ASSERT_NE(expected[1], expected[2]);
    ComPtr<IGrid> grid = NewGrid();
    ComPtr<IGeoDataset> result;
    ASSERT_EQ(S_OK, grid->ReclassByDescriptor(dataset.Get(), numbers.Get(), VARIANT_TRUE, &result)) << LastMessage();
    ComPtr<IRasterBandCollection> collection;
    ASSERT_EQ(S_OK, QueryTo(result.Get(), &collection));
    LONG count = 0;
    ASSERT_EQ(S_OK, collection->get_Count(&count));
    ASSERT_EQ(kBands, count);
    for (LONG b = 0; b < count; ++b) {
        ComPtr<IRasterBand> band;
        ComPtr<IGrid> reclassified;
        ASSERT_EQ(S_OK, collection->Item(b, &band));
        ASSERT_EQ(S_OK, QueryTo(band.Get(), &reclassified));
        ExpectCells(reclassified.Get(), expected[size_t(b)], "band " + std::to_string(b + 1));
    }
}

// A stack's later band reads its member grid where the stack has one beside it; a stack of
// listed grids has none, and its own band stands for the member.
TEST_F(BandOperands, AStacksBandReadsItsMember) {
    struct Case {
        const char* stack;
        bool members;  // the members are the stack's "c1", "c2" grids
    };
    for (const Case& c : {Case{"s", true}, Case{"t", false}}) {
        const std::string stack = folder + "/" + c.stack;
        std::vector<std::string> members;
        for (int g = 0; g < 2; ++g) {
            std::vector<double> cells;
            for (int i = 0; i < kWidth * kHeight; ++i) cells.push_back(double((i * (3 - g)) % 7) - g);
            members.push_back(c.members ? stack + "c" + std::to_string(g + 1) : stack + "_m" + std::to_string(g));
            dalk::test::MakeGeoTiff(members.back(), PT_FLOAT, kWidth, kHeight, cells, {},
                                    dalk::test::RasterOptions().Cell(10).Origin(500, 900));
        }
        ComPtr<IGrid> maker = NewGrid();
        const std::string list = members[0] + ";" + members[1] + ";";
        ASSERT_EQ(S_OK, maker->MakeIndexStack(BString(W(stack).c_str()).Get(), 2, BString(W(list).c_str()).Get()))
            << LastMessage();
        ComPtr<IGeoDataset> raster;
        ASSERT_EQ(S_OK, maker->OpenStack(BString(W(stack).c_str()).Get(), &raster));
        ComPtr<IGrid> grid = NewGrid();
        BString max(L"MAX"), none(L"");
        ASSERT_EQ(S_OK, grid->FunctionWithRasterList(max.Get(), nullptr, raster.Get(), none.Get())) << LastMessage();
        const std::vector<std::string> operands = Arguments(TextOf(grid.Get()));
        ASSERT_EQ(2u, operands.size());
        if (c.members) {
            EXPECT_EQ(members[1], operands[1]);
            EXPECT_EQ(0u, Descriptions());
        } else {
            EXPECT_EQ(ReadWithGdal(members[1], 1).cells, ReadWithGdal(operands[1], 1).cells);
        }
        const GdalCells first = ReadWithGdal(members[0], 1), second = ReadWithGdal(members[1], 1);
        std::vector<std::optional<double>> expected;
        for (size_t i = 0; i < first.cells.size(); ++i) expected.push_back(std::max(*first.cells[i], *second.cells[i]));
        ASSERT_EQ(S_OK, grid->Evaluate()) << LastMessage();
        ExpectCells(grid.Get(), expected, c.stack);
    }
}

}  // namespace
