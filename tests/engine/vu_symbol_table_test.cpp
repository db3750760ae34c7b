/*
 * Tests the per-thread symbol table, which gives rasters, feature classes and tables names of the
 * form "__" plus an id and keeps their objects and properties. Entries are reached by plain name,
 * by symbol name, by id or by position in the list of their kind, and the tests check that these
 * stay in step when entries are removed, replaced or reset. Most tests run on a thread of their
 * own and hold a Tables value throughout, because the table empties itself on its last release.
 * Counted objects show which references it takes and gives back.
 */
#include "engine/symbol_names.h"
#include "engine/vu_symbol_table.h"

#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/tolvek/bstring.h"
#include "tests/support/host_rasters.h"
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {


// A plain COM object that counts its references, to show what the table keeps and frees.
class Counted final : public IUnknown {
public:
    // Answers IUnknown alone, so the table can store the object but gets no raster or other
    // interface from it.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != uuidof<IUnknown>()) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }  // lives on the test's stack
    // The first reference is the test's own: 2 means that the table holds one, and 1 that it holds
    // none.
    std::atomic<ULONG> refs{1};
};

// A new thread meets a new table, so ids start from their first value and nothing of an earlier
// test is left. The join lets the function use the caller's locals.
template <class Fn> void OnFreshThread(Fn fn) {
    std::thread worker(fn);
    worker.join();
}

// Four interfaces of one and the same table. A test must keep this value for as long as it needs
// the entries, since releasing the last pointer clears them.
struct Tables {
    // Must stay the first member: members are initialized in order of declaration, and the other
    // three are queried from this one.
    ComPtr<IVUSymbolTable> general = dalk::ThreadSymbolTable();
    ComPtr<IVURasterSymbolTable> raster = general.As<IVURasterSymbolTable>();
    ComPtr<IVUFeatureSymbolTable> feature = general.As<IVUFeatureSymbolTable>();
    ComPtr<IVUTableSymbolTable> table = general.As<IVUTableSymbolTable>();
};

ComPtr<IWorkspace> Folder(const std::string& path) {
    ComPtr<IWorkspace> workspace;
    EXPECT_EQ(S_OK, dalk::host::OpenFileWorkspace(path, &workspace));
    return workspace;
}

// Registers a raster by name only, without an object, and returns the symbol name, such as
// "__1000000".
std::wstring AddRaster(IVURasterSymbolTable* table, IWorkspace* workspace, const wchar_t* name, LONG bands = 1) {
    BString symbol;
    VARIANT empty{};
    EXPECT_EQ(S_OK, table->AddRaster(workspace, BString(name), bands, -1, empty, &symbol));
    return symbol.c_str();
}

// Takes a plain name or a symbol name and gives the position in the list of its kind, or -1 when
// there is no such entry. The kind is dropped, so a name used by both a raster and a table gives
// the table's position.
LONG IndexOf(IVUSymbolTable* table, const std::wstring& name) {
    LONG kind = 0, index = -1;
    table->Find(BString(name.c_str()), &kind, &index);
    return index;
}

// Reads the ids in list order. A position past the end adds -1, so a list that is too short shows
// up in the comparison.
std::vector<LONG> RasterIds(IVURasterSymbolTable* table, LONG count) {
    std::vector<LONG> ids;
    for (LONG i = 0; i < count; ++i) {
        LONG id = -1;
        table->IdFromIndex(i, &id);
        ids.push_back(id);
    }
    return ids;
}

}  // namespace

// A symbol name is two underscores and at least one digit, then the end or a dot. "__1000000.tif"
// passes and "__12ab" does not; a number too large for 32 bits is held at 2147483647.
TEST(SymbolNames, ParseTable) {
    struct Case { const wchar_t* text; bool isName; LONG id; };
    const Case cases[] = {
        {L"__1000000.tif", true, 1000000}, {L"__12ab", false, -1}, {L"_123", false, -1},
        {L"__", false, -1}, {L"__1", true, 1}, {L"__.tif", false, -1}, {L"elev", false, -1},
        {L"__99999999999", true, 2147483647},
    };
    for (const Case& c : cases) {
        // Preset to a value that no case expects, so the -1 of a refused name must have been
        // written.
        LONG id = 7;
        EXPECT_EQ(c.isName, dalk::ParseSymbolName(c.text, &id)) << c.text;
        EXPECT_EQ(c.id, id) << c.text;
    }
}

