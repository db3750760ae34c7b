// Plain host objects: statistics and histograms, trackers and progressors, the analysis
// environment, property sets, the number formatter and spatial references.
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/running_statistics.h"
#include "platform/tolvek/create_instance.h"
#include "tests/support/host_rasters.h"

#include <gdal.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>

using namespace dalk::host;

namespace {

// Mean and squared-deviation sum of values, straight from the definition.
void Moments(const std::vector<double>& v, double& mean, double& ssd) {
    // The values must not be empty, or this divides zero by zero. The 0.0 start makes accumulate
    // add in double; an int 0 would cut off every fraction.
    mean = std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
    ssd = 0;
    for (double x : v) ssd += (x - mean) * (x - mean);
}

// Builds a statistics object from finished figures: it receives the moments of v and the given bin
// counts, never the values themselves. The counts need not agree with v, which lets a test choose
// both freely. Other interfaces of the same object are reached from the returned one through As.
ComPtr<IStatsHistogramMoments> StatsOf(const std::vector<double>& v, const std::vector<double>& counts) {
    ComPtr<IStatsHistogramValues> s;
    EXPECT_EQ(YbCreateInstance(CLSID_StatsHistogram, nullptr, 1, uuidof<IStatsHistogramValues>(), s.AsVoid()), S_OK);
    double mean, ssd;
    Moments(v, mean, ssd);
    auto moments = s.As<IStatsHistogramMoments>();
    moments->PutMoments(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), double(v.size()), mean, ssd);
    // The binning is set before the counts and sized from them: three counts give three bins over
    // 0 to 3.
    s->SetBinning(LONG(counts.size()), 1.0, 0.0, double(counts.size()));
    dalk::VariantHolder array;
    // The variant is filled by hand, so its type tag has to match the element type the array is
    // created with on the next line.
    array.vt = VT_ARRAY | VT_R8;
    array.parray = SafeArrayCreateVector(VT_R8, 0, ULONG(counts.size()));
    std::copy(counts.begin(), counts.end(), static_cast<double*>(array.parray->pvData));
    EXPECT_EQ(s->put_Counts(array), S_OK);
    return moments;
}

// The two sets have 4 and 3 values, and both extremes of the union, -4 and 10, come from the
// second, so an Aggregate that kept the first object's figures would be caught.
TEST(StatsHistogram, AggregatesMomentsAndCountsLikeOnePass) {
    std::vector<double> a = {1, 2, 2, 3.5}, b = {10, -4, 7};
    auto first = StatsOf(a, {1, 2, 0});
    auto second = StatsOf(b, {0, 1, 5});
    ASSERT_EQ(first.As<IStatsHistogram>()->Aggregate(second.As<IStatsHistogram>().Get()), S_OK);
    std::vector<double> all = a;
    all.insert(all.end(), b.begin(), b.end());
    // Aggregate has only the moments of each side to work with. Adding the squared deviations,
    // 3.1875 and about 108.667, is not enough: the means 2.125 and 4.333 differ, which adds about
    // 8.36 and gives the 120.214 that one pass over all seven values finds.
    double mean, ssd, gotMin, gotMax, gotCount, gotMean, gotSsd;
    Moments(all, mean, ssd);
    first->GetMoments(&gotMin, &gotMax, &gotCount, &gotMean, &gotSsd);
    EXPECT_EQ(gotMin, -4);
    EXPECT_EQ(gotMax, 10);
    EXPECT_EQ(gotCount, 7);
    EXPECT_NEAR(gotMean, mean, 1e-12);
    EXPECT_NEAR(gotSsd, ssd, 1e-9);
    ComPtr<IRasterHistogram> histogram;
    ASSERT_EQ(first.As<IStatsHistogramValues>()->get_Histogram(&histogram), S_OK);
    dalk::VariantHolder counts;
    histogram->get_Counts(&counts);
    auto* c = static_cast<double*>(counts.parray->pvData);
    // Bins add up by position: {1, 2, 0} and {0, 1, 5} make {1, 3, 5}.
    EXPECT_EQ(std::vector<double>(c, c + 3), (std::vector<double>{1, 3, 5}));
    // Two bins cannot be added to three, so the call must be refused with an error instead of
    // merging part of them.
    auto otherBins = StatsOf({1}, {1, 1});
    EXPECT_EQ(first.As<IStatsHistogram>()->Aggregate(otherBins.As<IStatsHistogram>().Get()), E_INVALIDARG);
}

