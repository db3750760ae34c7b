/*
 * Checks a raster put together from bands and from operands that may still await evaluation.
 * Scripted operands wrap an in-memory band, report a chosen state and share an OperandScript with
 * the test, which can alter the outcome between calls and read what was done to the operand. While
 * a pending operand is listed the raster is composite: GetItem hands out the operand itself,
 * whereas Item and GetRaster evaluate what is pending first. The remaining tests follow what is
 * derived from the items, such as system, extents, cell size, NoData and format name, and when an
 * explicit setting takes precedence.
 */
#include "filters/raster_sub.h"

#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/bexhold/bexhold.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"
#include "tests/support/scripted_operands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using dalk::test::MakeMemRaster;
using dalk::test::MakeScriptedOperand;
using dalk::test::OperandScript;
using dalk::test::RasterOptions;

// Release returns the count left after undoing the AddRef, which is the current one. Tests compare
// it with an earlier reading, since the absolute number depends on the object's other holders.
ULONG RefCount(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

// A failed creation is recorded by EXPECT but does not stop the test, so the returned pointer
// would then be null.
ComPtr<IRasterSub> NewRasterSub() {
    ComPtr<IRasterSub> sub;
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidRasterSub, nullptr, 23, uuidof<IRasterSub>(), sub.AsVoid()));
    return sub;
}

// Reaches methods of the implementing class that the interface lacks. The pointer is borrowed and
// stays valid only while the caller's ComPtr holds the object.
dalk::RasterSub* Impl(IRasterSub* sub) { return dynamic_cast<dalk::RasterSub*>(sub); }

// The query result is dropped: a null argument or an unsupported interface both give an empty
// ComPtr. Callers that chain a call onto As<...>() rely on the interface being there.
template <class T>
ComPtr<T> As(IUnknown* p) {
    ComPtr<T> out;
    if (p) QueryTo(p, &out);
    return out;
}

// A stored single-band raster: width x height cells of `cell`, top-left at (left, top),
// values 1, 2, 3, ... row by row.
struct Stored {
    dalk::test::TestRaster raster;
    ComPtr<IRasterBand> band;
    // The expected cells in row order, kept for comparison: index row * width + col.
    std::vector<double> values;
};
Stored StoredBand(LONG width, LONG height, double left, double top, double cell,
                  ComPtr<ISpatialReference> sr = nullptr, rstPixelType type = PT_LONG) {
    Stored s;
    // Counting from 1 gives each cell its own value: in a 4 x 3 raster, row 1, column 2 holds 7.
    for (LONG i = 0; i < width * height; ++i) s.values.push_back(i + 1);
    s.raster = MakeMemRaster(type, width, height, s.values, {}, RasterOptions().Origin(left, top).Cell(cell).Srs(sr));
    auto bands = As<IRasterBandCollection>(s.raster.raster.Get());
    if (bands) bands->Item(0, &s.band);
    return s;
}

// The script is shared rather than copied so that a test can keep it after the operand is handed
// over, change evaluateResult between calls and read evaluateCount afterwards.
std::shared_ptr<OperandScript> Script(IRasterBand* band, LONG state, bool isGrid = true) {
    auto script = std::make_shared<OperandScript>();
    script->band = ComPtr<IRasterBand>(band);
    script->state = state;
    script->isGrid = isGrid;
    return script;
}

LONG CountOf(IRasterSub* sub) {
    // Starts at -1, so a call that writes nothing cannot pass for an empty list.
    LONG count = -1;
    As<IRasterBandCollection>(sub)->get_Count(&count);
    return count;
}

bool IsComposite(IRasterSub* sub) {
    VARIANT_BOOL composite = VARIANT_FALSE;
    sub->get_IsComposite(&composite);
    return composite == VARIANT_TRUE;
}

void Coords(IEnvelope* e, double& x0, double& y0, double& x1, double& y1) {
    // ASSERT needs a function returning void, hence the reference parameters. On a null envelope
    // it leaves this helper only: the caller goes on with its coordinates unchanged.
    ASSERT_TRUE(e);
    e->QueryCoords(&x0, &y0, &x1, &y1);
}

// A toy pair of systems: the same Mercator, the second with every coordinate doubled.
ComPtr<ISpatialReference> Merc(double scale) {
    // The scale factor k_0 multiplies both projected coordinates, so the point at 80 in Merc(2.0)
    // is the one at 40 in Merc(1.0).
    return dalk::host::CreateSpatialReferenceFromText("+proj=merc +lon_0=0 +k_0=" + std::to_string(scale) +
                                                      " +x_0=0 +y_0=0 +ellps=WGS84 +units=m +no_defs");
}

