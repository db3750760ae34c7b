// The table of the library's 18 COM classes (ClassObjectMap): each row holds the class's
// CLSID, its name (the last part of its ProgID), its factory and its singleton flag.
// DllGetClassObject finds a class here, self-registration writes every row, and
// DllCanUnloadNow asks the singleton rows to drop idle instances.
//
// Plugging a class in: a row answers CLASS_E_CLASSNOTAVAILABLE until its class registers
// its factory. In the class's own .cpp, at namespace scope, write one line:
//
//   DALK_CLASS_FACTORY(dalk::kClsidRasterRadius, dalk::ClassFactory<RasterRadius>);
//   DALK_CLASS_FACTORY(dalk::kClsidVUProgressor, dalk::SingletonClassFactory<VUProgressor>);
//   DALK_CLASS_FACTORY(dalk::kClsidVUCallbackManager, dalk::SingletonClassFactoryAuto<VUCallbackManager>);
//
// using the factory kind of the class's row (see kClassRows in class_map.cpp; the singleton
// flag belongs to the row, not the factory). The map is filled from these registrations
// on the first use of an entry point, after every static initialiser of the library ran.
#pragma once

#include "platform/com/types.h"
#include "platform/com/unknown.h"

namespace dalk {

struct ClassObjectMapEntry {
    const CLSID* pclsid;              // null in the terminating row
    const wchar_t* className;
    IClassFactory* factory;           // the row's reference
    const CATID* categories[5];       // implemented categories; all null here
    ULONG singleton;                  // non-zero: one instance per thread
    const CLSID* errorLookupService;  // null here
    ULONG threadingModel;             // 0 "Apartment", 1 "Free", 2 "Both"
    ULONG categoryRow;                // non-zero: the row describes a component category
};

constexpr int kClassObjectMapRows = 19;  // 18 classes and the terminating row

// The module's map, filled on first use (thread-safe).
ClassObjectMapEntry* ClassObjectMap();
// Fills the map if it is not filled yet; the entry points call it first.
void InitClassObjectMap();
// Releases every row's factory in reverse order and zeroes the rows (module unload).
void ClearClassObjectMap();

using FactoryMaker = IClassFactory* (*)();
template <class Factory> IClassFactory* MakeFactory() { return new Factory; }
// Records the factory of a class; answers true so that it can initialise a static.
bool RegisterClassFactoryMaker(const CLSID& clsid, FactoryMaker maker);

// The CLSIDs of the 18 classes.
inline constexpr CLSID kClsidGridEngine = ParseGuid("{2AC2D4F1-3473-11D1-9528-080009EE9609}");
inline constexpr CLSID kClsidGridMessage = ParseGuid("{3985702D-B9A8-4D1C-A5CD-FA32A765A602}");
inline constexpr CLSID kClsidVUProgressor = ParseGuid("{06ABC923-75A6-41EC-9C4F-C385AA95EF64}");
inline constexpr CLSID kClsidVUSymbolTable = ParseGuid("{2A23FB6D-F240-4311-9882-50D02EB7AC0F}");
inline constexpr CLSID kClsidVUCallbackManager = ParseGuid("{082FDD16-2F3A-4B9E-9A24-31800865BD13}");
inline constexpr CLSID kClsidDalkGrid = ParseGuid("{D3CE732F-9546-11D2-9F34-00C04F8ED1D7}");
inline constexpr CLSID kClsidVUBand = ParseGuid("{18D45E63-7544-4CD4-849F-475EE91C4B74}");
inline constexpr CLSID kClsidRasterSub = ParseGuid("{4606F170-B47D-11D2-9F3B-00C04F8ED1D7}");
inline constexpr CLSID kClsidStringRemap = ParseGuid("{2B1E876B-0BE8-11D4-80D6-00C04FA0702C}");
inline constexpr CLSID kClsidNumberRemap = ParseGuid("{2B1E876C-0BE8-11D4-80D6-00C04FA0702C}");
inline constexpr CLSID kClsidRasterRadius = ParseGuid("{3297E9D2-93A1-11D2-9F33-00C04F8ED1D7}");
inline constexpr CLSID kClsidRasterNeighborhood = ParseGuid("{3297E9D1-93A1-11D2-9F33-00C04F8ED1D7}");
inline constexpr CLSID kClsidRasterConvertHelper = ParseGuid("{DEBD302A-7F6F-11D4-B278-00508BCDC779}");
inline constexpr CLSID kClsidRasterTableFilter = ParseGuid("{9242612A-109B-4D8B-8238-F5528F850C33}");
inline constexpr CLSID kClsidVUSymbolUtil = ParseGuid("{EF7F002B-8767-4DBC-8C69-935752EBABDF}");
inline constexpr CLSID kClsidAnalysisStatsHistogram = ParseGuid("{4F98F884-4D56-45D5-96D5-331ED1AB6645}");
inline constexpr CLSID kClsidGeoAnalysisService = ParseGuid("{A1B21C70-8F1E-422A-9ACC-772CF2639214}");
inline constexpr CLSID kClsidVuMultiRasterCursorWrapper = ParseGuid("{82221081-CAF7-4B7B-A9E7-E79E2D13D756}");

}  // namespace dalk

#define DALK_CLASS_MAP_CONCAT2(a, b) a##b
#define DALK_CLASS_MAP_CONCAT(a, b) DALK_CLASS_MAP_CONCAT2(a, b)
#define DALK_CLASS_FACTORY(clsid, FactoryType)                                  \
    [[maybe_unused]] static const bool DALK_CLASS_MAP_CONCAT(s_classFactory_, __LINE__) = \
        ::dalk::RegisterClassFactoryMaker((clsid), &::dalk::MakeFactory<FactoryType>)