TEST(BandStatistics, WrittenStatisticsAndHistogramsReadBack) {
    auto r = dalk::test::MakeMemRaster(PT_UCHAR, 2, 1, {1, 2});
    ComPtr<IRasterBand> band;
    ASSERT_EQ(r.raster.As<IRasterBandCollection>()->Item(0, &band), S_OK);
    ComPtr<IRasterStatistics> none;
    // S_FALSE is a success code, so a caller that checks only SUCCEEDED would take the absent
    // statistics for present ones; the exact value matters.
    EXPECT_EQ(band->get_Statistics(&none), S_FALSE);
    ComPtr<IRasterStatistics> stats = CreateRasterStatistics();
    stats->put_Minimum(1);
    stats->put_Maximum(2);
    stats->put_Mean(1.5);
    // The count is set through a separate interface of the same statistics object and has to
    // survive the round trip along with the mean.
    stats.As<IRasterStatisticsCount>()->put_Count(2);
    ASSERT_EQ(band.As<IRasterBandEdit>()->AlterStatistics(stats.Get()), S_OK);
    ComPtr<IRasterHistogram> histogram;
    ASSERT_EQ(YbCreateInstance(CLSID_RasterHistogram, nullptr, 23, uuidof<IRasterHistogram>(), histogram.AsVoid()), S_OK);
    const double counts[2] = {1, 1};
    // Two bins over the range 1 to 2, with one cell in each; GetBins further down must return the
    // same bin number and upper bound.
    histogram.As<IRasterHistogramBins>()->PutBins(2, 1, 2, nullptr, counts);
    ASSERT_EQ(band.As<IRasterBandEdit>()->AlterHistogram(histogram.Get()), S_OK);

    ComPtr<IRasterBand> again;  // a new band object over the same dataset sees them
    r.dataset.As<IRasterBandCollection>()->Item(0, &again);
    ComPtr<IRasterStatistics> back;
    ASSERT_EQ(again->get_Statistics(&back), S_OK);
    double v = 0;
    back->get_Mean(&v);
    EXPECT_EQ(v, 1.5);
    back.As<IRasterStatisticsCount>()->get_Count(&v);
    EXPECT_EQ(v, 2);
    ComPtr<IRasterHistogram> hBack;
    ASSERT_EQ(again->get_Histogram(&hBack), S_OK);
    LONG n = 0;
    double lo = 0, hi = 0;
    hBack.As<IRasterHistogramBins>()->GetBins(&n, &lo, &hi);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(hi, 2);
}

// The last cell, 100, is masked out. The other four have mean 17 / 4 = 4.25 and squared deviations
// of 44.75. The deviation expected is that of the whole population, the root of 44.75 / 4 or about
// 3.345, so the divisor is the number of cells and not one less.
TEST(DatasetStatistics, ComputedFromTheValidCells) {
    std::vector<double> values = {4, 8, -1, 6, 100};
    auto r = dalk::test::MakeMemRaster(PT_SHORT, 5, 1, values, {1, 1, 1, 1, 0});
    ASSERT_EQ(r.dataset.As<IRasterDatasetEdit>()->BuildStatistics(0), S_OK);
    ComPtr<IRasterBand> band;
    r.dataset.As<IRasterBandCollection>()->Item(0, &band);
    ComPtr<IRasterStatistics> stats;
    ASSERT_EQ(band->get_Statistics(&stats), S_OK);
    std::vector<double> valid = {4, 8, -1, 6};
    double mean, ssd, got;
    Moments(valid, mean, ssd);
    stats->get_Mean(&got);
    EXPECT_NEAR(got, mean, 1e-12);
    stats->get_StandardDeviation(&got);
    EXPECT_NEAR(got, std::sqrt(ssd / 4), 1e-12);
    stats->get_Minimum(&got);
    EXPECT_EQ(got, -1);
}

