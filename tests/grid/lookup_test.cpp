// The grid's lookup of a VAT field on real files: a text field numbers its distinct texts in
// VAT order and writes them into the output's VAT; a numeric field is the engine's own item
// operand. The cells and the labels are checked against the VAT read here.
#include "band/vu_band.h"
#include "engine/vu_symbol_util.h"
#include "grid/dalk_grid.h"
#include "filters/remap_interfaces.h"
#include "grid/remap_ops.h"
#include "grid/engine_state.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/symbol_object.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/grid/twin_setup.h"
#include "tests/support/feature_files.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gtest/gtest.h>

#include <gdal.h>
#include <ogr_api.h>

#include <filesystem>
#include <map>
#include <optional>

namespace {

std::wstring W(const std::string& s) { return dalk::Utf8ToWide(s); }

// A folder with a 3 by 3 raster, its VAT, and an environment whose output workspace is that same
// folder. Results of Evaluate therefore land next to the input, where the tests can look for
// leftovers.
struct LookupFiles {
    LookupFiles() {
        dalk::test::StartLibrary();
        folder = dalk::test::TempFolder();
        // The VAT's COUNT items follow from these cells: 1 and 2 occur three times, 3 twice and 4
        // once. Changing a cell means changing the counts below.
        cells = {1, 2, 3, 3, 2, 1, 4, 1, 2};
        dalk::test::MakeGeoTiff(folder + "/z.tif", PT_LONG, 3, 3, cells, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 30));
        std::string reason;
        // VALUE, COUNT, a text item and a number item, as a VAT holds them.
        EXPECT_TRUE(dalk::test::WriteFeatureFile(
            folder + "/z.tif.vat.shp", wkbNone,
            {{"VALUE", OFTInteger}, {"COUNT", OFTInteger}, {"COVER", OFTString}, {"RATE", OFTInteger}},
            {{"", {"1", "3", "forest", "10"}}, {"", {"2", "3", "water", "20"}}, {"", {"3", "2", "forest", "30"}},
             {"", {"4", "1", "", "40"}}},
            0, &reason))
            << reason;
        EXPECT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
        environment = dalk::host::CreateEnvironment();
        environment->putref_OutWorkspace(workspace.Get());
    }
    // A bound grid stands for z.tif and serves as input; an unbound one is the target that records
    // an operation. Both get the shared environment, which decides where the output goes.
    ComPtr<IGrid> Grid(bool bound) {
        ComPtr<IGrid> grid;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
        EXPECT_EQ(S_OK, grid->putref_Environment(environment.Get()));
        if (bound) {
            EXPECT_EQ(S_OK, grid->BindPath(BString(W(folder + "/z.tif").c_str()).Get(), VARIANT_FALSE, nullptr));
        }
        return grid;
    }
    // Fetches the field object from the VAT file itself, so it has to be called while that file
    // exists. An unknown name leaves index at -1, and the get_Field check then reports it.
    ComPtr<IField> Field(const wchar_t* name) {
        ComPtr<ITable> vat;
        // The table was written under a .shp name with no geometry; GDAL's shapefile driver then
        // creates just the .dbf, which is the file opened here.
        EXPECT_EQ(S_OK, dalk::host::table::OpenTableFile(folder + "/z.tif.vat.dbf", &vat));
        LONG index = -1;
        vat->FindField(BString(name).Get(), &index);
        ComPtr<IFields> fields;
        ComPtr<IField> field;
        vat->get_Fields(&fields);
        EXPECT_EQ(S_OK, fields->get_Field(index, &field));
        return field;
    }
    std::string folder;
    std::vector<double> cells;
    ComPtr<IWorkspace> workspace;
    ComPtr<IRasterAnalysisEnvironment> environment;
};

// Returns the grid's expression text, with null read as empty. Before Evaluate the text describes
// the pending operand; after a successful one it is the output's path, which the tests use to open
// the result.
std::wstring Text(IGrid* grid) {
    BSTR text = nullptr;
    grid->get_ExpressionText(&text);
    std::wstring result = text ? text : L"";
    SysFreeString(text);
    return result;
}

