// The search radius read from the radius object's texts, the semivariogram types and their
// legacy models both ways, the numbered message of every krigeCC failure code, and one run
// of krigeCC with given parameters against the kriging system solved here.
#include "engine/vu_progressor.h"
#include "grid/kriging_call.h"
#include "grid/legacy_guard.h"
#include "grid/statement_traits.h"
#include "platform/host/message_channel.h"
#include "platform/host/progress.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/feature_files.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"
#include "tests/support/kriging_reference.h"

#include <gdal.h>
#include <gtest/gtest.h>

#include <array>
#include <cfenv>
#include <filesystem>
#include <thread>

namespace {

using dalk::analysis::KrigingRadius;
using dalk::analysis::ParseRadiusText;

// SAMPLE, spelled exactly so, gives kind 1 and everything else falls back to kind 2. Numbers are
// read only after a known keyword, so "NEAREST, 12, 3" yields two zeros, and "#" stands for a
// number not given and reads as 0.
TEST(KrigingRadiusText, KeywordsAndNumbers) {
    struct Case {
        const wchar_t* text;
        int32_t kind;
        double first, second;
    };
    const Case cases[] = {
        {L"SAMPLE, 12, #", 1, 12, 0},
        {L"RADIUS, 2500, 10", 2, 2500, 10},
        {L"RADIUS, 2.5e3, #", 2, 2500, 0},
        {L"#, #, #", 2, 0, 0},
        {L", 12, 3", 2, 0, 0},           // a leading comma: no keyword
        {L"SAMPLE,, 5", 1, 0, 0},        // no first number: neither is read
        {L"sample, 12, #", 2, 0, 0},     // the keyword is compared exactly
        {L"NEAREST, 12, 3", 2, 0, 0},
        {L"SAMPLE, 8", 1, 8, 0},
        {L"SAMPLE", 1, 0, 0},
        {L"RADIUS,  +40.5x, 7", 2, 40.5, 7},  // the number at the start, as wcstod reads it
    };
    for (const Case& c : cases) {
        const KrigingRadius radius = ParseRadiusText(c.text);
        SCOPED_TRACE(testing::Message() << dalk::WideToUtf8(c.text));
        EXPECT_EQ(c.kind, radius.kind);
        EXPECT_EQ(c.first, radius.values[0]);
        EXPECT_EQ(c.second, radius.values[1]);
    }
}

TEST(KrigingModels, TypesMapToModelsAndBack) {
    // Indexed by type - 2. Types 2 to 5 have a model of their own with order 0, while 6, 7 and 8
    // share model 5 and differ in the order alone, so the way back needs both numbers: (5, 1) is
    // type 7.
    const int32_t expected[][2] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {5, 1}, {5, 2}};
    for (LONG type = 2; type <= 8; ++type) {
        // Order starts at -1, a value no row expects, so a call that forgets to write it for an
        // order of 0 is noticed.
        int32_t model = 0, order = -1;
        ASSERT_TRUE(dalk::analysis::ModelOfType(type, model, order));
        EXPECT_EQ(expected[type - 2][0], model);
        EXPECT_EQ(expected[type - 2][1], order);
        EXPECT_EQ(type, dalk::analysis::TypeOfModel(model, order));
    }
    int32_t model = 0, order = 0;
    // 1 and 9 lie just outside the accepted range of 2 to 8.
    EXPECT_FALSE(dalk::analysis::ModelOfType(1, model, order));
    EXPECT_FALSE(dalk::analysis::ModelOfType(9, model, order));
    // Model 1 exists with order 0 only; a pair without a type gives 0 and no nearest match.
    EXPECT_EQ(0, dalk::analysis::TypeOfModel(1, 1));
}