// However a band's statistics come (a statistics build, figures of written rows, figures
// given to the band), a writable file stores them for other readers.
TEST(DatasetStatistics, EveryWayOfKeepingThemReachesTheFile) {
    const std::vector<double> values = {4, 8, -1, 6, 100, 2};
    const std::vector<uint8_t> valid = {1, 1, 1, 1, 0, 1};
    RunningStatistics written;
    // The callback hands the cell's value back through its reference and says by its result
    // whether the cell counts; the masked 100 is therefore offered but left out.
    written.AddRow(6, [&](int64_t i, double& value) {
        value = values[size_t(i)];
        return valid[size_t(i)] != 0;
    });
    const double mean = (4 + 8 - 1 + 6 + 2) / 5.0;
    const std::string folder = dalk::test::TempFolder();
    // Each way takes the dataset and leaves the same figures on band 1: minimum -1, maximum 8,
    // mean 19 / 5 = 3.8. Sharing one signature lets the loop below run the same checks on all of
    // them. The lambdas capture locals by reference, so they are usable only inside this test.
    const std::function<HRESULT(IRasterDataset*)> ways[] = {
        [](IRasterDataset* dataset) { return ComPtr<IRasterDataset>(dataset).As<IRasterDatasetEdit>()->BuildStatistics(0); },
        [&](IRasterDataset* dataset) { return PutBandStatistics(dataset, 1, written); },
        [&](IRasterDataset* dataset) {
            ComPtr<IRasterBand> band;
            ComPtr<IRasterDataset>(dataset).As<IRasterBandCollection>()->Item(0, &band);
            // No standard deviation is given here, and the checks on the file look only at the
            // minimum, maximum and mean that all three ways supply.
            ComPtr<IRasterStatistics> given = CreateRasterStatistics();
            given->put_Minimum(-1);
            given->put_Maximum(8);
            given->put_Mean(mean);
            given.As<IRasterStatisticsCount>()->put_Count(5);
            return band.As<IRasterBandEdit>()->AlterStatistics(given.Get());
        },
    };
    int k = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(k);
        // The trace above takes k before it is increased, so a failure shows the same number as
        // the file name. A file for each way keeps one way's statistics from satisfying the checks
        // of the next.
        const std::string path = folder + "/stats" + std::to_string(k++) + ".tif";
        {
            // The inner scope releases the dataset before GDAL opens the file again, so the checks
            // read what was stored and not what an open dataset still holds in memory.
            auto r = dalk::test::MakeGeoTiff(path, PT_FLOAT, 3, 2, values, valid);
            ASSERT_TRUE(r.dataset);
            ASSERT_EQ(way(r.dataset.Get()), S_OK);
        }
        GDALDatasetH file = GDALOpen(path.c_str(), GA_ReadOnly);
        ASSERT_NE(file, nullptr);
        GDALRasterBandH band = GDALGetRasterBand(file, 1);
        // A missing item or unreadable text leaves the NaN in place, which equals nothing and so
        // fails the comparison. from_chars reads a decimal point whatever the locale is. The text
        // belongs to GDAL and is parsed at once, not kept.
        auto item = [&](const char* key) {
            const char* text = GDALGetMetadataItem(band, key, nullptr);
            double value = std::nan("");
            if (text) std::from_chars(text, text + std::strlen(text), value);
            return value;
        };
        EXPECT_EQ(item("STATISTICS_MINIMUM"), -1);
        EXPECT_EQ(item("STATISTICS_MAXIMUM"), 8);
        EXPECT_NEAR(item("STATISTICS_MEAN"), mean, 1e-12);
        GDALClose(file);
    }
}

// The sink is fed by hand with the counts the raster's cells 4, 4, 9 would give, so the table
// built from the sink and the one built from the dataset can be held to the same expected counts.
TEST(ValueTables, TheSinkFeedsTheDatasetsVatBuilder) {
    auto r = dalk::test::MakeMemRaster(PT_UCHAR, 3, 1, {4, 4, 9});
    ComPtr<IValueCountSink> sink;
    ASSERT_EQ(YbCreateInstance(CLSID_ValueCountTable, nullptr, 23, uuidof<IValueCountSink>(), sink.AsVoid()), S_OK);
    sink->AddValue(4, 2, nullptr);
    sink->AddValue(9, 1, nullptr);
    ComPtr<IValueCountTable> table = sink.As<IValueCountTable>();
    LONG size = 0;
    table->get_Size(&size);
    EXPECT_EQ(size, 2);
    double value = 0;
    // Indexes start at 0, so with two entries 2 is the first one past the end.
    EXPECT_EQ(table->get_Value(2, &value), E_INVALIDARG);
    ComPtr<IRasterVatBuilder> builder = r.dataset.As<IRasterVatBuilder>();
    ASSERT_EQ(builder->BuildFromValues(table.Get()), S_OK);
    auto vat = DatasetVat(r.dataset.Get());
    ASSERT_TRUE(vat);
    EXPECT_EQ(vat->values, (std::vector<double>{4, 9}));
    EXPECT_EQ(vat->counts, (std::vector<double>{2, 1}));
    // The dataset's own table counts the same cells.
    ASSERT_EQ(r.dataset.As<IRasterDatasetVat>()->BuildAttributeTable(0), S_OK);
    EXPECT_EQ(DatasetVat(r.dataset.Get())->counts, (std::vector<double>{2, 1}));
}