// ---- the sub-raster list ------------------------------------------------------------------------
TEST(RasterSubList, AddSubRasterKeepsOnlyTheLastAndReleasesTheFirst) {
    Stored a = StoredBand(2, 2, 0, 2, 1), b = StoredBand(2, 2, 0, 2, 1);
    auto first = MakeScriptedOperand(Script(a.band.Get(), 2));
    auto second = MakeScriptedOperand(Script(b.band.Get(), 2));
    // Taken before the raster sees the operands, so later differences show exactly which
    // references it holds.
    const ULONG firstBefore = RefCount(first.Get()), secondBefore = RefCount(second.Get());
    auto sub = NewRasterSub();
    ASSERT_EQ(S_OK, sub->AddSubRaster(first.Get()));
    EXPECT_EQ(firstBefore + 1, RefCount(first.Get()));
    ASSERT_EQ(S_OK, sub->AddSubRaster(second.Get()));
    // Adding the second operand must give back the reference on the first; otherwise the replaced
    // operand would leak.
    EXPECT_EQ(firstBefore, RefCount(first.Get()));
    EXPECT_EQ(secondBefore + 1, RefCount(second.Get()));
    EXPECT_EQ(1, CountOf(sub.Get()));
    ComPtr<IRasterBand> item;
    ASSERT_EQ(S_OK, sub->GetItem(0, &item));
    // COM guarantees one IUnknown pointer per object, while other interface pointers to it may
    // differ, so identity is compared through IUnknown.
    EXPECT_EQ(As<IUnknown>(second.Get()).Get(), As<IUnknown>(item.Get()).Get());
    VARIANT_BOOL has = VARIANT_FALSE;
    sub->get_HasSubRasters(&has);
    EXPECT_EQ(VARIANT_TRUE, has);
    EXPECT_TRUE(IsComposite(sub.Get()));
    // The item holds a reference of its own and has to go before the raster does, or the final
    // count would be one too high.
    item.Reset();
    sub.Reset();
    EXPECT_EQ(secondBefore, RefCount(second.Get()));
}

TEST(RasterSubList, PendingOperandTurnsTheRasterComposite) {
    Stored a = StoredBand(3, 2, 0, 2, 1), b = StoredBand(3, 2, 0, 2, 1), c = StoredBand(3, 2, 0, 2, 1);
    // State 4 stands for an operand that has already been executed: adding it leaves the raster
    // non-composite, unlike the state 2 operand further down.
    auto executed = MakeScriptedOperand(Script(a.band.Get(), 4, false));
    {
        auto sub = NewRasterSub();
        ASSERT_EQ(S_OK, As<IRasterBandCollection>(sub.Get())->Add(executed.Get(), 0));
        EXPECT_FALSE(IsComposite(sub.Get()));
        EXPECT_EQ(1, CountOf(sub.Get()));
    }
    auto sub = NewRasterSub();
    auto bands = As<IRasterBandCollection>(sub.Get());
    ASSERT_EQ(S_OK, bands->AppendBand(a.band.Get()));
    ASSERT_EQ(S_OK, bands->AppendBand(b.band.Get()));
    auto open = MakeScriptedOperand(Script(c.band.Get(), 2, false));
    // Index -1 appends. This single pending operand makes the whole raster composite, although the
    // two plain bands before it need no evaluation.
    ASSERT_EQ(S_OK, bands->Add(open.Get(), -1));
    EXPECT_TRUE(IsComposite(sub.Get()));
    EXPECT_EQ(3, CountOf(sub.Get()));
    // Just the first two entries are compared: plain bands must come back as the same pointers
    // even after the raster has turned composite.
    const IRasterBand* expected[] = {a.band.Get(), b.band.Get(), nullptr};
    for (LONG i = 0; i < 2; ++i) {
        ComPtr<IRasterBand> item;
        ASSERT_EQ(S_OK, sub->GetItem(i, &item));
        EXPECT_EQ(expected[i], item.Get());
    }
}

TEST(RasterSubList, BadIndicesAndNullPointersAreRefused) {
    Stored a = StoredBand(2, 2, 0, 2, 1);
    auto open = MakeScriptedOperand(Script(a.band.Get(), 2));
    auto sub = NewRasterSub();
    auto bands = As<IRasterBandCollection>(sub.Get());
    EXPECT_EQ(E_POINTER, sub->AddSubRaster(nullptr));
    EXPECT_EQ(E_POINTER, bands->Add(nullptr, 0));
    // Gives the list one item, so index 5 below lies beyond the count and index 1 is the first
    // invalid one for GetItem.
    ASSERT_EQ(S_OK, bands->Add(open.Get(), -1));
    EXPECT_EQ(E_INVALIDARG, bands->Add(open.Get(), 5));  // above the count: no exception escapes
    EXPECT_EQ(1, CountOf(sub.Get()));
    ComPtr<IRasterBand> item;
    EXPECT_EQ(E_INVALIDARG, sub->GetItem(1, &item));
    // The -1 that means append for Add has no such meaning here and is refused.
    EXPECT_EQ(E_INVALIDARG, sub->GetItem(-1, &item));
    EXPECT_EQ(E_POINTER, sub->GetItem(0, nullptr));
    // Remove reports a bad index as E_FAIL, not as E_INVALIDARG like Add and GetItem.
    EXPECT_EQ(E_FAIL, bands->Remove(3));
    EXPECT_EQ(E_POINTER, sub->CreateCompositeRaster(nullptr));
    EXPECT_EQ(E_POINTER, sub->GetRaster(0, nullptr));
}