TEST(Lookup, TextFieldNumbersItsTextsAndLabelsTheOutputVat) {
    LookupFiles f;
    ComPtr<IGrid> input = f.Grid(true), grid = f.Grid(false);
    ComPtr<IField> cover = f.Field(L"COVER");
    ASSERT_EQ(S_OK, grid->Lookup(input.Get(), cover.Get()));
    VARIANT_BOOL has = VARIANT_FALSE;
    EXPECT_EQ(S_OK, grid->get_HasLookupTable(&has));
    // Lookup on a text field only records the table. The grid stays open, and the numbering is
    // carried out by Evaluate, after which the flag is expected to be off again.
    EXPECT_EQ(VARIANT_TRUE, has);
    LONG state = 0;
    grid->get_State(&state);
    EXPECT_EQ(dalk::operand::kStateOpen, state);
    // On failure the last thread message is added to the output, as the HRESULT alone would not
    // tell which step refused.
    ASSERT_EQ(S_OK, grid->Evaluate()) << (dalk::host::ThreadMessages().empty()
                                              ? std::string()
                                              : String(dalk::host::ThreadMessages().back().text).ToUtf8());
    EXPECT_EQ(S_OK, grid->get_HasLookupTable(&has));
    EXPECT_EQ(VARIANT_FALSE, has);
    // Codes in VAT order of first appearance: forest 1, water 2, the empty text 3.
    const std::map<double, double> codeOf = {{1, 1}, {2, 2}, {3, 1}, {4, 3}};
    // Keyed by output code and not by VAT value: values 1 and 3 are both forest and share code 1,
    // so four VAT rows become three.
    const std::map<double, std::wstring> labelOf = {{1, L"forest"}, {2, L"water"}, {3, L""}};
    const std::string output = dalk::WideToUtf8(Text(grid.Get()));
    ComPtr<IRasterDataset> result;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(output, &result));
    const dalk::test::Cells cells = dalk::test::GdalBand(result.Get());
    for (size_t i = 0; i < f.cells.size(); ++i) {
        // The empty text gets a code like any other, so the cell with value 4 must be valid and
        // hold 3, not NoData.
        ASSERT_TRUE(cells.valid[i]) << i;
        EXPECT_EQ(codeOf.at(f.cells[i]), cells.values[i]) << i;
    }
    ComPtr<ITable> vat;
    ASSERT_EQ(S_OK, dalk::host::table::OpenTableFile(output + ".vat.dbf", &vat));
    LONG valueIndex = -1, labelIndex = -1;
    vat->FindField(BString(L"VALUE").Get(), &valueIndex);
    vat->FindField(BString(L"COVER").Get(), &labelIndex);
    LONG countIndex = -1;
    vat->FindField(BString(L"COUNT").Get(), &countIndex);
    // Checked before the next line, as two missing fields would otherwise be compared through
    // their -1 indices.
    ASSERT_GE(countIndex, 0);
    EXPECT_EQ(countIndex + 1, labelIndex);  // the item goes after COUNT
    ComPtr<ICursor> cursor;
    ASSERT_EQ(S_OK, vat->Search(nullptr, VARIANT_TRUE, &cursor));
    size_t rows = 0;
    // Ends on a result other than S_OK or on a null row. Reset releases each row before the next
    // one is fetched.
    for (ComPtr<IRow> row; cursor->NextRow(&row) == S_OK && row; row.Reset()) {
        dalk::VariantHolder value, label;
        row->get_Value(valueIndex, value.Address());
        row->get_Value(labelIndex, label.Address());
        double v = 0;
        std::wstring text;
        value.ToDouble(&v);
        // A null label leaves text empty, so an empty text passes whether the table stores it as
        // null or as an empty string.
        if (label.vt != VT_NULL) label.ToString(&text);
        // A value outside the three codes makes at() throw, which fails the test too.
        EXPECT_EQ(labelOf.at(v), text) << v;
        ++rows;
    }
    EXPECT_EQ(3u, rows);
    // rfind with position 0 returns 0 only if the name begins with "remap". Evaluate may work
    // through such files but must not leave one in the output folder.
    for (const auto& entry : std::filesystem::directory_iterator(f.folder))
        EXPECT_NE(0u, entry.path().filename().string().rfind("remap", 0)) << entry.path();
    // The labels also stay in the thread's remap state after Evaluate, indexed by code, so entry 1
    // is forest. A later conversion to features reads and empties them, as the conversion test
    // below shows.
    EXPECT_EQ(L"forest", dalk::analysis::ThreadRemapState().lookupLabels.at(1));
}

