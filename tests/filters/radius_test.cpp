// Search radius texts: each setter call against the text it leaves, and the refused calls
// that keep the previous text.
#include "tests/filters/remap_fixture.h"

#include "filters/raster_radius.h"

#include <functional>

namespace dalk::test {
namespace {

// The text comes from a second interface of the same object, so the raw pointer is wrapped first
// to be able to query for it.
std::wstring RadiusText(IRasterRadius* radius) {
    BString text;
    EXPECT_EQ(S_OK, As<IRasterRadiusPrivate>(ComPtr<IRasterRadius>(radius))->GetRadiusString(&text));
    return text.c_str();
}

TEST(Radius, CallsGiveTexts) {
    VariantHolder missing(vtMissing);
    struct Case {
        std::function<HRESULT(IRasterRadius*)> call;
        std::wstring text;
    };
    // A "#" stands for a value not given. A fixed distance of 0 or less drops the count as well,
    // so 0 with 12 gives "RADIUS, #, #", while a count of -2 beside a valid distance is kept. For
    // a variable radius only a distance of exactly 0 or a missing one becomes "#"; -1.5 stays.
    // Numbers are printed with 17 digits, so 0.1 shows its binary rounding.
    const std::vector<Case> cases = {
        {[](IRasterRadius*) { return S_OK; }, L"#, #, #"},
        {[&](IRasterRadius* r) { return r->SetFixed(250.5, missing); }, L"RADIUS, 250.5, #"},
        {[](IRasterRadius* r) { return r->SetFixed(0, VariantHolder(12)); }, L"RADIUS, #, #"},
        {[](IRasterRadius* r) { return r->SetFixed(-3, VariantHolder()); }, L"RADIUS, #, #"},
        {[](IRasterRadius* r) { return r->SetFixed(100, VariantHolder(12)); }, L"RADIUS, 100, 12"},
        {[](IRasterRadius* r) { return r->SetFixed(0.1, VariantHolder(L"7")); }, L"RADIUS, 0.10000000000000001, 7"},
        {[](IRasterRadius* r) { return r->SetFixed(5, VariantHolder(-2)); }, L"RADIUS, 5, -2"},
        {[](IRasterRadius* r) { return r->SetVariable(12, VariantHolder(0.0)); }, L"SAMPLE, 12, #"},
        {[&](IRasterRadius* r) { return r->SetVariable(12, missing); }, L"SAMPLE, 12, #"},
        {[](IRasterRadius* r) { return r->SetVariable(12, VariantHolder(300.0)); }, L"SAMPLE, 12, 300"},
        {[](IRasterRadius* r) { return r->SetVariable(0, VariantHolder(-1.5)); }, L"SAMPLE, 0, -1.5"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // A new object for each case keeps one text from leaking into the next.
        auto radius = MakeRemap<IRasterRadius>(kClsidRasterRadius);
        EXPECT_EQ(S_OK, cases[i].call(radius.Get())) << i;
        EXPECT_EQ(cases[i].text, RadiusText(radius.Get())) << i;
    }
}

TEST(Radius, UnreadableVariantsKeepThePreviousText) {
    auto radius = MakeRemap<IRasterRadius>(kClsidRasterRadius);
    ASSERT_EQ(S_OK, radius->SetFixed(100, VariantHolder(12)));
    // The distance of 50 is readable but must not be stored either: a call takes effect as a whole
    // or not at all.
    EXPECT_EQ(E_FAIL, radius->SetFixed(50, VariantHolder(L"many")));
    EXPECT_EQ(E_FAIL, radius->SetVariable(5, VariantHolder(L"far")));
    EXPECT_EQ(L"RADIUS, 100, 12", RadiusText(radius.Get()));
    EXPECT_EQ(E_POINTER, As<IRasterRadiusPrivate>(radius)->GetRadiusString(nullptr));
}

}  // namespace
}  // namespace dalk::test
