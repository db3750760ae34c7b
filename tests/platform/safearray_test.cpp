/*
 * Exercises the SAFEARRAY calls, mostly through dalk::SafeArrayHolder: memory layout and bounds,
 * element sizes, ownership of strings and interface pointers, and growth by redimensioning.
 * Elements go in and out through SafeArrayPutElement and SafeArrayGetElement, and several tests
 * also read the raw buffer to see where and how they were stored. The holders release their arrays
 * at the end of their scope, and the reference-count test depends on that.
 */
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

TEST(SafeArray, TwoDimensionsAreStoredColumnByColumn) {
    // 3 rows from 1, 4 columns from -2: element (r, c) lies at (c - lbc) * rows + (r - lbr).
    SAFEARRAYBOUND bounds[2] = {{3, 1}, {4, -2}};
    // Each bound is {count, lower bound}, so the second dimension runs from -2 to -2 + 4 - 1 = 1.
    dalk::SafeArrayHolder array(SafeArrayCreate(VT_I4, 2, bounds));
    ASSERT_TRUE(array);
    EXPECT_EQ(SafeArrayGetDim(array.Get()), 2u);
    EXPECT_EQ(SafeArrayGetElemsize(array.Get()), 4u);
    LONG lo = 0, hi = 0;
    ASSERT_EQ(SafeArrayGetLBound(array.Get(), 1, &lo), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(array.Get(), 1, &hi), S_OK);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 3);
    ASSERT_EQ(SafeArrayGetLBound(array.Get(), 2, &lo), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(array.Get(), 2, &hi), S_OK);
    EXPECT_EQ(lo, -2);
    EXPECT_EQ(hi, 1);
    // Dimensions are numbered from 1, so both 3 and 0 fall outside a two-dimensional array.
    EXPECT_EQ(SafeArrayGetUBound(array.Get(), 3, &hi), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetLBound(array.Get(), 0, &hi), DISP_E_BADINDEX);

    for (LONG row = 1; row <= 3; ++row)
        for (LONG col = -2; col <= 1; ++col) {
            LONG index[2] = {row, col};
            // Every cell gets a different value, from 98 at (1, -2) to 301 at (3, 1), so swapped
            // indices or a wrong stride would show.
            int32_t value = row * 100 + col;
            ASSERT_EQ(SafeArrayPutElement(array.Get(), index, &value), S_OK);
        }
    int32_t* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(array.Get(), reinterpret_cast<void**>(&data)), S_OK);
    // Row 3, column 1 lies at (1 + 2) * 3 + (3 - 1) = 11, the last of the 12 elements.
    for (LONG row = 1; row <= 3; ++row)
        for (LONG col = -2; col <= 1; ++col)
            EXPECT_EQ(data[(col + 2) * 3 + (row - 1)], row * 100 + col) << row << "," << col;
    // The data lock is still held, so the destroy must be refused and leave the array usable for
    // the calls below.
    EXPECT_EQ(SafeArrayDestroy(array.Get()), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnaccessData(array.Get()), S_OK);
    // The lock count is back at zero, so an unmatched second call is an error.
    EXPECT_EQ(SafeArrayUnaccessData(array.Get()), E_UNEXPECTED);

    int32_t read = 0;
    LONG inside[2] = {3, 1};
    ASSERT_EQ(SafeArrayGetElement(array.Get(), inside, &read), S_OK);
    EXPECT_EQ(read, 301);
    // Each pair misses by one on a single side: rows 0 and 4 around 1..3, columns -3 and 2 around
    // -2..1.
    for (auto outside : {std::pair<LONG, LONG>{0, 0}, {4, 0}, {1, -3}, {1, 2}}) {
        LONG index[2] = {outside.first, outside.second};
        EXPECT_EQ(SafeArrayGetElement(array.Get(), index, &read), DISP_E_BADINDEX);
        EXPECT_EQ(SafeArrayPutElement(array.Get(), index, &read), DISP_E_BADINDEX);
    }
}

TEST(SafeArray, ElementTypesAndSizes) {
    // The 24 bytes of a VARIANT assume 8-byte pointers, while the BSTR and interface rows follow
    // the platform through sizeof.
    struct Case {
        VARTYPE vt;
        UINT size;
    } cases[] = {{VT_UI1, 1}, {VT_I1, 1}, {VT_UI2, 2}, {VT_I2, 2}, {VT_BOOL, 2}, {VT_UI4, 4}, {VT_I4, 4},
                 {VT_R4, 4}, {VT_R8, 8}, {VT_I8, 8}, {VT_UI8, 8}, {VT_BSTR, sizeof(BSTR)},
                 {VT_UNKNOWN, sizeof(void*)}, {VT_VARIANT, 24}};
    for (const auto& c : cases) {
        dalk::SafeArrayHolder array(SafeArrayCreateVector(c.vt, 0, 2));
        ASSERT_TRUE(array) << c.vt;
        EXPECT_EQ(SafeArrayGetElemsize(array.Get()), c.size) << c.vt;
        VARTYPE vt = VT_EMPTY;
        ASSERT_EQ(SafeArrayGetVartype(array.Get(), &vt), S_OK);
        EXPECT_EQ(vt, c.vt);
    }
    // VT_NULL has no element storage. Creation returns an array and not an HRESULT, so the refusal
    // shows as a null pointer.
    EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 2), nullptr);
}

