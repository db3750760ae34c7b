/*
 * Checks two COM classes through their public interfaces: an object that holds statistics with an
 * analysis extent and cell size and answers whether a raster fits them, and a service that hands
 * out one instance per thread and passes much of its work to a utility library. The histogram
 * tests create a fresh object, give it statistics, set extent and cell size in any order, and then
 * ask both compatibility methods. The service tests compare results with direct library calls or
 * with values worked out by hand. Tests in both groups also pin the exact failure code for null or
 * unusable arguments.
 */
#include "filters/analysis_stats_histogram.h"
#include "filters/geo_analysis_service.h"

#include "platform/bexhold/bexhold.h"
#include "platform/com/bstr.h"
#include "platform/com/stream.h"
#include "platform/com/variant.h"
#include "platform/host/object.h"
#include "platform/pramlet/geoutil_service.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/persist.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Uses EXPECT because a gtest ASSERT cannot return from a function with a result. A failed
// creation is recorded as a test failure, and the caller may then receive an empty pointer.
ComPtr<IAnalysisStatsHistogram> NewStatsHistogram() {
    ComPtr<IAnalysisStatsHistogram> object;
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidAnalysisStatsHistogram, nullptr, 23,
                                     uuidof<IAnalysisStatsHistogram>(), object.AsVoid()));
    return object;
}

// Statistics as a statistics task would leave them, through the aggregated host object.
void GiveStatistics(IAnalysisStatsHistogram* object) {
    ComPtr<IStatsHistogramValues> values;
    // A fatal failure here leaves only this helper; the calling test carries on without
    // statistics. Setting minimum and maximum is enough for the object to report that it has
    // statistics, as the aggregation test checks.
    ASSERT_EQ(S_OK, QueryTo(object, &values));
    values->put_Minimum(1.0);
    values->put_Maximum(9.0);
}

// A 20 x 10 raster of cells `cell` wide, its top-left corner at (100, 500).
dalk::test::TestRaster RasterOf(double cell, double left = 100.0, LONG width = 20, LONG height = 10) {
    // Each pixel is 3.0, so the compatibility tests depend on geometry and not on pixel content.
    // With cell 2.5 the default size covers x 100 to 150 and y 475 to 500, because the origin is
    // the top-left corner and rows run downwards.
    std::vector<double> values(size_t(width * height), 3.0);
    return dalk::test::MakeMemRaster(PT_UCHAR, width, height, values, {},
                                     dalk::test::RasterOptions().Cell(cell).Origin(left, 500.0));
}

// Calls IsCompatible2 when `second` is set and IsCompatible otherwise. The answer starts as
// VARIANT_TRUE, so a false result proves that the method wrote its output; a call that left it
// untouched would read as compatible.
bool Answer(IAnalysisStatsHistogram* object, IRaster* raster, bool second, HRESULT expected = S_OK) {
    VARIANT_BOOL answer = VARIANT_TRUE;
    EXPECT_EQ(expected, second ? object->IsCompatible2(raster, &answer) : object->IsCompatible(raster, &answer));
    return answer == VARIANT_TRUE;
}

}  // namespace

TEST(AnalysisStatsHistogram, AggregatesTheHostObject) {
    auto object = NewStatsHistogram();
    ASSERT_TRUE(object);
    ComPtr<IStatsHistogramValues> values;
    ASSERT_EQ(S_OK, QueryTo(object.Get(), &values));
    // The inner object's interfaces answer for the outer identity.
    ComPtr<IUnknown> fromOuter, fromInner;
    // COM identity rule: asking for IUnknown through any interface of one object must give the
    // same pointer. Had the inner object answered with its own IUnknown, the two pointers would
    // differ.
    QueryTo(object.Get(), &fromOuter);
    QueryTo(values.Get(), &fromInner);
    EXPECT_EQ(fromOuter.Get(), fromInner.Get());
    ComPtr<IAnalysisStatsHistogram> back;
    // The way back matters as much: a caller holding only the inner interface must be able to
    // reach the outer one.
    EXPECT_EQ(S_OK, QueryTo(values.Get(), &back));
    ComPtr<INoPersistInMivolaDocument> marker;
    EXPECT_EQ(S_OK, QueryTo(object.Get(), &marker));

    GiveStatistics(object.Get());
    VARIANT_BOOL has = VARIANT_FALSE;
    values->get_HasStatistics(&has);
    EXPECT_EQ(VARIANT_TRUE, has);
    // Gives Reset a second thing to clear, so the checks below cover the outer object's own
    // setting as well as the statistics kept by the inner one.
    object->put_CellSize(dalk::host::CreatePnt(1.0, 1.0).Get());
    EXPECT_EQ(S_OK, object->Reset());
    values->get_HasStatistics(&has);
    EXPECT_EQ(VARIANT_FALSE, has);
    ComPtr<IPnt> cell;
    // An unset cell size is reported as success with a null pointer, so callers have to test the
    // pointer and not just the HRESULT.
    EXPECT_EQ(S_OK, object->get_CellSize(&cell));
    EXPECT_FALSE(cell);
}

