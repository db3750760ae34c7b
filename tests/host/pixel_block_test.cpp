// The host pixel block: plane layout per pixel type, MSB-first masks, by-reference access,
// creation through the class registry, and refusal of planes and types it does not have.
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/tolvek/create_instance.h"

#include <gtest/gtest.h>

using namespace dalk::host;

namespace {

// Checks a pixel block from outside, through its COM getters and setters. A block comes from
// CreatePixelBlock or, in the last test, from the class registry followed by Reshape. Its cells
// and validity mask then arrive as VARIANTs, and PlaneArrayOf gets the SAFEARRAY out of each so
// that raw elements can be compared. The first test runs a table of pixel types against one
// expected layout; the others cover shared memory, type checks on writes and refused arguments.
struct LayoutCase {
    rstPixelType type;
    VARTYPE vt;
    // Compared with cbElements, so this is the size of one array element; a PT_COMPLEX cell has 4
    // here but takes two elements, 8 bytes in all.
    ULONG bytesPerCell;
    ULONG elementsPerCell;
};

TEST(PixelBlock, PlaneLayoutFollowsThePixelType) {
    const LayoutCase cases[] = {
        {PT_U1, VT_UI1, 1, 1},     {PT_U4, VT_UI1, 1, 1},    {PT_UCHAR, VT_UI1, 1, 1}, {PT_CHAR, VT_I1, 1, 1},
        {PT_USHORT, VT_UI2, 2, 1}, {PT_SHORT, VT_I2, 2, 1},  {PT_ULONG, VT_UI4, 4, 1}, {PT_LONG, VT_I4, 4, 1},
        {PT_FLOAT, VT_R4, 4, 1},   {PT_DOUBLE, VT_R8, 8, 1}, {PT_COMPLEX, VT_R4, 4, 2}, {PT_DCOMPLEX, VT_R8, 8, 2},
        {PT_LONGLONG, VT_I8, 8, 1}, {PT_ULONGLONG, VT_UI8, 8, 1},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.type);
        // Two planes, of which plane 1 is inspected, so the layout is checked beyond the first
        // plane. 5 x 3 gives 15 cells, deliberately not a multiple of 8, which leaves a padding
        // bit in the mask.
        auto block = CreatePixelBlock(5, 3, c.type, 2);
        ASSERT_TRUE(block);
        LONG planes = 0;
        block->get_PlaneCount(&planes);
        EXPECT_EQ(planes, 2);
        dalk::VariantHolder data, mask;
        ASSERT_EQ(block->get_PixelDataByRef(1, &data), S_OK);
        ASSERT_EQ(block->get_NoDataMaskByRef(1, &mask), S_OK);
        EXPECT_EQ(data.vt, VT_BYREF | VT_ARRAY | c.vt);
        SAFEARRAY* cells = PlaneArrayOf(data);
        SAFEARRAY* bits = PlaneArrayOf(mask);
        ASSERT_TRUE(cells && bits);
        EXPECT_EQ(cells->cDims, 2);
        EXPECT_EQ(cells->cbElements, c.bytesPerCell);
        LONG upper = 0;
        SafeArrayGetUBound(cells, 1, &upper);  // leftmost dimension: rows
        EXPECT_EQ(upper, 2);
        SafeArrayGetUBound(cells, 2, &upper);
        // Complex cells widen the column dimension instead of adding a third one: 5 columns of
        // PT_COMPLEX give 10 elements and an upper bound of 9.
        EXPECT_EQ(upper + 1, LONG(5 * c.elementsPerCell));
        // 15 cells: two mask bytes, all valid, the padding bit clear.
        ASSERT_EQ(bits->rgsabound[0].cElements, 2u);
        auto* b = static_cast<uint8_t*>(bits->pvData);
        EXPECT_EQ(b[0], 0xFF);
        EXPECT_EQ(b[1], 0xFE);
    }
}

TEST(PixelBlock, ByReferenceArraysAreTheBlocksOwnMemory) {
    auto block = CreatePixelBlock(4, 2, PT_SHORT);
    ASSERT_TRUE(block);
    dalk::VariantHolder data, mask;
    block->get_PixelDataByRef(0, &data);
    block->get_NoDataMaskByRef(0, &mask);
    auto* cells = static_cast<int16_t*>(PlaneArrayOf(data)->pvData);
    auto* bits = static_cast<uint8_t*>(PlaneArrayOf(mask)->pvData);
    // The row-major index is 1 * 4 + 2 = 6, the element read back from the owned copy at the end.
    cells[1 * 4 + 2] = -7;          // row 1, column 2
    bits[0] = 0x80 >> 5;            // only cell 5 = (row 1, column 1) valid
    data = dalk::VariantHolder();   // clearing a by-reference VARIANT leaves the block alone
    mask = dalk::VariantHolder();

    // Slots 11 and 15 hand out the same arrays; VariantCopyInd makes an owned copy.
    dalk::VariantHolder again, maskAgain, copy;
    ASSERT_EQ(block->get_PixelData(0, &again), S_OK);
    ASSERT_EQ(block->get_NoDataMask(0, &maskAgain), S_OK);
    // Equal addresses, not just equal values, show that the getter returned the block's own array.
    // The raw pointer is still good here because the block outlives the cleared VARIANTs.
    EXPECT_EQ(static_cast<int16_t*>(PlaneArrayOf(again)->pvData), cells);
    EXPECT_EQ(static_cast<uint8_t*>(PlaneArrayOf(maskAgain)->pvData)[0], 0x04);
    ASSERT_EQ(VariantCopyInd(&copy, &again), S_OK);
    EXPECT_EQ(copy.vt, VT_ARRAY | VT_I2);
    EXPECT_NE(static_cast<int16_t*>(copy.parray->pvData), cells);
    EXPECT_EQ(static_cast<int16_t*>(copy.parray->pvData)[6], -7);
}

