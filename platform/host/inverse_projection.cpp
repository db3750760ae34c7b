// Pooled PROJ inverse projections.
#include "platform/host/inverse_projection.h"

#include "platform/com/errorinfo.h"
#include "platform/host/clsids.h"
#include "platform/host/object.h"

#include <proj.h>

#include <cmath>
#include <limits>

namespace dalk::host {

struct InverseProjectionPool::Transformation {
    PJ_CONTEXT* context = nullptr;
    PJ* operation = nullptr;
    ~Transformation() {
        if (operation) proj_destroy(operation);
        if (context) proj_context_destroy(context);
    }
};

namespace {

// Owns a PJ made on the way to the operation.
struct PjHolder {
    PJ* pj;
    ~PjHolder() {
        if (pj) proj_destroy(pj);
    }
};

std::string ReasonOf(PJ_CONTEXT* context) {
    const int error = proj_context_errno(context);
    const char* text = error ? proj_context_errno_string(context, error) : nullptr;
    return text && *text ? text : "the library gave no reason";
}

}  // namespace

InverseProjectionPool::InverseProjectionPool(std::string definition) : m_definition(std::move(definition)) {}

InverseProjectionPool::~InverseProjectionPool() = default;

std::unique_ptr<InverseProjectionPool::Transformation> InverseProjectionPool::Take(std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_idle.empty()) {
            std::unique_ptr<Transformation> idle = std::move(m_idle.back());
            m_idle.pop_back();
            return idle;
        }
    }
    // Made outside the lock: a context of its own needs nothing shared.
    auto made = std::make_unique<Transformation>();
    made->context = proj_context_create();
    if (!made->context) {
        reason = "no projection context";
        return nullptr;
    }
    // Failures are reported through the caller, not printed.
    proj_log_level(made->context, PJ_LOG_NONE);
    PjHolder projected{proj_create(made->context, m_definition.c_str())};
    PjHolder geographic{projected.pj ? proj_crs_get_geodetic_crs(made->context, projected.pj) : nullptr};
    PjHolder operation{geographic.pj ? proj_create_crs_to_crs_from_pj(made->context, projected.pj, geographic.pj,
                                                                      nullptr, nullptr)
                                     : nullptr};
    // Easting before northing in, longitude before latitude out, whatever the axis order
    // of the definitions: the host's points are (x, y).
    made->operation = operation.pj ? proj_normalize_for_visualization(made->context, operation.pj) : nullptr;
    if (!made->operation) {
        reason = ReasonOf(made->context);
        return nullptr;
    }
    return made;
}

void InverseProjectionPool::Give(std::unique_ptr<Transformation> transformation) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_idle.push_back(std::move(transformation));
}

size_t InverseProjectionPool::IdleCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_idle.size();
}

HRESULT InverseProjectionPool::Inverse(LONG count, WKSPoint* points) {
    if (count < 0) return E_INVALIDARG;
    if (count > 0 && !points) return E_POINTER;
    return detail::Guard([&]() -> HRESULT {
        std::string reason;
        std::unique_ptr<Transformation> transformation = Take(reason);
        if (!transformation) {
            const std::string text = "No inverse projection: " + reason;
            dalk::com::SetErrorInfoText(CLSID_UnknownCoordinateSystem, L"SpatialReference",
                                        detail::FromUtf8(text).c_str());
            return E_FAIL;
        }
        if (count == 0) {
            Give(std::move(transformation));
            return S_OK;
        }
        const size_t n = static_cast<size_t>(count);
        // A pooled operation may hold the error state of its last call's failed points.
        proj_errno_reset(transformation->operation);
        proj_trans_generic(transformation->operation, PJ_FWD, &points[0].X, sizeof(WKSPoint), n, &points[0].Y,
                           sizeof(WKSPoint), n, nullptr, 0, 0, nullptr, 0, 0);
        // PROJ marks a point it cannot invert with HUGE_VAL.
        bool all = true;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (size_t i = 0; i < n; ++i) {
            if (!std::isfinite(points[i].X) || !std::isfinite(points[i].Y)) {
                points[i].X = points[i].Y = nan;
                all = false;
            }
        }
        Give(std::move(transformation));
        return all ? S_OK : S_FALSE;
    });
}

}  // namespace dalk::host
