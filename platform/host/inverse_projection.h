// Inverse projection of a projected system through PROJ: behind the host spatial
// reference's Inverse (geometry.cpp), which the geocentric points of a pixel block call on
// several threads at once.
//
// A PROJ context and the operations made in it serve one thread at a time, and making an
// operation costs a database lookup. So each system keeps the transformations it has made
// in a pool: a call takes one for itself alone (making one when none is idle) and hands it
// back when done, so calls on different threads never share one and later calls reuse
// them. PROJ is called directly on the caller's points (strided, in place) rather than
// through OGR's transformation, which copies and re-checks every point.
#pragma once

#include "platform/com/unknown.h"
#include "platform/tolvek/wks.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dalk::host {

class InverseProjectionPool {
public:
    // definition: the projected system, as text PROJ reads (WKT).
    explicit InverseProjectionPool(std::string definition);
    ~InverseProjectionPool();
    InverseProjectionPool(const InverseProjectionPool&) = delete;
    InverseProjectionPool& operator=(const InverseProjectionPool&) = delete;

    // (x, y) to (longitude, latitude) in the angular unit of the system's geographic
    // system, in place. A point that cannot be inverted becomes NaN and the call answers
    // S_FALSE. E_FAIL, with PROJ's reason as the thread's error info, when no
    // transformation can be made (the points are left as they were).
    HRESULT Inverse(LONG count, WKSPoint* points);

    // Transformations waiting for a call; at most the most calls that ran at once.
    size_t IdleCount();

private:
    struct Transformation;
    std::unique_ptr<Transformation> Take(std::string& reason);
    void Give(std::unique_ptr<Transformation> transformation);

    const std::string m_definition;
    std::mutex m_lock;
    std::vector<std::unique_ptr<Transformation>> m_idle;
};

}  // namespace dalk::host