// Each kind counts from its own first id: features from 10000, tables from 90000 and rasters from
// 1000000.
TEST(VUSymbolTable, FirstIdsOfEachKindAndGapReuse) {
    OnFreshThread([] {
        Tables t;
        ASSERT_TRUE(t.general && t.raster && t.feature && t.table);
        std::string folder = dalk::test::NewTempFolder();
        ComPtr<IWorkspace> ws = Folder(folder);
        EXPECT_EQ(L"__1000000", AddRaster(t.raster.Get(), ws.Get(), L"a"));
        BString f, tb;
        ASSERT_EQ(S_OK, t.feature->AddNewFeatureSymbol(ws.Get(), nullptr, BString(L"f"), BString(L""), &f));
        ASSERT_EQ(S_OK, t.table->AddNewTableSymbol(ws.Get(), nullptr, BString(L"t"), 1, &tb));
        EXPECT_STREQ(L"__10000", f.c_str());
        EXPECT_STREQ(L"__90000", tb.c_str());

        AddRaster(t.raster.Get(), ws.Get(), L"b");
        AddRaster(t.raster.Get(), ws.Get(), L"c");
        EXPECT_EQ(S_OK, t.general->Remove(BString(L"__1000001"), 1, nullptr));
        // Ids 1000000 and 1000002 are in use, so the new raster fills the gap with 1000001 and is
        // placed at position 1, not at the end. The list thus stays sorted by id.
        EXPECT_EQ(L"__1000001", AddRaster(t.raster.Get(), ws.Get(), L"d"));
        EXPECT_EQ(1, IndexOf(t.general.Get(), L"d"));
        EXPECT_EQ((std::vector<LONG>{1000000, 1000001, 1000002}), RasterIds(t.raster.Get(), 3));
    });
}

TEST(VUSymbolTable, ReplaceByMoveLeavesNoDuplicateIds) {
    OnFreshThread([] {
        Tables t;
        ComPtr<IWorkspace> ws = Folder(dalk::test::NewTempFolder());
        AddRaster(t.raster.Get(), ws.Get(), L"A");
        AddRaster(t.raster.Get(), ws.Get(), L"B");
        AddRaster(t.raster.Get(), ws.Get(), L"C");
        // C takes A's id and A goes: the list must stay in id order for later allocations.
        ASSERT_EQ(S_OK, t.general->ReplaceSymbol(BString(L"A"), BString(L"C"), 1, 1));
        EXPECT_EQ(0, IndexOf(t.general.Get(), L"C"));
        // After the replacement the ids in use are 1000000 for C and 1000001 for B. D therefore
        // gets 1000002 and E 1000003; a list out of order could give one of these twice.
        AddRaster(t.raster.Get(), ws.Get(), L"D");
        AddRaster(t.raster.Get(), ws.Get(), L"E");
        std::vector<LONG> ids = RasterIds(t.raster.Get(), 4);
        EXPECT_EQ((std::vector<LONG>{1000000, 1000001, 1000002, 1000003}), ids);
        // Every name still finds its own entry through its symbol name.
        for (const wchar_t* name : {L"B", L"C", L"D", L"E"}) {
            LONG index = IndexOf(t.general.Get(), name);
            BString symbol;
            ASSERT_EQ(S_OK, t.general->GetSymbolName(index, 1, &symbol));
            // Goes from name to position to symbol name and back, so an entry whose id and place
            // disagree would be caught.
            EXPECT_EQ(index, IndexOf(t.general.Get(), symbol.c_str())) << name;
        }
        // Replacing a name with itself changes nothing.
        EXPECT_EQ(S_OK, t.general->ReplaceSymbol(BString(L"B"), BString(L"b"), 1, 1));
        EXPECT_EQ(1, IndexOf(t.general.Get(), L"B"));
    });
}

// Kind 1 is a raster, 2 a feature class and 3 a table, while 0 accepts each of them. Plain names
// are compared without regard to case.
TEST(VUSymbolTable, LookupByCaseIdAndKind) {
    OnFreshThread([] {
        Tables t;
        ComPtr<IWorkspace> ws = Folder(dalk::test::NewTempFolder());
        AddRaster(t.raster.Get(), ws.Get(), L"ELEV");
        BString tb;
        ASSERT_EQ(S_OK, t.table->AddNewTableSymbol(ws.Get(), nullptr, BString(L"elev"), 1, &tb));
        LONG kind = 0, index = -1;
        EXPECT_EQ(S_OK, t.general->Find(BString(L"elev"), &kind, &index));
        EXPECT_EQ(3, kind);  // a table wins over a raster of the same name
        VARIANT_BOOL exists = VARIANT_TRUE;
        EXPECT_EQ(S_OK, t.general->Exists(BString(L"Elev"), 1, &exists));
        EXPECT_EQ(VARIANT_TRUE, exists);
        // The id exists but belongs to a table. The filter makes the call fail, and the output,
        // still true from the call before, must be turned to false.
        EXPECT_EQ(E_FAIL, t.general->Exists(BString(L"__90000"), 1, &exists));  // a table id with the raster filter
        EXPECT_EQ(VARIANT_FALSE, exists);
        EXPECT_EQ(E_FAIL, t.general->Find(BString(L""), &kind, &index));
        // "__1" has the form of a symbol name, but no entry has that id.
        EXPECT_EQ(E_FAIL, t.general->Find(BString(L"__1"), &kind, &index));

        // The answer comes from the number range alone: no feature class is registered here, yet
        // "__89999" counts as a feature name. A plain name such as "elev" is no id name even
        // though entries have it.
        struct Case { const wchar_t* name; LONG kind; VARIANT_BOOL answer; };
        const Case cases[] = {
            {L"__89999", 2, VARIANT_TRUE}, {L"__89999", 0, VARIANT_TRUE}, {L"__89999", 1, VARIANT_FALSE},
            {L"__89999", 3, VARIANT_FALSE}, {L"__90000", 3, VARIANT_TRUE}, {L"elev", 0, VARIANT_FALSE},
            {L"__1000000", 1, VARIANT_TRUE}, {L"__1000000", 4, VARIANT_FALSE},
        };
        for (const Case& c : cases) {
            // 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so an output left unwritten cannot pass
            // for an answer.
            VARIANT_BOOL is = 7;
            EXPECT_EQ(S_OK, t.general->IsSymbolIdName(BString(c.name), c.kind, &is));
            EXPECT_EQ(c.answer, is) << c.name << " kind " << c.kind;
        }
    });
}