TEST(KrigingFailures, EveryCodeHasItsMessage) {
    struct Case {
        int32_t code;
        int32_t number;
        const wchar_t* argument;  // null: none
    };
    // The argument shows which of the two paths a message names: the points for -2, -9, -10 and
    // -11, the output for -3 and -8. The two paths passed in differ, so a mix-up would show.
    const Case cases[] = {{-1, 10050, nullptr},   {-2, 10211, L"pts.shp"}, {-3, 10029, L"out"},
                          {-4, 10244, nullptr},   {-5, 10005, nullptr},    {-6, 10241, nullptr},
                          {-7, 10079, nullptr},   {-8, 10296, L"out"},     {-9, 10123, L"pts.shp"},
                          {-10, 10098, L"pts.shp"}, {-11, 10324, L"pts.shp"}, {-99, 10017, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Needed for the exact count of one below, because messages stay on the thread from one
        // case to the next.
        dalk::host::ClearThreadMessages();
        EXPECT_EQ(dalk::analysis::kStateMessageResult,
                  dalk::analysis::PostKrigingFailure(c.code, dalk::kClsidDalkGrid, L"pts.shp", L"out"));
        const auto messages = dalk::host::TakeThreadMessages();
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ(c.number, messages[0].number);
        if (c.argument) {
            ASSERT_EQ(1u, messages[0].args.size());
            EXPECT_EQ(c.argument, messages[0].args[0]);
        } else {
            EXPECT_TRUE(messages[0].args.empty());
        }
    }
    dalk::host::ClearThreadMessages();
    // A code outside the table is still a failure, but it posts nothing, so the caller gets a
    // plain E_FAIL.
    EXPECT_EQ(E_FAIL, dalk::analysis::PostKrigingFailure(-12, dalk::kClsidDalkGrid, L"p", L"o"));
    EXPECT_TRUE(dalk::host::TakeThreadMessages().empty());
}

}  // namespace

// ---- one call of krigeCC through RunKriging, on a shapefile written here ----
namespace {

using dalk::test::Pt;
using dalk::test::Reference;
using dalk::test::Spherical;

// Scatters 15 points by fixed arithmetic, so each run sees the same data. For i = 1, x = 37 % 23 +
// 0.25 = 14.25 and y = 11 + 0.1 = 11.1. The fractional shares keep two points from falling on one
// place, even where the remainders for y repeat, as for i = 0 and i = 13.
std::vector<Pt> Samples() {
    std::vector<Pt> pts;
    for (int i = 0; i < 15; ++i) {
        const double x = (i * 37) % 23 + 0.25 * i, y = (i * 11) % 13 + 0.1 * i;
        pts.push_back({x, y, std::sin(x / 5) + 0.2 * y});
    }
    return pts;
}

// An unreadable raster is recorded with its path but an empty vector is still returned, so check
// the size before indexing.
std::vector<double> ReadCells(const std::string& path, double* transform) {
    std::vector<double> cells = dalk::test::FirstBandCells(path, transform);
    EXPECT_FALSE(cells.empty()) << path;
    return cells;
}

class KrigingRun : public ::testing::Test {
protected:
    void SetUp() override {
        dalk::test::StartLibrary();
        folder = dalk::test::TempFolder();
        std::string reason;
        ASSERT_TRUE(dalk::test::WriteSamples(folder + "/pts.shp", pts, false, &reason)) << reason;
        call.points = dalk::Utf8ToWide(folder + "/pts.shp");
        call.output = dalk::Utf8ToWide(folder + "/out.tif");
        call.field = L"Z";
        call.type = 2;
        // Asks for 15 samples, which is as many as Samples() makes. Each cell is then estimated
        // from the whole set, and so its value can be compared with one dense system over all
        // points. Change the two numbers together.
        call.radius = dalk::analysis::ParseRadiusText(L"SAMPLE, 15, #");
        call.cellSize = 2;
        // With cells of 2 units, 24 x 14 gives 12 columns and 7 rows, the numbers written out in
        // the loops below.
        const double extent[4] = {0, 0, 24, 14};
        std::copy(extent, extent + 4, call.extent);
        call.clsid = dalk::kClsidDalkGrid;
    }
    // googletest runs this after a fatal assertion as well, so the folder goes away on failures
    // too.
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::vector<Pt> pts = Samples();
    std::string folder;
    dalk::analysis::KrigingCall call;
};

TEST_F(KrigingRun, GivenParametersGiveTheDenseSystemsSurfaceAndVarianceAndComeBack) {
    // Appends to the full file name, so the variance lands in out.tifV and not in a file with a
    // changed extension.
    call.variance = call.output + L"V";
    auto semivariogram = dalk::host::CreateSemivariogram();
    // The object's type equals call.type, so its three parameters are used as given and nothing is
    // fitted. That is what allows the reference to be solved with the same numbers.
    ASSERT_EQ(S_OK, semivariogram->DefineVariogram(2, 30.0, 1.2, 0.05));
    ASSERT_EQ(S_OK, dalk::analysis::RunKriging(call, semivariogram.Get()));
    double t[6] = {}, tv[6] = {};
    const std::vector<double> values = ReadCells(folder + "/out.tif", t);
    const std::vector<double> variances = ReadCells(folder + "/out.tifV", tv);
    ASSERT_EQ(12u * 7u, values.size());
    ASSERT_EQ(values.size(), variances.size());
    for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 12; ++c) {
            // Takes the cell's centre from the geotransform, where t[5] is negative for a north-up
            // raster. With an origin of 0, 14 and cells of 2, the first cell lies at x = 1, y =
            // 13.
            const double x = t[0] + (c + 0.5) * t[1], y = t[3] + (r + 0.5) * t[5];
            const auto [v, s] = Reference(pts, x, y, 30.0, 1.2, 0.05);
            const size_t cell = static_cast<size_t>(r) * 12 + c;
            // The rasters hold 32-bit floats.
            EXPECT_NEAR(v, values[cell], 1e-6 * std::max(1.0, std::fabs(v))) << x << "," << y;
            EXPECT_NEAR(s, variances[cell], 1e-6 * std::max(1.0, std::fabs(s))) << x << "," << y;
        }
    // The parameters used come back, with the lag: the cell size when the object gave none.
    LONG type = 0;
    double first = 0, second = 0, third = 0, distance = 0;
    semivariogram->get_VariogramType(&type);
    semivariogram->get_First(&first);
    semivariogram->get_Second(&second);
    semivariogram->get_Third(&third);
    EXPECT_EQ(S_OK, semivariogram->get_Distance(&distance));
    EXPECT_EQ(2, type);
    EXPECT_EQ(30.0, first);
    EXPECT_EQ(1.2, second);
    EXPECT_EQ(0.05, third);
    EXPECT_EQ(2.0, distance);
}

