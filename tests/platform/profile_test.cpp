/*
 * Checks reading and writing of INI files through the private-profile calls. Each test gets a
 * fresh directory with one file in it, which is removed afterwards, so no test sees another's
 * settings. Values are read back through the calls, and the raw bytes are compared as well,
 * because layout, line ends and comments must survive an edit.
 */
#include "platform/com/utf16.h"
#include "platform/win/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID keeps test runs in separate processes from sharing the directory.
        m_dir = std::filesystem::temp_directory_path() / ("dalk-profile-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        m_file = dalk::Utf8ToWide((m_dir / "schema.ini").string());
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::wstring Get(const wchar_t* section, const wchar_t* key, const wchar_t* def = L"?", DWORD size = 78) {
        std::wstring buffer(size, L'#');
        DWORD n = GetPrivateProfileStringW(section, key, def, buffer.data(), size, m_file.c_str());
        // Cutting at the returned count keeps the NULs inside a list of names, where building from
        // a C string would stop at the first.
        return buffer.substr(0, n);
    }
    std::string FileText() {
        // Binary mode leaves line ends untouched, so CRLF and LF can be told apart.
        std::ifstream in(m_dir / "schema.ini", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path m_dir;
    std::wstring m_file;
};

TEST_F(ProfileTest, WritesCreateTheFileAndReadsIgnoreCase) {
    EXPECT_EQ(Get(L"points.txt", L"Format"), L"?");  // no file: the default
    ASSERT_TRUE(WritePrivateProfileStringW(L"points.txt", L"Format", L"TabDelimited", m_file.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(L"points.txt", L"ColNameHeader", L"True", m_file.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(L"other.txt", L"Format", L"CSVDelimited", m_file.c_str()));
    EXPECT_EQ(FileText(), "[points.txt]\r\nFormat=TabDelimited\r\nColNameHeader=True\r\n[other.txt]\r\nFormat=CSVDelimited\r\n");

    EXPECT_EQ(Get(L"POINTS.TXT", L"format"), L"TabDelimited");
    EXPECT_EQ(Get(L"points.txt", L"Missing", L"  fallback "), L"fallback");
    // The section and key differ only in case from the existing ones, so this replaces the value.
    ASSERT_TRUE(WritePrivateProfileStringW(L"Points.txt", L"FORMAT", L"Delimited(;)", m_file.c_str()));
    EXPECT_EQ(Get(L"points.txt", L"Format"), L"Delimited(;)");
    EXPECT_EQ(Get(L"points.txt", L"Format", L"", 5), L"Deli");  // truncated to size - 1
}

TEST_F(ProfileTest, ListsAndRemovals) {
    {
        std::ofstream out(m_dir / "schema.ini", std::ios::binary);
        out << "; written by hand\n[a]\n k1 = \"quoted value\" \nk2=2\n\n[b]\nk3=3\n";
    }
    EXPECT_EQ(Get(L"a", L"k1"), L"quoted value");
    // A null section lists the section names, each followed by a NUL; the explicit length 4 keeps
    // those NULs in the expected string.
    EXPECT_EQ(Get(nullptr, nullptr), std::wstring(L"a\0b\0", 4));
    EXPECT_EQ(Get(L"a", nullptr), std::wstring(L"k1\0k2\0", 6));
    EXPECT_EQ(GetPrivateProfileIntW(L"a", L"k2", -1, m_file.c_str()), 2u);

    // A null value removes one key; a null key, on the next line, removes the whole section.
    ASSERT_TRUE(WritePrivateProfileStringW(L"a", L"k1", nullptr, m_file.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(L"b", nullptr, nullptr, m_file.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(L"a", L"k4", L"4", m_file.c_str()));
    // The file's own line ends and comments are kept; the new key follows the last one.
    EXPECT_EQ(FileText(), "; written by hand\n[a]\nk2=2\nk4=4\n\n");
    EXPECT_EQ(Get(L"b", L"k3"), L"?");
}

}  // namespace