TEST(RasterSubList, RemovingTheLastSubRasterResetsTheDerivedFrame) {
    Stored a = StoredBand(4, 4, 100, 200, 10);
    auto open = MakeScriptedOperand(Script(a.band.Get(), 2));
    auto sub = NewRasterSub();
    auto bands = As<IRasterBandCollection>(sub.Get());
    ASSERT_EQ(S_OK, bands->Add(open.Get(), -1));
    double w = 0;
    As<IRasterAnalysisProps>(sub.Get())->get_PixelWidth(&w);
    // The cell size of 10 comes from the operand's band, as none was set on the raster. This shows
    // that there is a derived frame to lose.
    EXPECT_EQ(10.0, w);
    ASSERT_EQ(S_OK, bands->Remove(0));
    EXPECT_FALSE(IsComposite(sub.Get()));
    ComPtr<ISpatialReference> sr;
    As<IRasterProps>(sub.Get())->get_SpatialReference(&sr);
    // After the removal there is still a spatial reference object, but an unknown one that fails
    // the validity check. Callers therefore cannot take a non-null pointer as proof of a usable
    // system.
    EXPECT_TRUE(sr);
    EXPECT_FALSE(GEOUTIL_IsValidSpatialReference(sr.Get()));
    // The -1 start values make the zeros below proof that the call wrote them.
    double pw = -1, ph = -1;
    Impl(sub.Get())->GetPixelSize(&pw, &ph);
    EXPECT_EQ(0.0, pw);
    EXPECT_EQ(0.0, ph);
}

TEST(RasterSubList, AppendBandsSharesSubRastersAndRestoresTheUpdateSwitch) {
    Stored a = StoredBand(2, 2, 0, 2, 1), b = StoredBand(2, 2, 0, 2, 1), c = StoredBand(2, 2, 0, 2, 1);
    auto opA = MakeScriptedOperand(Script(a.band.Get(), 2));
    auto opB = MakeScriptedOperand(Script(b.band.Get(), 3));
    auto opC = MakeScriptedOperand(Script(c.band.Get(), 2));
    auto source = NewRasterSub();
    ASSERT_EQ(S_OK, As<IRasterBandCollection>(source.Get())->AppendBand(opA.Get()));
    ASSERT_EQ(S_OK, As<IRasterBandCollection>(source.Get())->AppendBand(opB.Get()));
    auto target = NewRasterSub();
    ASSERT_EQ(S_OK, As<IRasterBandCollection>(target.Get())->AppendBand(opC.Get()));
    // Read after the source took its reference, so just the references added by the appends count
    // from here.
    const ULONG before = RefCount(opA.Get());
    // Runs with the update switch on and then off: appending must leave it as it was found. The
    // target grows from 1 to 3 items and then to 5, as the source's two operands are appended
    // twice.
    for (bool updateOn : {true, false}) {
        Impl(target.Get())->put_Update(updateOn);
        const LONG count = CountOf(target.Get());
        ASSERT_EQ(S_OK, As<IRasterBandCollection>(target.Get())->AppendBands(As<IRasterBandCollection>(source.Get()).Get()));
        EXPECT_EQ(count + 2, CountOf(target.Get()));
        EXPECT_EQ(updateOn, Impl(target.Get())->UpdateSwitch());
    }
    EXPECT_EQ(before + 2, RefCount(opA.Get()));  // one more reference per append
    ComPtr<IRasterBand> shared;
    // Index 0 is the target's own operand, so index 1 is the first one taken from the source. It
    // has to be the same object, not a copy.
    target->GetItem(1, &shared);
    EXPECT_EQ(As<IUnknown>(opA.Get()).Get(), As<IUnknown>(shared.Get()).Get());
}

TEST(RasterSubList, CloneIsEqualOnlyToItself) {
    Stored a = StoredBand(2, 2, 0, 2, 1);
    auto sub = NewRasterSub();
    // The temporary operand is released at the end of this statement, so the raster's own
    // reference is what keeps it alive.
    ASSERT_EQ(S_OK, As<IRasterBandCollection>(sub.Get())->AppendBand(MakeScriptedOperand(Script(a.band.Get(), 2)).Get()));
    auto clone = As<IClone>(sub.Get());
    ComPtr<IClone> copy;
    ASSERT_EQ(S_OK, clone->Clone(&copy));
    VARIANT_BOOL equal = VARIANT_TRUE;
    // Inequality is reported twice, as S_FALSE and through the out parameter, which starts as true
    // to show that it gets written. Even a fresh clone counts as unequal, because equality here
    // means being the same object.
    EXPECT_EQ(S_FALSE, clone->IsEqual(copy.Get(), &equal));
    EXPECT_EQ(VARIANT_FALSE, equal);
    EXPECT_EQ(S_OK, clone->IsEqual(As<IClone>(sub.Get()).Get(), &equal));
    EXPECT_EQ(VARIANT_TRUE, equal);
    EXPECT_EQ(E_POINTER, clone->IsIdentical(copy.Get(), nullptr));
    EXPECT_EQ(E_INVALIDARG, clone->Assign(nullptr));
    // The clone shares the sub-raster and is composite as well.
    auto copySub = As<IRasterSub>(copy.Get());
    EXPECT_TRUE(IsComposite(copySub.Get()));
    EXPECT_EQ(1, CountOf(copySub.Get()));
}

