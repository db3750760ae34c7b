// The raster-band layer of the grid object and the band, over both: each operation against a
// recording inner band (which operation of which interface it reached, its result unchanged),
// the interfaces handed out only while the inner band has them, and the operations answered
// from the statement.
#include "band/vu_band.h"
#include "grid/dalk_grid.h"
#include "platform/com/utf16.h"
#include "platform/host/dataset.h"
#include "platform/host/environment.h"
#include "platform/host/host.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gtest/gtest.h>

#include <boost/preprocessor/arithmetic/inc.hpp>
#include <boost/preprocessor/cat.hpp>
#include <boost/preprocessor/repetition/repeat_from_to.hpp>
#include <boost/preprocessor/stringize.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace op = dalk::operand;

// What every recorded operation answers: a success code no layer would make up.
constexpr HRESULT kMark = static_cast<HRESULT>(0x0004DA1C);

// A band that notes each call as "Interface.operation" (unnamed slots by number). Each
// interface is its own sub-object, so that operations of one name stay apart.
class Recorder {
public:
    // The flag decides whether QueryInterface offers the five optional interfaces: the second
    // transaction interface, Gdal, Wolm, the A840 marker and NetCDF. The others are offered either
    // way.
    explicit Recorder(bool conditional) : m_conditional(conditional) {}
    // Entries stand in call order, so a comparison with an expected list checks the sequence as
    // well as the targets. Nothing here empties it; a test that makes several calls clears it in
    // between.
    std::vector<std::string> log;
    // Settable so that a test can make put_Extent fail and still watch what the layer does
    // afterwards.
    HRESULT putExtentResult = kMark;
    ComPtr<IEnvelope> extent;
    ComPtr<IRasterDataset> dataset;
    // One count serves all the sub-objects. It starts at one for the recorder's owner, so a value
    // of one at the end means that every pointer handed out was released.
    ULONG refs = 1;

    // Gives a borrowed pointer without raising the count; whoever keeps it must take a reference
    // of its own.
    IRasterBand* Band() { return &m_band; }

