// The tile map of a sparse raster: a hash map from tile key to tile that keeps its tiles in
// one sequence, in insertion order, so that walking the map reads memory front to back. A
// chained hash over a power-of-two bucket array finds a key: the bucket of a key is its hash
// AND (bucket count - 1), and the map doubles its buckets when the tile count would pass
// bucket count times the maximum load factor.
//
// Chosen over std::unordered_map because a node-based map walks its tiles in bucket order,
// one cache miss per tile, which made a full cursor walk many times slower than rendering the
// same blocks from a dense array. Tiles are never removed one by one (only clear() removes
// them), so tiles can sit in a vector and be named by their position.
//
// Positions and references stay valid until the next insertion of a new key (which may move
// the tiles) or clear().
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Vu {

template <class Key, class Tile, class Hash, class KeyEqual>
class SparseTileMap {
public:
    struct Entry {
        const Key first;  // the key, fixed once inserted
        Tile second;
    };
    using value_type = Entry;
    using iterator = Entry*;
    using const_iterator = const Entry*;

    explicit SparseTileMap(size_t bucketCount = 8) : m_heads(RoundUpToPowerOfTwo(bucketCount), kNone32) {}

    size_t size() const noexcept { return m_entries.size(); }
    bool empty() const noexcept { return m_entries.empty(); }
    size_t bucket_count() const noexcept { return m_heads.size(); }
    float max_load_factor() const noexcept { return m_maxLoad; }
    void max_load_factor(float load) {
        m_maxLoad = load > 0.0f ? load : 1.0f;
        GrowFor(m_entries.size());
    }
    void reserve(size_t tileCount) {
        m_entries.reserve(tileCount);
        m_chain.reserve(tileCount);
        GrowFor(tileCount);
    }

    // Heap bytes held by the map: tiles, key chain and bucket array.
    size_t memory_bytes() const noexcept {
        return m_entries.capacity() * sizeof(Entry) + m_chain.capacity() * sizeof(Link) +
               m_heads.capacity() * sizeof(uint32_t);
    }

    iterator begin() noexcept { return m_entries.data(); }
    iterator end() noexcept { return m_entries.data() + m_entries.size(); }
    const_iterator begin() const noexcept { return m_entries.data(); }
    const_iterator end() const noexcept { return m_entries.data() + m_entries.size(); }

    // Entry at a position of the sequence (0 .. size() - 1).
    Entry& operator[](size_t position) noexcept { return m_entries[position]; }
    const Entry& operator[](size_t position) const noexcept { return m_entries[position]; }

    // Key at a position, read from the compact key array: scanning keys this way reads
    // a few bytes per tile instead of whole tiles.
    const Key& key_at(size_t position) const noexcept { return m_chain[position].key; }

    iterator find(const Key& key) noexcept {
        const size_t position = Find(key);
        return position == kNone ? end() : begin() + position;
    }
    const_iterator find(const Key& key) const noexcept {
        const size_t position = Find(key);
        return position == kNone ? end() : begin() + position;
    }
    size_t count(const Key& key) const noexcept { return Find(key) == kNone ? 0 : 1; }
    Tile& at(const Key& key) {
        const size_t position = Find(key);
        if (position == kNone) throw std::out_of_range("no tile with this key");
        return m_entries[position].second;
    }
    const Tile& at(const Key& key) const { return const_cast<SparseTileMap*>(this)->at(key); }

    // The tile of `key`, value-initialised when new; the bool tells whether it was inserted.
    std::pair<iterator, bool> try_emplace(const Key& key) {
        const size_t found = Find(key);
        if (found != kNone) return {begin() + found, false};
        GrowFor(m_entries.size() + 1);
        m_entries.push_back(Entry{key, Tile{}});
        const size_t bucket = BucketOf(key);
        try {
            m_chain.push_back({key, m_heads[bucket]});
        } catch (...) {
            m_entries.pop_back();
            throw;
        }
        m_heads[bucket] = static_cast<uint32_t>(m_entries.size() - 1);
        return {end() - 1, true};
    }

    // Removes every tile; the bucket count stays.
    void clear() noexcept {
        m_entries.clear();
        m_chain.clear();
        std::fill(m_heads.begin(), m_heads.end(), kNone32);
    }

private:
    static constexpr size_t kNone = std::numeric_limits<size_t>::max();
    static constexpr uint32_t kNone32 = std::numeric_limits<uint32_t>::max();

    // Keys and links kept apart from the tiles, so that a lookup walks a compact array.
    struct Link {
        Key key;
        uint32_t next;
    };

    static size_t RoundUpToPowerOfTwo(size_t count) {
        size_t buckets = 1;
        while (buckets < count) buckets *= 2;
        return buckets;
    }
    size_t BucketOf(const Key& key) const noexcept { return Hash{}(key) & (m_heads.size() - 1); }

    size_t Find(const Key& key) const noexcept {
        for (uint32_t position = m_heads[BucketOf(key)]; position != kNone32; position = m_chain[position].next)
            if (KeyEqual{}(m_chain[position].key, key)) return position;
        return kNone;
    }

    void GrowFor(size_t tileCount) {
        if (tileCount >= kNone32) throw std::length_error("too many tiles");
        size_t buckets = m_heads.size();
        while (static_cast<double>(tileCount) > static_cast<double>(buckets) * m_maxLoad) buckets *= 2;
        if (buckets == m_heads.size()) return;
        std::vector<uint32_t> heads(buckets, kNone32);
        m_heads.swap(heads);
        // Relink in sequence order; each chain then lists later tiles first.
        for (size_t position = 0; position < m_chain.size(); ++position) {
            const size_t bucket = BucketOf(m_chain[position].key);
            m_chain[position].next = m_heads[bucket];
            m_heads[bucket] = static_cast<uint32_t>(position);
        }
    }

    std::vector<Entry> m_entries;
    std::vector<Link> m_chain;
    std::vector<uint32_t> m_heads;
    float m_maxLoad = 1.0f;
};

}  // namespace Vu