TEST(RasterSubList, UserTextsAnswerNullWhenEmpty) {
    auto sub = NewRasterSub();
    // A non-null start value, so the null expected below must have been written by the call.
    BSTR text = reinterpret_cast<BSTR>(1);
    ::BString empty(L""), hello(L"hello");
    ASSERT_EQ(S_OK, sub->put_UserText1(empty));
    EXPECT_EQ(S_OK, sub->get_UserText1(&text));
    EXPECT_EQ(nullptr, text);
    ASSERT_EQ(S_OK, sub->put_UserText2(hello));
    EXPECT_EQ(S_OK, sub->get_UserText2(&text));
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(std::wstring(L"hello"), std::wstring(text));
    // The returned string belongs to the caller and must be freed here.
    SysFreeString(text);
    EXPECT_EQ(E_POINTER, sub->get_UserText1(nullptr));
    // Clearing the bands also drops the user texts, so the second text now reads as null.
    ASSERT_EQ(S_OK, As<IRasterBandCollection>(sub.Get())->Clear());
    EXPECT_EQ(S_OK, sub->get_UserText2(&text));
    EXPECT_EQ(nullptr, text);
}

// ---- materialisation --------------------------------------------------------------------------------
TEST(RasterSubMaterialize, ItemEvaluatesEveryPendingOperandAndReadsTheirCells) {
    // Two operands with different frames: the raster takes the first band's frame and reads
    // the second resampled to it, by coordinates.
    Stored a = StoredBand(4, 3, 0, 30, 10), b = StoredBand(2, 2, 0, 30, 20);
    auto scriptA = Script(a.band.Get(), 2), scriptB = Script(b.band.Get(), 3, false);
    auto sub = NewRasterSub();
    auto bands = As<IRasterBandCollection>(sub.Get());
    ASSERT_EQ(S_OK, bands->AppendBand(MakeScriptedOperand(scriptA).Get()));
    ASSERT_EQ(S_OK, bands->AppendBand(MakeScriptedOperand(scriptB).Get()));
    ComPtr<IRasterBand> first;
    // Asking for one band evaluates both operands. Afterwards the raster is no longer composite,
    // and its two items can be read as ordinary bands.
    ASSERT_EQ(S_OK, bands->Item(0, &first));
    EXPECT_EQ(1, scriptA->evaluateCount);
    EXPECT_EQ(1, scriptB->evaluateCount);
    EXPECT_FALSE(IsComposite(sub.Get()));
    EXPECT_EQ(2, CountOf(sub.Get()));

    auto raster = As<IRaster>(sub.Get());
    LONG w = 0, h = 0;
    As<IRasterProps>(sub.Get())->get_Width(&w);
    As<IRasterProps>(sub.Get())->get_Height(&h);
    // Asserted, since the loops below index the expected values with a width of 4.
    ASSERT_EQ(4, w);
    ASSERT_EQ(3, h);
    ComPtr<IPixelBlock> block;
    ASSERT_EQ(S_OK, raster->CreatePixelBlock(dalk::host::CreatePnt(w, h).Get(), &block));
    ASSERT_EQ(S_OK, raster->Read(dalk::host::CreatePnt(0, 0).Get(), block.Get()));
    // Planes follow the order in which the operands were appended.
    auto plane0 = dalk::test::BlockCells(block.Get(), 0), plane1 = dalk::test::BlockCells(block.Get(), 1);
    for (LONG row = 0; row < h; ++row) {
        for (LONG col = 0; col < w; ++col) {
            const size_t i = size_t(row * w + col);
            EXPECT_EQ(a.values[i], plane0.values[i]);
            // The cell centre in map units, and the 20-unit cell of b holding it.
            const double x = (col + 0.5) * 10, y = 30 - (row + 0.5) * 10;
            // Column 2, row 1 has its centre at (25, 15), which falls in column 1, row 0 of the
            // second band and so expects 2. In the first band the same position holds 7.
            const LONG bCol = static_cast<LONG>(std::floor(x / 20)), bRow = static_cast<LONG>(std::floor((30 - y) / 20));
            const bool inside = bCol < 2 && bRow < 2;
            EXPECT_EQ(inside, plane1.valid[i] == 1) << row << "," << col;
            if (inside) {
                EXPECT_EQ(b.values[size_t(bRow * 2 + bCol)], plane1.values[i]);
            }
        }
    }
}

