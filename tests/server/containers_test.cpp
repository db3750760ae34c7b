/*
 * Tests the server's own containers and small helpers against rules restated here by hand.
 * BaseArray gets the most attention: how its block grows and shrinks, which indexes it accepts,
 * and what remains after the heap refuses memory. The hash table tests then check replacement,
 * hashing and bucket order, and the rest covers the inline buffer, flag enums and UTF-8 text. Each
 * test builds its own containers, and simulated heap failures end with their scope.
 */
#include "platform/com/variant_types.h"
#include "platform/win/heap.h"
#include "server/base_array.h"
#include "server/containers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using PointerArray = dalk::BaseArray<void*>;

// Makes distinct, recognisable pointer values that are compared but never dereferenced.
void* Pointer(intptr_t value) { return reinterpret_cast<void*>(value); }

// The growth rule written out: half again, at least the minimum block and two more.
int32_t NextCapacity(int32_t capacity, int32_t minimum) {
    // Integer division rounds down: from 8, 9 * 3 / 2 gives 13, and 13 gives 14 * 3 / 2 = 21. The
    // floor of capacity + 2 matters only when starting from 0 with a minimum below 2, where half
    // again would give just 1.
    int32_t grown = std::max((capacity + 1) * 3 / 2, minimum);
    return grown < capacity + 2 ? capacity + 2 : grown;
}

TEST(BaseArrayTest, GrowsByHalfFromTheMinimumBlock) {
    PointerArray array;
    EXPECT_EQ(array.Capacity(), 8);
    std::vector<int32_t> capacities{array.Capacity()};
    for (intptr_t value = 0; value < 40; ++value) {
        ASSERT_TRUE(array.Add(Pointer(value)));
        if (array.Capacity() != capacities.back()) capacities.push_back(array.Capacity());
    }
    std::vector<int32_t> expected{8};
    while (expected.back() < 40) expected.push_back(NextCapacity(expected.back(), 8));
    EXPECT_EQ(capacities, expected);  // 8, 13, 21, 33, 51
    for (intptr_t value = 0; value < 40; ++value) EXPECT_EQ(array[static_cast<int32_t>(value)], Pointer(value));

    dalk::BaseArray<VARIANT> variants{dalk::BaseArray<VARIANT>::NoBlock{}};
    EXPECT_EQ(variants.Capacity(), 0);
    VARIANT v{};
    v.vt = VT_I4;
    for (int32_t count = 1; count <= 4; ++count) {
        v.lVal = count;
        ASSERT_TRUE(variants.Add(v));
        // Starting without a block, the first Add jumps to 3 elements and the fourth to (3 + 1) *
        // 3 / 2 = 6. Six VARIANTs of 24 bytes make the 144 bytes of heap checked below, which
        // assumes a 64-bit build.
        EXPECT_EQ(variants.Capacity(), count <= 3 ? 3 : 6) << count;
    }
    EXPECT_EQ(variants[3].lVal, 4);
    EXPECT_EQ(HeapSize(GetProcessHeap(), 0, variants.Data()), 144u);
}