TEST(VUSymbolTable, BadPositionsFailWithPresetsAndNothingChanges) {
    OnFreshThread([] {
        Tables t;
        ComPtr<IWorkspace> ws = Folder(dalk::test::NewTempFolder());
        AddRaster(t.raster.Get(), ws.Get(), L"a");
        // With one entry only position 0 is valid. The three values lie below the list, just past
        // its end and well past it.
        for (LONG index : {-1, 1, 5}) {
            LONG flag = 9;
            EXPECT_EQ(E_FAIL, t.general->get_IntegerFlag(index, 1, &flag)) << index;
            // A failing getter still writes its preset, so the 9 must be gone: 1 for the flag and
            // the state, -1 for an id.
            EXPECT_EQ(1, flag);
            SHORT state = 9;
            EXPECT_EQ(E_FAIL, t.general->get_EntryState(index, 1, &state));
            EXPECT_EQ(1, state);
            EXPECT_EQ(E_FAIL, t.general->put_IntegerFlag(index, 1, 2));
            EXPECT_EQ(E_FAIL, t.raster->put_PixelType(index, 9));
            LONG id = 9;
            EXPECT_EQ(E_FAIL, t.raster->IdFromIndex(index, &id));
            EXPECT_EQ(-1, id);
        }
        LONG flag = 0;
        // Position 0 is valid here; it is the kind 4 that is refused.
        EXPECT_EQ(E_FAIL, t.general->get_IntegerFlag(0, 4, &flag));
        EXPECT_EQ(S_OK, t.general->get_IntegerFlag(0, 1, &flag));
        // Still 1 although 2 was sent to three bad positions, so none of those calls reached the
        // valid entry.
        EXPECT_EQ(1, flag);
        LONG index = 7;
        // 999999 is one below the first raster id, so it can never name a raster; the next check
        // says the same through IsNonRasterId.
        EXPECT_EQ(E_FAIL, t.raster->IndexFromId(999999, &index));
        EXPECT_EQ(-1, index);
        VARIANT_BOOL non = 0;
        EXPECT_EQ(S_OK, t.raster->IsNonRasterId(999999, &non));
        EXPECT_EQ(VARIANT_TRUE, non);
        EXPECT_EQ(S_OK, t.raster->IsNonRasterId(1000000, &non));
        EXPECT_EQ(VARIANT_FALSE, non);
        // Removing an unknown name is no error, but S_FALSE tells that nothing was removed.
        EXPECT_EQ(S_FALSE, t.general->Remove(BString(L"nothing"), 0, nullptr));
    });
}

// A band entry keeps a link to the raster it was taken from. Removing the band also removes that
// parent, unless the parent is a permanent entry made by AddNewSymbol.
TEST(VUSymbolTable, RemovingBandEntriesReleasesParentUnlessPermanent) {
    OnFreshThread([] {
        Tables t;
        ComPtr<IWorkspace> ws = Folder(dalk::test::NewTempFolder());
        Counted object;
        for (bool permanent : {false, true}) {
            // Starts each round with an empty table, so the parent of the first round cannot
            // answer for the second.
            t.general->Clear();
            std::wstring parent = AddRaster(t.raster.Get(), ws.Get(), L"stack", 2);
            LONG parentIndex = IndexOf(t.general.Get(), parent);
            ASSERT_EQ(S_OK, t.general->SetObjectAt(parentIndex, 1, &object));
            EXPECT_EQ(2u, object.refs.load());
            if (permanent) {
                BString copy;
                // The copy is the permanent parent of this round; the first entry stays in the
                // table beside it.
                ASSERT_EQ(S_OK, t.general->AddNewSymbol(BString(parent.c_str()), 1, &copy));
                EXPECT_EQ(3u, object.refs.load());  // the copy shares the object
                parent = copy.c_str();
            }
            BString band;
            // The parent named by its plain name: the link must still be its id.
            ASSERT_EQ(S_OK, t.general->AddSymbol(BString(permanent ? parent.c_str() : L"stack"), 1, 0, &band));
            LONG linked = -1, value = 0;
            ASSERT_EQ(S_OK, t.general->GetSymbolInfo(IndexOf(t.general.Get(), band.c_str()), 1, &linked, &value,
                                                     nullptr, nullptr));
            // GetSymbolInfo gives the link as a list position, so it is compared with the parent's
            // position at this moment.
            EXPECT_EQ(IndexOf(t.general.Get(), parent), linked);
            EXPECT_EQ(2, value);
            EXPECT_EQ(S_OK, t.general->Remove(band, 1, nullptr));
            VARIANT_BOOL exists = VARIANT_FALSE;
            t.general->Exists(BString(parent.c_str()), 1, &exists);
            EXPECT_EQ(permanent ? VARIANT_TRUE : VARIANT_FALSE, exists) << permanent;
        }
        t.general->Clear();
        // Clear also removes permanent entries, and with them the last references to the object.
        EXPECT_EQ(1u, object.refs.load());
    });
}

