/*
 * Moves one item at a time between a value or text and the bytes that its definition marks out in
 * a record buffer. infencC and infdecC mirror each other type by type, and both pass the
 * definition through Usable first. No state is kept between calls. The routines that work by
 * channel number just answer -1.
 */
#include "platform/legacy/fendal/info_records.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace {
enum Word { kStart, kWidth, kType, kDecimals, kOutput };

// Start has no upper limit here and the type is left to the switches, so the caller's record must
// reach at least start - 1 + width bytes.
bool Usable(const int32_t* d) { return d && d[kStart] >= 1 && d[kWidth] >= 1 && d[kWidth] <= 4096; }

// A number as blank-padded text of the width; false when it does not fit.
bool NumberText(double value, int32_t width, int32_t decimals, char* out) {
    char text[64];
    std::to_chars_result r{};
    if (decimals >= 0)
        r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    else
        r = std::to_chars(text, text + sizeof text, static_cast<long long>(std::llround(value)));
    if (r.ec != std::errc()) return false;
    const size_t n = static_cast<size_t>(r.ptr - text);
    // Tested before out is written, so a refused number leaves the record as it was.
    if (n > static_cast<size_t>(width)) return false;
    // Numbers are right-aligned: 3.14159 with width 6 and 2 decimals becomes "3.14" after two
    // blanks.
    std::memset(out, ' ', static_cast<size_t>(width) - n);
    std::memcpy(out + (width - static_cast<int32_t>(n)), text, n);
    return true;
}
}  // namespace

extern "C" {

int32_t infex2C(int32_t, const char*, int32_t*, int32_t) { return -1; }
int32_t infgetC(int32_t, int32_t, void*) { return -1; }
int32_t infputC(int32_t, int32_t, const void*, int32_t) { return -1; }

int32_t infencC(const int32_t* d, double value, const char* text, int32_t, void* record) {
    if (!Usable(d) || !record) return -1;
    char* at = static_cast<char*>(record) + (d[kStart] - 1);
    const int32_t width = d[kWidth];
    switch (d[kType]) {
    case 2: {
        const size_t n = text ? std::strlen(text) : 0;
        // Character items are left-aligned and blank-padded; a null text blanks the item, and one
        // that is too long is refused before the old bytes are cleared.
        if (n > static_cast<size_t>(width)) return -1;
        std::memset(at, ' ', static_cast<size_t>(width));
        if (n) std::memcpy(at, text, n);
        return 0;
    }
    case 1:
    case 3:
    case 4:
        if (!std::isfinite(value)) return -1;
        // Only type 4 uses its decimals; dates and integers pass -1 and are written as whole
        // numbers.
        return NumberText(value, width, d[kType] == 4 ? d[kDecimals] : -1, at) ? 0 : -1;
    case 5: {
        if (!std::isfinite(value)) return -1;
        // Binary integers drop the fraction where the text types round it: 2.7 is stored as 2. The
        // range is tested before the cast, which is undefined for a value outside the target type.
        const double rounded = std::trunc(value);
        if (width == 2 && rounded >= -32768 && rounded <= 32767) {
            const int16_t v = static_cast<int16_t>(rounded);
            // Items can start at any byte, so values are copied with memcpy instead of through a
            // possibly misaligned pointer.
            std::memcpy(at, &v, 2);
            return 0;
        }
        if (width == 4 && rounded >= -2147483648.0 && rounded <= 2147483647.0) {
            const int32_t v = static_cast<int32_t>(rounded);
            std::memcpy(at, &v, 4);
            return 0;
        }
        return -1;
    }
    case 6:
        if (width == 4) {
            const float v = static_cast<float>(value);
            std::memcpy(at, &v, 4);
            return 0;
        }
        if (width == 8) {
            std::memcpy(at, &value, 8);
            return 0;
        }
        return -1;
    default: return -1;
    }
}

int32_t infdecC(const void* record, int32_t, const int32_t* d, double* value, char* text) {
    // value must be given even for character items, which write only text.
    if (!Usable(d) || !record || !value) return -1;
    const char* at = static_cast<const char*>(record) + (d[kStart] - 1);
    const int32_t width = d[kWidth];
    switch (d[kType]) {
    case 2:
        if (!text) return -1;
        std::memcpy(text, at, static_cast<size_t>(width));
        // text needs width + 1 bytes; the padding blanks are kept in it.
        text[width] = 0;
        return 0;
    case 1:
    case 3:
    case 4: {
        std::string digits(at, static_cast<size_t>(width));
        const size_t first = digits.find_first_not_of(' ');
        // An all-blank number has no value: it fails and leaves value untouched.
        if (first == std::string::npos) return -1;
        const size_t last = digits.find_last_not_of(' ');
        const char* begin = digits.data() + first;
        const char* end = digits.data() + last + 1;
        // The whole trimmed text must be a number; "12 3" stops at the inner blank and is refused.
        return std::from_chars(begin, end, *value).ptr == end ? 0 : -1;
    }
    case 5:
        if (width == 2) {
            int16_t v;
            std::memcpy(&v, at, 2);
            *value = v;
            return 0;
        }
        if (width == 4) {
            int32_t v;
            std::memcpy(&v, at, 4);
            *value = v;
            return 0;
        }
        return -1;
    case 6:
        if (width == 4) {
            float v;
            std::memcpy(&v, at, 4);
            *value = v;
            return 0;
        }
        if (width == 8) {
            std::memcpy(value, at, 8);
            return 0;
        }
        return -1;
    default: return -1;
    }
}

}