TEST(AnalysisStatsHistogram, SettingsAreHeldAndCleared) {
    auto object = NewStatsHistogram();
    auto extent = dalk::host::CreateEnvelope(0, 0, 10, 10);
    ASSERT_EQ(S_OK, object->put_AnalysisExtent(extent.Get()));
    ComPtr<IEnvelope> held;
    ASSERT_EQ(S_OK, object->get_AnalysisExtent(&held));
    ASSERT_TRUE(held);
    EXPECT_NE(extent.Get(), held.Get());  // a clone
    // Moves the caller's envelope after `held` was fetched. The fetched right edge stays at 10
    // while the caller's becomes 99, so the two share no coordinates.
    extent->PutCoords(0, 0, 99, 99);
    double x0, y0, x1, y1;
    held->QueryCoords(&x0, &y0, &x1, &y1);
    EXPECT_EQ(10.0, x1);
    // Null is a valid argument that clears the extent; the getter then succeeds with a null
    // result. Only a null output pointer is an error.
    EXPECT_EQ(S_OK, object->put_AnalysisExtent(nullptr));
    EXPECT_EQ(S_OK, object->get_AnalysisExtent(&held));
    EXPECT_FALSE(held);
    EXPECT_EQ(E_POINTER, object->get_AnalysisExtent(nullptr));
    auto sr = dalk::host::CreateSpatialReference(32633);
    object->put_SpatialReference(sr.Get());
    ComPtr<ISpatialReference> heldSr;
    object->get_SpatialReference(&heldSr);
    // Unlike the extent, the spatial reference is kept by reference: the getter returns the very
    // pointer that was put, so later changes to that object would be seen by both sides.
    EXPECT_EQ(sr.Get(), heldSr.Get());
}

// Pins the cell size rule. A held cell no larger than the raster's passes, and a larger one passes
// only within a small relative tolerance. For a raster cell of 2.5, a held 2.50000125 (5e-7
// larger) passes, 2.500025 (1e-5 larger) fails and 2.499975 (1e-5 smaller) passes. The tolerance
// must therefore lie between 5e-7 and 1e-5.
TEST(AnalysisStatsHistogram, CompatibilityByExtentAndCellSize) {
    struct Case {
        const char* name;
        double heldCellFactor;  // held cell size = raster cell size * factor
        bool containing;        // the held extent contains the raster's rather than equals it
        bool expected;          // both tests give the same answer here
    };
    const Case cases[] = {
        {"same", 1.0, false, true},
        {"within 5e-7", 1.0 + 5e-7, false, true},
        {"1e-5 larger", 1.0 + 1e-5, false, false},
        {"1e-5 smaller", 1.0 - 1e-5, false, true},
        {"same, containing", 1.0, true, true},
        {"1e-5 larger, containing", 1.0 + 1e-5, true, false},
    };
    const double cell = 2.5;
    auto raster = RasterOf(cell);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto object = NewStatsHistogram();
        GiveStatistics(object.Get());
        // The second envelope is exactly the raster's extent: 20 cells of 2.5 give 100 to 150, and
        // 10 cells give 475 to 500. The first surrounds it on all four sides. The temporary smart
        // pointers live until the end of the statement, so the raw pointers stay valid during the
        // call.
        object->put_AnalysisExtent(c.containing ? dalk::host::CreateEnvelope(50, 400, 200, 600).Get()
                                                : dalk::host::CreateEnvelope(100, 475, 150, 500).Get());
        object->put_CellSize(dalk::host::CreatePnt(cell * c.heldCellFactor, cell * c.heldCellFactor).Get());
        EXPECT_EQ(c.expected, Answer(object.Get(), raster.raster.Get(), false));
        EXPECT_EQ(c.expected, Answer(object.Get(), raster.raster.Get(), true));
    }
    // Extents that neither match nor contain the raster.
    auto object = NewStatsHistogram();
    GiveStatistics(object.Get());
    object->put_CellSize(dalk::host::CreatePnt(cell, cell).Get());
    // The left edge at 110 leaves the raster's first 10 units uncovered. The cell sizes are equal,
    // so the extent alone causes the false answer.
    object->put_AnalysisExtent(dalk::host::CreateEnvelope(110, 475, 150, 500).Get());
    EXPECT_FALSE(Answer(object.Get(), raster.raster.Get(), false));
    EXPECT_FALSE(Answer(object.Get(), raster.raster.Get(), true));
}