TEST(HistogramSettings, UniqueValueLimitIsProcessWide) {
    ComPtr<IHistogramSettings> settings;
    ASSERT_EQ(YbCreateInstance(CLSID_HistogramSettings, nullptr, 23, uuidof<IHistogramSettings>(), settings.AsVoid()), S_OK);
    LONG limit = 0;
    settings->get_UniqueValueLimit(&limit);
    EXPECT_EQ(limit, UniqueValueLimit());
    // The limit is changed through the free function while the settings object already exists; the
    // object must report the new value and not one it read earlier.
    SetUniqueValueLimit(12);
    settings->get_UniqueValueLimit(&limit);
    EXPECT_EQ(limit, 12);
    // The limit outlives this test, so 12 must not be left for later tests in the same process.
    // The checks before this line are non-fatal, so it is reached even when one of them fails.
    SetUniqueValueLimit(65536);
}

TEST(TrackCancel, AnswersFromItsFlagOrCallback) {
    auto flag = CreateTrackCancel();
    // Starts as false so that a Continue that never writes its result cannot pass the first check.
    VARIANT_BOOL go = VARIANT_FALSE;
    flag->Continue(&go);
    EXPECT_EQ(go, VARIANT_TRUE);
    flag->Cancel();
    flag->Continue(&go);
    EXPECT_EQ(go, VARIANT_FALSE);
    int calls = 0;
    // The callback allows the first two calls and refuses the third. The exact call count shows
    // that each Continue asks it once, and that no answer is reused.
    auto counted = CreateTrackCancel([&] { return ++calls < 3; });
    for (int i = 0; i < 3; ++i) counted->Continue(&go);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(go, VARIANT_FALSE);

    auto progressor = CreateStepProgressor();
    // The tracker takes and returns the general progressor interface; the step interface is
    // queried back from what it returns, which shows that the same kind of object comes out as
    // went in.
    ComPtr<IProgressor> plain = progressor.As<IProgressor>();
    ASSERT_EQ(flag->putref_Progressor(plain.Get()), S_OK);
    ComPtr<IProgressor> got;
    ASSERT_EQ(flag->get_Progressor(&got), S_OK);
    ComPtr<IStepProgressor> step = got.As<IStepProgressor>();
    ASSERT_TRUE(step);
    step->put_MinRange(0);
    step->put_MaxRange(5);
    step->Show();
    step->Step();
    step->Hide();
    // The log keeps the calls in the order they were made, including the values of the range. A
    // single Step from the range's minimum of 0 leaves the position at 1.
    EXPECT_EQ(ProgressorLog(step.Get()), (std::vector<std::string>{"MinRange 0", "MaxRange 5", "Show", "Step", "Hide"}));
    LONG position = 0;
    step->get_Position(&position);
    EXPECT_EQ(position, 1);
}