TEST(Lookup, NumberFieldIsTheItemOperandAndMissingThingsAreNumberedMessages) {
    LookupFiles f;
    ComPtr<IGrid> input = f.Grid(true), grid = f.Grid(false);
    ComPtr<IField> rate = f.Field(L"RATE");
    ASSERT_EQ(S_OK, grid->Lookup(input.Get(), rate.Get()));
    EXPECT_EQ(W(f.folder + "/z.tif") + L".RATE", Text(grid.Get()));
    // Starts as true so that the expected false has to be written by the call.
    VARIANT_BOOL has = VARIANT_TRUE;
    grid->get_HasLookupTable(&has);
    EXPECT_EQ(VARIANT_FALSE, has);
    ASSERT_EQ(S_OK, grid->Evaluate());
    ComPtr<IRasterDataset> result;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(dalk::WideToUtf8(Text(grid.Get())), &result));
    const dalk::test::Cells cells = dalk::test::GdalBand(result.Get());
    // RATE is ten times VALUE in the VAT, so a cell of 3 becomes 30.
    for (size_t i = 0; i < f.cells.size(); ++i) EXPECT_EQ(f.cells[i] * 10, cells.values[i]) << i;
    // A text field of a grid without a VAT: 10216, and the lookup stays recorded.
    ComPtr<IField> cover = f.Field(L"COVER");
    // Removed only after the field object has been fetched, since Field opens this very file.
    // Lookup still sees a text field, but there is no table left to number.
    std::filesystem::remove(f.folder + "/z.tif.vat.dbf");
    ComPtr<IGrid> other = f.Grid(false);
    // Recording succeeds without the VAT; the missing table comes to light in Evaluate.
    ASSERT_EQ(S_OK, other->Lookup(input.Get(), cover.Get()));
    // The check below looks at the last message, so older ones are cleared to make sure that it
    // comes from this Evaluate.
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(dalk::analysis::kStateMessageResult, other->Evaluate());
    ASSERT_FALSE(dalk::host::ThreadMessages().empty());
    EXPECT_EQ(10216, dalk::host::ThreadMessages().back().number);
    other->get_HasLookupTable(&has);
    EXPECT_EQ(VARIANT_TRUE, has);
}

// Raster to features of a text Lookup: the features carry the Lookup's labels in a field
// named like the looked-up field, the last one; the thread's labels are empty afterwards, also
// after a conversion that yields no feature.
TEST(Lookup, ConvertedFeaturesCarryTheLookupsLabelsAndTheLabelsAreEmptiedAfter) {
    LookupFiles f;
    ComPtr<IGrid> input = f.Grid(true), lookup = f.Grid(false), convert = f.Grid(false);
    ComPtr<IField> cover = f.Field(L"COVER");
    // The lookup is not evaluated here. It goes into RasterToFeatures while still pending, so the
    // conversion itself has to bring about the numbering and the labels.
    ASSERT_EQ(S_OK, lookup->Lookup(input.Get(), cover.Get()));
    const std::string shapes = f.folder + "/l.shp";
    ASSERT_EQ(S_OK, convert->put_OutputName(BString(W(shapes).c_str()).Get()));
    // The output has to be polygons, because the comparison below sums their areas.
    ASSERT_EQ(S_OK, convert->put_OutputGeometryType(4));
    ComPtr<IFeatureClass> features;
    ASSERT_EQ(S_OK, convert->RasterToFeatures(lookup.Get(), VARIANT_FALSE, VARIANT_FALSE, 0.0, &features));
    ASSERT_TRUE(features);
    // Releases the feature class before GDAL opens the same file, and empties the variable for the
    // check on the failing conversion at the end.
    features.Reset();
    EXPECT_TRUE(dalk::analysis::ThreadRemapState().lookupLabels.empty());
    // The labels and areas by the VAT read here: a cell of class v is labelled cover[v].
    const std::map<double, std::string> coverOf = {{1, "forest"}, {2, "water"}, {3, "forest"}, {4, ""}};
    std::map<std::string, double> expectedArea, area;
    // A cell is 10 by 10, so it adds 100. Values 1 and 3 fall together: forest gets 5 cells or
    // 500, water 300 and the empty text 100.
    for (double v : f.cells) expectedArea[coverOf.at(v)] += 100;
    // The file is read with OGR directly, so the check does not depend on the host's own table
    // code.
    GDALDatasetH written = GDALOpenEx(shapes.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    ASSERT_TRUE(written);
    OGRLayerH layer = GDALDatasetGetLayer(written, 0);
    OGRFeatureDefnH definition = OGR_L_GetLayerDefn(layer);
    const int label = OGR_FD_GetFieldIndex(definition, "COVER");
    EXPECT_EQ(OGR_FD_GetFieldCount(definition) - 1, label);
    OGRFeatureH feature;
    while ((feature = OGR_L_GetNextFeature(layer)) != nullptr) {
        // Areas are summed by label, as one label can come out as several polygons: its cells do
        // not all touch. The text pointer belongs to the feature, but the map copies it into its
        // key before the feature is destroyed.
        area[OGR_F_GetFieldAsString(feature, label)] += OGR_G_Area(OGR_F_GetGeometryRef(feature));
        OGR_F_Destroy(feature);
    }
    GDALClose(written);
    // Exact comparison works because the corners lie on multiples of 10. Comparing whole maps also
    // catches a label that should not be there.
    EXPECT_EQ(expectedArea, area);

    // No feature: 10151, and labels left by an earlier remap are gone.
    std::vector<double> none(9, 0);
    // The mask of nine zeros makes the whole raster NoData, so there is nothing to turn into a
    // feature.
    dalk::test::MakeGeoTiff(f.folder + "/n.tif", PT_LONG, 3, 3, none, std::vector<uint8_t>(9, 0),
                            dalk::test::RasterOptions().Cell(10).Origin(0, 30));
    ComPtr<IGrid> empty = f.Grid(false), again = f.Grid(false);
    ASSERT_EQ(S_OK, empty->BindPath(BString(W(f.folder + "/n.tif").c_str()).Get(), VARIANT_FALSE, nullptr));
    ASSERT_EQ(S_OK, again->put_OutputName(BString(W(f.folder + "/e.shp").c_str()).Get()));
    // Planted by hand to stand for an earlier remap on this thread. The conversion has to clear
    // them although it fails.
    dalk::analysis::ThreadRemapState().lookupLabels = {L"", L"left over"};
    // The cast is needed because the literal is unsigned, while HRESULT is a signed type.
    EXPECT_EQ(static_cast<HRESULT>(0x80041098), again->RasterToFeatures(empty.Get(), VARIANT_FALSE, VARIANT_FALSE, 0.0, &features));
    EXPECT_FALSE(features);
    EXPECT_TRUE(dalk::analysis::ThreadRemapState().lookupLabels.empty());
}

}  // namespace