// Leaves out one of the three requirements at a time. A missing one is not an error: the call
// still returns S_OK, which Answer checks, with a false answer. The last case supplies all three
// and must give true, which shows that the extent and cell size used here do fit the raster.
TEST(AnalysisStatsHistogram, PreconditionsAnswerFalse) {
    auto raster = RasterOf(1.0);
    auto extent = dalk::host::CreateEnvelope(100, 490, 120, 500);
    auto cell = dalk::host::CreatePnt(1.0, 1.0);
    struct Case {
        const char* name;
        bool statistics, extent, cell;
    };
    for (const Case c : {Case{"no statistics", false, true, true}, Case{"no extent", true, false, true},
                         Case{"no cell size", true, true, false}, Case{"all", true, true, true}}) {
        SCOPED_TRACE(c.name);
        auto object = NewStatsHistogram();
        if (c.statistics) GiveStatistics(object.Get());
        if (c.extent) object->put_AnalysisExtent(extent.Get());
        if (c.cell) object->put_CellSize(cell.Get());
        const bool all = c.statistics && c.extent && c.cell;
        EXPECT_EQ(all, Answer(object.Get(), raster.raster.Get(), false));
        EXPECT_EQ(all, Answer(object.Get(), raster.raster.Get(), true));
    }
    // This object has no statistics, extent or cell size, yet bad pointers give E_POINTER and not
    // a plain false. The argument checks therefore take precedence over the missing settings.
    auto object = NewStatsHistogram();
    VARIANT_BOOL answer = VARIANT_TRUE;
    EXPECT_EQ(E_POINTER, object->IsCompatible(raster.raster.Get(), nullptr));
    EXPECT_EQ(E_POINTER, object->IsCompatible(nullptr, &answer));
    // The answer went in as VARIANT_TRUE, so the failing call must have set it to false before
    // returning.
    EXPECT_EQ(VARIANT_FALSE, answer);
    // A point satisfies the parameter type but is no raster, and is refused with the same code as
    // null.
    EXPECT_EQ(E_POINTER, object->IsCompatible2(dalk::host::CreatePnt(1, 1).Get(), &answer));
}

namespace {

// A raster answering only its extent and a mean cell size that may be degenerate.
class DegenerateRaster final : public dalk::host::detail::Object<IGeoDataset, IRasterProps> {
public:
    // The reported cell size is independent of the geometry: 10 x 10 pixels over a 10 x 10 extent
    // would imply a cell of 1, but get_MeanCellSize returns whatever is passed here, including
    // zero and negative values.
    explicit DegenerateRaster(double cell) : m_cell(cell) {}
    HRESULT get_SpatialReference(ISpatialReference** sr) override { *sr = nullptr; return S_FALSE; }
    // Detach passes the reference on to the caller, who must release it. Returning Get() instead
    // would leave the caller with a pointer whose object is released when the temporary goes away.
    HRESULT get_Extent(IEnvelope** e) override { *e = dalk::host::CreateEnvelope(0, 0, 10, 10).Detach(); return S_OK; }
    HRESULT get_Width(LONG* v) override { *v = 10; return S_OK; }
    HRESULT put_Width(LONG) override { return E_NOTIMPL; }
    HRESULT get_Height(LONG* v) override { *v = 10; return S_OK; }
    HRESULT put_Height(LONG) override { return E_NOTIMPL; }
    HRESULT get_PixelType(rstPixelType* t) override { *t = PT_UCHAR; return S_OK; }
    HRESULT put_PixelType(rstPixelType) override { return E_NOTIMPL; }
    HRESULT get_NoDataValue(VARIANT*) override { return E_NOTIMPL; }
    HRESULT put_NoDataValue(VARIANT) override { return E_NOTIMPL; }
    HRESULT get_MeanCellSize(IPnt** cell) override { *cell = dalk::host::CreatePnt(m_cell, m_cell).Detach(); return S_OK; }
    HRESULT get_IsInteger(VARIANT_BOOL* v) override { *v = VARIANT_TRUE; return S_OK; }
    HRESULT put_SpatialReference(ISpatialReference*) override { return E_NOTIMPL; }
    HRESULT put_Extent(IEnvelope*) override { return E_NOTIMPL; }

private:
    double m_cell;
};

}  // namespace

