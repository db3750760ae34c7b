// The search radius read from the radius object's texts, the semivariogram types and their
// legacy models both ways, and the numbered message of every krigeCC failure code.
#include "grid/kriging_call.h"
#include "grid/statement_traits.h"
#include "platform/host/message_channel.h"
#include "server/class_map.h"

#include <gtest/gtest.h>

namespace {

using dalk::analysis::KrigingRadius;
using dalk::analysis::ParseRadiusText;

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
    const int32_t expected[][2] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {5, 1}, {5, 2}};
    for (LONG type = 2; type <= 8; ++type) {
        int32_t model = 0, order = -1;
        ASSERT_TRUE(dalk::analysis::ModelOfType(type, model, order));
        EXPECT_EQ(expected[type - 2][0], model);
        EXPECT_EQ(expected[type - 2][1], order);
        EXPECT_EQ(type, dalk::analysis::TypeOfModel(model, order));
    }
    int32_t model = 0, order = 0;
    EXPECT_FALSE(dalk::analysis::ModelOfType(1, model, order));
    EXPECT_FALSE(dalk::analysis::ModelOfType(9, model, order));
    EXPECT_EQ(0, dalk::analysis::TypeOfModel(1, 1));
}

TEST(KrigingFailures, EveryCodeHasItsMessage) {
    struct Case {
        int32_t code;
        int32_t number;
        const wchar_t* argument;  // null: none
    };
    const Case cases[] = {{-1, 10050, nullptr},   {-2, 10211, L"pts.shp"}, {-3, 10029, L"out"},
                          {-4, 10244, nullptr},   {-5, 10005, nullptr},    {-6, 10241, nullptr},
                          {-7, 10079, nullptr},   {-8, 10296, L"out"},     {-9, 10123, L"pts.shp"},
                          {-10, 10098, L"pts.shp"}, {-11, 10324, L"pts.shp"}, {-99, 10017, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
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
    EXPECT_EQ(E_FAIL, dalk::analysis::PostKrigingFailure(-12, dalk::kClsidDalkGrid, L"p", L"o"));
    EXPECT_TRUE(dalk::host::TakeThreadMessages().empty());
}

}  // namespace
