/*
 * Checks how a raster function sets up its GPU program, with a scripted backend in place of a real
 * device. A test fills in the fixture's Script, runs initGPUVariables, then compares the result,
 * the pending message and whether a program and a context are held. The backend and the contexts
 * it creates refer to that same Script: they read from it what to answer or where to throw, and
 * count their calls in it. The backend, program cache, registry value and environment variable
 * outlive a single function object, so they are reset around each test.
 */
#include "filters/gpu_raster_function.h"

#include "callbacks/vu_callback_manager.h"
#include "platform/com/bstr.h"
#include "platform/host/message_channel.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "platform/win/registry.h"
#include "server/class_map.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

constexpr GUID kProgramA = dalk::ParseGuid("{0B7C4D10-1111-4A2B-9C3D-000000000001}");
constexpr GUID kProgramB = dalk::ParseGuid("{0B7C4D10-1111-4A2B-9C3D-000000000002}");

// Where the scripted device side throws.
enum class ThrowAt { Nowhere, Capability, Context, Build, Configure };

// The defaults describe a device on which everything works, so a test sets only what should go
// wrong. Assigning a new Script resets the counters as well, and the backend's reference stays
// good because the object itself is the same.
struct Script {
    int capability = 3;
    ThrowAt throwAt = ThrowAt::Nowhere;
    bool moduleLoaded = true;
    bool buildGivesProgram = true;
    int capabilityQueries = 0;
    int moduleSearches = 0;
    int builds = 0;
    int configurations = 0;
    int lastConfiguration = 0;
};

// The three parts can be told apart in the message: the first becomes text 1, while the number and
// the last part are joined in text 2.
[[noreturn]] void Throw() { throw Vu::GPU::GpuException(L"device lost", 719, L"launch failed"); }

class ScriptedContext final : public Vu::GPU::IContext {
public:
    explicit ScriptedContext(Script& s) : m_s(s) {}
    std::shared_ptr<Vu::GPU::IProgram> BuildProgramFromModule(HMODULE module, int32_t, uint32_t, bool) override {
        // A missing module has to be noticed before a build is tried, so a null handle must not
        // get this far.
        EXPECT_NE(nullptr, module);
        ++m_s.builds;
        if (m_s.throwAt == ThrowAt::Build) Throw();
        return m_s.buildGivesProgram ? std::make_shared<Vu::GPU::IProgram>() : nullptr;
    }
    void SetConfiguration(int32_t setting) override {
        // The call is recorded before the scripted throw, so an attempt that fails is counted too.
        ++m_s.configurations;
        m_s.lastConfiguration = setting;
        if (m_s.throwAt == ThrowAt::Configure) Throw();
    }

private:
    Script& m_s;
};

class ScriptedBackend final : public Vu::GPU::PlatformBackend {
public:
    explicit ScriptedBackend(Script& s) : m_s(s) {}
    int32_t CudaCapability(int32_t, int32_t, int32_t) override {
        ++m_s.capabilityQueries;
        if (m_s.throwAt == ThrowAt::Capability) Throw();
        return m_s.capability;
    }
    std::shared_ptr<Vu::GPU::IContext> CreateDefaultCudaContext() override {
        if (m_s.throwAt == ThrowAt::Context) Throw();
        return std::make_shared<ScriptedContext>(m_s);
    }
    HMODULE FindLoadedModule(const wchar_t* name) override {
        EXPECT_EQ(std::wstring(L"Brackwell.dll"), name);
        ++m_s.moduleSearches;
        // The address of a static object serves as the module handle. Nothing reads through it; it
        // only has to be non-null.
        static int s_module;
        return m_s.moduleLoaded ? &s_module : nullptr;
    }

private:
    Script& m_s;
};

// Makes the members the tests call public, and reduces the context to a yes or no.
class Function : public GPURasterFunction {
public:
    using GPURasterFunction::HasProgram;
    using GPURasterFunction::initGPUVariables;
    using GPURasterFunction::SetAnalysisTargetDevice;
    bool HasContext() const { return static_cast<bool>(Context()); }
};

// An empty optional deletes the value, so the tests can tell "not set" from a stored number. The
// result of the delete is ignored because the value may not have been there.
void SetUseCpu(std::optional<int> value) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\DALK", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    if (value) {
        DWORD data = DWORD(*value);
        RegSetValueExW(key, L"UseCPUForVU", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
    } else {
        RegDeleteValueW(key, L"UseCPUForVU");
    }
    RegCloseKey(key);
}

struct Message {
    LONG kind = -1;
    LONG code = 0;
    std::wstring text1, text2;
};

class GpuRasterFunctionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests do not hand this manager to the functions under test, so a message can only
        // reach it through state that its instances share. It is cleared here because an earlier
        // test may have left one behind.
        ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUCallbackManager, nullptr, 23, uuidof<IVUCallbackManager>(),
                                         m_manager.AsVoid()));
        m_manager->SetMessage(dalk::kMessageNone, 0, nullptr, nullptr);
        Vu::GPU::Platform::SetBackend(std::make_shared<ScriptedBackend>(script));
        // A program cached by an earlier test would be taken as it is, and the scripted build
        // would not run.
        Vu::GPU::Platform::ClearProgramCache();
        SetUseCpu(std::nullopt);
        unsetenv("CUDA_VISIBLE_DEVICES");
    }
    void TearDown() override {
        // The backend holds a reference to the fixture's script, so it has to be dropped before
        // the fixture is destroyed.
        Vu::GPU::Platform::SetBackend(nullptr);
        Vu::GPU::Platform::ClearProgramCache();
        SetUseCpu(std::nullopt);
        unsetenv("CUDA_VISIBLE_DEVICES");
    }
    // Reads the message and then clears it, so each one is seen once and a case that sends none
    // cannot pick up the message of the case before.
    Message Pending() {
        Message m;
        ::BString t1, t2;
        m_manager->GetMessage(&m.kind, &m.code, &t1, &t2);
        m.text1 = t1.c_str();
        m.text2 = t2.c_str();
        m_manager->SetMessage(dalk::kMessageNone, 0, nullptr, nullptr);
        return m;
    }
    Script script;
    ComPtr<IVUCallbackManager> m_manager;
};

}  // namespace

