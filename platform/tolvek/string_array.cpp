/*
 * Bounds-checked access to a list of texts. Changes at a bad index are refused with false and
 * leave the list as it was, while reads there answer one shared empty text.
 */
#include "platform/tolvek/string_array.h"

namespace {
// A static object, so the reference GetAt hands out for a bad index stays valid after the call.
const String& EmptyText() {
    static const String empty;
    return empty;
}
}  // namespace

bool StringArray::RemoveAt(int index) {
    if (index < 0 || index >= GetCount()) return false;
    m_items.erase(m_items.begin() + index);
    return true;
}

bool StringArray::InsertAt(int index, const String& text) {
    // The index may equal the count, which appends: with 3 items, InsertAt takes 0 to 3 but
    // RemoveAt only 0 to 2.
    if (index < 0 || index > GetCount()) return false;
    m_items.insert(m_items.begin() + index, text);
    return true;
}

const String& StringArray::GetAt(int index) const noexcept {
    return index >= 0 && index < GetCount() ? m_items[static_cast<size_t>(index)] : EmptyText();
}

bool StringArray::SetAt(int index, const String& text) {
    if (index < 0 || index >= GetCount()) return false;
    m_items[static_cast<size_t>(index)] = text;
    return true;
}

int StringArray::Find(const wchar_t* text, bool ignoreCase) const noexcept {
    for (int i = 0; i < GetCount(); ++i) {
        const String& item = m_items[static_cast<size_t>(i)];
        if (ignoreCase ? item.CompareNoCase(text) == 0 : item.Compare(text) == 0) return i;
    }
    return -1;
}

std::vector<const wchar_t*> StringArray::Pointers() const {
    std::vector<const wchar_t*> pointers;
    pointers.reserve(m_items.size());
    // These point into the items' own buffers, so adding, removing or changing a text can leave
    // them dangling.
    for (const auto& item : m_items) pointers.push_back(item.c_str());
    return pointers;
}
