// The filter's stream: the run form of selection ids, round trips that filter the same
// cells, and streams that must change nothing (old documents, later versions, malformed
// runs).
#include "tests/filters/filter_fixture.h"

#include "platform/tolvek/persist.h"
#include "platform/tolvek/stream_io.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace {

using dalk::test::Impl;
using dalk::test::NewFilter;

// In the run form a word of zero or more is an id, and a negative word -n closes a run that began
// at the word before it and goes up to n. So 5, 6, 7, 9 becomes 5, -7, 9. A pair such as 10, 11 is
// written as a run too, though that saves nothing. Order is kept: in 0, 1, 5, 4 the step down from
// 5 to 4 starts no run. Id 0 needs no special case, since a run end is above its start and so is
// at least 1.
TEST(FilterIdRuns, EncodeAndDecode) {
    struct Case { std::vector<int32_t> ids; std::vector<int32_t> words; };
    const Case cases[] = {
        {{5, 6, 7, 9}, {5, -7, 9}},
        {{1, 2, 3, 10, 11}, {1, -3, 10, -11}},
        {{4}, {4}},
        {{}, {}},
        {{0, 1, 5, 4}, {0, -1, 5, 4}},
    };
    // Each case is checked both ways, so the encoder and the decoder cannot drift apart together:
    // the words are compared with a written-out list and not only with what the decoder makes of
    // them.
    for (const Case& c : cases) {
        EXPECT_EQ(c.words, dalk::EncodeIdRuns(c.ids));
        std::vector<int32_t> back;
        EXPECT_TRUE(dalk::DecodeIdRuns(c.words, int32_t(c.ids.size()), back));
        EXPECT_EQ(c.ids, back);
    }
    // The decoder is told how many ids to expect, and words that give more or fewer are refused.
    // That bound matters for a word such as -2000000000, which would otherwise unfold into two
    // billion ids.
    struct Bad { std::vector<int32_t> words; int32_t count; };
    const Bad bad[] = {
        {{-3}, 3},            // a run end with no id before it
        {{5, -5}, 2},         // a run end not above the previous id
        {{5, -4}, 2},
        {{1, -2000000000}, 3},  // more ids than the count
        {{1, 2}, 3},          // fewer
        {{1, 2, 3}, 2},
    };
    for (const Bad& b : bad) {
        std::vector<int32_t> ids;
        EXPECT_FALSE(dalk::DecodeIdRuns(b.words, b.count, ids));
    }
}

// Member order matters: path is built from folder, so folder must be declared first. Members are
// destroyed in reverse, so the table is released before the raster.
struct SavedFile {
    std::string folder = dalk::test::TempFolder();
    std::string path = folder + "/r.tif";
    dalk::test::TestRaster raster;
    ComPtr<ITable> table;
};

// Builds a 3 by 2 raster holding 1 to 6 and a table with one row for each value. The table is
// named after the raster file plus .vat.dbf and lies in the same folder; the existence check makes
// sure it landed at that path.
SavedFile MakeFileRaster() {
    SavedFile f;
    f.raster = dalk::test::MakeGeoTiff(f.path, PT_LONG, 3, 2, {1, 2, 3, 4, 5, 6});
    ComPtr<IWorkspace> workspace;
    EXPECT_EQ(S_OK, dalk::host::table::OpenFolderWorkspace(f.folder, &workspace));
    f.table = dalk::test::MakeTable("VALUE:int, COUNT:int\n1, 1\n2, 1\n3, 1\n4, 1\n5, 1\n6, 1", workspace.Get(), "r.tif.vat.dbf");
    EXPECT_TRUE(std::filesystem::exists(f.path + ".vat.dbf"));
    return f;
}

ComPtr<IPersistStream> Persist(IRasterTableFilter* filter) {
    ComPtr<IPersistStream> persist;
    EXPECT_EQ(S_OK, filter->QueryInterface(uuidof<IPersistStream>(), persist.AsVoid()));
    return persist;
}

// Writing leaves the stream's position at its end, so it is moved back to the start. Without that
// a Load from the returned stream would find nothing to read.
ComPtr<IStream> Saved(IRasterTableFilter* filter) {
    ComPtr<IStream> stream;
    EXPECT_EQ(S_OK, dalk::CreateMemoryStream(&stream));
    EXPECT_EQ(S_OK, Persist(filter)->Save(stream.Get(), TRUE));
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return stream;
}