// An entry with an owner can be removed only by naming that owner. A null or different caller gets
// S_FALSE and the entry stays.
TEST(VUSymbolTable, OwnedEntriesRefuseOtherCallers) {
    OnFreshThread([] {
        Tables t;
        ComPtr<IWorkspace> ws = Folder(dalk::test::NewTempFolder());
        Counted owner, stranger;
        std::wstring name = AddRaster(t.raster.Get(), ws.Get(), L"a");
        BString symbol(name.c_str());
        ASSERT_EQ(S_OK, t.general->SetOwner(symbol, 1, 1, &owner));
        // The entry already has an owner, so a second one is refused and the first keeps its right
        // to remove it.
        EXPECT_EQ(E_FAIL, t.general->SetOwner(symbol, 1, 1, &stranger));
        // The table itself may always take over (on another entry, so the first keeps its owner).
        BString other(AddRaster(t.raster.Get(), ws.Get(), L"b").c_str());
        ASSERT_EQ(S_OK, t.general->SetOwner(other, 1, 1, &owner));
        // Ownership passes to the table, which then removes the entry by naming itself.
        EXPECT_EQ(S_OK, t.general->SetOwner(other, 1, 1, t.general.Get()));
        EXPECT_EQ(S_OK, t.general->Remove(other, 1, t.general.Get()));
        EXPECT_EQ(S_FALSE, t.general->Remove(symbol, 1, nullptr));
        EXPECT_EQ(S_FALSE, t.general->Remove(symbol, 1, &stranger));
        // Both refused removals must leave the entry at its place.
        EXPECT_EQ(0, IndexOf(t.general.Get(), name));
        EXPECT_EQ(S_OK, t.general->Remove(symbol, 1, &owner));
        EXPECT_EQ(-1, IndexOf(t.general.Get(), name));
        EXPECT_EQ(1u, owner.refs.load());  // the owner is never counted
    });
}

// ResetSymbol puts an entry back to its defaults. The last argument decides whether the raster
// object is released as well; the cached pixel block is released even when that argument is 0.
TEST(VUSymbolTable, ResetKeepsObjectsUnlessAskedAndRemovesPermanentEntries) {
    OnFreshThread([] {
        Tables t;
        ComPtr<IWorkspace> ws = Folder(dalk::test::NewTempFolder());
        Counted raster, block;
        std::wstring name = AddRaster(t.raster.Get(), ws.Get(), L"a");
        ASSERT_EQ(S_OK, t.raster->SetRasterAt(0, &raster));
        ASSERT_EQ(S_OK, t.raster->put_CachedPixelBlock(0, &block));
        t.raster->put_IOMode(0, 4);
        t.raster->put_PixelType(0, 9);
        EXPECT_EQ(S_OK, t.general->ResetSymbol(0, 1, 0));
        // The block is back at the test's own reference, while the raster below still has the one
        // held by the table.
        EXPECT_EQ(1u, block.refs.load());
        EXPECT_EQ(2u, raster.refs.load());
        LONG mode = 0, type = 0;
        t.raster->get_IOMode(0, &mode);
        t.raster->get_PixelType(0, &type);
        // The mode 4 and type 9 set above are gone: a reset entry has mode 3 and type -1.
        EXPECT_EQ(3, mode);
        EXPECT_EQ(-1, type);
        EXPECT_EQ(S_OK, t.general->ResetSymbol(0, 1, 1));
        EXPECT_EQ(1u, raster.refs.load());

        BString copy;
        ASSERT_EQ(S_OK, t.general->AddNewSymbol(BString(name.c_str()), 1, &copy));
        EXPECT_EQ(S_OK, t.general->ResetSymbol(IndexOf(t.general.Get(), copy.c_str()), 1, 0));
        // Resetting a permanent copy removes the entry itself, so its name is no longer found.
        EXPECT_EQ(-1, IndexOf(t.general.Get(), copy.c_str()));
    });
}