TEST(Environment, SettingsAndCopyingFromAnotherEnvironment) {
    ComPtr<IRasterAnalysisEnvironment> env;
    ASSERT_EQ(YbCreateInstance(CLSID_RasterAnalysisEnvironment, nullptr, 23, uuidof<IRasterAnalysisEnvironment>(), env.AsVoid()), S_OK);
    auto r = dalk::test::MakeMemRaster(PT_UCHAR, 2, 2, {1, 2, 3, 4}, {}, dalk::test::RasterOptions().Cell(2.5));
    // The raster itself serves as the source of both settings: its cell size of 2.5 is taken over,
    // and its two columns put the right edge of the extent at 2 x 2.5 = 5.
    dalk::VariantHolder byRaster(static_cast<IUnknown*>(r.raster.Get()));
    ASSERT_EQ(env->SetCellSize(RSK_AS_SPECIFIED, &byRaster, nullptr), S_OK);
    ASSERT_EQ(env->SetExtent(RSK_AS_SPECIFIED, &byRaster, nullptr), S_OK);
    env.As<IRasterAnalysisSettings>()->put_ParallelFactor(3);
    ComPtr<IRasterAnalysisEnvironment> copy = CreateEnvironment();
    // The copy starts as a fresh environment, so the cell size, extent and parallel factor read
    // from it below can only have come through CopySettings.
    ASSERT_EQ(copy.As<IRasterAnalysisSettings>()->CopySettings(env.Get()), S_OK);
    LONG kind = 0, tasks = 0;
    double size = 0;
    copy->GetCellSize(&kind, &size, nullptr);
    EXPECT_EQ(kind, RSK_AS_SPECIFIED);
    EXPECT_EQ(size, 2.5);
    ComPtr<IEnvelope> extent;
    ASSERT_EQ(copy->GetExtent(&kind, &extent), S_OK);
    double xMax = 0;
    extent->get_XMax(&xMax);
    EXPECT_EQ(xMax, 5.0);
    copy.As<IRasterAnalysisSettings>()->get_ParallelFactor(&tasks);
    EXPECT_EQ(tasks, 3);
    ASSERT_TRUE(copy.As<IRasterAnalysisEnvironmentBase>());
    // The cell size was 2.5 until here, so reading 0 afterwards shows that Reset cleared it.
    copy->Reset();
    copy->GetCellSize(&kind, &size, nullptr);
    EXPECT_EQ(size, 0.0);
}

TEST(NumberFormat, PlainDigitsAndDecimalPlaces) {
    ComPtr<INumberFormat> format;
    ASSERT_EQ(YbCreateInstance(CLSID_NumberFormat, nullptr, 23, uuidof<INumberFormat>(), format.AsVoid()), S_OK);
    // The characters are copied by their stored length before the BSTR is freed; the caller of
    // ValueToString owns the string it receives.
    auto text = [&](double v) {
        BSTR b = nullptr;
        format->ValueToString(v, &b);
        std::wstring s(b, SysStringLen(b));
        SysFreeString(b);
        return s;
    };
    // With -1 the number is written with as many digits as it needs: no group separators in
    // 1234567 and no trailing digits after 0.1. With 2 places, 2.5 is padded to 2.50.
    format.As<INumericFormat>()->put_DecimalPlaces(-1);
    EXPECT_EQ(text(1234567.0), L"1234567");
    EXPECT_EQ(text(0.1), L"0.1");
    format.As<INumericFormat>()->put_DecimalPlaces(2);
    EXPECT_EQ(text(2.5), L"2.50");
    double v = 0;
    // Spaces around a number are accepted, but a comma is not: "1,5" must be refused as a whole,
    // not read as 1 or 15.
    BSTR in = SysAllocString(L" 12.75 ");
    EXPECT_EQ(format->StringToValue(in, &v), S_OK);
    EXPECT_EQ(v, 12.75);
    SysFreeString(in);
    in = SysAllocString(L"1,5");
    EXPECT_EQ(format->StringToValue(in, &v), DISP_E_TYPEMISMATCH);
    SysFreeString(in);
}

TEST(MessageLookup, TextsByNumberAndReportsToTheChannel) {
    ComPtr<IMessageLookup> lookup;
    ASSERT_EQ(YbCreateInstance(CLSID_MessageLookup, nullptr, 23, uuidof<IMessageLookup>(), lookup.AsVoid()), S_OK);
    BSTR text = nullptr;
    ASSERT_EQ(lookup->LookupMessage(100, 10017, &text), S_OK);
    EXPECT_EQ(std::wstring(text, SysStringLen(text)), MessageText(10017));
    SysFreeString(text);
    // An unknown number gives S_FALSE, and the output must be set to null: text still holds the
    // pointer freed on the line above, and a caller that freed it again would corrupt the heap.
    EXPECT_EQ(lookup->GetMessageText(1, &text), S_FALSE);
    EXPECT_EQ(text, nullptr);
    // Messages left on this thread by earlier tests would spoil the count of exactly one below.
    ClearThreadMessages();
    BSTR arg = SysAllocString(L"grid7");
    ASSERT_EQ(lookup->ReportMessage(50, 10068, arg, nullptr), S_OK);
    SysFreeString(arg);
    auto messages = TakeThreadMessages();
    ASSERT_EQ(messages.size(), 1u);
    // The reported message keeps 1 as its hr, and the argument has been worked into the text,
    // after "Grid not exist: ".
    EXPECT_EQ(messages[0].hr, 1);
    EXPECT_EQ(messages[0].text, L"Grid not exist: grid7");
}

