/*
 * Checks two pieces of per-thread COM state: the pending error object and the apartment's
 * initialisation count. An error object is set on a thread, then fetched, which hands the
 * reference to the caller and empties the slot. The apartment test works on a thread of its own,
 * so it starts from a count of zero and leaves the main thread alone. Helper threads are joined
 * before their results are used.
 */
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/errorinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// GetDescription hands over a string that the caller must free, so the text is copied before the
// free; a null string becomes an empty one.
std::wstring Description(IErrorInfo* info) {
    BSTR text = nullptr;
    EXPECT_EQ(info->GetDescription(&text), S_OK);
    std::wstring result = text ? text : L"";
    SysFreeString(text);
    return result;
}

TEST(ErrorInfo, IsPerThreadAndTakenOnce) {
    const GUID source = dalk::ParseGuid("{1CF2B120-547D-101B-8E65-08002B2BD119}");
    ASSERT_EQ(dalk::com::SetErrorInfoText(source, L"Zonal", L"Cell size is missing"), S_OK);

    bool otherThreadSawNone = false;
    std::thread other([&] {
        IErrorInfo* info = nullptr;
        // The main thread's error is pending while this runs, so finding nothing here proves that
        // the slot is not shared.
        otherThreadSawNone = GetErrorInfo(0, &info) == S_FALSE && info == nullptr;
    });
    other.join();
    EXPECT_TRUE(otherThreadSawNone);

    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(Description(info), L"Cell size is missing");
    GUID guid{};
    info->GetGUID(&guid);
    EXPECT_EQ(guid, source);
    info->Release();
    // The first fetch took the error out, so a second one finds nothing.
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);

    // Clearing with a null object.
    dalk::com::SetErrorInfoText(source, L"Zonal", L"again");
    EXPECT_TRUE(dalk::com::HasErrorInfo());
    EXPECT_EQ(SetErrorInfo(0, nullptr), S_OK);
    EXPECT_FALSE(dalk::com::HasErrorInfo());
}

TEST(ErrorInfo, CreatedObjectAnswersBothInterfaces) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(L"text"));
    create->SetHelpContext(42);
    IErrorInfo* info = nullptr;
    // The writing and reading interfaces belong to one object: what was set through create is read
    // back through info.
    ASSERT_EQ(create->QueryInterface(uuidof<IErrorInfo>(), reinterpret_cast<void**>(&info)), S_OK);
    DWORD context = 0;
    info->GetHelpContext(&context);
    EXPECT_EQ(context, 42u);
    EXPECT_EQ(Description(info), L"text");
    ISupportErrorInfo* unrelated = nullptr;
    EXPECT_EQ(info->QueryInterface(uuidof<ISupportErrorInfo>(), reinterpret_cast<void**>(&unrelated)), E_NOINTERFACE);
    EXPECT_EQ(unrelated, nullptr);
    ASSERT_EQ(SetErrorInfo(0, info), S_OK);
    info->Release();
    create->Release();
    // The thread still holds its own reference.
    IErrorInfo* again = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &again), S_OK);
    EXPECT_EQ(Description(again), L"text");
    again->Release();
}

TEST(Apartment, CountsPerThreadAndRefusesAModeChange) {
    std::thread worker([] {
        // The steps build on each other, so their order matters: hr and count are what is expected
        // after that call. The refused mode change leaves the count at 2, and the extra flag in
        // the last step does not count as another mode.
        struct Step {
            DWORD mode;
            HRESULT hr;
            int count;
        } steps[] = {
            {COINIT_APARTMENTTHREADED, S_OK, 1},
            {COINIT_APARTMENTTHREADED, S_FALSE, 2},
            {COINIT_MULTITHREADED, RPC_E_CHANGED_MODE, 2},
            {COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, S_FALSE, 3},
        };
        for (const auto& step : steps) {
            EXPECT_EQ(CoInitializeEx(nullptr, step.mode), step.hr);
            EXPECT_EQ(dalk::com::ApartmentInitCount(), step.count);
        }
        EXPECT_EQ(dalk::com::ApartmentMode(), static_cast<int>(COINIT_APARTMENTTHREADED));
        std::thread nested([] { EXPECT_EQ(dalk::com::ApartmentInitCount(), 0); });
        nested.join();
        // Three of the four calls succeeded, S_FALSE included, so three uninitialise calls bring
        // the count through 2 and 1 to 0.
        for (int left = 2; left >= 0; --left) {
            CoUninitialize();
            EXPECT_EQ(dalk::com::ApartmentInitCount(), left);
        }
        CoUninitialize();  // unbalanced: ignored
        EXPECT_EQ(dalk::com::ApartmentInitCount(), 0);
        EXPECT_EQ(dalk::com::ApartmentMode(), -1);
        // Once fully uninitialised, another mode is allowed.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    });
    worker.join();
}

}  // namespace
