/*
 * Gets a text file ready to be read as a table and opens it through the host's text-file
 * workspace. Both functions split the path the same way: the folder locates schema.ini or the
 * workspace, and the file name serves as ini section or table name. Neither calls the other, so a
 * caller that wants the separator honoured writes it before opening.
 */
#include "grid/text_table.h"

#include "grid/statement_traits.h"
#include "platform/com/utf16.h"
#include "platform/host/dataset.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "platform/win/profile.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace dalk::analysis {

void EnsureTextFormat(const std::wstring& textPath) {
    const std::filesystem::path file(textPath);
    const std::wstring ini = (file.parent_path() / L"schema.ini").wstring();
    const std::wstring section = file.filename().wstring();
    // Only the first character is tested, so a longer Format value cut to the buffer still counts
    // as present.
    wchar_t buffer[78] = {};
    GetPrivateProfileStringW(section.c_str(), L"Format", L"", buffer, 78, ini.c_str());
    if (buffer[0]) return;
    std::ifstream in(WideToUtf8(textPath), std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) return;
    // One tab anywhere in the first line decides: "a,b" then a tab then "c" gives TabDelimited,
    // and a line with neither separator gives CSVDelimited.
    const wchar_t* format = line.find('\t') != std::string::npos ? L"TabDelimited" : L"CSVDelimited";
    WritePrivateProfileStringW(section.c_str(), L"Format", format, ini.c_str());
}

HRESULT OpenTextTable(const std::wstring& textPath, const CLSID& source, ITable** table) {
    if (!table) return E_POINTER;
    *table = nullptr;
    const std::filesystem::path file(textPath);
    ComPtr<IWorkspaceFactory> factory;
    if (FAILED(YbCreateInstance(host::table::CLSID_TextFileWorkspaceFactoryName, nullptr, 23,
                                uuidof<IWorkspaceFactory>(), factory.AsVoid())) ||
        !factory)
        return VUErrorMgr::SetGpmMessageString(kStateMessageResult, kMsgMissingInterface, source, L"TextFileWorkspaceFactory");
    ComPtr<IWorkspace> workspace;
    ::BString folder(file.parent_path().wstring().c_str());
    HRESULT hr = factory->OpenFromFile(folder.Get(), nullptr, &workspace);
    ComPtr<IFeatureWorkspace> features;
    if (FAILED(hr) || !workspace || FAILED(workspace.As(features)))
        return VUErrorMgr::SetGpmMessageString(kStateMessageResult, kMsgMissingInterface, source, L"IFeatureWorkspace");
    ::BString name(file.filename().wstring().c_str());
    hr = features->OpenTable(name.Get(), table);
    if (FAILED(hr)) {
        *table = nullptr;
        // Only these two codes are turned into the message; other failures reach the caller
        // unchanged.
        return hr == E_FAIL || hr == E_POINTER
                   ? VUErrorMgr::SetGpmMessageString(hr, kMsgCannotOpenTextTable, source, textPath)
                   : hr;
    }
    std::error_code error;
    // The suffix is appended, not swapped: "out.txt" loses "out.txt.prj". The error_code overload
    // keeps a missing or locked file from throwing, and the result stays S_OK.
    std::filesystem::remove(textPath + L".prj", error);
    return S_OK;
}

}  // namespace dalk::analysis