TEST(RasterSubMaterialize, AFailedEvaluationLeavesNothingBehindAndARetryAddsEachBandOnce) {
    Stored a = StoredBand(2, 2, 0, 2, 1), b = StoredBand(2, 2, 0, 2, 1);
    auto scriptA = Script(a.band.Get(), 2), scriptB = Script(b.band.Get(), 2);
    // The second operand fails, so the first has already been evaluated when the error occurs.
    scriptB->evaluateResult = E_ACCESSDENIED;
    auto sub = NewRasterSub();
    auto bands = As<IRasterBandCollection>(sub.Get());
    ASSERT_EQ(S_OK, bands->AppendBand(MakeScriptedOperand(scriptA).Get()));
    ASSERT_EQ(S_OK, bands->AppendBand(MakeScriptedOperand(scriptB).Get()));
    ComPtr<IRasterBand> item;
    // The operand's own error code is passed on unchanged.
    EXPECT_EQ(E_ACCESSDENIED, bands->Item(0, &item));
    EXPECT_TRUE(IsComposite(sub.Get()));
    // Still the two original items: the band from the successful evaluation must not have been
    // added next to its operand, or the retry would list it twice.
    EXPECT_EQ(2, CountOf(sub.Get()));
    // Takes effect on the operand already in the list, since both sides share the script.
    scriptB->evaluateResult = S_OK;
    ASSERT_EQ(S_OK, bands->Item(1, &item));
    EXPECT_EQ(2, CountOf(sub.Get()));
    EXPECT_EQ(1, scriptA->evaluateCount);  // executed by the first attempt, not again
    EXPECT_EQ(2, scriptB->evaluateCount);
}

TEST(RasterSubMaterialize, OperandStatesDecideWhatHappens) {
    struct Case {
        LONG state;
        bool frameSet;  // a cell size and analysis extent the dataset operand can be given
        HRESULT expected;
        int evaluations;
    };
    // States 2 and 3 are evaluated once, and 4 is used as it stands with no evaluation. State 1
    // succeeds only when the raster can give it a cell size and an analysis extent; without them,
    // and for -1, the request fails before any evaluation.
    const Case cases[] = {
        {2, false, S_OK, 1}, {3, false, S_OK, 1}, {4, false, S_OK, 0},
        {1, true, S_OK, 1},  {1, false, E_FAIL, 0}, {-1, false, E_FAIL, 0},
    };
    for (const Case& c : cases) {
        Stored a = StoredBand(2, 2, 0, 2, 1);
        auto script = Script(a.band.Get(), c.state);
        auto sub = NewRasterSub();
        ASSERT_EQ(S_OK, sub->AddSubRaster(MakeScriptedOperand(script).Get()));
        if (c.frameSet) {
            // The frame is set after the operand was added and before GetRaster asks for it. The
            // mark flags the analysis extent as set.
            As<IRasterAnalysisProps>(sub.Get())->put_PixelWidth(1.0);
            Impl(sub.Get())->PutAnalysisExtent(dalk::host::CreateEnvelope(0, 0, 2, 2).Get());
            Impl(sub.Get())->Marks().analysisExtent = true;
        }
        ComPtr<IRaster> raster;
        EXPECT_EQ(c.expected, sub->GetRaster(0, &raster)) << "state " << c.state;
        EXPECT_EQ(c.evaluations, script->evaluateCount) << "state " << c.state;
        // An operand in state 1 needs more than the evaluation call: the raster must also have
        // handed it settings and a spatial reference.
        if (c.state == 1 && c.frameSet) {
            EXPECT_TRUE(script->settings);
            EXPECT_TRUE(script->givenSpatialReference);
        }
    }
}

TEST(RasterSubMaterialize, MakePermanentMarksEvaluatedOperands) {
    Stored a = StoredBand(2, 2, 0, 2, 1);
    auto script = Script(a.band.Get(), 2, false);
    auto sub = NewRasterSub();
    ASSERT_EQ(S_OK, As<IRasterBandCollection>(sub.Get())->AppendBand(MakeScriptedOperand(script).Get()));
    // Nothing has asked for a band yet, so MakePermanent itself has to bring about the evaluation
    // before the result can be made permanent.
    ASSERT_EQ(S_OK, As<IRasterAnalysisProps>(sub.Get())->MakePermanent());
    EXPECT_TRUE(script->permanent);
    EXPECT_EQ(1, script->evaluateCount);
}