    HRESULT Note(const char* what) {
        log.emplace_back(what);
        return kMark;
    }
    // All faces forward here, so they behave as one COM object: IUnknown asked of any of them is
    // the band face, which keeps identity comparisons valid. Both transaction interfaces lead to
    // one sub-object, yet the second is offered only with the conditional flag.
    HRESULT QueryInterface(REFIID riid, void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // One IUnknown pointer can stand for whichever face matches, because a face has a single
        // line of bases up to IUnknown and so the same address under its interface type.
        IUnknown* found = nullptr;
        if (riid == uuidof<IUnknown>() || riid == uuidof<IRasterBand>()) found = &m_band;
        else if (riid == uuidof<IDataset>()) found = &m_dataset;
        else if (riid == uuidof<IRasterProps>()) found = &m_props;
        else if (riid == uuidof<IRasterDataset>()) found = &m_rasterDataset;
        else if (riid == uuidof<IGeoDataset>() || riid == uuidof<IGeoDataset2>()) found = &m_geo;
        else if (riid == uuidof<IRasterBandValue>()) found = &m_value;
        else if (riid == uuidof<IRasterBandEdit>()) found = &m_edit;
        else if (riid == uuidof<IRawPixels>()) found = &m_raw;
        else if (riid == uuidof<INativeTypeInfo>()) found = &m_native;
        else if (riid == uuidof<IRasterMaskPrivate>()) found = &m_mask;
        else if (riid == uuidof<IRasterPyramid>()) found = &m_pyramid;
        else if (riid == uuidof<IRasterTransaction>()) found = &m_transaction;
        else if (m_conditional && riid == uuidof<IRasterTransaction2>()) found = &m_transaction;
        else if (m_conditional && riid == uuidof<IGdalRasterBand>()) found = &m_gdal;
        else if (m_conditional && riid == uuidof<IWolmRasterBand>()) found = &m_wolm;
        else if (m_conditional && riid == uuidof<IRasterBandMarkerA840>()) found = &m_zel;
        else if (m_conditional && riid == uuidof<INetCDFRasterBand>()) found = &m_netcdf;
        // The out pointer was already set to null and the count is still untouched, so a refusal
        // leaves nothing to release.
        if (!found) return E_NOINTERFACE;
        ++refs;
        *ppv = found;
        return S_OK;
    }

private:
    // Base of the sub-objects: it adds the three IUnknown operations on the recorder's shared
    // count, and the derived structs supply the interface's own operations.
    template <class I>
    struct Face : I {
        explicit Face(Recorder& r) : rec(r) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override { return rec.QueryInterface(riid, ppv); }
        ULONG AddRef() override { return ++rec.refs; }
        // Counts down without deleting at zero, since the recorder is a plain member or local
        // object and its lifetime is not governed by references.
        ULONG Release() override { return --rec.refs; }
        Recorder& rec;
    };
// The parameters follow what Boost's repetition macros pass: depth, number, data. With slot 12 and
// tag "Dataset" it defines Reserved12, which notes "Dataset.12", the string pieces being joined as
// adjacent literals.
#define REC_SLOT_(z, slot, tag) \
    HRESULT BOOST_PP_CAT(Reserved, slot)() override { return rec.Note(tag "." BOOST_PP_STRINGIZE(slot)); }
// BOOST_PP_REPEAT_FROM_TO leaves out its upper bound, so the increment makes last inclusive: 11
// and 14 define Reserved11 to Reserved14, and 4 and 4 define Reserved4 alone.
#define REC_SLOTS(tag, first, last) BOOST_PP_REPEAT_FROM_TO(first, BOOST_PP_INC(last), REC_SLOT_, tag)
// params is the whole parenthesised type list, so a list with commas still passes as one macro
// argument. The noted text is the tag and the operation's name, as in "Dataset.get_Name".
#define REC(tag, name, params) \
    HRESULT name params override { return rec.Note(tag "." #name); }

    // Numbers are positions in the interface's table, where QueryInterface, AddRef and Release
    // hold 0 to 2. The eight operations named first therefore fill 3 to 10, the numbered ones go
    // on from 11, and Delete stands at 15 between 14 and 16.
    struct DatasetRec final : Face<IDataset> {
        using Face::Face;
        REC("Dataset", get_Name, (BSTR*))
        REC("Dataset", get_FullName, (IUnknown**))
        REC("Dataset", get_BrowseName, (BSTR*))
        REC("Dataset", put_BrowseName, (BSTR))
        REC("Dataset", get_Type, (LONG*))
        REC("Dataset", get_Category, (BSTR*))
        REC("Dataset", get_Subsets, (IUnknown**))
        REC("Dataset", get_Workspace, (IWorkspace**))
        REC_SLOTS("Dataset", 11, 14)
        REC("Dataset", Delete, ())
        REC_SLOTS("Dataset", 16, 17)
    };
    struct BandRec final : Face<IRasterBand> {
        using Face::Face;
        REC("Band", get_Name, (BSTR*))
        REC_SLOTS("Band", 4, 4)
        REC("Band", get_HasStatistics, (VARIANT_BOOL*))
        REC("Band", get_Statistics, (IRasterStatistics**))
        REC("Band", get_Histogram, (IRasterHistogram**))
        REC("Band", ComputeStatsAndHist, ())
        REC_SLOTS("Band", 9, 9)
        REC("Band", get_AttributeTable, (IUnknown**))
        REC_SLOTS("Band", 11, 12)
        HRESULT get_RasterDataset(IRasterDataset** d) override {
            // Unlike the plainly recorded operations this one gives a real answer when the test
            // has set a dataset, because the band's workspace is looked up through it. Without one
            // it answers the mark, which is a success code, together with a null pointer.
            rec.Note("Band.get_RasterDataset");
            *d = rec.dataset.Get();
            // The caller releases what it receives, so it gets a reference of its own and the
            // recorder keeps the one it holds.
            if (*d) (*d)->AddRef();
            return *d ? S_OK : kMark;
        }
        REC_SLOTS("Band", 14, 22)
    };
    struct PropsRec final : Face<IRasterProps> {
        using Face::Face;
        REC("Props", get_Width, (LONG*))
        REC("Props", put_Width, (LONG))
        REC("Props", get_Height, (LONG*))
        REC("Props", put_Height, (LONG))
        REC("Props", get_PixelType, (rstPixelType*))
        REC("Props", put_PixelType, (rstPixelType))
        REC_SLOTS("Props", 9, 10)
        REC("Props", get_NoDataValue, (VARIANT*))
        REC("Props", put_NoDataValue, (VARIANT))
        REC("Props", get_MeanCellSize, (IPnt**))
        REC("Props", get_IsInteger, (VARIANT_BOOL*))
        REC("Props", get_SpatialReference, (ISpatialReference**))
        REC("Props", put_SpatialReference, (ISpatialReference*))
        REC("Props", get_Extent, (IEnvelope**))
        HRESULT put_Extent(IEnvelope*) override {
            rec.Note("Props.put_Extent");
            // The extent passed in is not stored. What a later get_Extent gives is set by the
            // test, so the two can differ on purpose.
            return rec.putExtentResult;
        }
    };
    struct RasterDatasetRec final : Face<IRasterDataset> {
        using Face::Face;
        REC("RasterDataset", get_Format, (BSTR*))
        REC("RasterDataset", get_SensorType, (BSTR*))
        REC("RasterDataset", get_CompressionType, (BSTR*))
        REC("RasterDataset", CreateDefaultRaster, (IRaster**))
        REC("RasterDataset", OpenOnPath, (BSTR))
        REC_SLOTS("RasterDataset", 8, 9)
        REC("RasterDataset", OpenOnPathForReading, (BSTR))
        REC("RasterDataset", get_CompleteName, (BSTR*))
        REC_SLOTS("RasterDataset", 12, 12)
    };
    // Built on the second interface but handed out for the first as well, so calls through either
    // are noted under the one tag "Geo".
    struct GeoRec final : Face<IGeoDataset2> {
        using Face::Face;
        REC("Geo", get_SpatialReference, (ISpatialReference**))
        HRESULT get_Extent(IEnvelope** e) override {
            rec.Note("Geo.get_Extent");
            *e = rec.extent.Get();
            if (*e) (*e)->AddRef();
            // Answers the mark even when there is no extent, so a caller sees success with a null
            // pointer. The cached extent test uses this to have the cache emptied.
            return kMark;
        }
        REC("Geo", get_GeodataXform, (IUnknown**))
        REC("Geo", get_NativeSpatialReference, (ISpatialReference**))
        REC("Geo", get_NativeExtent, (IEnvelope**))
    };
    struct ValueRec final : Face<IRasterBandValue> {
        using Face::Face;
        REC_SLOTS("Value", 3, 12)
        REC("Value", get_SingleValue, (VARIANT*))
        REC_SLOTS("Value", 14, 15)
    };
    struct EditRec final : Face<IRasterBandEdit> {
        using Face::Face;
        REC("Edit", AlterStatistics, (IRasterStatistics*))
        REC("Edit", AlterHistogram, (IRasterHistogram*))
        REC_SLOTS("Edit", 5, 5)
    };
// For interfaces whose operations are all numbered. The inherited constructor is the one that
// takes the recorder. NetCDFRec is written out below since it has no operation to note.
#define REC_FACE(Name, I, tag, first, last) \
    struct Name final : Face<I> {           \
        using Face::Face;                   \
        REC_SLOTS(tag, first, last)         \
    };
    REC_FACE(RawRec, IRawPixels, "Raw", 3, 8)
    REC_FACE(NativeRec, INativeTypeInfo, "Native", 3, 3)
    REC_FACE(MaskRec, IRasterMaskPrivate, "Mask", 3, 6)
    REC_FACE(PyramidRec, IRasterPyramid, "Pyramid", 3, 6)
    REC_FACE(TransactionRec, IRasterTransaction2, "Transaction", 3, 10)
    REC_FACE(GdalRec, IGdalRasterBand, "Gdal", 3, 6)
    REC_FACE(WolmRec, IWolmRasterBand, "Wolm", 3, 4)
    REC_FACE(ZelRec, IRasterBandMarkerA840, "Zel", 3, 4)
    struct NetCDFRec final : Face<INetCDFRasterBand> {
        using Face::Face;
    };

    bool m_conditional;
    // The faces store only a reference to the recorder while it is being constructed and do not
    // call into it. A copied recorder would have faces that still note into the original, so it
    // must be used in place.
    BandRec m_band{*this};
    DatasetRec m_dataset{*this};
    PropsRec m_props{*this};
    RasterDatasetRec m_rasterDataset{*this};
    GeoRec m_geo{*this};
    ValueRec m_value{*this};
    EditRec m_edit{*this};
    RawRec m_raw{*this};
    NativeRec m_native{*this};
    MaskRec m_mask{*this};
    PyramidRec m_pyramid{*this};
    TransactionRec m_transaction{*this};
    GdalRec m_gdal{*this};
    WolmRec m_wolm{*this};
    ZelRec m_zel{*this};
    NetCDFRec m_netcdf{*this};
};

// Calls one operation through the interface a client would ask for. A failed query returns its own
// code in place of the call's, so E_NOINTERFACE from here can mean the operation was not reached
// at all. The pointer given to the call is borrowed and is released on return.
template <class I, class F>
HRESULT Through(IUnknown* object, F&& call) {
    ComPtr<I> itf;
    HRESULT hr = QueryTo(object, &itf);
    if (FAILED(hr)) return hr;
    return call(itf.Get());
}

// Names the class, its identifier and the one difference the shared tests have to know: kIsGrid
// picks the workspace expected in DatasetWorkspace.
struct GridTwin {
    using Core = dalk::DalkGrid;
    static constexpr CLSID kClsid = dalk::kClsidDalkGrid;
    static constexpr bool kIsGrid = true;
};
struct BandTwin {
    using Core = dalk::VUBand;
    static constexpr CLSID kClsid = dalk::kClsidVUBand;
    static constexpr bool kIsGrid = false;
};

template <class Twin>
class Layer : public ::testing::Test {
protected:
    // Runs before each test, so each starts with a new object whose inner band has been replaced
    // by the recorder. Tests that exchange the inner band must put the recorder back or leave
    // none, because a local band goes out of scope before TearDown runs.
    void SetUp() override {
        dalk::test::StartLibrary();
        ASSERT_EQ(S_OK, YbCreateInstance(Twin::kClsid, nullptr, 23, uuidof<IUnknown>(), object.AsVoid()));
        core = FindCore();
        ASSERT_TRUE(core);
        core->UseInnerBand(recorder.Band());
    }
    void TearDown() override {
        // An assertion that fails in SetUp skips the test body but not this function, so core may
        // still be null. The inner band is taken away before the object is released, because core
        // is a bare pointer into that object.
        if (core) core->UseInnerBand(nullptr);
        object.Reset();
        EXPECT_EQ(1u, recorder.refs);  // every reference the layer took was given back
    }
    // The object's core, found through its IUnknown the way the twins' tests do.
    typename Twin::Core* FindCore() {
        // The query's result is not checked: a failure leaves s null, the cast keeps it null, and
        // SetUp's assertion reports it. The reference taken here ends on return, so the pointer is
        // valid only while object holds the instance.
        ComPtr<IAnalysisStatement> s;
        QueryTo(object.Get(), &s);
        return static_cast<typename Twin::Core*>(s.Get());
    }
    // Declared before object and so destroyed after it, which means the recorder outlives anything
    // that might still refer to it.
    Recorder recorder{true};
    ComPtr<IUnknown> object;
    typename Twin::Core* core = nullptr;
};

using TwinTypes = ::testing::Types<GridTwin, BandTwin>;
// Each typed test below runs twice, once for the grid and once for the band. The fixture is then a
// dependent base, which is why the tests reach its members through this.
TYPED_TEST_SUITE(Layer, TwinTypes);

// One call and what it must leave behind. An empty reached list with E_NOTIMPL says that the layer
// answers by itself and leaves the inner band alone.
struct Case {
    const char* label;
    std::function<HRESULT(IUnknown*)> call;
    std::vector<std::string> reached;  // the inner band's operations, in order
    HRESULT result;
};

TYPED_TEST(Layer, EachOperationReachesItsTarget) {
    // These receive the results of the calls. They live outside the lambdas because the cases
    // capture them by reference and run after the table is built. The recorder writes to none of
    // them, so there is nothing to free.
    BSTR b = nullptr;
    LONG l = 0;
    VARIANT v;
    VariantInit(&v);
    IUnknown* u = nullptr;
    // Ordinals in the labels count an interface's operations from one, so they are two less than
    // the slot number: the 10th is Reserved12. Several rows show a crossing: IRasterBand's 16th,
    // Reserved18, must arrive as "Dataset.12", and the A840 marker's Reserved4 as "Wolm.4"
    // although the recorder has a face of its own for that marker, which would have noted "Zel.4".
    const std::vector<Case> cases = {
        {"IDataset name", [&](IUnknown* o) { return Through<IDataset>(o, [&](IDataset* i) { return i->get_Name(&b); }); },
         {"Dataset.get_Name"}, kMark},
        {"IDataset delete", [&](IUnknown* o) { return Through<IDataset>(o, [&](IDataset* i) { return i->Delete(); }); },
         {"Dataset.Delete"}, kMark},
        {"IDataset shared 10th", [&](IUnknown* o) { return Through<IDataset>(o, [](IDataset* i) { return i->Reserved12(); }); },
         {"Dataset.12"}, kMark},
        {"IRasterBand 16th is the dataset's 10th",
         [&](IUnknown* o) { return Through<IRasterBand>(o, [](IRasterBand* i) { return i->Reserved18(); }); },
         {"Dataset.12"}, kMark},
        {"IRasterBand 17th is the dataset's 11th",
         [&](IUnknown* o) { return Through<IRasterBand>(o, [](IRasterBand* i) { return i->Reserved19(); }); },
         {"Dataset.13"}, kMark},
        {"IRasterDataset 6th is the dataset's 11th",
         [&](IUnknown* o) { return Through<IRasterDataset>(o, [](IRasterDataset* i) { return i->Reserved8(); }); },
         {"Dataset.13"}, kMark},
        {"IRasterBand name", [&](IUnknown* o) { return Through<IRasterBand>(o, [&](IRasterBand* i) { return i->get_Name(&b); }); },
         {"Band.get_Name"}, kMark},
        {"IRasterBand 20th", [&](IUnknown* o) { return Through<IRasterBand>(o, [](IRasterBand* i) { return i->Reserved22(); }); },
         {"Band.22"}, kMark},
        {"IRasterProps width", [&](IUnknown* o) { return Through<IRasterProps>(o, [&](IRasterProps* i) { return i->get_Width(&l); }); },
         {"Props.get_Width"}, kMark},
        {"IRasterProps map model", [&](IUnknown* o) { return Through<IRasterProps>(o, [](IRasterProps* i) { return i->Reserved10(); }); },
         {"Props.10"}, kMark},
        {"IRasterProps NoData by value",
         [&](IUnknown* o) { return Through<IRasterProps>(o, [&](IRasterProps* i) { return i->put_NoDataValue(v); }); },
         {"Props.put_NoDataValue"}, kMark},
        {"IRasterProps integer when not separate",
         [&](IUnknown* o) { VARIANT_BOOL x; return Through<IRasterProps>(o, [&](IRasterProps* i) { return i->get_IsInteger(&x); }); },
         {"Props.get_IsInteger"}, kMark},
        {"IRasterDataset format",
         [&](IUnknown* o) { return Through<IRasterDataset>(o, [&](IRasterDataset* i) { return i->get_Format(&b); }); },
         {"RasterDataset.get_Format"}, kMark},
        {"IRasterDataset raster when not separate",
         [&](IUnknown* o) { IRaster* r = nullptr; return Through<IRasterDataset>(o, [&](IRasterDataset* i) { return i->CreateDefaultRaster(&r); }); },
         {"RasterDataset.CreateDefaultRaster"}, kMark},
        {"IGeoDataset2 native extent",
         [&](IUnknown* o) { IEnvelope* e = nullptr; return Through<IGeoDataset2>(o, [&](IGeoDataset2* i) { return i->get_NativeExtent(&e); }); },
         {"Geo.get_NativeExtent"}, kMark},
        {"IRasterBandImpl 1st", [&](IUnknown* o) { return Through<IRasterBandValue>(o, [](IRasterBandValue* i) { return i->Reserved3(); }); },
         {"Value.3"}, kMark},
        {"IRasterBandImpl 9th", [&](IUnknown* o) { return Through<IRasterBandValue>(o, [](IRasterBandValue* i) { return i->Reserved11(); }); },
         {}, E_NOTIMPL},
        {"IRasterBandImpl 10th", [&](IUnknown* o) { return Through<IRasterBandValue>(o, [](IRasterBandValue* i) { return i->Reserved12(); }); },
         {}, E_NOTIMPL},
        {"IRasterBandImpl 11th is the own NoData",
         [&](IUnknown* o) { return Through<IRasterBandValue>(o, [&](IRasterBandValue* i) { return i->get_SingleValue(&v); }); },
         {"Props.get_NoDataValue"}, kMark},
        {"IRasterBandImpl 13th", [&](IUnknown* o) { return Through<IRasterBandValue>(o, [](IRasterBandValue* i) { return i->Reserved15(); }); },
         {"Value.15"}, kMark},
        {"IRasterTransaction 1st",
         [&](IUnknown* o) { return Through<IRasterTransaction>(o, [](IRasterTransaction* i) { return i->Reserved3(); }); },
         {"Transaction.3"}, kMark},
        {"IRasterTransaction2 own 2nd",
         [&](IUnknown* o) { return Through<IRasterTransaction2>(o, [](IRasterTransaction2* i) { return i->Reserved10(); }); },
         {"Transaction.10"}, kMark},
        {"IRasterBandEdit statistics",
         [&](IUnknown* o) { return Through<IRasterBandEdit>(o, [](IRasterBandEdit* i) { return i->AlterStatistics(nullptr); }); },
         {"Edit.AlterStatistics"}, kMark},
        {"IRawPixels 6th", [&](IUnknown* o) { return Through<IRawPixels>(o, [](IRawPixels* i) { return i->Reserved8(); }); },
         {"Raw.8"}, kMark},
        {"INativeTypeInfo", [&](IUnknown* o) { return Through<INativeTypeInfo>(o, [](INativeTypeInfo* i) { return i->Reserved3(); }); },
         {"Native.3"}, kMark},
        {"IRasterMaskPrivate 4th",
         [&](IUnknown* o) { return Through<IRasterMaskPrivate>(o, [](IRasterMaskPrivate* i) { return i->Reserved6(); }); },
         {"Mask.6"}, kMark},
        {"IRasterPyramid 1st", [&](IUnknown* o) { return Through<IRasterPyramid>(o, [](IRasterPyramid* i) { return i->Reserved3(); }); },
         {"Pyramid.3"}, kMark},
        {"IGdalRasterBand 4th", [&](IUnknown* o) { return Through<IGdalRasterBand>(o, [](IGdalRasterBand* i) { return i->Reserved6(); }); },
         {"Gdal.6"}, kMark},
        {"IWolmRasterBand 1st", [&](IUnknown* o) { return Through<IWolmRasterBand>(o, [](IWolmRasterBand* i) { return i->Reserved3(); }); },
         {"Wolm.3"}, kMark},
        {"IZelRasterBand reaches the other marker",
         [&](IUnknown* o) { return Through<IRasterBandMarkerA840>(o, [](IRasterBandMarkerA840* i) { return i->Reserved4(); }); },
         {"Wolm.4"}, kMark},
        {"IGeoDataset extent in state 4",
         [&](IUnknown* o) {
             // Only an executed object passes its extent on to the inner band; in the empty state
             // it answers from the statement. The state is put back before returning, because the
             // cases share one object and the later ones expect it empty.
             this->core->m_state = op::kStateExecuted;
             IEnvelope* e = nullptr;
             const HRESULT hr = Through<IGeoDataset>(o, [&](IGeoDataset* i) { return i->get_Extent(&e); });
             this->core->m_state = op::kStateEmpty;
             return hr;
         },
         {"Geo.get_Extent"}, kMark},
        {"IRasterProps system in state 4",
         [&](IUnknown* o) {
             // Asked through the raster properties, yet noted under "Geo": in this state the layer
             // takes the system from the inner band's geodataset and not from its properties.
             this->core->m_state = op::kStateExecuted;
             ISpatialReference* s = nullptr;
             const HRESULT hr = Through<IRasterProps>(o, [&](IRasterProps* i) { return i->get_SpatialReference(&s); });
             this->core->m_state = op::kStateEmpty;
             return hr;
         },
         {"Geo.get_SpatialReference"}, kMark},
    };
    (void)u;
    // The log is emptied for each case so that one case's calls do not count for the next. The
    // checks do not stop the test, so one run reports all the wrong rows by their labels.
    for (const Case& c : cases) {
        this->recorder.log.clear();
        EXPECT_EQ(c.result, c.call(this->object.Get())) << c.label;
        EXPECT_EQ(c.reached, this->recorder.log) << c.label;
    }
}

TYPED_TEST(Layer, ConditionalInterfacesFollowTheInnerBand) {
    const IID conditional[] = {uuidof<IRasterTransaction2>(), uuidof<IGdalRasterBand>(), uuidof<IWolmRasterBand>(),
                               uuidof<IRasterBandMarkerA840>(), uuidof<INetCDFRasterBand>()};
    // This recorder is local to the test, so the object must have let go of it before the end. The
    // last check proves that the exchange released the reference.
    Recorder plain(false);
    this->core->UseInnerBand(plain.Band());
    for (const IID& iid : conditional) {
        ComPtr<IUnknown> got;
        // Refusal has two parts: the code, and an out pointer left null.
        EXPECT_EQ(E_NOINTERFACE, this->object->QueryInterface(iid, got.AsVoid()));
        EXPECT_FALSE(got);
    }
    // The first transaction interface is there even with this inner band, while its extension was
    // refused above.
    ComPtr<IRasterTransaction> always;
    EXPECT_EQ(S_OK, QueryTo(this->object.Get(), &always));
    always.Reset();
    // A new inner band that has them: asked again, they are there.
    this->core->UseInnerBand(this->recorder.Band());
    // The same object now grants what it refused before, so an earlier refusal must not be
    // remembered. This departs from the usual COM rule that an object's set of interfaces stays
    // fixed.
    for (const IID& iid : conditional) {
        ComPtr<IUnknown> got;
        EXPECT_EQ(S_OK, this->object->QueryInterface(iid, got.AsVoid()));
        EXPECT_TRUE(got);
    }
    EXPECT_EQ(1u, plain.refs);
}

TYPED_TEST(Layer, NotExecutedAnswersFromTheStatement) {
    // Not executed: the object's own extent and system, the inner band untouched.
    ComPtr<IEnvelope> own, layer;
    // No particular result is demanded for the extent. The layer has to give the same code and the
    // very same pointer as the direct call, whatever the empty statement yields.
    const HRESULT ownResult = this->core->get_Extent(&own);
    EXPECT_EQ(ownResult, Through<IGeoDataset>(this->object.Get(), [&](IGeoDataset* g) { return g->get_Extent(&layer); }));
    EXPECT_EQ(own.Get(), layer.Get());
    ComPtr<ISpatialReference> sr;
    EXPECT_EQ(S_OK, Through<IRasterProps>(this->object.Get(), [&](IRasterProps* p) { return p->get_SpatialReference(&sr); }));
    EXPECT_TRUE(this->recorder.log.empty());
}

TYPED_TEST(Layer, PutExtentRefreshesTheCachedExtent) {
    ComPtr<IEnvelope> inner = dalk::host::CreateEnvelope(0, 0, 30, 20);
    ASSERT_TRUE(inner);
    this->recorder.extent = inner;
    // The write is made to fail first, to show that the cached extent is read again even then and
    // that the failure code still reaches the caller.
    this->recorder.putExtentResult = E_ACCESSDENIED;
    ComPtr<IEnvelope> other = dalk::host::CreateEnvelope(5, 5, 6, 6);
    EXPECT_EQ(E_ACCESSDENIED,
              Through<IRasterProps>(this->object.Get(), [&](IRasterProps* p) { return p->put_Extent(other.Get()); }));
    // The cache holds the envelope the inner band reported, (0, 0)-(30, 20), and not the (5,
    // 5)-(6, 6) that was passed in.
    EXPECT_EQ(inner.Get(), this->core->m_cachedExtent.Get());
    // The order matters: reading before the write would cache the extent from before the change.
    EXPECT_EQ((std::vector<std::string>{"Props.put_Extent", "Geo.get_Extent"}), this->recorder.log);
    // With no extent to report, the inner band answers success and null. The cache must then
    // become empty instead of keeping the envelope from the first half.
    this->recorder.extent.Reset();
    this->recorder.putExtentResult = kMark;
    EXPECT_EQ(kMark, Through<IRasterProps>(this->object.Get(), [&](IRasterProps* p) { return p->put_Extent(other.Get()); }));
    EXPECT_FALSE(this->core->m_cachedExtent);
}

TYPED_TEST(Layer, IntegerFromTheTextOfASeparateOpenStatement) {
    struct Row {
        const wchar_t* text;
        VARIANT_BOOL integer;
    };
    // The answer comes from the text alone. "(5)" counts as integer and "(2.5)" does not, and
    // empty or blank text does not either. NORMAL() at the start means not integer, but inside
    // CON(NORMAL() > 0, NORMAL(), 3) it has no such effect. The rand row shows that leading blanks
    // and lower case are accepted.
    const Row rows[] = {
        {L"NORMAL()", VARIANT_FALSE},
        {L"  rand(1, 9)", VARIANT_FALSE},
        {L"(5)", VARIANT_TRUE},
        {L"(2.5)", VARIANT_FALSE},
        {L"", VARIANT_FALSE},
        {L"   ", VARIANT_FALSE},
        {L"CON(NORMAL() > 0, NORMAL(), 3)", VARIANT_TRUE},
        {L"5.", VARIANT_TRUE},  // the last character goes with the first
    };
    // Both settings are needed: the text is consulted only for a statement that is evaluated
    // separately and is still open. The case table covers the object that is not separate, and the
    // end of this test the one that is complete.
    this->core->m_evaluateSeparately = VARIANT_TRUE;
    this->core->m_state = op::kStateOpen;
    for (const Row& row : rows) {
        // The cast assigns to the String part of the field directly, past the object's own
        // operations, so the state set above stays open from row to row.
        static_cast<String&>(this->core->m_expression) = String(row.text);
        // Seven is neither VARIANT_TRUE, which is -1, nor VARIANT_FALSE, which is 0, so a call
        // that left the value unwritten would fail the comparison.
        VARIANT_BOOL got = 7;
        EXPECT_EQ(S_OK, Through<IRasterProps>(this->object.Get(), [&](IRasterProps* p) { return p->get_IsInteger(&got); }));
        EXPECT_EQ(row.integer, got) << dalk::WideToUtf8(row.text);
    }
    EXPECT_TRUE(this->recorder.log.empty());
    // Complete, not open: the inner band answers.
    this->core->m_state = op::kStateComplete;
    VARIANT_BOOL got = 7;
    EXPECT_EQ(kMark, Through<IRasterProps>(this->object.Get(), [&](IRasterProps* p) { return p->get_IsInteger(&got); }));
    this->core->m_state = op::kStateEmpty;
}

TYPED_TEST(Layer, SeparateOpenRasterHoldsTheObjectAsItsBand) {
    this->core->m_evaluateSeparately = VARIANT_TRUE;
    this->core->m_state = op::kStateOpen;
    // Reads the current count without changing it: Release returns the count after its own
    // decrement, so with two references held the pair goes to three and gives back two.
    auto refs = [&] {
        this->object->AddRef();
        return this->object->Release();
    };
    // Taken before the raster exists, so the later readings show exactly what the raster adds and
    // gives back.
    const ULONG before = refs();
    ComPtr<IRaster> raster;
    EXPECT_EQ(S_OK, Through<IRasterDataset>(this->object.Get(), [&](IRasterDataset* d) { return d->CreateDefaultRaster(&raster); }));
    ASSERT_TRUE(raster);
    ComPtr<IRasterBandCollection> bands;
    ASSERT_EQ(S_OK, QueryTo(raster.Get(), &bands));
    LONG count = 0;
    EXPECT_EQ(S_OK, bands->get_Count(&count));
    // The collection is another interface of the raster already held, so it puts no second
    // reference on the object.
    EXPECT_EQ(1, count);
    // Its one band is the object itself (held, not evaluated: reading it would run the statement).
    EXPECT_EQ(before + 1, refs());
    EXPECT_TRUE(this->recorder.log.empty());
    // Both pointers keep the raster alive, so the object's reference comes back only after the
    // second is dropped. The raster must not hold on to the object beyond its own life.
    bands.Reset();
    raster.Reset();
    EXPECT_EQ(before, refs());
    this->core->m_state = op::kStateEmpty;
}

// The grid reports its own output workspace; the band the workspace of its inner band's
// dataset first.
TYPED_TEST(Layer, DatasetWorkspace) {
    // Two different places are needed to tell the answers apart: a.tif lies in the folder itself,
    // while the output workspace is its subfolder "out".
    const std::string folder = dalk::test::TempFolder();
    const std::string other = folder + "/out";
    std::filesystem::create_directory(other);
    dalk::test::MakeGeoTiff(folder + "/a.tif", PT_FLOAT, 2, 2, {1, 2, 3, 4}, {}, dalk::test::RasterOptions().Cell(1));
    ComPtr<IRasterDataset> dataset;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(folder + "/a.tif", &dataset));
    this->recorder.dataset = dataset;
    ComPtr<IWorkspace> output;
    ASSERT_EQ(S_OK, dalk::host::OpenFileWorkspace(other, &output));
    // Both twins are given the output workspace. The band must still prefer its dataset's folder,
    // so its expectation below differs from the grid's.
    ASSERT_EQ(S_OK, this->core->putref_Workspace(output.Get()));
    ComPtr<IWorkspace> got;
    EXPECT_EQ(S_OK, Through<IDataset>(this->object.Get(), [&](IDataset* d) { return d->get_Workspace(&got); }));
    ASSERT_TRUE(got);
    std::wstring path;
    EXPECT_EQ(S_OK, GEOUTIL_GetWorkspacePathName(got.Get(), path));
    const std::string expected = TypeParam::kIsGrid ? other : folder;
    // Both paths are brought to canonical form, so a different spelling of the same folder does
    // not fail the test. The returned path is wide and is converted to UTF-8 first.
    EXPECT_EQ(std::filesystem::weakly_canonical(expected), std::filesystem::weakly_canonical(dalk::WideToUtf8(path)));
    // The recorder's and the test's own references to the dataset and workspaces are dropped
    // before the folder is removed, since an open file can keep its folder from being deleted on
    // some platforms.
    this->recorder.dataset.Reset();
    dataset.Reset();
    got.Reset();
    output.Reset();
    std::filesystem::remove_all(folder);
}

// Slot 13 of the band value interface: a stored band answers the one value its statistics
// give; a statement object over that band answers its NoData, as its NoData getter does.
TYPED_TEST(Layer, ValueSlotIsTheStoredValueOrTheNoData) {
    const std::string folder = dalk::test::TempFolder();
    const std::string path = folder + "/seven.tif";
    // All four cells hold 7, so the statistics describe a single value, and the NoData of -9
    // differs from it. Whichever of the two comes back shows where the answer was taken from.
    dalk::test::MakeGeoTiff(path, PT_FLOAT, 2, 2, {7, 7, 7, 7}, {}, dalk::test::RasterOptions().Cell(1).NoData(-9));
    ComPtr<IRasterDataset> dataset;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(path, &dataset));
    ComPtr<IRasterBandCollection> bands;
    ComPtr<IRasterBand> stored;
    ASSERT_EQ(S_OK, QueryTo(dataset.Get(), &bands));
    ASSERT_EQ(S_OK, bands->Item(0, &stored));
    // The stored band answers from its statistics, so they are computed before the value is asked
    // for.
    ASSERT_EQ(S_OK, stored->ComputeStatsAndHist());
    dalk::VariantHolder single;
    ASSERT_EQ(S_OK, Through<IRasterBandValue>(stored.Get(), [&](IRasterBandValue* v) { return v->get_SingleValue(&single); }));
    EXPECT_EQ(VT_R8, single.vt);
    EXPECT_EQ(7.0, single.dblVal);