TEST(BaseArrayTest, InsertAtAndRemoveIndexRules) {
    PointerArray array;
    for (intptr_t value = 1; value <= 3; ++value) array.Add(Pointer(value));
    EXPECT_TRUE(array.InsertAt(Pointer(9), 0));
    EXPECT_TRUE(array.InsertAt(Pointer(8), array.Count()));  // index count appends
    EXPECT_TRUE(array.InsertAt(Pointer(7), -1));             // so does a negative one
    EXPECT_THROW(array.InsertAt(Pointer(6), array.Count() + 1), std::out_of_range);
    std::vector<void*> contents(array.Data(), array.Data() + array.Count());
    EXPECT_EQ(contents, (std::vector<void*>{Pointer(9), Pointer(1), Pointer(2), Pointer(3), Pointer(8), Pointer(7)}));

    EXPECT_TRUE(array.Remove(1));
    EXPECT_TRUE(array.Remove(-1));
    EXPECT_THROW(array.Remove(array.Count()), std::out_of_range);
    contents.assign(array.Data(), array.Data() + array.Count());
    EXPECT_EQ(contents, (std::vector<void*>{Pointer(9), Pointer(2), Pointer(3), Pointer(8)}));

    PointerArray single;
    single.Add(Pointer(1));
    EXPECT_TRUE(single.Remove(-1));
    EXPECT_EQ(single.Count(), 0);
    EXPECT_EQ(single.Capacity(), 8);
    // The exception is a plain string and its text matters, so it is caught by hand. An empty
    // array reports this even for index 0, while a bad index in a filled one throws
    // std::out_of_range.
    try {
        single.Remove(0);
        ADD_FAILURE() << "Remove on an empty array must throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Cannot call Remove on empty BaseArray");
    }

    // The arrays only borrow this storage, so it is declared before them and outlives them. With
    // room for nothing Add throws; with room for two it works until full and then returns false.
    void* storage[2];
    PointerArray borrowed(storage, 0);
    try {
        borrowed.Add(Pointer(1));
        ADD_FAILURE() << "a borrowed block without room must throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Reserved is less than elements");
    }
    PointerArray fixed(storage, 2);
    EXPECT_TRUE(fixed.Add(Pointer(1)));
    EXPECT_TRUE(fixed.Add(Pointer(2)));
    EXPECT_FALSE(fixed.Add(Pointer(3)));  // cannot grow memory it does not own
    EXPECT_EQ(fixed.Count(), 2);
}

TEST(BaseArrayTest, ShrinksOnlyWhenFarTooLarge) {
    // 1000 pointers land in a block of 1366; remove from the end until the first shrink.
    PointerArray full;
    for (int32_t value = 0; value < 1000; ++value) full.Add(Pointer(value));
    const int32_t capacity = full.Capacity();
    int32_t firstShrinkAt = -1, shrunkTo = -1;
    // The block of 1366 stays until 910 elements are left: 910 * 3 / 2 = 1365 is below 1366, while
    // 911 gives 1366. Then 911 * 8 = 7288 bytes round up to 8192, so the new capacity is 1024.
    while (full.Count() > 0) {
        full.Remove(-1);
        if (full.Capacity() != capacity) {
            firstShrinkAt = full.Count();
            shrunkTo = full.Capacity();
            break;
        }
    }
    // Reference: the first n with n + 128 < c and n * 3 / 2 < c, sized (n + 1) elements
    // rounded up to 1024 bytes.
    int32_t n = 1000;
    while (!(n + 128 < capacity && n * 3 / 2 < capacity)) --n;
    EXPECT_EQ(firstShrinkAt, n);
    EXPECT_EQ(shrunkTo, static_cast<int32_t>(((n + 1) * 8 + 1023) / 1024 * 1024 / 8));
    for (int32_t index = 0; index < full.Count(); ++index) ASSERT_EQ(full[index], Pointer(index));
}

TEST(BaseArrayTest, HeapFailureLeavesTheArrayUnchanged) {
    PointerArray array;
    for (intptr_t value = 0; value < 8; ++value) array.Add(Pointer(value));
    void* block = array.Data();
    {
        // All eight places are taken, so the next Add needs a larger block and cannot succeed
        // without one. Add reports the failure as false, but a constructor has no return value and
        // throws.
        dalk::win::HeapFailureScope noMemory(0);
        EXPECT_FALSE(array.Add(Pointer(99)));
        EXPECT_THROW(PointerArray(), std::bad_alloc);
    }
    EXPECT_EQ(array.Count(), 8);
    EXPECT_EQ(array.Capacity(), 8);
    EXPECT_EQ(array.Data(), block);
    EXPECT_TRUE(array.Add(Pointer(99)));

    dalk::BaseArray<int32_t> empty{dalk::BaseArray<int32_t>::NoBlock{}};
    {
        dalk::win::HeapFailureScope noMemory(0);
        EXPECT_FALSE(empty.Add(5));
    }
    EXPECT_EQ(empty.Count(), 0);
    EXPECT_EQ(empty.Capacity(), 0);
    EXPECT_TRUE(empty.Add(5));
    EXPECT_EQ(empty.Capacity(), 16);
}

