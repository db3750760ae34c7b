// Library feature symbols as feature sources: the points or lines of the symbol read once
// through the feature I/O call table into an in-memory layer, so the feature functions
// meet them as they meet a shapefile. The library hands out coordinates already in the
// analysis environment's output spatial reference when the class is in another one.
#include "platform/legacy/velkor/features/feature_source.h"

#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/legacy/velkor/eval/callback_layer.h"
#include "platform/legacy/velkor/featio_slots.h"
#include "platform/legacy/velkor/velkor.h"

#include <cpl_error.h>
#include <gdal.h>

#include <cstdlib>
#include <vector>

namespace dalk::features {
namespace {

// The slot table holds untyped pointers, and nothing checks that Fn fits the slot: the type must
// be the signature listed for that index. The result may be null, so OpenSymbol tests each pointer
// before calling it.
template <class Fn>
Fn FeatioSlot(int32_t index) {
    return reinterpret_cast<Fn>(CALL_GetCall(GRIDENG_FEATIO_Call(), index));
}

// The arrays one slot-17 read hands over; freed with the runtime's free.
struct LineArrays {
    // Comes from calloc because the slot may grow it with realloc and the destructor releases it
    // with free; new[] would not fit either.
    int32_t* sizes = static_cast<int32_t*>(std::calloc(2, sizeof(int32_t)));
    double* coordinates = nullptr;
    double* values = nullptr;
    ~LineArrays() {
        std::free(sizes);
        std::free(coordinates);
        std::free(values);
    }
    // Frees the two arrays made for one line but keeps sizes, which the next read uses again. The
    // nulls keep the destructor from freeing them twice.
    void Release() {
        std::free(coordinates);
        std::free(values);
        coordinates = values = nullptr;
    }
};

// Adds one feature of the geometry (taken over) and value; false with GDAL's reason.
bool AddFeature(OGRLayerH layer, OGRGeometryH geometry, double value, std::string& reason) {
    OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
    // The feature takes the geometry over, so OGR_F_Destroy below frees it too, whether or not the
    // layer accepted the feature. Field 0 is VALUE, the only field OpenSymbol creates.
    OGR_F_SetGeometryDirectly(feature, geometry);
    OGR_F_SetFieldDouble(feature, 0, value);
    const bool added = OGR_L_CreateFeature(layer, feature) == OGRERR_NONE;
    OGR_F_Destroy(feature);
    if (!added) reason = dravis::GdalReason("cannot hold the symbol's features");
    return added;
}

}  // namespace

bool FeatureSource::IsSymbolName(const std::string& name) { return eval::CallbackSymbolName(name); }

// Works in three stages: ask the slots for the kind and extent, build an in-memory layer with the
// field VALUE, then copy the points or lines into it between open and close. After that the source
// no longer needs the library, and ForEach and Extent read it like a file.
std::unique_ptr<FeatureSource> FeatureSource::OpenSymbol(const std::string& name, std::string& reason) {
    auto kindOf = FeatioSlot<FEATIO_KindFn>(featio_slots::kDatasetKind);
    int32_t kind = -1;
    // A symbol without a feature class has no extent either (slot 7).
    auto extentOf = FeatioSlot<int32_t (*)(const char*, double*)>(7);
    double box[4];
    if (!kindOf || !extentOf || kindOf(name.c_str(), &kind) != 1 || extentOf(name.c_str(), box) == 0) {
        reason = "the feature symbol " + name + " cannot be found";
        return nullptr;
    }
    QuietOgr quiet;
    std::unique_ptr<FeatureSource> source(new FeatureSource);
    source->m_path = name;
    source->m_kind = kind == 1 ? GeometryKind::Point : kind == 2 ? GeometryKind::Line : GeometryKind::Other;
    GDALDriverH memory = GDALGetDriverByName("Memory");
    if (memory) source->m_dataset = GDALCreate(memory, "", 0, 0, 0, GDT_Unknown, nullptr);
    // A missing driver or dataset leaves the layer null, and the ready test below turns that into
    // one failure. The layer gets no spatial reference, so Wkt() of a symbol is empty.
    if (source->m_dataset)
        source->m_layer = GDALDatasetCreateLayer(source->m_dataset, "symbol", nullptr,
                                                 kind == 2 ? wkbMultiLineString : wkbPoint, nullptr);
    OGRFieldDefnH field = OGR_Fld_Create("VALUE", OFTReal);
    const bool ready = source->m_layer && OGR_L_CreateField(source->m_layer, field, TRUE) == OGRERR_NONE;
    OGR_Fld_Destroy(field);
    if (!ready) {
        reason = dravis::GdalReason("cannot hold the symbol's features");
        return nullptr;
    }
    // Such a source is still a success: the caller gets an empty layer and can refuse it by its
    // kind.
    if (source->m_kind == GeometryKind::Other) return source;  // no points or lines to read

    const bool points = kind == 1;
    auto open = FeatioSlot<FEATIO_OpenFn>(points ? featio_slots::kPointOpen : featio_slots::kLineOpen);
    auto close = FeatioSlot<FEATIO_CloseFn>(points ? featio_slots::kPointClose : featio_slots::kLineClose);
    auto readPoint = FeatioSlot<FEATIO_ReadPointFn>(featio_slots::kPointRead);
    auto readLine = FeatioSlot<FEATIO_ReadLineMultiFn>(featio_slots::kLineReadMulti);
    // The close and read slots are tested before the open, so a symbol is not opened that could
    // not be read or closed again. A missing slot gives -1, the same as a failed open.
    const int32_t id = open && close && (points ? !!readPoint : !!readLine) ? open(name.c_str(), "") : -1;
    if (id < 0) {
        reason = "the feature symbol " + name + " cannot be opened";
        return nullptr;
    }
    bool ok = true;
    if (points) {
        for (;;) {
            double x = 0, y = 0, value = 0;
            const int32_t status = readPoint(id, &x, &y, &value);
            if (status != 0 && status != -3) break;  // -1: no point left
            OGRGeometryH point = OGR_G_CreateGeometry(wkbPoint);
            OGR_G_SetPoint_2D(point, 0, x, y);
            // A point with a null value is kept, with VALUE 0; only a status other than 0 and -3
            // ends the loop.
            if (!(ok = AddFeature(source->m_layer, point, status == -3 ? 0.0 : value, reason))) break;
        }
    } else {
        LineArrays arrays;
        for (;;) {
            // Set anew for each line: if the slot leaves them untouched, the line is one part
            // without an attribute.
            int32_t partCount = 1, flag = 0;
            const int32_t total = readLine(id, &partCount, &arrays.sizes, &arrays.coordinates, &arrays.values, &flag);
            if (total < 0) break;
            OGRGeometryH lines = OGR_G_CreateGeometry(wkbMultiLineString);
            int32_t vertex = 0;
            for (int32_t part = 0; part < partCount && vertex < total; ++part) {
                // With a single part the sizes array is not consulted and the part takes the whole
                // total. With total 5 and sizes 3 and 2, part 0 takes vertices 0 to 2 and part 1
                // takes 3 and 4.
                const int32_t size = partCount > 1 && arrays.sizes ? arrays.sizes[part] : total;
                OGRGeometryH line = OGR_G_CreateGeometry(wkbLineString);
                // vertex runs on across the parts because the coordinates are one array of x, y
                // pairs: vertex 3 is at entries 6 and 7. The test against total stops sizes that
                // add up to more from reading past the end.
                for (int32_t i = 0; i < size && vertex < total; ++i, ++vertex)
                    OGR_G_AddPoint_2D(line, arrays.coordinates[2 * vertex], arrays.coordinates[2 * vertex + 1]);
                OGR_G_AddGeometryDirectly(lines, line);
            }
            // The value must be taken before Release frees the array it lies in.
            const double value = flag == 1 && arrays.values ? arrays.values[0] : 0.0;
            arrays.Release();
            if (!(ok = AddFeature(source->m_layer, lines, value, reason))) break;
            // If the slot handed back a null sizes array, the next read still needs one of at
            // least two entries.
            if (!arrays.sizes) arrays.sizes = static_cast<int32_t*>(std::calloc(2, sizeof(int32_t)));
        }
    }
    // Reached after a failed AddFeature as well, so the symbol is closed before the null return
    // below.
    close(id, 0, 0, 0);
    if (!ok) return nullptr;
    return source;
}

}  // namespace dalk::features
