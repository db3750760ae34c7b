/*
 * Typed reads that convert into a local, so a failed conversion gives the fallback or an empty
 * text and never a partial result.
 */
#include "platform/tolvek/variant.h"

#include <new>

int32_t Variant::AsLong(int32_t fallback) const noexcept {
    int32_t v = 0;
    return SUCCEEDED(ToInt32(&v)) ? v : fallback;
}

double Variant::AsDouble(double fallback) const noexcept {
    double v = 0;
    return SUCCEEDED(ToDouble(&v)) ? v : fallback;
}

String Variant::AsString() const {
    std::wstring text;
    return SUCCEEDED(ToString(&text)) ? String(std::move(text)) : String();
}