// The held extent equals the raster's, so the cell size alone decides. For -1 against -2 the held
// value is not larger, yet the answer must be false; 2 against 1 shows that a finer held cell is
// still accepted when both are positive.
TEST(AnalysisStatsHistogram, ACellSizeThatIsNotPositiveIsNeverCompatible) {
    struct Case {
        double rasterCell, heldCell;
        bool expected;
    };
    // Held cell sizes not above the raster's would pass the "not finer" rule; a raster cell of
    // 0 or less divides by zero in the relative test.
    for (const Case c : {Case{0.0, 0.0, false}, Case{-1.0, -2.0, false}, Case{2.0, 2.0, true}, Case{2.0, 1.0, true}}) {
        auto object = NewStatsHistogram();
        GiveStatistics(object.Get());
        object->put_AnalysisExtent(dalk::host::CreateEnvelope(0, 0, 10, 10).Get());
        object->put_CellSize(dalk::host::CreatePnt(c.heldCell, c.heldCell).Get());
        auto raster = ComPtr<IGeoDataset>::Attach(new DegenerateRaster(c.rasterCell));
        VARIANT_BOOL answer = VARIANT_TRUE;
        // Goes through IsCompatible2 alone, because IsCompatible takes an IRaster and this fixture
        // does not implement that interface.
        EXPECT_EQ(S_OK, object->IsCompatible2(raster.Get(), &answer));
        EXPECT_EQ(c.expected, answer == VARIANT_TRUE) << c.rasterCell << " " << c.heldCell;
    }
}

TEST(AnalysisStatsHistogram, StreamHoldsOneVersionWord) {
    auto object = NewStatsHistogram();
    ComPtr<IPersistStream> persist;
    ASSERT_EQ(S_OK, QueryTo(object.Get(), &persist));
    CLSID clsid{};
    EXPECT_EQ(S_OK, persist->GetClassID(&clsid));
    EXPECT_EQ(dalk::kClsidAnalysisStatsHistogram, clsid);
    // Starts at a wrong value, so the 4 checked below must come from the call. It is the size of
    // the single 32-bit version word.
    ULARGE_INTEGER size{99};
    EXPECT_EQ(S_OK, persist->GetSizeMax(&size));
    EXPECT_EQ(4u, size.QuadPart);

    ComPtr<IStream> stream;
    ASSERT_EQ(S_OK, dalk::CreateMemoryStream(&stream));
    EXPECT_EQ(S_OK, persist->Save(stream.Get(), TRUE));
    // S_OK from IsDirty means "changed". The object still says so directly after a save that asked
    // for the flag to be cleared, so callers cannot use it to skip saving.
    EXPECT_EQ(S_OK, persist->IsDirty());
    std::vector<uint8_t> bytes;
    dalk::ReadAllStreamBytes(stream.Get(), &bytes);
    // The version number 1 as a little-endian 32-bit integer. Neither the statistics nor the
    // settings add bytes.
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0}), bytes);

    // A document version the class has no save version for: a failure, and nothing written.
    dalk::tolvek::SetDocumentVersionForTests(0);
    ComPtr<IStream> old;
    dalk::CreateMemoryStream(&old);
    EXPECT_EQ(E_FAIL, persist->Save(old.Get(), TRUE));
    // Puts the override back before anything else runs, so later saves do not meet version 0. The
    // check above is an EXPECT, so this line is reached even when that check fails.
    dalk::tolvek::SetDocumentVersionForTests(-1);
    dalk::ReadAllStreamBytes(old.Get(), &bytes);
    EXPECT_TRUE(bytes.empty());

    struct LoadCase {
        int32_t word;
        HRESULT result;
    };
    // Version words 0 and 1 load, while 2, which is above the version written by Save, is refused.
    for (const LoadCase c : {LoadCase{1, S_OK}, LoadCase{0, S_OK}, LoadCase{2, E_FAIL}}) {
        ComPtr<IStream> in;
        dalk::CreateMemoryStream(&c.word, sizeof c.word, &in);
        EXPECT_EQ(c.result, persist->Load(in.Get())) << c.word;
    }
    ComPtr<IStream> empty;
    dalk::CreateMemoryStream(&empty);
    // A stream too short for the version word must fail and not count as version 0. The exact code
    // is left open.
    EXPECT_TRUE(FAILED(persist->Load(empty.Get())));
    EXPECT_EQ(E_POINTER, persist->Save(nullptr, TRUE));
}

