// GridCellValue: one cell found by coordinates.
#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/velkor/eval/cell_layers.h"

#include <cmath>

// Reads the one grid cell containing (x, y) and returns 1 with the value stored, 0 when there is
// no usable value there, or -1 on failure. Outputs are written only on 1: type 1 fills integer,
// type 2 fills real.
extern "C" int32_t GridCellValue(const char* grid, double x, double y, int32_t* type, int32_t* integer, float* real,
                                 void*, void*, void*) {
    try {
        if (!grid || !type || !integer || !real) return -1;
        std::string reason;
        auto layer = dalk::eval::OpenCellLayer(grid, reason);
        if (!layer) return -1;
        const auto& info = layer->Info();
        const double column = std::floor((x - info.XMin()) / info.CellX());
        // Rows count down from the top edge: with YMax 200 and CellY 10, y = 185 gives floor(1.5)
        // = row 1.
        const double row = std::floor((info.YMax() - y) / info.CellY());
        // Testing the doubles in negated form also rejects NaN, and does so before the narrowing
        // casts below, which are undefined for out-of-range values.
        if (!(column >= 0 && row >= 0 && column < info.columns && row < info.rows)) return 0;
        double value = 0;
        if (!layer->ReadWindow(static_cast<int32_t>(column), static_cast<int32_t>(row), 1, 1, &value, reason)) return -1;
        if (!std::isfinite(value) || (info.hasNoData && value == info.noData)) return 0;
        if (info.isInteger) {
            if (!(value >= INT32_MIN && value <= INT32_MAX)) return 0;
            *type = 1;
            *integer = static_cast<int32_t>(value);
        } else {
            *type = 2;
            *real = static_cast<float>(value);
        }
        return 1;
    } catch (...) {
        // Exceptions must not cross the C interface, so they become -1.
        return -1;
    }
}