// Target 3 demands a GPU, so a set-up without one fails. With target 1 a throw falls back to S_OK
// with message 10452, while with no target set it fails with 10514. Capability 0 and 1 both give
// no program, but only 1 sends a message; 2 gives a program with warning 10453, and 3 gives one
// silently. Devices count as hidden only for the exact text -1 together with target 3: -10 changes
// nothing.
TEST_F(GpuRasterFunctionTest, DecisionTable) {
    struct Case {
        const char* name;
        std::optional<int> useCpu;
        std::optional<int> target;  // set through SetAnalysisTargetDevice when given
        const char* visibleDevices;
        int capability;
        ThrowAt throwAt;
        bool moduleLoaded;
        HRESULT result;
        LONG message;  // 0: none
        LONG kind;
        bool program;
    };
    const Case cases[] = {
        {"cpu forced, defaults", 1, {}, nullptr, 3, ThrowAt::Nowhere, true, S_OK, 0, 0, false},
        {"cpu forced, gpu required", 1, 3, nullptr, 3, ThrowAt::Nowhere, true, E_FAIL, 10688, 100, false},
        {"devices hidden, gpu required", {}, 3, "-1", 3, ThrowAt::Nowhere, true, E_FAIL, 10689, 100, false},
        {"devices hidden, target not set", {}, {}, "-1", 3, ThrowAt::Nowhere, true, S_OK, 0, 0, true},
        {"devices hidden, target 1", {}, 1, "-1", 3, ThrowAt::Nowhere, true, S_OK, 0, 0, true},
        {"other value, gpu required", {}, 3, "-10", 3, ThrowAt::Nowhere, true, S_OK, 0, 0, true},
        {"no device", {}, {}, nullptr, 1, ThrowAt::Nowhere, true, S_OK, 10452, 0, false},
        {"no device, gpu required", {}, 3, nullptr, 1, ThrowAt::Nowhere, true, E_FAIL, 10688, 100, false},
        {"query failed", {}, {}, nullptr, 0, ThrowAt::Nowhere, true, S_OK, 0, 0, false},
        {"below recommended", {}, {}, nullptr, 2, ThrowAt::Nowhere, true, S_OK, 10453, 50, true},
        {"capable", {}, 3, nullptr, 3, ThrowAt::Nowhere, true, S_OK, 0, 0, true},
        {"module not loaded", {}, {}, nullptr, 3, ThrowAt::Nowhere, false, S_OK, 0, 0, false},
        {"module not loaded, gpu required", {}, 3, nullptr, 3, ThrowAt::Nowhere, false, E_FAIL, 10688, 100, false},
        {"throw, target 1", {}, 1, nullptr, 3, ThrowAt::Configure, true, S_OK, 10452, 0, false},
        {"throw, gpu required", {}, 3, nullptr, 3, ThrowAt::Build, true, E_FAIL, 10688, 100, false},
        {"throw, target not set", {}, {}, nullptr, 3, ThrowAt::Context, true, E_FAIL, 10514, 100, false},
        {"throw in the query", {}, {}, nullptr, 3, ThrowAt::Capability, true, E_FAIL, 10514, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use the same program id, so both the script and the program cache must be
        // fresh; otherwise a case would find the program built by an earlier one.
        script = Script{};
        script.capability = c.capability;
        script.throwAt = c.throwAt;
        script.moduleLoaded = c.moduleLoaded;
        Vu::GPU::Platform::ClearProgramCache();
        SetUseCpu(c.useCpu);
        if (c.visibleDevices) setenv("CUDA_VISIBLE_DEVICES", c.visibleDevices, 1);
        else unsetenv("CUDA_VISIBLE_DEVICES");
        Function f;
        if (c.target) f.SetAnalysisTargetDevice(dalkGeoAnalysisAnalysisTargetDeviceEnum(*c.target));
        EXPECT_EQ(c.result, f.initGPUVariables(kProgramA, 5, 7u));
        const Message m = Pending();
        // For a case without a message the code is not compared; the kind must then be
        // kMessageNone.
        EXPECT_EQ(c.message, c.message ? m.code : 0);
        if (c.message) {
            EXPECT_EQ(c.kind, m.kind);
        } else {
            EXPECT_EQ(dalk::kMessageNone, m.kind);
        }
        EXPECT_EQ(c.program, f.HasProgram());
        // A program never stands without its context; a failed device set-up keeps neither.
        if (!f.HasProgram() && c.throwAt != ThrowAt::Nowhere) {
            EXPECT_FALSE(f.HasContext());
        }
        if (f.HasProgram()) {
            EXPECT_TRUE(f.HasContext());
            EXPECT_EQ(2, script.lastConfiguration);
        }
        // The CPU setting is decided first: the device is not even queried, also when a GPU is
        // required and the set-up fails.
        if (c.useCpu) {
            EXPECT_EQ(0, script.capabilityQueries);
        }
    }
}

TEST_F(GpuRasterFunctionTest, MessageTexts) {
    script.capability = 1;
    Function f;
    EXPECT_EQ(S_OK, f.initGPUVariables(kProgramA, 0, 0));
    Message m = Pending();
    EXPECT_EQ(10452, m.code);
    EXPECT_FALSE(m.text1.empty());
    EXPECT_EQ(dalk::host::MessageText(10452), m.text1);  // the catalogue's text
    EXPECT_TRUE(m.text2.empty());

    // A new script, and a new function object as well, because an object that has been set up does
    // not query the device again.
    script = Script{};
    script.throwAt = ThrowAt::Context;
    Function g;
    EXPECT_EQ(E_FAIL, g.initGPUVariables(kProgramA, 0, 0));
    m = Pending();
    EXPECT_EQ(10514, m.code);
    EXPECT_EQ(L"device lost", m.text1);
    EXPECT_EQ(L"launch failed (719)", m.text2);

    script = Script{};
    script.capability = 2;
    Function h;
    EXPECT_EQ(S_OK, h.initGPUVariables(kProgramA, 0, 0));
    m = Pending();
    // The warning for a weak device carries only its code; both texts stay empty.
    EXPECT_EQ(10453, m.code);
    EXPECT_TRUE(m.text1.empty());
    EXPECT_TRUE(m.text2.empty());
}

// The three counters move at different rates: the capability is queried once for each object, the
// build and the module search happen once for each program id, and the configuration is set for
// each object that takes a program.
TEST_F(GpuRasterFunctionTest, SetUpHappensOnceAndTheCacheIsShared) {
    Function first;
    EXPECT_EQ(S_OK, first.initGPUVariables(kProgramA, 1, 2));
    EXPECT_TRUE(first.HasProgram());
    EXPECT_EQ(1, script.capabilityQueries);
    EXPECT_EQ(1, script.builds);
    EXPECT_EQ(1, script.moduleSearches);
    // Again on the same object: nothing is queried or built.
    EXPECT_EQ(S_OK, first.initGPUVariables(kProgramA, 1, 2));
    EXPECT_EQ(1, script.capabilityQueries);
    EXPECT_EQ(1, script.builds);
    // A second object with the same program id takes the cached program.
    Function second;
    EXPECT_EQ(S_OK, second.initGPUVariables(kProgramA, 1, 2));
    EXPECT_TRUE(second.HasProgram());
    // The second object asks the device itself, so this rises to 2 while the builds stay at 1.
    EXPECT_EQ(2, script.capabilityQueries);
    EXPECT_EQ(1, script.builds);
    EXPECT_EQ(1, script.moduleSearches);
    EXPECT_EQ(2, script.configurations);  // configured whether built or cached
    // Another id builds its own.
    Function other;
    EXPECT_EQ(S_OK, other.initGPUVariables(kProgramB, 1, 2));
    EXPECT_EQ(2, script.builds);
    // Copies share the program.
    Function copy = second;
    EXPECT_TRUE(copy.HasProgram());
}

// Runs without the fixture and with no backend set, so the answers are the platform layer's own:
// no capability, no context and no module, each reported by a plain return value and not by a
// throw.
TEST(GpuPlatform, ThisMachineReportsNoDevice) {
    Vu::GPU::Platform::SetBackend(nullptr);
    EXPECT_EQ(Vu::GPU::Platform::CapabilityNone, Vu::GPU::Platform::s_CudaCapability(2, 0, -1));
    EXPECT_FALSE(Vu::GPU::Platform::s_CreateDefaultCudaContext());
    EXPECT_EQ(nullptr, Vu::GPU::Platform::s_FindLoadedModule(L"Brackwell.dll"));
}
