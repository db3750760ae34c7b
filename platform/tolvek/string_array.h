// Tolvek's StringArray: an ordered list of Strings.
#pragma once

#include "platform/tolvek/string.h"

#include <vector>

class StringArray {
public:
    StringArray() = default;
    StringArray(std::initializer_list<String> items) : m_items(items) {}

    int Add(const String& text) { m_items.push_back(text); return GetCount() - 1; }
    int GetCount() const noexcept { return static_cast<int>(m_items.size()); }
    int Count() const noexcept { return GetCount(); }
    bool IsEmpty() const noexcept { return m_items.empty(); }
    void RemoveAll() noexcept { m_items.clear(); }
    void Clear() noexcept { m_items.clear(); }
    bool RemoveAt(int index);
    bool InsertAt(int index, const String& text);
    // Outside the list: an empty text.
    const String& GetAt(int index) const noexcept;
    const String& operator[](int index) const noexcept { return GetAt(index); }
    bool SetAt(int index, const String& text);
    // Index of the first equal text, or -1.
    int Find(const wchar_t* text, bool ignoreCase = false) const noexcept;
    // Pointers to each text, for calls that take a wchar_t* array (valid while unchanged).
    std::vector<const wchar_t*> Pointers() const;

    auto begin() const noexcept { return m_items.begin(); }
    auto end() const noexcept { return m_items.end(); }

private:
    std::vector<String> m_items;
};
