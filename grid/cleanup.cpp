/*
 * Deletes what a finished statement leaves behind: temporary datasets, aux companions and plain
 * files. Datasets are deleted through the host, and one that refuses can be put on a pending list
 * for a later attempt. Names of stack members and aux companions are checked as text before a file
 * is removed, so that they lead only to the given folder or to a recorded path.
 */
#include "grid/cleanup.h"

#include "grid/output_files.h"

#include "platform/com/utf16.h"
#include "platform/host/host.h"

#include <cwctype>
#include <filesystem>
#include <system_error>

namespace dalk::analysis {

namespace fs = std::filesystem;

namespace {

// The path with "." and ".." resolved as text, so that containment can be judged without
// the file existing.
fs::path Normal(const std::wstring& path) { return fs::path(path).lexically_normal(); }

// True only for an absolute path strictly below `folder`. With folder C:/w, C:/w/t.aux becomes
// "t.aux" and passes, while C:/x/t.aux becomes "../x/t.aux" and fails, as does the folder itself.
bool Inside(const fs::path& file, const fs::path& folder) {
    if (folder.empty() || !file.is_absolute()) return false;
    const fs::path relative = file.lexically_relative(folder);
    if (relative.empty() || relative == ".") return false;
    for (const fs::path& part : relative)
        if (part == "..") return false;
    return true;
}

}  // namespace

bool DeleteTemporaryDataset(IDataset* dataset, IUnknown* environment) {
    if (!dataset) return true;
    if (FAILED(dataset->Delete())) {
        // A dataset the host handed out for reading is deleted through an opening for update.
        ComPtr<IRasterDataset> raster, writable;
        ComPtr<IDataset> target;
        BSTR path = nullptr;
        if (FAILED(QueryTo(dataset, &raster)) || FAILED(raster->get_CompleteName(&path)) || !path) return false;
        const std::string narrow = WideToUtf8(path);
        SysFreeString(path);
        if (FAILED(host::OpenRasterDataset(narrow, &writable, true)) || FAILED(QueryTo(writable.Get(), &target)) ||
            FAILED(target->Delete()))
            return false;
    }
    // Reached only after a deletion succeeded. The registry is told about the dataset passed in,
    // not about the one reopened for update.
    if (ComPtr<IRasterDatasetRegistry> registry; environment && SUCCEEDED(QueryTo(environment, &registry)) && registry)
        registry->RemoveTempDataset(dataset);
    return true;
}

bool IsPlainMemberName(std::wstring_view name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    // The colon rules out drive prefixes too. The last test refuses ".." anywhere, so even "a..b"
    // does not pass.
    if (name.find_first_of(L"/\\:") != std::wstring_view::npos) return false;
    return name.find(L"..") == std::wstring_view::npos;
}

size_t DeleteStackCompanions(const std::wstring& folder, const std::vector<std::wstring>& members, bool onlyExisting) {
    size_t removed = 0;
    if (folder.empty()) return 0;
    for (const std::wstring& member : members) {
        if (!IsPlainMemberName(member)) continue;
        // The suffix is appended, not exchanged: "dem.tif" gives "dem.tif.aux".
        const fs::path companion = fs::path(folder) / (member + L".aux");
        std::error_code ec;
        if (onlyExisting && !fs::exists(companion, ec)) continue;
        if (fs::remove(companion, ec)) ++removed;
    }
    return removed;
}

bool DeleteAuxCompanion(const std::wstring& auxName, const std::wstring& folder, const std::vector<std::wstring>& recorded) {
    constexpr std::wstring_view kMark = L"___";
    if (auxName.size() <= kMark.size() || auxName.compare(0, kMark.size(), kMark) != 0) return false;
    const fs::path file = Normal(auxName.substr(kMark.size()));
    bool allowed = false;
    // A recorded path is accepted wherever it lies and whatever its extension. Both sides are
    // normalised, so "C:/w/./t" matches "C:/w/t".
    for (const std::wstring& own : recorded) allowed = allowed || Normal(own) == file;
    if (!allowed) {
        std::wstring extension = file.extension().wstring();
        for (auto& c : extension) c = static_cast<wchar_t>(std::towlower(c));
        allowed = extension == L".aux" && Inside(file, Normal(folder));
    }
    std::error_code ec;
    return allowed && fs::remove(file, ec);
}

void KeepForLater(std::vector<ComPtr<IDataset>>& pending, IDataset* dataset) {
    // COM gives an object one IUnknown pointer, whereas two IDataset pointers to the same object
    // may differ, so identities are compared.
    ComPtr<IUnknown> identity;
    if (!dataset || FAILED(dataset->QueryInterface(uuidof<IUnknown>(), identity.AsVoid()))) return;
    for (const auto& kept : pending) {
        ComPtr<IUnknown> other;
        if (kept && SUCCEEDED(kept->QueryInterface(uuidof<IUnknown>(), other.AsVoid())) && other == identity) return;
    }
    pending.emplace_back(dataset);
}

void DeleteFiles(const std::vector<std::wstring>& paths) {
    // A shapefile goes with its companions, a text table with its schema entry.
    for (const std::wstring& path : paths) DeleteTempFile(path);
}

}  // namespace dalk::analysis