namespace {

// The band records a lookup as the grid does, but runs no table remap: a text field leaves it
// unevaluable, a number field is the symbol's item operand.
TEST(Lookup, BandRecordsTheLookupOfItsSymbol) {
    LookupFiles f;
    dalk::gridtest::BandSymbols symbols;
    std::wstring symbolName;
    ComPtr<IVUSymbol> symbol = symbols.Enter(f.folder + "/z.tif", &symbolName);
    ASSERT_TRUE(symbol);
    // A new band for each field, so what the text lookup recorded cannot affect the number case.
    // Both may use b.tif: the text case fails in Evaluate and the number case is never evaluated.
    for (const wchar_t* field : {L"COVER", L"RATE"}) {
        ComPtr<IVUBand> band = symbols.Output(f.workspace.Get(), L"b.tif");
        ASSERT_TRUE(band);
        // The refused call comes first on the same band, which shows that a null symbol does not
        // keep the following Lookup from being recorded.
        EXPECT_EQ(E_POINTER, band->Lookup(nullptr, f.Field(field).Get()));
        ASSERT_EQ(S_OK, band->Lookup(symbol.Get(), f.Field(field).Get()));
        LONG state = 0;
        band->get_State(&state);
        EXPECT_EQ(dalk::operand::kStateOpen, state);
        VARIANT_BOOL has = VARIANT_FALSE;
        band->get_HasLookupTable(&has);
        if (std::wstring(field) == L"COVER") {
            EXPECT_EQ(VARIANT_TRUE, has);
            ComPtr<IUnknown> table;
            EXPECT_EQ(S_OK, band->get_LookupTable(&table));
            EXPECT_TRUE(table);
            // Cleared because the test expects silence: the band refuses with a bare E_FAIL, where
            // the grid without a VAT posts 10216.
            dalk::host::ClearThreadMessages();
            EXPECT_EQ(E_FAIL, band->Evaluate());
            EXPECT_TRUE(dalk::host::ThreadMessages().empty());
        } else {
            EXPECT_EQ(VARIANT_FALSE, has);
            BSTR text = nullptr;
            band->get_ExpressionText(&text);
            EXPECT_EQ(symbolName + L".RATE", std::wstring(text ? text : L""));
            SysFreeString(text);
        }
    }
}

// A word counts only if it fills a whole entry between slashes, ignoring case and the blanks
// around it. A blank is no separator, so "oak pine" does not contain pine. In "pineapple/pine" and
// "oaks/oak" the first hit is only part of an entry, and the search has to go on to the next one.
TEST(Lookup, WordsOfASlashList) {
    const struct {
        const wchar_t* text;
        const wchar_t* word;
        bool contained;
    } cases[] = {
        {L"oak/pine", L"PINE", true},   {L" oak / pine ", L"pine", true}, {L"pineapple/oak", L"pine", false},
        {L"pineapple/pine", L"pine", true}, {L"oak pine", L"pine", false}, {L"", L"oak", false},
        {L"oak", L"oak", true},         {L"oaks/oak", L"oak", true},      {L"a/oakx", L"oak", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.contained, dalk::analysis::ContainsWordNoCase(c.text, c.word)) << c.text;
}

// A lookup under a nested string remap: each VAT value takes its text's output, the texts of
// one output share a label joined with "/", unmapped texts keep their value or become NoData.
TEST(Lookup, NestedStringRemapFollowsItsOutputsAndJoinsLabels) {
    LookupFiles f;
    // Value 9 differs from the remap's outputs 5 and 7, so a cell that kept its value can be told
    // from one that was mapped.
    const std::vector<double> cells = {1, 2, 3, 4, 9, 1, 2, 3, 9};
    dalk::test::MakeGeoTiff(f.folder + "/t.tif", PT_LONG, 3, 3, cells, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 30));
    // Value 4 spells Pine with a capital. It must follow the pine mapping to 5 and must not add a
    // second entry to the label, which stays "oak/pine".
    const std::map<int, std::wstring> names = {{1, L"oak"}, {2, L"pine"}, {3, L"fir"}, {4, L"Pine"}, {9, L"ash"}};
    std::vector<dalk::test::FeatureRow> rows;
    for (const auto& [v, n] : names) rows.push_back({"", {std::to_string(v), "1", dalk::WideToUtf8(n)}});
    ASSERT_TRUE(dalk::test::WriteFeatureFile(f.folder + "/t.tif.vat.shp", wkbNone,
                                             {{"VALUE", OFTInteger}, {"COUNT", OFTInteger}, {"TREE", OFTString}}, rows, 0));
    // In out an empty optional stands for NoData. The labels are keyed by output value, and an
    // output that no cell takes has no entry.
    struct Case {
        const char* name;
        bool missingToNoData, firToNoData;
        std::map<int, std::optional<double>> out;       // VAT value -> cell
        std::map<double, std::wstring> labels;          // output value -> label
    };
    // Ash is not in the remap: value 9 stays 9 with its own label in the first case and becomes
    // NoData without a VAT row in the other two. Fir is always in the remap, as 7 or, in the last
    // case, as NoData.
    const std::vector<Case> cases = {
        {"unmapped kept", false, false, {{1, 5}, {2, 5}, {3, 7}, {4, 5}, {9, 9}},
         {{5, L"oak/pine"}, {7, L"fir"}, {9, L"ash"}}},
        {"unmapped to NoData", true, false, {{1, 5}, {2, 5}, {3, 7}, {4, 5}, {9, std::nullopt}},
         {{5, L"oak/pine"}, {7, L"fir"}}},
        {"a text to NoData", true, true, {{1, 5}, {2, 5}, {3, std::nullopt}, {4, 5}, {9, std::nullopt}},
         {{5, L"oak/pine"}}},
    };
    for (const Case& c : cases) {
        ComPtr<IStringRemap> remap;
        ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidStringRemap, nullptr, 23, uuidof<IStringRemap>(), remap.AsVoid()));
        remap->AddValue(BString(L"oak").Get(), 5);
        remap->AddValue(BString(L"pine").Get(), 5);
        // An explicit mapping to NoData, separate from missingToNoData, which is about texts the
        // remap does not mention.
        if (c.firToNoData) remap->MapToNoData(BString(L"fir").Get());
        else remap->AddValue(BString(L"fir").Get(), 7);
        // Left unbound because Grid(true) would bind z.tif; this test reads t.tif.
        ComPtr<IGrid> input = f.Grid(false), grid = f.Grid(false);
        ASSERT_EQ(S_OK, input->BindPath(BString(W(f.folder + "/t.tif").c_str()).Get(), VARIANT_FALSE, nullptr));
        ComPtr<ITable> vat;
        ASSERT_EQ(S_OK, dalk::host::table::OpenTableFile(f.folder + "/t.tif.vat.dbf", &vat));
        LONG index = -1;
        vat->FindField(BString(L"TREE").Get(), &index);
        ComPtr<IFields> fields;
        ComPtr<IField> tree;
        vat->get_Fields(&fields);
        ASSERT_EQ(S_OK, fields->get_Field(index, &tree));
        {
            // The scope puts the remap in force for the lookup, and it has to cover Evaluate as
            // well, where the cells and labels are made. It ends with this block, so the
            // descriptor route further down gets its remap solely from its own arguments.
            dalk::analysis::NestedRemapScope scope(remap.Get(), c.missingToNoData);
            ASSERT_EQ(S_OK, grid->Lookup(input.Get(), tree.Get()));
            ASSERT_EQ(S_OK, grid->Evaluate()) << c.name << ": "
                                              << (dalk::host::ThreadMessages().empty()
                                                      ? std::string()
                                                      : String(dalk::host::ThreadMessages().back().text).ToUtf8());
        }
        const std::string output = dalk::WideToUtf8(Text(grid.Get()));
        ComPtr<IRasterDataset> result;
        ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(output, &result));
        const dalk::test::Cells got = dalk::test::GdalBand(result.Get());
        for (size_t i = 0; i < cells.size(); ++i) {
            // Fetches the expected cell by its VAT value; for value 3 in the last case this is an
            // empty optional, and the cell must then be invalid.
            const auto want = c.out.at(int(cells[i]));
            ASSERT_EQ(want.has_value(), got.valid[i] != 0) << c.name << " cell " << i;
            if (want) {
                EXPECT_EQ(*want, got.values[i]) << c.name << " cell " << i;
            }
        }
        ComPtr<ITable> out;
        ASSERT_EQ(S_OK, dalk::host::table::OpenTableFile(output + ".vat.dbf", &out));
        LONG valueIndex = -1, labelIndex = -1;
        out->FindField(BString(L"VALUE").Get(), &valueIndex);
        out->FindField(BString(L"TREE").Get(), &labelIndex);
        ASSERT_GE(labelIndex, 0) << c.name;
        ComPtr<ICursor> cursor;
        ASSERT_EQ(S_OK, out->Search(nullptr, VARIANT_TRUE, &cursor));
        std::map<double, std::wstring> labels;
        for (ComPtr<IRow> row; cursor->NextRow(&row) == S_OK && row; row.Reset()) {
            dalk::VariantHolder value, label;
            row->get_Value(valueIndex, value.Address());
            row->get_Value(labelIndex, label.Address());
            double v = 0;
            value.ToDouble(&v);
            // The entry is created only for a label that is not null, so a row without one shows
            // up as a missing key in the comparison.
            if (label.vt != VT_NULL) label.ToString(&labels[v]);
        }
        // Compares the whole map, so a row left for a value that became NoData fails as well as a
        // wrong text.
        EXPECT_EQ(c.labels, labels) << c.name;
        // A client's route: a descriptor of the text item reclassified by the remap.
        ComPtr<IRasterDescriptor> descriptor;
        ComPtr<IRasterDataset> dataset;
        ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(f.folder + "/t.tif", &dataset));
        ASSERT_EQ(S_OK, dalk::host::table::CreateRasterDescriptor(dalk::host::DefaultRaster(dataset.Get()).Get(), L"TREE",
                                                                  nullptr, nullptr, &descriptor));
        ComPtr<IGeoDataset> reclassified;
        ComPtr<IGrid> client = f.Grid(false);
        // The flag has the opposite sense of missingToNoData: VARIANT_TRUE keeps the values of
        // unmapped texts.
        ASSERT_EQ(S_OK, client->ReclassByDescriptor(descriptor.Get(), remap.Get(),
                                                    c.missingToNoData ? VARIANT_FALSE : VARIANT_TRUE, &reclassified))
            << c.name;
        // The result is itself a grid, so its expression text leads to the file it was written to.
        ComPtr<IGrid> made;
        ASSERT_EQ(S_OK, QueryTo(reclassified.Get(), &made));
        ComPtr<IRasterDataset> second;
        ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(dalk::WideToUtf8(Text(made.Get())), &second));
        const dalk::test::Cells again = dalk::test::GdalBand(second.Get());
        EXPECT_EQ(got.values, again.values) << c.name;
        EXPECT_EQ(got.valid, again.valid) << c.name;
        // The descriptor route must not leave its remap in force, or the next lookup would pick it
        // up.
        EXPECT_FALSE(dalk::analysis::NestedRemap());
    }
}

}  // namespace
