// The host's semivariogram object: a model type with its three parameters, and the lag
// distance, each read back only once it was set (the getters answer S_FALSE before).
#pragma once

#include "platform/com/types.h"
#include "platform/com/unknown.h"

DALK_INTERFACE_(ISemivariogram, IUnknown, "{76CAE12F-EEAF-4735-A7DA-5FB94FA07ECE}") {
    virtual HRESULT DefineVariogram(LONG type, double first, double second, double third) = 0;  // 3
    virtual HRESULT Reserved4() = 0;                                                            // 4: E_NOTIMPL
    virtual HRESULT get_VariogramType(LONG* type) = 0;                                          // 5
    virtual HRESULT get_First(double* value) = 0;                                               // 6
    virtual HRESULT get_Third(double* value) = 0;                                               // 7
    virtual HRESULT get_Second(double* value) = 0;                                              // 8
    virtual HRESULT put_Distance(double distance) = 0;                                          // 9
    virtual HRESULT get_Distance(double* distance) = 0;                                         // 10
};

namespace dalk::host {
inline constexpr CLSID CLSID_Semivariogram = dalk::ParseGuid("{8BC2DA29-3875-4340-90D9-523D55D1D15C}");
ComPtr<ISemivariogram> CreateSemivariogram();
}  // namespace dalk::host
