// The small shared containers of the COM classes: the chained hash tables that map names
// (StringHashTable) and numbers (LongHashTable) to numbers for the grid object and the
// band, SmallIntBuffer (integers kept inline while few), ToStdString and the bitwise-or
// of flag enumerations. None of them locks: the owner serialises access.
// The missing-argument VARIANT is vtMissing (platform/com/variant.h).
#pragma once

#include "platform/tolvek/string.h"

#include <cstdint>
#include <string>
#include <type_traits>

namespace dalk {

// Text keys, compared exactly (case counts); hash h = h * 33 + c over the UTF-16 units.
class StringHashTable {
public:
    explicit StringHashTable(int32_t bucketCount = 17);
    ~StringHashTable();
    StringHashTable(const StringHashTable&) = delete;
    StringHashTable& operator=(const StringHashTable&) = delete;

    // 1 and the value when found, else 0.
    int Lookup(const wchar_t* key, uint32_t* value) const;
    // 1 when the key existed (its value replaced), 0 when a node was added.
    int SetAt(const wchar_t* key, uint32_t value);
    void RemoveAll() noexcept;
    int32_t Count() const noexcept { return m_count; }
    static uint32_t Hash(const wchar_t* key) noexcept;

private:
    struct Node {
        String key;
        uint32_t value;
        Node* next;
        uint32_t hash;
    };
    int32_t m_bucketCount;
    int32_t m_count = 0;
    Node** m_buckets;
};

// 32-bit keys; the hash is the key.
class LongHashTable {
public:
    explicit LongHashTable(int32_t bucketCount = 17);
    ~LongHashTable();
    LongHashTable(const LongHashTable&) = delete;
    LongHashTable& operator=(const LongHashTable&) = delete;

    int Lookup(uint32_t key, uint32_t* value) const;
    int SetAt(uint32_t key, uint32_t value);
    void RemoveAll() noexcept;
    int32_t Count() const noexcept { return m_count; }
    // The keys of one bucket in chain order (tests).
    std::basic_string<uint32_t> BucketKeys(uint32_t bucket) const;

private:
    struct Node {
        uint32_t key;
        uint32_t value;
        Node* next;
        uint32_t hash;
    };
    int32_t m_bucketCount;
    int32_t m_count = 0;
    Node** m_buckets;
};

// n integers, inline when n <= 8.
class SmallIntBuffer {
public:
    explicit SmallIntBuffer(size_t count);
    ~SmallIntBuffer();
    SmallIntBuffer(const SmallIntBuffer&) = delete;
    SmallIntBuffer& operator=(const SmallIntBuffer&) = delete;
    int32_t* Data() noexcept { return m_data; }
    bool OnHeap() const noexcept { return m_heapAllocated; }

private:
    int32_t* m_data;
    bool m_heapAllocated;
    int32_t m_inline[8];
};

// The framework's 8-bit conversion (UTF-8 here).
std::string ToStdString(const wchar_t* wide);

}  // namespace dalk

// Gives a flag enumeration its operator|: DALK_FLAG_ENUM(MyFlags);
#define DALK_FLAG_ENUM(Enum)                                                                  \
    constexpr Enum operator|(Enum a, Enum b) noexcept {                                       \
        using U = std::underlying_type_t<Enum>;                                               \
        return static_cast<Enum>(static_cast<U>(a) | static_cast<U>(b));                      \
    }