std::wstring WhereOf(IRasterTableFilter* filter) {
    BString where;
    filter->get_WhereClause(&where);
    return where.c_str();
}

// Filters a raster and keeps the cells read as the reference, then loads a second filter from the
// first one's stream and reads through that. The settings are compared one by one before the
// cells, so a failure shows which part of the stream was lost.
TEST(FilterPersistence, RoundTripFiltersTheSameCells) {
    SavedFile f = MakeFileRaster();
    auto filter = NewFilter();
    ASSERT_EQ(S_OK, filter->Init(f.raster.raster.Get(), nullptr));
    ComPtr<ISelectionSet> selection;
    // VALUE <> 4 picks five of the six rows, the count expected from the loaded selection.
    ASSERT_EQ(S_OK, f.table->Select(dalk::host::table::CreateQueryFilter(L"VALUE <> 4").Get(), 1, 0, nullptr, &selection));
    ASSERT_EQ(S_OK, filter->SetSelection(selection.Get(), nullptr));
    filter->put_BinaryOutput(VARIANT_TRUE);
    filter->put_FunctionName(BString(L"Pick"));
    ASSERT_EQ(S_OK, dalk::test::Attach(f.raster.raster.Get(), filter.Get()));
    // Read while the filter is attached, so these are filtered cells and not the raster's own 1 to
    // 6.
    const auto want = dalk::test::ReadAll(f.raster.raster.Get());

    auto loaded = NewFilter();
    ASSERT_EQ(S_OK, Persist(loaded.Get())->Load(Saved(filter.Get()).Get()));
    // The loaded filter was never given a raster through Init, so the one it returns here must
    // come from the stream.
    ComPtr<IRaster> raster;
    ASSERT_EQ(S_OK, loaded->get_Raster(&raster));
    ASSERT_TRUE(raster);
    ComPtr<ISelectionSet> loadedSelection;
    ASSERT_EQ(S_OK, loaded->get_SelectionSet(&loadedSelection));
    ASSERT_TRUE(loadedSelection);
    LONGLONG count = 0;
    loadedSelection->get_Count(&count);
    EXPECT_EQ(5, count);
    VARIANT_BOOL binary = 0;
    loaded->get_BinaryOutput(&binary);
    EXPECT_EQ(VARIANT_TRUE, binary);
    BString name;
    loaded->get_FunctionName(&name);
    EXPECT_EQ(std::wstring(L"Pick"), name.c_str());
    // This has to be looked at before the filter is attached and read: loading restores the
    // settings but leaves the filter not built.
    EXPECT_EQ(RasterTableFilter::kNotBuilt, Impl(loaded.Get())->GetMode());
    ASSERT_EQ(S_OK, dalk::test::Attach(raster.Get(), loaded.Get()));
    const auto got = dalk::test::ReadAll(raster.Get());
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(want[0].values, got[0].values);
    EXPECT_EQ(want[0].valid, got[0].valid);
    // Comparing the two reads would also pass if both were wrong in the same way, so the cells are
    // checked against known values as well. Index 3 holds the value 4, the one left out, and gives
    // 0; the other five give 1 because the output is binary.
    for (size_t i = 0; i < got[0].values.size(); ++i) EXPECT_EQ(i == 3 ? 0.0 : 1.0, got[0].values[i]);
    dalk::test::Attach(raster.Get(), nullptr);
    dalk::test::Attach(f.raster.raster.Get(), nullptr);
}

// Where `pattern` starts in `bytes`; npos when it is not there.
size_t Find(const std::vector<uint8_t>& bytes, const std::vector<int32_t>& pattern) {
    // The words are compared as raw bytes in memory order, four to a word. The search is not
    // aligned to whole words and returns the first match, so a pattern has to be distinctive
    // enough not to occur earlier in the stream.
    std::vector<uint8_t> wanted(pattern.size() * 4);
    std::memcpy(wanted.data(), pattern.data(), wanted.size());
    auto at = std::search(bytes.begin(), bytes.end(), wanted.begin(), wanted.end());
    return at == bytes.end() ? std::string::npos : size_t(at - bytes.begin());
}