TEST(SafeArray, OwnsTextAndCopiesDeeply) {
    dalk::SafeArrayHolder array(SafeArrayCreateVector(VT_BSTR, 0, 2));
    BSTR text = SysAllocString(L"zone");
    LONG index = 1;
    // For VT_BSTR the string itself is passed, whereas the numeric types pass the address of the
    // value.
    ASSERT_EQ(SafeArrayPutElement(array.Get(), &index, text), S_OK);
    SysFreeString(text);  // the array holds its own copy

    dalk::SafeArrayHolder copy;
    ASSERT_EQ(SafeArrayCopy(array.Get(), &copy), S_OK);
    BSTR original = static_cast<BSTR*>(array.Get()->pvData)[1];
    BSTR copied = static_cast<BSTR*>(copy.Get()->pvData)[1];
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied, original);
    EXPECT_EQ(std::wstring(copied), L"zone");

    BSTR out = nullptr;
    // Unlike the put, the get takes the address of a BSTR and fills it with a new copy, which the
    // caller has to free.
    ASSERT_EQ(SafeArrayGetElement(copy.Get(), &index, &out), S_OK);
    EXPECT_EQ(std::wstring(out), L"zone");
    EXPECT_NE(out, copied);
    SysFreeString(out);

    // A VARIANT holding the array owns it: copy and clear follow the array.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_BSTR;
    // Detach leaves the holder empty, so the array has one owner, v, and is freed once by
    // VariantClear.
    v.parray = copy.Detach();
    dalk::VariantHolder held(v);
    EXPECT_NE(held.parray, v.parray);
    // Clearing v destroys its array; the text read through held afterwards proves that the holder
    // made a deep copy.
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(std::wstring(static_cast<BSTR*>(held.parray->pvData)[1]), L"zone");
}

// An object whose reference count the test can read. It starts at 1 for the test's own reference,
// and Release never deletes, so the count can still be checked once the arrays are gone.
struct Counted final : IUnknown {
    std::atomic<ULONG> refs{1};
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }  // lives on the stack of the test
};

TEST(SafeArray, InterfaceElementsAreReferenced) {
    Counted object;
    {
        // Only the last of the three slots is filled, so copying and destroying must also cope
        // with null interface pointers.
        dalk::SafeArrayHolder array(SafeArrayCreateVector(VT_UNKNOWN, 0, 3));
        LONG index = 2;
        ASSERT_EQ(SafeArrayPutElement(array.Get(), &index, &object), S_OK);
        EXPECT_EQ(object.refs, 2u);
        dalk::SafeArrayHolder copy;
        ASSERT_EQ(SafeArrayCopy(array.Get(), &copy), S_OK);
        // One reference each for the test, the array and its copy.
        EXPECT_EQ(object.refs, 3u);
    }
    EXPECT_EQ(object.refs, 1u);
}

TEST(SafeArray, RedimKeepsElementsAndZeroesNewOnes) {
    // Starting with no elements makes the first pass grow the array from nothing.
    dalk::SafeArrayHolder array(SafeArrayCreateVector(VT_R8, 0, 0));
    ASSERT_TRUE(array);
    for (ULONG size = 1; size <= 4; ++size) {
        SAFEARRAYBOUND bound{size, 0};
        ASSERT_EQ(SafeArrayRedim(array.Get(), &bound), S_OK);
        LONG last = static_cast<LONG>(size) - 1;
        // Starts at a value other than zero, so a get that wrote nothing would fail the check.
        double zero = -1;
        ASSERT_EQ(SafeArrayGetElement(array.Get(), &last, &zero), S_OK);
        EXPECT_EQ(zero, 0.0);
        double value = size * 1.5;
        ASSERT_EQ(SafeArrayPutElement(array.Get(), &last, &value), S_OK);
    }
    const double* data = static_cast<const double*>(array.Get()->pvData);
    // The values 1.5, 3, 4.5 and 6 were each written after a different redim, so the earlier ones
    // must have survived the later ones.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(data[i], (i + 1) * 1.5);
    LONG upper = 0;
    SafeArrayGetUBound(array.Get(), 1, &upper);
    EXPECT_EQ(upper, 3);
}

}  // namespace
