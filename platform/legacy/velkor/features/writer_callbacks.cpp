/*
 * Keeps the two callback sets behind one mutex: a setter replaces a whole set and a getter returns
 * a copy, so a reader never meets a half-changed set.
 */
#include "platform/legacy/velkor/features/writer_callbacks.h"

#include <mutex>

namespace dalk::features {
namespace {

std::mutex s_lock;
ContourCallbacks s_contour;
StreamCallbacks s_stream;

}  // namespace

ContourCallbacks InstalledContourCallbacks() {
    std::lock_guard guard(s_lock);
    return s_contour;
}

StreamCallbacks InstalledStreamCallbacks() {
    std::lock_guard guard(s_lock);
    return s_stream;
}

}  // namespace dalk::features

extern "C" {

void Set_SHAPEW_Contour_Callbacks(SHAPEW_OpenFn open, SHAPEW_ContourPointFn point, SHAPEW_CloseFn close) {
    std::lock_guard guard(dalk::features::s_lock);
    // Passing nulls clears the set, after which Installed() is false.
    dalk::features::s_contour = {open, point, close};
}

void Set_SHAPEW_Stream_Callbacks(SHAPEW_OpenFn open, SHAPEW_StreamLineFn line, SHAPEW_CloseFn close) {
    std::lock_guard guard(dalk::features::s_lock);
    dalk::features::s_stream = {open, line, close};
}

}