// ---- derived properties ------------------------------------------------------------------------------
TEST(RasterSubProps, CoarsestCellSizeInOneSystem) {
    auto sr = dalk::host::CreateSpatialReference(32633);
    // Both bands cover the same 60 x 60 area, so only the cell sizes, 10 and 30, differ. The
    // coarser one wins whatever the order of the items.
    Stored a = StoredBand(6, 6, 0, 60, 10, sr), b = StoredBand(2, 2, 0, 60, 30, sr);
    auto sub = NewRasterSub();
    auto bands = As<IRasterBandCollection>(sub.Get());
    ASSERT_EQ(S_OK, bands->AppendBand(MakeScriptedOperand(Script(a.band.Get(), 2)).Get()));
    ASSERT_EQ(S_OK, bands->AppendBand(MakeScriptedOperand(Script(b.band.Get(), 2, false)).Get()));
    double w = 0, h = 0;
    ASSERT_EQ(S_OK, Impl(sub.Get())->GetDefaultPixelSize(&w, &h));
    EXPECT_EQ(30.0, w);
    EXPECT_EQ(30.0, h);
    EXPECT_EQ(E_POINTER, Impl(sub.Get())->GetDefaultPixelSize(&w, nullptr));
    double pw = 0;
    // With no cell size set, the property reports the derived default.
    As<IRasterAnalysisProps>(sub.Get())->get_PixelWidth(&pw);
    EXPECT_EQ(30.0, pw);
}

TEST(RasterSubProps, ItemsInAnotherSystemAreProjectedIntoTheRasters) {
    // The toy system doubles every coordinate, so an item stored in it measures half in the
    // raster's own system.
    auto own = Merc(1.0), doubled = Merc(2.0);
    Stored a = StoredBand(4, 4, 0, 40, 10, own);             // (0,0)-(40,40), cell 10
    Stored b = StoredBand(4, 4, 40, 120, 30, doubled);       // (40,0)-(160,120) doubled
    auto sub = NewRasterSub();
    auto bands = As<IRasterBandCollection>(sub.Get());
    // The first item decides the raster's system, so this operand has to be added before the band
    // in the doubled system.
    ASSERT_EQ(S_OK, bands->AppendBand(MakeScriptedOperand(Script(a.band.Get(), 2)).Get()));
    ASSERT_EQ(S_OK, bands->AppendBand(b.band.Get()));
    ComPtr<ISpatialReference> sr;
    ASSERT_EQ(S_OK, As<IRasterProps>(sub.Get())->get_SpatialReference(&sr));
    EXPECT_TRUE(GEOUTIL_IsSameSpatialReference(sr.Get(), own.Get()));
    double w = 0, h = 0;
    ASSERT_EQ(S_OK, Impl(sub.Get())->GetDefaultPixelSize(&w, &h));
    // The band's cell of 30 measures 15 in the raster's system, and the larger of 10 and 15 is
    // expected. Comparing the raw sizes would give 30.
    EXPECT_NEAR(std::max(10.0, 30.0 / 2), w, 1e-6);
    ComPtr<IEnvelope> unionExtent, intersection;
    ASSERT_EQ(S_OK, Impl(sub.Get())->GetDefaultUnionExtent(&unionExtent));
    double x0, y0, x1, y1;
    Coords(unionExtent.Get(), x0, y0, x1, y1);
    EXPECT_NEAR(0, x0, 1e-6);
    EXPECT_NEAR(0, y0, 1e-6);
    // Halved, the second item covers (20, 0)-(80, 60). Its union with (0, 0)-(40, 40) is (0,
    // 0)-(80, 60), and the intersection checked below is (20, 0)-(40, 40). The tolerance allows
    // for rounding in the projection.
    EXPECT_NEAR(160 / 2.0, x1, 1e-6);
    EXPECT_NEAR(120 / 2.0, y1, 1e-6);
    ASSERT_EQ(S_OK, Impl(sub.Get())->GetDefaultIntersectExtent(&intersection));
    Coords(intersection.Get(), x0, y0, x1, y1);
    EXPECT_NEAR(20, x0, 1e-6);
    EXPECT_NEAR(40, x1, 1e-6);
    EXPECT_NEAR(40, y1, 1e-6);
}

TEST(RasterSubProps, OnlyDatasetOperandsGiveNoExtentAndAnUnknownSystem) {
    Stored a = StoredBand(2, 2, 0, 2, 1, dalk::host::CreateSpatialReference(32633));
    auto sub = NewRasterSub();
    // State 1 keeps the operand from contributing a frame: although its band has a known system
    // and an extent, neither reaches the raster.
    ASSERT_EQ(S_OK, As<IRasterBandCollection>(sub.Get())->AppendBand(MakeScriptedOperand(Script(a.band.Get(), 1)).Get()));
    ComPtr<IEnvelope> extent;
    EXPECT_EQ(E_FAIL, Impl(sub.Get())->GetDefaultExtent(-1, &extent));
    ComPtr<ISpatialReference> sr;
    ASSERT_EQ(S_OK, Impl(sub.Get())->GetDefaultSpatialReference(&sr));
    EXPECT_FALSE(GEOUTIL_IsValidSpatialReference(sr.Get()));
    VARIANT_BOOL has = VARIANT_FALSE;
    // The operand still counts as a sub-raster even though nothing can be derived from it.
    sub->get_HasSubRasters(&has);
    EXPECT_EQ(VARIANT_TRUE, has);
}

