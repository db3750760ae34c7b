/*
 * Implements two chained hash tables and a small integer buffer. Both tables keep every chain in
 * ascending hash order, which lets a search stop at the first larger hash; SetAt maintains that
 * order and Lookup depends on it. The bucket count is fixed at construction, so chains grow with
 * the number of keys.
 */
#include "server/containers.h"

#include "platform/tolvek/string816.h"

#include <limits>
#include <new>

namespace dalk {

// ---- StringHashTable -------------------------------------------------------------------

StringHashTable::StringHashTable(int32_t bucketCount)
    : m_bucketCount(bucketCount > 0 ? bucketCount : 17), m_buckets(new Node*[static_cast<size_t>(m_bucketCount)]()) {}

StringHashTable::~StringHashTable() {
    RemoveAll();
    delete[] m_buckets;
}

// Arithmetic wraps at 32 bits, and a null key hashes to 0 like an empty one. L"ab" gives 97 * 33 +
// 98 = 3299, which is bucket 1 of 17.
uint32_t StringHashTable::Hash(const wchar_t* key) noexcept {
    uint32_t h = 0;
    for (const wchar_t* p = key; p && *p; ++p) {
        auto c = static_cast<uint32_t>(*p);
        // U+1F600 becomes 0xF600 after the subtraction, then is hashed as 0xD83D followed by
        // 0xDE00.
        if (c > 0xFFFF) {  // two UTF-16 units, as the 16-bit form of the text holds it
            c -= 0x10000;
            h = h * 33 + (0xD800 + (c >> 10));
            h = h * 33 + (0xDC00 + (c & 0x3FF));
        } else {
            h = h * 33 + c;
        }
    }
    return h;
}

int StringHashTable::Lookup(const wchar_t* key, uint32_t* value) const {
    if (!key) key = L"";
    uint32_t h = Hash(key);
    for (Node* node = m_buckets[h % static_cast<uint32_t>(m_bucketCount)]; node; node = node->next) {
        if (node->hash < h) continue;
        if (node->hash > h) break;
        // Equal hashes do not prove equal text: L"ab" and L"bA" both hash to 3299.
        if (std::wcscmp(node->key.c_str(), key) == 0) {
            if (value) *value = node->value;
            return 1;
        }
    }
    return 0;
}

int StringHashTable::SetAt(const wchar_t* key, uint32_t value) {
    if (!key) key = L"";
    uint32_t h = Hash(key);
    // link addresses the pointer that leads to the current node, so one assignment inserts at the
    // head, middle or end of a chain.
    Node** link = &m_buckets[h % static_cast<uint32_t>(m_bucketCount)];
    for (; *link; link = &(*link)->next) {
        Node* node = *link;
        if (node->hash < h) continue;
        if (node->hash > h) break;
        if (std::wcscmp(node->key.c_str(), key) == 0) {
            node->value = value;
            return 1;
        }
    }
    // Among equal hashes a new node goes after the existing ones.
    *link = new Node{String(key), value, *link, h};
    ++m_count;
    return 0;
}

void StringHashTable::RemoveAll() noexcept {
    for (int32_t bucket = 0; bucket < m_bucketCount; ++bucket) {
        while (Node* node = m_buckets[bucket]) {
            m_buckets[bucket] = node->next;
            delete node;
        }
    }
    m_count = 0;
}

// ---- LongHashTable ---------------------------------------------------------------------

LongHashTable::LongHashTable(int32_t bucketCount)
    : m_bucketCount(bucketCount > 0 ? bucketCount : 17), m_buckets(new Node*[static_cast<size_t>(m_bucketCount)]()) {}

LongHashTable::~LongHashTable() {
    RemoveAll();
    delete[] m_buckets;
}

// On a miss *value is left untouched; a null value pointer just tests for presence.
int LongHashTable::Lookup(uint32_t key, uint32_t* value) const {
    for (Node* node = m_buckets[key % static_cast<uint32_t>(m_bucketCount)]; node; node = node->next) {
        if (node->hash < key) continue;
        if (node->hash > key) break;
        if (node->key == key) {
            if (value) *value = node->value;
            return 1;
        }
    }
    return 0;
}

int LongHashTable::SetAt(uint32_t key, uint32_t value) {
    Node** link = &m_buckets[key % static_cast<uint32_t>(m_bucketCount)];
    for (; *link; link = &(*link)->next) {
        Node* node = *link;
        if (node->hash < key) continue;
        if (node->hash > key) break;
        node->value = value;  // equal hash means equal key
        return 1;
    }
    *link = new Node{key, value, *link, key};
    ++m_count;
    return 0;
}

void LongHashTable::RemoveAll() noexcept {
    for (int32_t bucket = 0; bucket < m_bucketCount; ++bucket) {
        while (Node* node = m_buckets[bucket]) {
            m_buckets[bucket] = node->next;
            delete node;
        }
    }
    m_count = 0;
}

// The bucket number wraps, so 18 reads bucket 1 of 17. Keys come out in ascending order.
std::basic_string<uint32_t> LongHashTable::BucketKeys(uint32_t bucket) const {
    std::basic_string<uint32_t> keys;
    for (Node* node = m_buckets[bucket % static_cast<uint32_t>(m_bucketCount)]; node; node = node->next)
        keys.push_back(node->key);
    return keys;
}

// ---- SmallIntBuffer --------------------------------------------------------------------

SmallIntBuffer::SmallIntBuffer(size_t count) : m_data(m_inline), m_heapAllocated(false), m_inline{} {
    // Up to 8 integers use the inline array, which starts zeroed. The heap array below is
    // uninitialised, so callers must write an element before reading it.
    if (count <= 8) return;
    if (count > std::numeric_limits<size_t>::max() / sizeof(int32_t)) throw std::bad_alloc();
    m_data = new int32_t[count];
    m_heapAllocated = true;
}

SmallIntBuffer::~SmallIntBuffer() {
    // Otherwise m_data points into this object and must not be deleted.
    if (m_heapAllocated) delete[] m_data;
}

std::string ToStdString(const wchar_t* wide) { return String816Helper::convert(wide); }

}  // namespace dalk
