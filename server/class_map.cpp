/*
 * Builds the table of class factories on first use, from makers recorded beforehand. Registration
 * only stores a function pointer, so it can run in static initialisers; the factories are created
 * later, when InitClassObjectMap joins the fixed class rows with the recorded makers. One lock
 * guards the makers, the filling and the clearing of the rows.
 */
#include "server/class_map.h"

#include "server/class_factory.h"

#include <map>
#include <mutex>

namespace dalk {
namespace {

struct ClassRow {
    const CLSID* clsid;
    const wchar_t* name;
    ULONG singleton;
};

// The classes in map order, with their singleton flags. The factory kinds:
// GridEngine, GridMessage, VUProgressor, GeoAnalysisService: SingletonClassFactory;
// VUSymbolTable, VUCallbackManager: SingletonClassFactoryAuto; the others: ClassFactory.
constexpr ClassRow kClassRows[kClassObjectMapRows - 1] = {
    {&kClsidGridEngine, L"GridEngine", 1},
    {&kClsidGridMessage, L"GridMessage", 1},
    {&kClsidVUProgressor, L"VUProgressor", 1},
    {&kClsidVUSymbolTable, L"VUSymbolTable", 1},
    {&kClsidVUCallbackManager, L"VUCallbackManager", 1},
    {&kClsidDalkGrid, L"DalkGrid", 0},
    {&kClsidVUBand, L"VUBand", 0},
    {&kClsidRasterSub, L"RasterSub", 0},
    {&kClsidStringRemap, L"StringRemap", 0},
    {&kClsidNumberRemap, L"NumberRemap", 0},
    {&kClsidRasterRadius, L"RasterRadius", 0},
    {&kClsidRasterNeighborhood, L"RasterNeighborhood", 0},
    {&kClsidRasterConvertHelper, L"RasterConvertHelper", 0},
    {&kClsidRasterTableFilter, L"RasterTableFilter", 0},
    {&kClsidVUSymbolUtil, L"VUSymbolUtil", 0},
    {&kClsidAnalysisStatsHistogram, L"AnalysisStatsHistogram", 0},
    {&kClsidGeoAnalysisService, L"GeoAnalysisService", 1},
    {&kClsidVuMultiRasterCursorWrapper, L"VuMultiRasterCursorWrapper", 0},
};

// A function-local static is built on its first call, so registrations from other source files
// work whatever order the static initialisers run in.
std::map<GUID, FactoryMaker>& Makers() {
    static std::map<GUID, FactoryMaker> makers;
    return makers;
}
std::mutex& MapLock() {
    static std::mutex* lock = new std::mutex;  // still usable when the library unloads
    return *lock;
}

ClassObjectMapEntry s_map[kClassObjectMapRows] = {};
bool s_mapFilled = false;

}  // namespace

bool RegisterClassFactoryMaker(const CLSID& clsid, FactoryMaker maker) {
    std::lock_guard guard(MapLock());
    // A second registration of the same CLSID replaces the first. One that comes after the map is
    // filled leaves the existing rows as they are.
    Makers()[clsid] = maker;
    return true;
}

void InitClassObjectMap() {
    std::lock_guard guard(MapLock());
    if (s_mapFilled) return;
    for (int row = 0; row < kClassObjectMapRows - 1; ++row) {
        const ClassRow& classRow = kClassRows[row];
        auto maker = Makers().find(*classRow.clsid);
        IClassFactory* factory = nullptr;
        try {
            // A class with no recorded maker still gets a row. Makers run with the lock held, and
            // std::mutex is not recursive, so a maker must not call back into this map.
            factory = maker != Makers().end() ? maker->second() : new UnavailableClassFactory;
        } catch (...) {
            factory = nullptr;  // a row without a factory is skipped by the walks below
        }
        s_map[row] = ClassObjectMapEntry{classRow.clsid, classRow.name, factory, {}, classRow.singleton, nullptr, 0, 0};
    }
    s_map[kClassObjectMapRows - 1] = ClassObjectMapEntry{};
    s_mapFilled = true;
}

ClassObjectMapEntry* ClassObjectMap() {
    InitClassObjectMap();
    return s_map;
}

void ClearClassObjectMap() {
    std::lock_guard guard(MapLock());
    if (!s_mapFilled) return;
    for (int row = kClassObjectMapRows - 1; row >= 0; --row) {
        // This gives up only the map's own reference. The terminating row has no factory, hence
        // the null test.
        if (IClassFactory* factory = s_map[row].factory) factory->Release();
        s_map[row] = ClassObjectMapEntry{};
    }
    s_mapFilled = false;
}

}  // namespace dalk
