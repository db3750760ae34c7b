// A GDAL file system for tests that runs out of room: files under "/vsifull/" live in
// memory, and a write that would take the files past the room left writes what fits and
// fails as a full disk does ("No space left on device"). Tests of write failures create
// their outputs there.
//
//   dalk::test::FullDisk disk(4096);                 // 4 KB of room for every file
//   CreateGeoTiffDataset(disk.Path("out.tif"), ...);  // writes past 4 KB fail
#pragma once

#include <cstdint>
#include <string>

namespace dalk::test {

class FullDisk {
public:
    // Installs the file system (once per process) and sets the room left, in bytes.
    explicit FullDisk(uint64_t room);
    ~FullDisk();  // removes the files and lifts the limit
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    std::string Path(const std::string& name) const;  // "/vsifull/<name>"
    void SetRoom(uint64_t room);
};

// A real folder on a small file system of its own (a tmpfs of `bytes`), for writers that
// need a folder, such as the dBASE tables of a folder workspace. Mounting needs the
// privilege to mount: without it Mounted() is false and the test skips.
class SmallFolder {
public:
    explicit SmallFolder(uint64_t bytes);
    ~SmallFolder();
    SmallFolder(const SmallFolder&) = delete;
    SmallFolder& operator=(const SmallFolder&) = delete;

    bool Mounted() const { return m_mounted; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    bool m_mounted = false;
};

// The description of the calling thread's COM error information, which it takes (empty
// when there is none): what a failure told its caller.
std::wstring TakeErrorText();

}  // namespace dalk::test
