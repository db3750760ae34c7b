// dBASE tables held in memory while they are open. OGR reads and writes a dBASE file a record
// at a time with a seek before each, so every row costs system calls; a table read in one
// block, worked on in memory and written back whole costs a few for the file.
#include "platform/host/table/table_impl.h"

#include "platform/com/errorinfo.h"
#include "platform/host/host.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <ogrsf_frmts.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace dalk::host::table {

namespace fs = std::filesystem;

namespace {

// Larger tables stay on disk: memory is not to grow with a table's size without bound.
constexpr uintmax_t kMaxStagedBytes = uintmax_t{256} << 20;

thread_local int t_inMemoryScopes = 0;

std::string WithExtension(const std::string& path, const char* extension) {
    return fs::path(path).replace_extension(extension).string();
}

bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Reads a whole file into a new memory file; false when it cannot.
bool ReadInto(const fs::path& file, const std::string& memory) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    if (ec || size > kMaxStagedBytes) return false;
    std::FILE* in = std::fopen(file.string().c_str(), "rb");
    if (!in) return false;
    auto* bytes = static_cast<GByte*>(VSIMalloc(size ? static_cast<size_t>(size) : 1));
    const bool read = bytes && std::fread(bytes, 1, static_cast<size_t>(size), in) == size;
    std::fclose(in);
    VSILFILE* handle = read ? VSIFileFromMemBuffer(memory.c_str(), bytes, static_cast<vsi_l_offset>(size), TRUE) : nullptr;
    if (!handle) {
        VSIFree(bytes);
        return false;
    }
    VSIFCloseL(handle);
    return true;
}

HRESULT Failed(const std::string& path, const std::string& reason) {
    const std::string text = "Cannot write " + path + ": " + reason;
    dalk::com::SetErrorInfoText(CLSID_Fields, L"Table", detail::FromUtf8(text).c_str());
    return STG_E_WRITEFAULT;
}

// One memory file to `target`, through a scratch file renamed into place.
HRESULT WriteFile(const std::string& memory, const fs::path& target) {
    vsi_l_offset length = 0;
    const GByte* bytes = VSIGetMemFileBuffer(memory.c_str(), &length, FALSE);
    if (!bytes && length) return Failed(target.string(), "the table is not in memory");
    const fs::path scratch = target.string() + ".part";
    std::FILE* out = std::fopen(scratch.string().c_str(), "wb");
    if (!out) return Failed(target.string(), std::strerror(errno));
    bool written = length == 0 || std::fwrite(bytes, 1, static_cast<size_t>(length), out) == length;
    int error = written ? 0 : errno;
    if (std::fflush(out) != 0 && written) {
        written = false;
        error = errno;
    }
    if (std::fclose(out) != 0 && written) {
        written = false;
        error = errno;
    }
    std::error_code ec;
    // The file keeps the permissions it had.
    if (written) {
        std::error_code ignored;
        const fs::file_status status = fs::status(target, ignored);
        if (fs::exists(status)) fs::permissions(scratch, status.permissions(), ignored);
        fs::rename(scratch, target, ec);
    }
    if (!written || ec) {
        std::error_code ignored;
        fs::remove(scratch, ignored);
        return Failed(target.string(), written ? ec.message() : std::strerror(error ? error : EIO));
    }
    return S_OK;
}

}  // namespace

InMemoryTables::InMemoryTables() { ++t_inMemoryScopes; }
InMemoryTables::~InMemoryTables() { --t_inMemoryScopes; }
bool InMemoryTables::Active() { return t_inMemoryScopes > 0; }

std::string StagingPathFor(const std::string& path) {
    static std::atomic<unsigned> next{0};
    return "/vsimem/dalk_tables_" + std::to_string(++next) + "/" + fs::path(path).filename().string();
}

std::string StageTableFile(const std::string& path) {
    if (!InMemoryTables::Active()) return {};
    const fs::path file(path);
    std::string extension = file.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A shapefile's records go with its shapes: those files stay on disk.
    if (extension != ".dbf" || Exists(WithExtension(path, ".shp")) || Exists(WithExtension(path, ".SHP")))
        return {};
    const std::string memory = StagingPathFor(path);
    if (!ReadInto(file, memory)) return {};
    // The code page goes with the records: the driver reads it beside them.
    for (const char* companion : {".cpg", ".CPG"})
        if (Exists(WithExtension(path, companion)) && !ReadInto(WithExtension(path, companion), WithExtension(memory, companion))) {
            DropStagedTable(memory);
            return {};
        }
    return memory;
}

HRESULT WriteStagedFiles(const DatasetHandle& dataset) {
    if (HRESULT hr = WriteFile(dataset.memoryPath, dataset.diskPath); FAILED(hr)) return hr;
    for (const char* companion : {".cpg", ".CPG"}) {
        const std::string memory = WithExtension(dataset.memoryPath, companion);
        VSIStatBufL stat;
        if (VSIStatL(memory.c_str(), &stat) != 0) continue;
        if (HRESULT hr = WriteFile(memory, WithExtension(dataset.diskPath, companion)); FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT WriteBackTable(DatasetHandle& dataset) {
    if (dataset.memoryPath.empty() || !dataset.pending || !dataset.gdal) return S_OK;
    CPLErrorReset();
    for (int i = 0; i < dataset.gdal->GetLayerCount(); ++i) {
        OGRLayer* layer = dataset.gdal->GetLayer(i);
        if (layer && layer->SyncToDisk() != OGRERR_NONE)
            return Failed(dataset.diskPath, CPLGetLastErrorType() >= CE_Failure ? CPLGetLastErrorMsg() : "sync failed");
    }
    if (HRESULT hr = WriteStagedFiles(dataset); FAILED(hr)) return hr;
    dataset.pending = false;
    return S_OK;
}

void DropStagedTable(const std::string& memoryPath) {
    if (memoryPath.empty()) return;
    VSIRmdirRecursive(fs::path(memoryPath).parent_path().string().c_str());
}

}  // namespace dalk::host::table