TEST(HashTableTest, StringKeysAreCaseSensitiveAndChainedByHash) {
    dalk::StringHashTable table;
    EXPECT_EQ(table.SetAt(L"A", 1), 0);
    EXPECT_EQ(table.SetAt(L"a", 2), 0);
    EXPECT_EQ(table.SetAt(L"", 3), 0);
    EXPECT_EQ(table.SetAt(L"A", 4), 1);  // replaced, not added
    EXPECT_EQ(table.Count(), 3);
    uint32_t value = 0;
    EXPECT_EQ(table.Lookup(L"A", &value), 1);
    EXPECT_EQ(value, 4u);
    EXPECT_EQ(table.Lookup(L"a", &value), 1);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(table.Lookup(L"b", &value), 0);
    EXPECT_EQ(dalk::StringHashTable::Hash(L""), 0u);

    // h = h * 33 + c over UTF-16 units; a character beyond the BMP counts as its pair.
    uint32_t expected = 0;
    for (wchar_t c : std::wstring(L"Slope")) expected = expected * 33 + static_cast<uint32_t>(c);
    EXPECT_EQ(dalk::StringHashTable::Hash(L"Slope"), expected);
    // U+1F600 must be hashed as the surrogates 0xD83D and 0xDE00. Storing it in a single unit
    // works only where wchar_t has 32 bits, which this test takes for granted.
    const wchar_t astral[] = {static_cast<wchar_t>(0x1F600), 0};
    EXPECT_EQ(dalk::StringHashTable::Hash(astral), 0xD83Du * 33 + 0xDE00u);

    table.RemoveAll();
    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(table.Lookup(L"A", &value), 0);
}

TEST(HashTableTest, LongKeysShareBucketsInAscendingOrder) {
    dalk::LongHashTable table;
    EXPECT_EQ(table.SetAt(22, 220), 0);
    EXPECT_EQ(table.SetAt(5, 50), 0);
    // 22 went in first but stands behind 5, since the chain is kept in ascending order. 5, 22 and
    // 39 lie 17 apart and meet in one bucket.
    EXPECT_EQ(table.BucketKeys(5), (std::basic_string<uint32_t>{5, 22}));
    uint32_t value = 0;
    EXPECT_EQ(table.Lookup(39, &value), 0);  // same bucket, walks past both
    EXPECT_EQ(table.Lookup(22, &value), 1);
    EXPECT_EQ(value, 220u);
    EXPECT_EQ(table.SetAt(5, 51), 1);
    EXPECT_EQ(table.Count(), 2);
}

TEST(SmallIntBufferTest, InlineUpToEight) {
    dalk::SmallIntBuffer small(8);
    EXPECT_FALSE(small.OnHeap());
    dalk::SmallIntBuffer large(9);
    EXPECT_TRUE(large.OnHeap());
    large.Data()[8] = 42;
    EXPECT_EQ(large.Data()[8], 42);
    // No heap can serve this many elements, so the request must end in an exception and not in a
    // block that is too short.
    EXPECT_THROW(dalk::SmallIntBuffer(SIZE_MAX / 2), std::bad_alloc);
}

enum class Flags : uint32_t { None = 0, A = 1, B = 4 };
DALK_FLAG_ENUM(Flags)

TEST(SmallHelpersTest, FlagOrAndNarrowText) {
    // The operator from the macro must return Flags itself, not an integer, so that combined
    // values can be passed on without a cast.
    static_assert(std::is_same_v<decltype(Flags::A | Flags::B), Flags>);
    EXPECT_EQ(static_cast<uint32_t>(Flags::A | Flags::B), 5u);
    EXPECT_EQ(dalk::ToStdString(L"gr\u00fcn"), std::string("gr\xc3\xbcn"));
}

}  // namespace
