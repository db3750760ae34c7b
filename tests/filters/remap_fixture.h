// Shared helpers of the remap tests: remaps made by CLSID, their entries read back through
// the typed interfaces, and the numbers of the messages a call posted.
#pragma once

#include "filters/remap_interfaces.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/host/geometry.h"
#include "platform/host/message_channel.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "server/module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace dalk::test {

template <class T>
ComPtr<T> MakeRemap(const CLSID& clsid) {
    // A use of the library keeps it linked in; loading it registers its classes.
    [[maybe_unused]] static const HRESULT s_loaded = ::DllCanUnloadNow();
    ComPtr<T> remap;
    EXPECT_EQ(S_OK, YbCreateInstance(clsid, nullptr, 23, uuidof<T>(), remap.AsVoid()));
    return remap;
}
inline ComPtr<INumberRemap> NewNumberRemap() { return MakeRemap<INumberRemap>(kClsidNumberRemap); }
inline ComPtr<IStringRemap> NewStringRemap() { return MakeRemap<IStringRemap>(kClsidStringRemap); }

template <class T, class U>
ComPtr<T> As(const ComPtr<U>& object) {
    ComPtr<T> answer;
    EXPECT_EQ(S_OK, object.As(answer));
    return answer;
}

struct NumberEntry {
    double low, high;
    LONG out;  // ignored when noData
    bool noData;
    bool operator==(const NumberEntry& o) const {
        return low == o.low && high == o.high && noData == o.noData && (noData || out == o.out);
    }
};
inline std::ostream& operator<<(std::ostream& os, const NumberEntry& e) {
    return os << "[" << e.low << ", " << e.high << "] -> " << (e.noData ? std::string("NoData") : std::to_string(e.out));
}

inline std::vector<NumberEntry> EntriesOf(INumberRemap* remap) {
    ComPtr<IRemap> base;
    EXPECT_EQ(S_OK, remap->QueryInterface(uuidof<IRemap>(), base.AsVoid()));
    LONG count = 0;
    base->get_Count(&count);
    std::vector<NumberEntry> entries;
    for (LONG i = 0; i < count; ++i) {
        NumberEntry e{};
        VARIANT_BOOL noData = VARIANT_FALSE;
        EXPECT_EQ(S_OK, remap->QueryMapping(i, &e.low, &e.high, &e.out, &noData));
        e.noData = noData == VARIANT_TRUE;
        entries.push_back(e);
    }
    return entries;
}

inline bool IsValid(IUnknown* remap) {
    ComPtr<IRemap> base;
    EXPECT_EQ(S_OK, remap->QueryInterface(uuidof<IRemap>(), base.AsVoid()));
    VARIANT_BOOL valid = VARIANT_FALSE;
    BString message;
    EXPECT_EQ(S_OK, base->Validate(&valid, &message));
    return valid == VARIANT_TRUE;
}

// The numbers of the messages posted on this thread since the last call (which clears them).
inline std::vector<int32_t> TakeMessageNumbers() {
    std::vector<int32_t> numbers;
    for (const auto& m : host::TakeThreadMessages()) numbers.push_back(m.number);
    return numbers;
}

// Sets TMPDIR for one test (temporary tables and kernel files land there when the analysis
// environment has no workspace).
class ScopedTempDir {
public:
    explicit ScopedTempDir(const std::string& folder) {
        if (const char* old = std::getenv("TMPDIR")) m_old = old;
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~ScopedTempDir() {
        if (m_old) setenv("TMPDIR", m_old->c_str(), 1);
        else unsetenv("TMPDIR");
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

private:
    std::optional<std::string> m_old;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

}  // namespace dalk::test
