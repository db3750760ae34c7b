// National-language services of the one fixed user locale: date and time text, code-page
// conversion, character classes and case-insensitive comparison.
//
// Date and time text in the one fixed user locale of this build (English, United
// States): short date "M/d/yyyy", long date "dddd, MMMM d, yyyy", time "h:mm:ss tt" with
// "AM"/"PM". All locale names and identifiers answer this locale; "en-US" is its name.
// Format pictures use the Windows letters (d dd ddd dddd M MM MMM MMMM y yy yyyy, h hh H HH
// m mm s ss t tt, text in single quotes).
#pragma once

#include "platform/com/types.h"

#include <string>

constexpr DWORD DATE_SHORTDATE = 0x1;
constexpr DWORD DATE_LONGDATE = 0x2;
constexpr DWORD TIME_NOMINUTESORSECONDS = 0x1;
constexpr DWORD TIME_NOSECONDS = 0x2;
constexpr DWORD TIME_NOTIMEMARKER = 0x4;
constexpr DWORD TIME_FORCE24HOURFORMAT = 0x8;
constexpr int LOCALE_NAME_MAX_LENGTH = 85;

// Answer the characters written including the terminator; with cch 0 the size needed.
// A null time means now (local time). 0 on a bad argument or a too small buffer
// (GetLastError: ERROR_INSUFFICIENT_BUFFER or ERROR_INVALID_PARAMETER).
int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format,
                   LPWSTR buffer, int cch) noexcept;
int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format,
                   LPWSTR buffer, int cch) noexcept;
int GetDateFormatEx(LPCWSTR localeName, DWORD flags, const SYSTEMTIME* time, LPCWSTR format,
                    LPWSTR buffer, int cch, LPCWSTR calendar) noexcept;
int GetTimeFormatEx(LPCWSTR localeName, DWORD flags, const SYSTEMTIME* time, LPCWSTR format,
                    LPWSTR buffer, int cch) noexcept;
// "en-US" for every identifier.
int LCIDToLocaleName(LCID locale, LPWSTR name, int cch, DWORD flags) noexcept;
void GetLocalTime(SYSTEMTIME* time) noexcept;
void GetSystemTime(SYSTEMTIME* time) noexcept;

// ---- code pages -----------------------------------------------------------------------
// The ANSI page of this build is UTF-8 (CP_ACP = CP_UTF8); 1252 and 28591 are Latin-1, where
// characters above U+00FF become the default character ('?').
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
// A source length of -1 converts through the terminator and counts it. With a destination
// size of 0 the size needed is answered; too small a destination answers 0
// (ERROR_INSUFFICIENT_BUFFER). usedDefault reports a replaced character.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, char* destination,
                        int destinationSize, const char* defaultChar, BOOL* usedDefault) noexcept;
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* source, int sourceLength, LPWSTR destination,
                        int destinationSize) noexcept;

// ---- characters -------------------------------------------------------------------------
// Letters of the Latin, Greek and Cyrillic scripts and the CJK ideographs; digits 0-9.
BOOL IsCharAlphaW(WCHAR ch) noexcept;
BOOL IsCharAlphaNumericW(WCHAR ch) noexcept;
// Case-insensitive comparison by the simple lower-case forms, independent of the process
// locale: <0, 0, >0.
int _wcsicmp(const wchar_t* a, const wchar_t* b) noexcept;
int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count) noexcept;

// ---- Windows-rule formatting ------------------------------------------------------------
// The Windows wide printf family reads "%s" as a wide text, "%S"/"%hs" as narrow, "%c" as a
// wide character and "%ld" as a 32-bit LONG; glibc reads "%s" as narrow and "%ld" as 64-bit.
// TranslateWindowsFormat rewrites a Windows format for glibc ("%s" -> "%ls", "%ld" -> "%d",
// "%I64d" -> "%lld", "%S" -> "%s", ...), so texts written with Windows formats keep their
// meaning and 32-bit arguments are read at their size.
namespace dalk::win {
std::wstring TranslateWindowsFormat(const wchar_t* format);
}  // namespace dalk::win
// Windows rules, at most 1024 characters plus the terminator (longer output is cut);
// answers the characters written.
int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) noexcept;