TEST_F(KrigingRun, AnObjectOfAnotherTypeIsFittedAndWrittenBackAsTheTypeAsked) {
    call.type = 7;  // linear with a first-order drift
    auto semivariogram = dalk::host::CreateSemivariogram();
    // The type differs from the one asked for, so the three nines must not be used. They are easy
    // to recognise, which lets the check on the first parameter show that a fitted value replaced
    // them.
    ASSERT_EQ(S_OK, semivariogram->DefineVariogram(3, 9.0, 9.0, 9.0));
    // The lag is independent of the type: it is taken from the object despite the mismatch and
    // comes back as 1.5, not as the cell size of 2.
    ASSERT_EQ(S_OK, semivariogram->put_Distance(1.5));
    ASSERT_EQ(S_OK, dalk::analysis::RunKriging(call, semivariogram.Get()));
    LONG type = 0;
    double first = 0, distance = 0;
    semivariogram->get_VariogramType(&type);
    semivariogram->get_First(&first);
    semivariogram->get_Distance(&distance);
    EXPECT_EQ(7, type);
    EXPECT_GT(first, 0.0);
    EXPECT_NE(9.0, first);
    EXPECT_EQ(1.5, distance);

    // An object that gives nothing keeps nothing new; without one nothing is read at all.
    auto empty = dalk::host::CreateSemivariogram();
    // An object that was never defined does not stop the run, but the fitted parameters are not
    // stored in it either, so its getters go on answering S_FALSE.
    ASSERT_EQ(S_OK, dalk::analysis::RunKriging(call, empty.Get()));
    EXPECT_EQ(S_FALSE, empty->get_First(&first));
    EXPECT_EQ(S_FALSE, empty->get_Distance(&distance));
    EXPECT_EQ(S_OK, dalk::analysis::RunKriging(call, nullptr));
}

TEST_F(KrigingRun, FailuresPostTheirMessagesAndACancelIs10017) {
    // A field the shapefile lacks ends in the same message as failure code -9, with the points
    // path as its argument.
    call.field = L"NOPE";
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(dalk::analysis::kStateMessageResult, dalk::analysis::RunKriging(call, nullptr));
    auto messages = dalk::host::TakeThreadMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(10123, messages.back().number);
    EXPECT_EQ(call.points, messages.back().args.at(0));

    call.field = L"Z";
    ComPtr<IVUProgressor> progressor;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUProgressor, nullptr, 23, uuidof<IVUProgressor>(), progressor.AsVoid()));
    // The callback answers false, which here means stop, so the run is cancelled. The progressor
    // is not passed to RunKriging; the run finds it through state outside the call.
    ASSERT_EQ(S_OK, progressor->putref_TrackCancel(dalk::host::CreateTrackCancel([] { return false; }).Get()));
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(dalk::analysis::kStateMessageResult, dalk::analysis::RunKriging(call, nullptr));
    // Detached at once, so that the cancel does not reach later runs.
    progressor->putref_TrackCancel(nullptr);
    messages = dalk::host::TakeThreadMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(10017, messages.back().number);
    EXPECT_FALSE(std::filesystem::exists(folder + "/out.tif"));
    // The lambda changes the fixture's call by reference, so this case comes last: type 9 stays
    // set afterwards.
    EXPECT_EQ(E_INVALIDARG, [&] {
        call.type = 9;
        return dalk::analysis::RunKriging(call, nullptr);
    }());
}