TEST(PixelBlock, PutPixelDataChecksTypeAndSize) {
    auto block = CreatePixelBlock(2, 2, PT_FLOAT);
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    dalk::VariantHolder good;
    good.vt = VT_ARRAY | VT_R4;
    good.parray = SafeArrayCreate(VT_R4, 2, bounds);
    // Element 3 is the last of the 2 x 2 cells, so a copy that stopped short would show up.
    static_cast<float*>(good.parray->pvData)[3] = 1.5f;
    EXPECT_EQ(block->put_PixelData(0, good), S_OK);
    dalk::VariantHolder back;
    block->get_PixelData(0, &back);
    EXPECT_EQ(static_cast<float*>(PlaneArrayOf(back)->pvData)[3], 1.5f);

    dalk::VariantHolder wrongType;
    // Same 2 x 2 bounds as the accepted array, so the element type alone causes the refusal.
    wrongType.vt = VT_ARRAY | VT_R8;
    wrongType.parray = SafeArrayCreate(VT_R8, 2, bounds);
    EXPECT_EQ(block->put_PixelData(0, wrongType), E_INVALIDARG);
    dalk::VariantHolder scalar(3.0);
    EXPECT_EQ(block->put_PixelData(0, scalar), E_INVALIDARG);
}

TEST(PixelBlock, RefusesPlanesAndTypesItDoesNotHave) {
    auto block = CreatePixelBlock(3, 3, PT_UCHAR);
    rstPixelType type;
    dalk::VariantHolder v;
    // The block has one plane, so index 1 is the first one past the end.
    EXPECT_EQ(block->get_PixelType(1, &type), E_INVALIDARG);
    EXPECT_EQ(block->get_PixelType(-1, &type), E_INVALIDARG);
    EXPECT_EQ(block->get_PixelDataByRef(1, &v), E_INVALIDARG);
    EXPECT_EQ(block->get_NoDataMask(5, &v), E_INVALIDARG);
    EXPECT_EQ(block->put_PixelType(0, PT_UNKNOWN), E_INVALIDARG);
    EXPECT_FALSE(CreatePixelBlock(3, 3, rstPixelType(16)));
    EXPECT_FALSE(CreatePixelBlock(0, 3, PT_UCHAR));
    // 70000 * 70000 is 4.9e9, above the 4294967295 that a 32-bit element count can hold.
    EXPECT_FALSE(CreatePixelBlock(70000, 70000, PT_UCHAR));  // more cells than a SAFEARRAY holds
}

TEST(PixelBlock, RegistryMakesBlocksThatTheShapeInterfaceSizes) {
    ComPtr<IUnknown> object;
    ASSERT_EQ(YbCreateInstance(CLSID_PixelBlock, nullptr, 23, uuidof<IUnknown>(), object.AsVoid()), S_OK);
    ComPtr<IPixelBlockShape> shape = object.As<IPixelBlockShape>();
    ComPtr<IPixelBlock> block = object.As<IPixelBlock>();
    ASSERT_TRUE(shape && block);
    // The registry object gets its size and type only here, so the getters below must come after
    // it. The arguments run planes, width, height, type.
    ASSERT_EQ(shape->Reshape(1, 8, 6, PT_LONG), S_OK);
    LONG w = 0, h = 0;
    rstPixelType type = PT_UNKNOWN;
    block->get_Width(&w);
    block->get_Height(&h);
    block->get_PixelType(0, &type);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 6);
    EXPECT_EQ(type, PT_LONG);
    ComPtr<IPixelBlock3> b3 = object.As<IPixelBlock3>();
    // Changing the type of a block that already has a size must also change its array, from 32-bit
    // integers to VT_R8.
    ASSERT_EQ(b3->put_PixelType(0, PT_DOUBLE), S_OK);
    dalk::VariantHolder data;
    b3->get_PixelDataByRef(0, &data);
    EXPECT_EQ(data.vt, VT_BYREF | VT_ARRAY | VT_R8);
}

}  // namespace