TEST(RasterSubProps, ExplicitExtentSurvivesUpdatesOtherwiseUnionAndIntersection) {
    Stored a = StoredBand(4, 4, 0, 40, 10), b = StoredBand(4, 4, 20, 60, 10);
    auto sub = NewRasterSub();
    auto bands = As<IRasterBandCollection>(sub.Get());
    ASSERT_EQ(S_OK, bands->AppendBand(MakeScriptedOperand(Script(a.band.Get(), 2)).Get()));
    ASSERT_EQ(S_OK, bands->AppendBand(MakeScriptedOperand(Script(b.band.Get(), 2)).Get()));
    double x0, y0, x1, y1;
    ComPtr<IEnvelope> extent, analysis;
    ASSERT_EQ(S_OK, As<IRasterProps>(sub.Get())->get_Extent(&extent));
    Coords(extent.Get(), x0, y0, x1, y1);
    // The items cover (0, 0)-(40, 40) and (20, 20)-(60, 60). The raster's extent is their union,
    // while the analysis extent is the part they share, (20, 20)-(40, 40).
    EXPECT_EQ((std::vector<double>{0, 0, 60, 60}), (std::vector<double>{x0, y0, x1, y1}));
    ASSERT_EQ(S_OK, As<IRasterAnalysisProps>(sub.Get())->get_AnalysisExtent(&analysis));
    Coords(analysis.Get(), x0, y0, x1, y1);
    EXPECT_EQ((std::vector<double>{20, 20, 40, 40}), (std::vector<double>{x0, y0, x1, y1}));

    ASSERT_EQ(S_OK, As<IRasterProps>(sub.Get())->put_Extent(dalk::host::CreateEnvelope(5, 5, 15, 25).Get()));
    // Lies at (100, 80)-(120, 100), outside the explicit extent. A recomputed union would reach
    // (120, 100), so an update that overwrote the setting would show up at once.
    Stored c = StoredBand(2, 2, 100, 100, 10);
    ASSERT_EQ(S_OK, bands->AppendBand(MakeScriptedOperand(Script(c.band.Get(), 2)).Get()));
    ASSERT_EQ(S_OK, Impl(sub.Get())->Update());
    extent.Reset();
    As<IRasterProps>(sub.Get())->get_Extent(&extent);
    Coords(extent.Get(), x0, y0, x1, y1);
    EXPECT_EQ((std::vector<double>{5, 5, 15, 25}), (std::vector<double>{x0, y0, x1, y1}));
}

TEST(RasterSubProps, DisjointItemsGiveNoAnalysisExtentAndNoCellSize) {
    for (bool cellSizeSet : {false, true}) {
        // The items cover (0, 0)-(20, 20) and (500, 500)-(520, 520) and share no area.
        Stored a = StoredBand(2, 2, 0, 20, 10), b = StoredBand(2, 2, 500, 520, 10);
        auto sub = NewRasterSub();
        auto bands = As<IRasterBandCollection>(sub.Get());
        // Set before any item is added, so the width has to survive the updates that the two
        // appends bring.
        if (cellSizeSet) As<IRasterAnalysisProps>(sub.Get())->put_PixelWidth(7.0);
        ASSERT_EQ(S_OK, bands->AppendBand(MakeScriptedOperand(Script(a.band.Get(), 2)).Get()));
        ASSERT_EQ(S_OK, bands->AppendBand(MakeScriptedOperand(Script(b.band.Get(), 2)).Get()));
        EXPECT_FALSE(GEOUTIL_IsValidExtent(Impl(sub.Get())->GetAnalysisExtent().Get(), false));
        double pw = -1, ph = -1;
        Impl(sub.Get())->GetPixelSize(&pw, &ph);
        // Without a common area no cell size is derived, although both items have cells of 10; a
        // width set explicitly is kept.
        EXPECT_EQ(cellSizeSet ? 7.0 : 0.0, pw);
    }
}

