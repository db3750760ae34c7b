// Units, datums and spheroids: plain values handed out by the host's spatial references.
#include "platform/host/coordinate_system.h"

#include "platform/host/object.h"

#include <string>

namespace dalk::host {
namespace {

// Units, spheroids and datums are small objects whose names and numbers are fixed when they are
// built; no method here changes them afterwards. CreateUnit makes a single object, while
// CreateDatum first builds a spheroid and then moves it into the datum, which holds a reference to
// it. A reader goes from the datum through get_Spheroid to the axes and the flattening.
class Unit final : public detail::Object<IUnit> {
public:
    Unit(std::wstring name, double factor) : m_name(std::move(name)), m_factor(factor) {}
    HRESULT get_Name(BSTR* name) override { return detail::ReturnBstr(m_name, name); }
    HRESULT get_MetersPerUnit(double* factor) override {
        if (!factor) return E_POINTER;
        *factor = m_factor;
        return S_OK;
    }

private:
    std::wstring m_name;
    double m_factor;
};

class Spheroid final : public detail::Object<ISpheroid> {
public:
    // The three numbers are stored as given, neither derived from one another nor checked, so the
    // caller must keep them consistent: equal axes of 6371000 go with a flattening of 0.
    Spheroid(std::wstring name, double a, double b, double f) : m_name(std::move(name)), m_a(a), m_b(b), m_f(f) {}
    HRESULT get_Name(BSTR* name) override { return detail::ReturnBstr(m_name, name); }
    HRESULT get_SemiMajorAxis(double* v) override { return Get(m_a, v); }
    HRESULT get_SemiMinorAxis(double* v) override { return Get(m_b, v); }
    HRESULT get_Flattening(double* v) override { return Get(m_f, v); }

private:
    static HRESULT Get(double value, double* out) {
        if (!out) return E_POINTER;
        *out = value;
        return S_OK;
    }
    std::wstring m_name;
    double m_a, m_b, m_f;
};

class Datum final : public detail::Object<IDatum> {
public:
    Datum(std::wstring name, ComPtr<ISpheroid> spheroid) : m_name(std::move(name)), m_spheroid(std::move(spheroid)) {}
    HRESULT get_Name(BSTR* name) override { return detail::ReturnBstr(m_name, name); }
    HRESULT get_Spheroid(ISpheroid** spheroid) override { return detail::ReturnInterface(m_spheroid.Get(), spheroid); }

private:
    std::wstring m_name;
    ComPtr<ISpheroid> m_spheroid;
};

}  // namespace

ComPtr<IUnit> CreateUnit(const wchar_t* name, double factor) {
    // A null name becomes an empty one. The result is null when the allocation fails, so callers
    // test it before use.
    return ComPtr<IUnit>::Attach(new (std::nothrow) Unit(name ? name : L"", factor));
}

ComPtr<IDatum> CreateDatum(const wchar_t* name, const wchar_t* spheroidName, double semiMajor, double semiMinor,
                           double flattening) {
    auto spheroid = ComPtr<ISpheroid>::Attach(
        new (std::nothrow) Spheroid(spheroidName ? spheroidName : L"", semiMajor, semiMinor, flattening));
    // Stopping here means that a datum made by this function has a spheroid to hand out.
    if (!spheroid) return nullptr;
    return ComPtr<IDatum>::Attach(new (std::nothrow) Datum(name ? name : L"", std::move(spheroid)));
}

}  // namespace dalk::host