// ---- geo-analysis service ---------------------------------------------------------------------

namespace {

// Asks for the service through normal creation each time; on one thread, repeated calls give the
// same object.
ComPtr<IGeoAnalysisService> Service() {
    ComPtr<IGeoAnalysisService> service;
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidGeoAnalysisService, nullptr, 23, uuidof<IGeoAnalysisService>(),
                                     service.AsVoid()));
    return service;
}

}  // namespace

TEST(GeoAnalysisService, OneInstancePerThreadAndNoAggregation) {
    auto a = Service(), b = Service();
    ASSERT_TRUE(a);
    EXPECT_EQ(a.Get(), b.Get());
    IGeoAnalysisService* other = nullptr;
    double minimum = 0, maximum = 0;
    // `a` stays alive while the thread runs, so the second instance cannot reuse its address and
    // the comparison is meaningful. `other` is compared as an address and never dereferenced,
    // since its object may be gone once the thread ends. The join makes the three results ready to
    // read.
    std::thread([&] {
        auto s = Service();
        other = s.Get();
        s->QueryMinMax(PT_SHORT, &minimum, &maximum);
    }).join();
    EXPECT_NE(a.Get(), other);
    EXPECT_EQ(-32768.0, minimum);
    EXPECT_EQ(32767.0, maximum);
    ComPtr<IUnknown> aggregated;
    // Passes a live object as the outer unknown and asks for IUnknown, as COM requires when
    // aggregating, so the refusal concerns aggregation itself and not the requested interface.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(dalk::kClsidGeoAnalysisService, a.Get(), 23, uuidof<IUnknown>(),
                                                      aggregated.AsVoid()));
}

