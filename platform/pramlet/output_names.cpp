/*
 * Finds free names, default folders and workspace paths for outputs, and puts the yes/no question
 * to the host. The name and path helpers keep no state. The answerer is one function object for
 * the process, read and replaced under a mutex.
 */
#include "platform/pramlet/output_names.h"

#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/path.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace {

std::mutex s_answererLock;
// The caller must hold s_answererLock while it uses the returned reference.
RasterAnalysisMsg::Answerer& TheAnswerer() {
    static RasterAnalysisMsg::Answerer answerer;
    return answerer;
}

}  // namespace

HRESULT GEOUTIL_CreateTempNameExt(const std::wstring& folder, const std::wstring& prefix,
                                  const std::wstring& extension, std::wstring& path) {
    path.clear();
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::path(folder), error)) return E_FAIL;
    // "tif" and ".tif" both become ".tif", while an empty extension stays empty.
    std::wstring ext = extension.empty() || extension[0] == L'.' ? extension : L"." + extension;
    // The search starts at 0 on each call and takes the first free number. It creates no file, so
    // a caller has to create its output before it asks again, or it gets the same name twice.
    for (uint32_t n = 0; n < 1000000; ++n) {
        FileSystemPath candidate(folder.c_str());
        candidate.AppendFile((prefix + std::to_wstring(n) + ext).c_str());
        FileSystemPath bare(folder.c_str());
        bare.AppendFile((prefix + std::to_wstring(n)).c_str());
        // A grid of the stem (no extension) or its side files would collide as well.
        if (!candidate.Exists() && !bare.Exists()) {
            path = candidate.GetFullText().str();
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT GEOUTIL_CreateTempNameExtShort(const std::wstring& folder, const std::wstring& prefix,
                                       const std::wstring& extension, std::wstring& path) {
    return GEOUTIL_CreateTempNameExt(folder, prefix, extension, path);
}

LONG GEOUTIL_CheckDataPathLengthLimit(IWorkspace* workspace, const std::wstring& name) {
    std::wstring folder;
    // In a workspace of another type, or with none, the folder stays empty and the name alone is
    // measured. A length of 242 passes and 243 does not.
    if (workspace && GEOUTIL_GetWorkspaceType(workspace) == 0) GEOUTIL_GetWorkspacePathName(workspace, folder);
    FileSystemPath path(folder.c_str());
    path.AppendFile(name.c_str());
    return static_cast<size_t>(path.GetFullText().GetLength()) < kDatasetPathLimit ? 1 : 0;
}

std::wstring GEOUTIL_GetDefaultFileSystemWorkspacePath() {
    // A TMPDIR that is set but empty counts as unset. Its folder is not tested for existence.
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return String(tmp).str();
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    return error ? std::wstring(L"/tmp") : folder.wstring();
}

std::wstring GEOUTIL_GetWorkspaceNameFullPath(IName* name) {
    if (!name) return {};
    BString text;
    name->get_NameString(&text);
    return text.c_str();
}

HRESULT GEOUTIL_OpenWorkspace(const std::wstring& folder, IWorkspace** workspace) {
    if (!workspace) return E_POINTER;
    *workspace = nullptr;
    return dalk::host::OpenFileWorkspace(String(folder).ToUtf8(), workspace);
}

bool RasterAnalysisMsg::DisplayYesNoMsg(const std::wstring& question) {
    // The answerer is copied under the lock and called outside it, so a question that waits for
    // the user blocks no other thread, and an answerer may itself call SetYesNoAnswerer without
    // deadlock.
    Answerer answerer;
    {
        std::lock_guard<std::mutex> lock(s_answererLock);
        answerer = TheAnswerer();
    }
    if (!answerer) return false;
    try {
        return answerer(question);
    } catch (...) {
        // A question that throws counts as "no", so nothing is removed on a failed dialog.
        return false;
    }
}

RasterAnalysisMsg::Answerer RasterAnalysisMsg::SetYesNoAnswerer(Answerer answerer) {
    std::lock_guard<std::mutex> lock(s_answererLock);
    // Taking the old answerer and storing the new one happen under one lock, so a caller can put
    // back exactly what it replaced.
    Answerer previous = std::move(TheAnswerer());
    TheAnswerer() = std::move(answerer);
    return previous;
}
