#include "callbacks/vu_callback_manager.h"

#include "platform/tolvek/bstring.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct Message {
    LONG kind = -1, code = -1;
    std::wstring text1, text2;
};

Message Pending(IVUCallbackManager* manager) {
    Message m;
    BString t1, t2;
    EXPECT_EQ(S_OK, manager->GetMessage(&m.kind, &m.code, &t1, &t2));
    m.text1 = t1.c_str();
    m.text2 = t2.c_str();
    return m;
}

template <class Fn> void OnFreshThread(Fn fn) {
    std::thread worker(fn);
    worker.join();
}

}  // namespace

TEST(VUCallbackManager, PendingMessageRoundTripAndReset) {
    OnFreshThread([] {
        ComPtr<IVUCallbackManager> manager = dalk::ThreadCallbackManager();
        ASSERT_TRUE(manager);
        Message fresh = Pending(manager.Get());
        EXPECT_EQ(101, fresh.kind);
        EXPECT_EQ(0, fresh.code);
        EXPECT_EQ(L"", fresh.text1);
        EXPECT_EQ(L"", fresh.text2);

        BString a(L"first"), b(L"second");
        EXPECT_EQ(S_OK, manager->SetMessage(50, 10663, a, b));
        // Another creation on the same thread meets the same pending message.
        Message set = Pending(dalk::ThreadCallbackManager().Get());
        EXPECT_EQ(50, set.kind);
        EXPECT_EQ(10663, set.code);
        EXPECT_EQ(L"first", set.text1);
        EXPECT_EQ(L"second", set.text2);

        EXPECT_EQ(S_OK, manager->Reset());
        Message reset = Pending(manager.Get());
        EXPECT_EQ(101, reset.kind);
        EXPECT_EQ(0, reset.code);
        EXPECT_EQ(L"", reset.text1);
    });
}

TEST(VUCallbackManager, InstanceIsPerThreadAndLeavesWhenUnheld) {
    OnFreshThread([] {
        BString text(L"kept");
        {
            ComPtr<IVUCallbackManager> manager = dalk::ThreadCallbackManager();
            manager->SetMessage(100, 10820, text, nullptr);
            OnFreshThread([] { EXPECT_EQ(101, Pending(dalk::ThreadCallbackManager().Get()).kind); });
            EXPECT_EQ(100, Pending(manager.Get()).kind);
        }
        // Nobody held it: the next request builds a fresh instance.
        EXPECT_EQ(101, Pending(dalk::ThreadCallbackManager().Get()).kind);
    });
}

TEST(VUCallbackManager, ToolNameAndEnvironment) {
    OnFreshThread([] {
        ComPtr<IVUCallbackManager> manager = dalk::ThreadCallbackManager();
        BString tool(L"Reclassify");
        manager->put_ToolName(tool);
        BString back;
        EXPECT_EQ(S_OK, manager->get_ToolName(&back));
        EXPECT_EQ(std::wstring(L"Reclassify"), back.c_str());
        EXPECT_EQ(E_POINTER, manager->get_ToolName(nullptr));

        ComPtr<IRasterAnalysisEnvironment> environment;
        ASSERT_EQ(S_OK, manager->GetAnalysisEnvironment(&environment));
        ASSERT_TRUE(environment);
        VARIANT size;
        size.vt = VT_R8;
        size.dblVal = 30.0;
        ASSERT_EQ(S_OK, environment->SetCellSize(3, &size, nullptr));
        LONG kind = 0;
        double cell = 0;
        environment->GetCellSize(&kind, &cell, nullptr);
        EXPECT_EQ(30.0, cell);
        // A held instance's reset clears the tool name and the environments.
        manager->Reset();
        environment->GetCellSize(&kind, &cell, nullptr);
        EXPECT_EQ(0.0, cell);
        EXPECT_EQ(S_OK, manager->get_ToolName(&back));
        EXPECT_EQ(nullptr, back.Get());
    });
}