TEST(GeoAnalysisService, OutPointersAndNoDataArrays) {
    auto s = Service();
    VARIANT v;
    VariantInit(&v);
    rstPixelType type = PT_UNKNOWN;
    // Null pointers give E_FAIL in these methods, whereas GetDefaultPBSizeGPU below returns
    // E_POINTER. Callers that compare exact codes depend on the difference.
    EXPECT_EQ(E_FAIL, s->GetPixelTypeFromMinMax2(0, 10, 1, nullptr, 0, &type));
    EXPECT_EQ(E_FAIL, s->GetPixelTypeFromMinMax2(0, 10, 1, &v, 0, nullptr));
    EXPECT_EQ(E_FAIL, s->MakeNoData(1.0, PT_UCHAR, nullptr));
    EXPECT_EQ(E_FAIL, s->GetNoDataElement(nullptr, 0, &v));
    EXPECT_EQ(E_FAIL, s->ConvertXMLStringToPixelType(L"U8", nullptr));
    EXPECT_EQ(E_FAIL, s->ConvertPixelTypeToXMLString(PT_UCHAR, nullptr));
    LONG rows = 0;
    EXPECT_EQ(E_POINTER, s->GetDefaultPBSizeGPU(nullptr, 0, 0.1, 1, &rows, nullptr, VARIANT_TRUE));

    // The pixel type and the NoData value as the utility library decides them on a copy.
    for (double noData : {-1.0, 300.0, 5.0}) {
        VARIANT in;
        VariantInit(&in);
        in.vt = VT_R8;
        in.dblVal = noData;
        VARIANT direct;
        VariantInit(&direct);
        // The copy is made before either call because the type decision may rewrite the NoData
        // value in place. Each side then works on its own variant, and both the resulting type and
        // the value are compared. Of the inputs, -1 and 300 lie outside the data range 0 to 200,
        // and 5 lies inside it.
        VariantCopy(&direct, &in);
        const rstPixelType expected = GEOUTIL_GetPixelTypeFromMinMax2(0, 200, 1, &direct, 0);
        ASSERT_EQ(S_OK, s->GetPixelTypeFromMinMax2(0, 200, 1, &in, 0, &type));
        EXPECT_EQ(expected, type) << noData;
        EXPECT_EQ(direct.vt, in.vt);
        // The two start values differ, so if neither conversion wrote a result the comparison
        // would fail and not pass by accident.
        double a = 0, b = 1;
        GEOUTIL_GetVariantDouble(direct, &a);
        GEOUTIL_GetVariantDouble(in, &b);
        EXPECT_EQ(a, b);
        VariantClear(&in);
        VariantClear(&direct);
    }

    VARIANT values[3];
    for (int i = 0; i < 3; ++i) {
        VariantInit(&values[i]);
        values[i].vt = VT_R8;
        values[i].dblVal = 10.0 * (i + 1);
    }
    VARIANT out;
    VariantInit(&out);
    // An empty array is refused just like a null input or a null output.
    EXPECT_EQ(E_FAIL, s->MakeNoDataArray(values, 0, 0, &out));
    EXPECT_EQ(E_FAIL, s->MakeNoDataArray(nullptr, 3, 0, &out));
    EXPECT_EQ(E_FAIL, s->MakeNoDataArray(values, 3, 0, nullptr));
    ASSERT_EQ(S_OK, s->MakeNoDataArray(values, 3, 0, &out));
    for (LONG i = 0; i < 3; ++i) {
        VARIANT element;
        VariantInit(&element);
        ASSERT_EQ(S_OK, s->GetNoDataElement(&out, i, &element));
        double value = 0;
        // Reads the element through the library's conversion, so the check holds whatever numeric
        // variant type the array stores. Index 0 must give 10, index 1 gives 20 and index 2 gives
        // 30, which proves that the order is kept.
        GEOUTIL_GetVariantDouble(element, &value);
        EXPECT_EQ(10.0 * (i + 1), value);
        EXPECT_EQ(VT_R8, values[i].vt);  // the caller's elements are left alone
        VariantClear(&element);
    }
    VariantClear(&out);
}

TEST(GeoAnalysisService, PixelTypeNamesAndForwardedResults) {
    auto s = Service();
    // Sends pixel type values 0 to 10 to their names and back. Two types sharing a name would
    // break the round trip for at least one of them. Each name is a BSTR that the caller must
    // free.
    for (int t = 0; t <= 10; ++t) {
        BSTR name = nullptr;
        ASSERT_EQ(S_OK, s->ConvertPixelTypeToXMLString(rstPixelType(t), &name));
        rstPixelType back = PT_UNKNOWN;
        EXPECT_EQ(S_OK, s->ConvertXMLStringToPixelType(name, &back));
        EXPECT_EQ(t, back);
        SysFreeString(name);
    }
    rstPixelType type;
    // An unknown name gives E_INVALIDARG, distinct from the E_FAIL that a null output pointer
    // gives.
    EXPECT_EQ(E_INVALIDARG, s->ConvertXMLStringToPixelType(L"U9", &type));
    // Null inputs reach the callee and come back as its failure.
    ComPtr<IFunctionRasterDataset> result;
    EXPECT_EQ(E_POINTER, s->CreateFunctionRasterDatasetStatsAndVAT(nullptr, 1, nullptr, &result));
    ComPtr<IRaster> raster;
    EXPECT_TRUE(FAILED(s->GetRaster(nullptr, &raster)));
    BSTR a = nullptr, b = nullptr;
    ASSERT_EQ(S_OK, s->CreateSimpleUniqueToken(L"t_", L".tif", &a));
    ASSERT_EQ(S_OK, s->CreateSimpleUniqueToken(L"t_", L".tif", &b));
    // Identical prefix and suffix must still give different tokens on consecutive calls, and the
    // prefix has to stand at the very start.
    EXPECT_NE(std::wstring(a), std::wstring(b));
    EXPECT_EQ(0u, std::wstring(a).find(L"t_"));
    SysFreeString(a);
    SysFreeString(b);
}

