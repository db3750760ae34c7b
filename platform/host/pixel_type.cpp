// Value ranges of the host pixel types.
#include "platform/host/pixel_type.h"

#include <limits>

namespace dalk::host {

// Maps a pixel type code to the smallest and largest value that one of its cells can hold, as
// doubles; a code with no case of its own, such as the double types or an invalid code, gets the
// full range of a double.
PixelRange PixelTypeRange(int32_t type) {
    switch (type) {
    case PT_U1: return {0.0, 1.0};
    case PT_U2: return {0.0, 3.0};
    case PT_U4: return {0.0, 15.0};
    case PT_UCHAR: return {0.0, 255.0};
    case PT_CHAR: return {-128.0, 127.0};
    case PT_USHORT: return {0.0, 65535.0};
    case PT_SHORT: return {-32768.0, 32767.0};
    case PT_ULONG: return {0.0, 4294967295.0};
    case PT_LONG: return {-2147483648.0, 2147483647.0};
    case PT_FLOAT: case PT_COMPLEX:
        return {-double(std::numeric_limits<float>::max()), double(std::numeric_limits<float>::max())};
    // A double carries 53 bits of precision, so this upper bound rounds to 2^63, one above the
    // largest cell value.
    case PT_LONGLONG: return {-9223372036854775808.0, 9223372036854775807.0};
    case PT_ULONGLONG: return {0.0, 18446744073709551615.0};
    default: return {-std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    }
}

}  // namespace dalk::host