// The routine takes no lock: two runs at once, each with its own parameters and output, give
// what each gives alone.
TEST_F(KrigingRun, TwoRunsAtOnceGiveWhatEachGivesAlone) {
    // Copies the points, field, radius and extent, so both runs read the same shapefile and differ
    // in output path and parameters.
    dalk::analysis::KrigingCall other = call;
    other.output = dalk::Utf8ToWide(folder + "/other.tif");
    // Each run gets its own object because RunKriging writes the parameters and the lag back into
    // it; a shared one would be written from two threads.
    auto a = dalk::host::CreateSemivariogram(), b = dalk::host::CreateSemivariogram();
    ASSERT_EQ(S_OK, a->DefineVariogram(2, 30.0, 1.2, 0.05));
    ASSERT_EQ(S_OK, b->DefineVariogram(2, 8.0, 0.5, 0.2));
    // Both start as failures, so a result that was never assigned cannot pass. They are read after
    // the joins, which makes access from this thread free of a race, and the assertions stay on
    // the test's own thread.
    HRESULT first = E_FAIL, second = E_FAIL;
    std::thread one([&] { first = dalk::analysis::RunKriging(call, a.Get()); });
    std::thread two([&] { second = dalk::analysis::RunKriging(other, b.Get()); });
    one.join();
    two.join();
    ASSERT_EQ(S_OK, first);
    ASSERT_EQ(S_OK, second);
    double t[6] = {};
    // One transform serves both rasters, since extent and cell size are the same in the two calls.
    const std::vector<double> va = ReadCells(folder + "/out.tif", t), vb = ReadCells(folder + "/other.tif", t);
    ASSERT_EQ(va.size(), vb.size());
    for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 12; ++c) {
            const double x = t[0] + (c + 0.5) * t[1], y = t[3] + (r + 0.5) * t[5];
            const size_t cell = static_cast<size_t>(r) * 12 + c;
            // The two parameter sets give different surfaces, so values leaking from one run into
            // the other would show up as a mismatch.
            const double ea = Reference(pts, x, y, 30.0, 1.2, 0.05)[0], eb = Reference(pts, x, y, 8.0, 0.5, 0.2)[0];
            EXPECT_NEAR(ea, va[cell], 1e-6 * std::max(1.0, std::fabs(ea)));
            EXPECT_NEAR(eb, vb[cell], 1e-6 * std::max(1.0, std::fabs(eb)));
        }
}

}  // namespace

namespace {

// A throw out of a legacy call is message 10073, with the floating-point environment back at
// its default.
TEST(LegacyGuard, AThrowIs10073AndTheFloatingPointEnvironmentIsReset) {
    // Moves the rounding mode away from its default first; otherwise the check for FE_TONEAREST
    // would hold even if the guard reset nothing.
    std::fesetround(FE_UPWARD);
    dalk::host::ClearThreadMessages();
    // Throws an int, which a handler for std::exception would miss, so the guard has to catch
    // exceptions of whatever type.
    const HRESULT hr = dalk::analysis::GuardLegacyCall(dalk::kClsidVUBand, []() -> HRESULT { throw 5; });
    EXPECT_EQ(dalk::analysis::kStateMessageResult, hr);
    EXPECT_EQ(FE_TONEAREST, std::fegetround());
    const auto messages = dalk::host::TakeThreadMessages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(10073, messages[0].number);
    EXPECT_EQ(dalk::kClsidVUBand, messages[0].source);
    // Without a throw the call's own result passes through unchanged, including a success code
    // other than S_OK.
    EXPECT_EQ(S_FALSE, dalk::analysis::GuardLegacyCall(dalk::kClsidVUBand, [] { return S_FALSE; }));
}

}  // namespace