// Mask links are stored as list positions, so removing an entry in the middle must shift the links
// that point past it. Setting a new window on a raster removes the entry of its old mask.
TEST(VUSymbolTable, NewWindowDropsTheMaskEntryAndOtherMaskPositionsFollow) {
    OnFreshThread([] {
        Tables t;
        ComPtr<IWorkspace> ws = Folder(dalk::test::NewTempFolder());
        for (const wchar_t* name : {L"r0", L"r1", L"mask0", L"r3", L"mask1"}) AddRaster(t.raster.Get(), ws.Get(), name);
        // r0 uses mask0 at position 2, and r3, at position 3, uses mask1 at position 4.
        ASSERT_EQ(S_OK, t.raster->put_MaskEntryIndex(0, 2));
        ASSERT_EQ(S_OK, t.raster->put_MaskEntryIndex(3, 4));
        Counted window;
        ASSERT_EQ(S_OK, t.raster->putref_WindowEnvironment(0, &window));
        EXPECT_EQ(-1, IndexOf(t.general.Get(), L"mask0"));
        // With mask0 gone, r3 moves from 3 to 2 and mask1 from 4 to 3. The link of r3 has to
        // change from 4 to 3 with it, or it would point past the end.
        EXPECT_EQ(2, IndexOf(t.general.Get(), L"r3"));
        // -1 is a real answer, meaning no mask, so the preset is a different value.
        LONG mask = -7;
        t.raster->get_MaskEntryIndex(2, &mask);
        EXPECT_EQ(3, mask);  // still the entry named mask1
        EXPECT_EQ(3, IndexOf(t.general.Get(), L"mask1"));
        t.raster->get_MaskEntryIndex(0, &mask);
        EXPECT_EQ(-1, mask);
        // The table holds one reference to the window until it is cleared.
        EXPECT_EQ(2u, window.refs.load());
        t.general->Clear();
        EXPECT_EQ(1u, window.refs.load());
    });
}

// The three entries have no raster object, so the values read below are defaults of the table and
// not properties of data.
TEST(VUSymbolTable, RasterPropertyDefaultsAndCaches) {
    OnFreshThread([] {
        Tables t;
        ComPtr<IWorkspace> ws = Folder(dalk::test::NewTempFolder());
        AddRaster(t.raster.Get(), ws.Get(), L"grid");
        AddRaster(t.raster.Get(), ws.Get(), L"image.tif");
        AddRaster(t.raster.Get(), ws.Get(), L"http://server/grid");
        LONG type = 0;
        VARIANT value{};
        ASSERT_EQ(S_OK, t.raster->GetNoDataValue(0, &type, &value));
        EXPECT_EQ(1, type);
        EXPECT_EQ(VT_I4, value.vt);
        // The default is a 32-bit integer, one above the smallest value of that type.
        EXPECT_EQ(-2147483647, value.lVal);
        // Only the plain name counts as a native grid; an extension or a web address in the name
        // rules it out.
        const VARIANT_BOOL expected[] = {VARIANT_TRUE, VARIANT_FALSE, VARIANT_FALSE};
        for (LONG i = 0; i < 3; ++i) {
            VARIANT_BOOL grid = 7;
            EXPECT_EQ(S_OK, t.raster->IsNativeGrid(i, &grid));
            EXPECT_EQ(expected[i], grid) << i;
        }
        SHORT state = 5;
        // The call succeeds even though it has nothing to work on, so its result does not tell
        // whether the state was kept.
        EXPECT_EQ(S_OK, t.raster->put_BlockState(0, -1));
        EXPECT_EQ(S_OK, t.raster->get_BlockState(0, &state));
        EXPECT_EQ(0, state);  // no cached block: nothing stored

        LONG width = 0, height = 0;
        ASSERT_EQ(S_OK, t.raster->PutSizePair(0, 300, 200));
        ASSERT_EQ(S_OK, t.raster->put_UseRasterBlocks(0, 0));
        EXPECT_EQ(S_OK, t.raster->GetBlockSize(0, &width, &height));
        // Once raster blocks are switched off the answer is 128 x 128, not the 300 x 200 set
        // before, and the stored pair then reads back with width 0.
        EXPECT_EQ(128, width);
        EXPECT_EQ(128, height);
        t.raster->GetSizePair(0, &width, &height);
        EXPECT_EQ(0, width);
        EXPECT_EQ(S_OK, t.raster->GetDatasetBlockSize(1, &width, &height));
        EXPECT_EQ(128, width);
        EXPECT_EQ(64, height);
        EXPECT_EQ(S_OK, t.raster->GetDatasetBlockSize(1, nullptr, &height));
        // The width may be left out. The height then comes back as 16, not as the 64 given when
        // both are asked for.
        EXPECT_EQ(16, height);
    });
}

TEST(VUSymbolTable, BandNamesAndLegacyPaths) {
    OnFreshThread([] {
        Tables t;
        std::string folder = dalk::test::NewTempFolder();
        ComPtr<IWorkspace> ws = Folder(folder);
        for (const wchar_t* parentName : {L"elev", L"elev.tif"}) {
            // Leaves only one parent in the table, so the second name meets the same start as the
            // first.
            t.general->Clear();
            std::wstring parent = AddRaster(t.raster.Get(), ws.Get(), parentName, 3);
            BString band;
            ASSERT_EQ(S_OK, t.general->AddSymbol(BString(parent.c_str()), 1, 0, &band));
            // Stands for an optional argument that was left out.
            VARIANT missing = vtMissing;
            BString text;
            ASSERT_EQ(S_OK, t.general->GetDatasetInfo2(band, 1, &text, missing, missing, missing));
            std::wstring expected = std::wstring(parentName) == L"elev" ? L"elevc1" : L"elev.tif\\Band_1)";
            EXPECT_EQ(expected, std::wstring(text.c_str()));
        }
        // A stack of band grids: the third band is the grid "stkc3" in the folder.
        t.general->Clear();
        std::wstring stack = AddRaster(t.raster.Get(), ws.Get(), L"stk", 3);
        BString band;
        // The band argument counts from 0 but the name counts from 1, so 2 leads to "stkc3".
        ASSERT_EQ(S_OK, t.general->AddSymbol(BString(stack.c_str()), 1, 2, &band));
        BString path;
        VARIANT_BOOL native = VARIANT_FALSE;
        // The first output is not wanted here and is passed as null; further down the path is left
        // out too and only the native answer is read.
        ASSERT_EQ(S_OK, t.raster->GetLegacyPath(IndexOf(t.general.Get(), band.c_str()), nullptr, &path, &native));
        EXPECT_EQ(VARIANT_TRUE, native);
        EXPECT_EQ((std::filesystem::path(folder) / "stkc3").wstring(), std::wstring(path.c_str()));
        // A workspace that is not a folder never serves the grid library directly.
        std::wstring inMemory = AddRaster(t.raster.Get(), dalk::host::InMemoryWorkspace().Get(), L"grid");
        // Preset to true, so the false expected below must have been written by the call.
        native = VARIANT_TRUE;
        EXPECT_EQ(S_OK, t.raster->GetLegacyPath(IndexOf(t.general.Get(), inMemory), nullptr, nullptr, &native));
        EXPECT_EQ(VARIANT_FALSE, native);
    });
}

