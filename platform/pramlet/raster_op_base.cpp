#include "platform/pramlet/raster_op_base.h"

#include "platform/com/variant.h"
#include "platform/host/object.h"
#include "platform/host/table/arrays.h"
#include "platform/bexhold/basic_raster.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/pramlet/pramlet.h"

#include <algorithm>
#include <cmath>
#include <limits>

using dalk::host::detail::Guard;

RasterOpBase::RasterOpBase() : m_environment(dalk::host::CreateEnvironment()) {}
RasterOpBase::RasterOpBase(const RasterOpBase& other) = default;
RasterOpBase::RasterOpBase(RasterOpBase&& other) noexcept = default;
RasterOpBase& RasterOpBase::operator=(const RasterOpBase& other) = default;
RasterOpBase& RasterOpBase::operator=(RasterOpBase&& other) noexcept = default;
RasterOpBase::~RasterOpBase() = default;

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
    return Guard([&] {
        m_outputNames.emplace_back(name);
        return S_OK;
    });
}
void RasterOpBase::ClearOutputNames() { m_outputNames.clear(); }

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
    return Guard([&]() -> HRESULT {
        ComPtr<IConversionOpPrivate> made;
        HRESULT hr = GRID_SetConversionOpArray(environment, &made, inputs);
        if (FAILED(hr)) return hr;
        ComPtr<IRasterAnalysisEnvironment> frame;
        if (FAILED(hr = made.As(frame))) return hr;
        ComPtr<ISpatialReference> sr;
        frame->get_OutSpatialReference(&sr);
        LONG cellKind = 0, extentKind = 0;
        double cell = 0;
        frame->GetCellSize(&cellKind, &cell, nullptr);
        ComPtr<IEnvelope> extent;
        frame->GetExtent(&extentKind, &extent);
        const bool cellGiven = cellKind == RSK_AS_SPECIFIED, extentGiven = extentKind == RSK_AS_SPECIFIED && extent;

        // What the inputs say, for what the environment leaves open.
        double inputCell = cellKind == RSK_MIN_OF_INPUTS ? std::numeric_limits<double>::infinity() : 0.0;
        ComPtr<IEnvelope> inputExtent;
        bool any = false;
        LONG count = 0;
        if (inputs) inputs->get_Count(&count);
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IUnknown> element;
            ComPtr<IGeoDataset> geo;
            if (FAILED(inputs->get_Element(i, &element)) || !element || FAILED(QueryTo(element.Get(), &geo)) || !geo)
                continue;
            ComPtr<ISpatialReference> inputSr;
            ComPtr<IEnvelope> own;
            geo->get_SpatialReference(&inputSr);
            if (FAILED(hr = geo->get_Extent(&own))) return hr;
            if (!sr && GEOUTIL_IsValidSpatialReference(inputSr.Get())) sr = inputSr;
            ComPtr<IEnvelope> projected;
            if (FAILED(hr = dalk::bexhold::ProjectEnvelope(own.Get(), inputSr.Get(), sr.Get(), &projected))) return hr;
            ComPtr<IRaster> raster;
            ComPtr<IRasterProps> props;
            ComPtr<IPnt> cellPnt;
            if (SUCCEEDED(GEOUTIL_GetRaster(element.Get(), &raster, 0)) && SUCCEEDED(raster.As(props)) &&
                SUCCEEDED(props->get_MeanCellSize(&cellPnt)) && cellPnt) {
                double cx = 0, cy = 0;
                cellPnt->get_X(&cx);
                cellPnt->get_Y(&cy);
                double c = std::max(cx, cy);
                if (projectCellSizes && GEOUTIL_IsValidSpatialReference(sr.Get()) &&
                    GEOUTIL_IsValidSpatialReference(inputSr.Get()) &&
                    !GEOUTIL_IsSameSpatialReference(sr.Get(), inputSr.Get())) {
                    double p = 0;
                    if (GEOUTIL_ProjectCellSize(1, own.Get(), inputSr.Get(), c, sr.Get(), &p, nullptr) == S_OK) c = p;
                }
                inputCell = cellKind == RSK_MIN_OF_INPUTS ? std::min(inputCell, c) : std::max(inputCell, c);
            }
            if (!inputExtent) {
                inputExtent = projected;
            } else {
                ComPtr<IEnvelope> combined;
                hr = extentKind == RSK_MAX_OF_INPUTS ? GEOUTIL_UnionExtents(inputExtent.Get(), projected.Get(), &combined, -1)
                                                     : GEOUTIL_IntersectExtents(inputExtent.Get(), projected.Get(), &combined, 0);
                if (FAILED(hr)) return hr;
                inputExtent = combined;
            }
            any = true;
        }
        if (sr && FAILED(hr = frame->putref_OutSpatialReference(sr.Get()))) return hr;
        if (!cellGiven && any && std::isfinite(inputCell)) {
            dalk::VariantHolder value(inputCell);
            if (FAILED(hr = frame->SetCellSize(RSK_AS_SPECIFIED, &value, nullptr))) return hr;
        }
        if (!extentGiven && inputExtent) {
            VARIANT value;
            VariantInit(&value);
            value.vt = VT_UNKNOWN;
            value.punkVal = inputExtent.Get();
            if (FAILED(hr = frame->SetExtent(RSK_AS_SPECIFIED, &value, nullptr))) return hr;
        }
        *op = made.Detach();
        return S_OK;
    });
}

HRESULT RasterOpBase::ConvertToRaster(IConversionOpPrivate* op, IUnknown* input, IRaster** raster, LONG, LONG band,
                                      LONG) {
    if (!raster) return E_POINTER;
    *raster = nullptr;
    if (!op || !input) return E_POINTER;
    ComPtr<IGeoDataset> geo;
    HRESULT hr = QueryTo(input, &geo);
    if (FAILED(hr)) return hr;
    LONG saved = -1;
    op->get_Option(&saved);
    op->put_Option(band == -99 ? -1 : band);
    hr = op->Convert(geo.Get(), raster);
    op->put_Option(saved);
    return hr;
}

HRESULT RasterOpBase::ConvertToRaster_1st(IConversionOpPrivate* op, IUnknown* input, IRaster** raster, LONG flags,
                                          LONG reserved) {
    return ConvertToRaster(op, input, raster, flags, 0, reserved);
}
