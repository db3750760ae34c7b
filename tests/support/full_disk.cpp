/*
 * Provides a GDAL file system that stores its files in /vsimem and charges their growth to a byte
 * budget, along with a size-limited tmpfs folder and a reader for COM error text. The callbacks
 * translate names with Stored and unwrap Handle, then forward to GDAL; Write alone checks the
 * budget. The budget is global to the process and each FullDisk resets it, so keep only one alive
 * at a time.
 */
#include "tests/support/full_disk.h"

#include "platform/com/bstr.h"
#include "platform/com/errorinfo.h"

#include <cpl_error.h>
#include <cpl_vsi.h>

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

namespace dalk::test {

namespace {

constexpr const char* kPrefix = "/vsifull/";
constexpr const char* kStore = "/vsimem/dalk_full_disk/";

// The largest value stands for no limit, which is the state outside a FullDisk's lifetime.
std::atomic<uint64_t> g_room{UINT64_MAX};
// Write adds to this and nothing but a FullDisk's constructor and destructor clears it, so
// deleting or truncating a file gives no room back.
std::atomic<uint64_t> g_used{0};

// Maps "/vsifull/out.tif" to "/vsimem/dalk_full_disk/out.tif". A name without the prefix is
// appended unchanged.
std::string Stored(const char* name) {
    std::string path(name ? name : "");
    if (path.rfind(kPrefix, 0) == 0) path = path.substr(std::string(kPrefix).size());
    return kStore + path;
}

struct Handle {
    VSILFILE* file;
};

void* Open(void*, const char* name, const char* access) {
    VSILFILE* file = VSIFOpenL(Stored(name).c_str(), access);
    return file ? new Handle{file} : nullptr;
}
vsi_l_offset Tell(void* h) { return VSIFTellL(static_cast<Handle*>(h)->file); }
int Seek(void* h, vsi_l_offset offset, int whence) { return VSIFSeekL(static_cast<Handle*>(h)->file, offset, whence); }
size_t Read(void* h, void* buffer, size_t size, size_t count) {
    return VSIFReadL(buffer, size, count, static_cast<Handle*>(h)->file);
}
int Eof(void* h) { return VSIFEofL(static_cast<Handle*>(h)->file); }
size_t Write(void* h, const void* buffer, size_t size, size_t count) {
    VSILFILE* file = static_cast<Handle*>(h)->file;
    if (size == 0 || count == 0) return 0;
    const vsi_l_offset at = VSIFTellL(file);
    // The file's size is found by seeking to its end, so the position must be restored before
    // anything is written.
    VSIFSeekL(file, 0, SEEK_END);
    const vsi_l_offset end = VSIFTellL(file);
    VSIFSeekL(file, at, SEEK_SET);
    // Only bytes past the file's end take room.
    const uint64_t wanted = uint64_t(size) * count;
    // Writing 30 bytes at 90 in a 100-byte file grows it by 20. When the write starts past the
    // end, only the written bytes are charged, not the gap.
    const uint64_t growth = at + wanted > end ? at + wanted - std::max<uint64_t>(at, end) : 0;
    const uint64_t used = g_used.load(), room = g_room.load();
    if (used + growth <= room) {
        g_used += growth;
        return VSIFWriteL(buffer, size, count, file);
    }
    // SetRoom may have lowered the room below what is already used, and the unsigned subtraction
    // would then wrap to a huge value.
    const uint64_t left = room > used ? room - used : 0;
    // Overwriting costs nothing, so those bytes are added to the room left. At 90 in a 100-byte
    // file with 5 left, 15 bytes fit; with 4-byte items that makes 3 whole items.
    const uint64_t fits = at >= end ? left : (end - at) + left;
    const size_t items = static_cast<size_t>(fits / size);
    size_t written = items ? VSIFWriteL(buffer, size, items, file) : 0;
    // All the remaining room is charged even if whole items did not fill it, so later growth fails
    // until SetRoom raises the limit.
    g_used += left;
    errno = ENOSPC;
    CPLError(CE_Failure, CPLE_FileIO, "No space left on device");
    return written;
}
int Flush(void* h) { return VSIFFlushL(static_cast<Handle*>(h)->file); }
int Truncate(void* h, vsi_l_offset size) { return VSIFTruncateL(static_cast<Handle*>(h)->file, size); }
int Close(void* h) {
    auto* handle = static_cast<Handle*>(h);
    const int result = VSIFCloseL(handle->file);
    delete handle;
    return result;
}
int Stat(void*, const char* name, VSIStatBufL* buffer, int flags) {
    return VSIStatExL(Stored(name).c_str(), buffer, flags);
}
int Unlink(void*, const char* name) { return VSIUnlink(Stored(name).c_str()); }
int Rename(void*, const char* from, const char* to) { return VSIRename(Stored(from).c_str(), Stored(to).c_str()); }
int Mkdir(void*, const char* name, long mode) { return VSIMkdir(Stored(name).c_str(), mode); }
int Rmdir(void*, const char* name) { return VSIRmdir(Stored(name).c_str()); }
char** ReadDir(void*, const char* name, int maxFiles) { return VSIReadDirEx(Stored(name).c_str(), maxFiles); }

void Install() {
    static std::once_flag once;
    std::call_once(once, [] {
        VSIFilesystemPluginCallbacksStruct* callbacks = VSIAllocFilesystemPluginCallbacksStruct();
        callbacks->open = Open;
        callbacks->tell = Tell;
        callbacks->seek = Seek;
        callbacks->read = Read;
        callbacks->eof = Eof;
        callbacks->write = Write;
        callbacks->flush = Flush;
        callbacks->truncate = Truncate;
        callbacks->close = Close;
        callbacks->stat = Stat;
        callbacks->unlink = Unlink;
        callbacks->rename = Rename;
        callbacks->mkdir = Mkdir;
        callbacks->rmdir = Rmdir;
        callbacks->read_dir = ReadDir;
        // Kept for the life of the process, as the handler is.
        static VSIFilesystemPluginCallbacksStruct* s_callbacks = callbacks;
        VSIInstallPluginHandler(kPrefix, s_callbacks);
    });
}

}  // namespace

FullDisk::FullDisk(uint64_t room) {
    Install();
    g_used = 0;
    g_room = room;
}

FullDisk::~FullDisk() {
    // Removes the files from the backing store directly; the path is passed without its trailing
    // slash.
    VSIRmdirRecursive(std::string(kStore).substr(0, std::string(kStore).size() - 1).c_str());
    g_room = UINT64_MAX;
    g_used = 0;
}

std::string FullDisk::Path(const std::string& name) const { return kPrefix + name; }

void FullDisk::SetRoom(uint64_t room) { g_room = room; }

SmallFolder::SmallFolder(uint64_t bytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "dalk_small_XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable buffer. If it fails, m_path
    // stays empty and the destructor has nothing to do.
    if (!mkdtemp(pattern.data())) return;
    m_path = pattern;
    const std::string options = "size=" + std::to_string(bytes);
    m_mounted = mount("tmpfs", m_path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallFolder::~SmallFolder() {
    // The folder cannot be removed while something is mounted on it, so unmounting comes first.
    // The error_code overload below keeps the destructor from throwing.
    if (m_mounted) umount(m_path.c_str());
    if (!m_path.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
}

std::wstring TakeErrorText() {
    ComPtr<IErrorInfo> info;
    // GetErrorInfo hands the object over and clears it for the thread, so a second call in a row
    // returns an empty text.
    if (GetErrorInfo(0, info.GetAddressOf()) != S_OK || !info) return {};
    BSTR text = nullptr;
    info->GetDescription(&text);
    std::wstring out = text ? text : L"";
    SysFreeString(text);
    return out;
}

}  // namespace dalk::test