// A saved filter damaged where a count or a size is stored: more selected ids than the table
// has rows, or a raster height that gives cells of another size than the dataset's, is
// refused before anything is allocated for it, and the filter stays as it was.
TEST(FilterPersistence, DamagedCountsAndSizesAreRefused) {
    SavedFile f = MakeFileRaster();
    auto filter = NewFilter();
    ASSERT_EQ(S_OK, filter->Init(f.raster.raster.Get(), nullptr));
    ComPtr<ISelectionSet> selection;
    ASSERT_EQ(S_OK, f.table->Select(dalk::host::table::CreateQueryFilter(L"VALUE <= 3").Get(), 1, 0, nullptr, &selection));
    std::vector<int32_t> ids;
    ComPtr<IFIDSet> idSet;
    ASSERT_EQ(S_OK, selection->get_IDs(&idSet));
    idSet->Reset();
    // Next gives something other than S_OK once the ids run out, which ends the loop. The ids are
    // needed as a list because their encoded form is what the byte search below looks for.
    for (LONGLONG id = 0; idSet->Next(&id) == S_OK;) ids.push_back(int32_t(id));
    ASSERT_EQ(3u, ids.size());
    ASSERT_EQ(S_OK, filter->SetSelection(selection.Get(), nullptr));
    std::vector<uint8_t> bytes;
    ASSERT_EQ(S_OK, dalk::ReadAllStreamBytes(Saved(filter.Get()).Get(), &bytes));

    // In the stream the count comes directly before the runs. For three consecutive ids from 0 the
    // pattern is 3, 0, -2, so the count is at countAt, the first id 4 bytes on and the run end 8
    // bytes on.
    std::vector<int32_t> selectionWords = {3};
    for (int32_t word : dalk::EncodeIdRuns(ids)) selectionWords.push_back(word);
    const size_t countAt = Find(bytes, selectionWords);
    // One band (number 1) of 3 by 2 cells.
    const size_t sizeAt = Find(bytes, {1, 1, 3, 2});
    // Both offsets must be real before they are used for writing: adding to npos would wrap round
    // and put the damage outside the buffer.
    ASSERT_NE(std::string::npos, countAt);
    ASSERT_NE(std::string::npos, sizeAt);

    // Each call loads into a new filter that already has a where clause. If Load fails, that
    // clause must still be there, which shows that nothing was taken over before the failure.
    auto load = [&](const std::vector<uint8_t>& damaged) {
        ComPtr<IStream> stream;
        EXPECT_EQ(S_OK, dalk::CreateMemoryStream(damaged.data(), damaged.size(), &stream));
        auto target = NewFilter();
        target->SetSelectCursorOrWhereClause(nullptr, BString(L"VALUE GT 2"));
        const HRESULT hr = Persist(target.Get())->Load(stream.Get());
        if (FAILED(hr)) {
            EXPECT_EQ(L"VALUE GT 2", WhereOf(target.Get()));
        }
        return hr;
    };
    // The unchanged bytes load by the same route, so the refusals below come from the damage
    // alone.
    EXPECT_EQ(S_OK, load(bytes));
    struct Damage { const char* name; size_t at; int32_t value; };
    // A count of 7 is just one above the table's six rows. In the size pattern the width is the
    // third word and the height the fourth, hence the offsets 8 and 12; the flipped bits turn 2
    // into 16777218 and 3 into 1048579.
    const Damage damages[] = {
        {"count above the table's rows", countAt, 7},
        {"count of 300,000,000", countAt, 300000000},
        {"height with a flipped bit", sizeAt + 12, 2 | (1 << 24)},
        {"width with a flipped bit", sizeAt + 8, 3 | (1 << 20)},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        std::vector<uint8_t> damaged = bytes;
        std::memcpy(damaged.data() + d.at, &d.value, 4);
        // Count and runs are made to agree again, so a mismatch between them cannot be the reason
        // for the refusal. With a first id of 0 and a count of 7 the run end becomes -6, which
        // stands for the seven ids 0 to 6.
        if (d.at == countAt) {
            // The last run then reaches the damaged count.
            const int32_t end = -(ids[0] + d.value - 1);
            std::memcpy(damaged.data() + countAt + 8, &end, 4);
        }
        EXPECT_EQ(E_FAIL, load(damaged));
    }
}

TEST(FilterPersistence, AnEmptyFilterRoundTrips) {
    auto filter = NewFilter();
    filter->SetSelectCursorOrWhereClause(nullptr, BString(L"VALUE GT 2"));
    auto loaded = NewFilter();
    ASSERT_EQ(S_OK, Persist(loaded.Get())->Load(Saved(filter.Get()).Get()));
    EXPECT_EQ(L"VALUE GT 2", WhereOf(loaded.Get()));
    ComPtr<IRaster> raster;
    // Having no raster is a state that survives the round trip, not an error: the getter succeeds
    // and hands back null.
    EXPECT_EQ(S_OK, loaded->get_Raster(&raster));
    EXPECT_FALSE(raster);
}