    // A real inner band replaces the recorder here, because the test compares values and the
    // recorder fills in none. created, opener and inner are interfaces of one object, opened on
    // the file before it is handed to the core.
    ComPtr<IUnknown> created;
    ComPtr<IRasterDataset> opener;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::analysis::kClsidInnerBand, nullptr, 23, uuidof<IUnknown>(), created.AsVoid()));
    ASSERT_EQ(S_OK, QueryTo(created.Get(), &opener));
    ASSERT_EQ(S_OK, opener->OpenOnPathForReading(BString(dalk::Utf8ToWide(path).c_str()).Get()));
    ComPtr<IRasterBand> inner;
    ASSERT_EQ(S_OK, QueryTo(created.Get(), &inner));
    this->core->UseInnerBand(inner.Get());
    dalk::VariantHolder answered, noData;
    EXPECT_EQ(S_OK, Through<IRasterBandValue>(this->object.Get(), [&](IRasterBandValue* v) { return v->get_SingleValue(&answered); }));
    EXPECT_EQ(S_OK, Through<IRasterProps>(this->object.Get(), [&](IRasterProps* p) { return p->get_NoDataValue(&noData); }));
    double expected = 0;
    // The NoData may arrive as double or float, and the matching member of the variant has to be
    // read. -9 is exact in both, so plain equality is enough.
    ASSERT_EQ(VT_R8 == noData.vt || VT_R4 == noData.vt, true);
    expected = noData.vt == VT_R8 ? noData.dblVal : noData.fltVal;
    EXPECT_EQ(-9.0, expected);
    // The type is compared as well as the number, so the value slot must pass the NoData on in the
    // form the getter gives.
    EXPECT_EQ(noData.vt, answered.vt);
    EXPECT_EQ(expected, answered.vt == VT_R8 ? answered.dblVal : answered.fltVal);
    // Returns the object to the recorder before the local inner band goes out of scope, so
    // TearDown finds the arrangement that SetUp made.
    this->core->UseInnerBand(this->recorder.Band());
}

