// The output feature writer's callbacks that the library installs before a contour or a
// stream statement: with them set, contour and stream lines go to the library (which
// writes its own feature class) instead of a shapefile of ours. Process-wide, as the
// library sets them around one statement at a time; nulls mean the engine writes the
// shapefile itself. Set by the library (grid and band objects), read by CONTOUR and
// STREAMSHAPE (velkor/functions/features_*.cpp).
#pragma once

#include <cstdint>

extern "C" {
typedef int32_t (*SHAPEW_OpenFn)(const char* name);   // 0 on success
typedef int32_t (*SHAPEW_ContourPointFn)(int32_t id, double value, int32_t count, double* xy);   // 0 written
typedef int32_t (*SHAPEW_StreamLineFn)(int32_t arcId, int32_t gridCode, int32_t fromNode, int32_t toNode,
                                       int32_t count, double* xy);                               // 0 written
typedef void (*SHAPEW_CloseFn)();

void Set_SHAPEW_Contour_Callbacks(SHAPEW_OpenFn open, SHAPEW_ContourPointFn point, SHAPEW_CloseFn close);
void Set_SHAPEW_Stream_Callbacks(SHAPEW_OpenFn open, SHAPEW_StreamLineFn line, SHAPEW_CloseFn close);
}

namespace dalk::features {

struct ContourCallbacks {
    SHAPEW_OpenFn open = nullptr;
    SHAPEW_ContourPointFn point = nullptr;
    SHAPEW_CloseFn close = nullptr;
    bool Installed() const { return open && point && close; }
};
struct StreamCallbacks {
    SHAPEW_OpenFn open = nullptr;
    SHAPEW_StreamLineFn line = nullptr;
    SHAPEW_CloseFn close = nullptr;
    bool Installed() const { return open && line && close; }
};

ContourCallbacks InstalledContourCallbacks();
StreamCallbacks InstalledStreamCallbacks();

}  // namespace dalk::features
