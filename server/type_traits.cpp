/*
 * Builds the default NoData VARIANT for a pixel type code and converts 8-, 16- and 32-bit cell
 * values to and from Variant. The NoData values sit in one table, indexed by the code and copied
 * out on request. The casts form pairs: one direction tags the value with its exact VARIANT type,
 * the other copies the raw bytes back without converting.
 */
#include "server/type_traits.h"

#include <array>
#include <cstring>

namespace Vu {
namespace {

struct NoDataTable {
    std::array<VARIANT, 11> entries;
    NoDataTable() {
        for (VARIANT& entry : entries) VariantInit(&entry);
        for (int code = 0; code <= 3; ++code) {
            entries[code].vt = VT_UI1;
            entries[code].bVal = TypeTraits<unsigned char>::noDataValue;
        }
        entries[4].vt = VT_I1;
        entries[4].cVal = TypeTraits<signed char>::noDataValue;
        entries[5].vt = VT_UI2;
        entries[5].uiVal = TypeTraits<uint16_t>::noDataValue;
        entries[6].vt = VT_I2;
        entries[6].iVal = TypeTraits<int16_t>::noDataValue;
        entries[7].vt = VT_UI4;
        entries[7].ulVal = TypeTraits<uint32_t>::noDataValue;
        entries[8].vt = VT_I4;
        entries[8].lVal = TypeTraits<int32_t>::noDataValue;
        entries[9].vt = VT_R4;
        entries[9].fltVal = TypeTraits<float>::noDataValue;
        entries[10].vt = VT_R8;
        entries[10].dblVal = TypeTraits<double>::noDataValue;
    }
    ~NoDataTable() {
        for (VARIANT& entry : entries) VariantClear(&entry);
    }
};

// Copies the first sizeof(T) bytes of the value field, whatever vt says. A VT_UI2 of 65535 holds
// FF FF there and reads back as 65535; a VT_R4 would give float bits, not a number.
template <class T>
T ReadValueBytes(const VARIANT& value) {
    T out;
    std::memcpy(&out, &value.llVal, sizeof out);
    return out;
}

}  // namespace

dalk::VariantHolder NoDataValue(int32_t pixelType) {
    static const NoDataTable table;  // built once, also under concurrent first calls
    dalk::VariantHolder result;
    // Codes outside 0 to 10 skip the copy, so -1 or 11 returns the holder as constructed.
    if (pixelType >= 0 && pixelType < static_cast<int32_t>(table.entries.size()))
        VariantCopy(&result, &table.entries[static_cast<size_t>(pixelType)]);
    return result;
}

template <> Variant ToVariantCast<char>(char value) {
    // Going through signed char fixes the sign where plain char is unsigned: byte 0x80 becomes
    // -128, not 128.
    return Variant(static_cast<int16_t>(static_cast<signed char>(value)), VT_I1);
}
template <> Variant ToVariantCast<signed char>(signed char value) {
    return Variant(static_cast<int16_t>(value), VT_I1);
}
template <> Variant ToVariantCast<uint16_t>(uint16_t value) {
    // Widened because 65535 does not fit in int16_t.
    return Variant(static_cast<int32_t>(value), VT_UI2);
}
template <> Variant ToVariantCast<uint32_t>(uint32_t value) {
    // Filled by hand since values above 2147483647 do not fit in int32_t.
    VARIANT raw;
    VariantInit(&raw);
    raw.vt = VT_UI4;
    raw.ulVal = value;
    return Variant(raw);
}

template <> char FromVariantCast<char>(Variant value) { return ReadValueBytes<char>(value); }
template <> signed char FromVariantCast<signed char>(Variant value) { return ReadValueBytes<signed char>(value); }
template <> uint16_t FromVariantCast<uint16_t>(Variant value) { return ReadValueBytes<uint16_t>(value); }
template <> uint32_t FromVariantCast<uint32_t>(Variant value) { return ReadValueBytes<uint32_t>(value); }

}  // namespace Vu