TEST(FilterPersistence, StreamsThatChangeNothing) {
    auto filter = NewFilter();
    filter->SetSelectCursorOrWhereClause(nullptr, BString(L"VALUE GT 2"));

    // A document older than version 4 cannot hold the filter: nothing is written.
    dalk::tolvek::SetDocumentVersionForTests(3);
    ComPtr<IStream> old;
    ASSERT_EQ(S_OK, dalk::CreateMemoryStream(&old));
    // The result is held in a variable and checked after the version override has been put back.
    const HRESULT saved = Persist(filter.Get())->Save(old.Get(), TRUE);
    dalk::tolvek::SetDocumentVersionForTests(-1);
    EXPECT_EQ(E_FAIL, saved);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(S_OK, dalk::ReadAllStreamBytes(old.Get(), &bytes));
    EXPECT_TRUE(bytes.empty());
    ComPtr<IDocumentVersionSupport> versions;
    ASSERT_EQ(S_OK, filter->QueryInterface(uuidof<IDocumentVersionSupport>(), versions.AsVoid()));
    // Starts at -1, which is VARIANT_TRUE, so the 0 expected below proves that the call wrote its
    // answer.
    VARIANT_BOOL supported = -1;
    EXPECT_EQ(S_OK, versions->IsSupportedAtVersion(dalkMivolaVersion83, &supported));
    EXPECT_EQ(0, supported);
    EXPECT_EQ(S_OK, versions->IsSupportedAtVersion(dalkMivolaVersion90, &supported));
    EXPECT_EQ(VARIANT_TRUE, supported);

    // Streams the filter cannot read leave it as it was.
    auto stream = [](int16_t version, std::vector<int32_t> words, int32_t count) {
        // Writes the fields by hand in the order Load takes them, with null objects and zeros
        // wherever the tests need no content. Nothing in the stream says how many words follow the
        // count, so only the count tells a reader where the runs end. The clause differs from the
        // filter's own, which makes a load that took effect visible.
        ComPtr<IStream> s;
        EXPECT_EQ(S_OK, dalk::CreateMemoryStream(&s));
        YbStreamWrite(s.Get(), &version, sizeof version);
        YbStreamWrite(s.Get(), uint8_t(0));
        SaveObject(s.Get(), nullptr);
        YbStreamWrite(s.Get(), count);
        for (int32_t w : words) YbStreamWrite(s.Get(), w);
        SaveObject(s.Get(), nullptr);
        String(L"VALUE LT 1").Write(s.Get());
        SaveObject(s.Get(), nullptr);
        int16_t zero = 0;
        YbStreamWrite(s.Get(), &zero, sizeof zero);
        YbStreamWrite(s.Get(), &zero, sizeof zero);
        String().Write(s.Get());
        LARGE_INTEGER start{};
        s->Seek(start, STREAM_SEEK_SET, nullptr);
        return s;
    };
    struct Bad { const char* name; ComPtr<IStream> s; };
    // Version 1 is the one that loads at the end of this test, so 2 stands for a later one. In the
    // last row one id is given for a count of two, and the bytes of the next field lie where the
    // second word should be.
    const Bad bad[] = {
        {"later version", stream(2, {}, 0)},
        {"negative first word", stream(1, {-3}, 3)},
        {"run end below its start", stream(1, {5, -4}, 2)},
        {"more ids than the count", stream(1, {1, -900000000}, 3)},
        {"negative count", stream(1, {}, -1)},
        {"truncated", stream(1, {1}, 2)},
    };
    // One filter takes all the streams in turn, so the clause check also shows that no earlier
    // failure left a trace.
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_TRUE(FAILED(Persist(filter.Get())->Load(b.s.Get())));
        EXPECT_EQ(L"VALUE GT 2", WhereOf(filter.Get()));
    }
    // The same stream with sound runs loads.
    EXPECT_EQ(S_OK, Persist(filter.Get())->Load(stream(1, {1, -3}, 3).Get()));
    EXPECT_EQ(L"VALUE LT 1", WhereOf(filter.Get()));
}

}  // namespace