TEST(VUSymbolTable, RasterRegisteredFromObjectsExtractsTheBand) {
    OnFreshThread([] {
        Tables t;
        // Three bands of 2 x 2 cells with the values laid out band after band: 1 to 4, 5 to 8 and
        // 9 to 12.
        auto three = dalk::test::MakeMemRaster(PT_LONG, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {},
                                               dalk::test::RasterOptions().Bands(3));
        ASSERT_TRUE(three.raster);
        BString whole, second;
        ASSERT_EQ(S_OK, t.raster->AddRasterSymbol(three.raster.Get(), -1, three.dataset.Get(), nullptr, nullptr, &whole));
        // The band number counts from 0, so 1 extracts the second band, while the -1 above keeps
        // the raster with its three bands.
        ASSERT_EQ(S_OK, t.raster->AddRasterSymbol(three.raster.Get(), 1, three.dataset.Get(), nullptr, nullptr, &second));
        LONG bands = 0;
        ASSERT_EQ(S_OK, t.raster->GetFlags(0, 0, &bands));
        EXPECT_EQ(3, bands);
        ASSERT_EQ(S_OK, t.raster->GetFlags(1, 0, &bands));
        EXPECT_EQ(1, bands);  // the extracted second band
        ComPtr<IRaster> extracted;
        ASSERT_EQ(S_OK, t.raster->GetRasterAt(1, &extracted));
        ASSERT_TRUE(extracted);
        ComPtr<IPixelBlock> block;
        // Reads the cells through the raster kept by the table, which shows that the right band
        // was taken and not just that one band is left.
        ASSERT_EQ(S_OK, extracted->CreatePixelBlock(dalk::host::CreatePnt(2, 2).Get(), &block));
        ASSERT_EQ(S_OK, extracted->Read(dalk::host::CreatePnt(0, 0).Get(), block.Get()));
        // Band 2 of the fixture holds the values 5 to 8.
        EXPECT_EQ((std::vector<double>{5, 6, 7, 8}), dalk::test::BlockCells(block.Get()).values);
        LONG flag = 0;
        t.general->get_IntegerFlag(1, 1, &flag);
        EXPECT_EQ(1, flag);
        // A missing raster is refused by the result code before any band is looked at.
        EXPECT_EQ(E_POINTER, t.raster->AddRasterSymbol(nullptr, 0, nullptr, nullptr, nullptr, &whole));
    });
}

