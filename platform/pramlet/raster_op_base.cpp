/*
 * Stores an operation's environment and output names, and converts geodatasets to rasters in two
 * stages. One of the SetConversionOp calls first builds a conversion operation fitted to the
 * inputs; ConvertToRaster or ConvertToRaster_1st then runs inputs through it. The one- and
 * two-input forms pack their arguments into an array and hand over to SetConversionOpArray. These
 * calls work under the environment passed as an argument, not the stored one, so a caller wanting
 * the stored one must pass it.
 */
#include "platform/pramlet/raster_op_base.h"

#include "platform/com/variant.h"
#include "platform/host/object.h"
#include "platform/host/table/arrays.h"
#include "platform/bexhold/basic_raster.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/pramlet/grid_to_raster.h"
#include "platform/pramlet/pramlet.h"

#include <algorithm>
#include <cmath>
#include <limits>

using dalk::host::detail::Guard;

RasterOpBase::RasterOpBase() : m_environment(dalk::host::CreateEnvironment()) {}
// Copying is memberwise: both objects then point to the same environment, so a setting changed
// through one shows in the other. The list of names is separate, though its entries refer to the
// same name objects.
RasterOpBase::RasterOpBase(const RasterOpBase& other) = default;
RasterOpBase::RasterOpBase(RasterOpBase&& other) noexcept = default;
RasterOpBase& RasterOpBase::operator=(const RasterOpBase& other) = default;
RasterOpBase& RasterOpBase::operator=(RasterOpBase&& other) noexcept = default;
RasterOpBase::~RasterOpBase() = default;

HRESULT RasterOpBase::CreateEnvironment() {
    ComPtr<IRasterAnalysisEnvironment> made = dalk::host::CreateEnvironment();
    if (!made) return E_OUTOFMEMORY;
    // The old environment is replaced after the new one is known to exist, so a failure leaves the
    // operation with the one it had.
    m_environment = std::move(made);
    return S_OK;
}
HRESULT RasterOpBase::putref_Environment(IRasterAnalysisEnvironment* environment) {
    if (!environment) return E_POINTER;
    m_environment = ComPtr<IRasterAnalysisEnvironment>(environment);
    return S_OK;
}
HRESULT RasterOpBase::get_Environment(IRasterAnalysisEnvironment** environment) const {
    return dalk::host::detail::ReturnInterface(m_environment.Get(), environment);
}
HRESULT RasterOpBase::AddOutputName(IDatasetName* name) {
    if (!name) return E_POINTER;
    // Growing the vector can throw, so the append runs inside Guard.
    return Guard([&] {
        m_outputNames.emplace_back(name);
        return S_OK;
    });
}
void RasterOpBase::ClearOutputNames() { m_outputNames.clear(); }

// The identifier and flags are ignored here. Each call builds a new array in the order the names
// were added and keeps the stored list, so a second call returns the same names until
// ClearOutputNames. If an Add fails, the partial array is dropped and the output stays null.
HRESULT RasterOpBase::ProcessOutputNames(const GUID&, const LONG*, IArray** names) {
    if (!names) return E_POINTER;
    *names = nullptr;
    ComPtr<IArray> array = dalk::host::table::CreateArray();
    if (!array) return E_OUTOFMEMORY;
    for (const auto& name : m_outputNames)
        if (HRESULT hr = array->Add(name.Get()); FAILED(hr)) return hr;
    *names = array.Detach();
    return S_OK;
}

HRESULT RasterOpBase::SetConversionOpArray(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op,
                                           IArray* inputs, bool projectCellSizes, const wchar_t*) {
    if (!op) return E_POINTER;
    *op = nullptr;
    // The operation is first built from the environment and then fitted to the inputs. It stays in
    // a local until both steps succeed, so the caller gets either a fitted operation or null.
    ComPtr<IConversionOpPrivate> made;
    HRESULT hr = GRID_SetConversionOpArray(environment, &made, nullptr);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = GRID_FitConversionOpToInputs(made.Get(), inputs, projectCellSizes))) return hr;
    *op = made.Detach();
    return S_OK;
}

HRESULT RasterOpBase::SetConversionOp1(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op,
                                       IUnknown* input, bool projectCellSizes, const wchar_t* name) {
    // Cleared ahead of the argument check, so a missing input also leaves the caller with null and
    // not a stale pointer.
    if (op) *op = nullptr;
    if (!op || !input) return E_POINTER;
    ComPtr<IArray> inputs = dalk::host::table::CreateArray();
    if (!inputs) return E_OUTOFMEMORY;
    if (HRESULT hr = inputs->Add(input); FAILED(hr)) return hr;
    return SetConversionOpArray(environment, op, inputs.Get(), projectCellSizes, name);
}
HRESULT RasterOpBase::SetConversionOp2(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op,
                                       IUnknown* input1, IUnknown* input2, bool projectCellSizes,
                                       const wchar_t* name) {
    if (op) *op = nullptr;
    if (!op || !input1 || !input2) return E_POINTER;
    ComPtr<IArray> inputs = dalk::host::table::CreateArray();
    if (!inputs) return E_OUTOFMEMORY;
    // The inputs keep their parameter order. The header names the first one as the fallback for
    // the spatial reference, so swapping them could change the output system.
    HRESULT hr = inputs->Add(input1);
    if (FAILED(hr) || FAILED(hr = inputs->Add(input2))) return hr;
    return SetConversionOpArray(environment, op, inputs.Get(), projectCellSizes, name);
}
HRESULT RasterOpBase::ToRaster1(IRasterAnalysisEnvironment* environment, IGeoDataset* input, IRaster** raster,
                                IRasterAnalysisEnvironment* second, LONG flags, const wchar_t*, LONG a, LONG band,
                                LONG b) {
    return GRID_ToRaster1(environment, input, raster, second, flags, a, band, b);
}

HRESULT RasterOpBase::ConvertToRaster(IConversionOpPrivate* op, IUnknown* input, IRaster** raster, LONG, LONG band,
                                      LONG) {
    if (!raster) return E_POINTER;
    *raster = nullptr;
    if (!op || !input) return E_POINTER;
    ComPtr<IGeoDataset> geo;
    HRESULT hr = QueryTo(input, &geo);
    if (FAILED(hr)) return hr;
    // If get_Option fails without writing, -1 is what gets restored below, the same value that
    // stands for every band.
    LONG saved = -1;
    op->get_Option(&saved);
    // The band travels as an option of the shared operation, not as an argument of Convert. -99
    // becomes -1, while a band such as 2 is passed on as 2.
    op->put_Option(band == -99 ? -1 : band);
    hr = op->Convert(geo.Get(), raster);
    // Restored whether or not Convert succeeded, because the same operation may go on to convert
    // other inputs. The result returned is Convert's.
    op->put_Option(saved);
    return hr;
}

HRESULT RasterOpBase::ConvertToRaster_1st(IConversionOpPrivate* op, IUnknown* input, IRaster** raster, LONG flags,
                                          LONG reserved) {
    return ConvertToRaster(op, input, raster, flags, 0, reserved);
}