// Without an inner band every forwarded operation refuses instead of reaching through null.
TYPED_TEST(Layer, WithoutAnInnerBandForwardedCallsRefuse) {
    this->core->UseInnerBand(nullptr);
    LONG width = 0;
    BSTR name = nullptr;
    VARIANT_BOOL integer = VARIANT_FALSE;
    // E_POINTER, not E_NOINTERFACE: the object still hands out its regular interfaces without an
    // inner band, and the refusal comes from the operation itself.
    EXPECT_EQ(E_POINTER, Through<IRasterProps>(this->object.Get(), [&](IRasterProps* p) { return p->get_Width(&width); }));
    EXPECT_EQ(E_POINTER, Through<IRasterBand>(this->object.Get(), [&](IRasterBand* b) { return b->get_Name(&name); }));
    // This object is not evaluated separately, so the integer question goes to the inner band and
    // is refused like the others.
    EXPECT_EQ(E_POINTER, Through<IRasterProps>(this->object.Get(), [&](IRasterProps* p) { return p->get_IsInteger(&integer); }));
    EXPECT_EQ(E_POINTER, Through<IRasterBandEdit>(this->object.Get(), [](IRasterBandEdit* e) { return e->AlterStatistics(nullptr); }));
    ComPtr<IUnknown> none;
    // A conditional interface is refused already at the query, since there is no inner band that
    // could have it.
    EXPECT_EQ(E_NOINTERFACE, this->object->QueryInterface(uuidof<IWolmRasterBand>(), none.AsVoid()));
    this->core->UseInnerBand(this->recorder.Band());
}