// An item describes one column of a fixed-width record. InsertItem works out where it starts from
// the items before it, and the record length follows from the widths.
TEST(VUSymbolTable, TableItemsAndRecordLayout) {
    OnFreshThread([] {
        Tables t;
        ComPtr<ITable> rows = dalk::test::MakeTable("A:int, B:text(6), C:double\n1, x, 1.5\n2, y, 2.5\n3, z, 3.5");
        ASSERT_TRUE(rows);
        ComPtr<IWorkspace> ws = dalk::test::NewMemoryStore();
        BString symbol;
        ASSERT_EQ(S_OK, t.table->AddNewTableSymbol(ws.Get(), rows.Get(), BString(L"t"), 1, &symbol));
        LONG index = IndexOf(t.general.Get(), symbol.c_str());
        // The items are 4 and 6 wide. Neither list holds a 1 or a 5, so the start columns checked
        // below must have been written by InsertItem.
        dalk::ItemDefinition first{0, 4, 3, 0, 4}, second{0, 6, 2, 0, 6};
        ASSERT_EQ(S_OK, t.table->InsertItem(index, BString(L"A"), 0, &first));
        ASSERT_EQ(S_OK, t.table->InsertItem(index, BString(L"B"), 0, &second));
        EXPECT_EQ(1, first.startColumn);
        // Columns count from 1, so the second item starts at 1 + 4 = 5.
        EXPECT_EQ(5, second.startColumn);
        LONG value = 0;
        // The second argument picks the item and the third the value to read. Value 5 does not
        // exist and gives -1, while value 0 of item 1 is its start column, 5.
        EXPECT_EQ(E_FAIL, t.table->GetItemValue(index, 0, 5, &value));
        EXPECT_EQ(-1, value);
        EXPECT_EQ(S_OK, t.table->GetItemValue(index, 1, 0, &value));
        EXPECT_EQ(5, value);
        LONG id = 0;
        dalk::ParseSymbolName(symbol.c_str(), &id);
        dalk::ItemDefinition found{};
        // FindItem wants the id in the symbol name, not the list position used by the calls above.
        // It ignores case, so "b" finds B.
        ASSERT_EQ(S_OK, t.table->FindItem(id, BString(L"b"), &found));
        EXPECT_EQ(5, found.startColumn);
        EXPECT_EQ(6, found.width);

        // The record: the object-id field, then one field per item.
        ComPtr<IFields> fields;
        ASSERT_EQ(S_OK, rows->get_Fields(&fields));
        LONG expected = 4;  // the object id
        // Field 0 is the object id, already counted. C has no item and is left out.
        for (LONG k = 1; k <= 2; ++k) {
            ComPtr<IField> field;
            fields->get_Field(k, &field);
            LONG length = 0, type = 0;
            field->get_Length(&length);
            field->get_Type(&type);
            // Prefers the length that the field reports and falls back to 4 for an integer without
            // one.
            expected += length > 0 ? length : (type == dalkFieldTypeInteger ? 4 : 0);
        }
        LONG length = 0;
        ASSERT_EQ(S_OK, t.table->GetRecordLength(index, 0, &length));
        EXPECT_EQ(expected, length);
        ASSERT_EQ(S_OK, t.table->GetRecordLength(index, 1, &length));
        // With 1 as the second argument only the item widths count: 4 + 6 = 10, without the object
        // id.
        EXPECT_EQ(10, length);
    });
}

// The width follows from the field's type, except for type 4, where the field's own length of 20
// is used.
TEST(VUSymbolTable, ItemWidthsByFieldType) {
    OnFreshThread([] {
        Tables t;
        ComPtr<ITable> rows = dalk::test::MakeTable("A:int\n1");
        BString symbol;
        ASSERT_EQ(S_OK, t.table->AddNewTableSymbol(dalk::test::NewMemoryStore().Get(), rows.Get(), BString(L"t"), 1,
                                                   &symbol));
        struct Case { LONG type; LONG length; LONG position; LONG width; };
        // Type 3 comes twice to show the effect of the position: 8 at position 1 but 4 at position
        // 0.
        const Case cases[] = {{3, 0, 1, 8}, {0, 0, 1, 2}, {4, 20, 1, 20}, {1, 0, 1, 4}, {2, 0, 1, 6},
                              {5, 0, 1, 8}, {3, 0, 0, 4}};
        for (const Case& c : cases) {
            ComPtr<IFieldEdit> field = dalk::host::table::CreateField(L"F", c.type, c.length);
            LONG width = 0;
            EXPECT_EQ(S_OK, t.table->GetItemWidth(0, c.position, field.Get(), &width));
            EXPECT_EQ(c.width, width) << "type " << c.type;
        }
    });
}

// NextRow keeps its place in the table between calls. After the last row it answers S_FALSE once
// without a row, and the next call starts over.
TEST(VUSymbolTable, RowsEndOnceAndSeeksLandOnTheRecord) {
    OnFreshThread([] {
        Tables t;
        ComPtr<ITable> rows = dalk::test::MakeTable("A:int\n10\n20\n30\n40");
        BString symbol;
        ASSERT_EQ(S_OK, t.table->AddNewTableSymbol(dalk::test::NewMemoryStore().Get(), rows.Get(), BString(L"t"), 1,
                                                   &symbol));
        // Rows arrive as different interfaces, so the helper asks for IRowBuffer and finds the
        // column by name. A value that cannot be read as an integer gives -1.
        auto valueOf = [](IUnknown* row) {
            VARIANT v{};
            ComPtr<IRowBuffer> buffer;
            row->QueryInterface(uuidof<IRowBuffer>(), buffer.AsVoid());
            ComPtr<IFields> fields;
            buffer->get_Fields(&fields);
            LONG at = -1;
            fields->FindField(BString(L"A"), &at);
            buffer->get_Value(at, &v);
            dalk::VariantHolder held(v);
            VariantClear(&v);
            int32_t out = -1;
            held.ToInt32(&out);
            return out;
        };
        std::vector<int32_t> seen;
        // Six calls for four rows: one for the end and one to see the restart.
        for (int i = 0; i < 6; ++i) {
            ComPtr<IUnknown> row;
            HRESULT hr = t.table->NextRow(0, &row);
            // The end is noted as 0 and a failure as -1. No row holds either value, so the two
            // cannot be mixed up with data.
            seen.push_back(row ? valueOf(row.Get()) : (hr == S_FALSE ? 0 : -1));
        }
        // Four rows, one "no row", then the first row again.
        EXPECT_EQ((std::vector<int32_t>{10, 20, 30, 40, 0, 10}), seen);

        LONG id = 0;
        dalk::ParseSymbolName(symbol.c_str(), &id);
        // SeekRow finds the table by the id in the fourth element.
        const LONG descriptor[4] = {0, 0, 0, id};
        // Records count from 1. The order goes back and then forward, so a seek cannot depend on
        // where the last one ended.
        for (LONG record : {3, 1, 2}) {
            ComPtr<IUnknown> cursorObject;
            ASSERT_EQ(S_OK, t.table->SeekRow(descriptor, record, &cursorObject)) << record;
            ComPtr<ICursor> cursor;
            cursorObject->QueryInterface(uuidof<ICursor>(), cursor.AsVoid());
            ComPtr<IRow> next;
            ASSERT_EQ(S_OK, cursor->NextRow(&next));
            // After seeking record r the cursor hands out row r + 1 next.
            EXPECT_EQ(10 * (record + 1), valueOf(next.Get())) << record;
        }
        ComPtr<IUnknown> none;
        // The table has four rows, so record 9 cannot be reached and the seek fails.
        EXPECT_EQ(E_FAIL, t.table->SeekRow(descriptor, 9, &none));
    });
}

