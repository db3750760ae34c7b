/*
 * Reads and edits INI text files for the profile calls. Each call that touches a file loads it
 * whole into a list of lines, finds its section and key there by scanning, and keeps nothing for
 * the next call. A write changes that list and puts the whole file back, so comments and lines it
 * does not understand survive an edit. The string read does the lookup, and the integer read is a
 * parser on top of it.
 */
#include "platform/win/profile.h"

#include "platform/com/utf16.h"
#include "platform/win/thread.h"

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A write holds this from loading the file until it is written back, so two threads cannot lose
// each other's change. It does not reach other processes.
std::mutex s_profileMutex;  // one writer or reader of any profile file at a time

std::wstring Trim(std::wstring_view s) {
    size_t begin = 0, end = s.size();
    while (begin < end && (s[begin] == L' ' || s[begin] == L'\t')) ++begin;
    while (end > begin && (s[end - 1] == L' ' || s[end - 1] == L'\t')) --end;
    return std::wstring(s.substr(begin, end - begin));
}

// The text of a file without its line ends; WriteLines adds them back.
struct Lines {
    std::vector<std::wstring> lines;
    std::wstring newline = L"\r\n";  // what Windows writes; an existing file keeps its own
};

// False only when the file cannot be opened; an empty file gives true and no lines. Binary mode
// keeps the carriage returns visible, which the newline detection needs.
bool ReadLines(LPCWSTR fileName, Lines* out) {
    std::ifstream in(dalk::WideToUtf8(fileName), std::ios::binary);
    if (!in) return false;
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string bytes = buffer.str();
    // With the byte order mark left in place, a header on the first line would not start with '['
    // and its section would not be found. WriteLines does not put the mark back.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    std::wstring text = dalk::Utf8ToWide(bytes);
    size_t firstNewline = text.find(L'\n');
    // The first line break decides for the whole file, so a file with mixed line ends becomes
    // uniform on the next write.
    if (firstNewline != std::wstring::npos && (firstNewline == 0 || text[firstNewline - 1] != L'\r')) out->newline = L"\n";
    size_t start = 0;
    // A final line break does not add an empty line: "a\nb" and "a\nb\n" both give two lines.
    while (start < text.size()) {
        size_t end = text.find(L'\n', start);
        std::wstring line = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        out->lines.push_back(std::move(line));
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return true;
}

bool WriteLines(LPCWSTR fileName, const Lines& lines) {
    std::wstring text;
    for (const auto& line : lines.lines) text += line + lines.newline;
    std::ofstream out(dalk::WideToUtf8(fileName), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    std::string bytes = dalk::WideToUtf8(text);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the stream, so a write that fails only at the flush still shows in the state
    // tested next.
    out.close();
    return static_cast<bool>(out);
}

// The section name of a "[name]" line, or false.
bool SectionName(const std::wstring& line, std::wstring* name) {
    // Text after the first ']' is ignored, so "[a] note" names section "a". The name is written
    // only on success.
    std::wstring t = Trim(line);
    if (t.size() < 2 || t.front() != L'[') return false;
    size_t close = t.find(L']');
    if (close == std::wstring::npos) return false;
    *name = Trim(std::wstring_view(t).substr(1, close - 1));
    return true;
}

// Key and value of a "key=value" line (comments and blank lines answer false).
bool KeyValue(const std::wstring& line, std::wstring* key, std::wstring* value) {
    std::wstring t = Trim(line);
    if (t.empty() || t[0] == L';') return false;
    // The first '=' splits the line: "a=b=c" gives key "a" and value "b=c". Text after the value
    // belongs to it, a ';' included.
    size_t eq = t.find(L'=');
    if (eq == std::wstring::npos) return false;
    *key = Trim(std::wstring_view(t).substr(0, eq));
    *value = Trim(std::wstring_view(t).substr(eq + 1));
    return true;
}

bool SameName(const std::wstring& a, const wchar_t* b) { return dalk::CompareNoCase(a, b) == 0; }

// Index range [first line after the header, end) of a section, or false.
bool FindSection(const Lines& lines, const wchar_t* section, size_t* header, size_t* end) {
    // The first section with the name wins; later ones of the same name are not looked at. The
    // header index is that of the "[name]" line itself, so entries start at header + 1. The end is
    // the next header or the end of the file.
    std::wstring name;
    for (size_t i = 0; i < lines.lines.size(); ++i) {
        if (SectionName(lines.lines[i], &name) && SameName(name, section)) {
            size_t j = i + 1;
            while (j < lines.lines.size() && !SectionName(lines.lines[j], &name)) ++j;
            *header = i;
            *end = j;
            return true;
        }
    }
    return false;
}

// Copies a double-NUL-terminated list; truncated lists answer size - 2 as Windows does.
DWORD CopyList(const std::vector<std::wstring>& items, LPWSTR buffer, DWORD size) {
    // Two NULs are the smallest list end, so a buffer below two characters cannot hold a list.
    if (size < 2) { if (size == 1) buffer[0] = L'\0'; return 0; }
    DWORD pos = 0;
    for (const auto& item : items) {
        // One place stays reserved for the final NUL. Items "ab" and "cd" need 7 characters; with
        // size 6 the second does not fit, one 'c' is copied, places 4 and 5 become NUL and 4 is
        // answered.
        if (pos + item.size() + 1 > size - 1) {
            // Fill what fits and end with two NULs.
            for (size_t k = 0; pos < size - 2 && k < item.size(); ++k) buffer[pos++] = item[k];
            buffer[size - 2] = L'\0';
            buffer[size - 1] = L'\0';
            return size - 2;
        }
        for (wchar_t c : item) buffer[pos++] = c;
        buffer[pos++] = L'\0';
    }
    buffer[pos] = L'\0';
    return pos;
}

DWORD CopyText(const std::wstring& text, LPWSTR buffer, DWORD size) {
    if (size == 0) return 0;
    // Size 4 and "abcdef" give "abc" and the answer 3. Testing for size 0 first keeps size - 1
    // from wrapping around.
    DWORD n = static_cast<DWORD>(text.size() < size - 1 ? text.size() : size - 1);
    text.copy(buffer, n);
    buffer[n] = L'\0';
    return n;
}

}  // namespace

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR def, LPWSTR buffer, DWORD size,
                               LPCWSTR fileName) noexcept {
    if (!buffer || size == 0) return 0;
    try {
        Lines lines;
        bool found = false;
        {
            // The lock covers only the loading; the search works on this call's own copy.
            std::lock_guard lock(s_profileMutex);
            found = fileName && ReadLines(fileName, &lines);
        }
        std::wstring name, k, v;
        if (!section) {
            std::vector<std::wstring> names;
            // Names come in file order, and a section that occurs twice is listed twice.
            for (const auto& line : lines.lines) if (SectionName(line, &name)) names.push_back(name);
            return CopyList(names, buffer, size);
        }
        size_t header = 0, end = 0;
        bool hasSection = found && FindSection(lines, section, &header, &end);
        if (!key) {
            std::vector<std::wstring> keys;
            if (hasSection)
                for (size_t i = header + 1; i < end; ++i) if (KeyValue(lines.lines[i], &k, &v)) keys.push_back(k);
            return CopyList(keys, buffer, size);
        }
        if (hasSection) {
            for (size_t i = header + 1; i < end; ++i) {
                if (KeyValue(lines.lines[i], &k, &v) && SameName(k, key)) {
                    // Blanks were trimmed before this, so blanks inside the quotes stay. The
                    // length test keeps a lone quote character from counting as a pair.
                    if (v.size() >= 2 && (v.front() == L'"' || v.front() == L'\'') && v.back() == v.front())
                        v = v.substr(1, v.size() - 2);
                    return CopyText(v, buffer, size);
                }
            }
        }
        // Reached for a missing file, section or key. The default is trimmed like a value, but its
        // quotes stay.
        return CopyText(Trim(def ? def : L""), buffer, size);
    } catch (...) {
        // The function is noexcept, so an exception such as a failed allocation must end here; the
        // caller then gets an empty text, not the default.
        buffer[0] = L'\0';
        return 0;
    }
}

