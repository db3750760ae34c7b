// Tolvek's Variant: an owned VARIANT with typed constructors and accessors, on top of
// dalk::VariantHolder (platform/com/variant.h), which does the clearing and copying.
#pragma once

#include "platform/com/variant.h"
#include "platform/tolvek/string.h"

class Variant : public dalk::VariantHolder {
public:
    using dalk::VariantHolder::VariantHolder;
    Variant() noexcept = default;
    Variant(const VARIANT& v) noexcept : dalk::VariantHolder(v) {}
    explicit Variant(const String& text) noexcept : dalk::VariantHolder(text.view()) {}
    Variant& operator=(const VARIANT& v) noexcept { dalk::VariantHolder::operator=(v); return *this; }

    // Converts in place; on failure the content stays and the HRESULT tells why.
    HRESULT TryChangeType(VARTYPE vt) noexcept { return ChangeType(vt); }
    // Typed reads (the content is unchanged); defaults on failure.
    int32_t AsLong(int32_t fallback = 0) const noexcept;
    double AsDouble(double fallback = 0.0) const noexcept;
    String AsString() const;  // "" on failure
    bool IsMissing() const noexcept { return dalk::IsMissingArgument(*this); }
    bool IsNullOrEmpty() const noexcept { return vt == VT_EMPTY || vt == VT_NULL; }
};
