/*
 * Checks FileSystemPath as pure text handling and against the file system, then the conversions
 * between short and long names. Splitting, joining and extension changes are compared by exact
 * text and need no files to exist. The positive existence checks use the current directory, and
 * relative paths are resolved against it.
 */
#include "platform/tolvek/path.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(FileSystemPath, PartsTable) {
    // Expected parts of each path. The last separator divides folder and file, once a trailing one
    // is dropped: "/data/grid1/" splits like "/data/grid1". The last dot starts the extension, so
    // "archive.tar.gz" gives ".gz", but a dot that begins the name does not, as in ".hidden". The
    // root folder stays "/" even when no separator is asked for.
    struct Case {
        const wchar_t* path;
        const wchar_t* folderWithSeparator;
        const wchar_t* folder;
        const wchar_t* file;
        const wchar_t* base;
        const wchar_t* extension;
    } cases[] = {
        {L"/data/dem/elev.tif", L"/data/dem/", L"/data/dem", L"elev.tif", L"elev", L".tif"},
        {L"C:\\work\\zones.shp", L"C:\\work\\", L"C:\\work", L"zones.shp", L"zones", L".shp"},
        {L"/data/grid1", L"/data/", L"/data", L"grid1", L"grid1", L""},
        {L"/data/grid1/", L"/data/", L"/data", L"grid1", L"grid1", L""},
        {L"archive.tar.gz", L"", L"", L"archive.tar.gz", L"archive.tar", L".gz"},
        {L"/top.crf", L"/", L"/", L"top.crf", L"top", L".crf"},
        {L"/data/.hidden", L"/data/", L"/data", L".hidden", L".hidden", L""},
        {L"", L"", L"", L"", L"", L""},
    };
    for (const auto& c : cases) {
        FileSystemPath p(c.path);
        EXPECT_EQ(p.GetPath(true), c.folderWithSeparator) << c.path;
        EXPECT_EQ(p.GetPath(false), c.folder) << c.path;
        EXPECT_EQ(p.GetFile(), c.file) << c.path;
        EXPECT_EQ(p.GetBaseName(), c.base) << c.path;
        EXPECT_EQ(p.GetExtension(), c.extension) << c.path;
    }
}

TEST(FileSystemPath, JoinReplaceAndResolve) {
    EXPECT_EQ(FileSystemPath(L"/ws").AppendFile(L"out.tif").GetFullText(), L"/ws/out.tif");
    // Separators on both sides of the join collapse into one, and an empty folder adds none.
    EXPECT_EQ(FileSystemPath(L"/ws/").AppendFile(L"/out.tif").GetFullText(), L"/ws/out.tif");
    EXPECT_EQ(FileSystemPath(L"").AppendFile(L"x").GetFullText(), L"x");
    // The new extension is given without its dot; an empty one removes the dot as well.
    EXPECT_EQ(FileSystemPath(L"/ws/a.txt").ReplaceExtension(L"stk").GetFullText(), L"/ws/a.stk");
    EXPECT_EQ(FileSystemPath(L"/ws/a.txt").ReplaceExtension(L"").GetFullText(), L"/ws/a");

    std::filesystem::path cwd = std::filesystem::current_path();
    EXPECT_EQ(FileSystemPath(L"bare").FullPath(), String((cwd / "bare").string()));
    // The "." is dropped and ".." cancels "b", which leaves "/a/c".
    EXPECT_EQ(FileSystemPath(L"/a/./b/../c").FullPath(), L"/a/c");
    EXPECT_TRUE(FileSystemPath(String(cwd.string())).Exists());
    EXPECT_TRUE(FileSystemPath(String(cwd.string())).IsDirectory());
    EXPECT_FALSE(FileSystemPath(L"/no/such/dalk/path").Exists());

    String shortName, longName;
    // Both conversions return the path unchanged, long name and space included.
    ASSERT_EQ(YbConvertLong2ShortNames(L"/Long Folder/Name.tif", shortName), S_OK);
    EXPECT_EQ(shortName, L"/Long Folder/Name.tif");
    ASSERT_EQ(YbConvertShort2LongNames(shortName, longName), S_OK);
    EXPECT_EQ(longName, shortName);
    EXPECT_EQ(YbConvertShort2LongNames(nullptr, longName), E_POINTER);
}

}  // namespace