TEST(GeoAnalysisService, ProjectsExtentsAndTakesSettingsFromRasters) {
    auto s = Service();
    auto utm = dalk::host::CreateSpatialReference(32633);
    auto geographic = dalk::host::CreateSpatialReference(4326);
    auto extent = dalk::host::CreateEnvelope(14.0, 45.0, 15.0, 46.0, geographic.Get());
    ComPtr<IEnvelope> projected;
    ASSERT_EQ(S_OK, s->ProjectExtent(extent.Get(), utm.Get(), &projected));
    double x0, y0, x1, y1;
    projected->QueryCoords(&x0, &y0, &x1, &y1);
    EXPECT_NEAR(500000.0, x1, 1e-6);  // 15 degrees east is the zone's central meridian
    // One degree west of it is cos(45) * 111 km away at the southern edge, where it is widest.
    EXPECT_NEAR(500000.0 - 0.7071 * 111320.0, x0, 2000.0);
    EXPECT_GT(y1, y0);
    // No transformation from the unknown system: a failure, never a made-up extent.
    auto unknown = dalk::host::CreateEnvelope(0, 0, 1, 1, dalk::host::CreateUnknownSpatialReference().Get());
    EXPECT_TRUE(FAILED(s->ProjectExtent(unknown.Get(), utm.Get(), &projected)));

    auto raster = RasterOf(4.0);
    ComPtr<IGeoDataset> geo;
    QueryTo(raster.raster.Get(), &geo);
    auto environment = dalk::host::CreateEnvironment();
    // Copies the raster's geometry into the environment: the cell size is 4, and 20 columns of 4
    // starting at 100 end at 180, with the top at 500.
    ASSERT_EQ(S_OK, s->MatchSettingsToRasterProps(geo.Get(), environment.Get()));
    LONG kind = 0;
    double cell = 0;
    environment->GetCellSize(&kind, &cell, nullptr);
    EXPECT_EQ(4.0, cell);
    ComPtr<IEnvelope> envExtent;
    environment->GetExtent(&kind, &envExtent);
    ASSERT_TRUE(envExtent);
    envExtent->QueryCoords(&x0, &y0, &x1, &y1);
    EXPECT_EQ(100.0, x0);
    EXPECT_EQ(180.0, x1);
    EXPECT_EQ(500.0, y1);
}

TEST(GeoAnalysisService, OnlyMinusOneAsksForSquareGpuBlocks) {
    auto s = Service();
    dalk::host::RasterSpec layout;
    layout.width = 6000;
    layout.height = 6000;
    layout.pixelType = PT_UCHAR;
    ComPtr<IRasterDataset> dataset;
    ASSERT_EQ(S_OK, dalk::host::CreateMemRasterDataset(layout, &dataset));
    ComPtr<IRawBlocks> blocks;
    // The raster is held by a temporary that ends with this statement; the reference taken by
    // QueryTo keeps the object alive for the calls below.
    ASSERT_EQ(S_OK, QueryTo(dalk::host::DefaultRaster(dataset.Get()).Get(), &blocks));
    const double fraction = 1e-5;
    LONG squareRows = 0, squareColumns = 0, rowRows = 0, rowColumns = 0;
    // Fetches both block shapes straight from the library with a plain bool, as the reference for
    // the service's VARIANT_BOOL parameter.
    ASSERT_EQ(S_OK, GEOUTIL_GetDefaultPBSizeGPU(blocks.Get(), 0, fraction, 1, nullptr, &squareRows, &squareColumns, true));
    ASSERT_EQ(S_OK, GEOUTIL_GetDefaultPBSizeGPU(blocks.Get(), 0, fraction, 1, nullptr, &rowRows, &rowColumns, false));
    ASSERT_NE(squareColumns, rowColumns);  // the two shapes differ here, so the flag shows
    struct Case {
        VARIANT_BOOL flag;
        bool square;
    };
    // VARIANT_TRUE is -1, so the flag has to be compared with that value and not tested for being
    // nonzero. The values 1 and 2 would count as true in C++ but must give the same shape as 0.
    for (const Case c : {Case{VARIANT_TRUE, true}, Case{1, false}, Case{0, false}, Case{2, false}}) {
        LONG rows = 0, columns = 0;
        ASSERT_EQ(S_OK, s->GetDefaultPBSizeGPU(blocks.Get(), 0, fraction, 1, &rows, &columns, c.flag));
        EXPECT_EQ(c.square ? squareRows : rowRows, rows) << c.flag;
        EXPECT_EQ(c.square ? squareColumns : rowColumns, columns) << c.flag;
    }
}