TEST(PropertySet, NamesIgnoreCaseAndValuesAreCopies) {
    auto set = CreatePropertySet();
    BSTR name = SysAllocString(L"Key");
    BSTR other = SysAllocString(L"KEY");
    // The second name differs only in case, so it replaces the first value instead of adding an
    // entry: the count stays 1 and reading "Key" gives 2. The holders are temporaries that end
    // with their statements, so the set has to keep the values itself.
    set->SetProperty(name, dalk::VariantHolder(int32_t(1)));
    set->SetProperty(other, dalk::VariantHolder(int32_t(2)));
    LONG count = 0;
    set->get_Count(&count);
    EXPECT_EQ(count, 1);
    dalk::VariantHolder v;
    ASSERT_EQ(set->GetProperty(name, &v), S_OK);
    EXPECT_EQ(v.lVal, 2);
    SysFreeString(name);
    BSTR missing = SysAllocString(L"nope");
    // A name that was never set is an error, not an empty value with a success code.
    EXPECT_EQ(set->GetProperty(missing, &v), E_INVALIDARG);
    SysFreeString(missing);
    SysFreeString(other);
}

TEST(SpatialReference, EqualityUnknownAndProjection) {
    auto wgs84 = CreateSpatialReference(4326);
    auto again = CreateSpatialReference(4326);
    auto utm = CreateSpatialReference(32633);
    auto unknown = CreateUnknownSpatialReference();
    ASSERT_TRUE(wgs84 && utm && unknown);
    VARIANT_BOOL same = VARIANT_FALSE;
    wgs84->IsSame(again.Get(), &same);
    EXPECT_EQ(same, VARIANT_TRUE);
    wgs84->IsSame(utm.Get(), &same);
    EXPECT_EQ(same, VARIANT_FALSE);
    wgs84->IsSame(unknown.Get(), &same);
    EXPECT_EQ(same, VARIANT_FALSE);
    // An unknown reference is recognised by this interface, so a known one must not answer to it.
    // Callers can then tell the two apart with a query alone.
    EXPECT_TRUE(unknown.As<IUnknownCoordinateSystem>());
    EXPECT_FALSE(wgs84.As<IUnknownCoordinateSystem>());

    // 1 km square in zone 33 near 15 E, 0 N: about 0.009 degrees each way.
    auto square = CreateEnvelope(500000, 0, 501000, 1000, utm.Get());
    ComPtr<IEnvelope> geographic;
    // The method is called on the target reference; the source comes from the envelope, which was
    // created with the UTM one.
    ASSERT_EQ(wgs84->ProjectExtent(square.Get(), &geographic), S_OK);
    double x0, y0, x1, y1;
    geographic->QueryCoords(&x0, &y0, &x1, &y1);
    // Easting 500000 lies on the central meridian of zone 33, which is 15 E, so the left edge has
    // an exact expected value.
    EXPECT_NEAR(x0, 15.0, 1e-6);
    // One degree along the equator is about 111319.49 m, and the UTM scale on the central meridian
    // is 0.9996, so 1000 m of grid come to about 0.008987 degrees.
    EXPECT_NEAR(x1 - x0, 1000.0 / 111319.49 / 0.9996, 2e-5);
    EXPECT_EQ(unknown->ProjectExtent(square.Get(), &geographic), E_FAIL);
    // The sizes go in as metres and are overwritten with degrees: 30 m becomes about 0.00027. The
    // extent says where the conversion applies, since the length of a degree changes with
    // latitude.
    double cellX = 30, cellY = 30;
    ASSERT_EQ(wgs84->ProjectCellSize(utm.Get(), square.Get(), &cellX, &cellY), S_OK);
    EXPECT_NEAR(cellX, 30 / 111319.49 / 0.9996, 2e-6);
}

}  // namespace
