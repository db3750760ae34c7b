// BaseArray<T>: the framework's growable array on the process heap, for plain values
// (integers, pointers, VARIANTs copied as their 24 bytes). Elements are moved bitwise. It
// grows by half its size and shrinks only when far more than needed is held, and a heap
// failure leaves it unchanged with a false answer. The symbol table, the message collector,
// the grid object and the band keep their lists in it; the owner serialises access.
#pragma once

#include "platform/win/heap.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace dalk {

template <class T>
class BaseArray {
    static_assert(std::is_trivially_copyable_v<T>, "BaseArray moves its elements bitwise");

public:
    // The smallest block: 64 bytes rounded up to whole elements.
    static constexpr int32_t kMinimumElements = static_cast<int32_t>((64 + sizeof(T) - 1) / sizeof(T));

    // Owning, with the minimum block; throws std::bad_alloc when the heap has none.
    BaseArray() : m_heap(GetProcessHeap()), m_data(nullptr), m_count(0), m_capacity(0), m_ownsMemory(true) {
        m_data = static_cast<T*>(HeapAlloc(m_heap, 0, static_cast<size_t>(kMinimumElements) * sizeof(T)));
        if (!m_data) throw std::bad_alloc();
        m_capacity = kMinimumElements;
    }
    // Owning, without a block: the first insertion allocates the minimum block.
    struct NoBlock {};
    explicit BaseArray(NoBlock) noexcept
        : m_heap(GetProcessHeap()), m_data(nullptr), m_count(0), m_capacity(0), m_ownsMemory(true) {}
    // Over memory the caller owns: never grows, shrinks or frees it.
    BaseArray(T* data, int32_t capacity) noexcept
        : m_heap(GetProcessHeap()), m_data(data), m_count(0), m_capacity(capacity), m_ownsMemory(false) {}

    BaseArray(const BaseArray&) = delete;
    BaseArray& operator=(const BaseArray&) = delete;
    ~BaseArray() {
        if (m_ownsMemory && m_data) HeapFree(m_heap, 0, m_data);
    }

    bool Add(const T& value) {
        if (m_count < 0) throw std::out_of_range("value outside of BaseArray bounds");
        return InsertAt(value, m_count);
    }

    // Inserts before the element at index; a negative index appends.
    bool InsertAt(const T& value, int32_t index) {
        if (index < 0) index = m_count;
        if (index > m_count) throw std::out_of_range("value outside of BaseArray bounds");
        if (m_count == 0) {
            if (!m_ownsMemory && m_capacity < 1) throw "Reserved is less than elements";
            if (m_ownsMemory && (m_capacity < 1 || !m_data)) {
                if (m_data) HeapFree(m_heap, 0, m_data);
                m_data = static_cast<T*>(HeapAlloc(m_heap, 0, static_cast<size_t>(kMinimumElements) * sizeof(T)));
                if (!m_data) {
                    m_capacity = 0;
                    return false;
                }
                m_capacity = kMinimumElements;
            }
            std::memcpy(static_cast<void*>(&m_data[0]), &value, sizeof(T));
            m_count = 1;
            return true;
        }
        if (m_capacity > m_count && m_data) {
            std::memmove(static_cast<void*>(m_data + index + 1), m_data + index,
                         static_cast<size_t>(m_count - index) * sizeof(T));
            std::memcpy(static_cast<void*>(&m_data[index]), &value, sizeof(T));
            ++m_count;
            return true;
        }
        return Grow(value, index);
    }

    // Removes the element at index; a negative index removes the last one. False only when
    // a due shrink could not allocate (the element is removed all the same).
    bool Remove(int32_t index) {
        if (m_count == 0 || !m_data) throw "Cannot call Remove on empty BaseArray";
        if (index < 0) index = m_count - 1;
        if (index >= m_count) throw std::out_of_range("value outside of BaseArray bounds");
        std::memmove(static_cast<void*>(m_data + index), m_data + index + 1,
                     static_cast<size_t>(m_count - index - 1) * sizeof(T));
        --m_count;
        return m_ownsMemory ? Shrink() : true;
    }

    T* Data() noexcept { return m_data; }
    const T* Data() const noexcept { return m_data; }
    int32_t Count() const noexcept { return m_count; }
    int32_t Capacity() const noexcept { return m_capacity; }
    bool OwnsMemory() const noexcept { return m_ownsMemory; }
    T& operator[](int32_t index) noexcept { return m_data[index]; }
    const T& operator[](int32_t index) const noexcept { return m_data[index]; }

private:
    static constexpr int64_t kByteLimit = int64_t{1} << 31;

    bool Grow(const T& value, int32_t index) {
        if (!m_ownsMemory) return false;
        const int64_t size = static_cast<int64_t>(sizeof(T));
        if ((static_cast<int64_t>(m_capacity) + 2) * size >= kByteLimit) return false;
        int64_t elements = std::max<int64_t>((static_cast<int64_t>(m_capacity) + 1) * 3 / 2, kMinimumElements);
        if (elements < m_capacity + 2 || elements * size >= kByteLimit) elements = m_capacity + 2;
        T* block = static_cast<T*>(HeapAlloc(m_heap, 0, static_cast<size_t>(elements * size)));
        if (!block) return false;
        if (index > 0) std::memcpy(static_cast<void*>(block), m_data, static_cast<size_t>(index) * sizeof(T));
        std::memcpy(static_cast<void*>(&block[index]), &value, sizeof(T));
        if (m_count > index)
            std::memcpy(static_cast<void*>(block + index + 1), m_data + index,
                        static_cast<size_t>(m_count - index) * sizeof(T));
        if (m_data) HeapFree(m_heap, 0, m_data);
        m_data = block;
        m_capacity = static_cast<int32_t>(elements);
        ++m_count;
        return true;
    }

    bool Shrink() {
        const int64_t n = m_count, c = m_capacity, size = static_cast<int64_t>(sizeof(T));
        if (n + 128 >= c || n * 3 / 2 >= c) return true;
        const int64_t needed = (n + 1) * size;
        const int64_t unit = n < 129 ? 64 : 1024;
        int64_t bytes = (needed + unit - 1) / unit * unit;
        if (bytes < needed || bytes >= kByteLimit) bytes = needed;
        T* block = static_cast<T*>(HeapAlloc(m_heap, 0, static_cast<size_t>(bytes)));
        if (!block) return false;
        if (n) std::memcpy(static_cast<void*>(block), m_data, static_cast<size_t>(n) * sizeof(T));
        HeapFree(m_heap, 0, m_data);
        m_data = block;
        m_capacity = static_cast<int32_t>(bytes / size);
        return true;
    }

    HANDLE m_heap;
    T* m_data;
    int32_t m_count;
    int32_t m_capacity;
    bool m_ownsMemory;
};

}  // namespace dalk