// The default is used when no text comes back, so a missing key and an empty value look the same.
// Text without leading digits gives 0, not the default.
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT def, LPCWSTR fileName) noexcept {
    wchar_t text[64];
    if (GetPrivateProfileStringW(section, key, L"", text, 64, fileName) == 0) return static_cast<UINT>(def);
    std::string ascii;
    // Stops at the first character that is no digit, with a minus sign allowed only in front:
    // "12abc" gives 12, "-5" gives -5 converted to UINT.
    for (const wchar_t* p = text; *p && ((*p >= L'0' && *p <= L'9') || (ascii.empty() && *p == L'-')); ++p)
        ascii += static_cast<char>(*p);
    int32_t value = 0;
    auto [ptr, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    (void)ptr;
    // A number outside the int32_t range also gives 0.
    return ec == std::errc() ? static_cast<UINT>(value) : 0;
}

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName) noexcept {
    if (!section || !fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        std::lock_guard lock(s_profileMutex);
        Lines lines;
        ReadLines(fileName, &lines);  // a missing file starts empty
        size_t header = 0, end = 0;
        bool hasSection = FindSection(lines, section, &header, &end);
        std::wstring k, v;
        if (!key) {
            // Nothing to remove counts as success, and the file is neither rewritten nor created.
            if (!hasSection) return TRUE;
            // Removes the header and everything up to the next one, comments and blank lines
            // included.
            lines.lines.erase(lines.lines.begin() + static_cast<std::ptrdiff_t>(header),
                              lines.lines.begin() + static_cast<std::ptrdiff_t>(end));
        } else if (!value) {
            if (!hasSection) return TRUE;
            // Goes backwards so that an erase does not shift lines still to be visited: header 2
            // and end 5 visit 4, then 3. Repeated entries of the key all go, while setting a value
            // changes only the first.
            for (size_t i = end; i-- > header + 1;)
                if (KeyValue(lines.lines[i], &k, &v) && SameName(k, key))
                    lines.lines.erase(lines.lines.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            std::wstring entry = std::wstring(key) + L"=" + value;
            if (!hasSection) {
                lines.lines.push_back(L"[" + std::wstring(section) + L"]");
                lines.lines.push_back(entry);
            } else {
                bool replaced = false;
                for (size_t i = header + 1; i < end; ++i) {
                    if (KeyValue(lines.lines[i], &k, &v) && SameName(k, key)) {
                        // The whole line is replaced, so the key takes the caller's spelling.
                        lines.lines[i] = entry;
                        replaced = true;
                        break;
                    }
                }
                // For "[a]", "x=1", "", "[b]" the end is 3 and the entry goes in at 2, keeping the
                // blank line before "[b]". In a section without entries it lands right below the
                // header.
                if (!replaced) {
                    // After the section's last non-blank line.
                    size_t at = end;
                    while (at > header + 1 && Trim(lines.lines[at - 1]).empty()) --at;
                    lines.lines.insert(lines.lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
                }
            }
        }
        if (!WriteLines(fileName, lines)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}