// The table lives as long as someone holds it. The inner scope drops the pointers, and the next
// request on the same thread must find nothing of the old entries.
TEST(VUSymbolTable, UnheldTableStartsEmptyAndReleasesItsObjects) {
    Counted object;
    OnFreshThread([&] {
        {
            Tables t;
            BString symbol;
            ASSERT_EQ(S_OK, t.raster->AddRasterSymbolDefault(&object, nullptr, nullptr, &symbol));
            EXPECT_EQ(2u, object.refs.load());
        }
        EXPECT_EQ(1u, object.refs.load());  // the last release emptied the table
        Tables again;
        LONG kind = 0, index = -1;
        // This is the first raster id, the one the earlier entry had, so finding it would mean
        // that the entry survived.
        EXPECT_EQ(E_FAIL, again.general->Find(BString(L"__1000000"), &kind, &index));
    });
}

// A feature class registered without an object is opened on demand by its name. A name without an
// entry fails silently, while an entry whose class cannot be opened also posts message 10152.
TEST(VUSymbolTable, FeatureClassesOpenByNameOrReport10152) {
    OnFreshThread([] {
        Tables t;
        std::string folder = dalk::test::NewTempFolder();
        ComPtr<IWorkspace> ws;
        ASSERT_EQ(S_OK, dalk::host::table::OpenFolderWorkspace(folder, &ws));
        ComPtr<IFeatureClass> stored =
            dalk::test::MakeFeatureClass(dalkGeometryPoint, "V:int\nPOINT(1 2); 7", ws.Get(), "pts");
        ASSERT_TRUE(stored);
        BString present, missing;
        ASSERT_EQ(S_OK, t.feature->AddNewFeatureSymbol(ws.Get(), nullptr, BString(L"pts"), BString(L"V"), &present));
        // Registering succeeds although the workspace has no such class; the lack shows only when
        // the class is opened.
        ASSERT_EQ(S_OK, t.feature->AddNewFeatureSymbol(ws.Get(), nullptr, BString(L"gone"), BString(L""), &missing));
        // Drops messages left over on this thread, so the checks below count only those of the
        // three open calls.
        dalk::host::ClearThreadMessages();
        ComPtr<IUnknown> opened;
        EXPECT_EQ(S_OK, t.feature->OpenFeatureClassByName(BString(L"PTS"), &opened));
        EXPECT_TRUE(opened);
        EXPECT_EQ(E_FAIL, t.feature->OpenFeatureClassByName(BString(L"unknown"), &opened));
        // Covers both calls above: neither the successful open nor the unknown name may post
        // anything.
        EXPECT_TRUE(dalk::host::TakeThreadMessages().empty());
        // The entry exists, so the failure gets its own code, different from the E_FAIL of an
        // unknown name.
        EXPECT_EQ(static_cast<HRESULT>(0x80041098), t.feature->OpenFeatureClassByName(missing, &opened));
        auto posted = dalk::host::TakeThreadMessages();
        ASSERT_EQ(1u, posted.size());
        EXPECT_EQ(10152, posted[0].number);
        EXPECT_EQ(L"IFeatureClass", posted[0].args.at(0));

        struct Case { LONG number; VARIANT_BOOL feature; VARIANT_BOOL table; };
        // The values sit on both sides of each limit: features own 10000 to 89999 and tables 90000
        // to 999999, while 1000000 already belongs to the rasters.
        for (const Case& c : {Case{9999, VARIANT_FALSE, VARIANT_FALSE}, Case{10000, VARIANT_TRUE, VARIANT_FALSE},
                              Case{89999, VARIANT_TRUE, VARIANT_FALSE}, Case{90000, VARIANT_FALSE, VARIANT_TRUE},
                              Case{999999, VARIANT_FALSE, VARIANT_TRUE}, Case{1000000, VARIANT_FALSE, VARIANT_FALSE}}) {
            VARIANT_BOOL is = 7;
            t.feature->IsFeatureId(c.number, &is);
            EXPECT_EQ(c.feature, is) << c.number;
            t.table->IsTableId(c.number, &is);
            EXPECT_EQ(c.table, is) << c.number;
        }
    });
}