TEST(RasterSubProps, NoDataPerItemFromScalarsAndArrays) {
    Stored a = StoredBand(2, 2, 0, 2, 1), b = StoredBand(2, 2, 0, 2, 1), c = StoredBand(2, 2, 0, 2, 1);
    auto sub = NewRasterSub();
    auto bands = As<IRasterBandCollection>(sub.Get());
    for (auto* s : {&a, &b, &c}) ASSERT_EQ(S_OK, bands->AppendBand(MakeScriptedOperand(Script(s->band.Get(), 2)).Get()));
    auto props = As<IRasterProps>(sub.Get());
    // Fetches the raster's whole NoData variant, picks the element for one band and converts it to
    // double. NaN means that the band has no element.
    auto noDataOf = [&](LONG band) {
        dalk::VariantHolder all, element, asDouble;
        props->get_NoDataValue(&all);
        if (GetNoDataElement(all, band, &element) != S_OK) return std::nan("");
        VariantChangeType(&asDouble, &element, 0, VT_R8);
        return asDouble.dblVal;
    };
    struct Case {
        std::vector<double> array;  // empty: the scalar 9
        std::vector<double> expected;
    };
    // A list shorter than the band count is extended with its last value: {1, 2} over three bands
    // gives 1, 2, 2, and one value fills all three. The scalar 9 applies to all bands alike.
    const Case cases[] = {{{-5}, {-5, -5, -5}}, {{1, 2}, {1, 2, 2}}, {{}, {9, 9, 9}}};
    for (const Case& c : cases) {
        dalk::VariantHolder value;
        if (c.array.empty()) {
            value = dalk::VariantHolder(9.0);
        } else {
            SAFEARRAY* array = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(c.array.size()));
            // A vector made this way has one dimension and stores its doubles back to back, so
            // they can be copied straight into pvData.
            std::copy(c.array.begin(), c.array.end(), static_cast<double*>(array->pvData));
            value.vt = VT_ARRAY | VT_R8;
            value.parray = array;
        }
        ASSERT_EQ(S_OK, props->put_NoDataValue(value));
        for (LONG i = 0; i < 3; ++i) EXPECT_EQ(c.expected[size_t(i)], noDataOf(i));
    }
    // An empty array, or one of two dimensions, is refused and leaves no values behind.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    // The first array has no elements and the second is 2 x 2; neither can be read as one value
    // per band.
    for (SAFEARRAY* bad : {SafeArrayCreateVector(VT_R8, 0, 0), SafeArrayCreate(VT_R8, 2, bounds)}) {
        dalk::VariantHolder value;
        value.vt = VT_ARRAY | VT_R8;
        value.parray = bad;
        EXPECT_EQ(E_INVALIDARG, props->put_NoDataValue(value));
    }
    dalk::VariantHolder empty;
    // A default holder carries no value; putting it is accepted and leaves the bands without
    // NoData.
    ASSERT_EQ(S_OK, props->put_NoDataValue(empty));
    EXPECT_TRUE(std::isnan(noDataOf(0)));  // no NoData at all
}

TEST(RasterSubProps, FormatNamesAndWorkspaceFactories) {
    const std::string folder = dalk::test::TempFolder();
    auto tiff = dalk::test::MakeGeoTiff(folder + "/t.tif", PT_LONG, 2, 2, {1, 2, 3, 4});
    ComPtr<IRasterBand> tiffBand, memBand, memBand2;
    As<IRasterBandCollection>(tiff.raster.Get())->Item(0, &tiffBand);
    Stored m1 = StoredBand(2, 2, 0, 2, 1), m2 = StoredBand(2, 2, 0, 2, 1);
    struct Case {
        std::vector<IRasterBand*> items;
        bool firstIsGrid;
        std::wstring format;
        VARIANT_BOOL sameFactory;
    };
    // Items of one format report that format, and a mix gives MIXED along with differing workspace
    // factories. The third case wraps its first band in an operand, so the answer has to look
    // through the operand to the band.
    const Case cases[] = {
        {{tiffBand.Get()}, false, L"TIFF", VARIANT_TRUE},
        {{m1.band.Get(), m2.band.Get()}, false, L"MEM", VARIANT_TRUE},
        {{m1.band.Get(), tiffBand.Get()}, true, L"MIXED", VARIANT_FALSE},
        {{tiffBand.Get(), m1.band.Get()}, false, L"MIXED", VARIANT_FALSE},
    };
    for (const Case& c : cases) {
        auto sub = NewRasterSub();
        for (size_t i = 0; i < c.items.size(); ++i) {
            ComPtr<IRasterBand> item(c.items[i]);
            if (i == 0 && c.firstIsGrid) item = MakeScriptedOperand(Script(c.items[i], 2));
            // AddSubRaster keeps only the item it was last given, so it serves for the first and
            // later items have to be appended.
            if (i == 0) ASSERT_EQ(S_OK, sub->AddSubRaster(item.Get()));
            else ASSERT_EQ(S_OK, As<IRasterBandCollection>(sub.Get())->AppendBand(item.Get()));
        }
        ::BString name;
        ASSERT_EQ(S_OK, sub->GetFormatName(&name));
        EXPECT_EQ(c.format, std::wstring(name.Get()));
        VARIANT_BOOL same = VARIANT_FALSE;
        ASSERT_EQ(S_OK, sub->get_SameWorkspaceFactory(&same));
        EXPECT_EQ(c.sameFactory, same);
    }
    // The null check applies to an empty raster as well.
    EXPECT_EQ(E_POINTER, NewRasterSub()->GetFormatName(nullptr));
}

}  // namespace
