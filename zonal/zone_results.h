// Results of a zonal statistics run: the per-zone record that the writers read, and the
// zone-valid bits (one per zone index, in 32-bit words, least significant bit first) that
// remove a zone from every output when cleared.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <vector>

struct ZoneStatsRecord {
    double min = DBL_MAX;
    double max = -DBL_MAX;
    double sum = 0.0;
    uint64_t count = 0;
    double mean = 0.0;
    double std = 0.0;
    double median = 0.0;
    double majority = 0.0;
    double minority = 0.0;
    int32_t variety = 0;
    std::vector<double> percentileValues;
    uint64_t majorityCount = 0;
    uint64_t minorityCount = 0;
    float majorityPercent = 0.0f;
    float minorityPercent = 0.0f;
};

class ZoneValidBits {
public:
    ZoneValidBits() = default;
    explicit ZoneValidBits(size_t count, bool value = true) { assign(count, value); }

    void assign(size_t count, bool value) {
        m_size = count;
        m_words.assign((count + 31) / 32, value ? 0xFFFFFFFFu : 0u);
        TrimTail();
    }
    void resize(size_t count, bool value) {
        const size_t old = m_size;
        m_words.resize((count + 31) / 32, 0u);
        m_size = count;
        for (size_t i = old; i < count; ++i) set(i, value);
        TrimTail();
    }
    size_t size() const { return m_size; }
    bool test(size_t index) const { return (m_words[index >> 5] >> (index & 31)) & 1u; }
    void set(size_t index, bool value = true) {
        const uint32_t bit = 1u << (index & 31);
        if (value) m_words[index >> 5] |= bit; else m_words[index >> 5] &= ~bit;
    }
    void clear(size_t index) { set(index, false); }
    // this &= other over the common length.
    void AndWith(const ZoneValidBits& other) {
        const size_t n = std::min(m_words.size(), other.m_words.size());
        for (size_t w = 0; w < n; ++w) m_words[w] &= other.m_words[w];
    }
    void swap(ZoneValidBits& other) noexcept {
        m_words.swap(other.m_words);
        std::swap(m_size, other.m_size);
    }
    const std::vector<uint32_t>& words() const { return m_words; }
    friend bool operator==(const ZoneValidBits&, const ZoneValidBits&) = default;

private:
    void TrimTail() {
        if (m_size % 32 != 0 && !m_words.empty()) m_words.back() &= (1u << (m_size % 32)) - 1u;
    }
    std::vector<uint32_t> m_words;
    size_t m_size = 0;
};