// A binding that fails keeps the band the grid had, and the layer goes on answering from it.
TEST(GridLayer, AFailedBindingKeepsTheOldBand) {
    // A plain test without the fixture, so it has to start the library itself.
    dalk::test::StartLibrary();
    const std::string folder = dalk::test::TempFolder();
    dalk::test::MakeGeoTiff(folder + "/a.tif", PT_FLOAT, 3, 2, {1, 2, 3, 4, 5, 6}, {}, dalk::test::RasterOptions().Cell(1));
    ComPtr<IGrid> grid;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
    ASSERT_EQ(S_OK, grid->BindPath(BString(dalk::Utf8ToWide(folder + "/a.tif").c_str()).Get(), VARIANT_FALSE, nullptr));
    // The second path names a file that was not created. The sizes read afterwards, 3 by 2, are
    // those of the first raster, so the old band must be let go only once the new one has opened.
    EXPECT_TRUE(FAILED(grid->BindPath(BString(dalk::Utf8ToWide(folder + "/none.tif").c_str()).Get(), VARIANT_FALSE, nullptr)));
    LONG width = 0, height = 0;
    EXPECT_EQ(S_OK, Through<IRasterProps>(grid.Get(), [&](IRasterProps* p) { return p->get_Width(&width); }));
    EXPECT_EQ(S_OK, Through<IRasterProps>(grid.Get(), [&](IRasterProps* p) { return p->get_Height(&height); }));
    EXPECT_EQ(3, width);
    EXPECT_EQ(2, height);
}

// The band's binding to an existing band needs its symbol; its workspace needs an inner band.
TEST(BandLayer, InitFromBandWithoutSymbolAndWorkspaceWithoutBandRefuse) {
    dalk::test::StartLibrary();
    ComPtr<IVUBand> band;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUBand, nullptr, 23, uuidof<IVUBand>(), band.AsVoid()));
    // This band has had no symbol set, and the call must refuse before it uses any of its null
    // arguments.
    EXPECT_EQ(E_POINTER, band->InitFromBand(nullptr, nullptr, nullptr));
    // The inner band is removed explicitly, so the test does not depend on whether a new band
    // starts with one.
    static_cast<dalk::VUBand*>(band.Get())->UseInnerBand(nullptr);
    ComPtr<IWorkspace> workspace;
    EXPECT_EQ(E_POINTER, band->get_Workspace(&workspace));
    EXPECT_FALSE(workspace);
}

}  // namespace
