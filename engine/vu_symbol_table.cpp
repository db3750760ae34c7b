// The table itself: construction, identity, entry lists, lookup, insertion and removal, and
// the kind-neutral IVUSymbolTable methods. Raster methods are in vu_symbol_table_raster.cpp,
// dataset operations in vu_symbol_table_dataset.cpp, feature and table interfaces in
// vu_symbol_table_feature.cpp, dataset texts in vu_symbol_table_names.cpp.
#include "engine/vu_symbol_table.h"

#include "engine/symbol_host.h"
#include "engine/symbol_names.h"
#include "engine/vu_symbol_table_facets.h"
#include "platform/host/table/table.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_factory.h"
#include "server/class_map.h"

#include <algorithm>
#include <new>

namespace dalk {

// Keeps raster, feature class and table entries in three lists and lets callers reach an entry by
// list index, by generated symbol name or by plain name. FindSymbol resolves names and At checks
// indexes, while Insert, EraseAt and MoveToSortedPosition change the lists and keep the rasters'
// mask indexes in step. Entries are tied together by id: a child holds its parent's id in linkedId
// and the parent counts its children in useCount, so removing the last child can remove the parent
// too. The feature and table interfaces are answered by two helper objects that the constructor
// makes.
DALK_CLASS_FACTORY(kClsidVUSymbolTable, SingletonClassFactoryAuto<VUSymbolTable>);

using symbol::Query;

// The two facets get a pointer back to this table and are made here, so the interface query below
// can hand them out without a null check. The reserve calls only save early regrowth; the lists
// may grow past eight.
VUSymbolTable::VUSymbolTable(IUnknown* outer) : UnknownSingletonAuto(outer) {
    m_rasters.reserve(8);
    m_featureClasses.reserve(8);
    m_tables.reserve(8);
    m_feature = std::make_unique<FeatureFacet>(this);
    m_table = std::make_unique<TableFacet>(this);
}

// Clearing here releases the entries one by one through EraseAt while the lists and facets are
// still alive, before member destruction starts.
VUSymbolTable::~VUSymbolTable() { Clear(); }

HRESULT VUSymbolTable::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == uuidof<IVUSymbolTable>()) return AnswerInterface(static_cast<IVUSymbolTable*>(this), ppv);
    if (riid == uuidof<IVURasterSymbolTable>()) return AnswerInterface(static_cast<IVURasterSymbolTable*>(this), ppv);
    // The feature and table interfaces live on member objects, not on this class, so their
    // pointers are good only as long as the table itself exists.
    if (riid == uuidof<IVUFeatureSymbolTable>()) return AnswerInterface(static_cast<IVUFeatureSymbolTable*>(m_feature.get()), ppv);
    if (riid == uuidof<IVUTableSymbolTable>()) return AnswerInterface(static_cast<IVUTableSymbolTable*>(m_table.get()), ppv);
    return UnknownSingletonAuto::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT VUSymbolTable::GetClassID(CLSID* clsid) { return WriteClassID(clsid, kClsidVUSymbolTable); }

// The creation result is dropped, so a failure shows only as an empty pointer, which callers have
// to test for.
ComPtr<IVUSymbolTable> ThreadSymbolTable() noexcept {
    ComPtr<IVUSymbolTable> table;
    YbCreateInstance(kClsidVUSymbolTable, table.GetAddressOf(), 23);
    return table;
}

// ---- lists and lookup -----------------------------------------------------------------------

VUSymbolTable::EntryList* VUSymbolTable::List(LONG kind) noexcept {
    switch (kind) {
    case kSymbolRaster: return &m_rasters;
    case kSymbolFeature: return &m_featureClasses;
    case kSymbolTable: return &m_tables;
    default: return nullptr;
    }
}

// Returns a borrowed pointer, or null for an unknown kind or an index outside the list. Each entry
// is its own heap object, so the pointer survives inserts and moves of other entries and ends only
// when this entry is erased; an index, by contrast, goes stale with any such change.
SymbolEntry* VUSymbolTable::At(LONG index, LONG kind) noexcept {
    EntryList* list = List(kind);
    if (!list || index < 0 || static_cast<size_t>(index) >= list->size()) return nullptr;
    return (*list)[static_cast<size_t>(index)].get();
}

RasterSymbolEntry* VUSymbolTable::RasterAt(LONG index) noexcept {
    // The cast relies on the raster list holding nothing but RasterSymbolEntry objects. Insert
    // does not check this, so its caller must pass an entry made for the same kind.
    return static_cast<RasterSymbolEntry*>(At(index, kSymbolRaster));
}

// Resolves a generated symbol name or a plain name to kind, index and entry. Each output may be
// null, and on failure those given hold 0, -1 and null. A filter of 0 searches all three lists; 1
// to 3 restricts the search to one.
HRESULT VUSymbolTable::FindSymbol(const std::wstring& name, LONG filter, LONG* kind, LONG* index, SymbolEntry** entry) {
    if (kind) *kind = 0;
    if (index) *index = -1;
    if (entry) *entry = nullptr;
    auto answer = [&](LONG k, size_t i) {
        if (kind) *kind = k;
        if (index) *index = static_cast<LONG>(i);
        if (entry) *entry = (*List(k))[i].get();
        return S_OK;
    };
    LONG id = -1;
    // A text that parses as a symbol name is settled by id alone. If the id is absent or of a kind
    // the filter excludes, the lookup fails here and never tries the text as a plain name.
    if (ParseSymbolName(name, &id)) {
        LONG k = KindOfId(id);
        if (k == 0 || (filter != 0 && filter != k)) return E_FAIL;
        EntryList& list = *List(k);
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i]->id == id) return answer(k, i);
        return E_FAIL;
    }
    // An empty name is refused because entries may have no name, and an empty text would otherwise
    // match the first of them.
    if (name.empty() || filter < 0 || filter > 3) return E_FAIL;
    LONG foundKind = 0;
    size_t foundIndex = 0;
    for (LONG k = kSymbolRaster; k <= kSymbolTable; ++k) {
        if (filter != 0 && filter != k) continue;
        EntryList& list = *List(k);
        for (size_t i = 0; i < list.size(); ++i) {
            if (symbol::EqualNoCase(list[i]->name, name)) {
                // A later list wins: a table over a feature class over a raster.
                foundKind = k;
                foundIndex = i;
                // This leaves only the inner loop: the first match within a list counts, but later
                // lists are still searched and may replace it. With the same name at raster index
                // 4 and table index 0, an unfiltered search gives the table at 0.
                break;
            }
        }
    }
    if (!foundKind) return E_FAIL;
    return answer(foundKind, foundIndex);
}

// Gives the index of the entry's parent within the same kind, or -1 when the entry does not exist,
// has no link (linkedId below 1) or names a parent that is gone. The id is turned into a symbol
// name so that FindSymbol can do the search.
LONG VUSymbolTable::LinkedEntryIndex(LONG index, LONG kind) {
    SymbolEntry* entry = At(index, kind);
    if (!entry || entry->linkedId < 1) return -1;
    LONG found = -1;
    if (FAILED(FindSymbol(MakeSymbolName(entry->linkedId), kind, nullptr, &found, nullptr))) return -1;
    return found;
}

// Searches one list only and gives -1 when nothing matches. A symbol name of this kind is matched
// by id alone, while one of another kind falls through and is compared as a plain name. The kind
// must be one of the three list kinds, since the list is used without a null check.
LONG VUSymbolTable::FindOfKind(const std::wstring& name, LONG kind) {
    LONG index = -1;
    LONG id = -1;
    if (ParseSymbolName(name, &id) && KindOfId(id) == kind) {
        FindSymbol(name, kind, nullptr, &index, nullptr);
        return index;
    }
    if (name.empty()) return -1;
    EntryList& list = *List(kind);
    for (size_t i = 0; i < list.size(); ++i)
        if (symbol::EqualNoCase(list[i]->name, name)) return static_cast<LONG>(i);
    return -1;
}

// Gives the entry a free id and puts it where AllocateId says, taking ownership. The symbol name
// is optional and is handed out before the list changes, so a failure to return the text leaves
// the table as it was.
HRESULT VUSymbolTable::Insert(LONG kind, std::unique_ptr<SymbolEntry> entry, BSTR* symbolName, LONG* index) {
    EntryList* list = List(kind);
    if (!list || !entry) return E_FAIL;
    std::vector<LONG> ids;
    ids.reserve(list->size());
    for (const auto& e : *list) ids.push_back(e->id);
    LONG id = -1;
    size_t position = 0;
    if (!AllocateId(ids, kind, &id, &position)) return E_FAIL;
    std::wstring text = MakeSymbolName(id);
    if (symbolName) {
        if (HRESULT hr = symbol::ReturnText(text, symbolName); FAILED(hr)) return hr;
    }
    entry->id = id;
    list->insert(list->begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
    if (kind == kSymbolRaster) {
        // Mask positions behind the new entry move up with it.
        for (auto& e : m_rasters) {
            auto& raster = static_cast<RasterSymbolEntry&>(*e);
            // Example: with a new raster at position 1, a mask index of 2 becomes 3 and one of 0
            // stays. An index of -1 means no mask and is below every position, so it is never
            // touched.
            if (raster.maskEntryIndex >= static_cast<LONG>(position)) ++raster.maskEntryIndex;
        }
    }
    if (index) *index = static_cast<LONG>(position);
    return S_OK;
}

// Takes an entry out without looking at owner, link or use count; those rules are in RemoveEntry.
// An unknown kind or a bad index does nothing.
void VUSymbolTable::EraseAt(LONG kind, LONG index) {
    EntryList* list = List(kind);
    if (!list || index < 0 || static_cast<size_t>(index) >= list->size()) return;
    // The entry is held here until the list and the mask indexes are settled. Releasing its
    // references can run other objects' code, which must not find a half-updated table.
    std::unique_ptr<SymbolEntry> gone = std::move((*list)[static_cast<size_t>(index)]);
    list->erase(list->begin() + index);
    if (kind == kSymbolRaster) {
        for (auto& e : m_rasters) {
            auto& raster = static_cast<RasterSymbolEntry&>(*e);
            // Example: when index 1 goes, mask indexes 0, 1 and 3 become 0, -1 and 2. A raster
            // whose mask was erased is left without one, rather than pointing at the entry that
            // slid into its place.
            if (raster.maskEntryIndex == index) raster.maskEntryIndex = -1;
            else if (raster.maskEntryIndex > index) --raster.maskEntryIndex;
        }
    }
    // The host's rasters carry no pixel filter to detach; the entry's references go here.
    gone.reset();
}

// Puts one entry back in id order after its id has changed, assuming the others are already in
// order. The target is the first larger id, searched with the entry taken out: for ids 1, 2, 5, 3
// and index 3 the rest is 1, 2, 5, so 3 goes in at position 2.
void VUSymbolTable::MoveToSortedPosition(LONG kind, LONG index) {
    EntryList* list = List(kind);
    if (!list || index < 0 || static_cast<size_t>(index) >= list->size()) return;
    LONG id = (*list)[static_cast<size_t>(index)]->id;
    std::unique_ptr<SymbolEntry> entry = std::move((*list)[static_cast<size_t>(index)]);
    list->erase(list->begin() + index);
    size_t at = list->size();
    for (size_t i = 0; i < list->size(); ++i)
        if ((*list)[i]->id > id) { at = i; break; }
    // The erase above left spare capacity, so this insert needs no new memory and the entry cannot
    // be lost between the two steps.
    list->insert(list->begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
    if (kind == kSymbolRaster) {
        LONG to = static_cast<LONG>(at);
        for (auto& e : m_rasters) {
            auto& raster = static_cast<RasterSymbolEntry&>(*e);
            // Each mask index must follow the entry it meant. Moving index 0 to 2 turns masks 0,
            // 1, 2 into 2, 0, 1; moving 3 to 1 turns masks 1, 2, 3 into 2, 3, 1. Indexes outside
            // the moved range stay.
            LONG& mask = raster.maskEntryIndex;
            if (mask < 0) continue;
            if (mask == index) mask = to;
            else if (index < to && mask > index && mask <= to) --mask;
            else if (to < index && mask >= to && mask < index) ++mask;
        }
    }
}

// ---- IVUSymbolTable ----------------------------------------------------------------------------

HRESULT VUSymbolTable::Clear() {
    while (!m_rasters.empty()) EraseAt(kSymbolRaster, 0);
    while (!m_featureClasses.empty()) EraseAt(kSymbolFeature, static_cast<LONG>(m_featureClasses.size() - 1));
    while (!m_tables.empty()) EraseAt(kSymbolTable, static_cast<LONG>(m_tables.size() - 1));
    return S_OK;
}

HRESULT VUSymbolTable::Exists(BSTR name, LONG kind, VARIANT_BOOL* exists) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!exists) return E_POINTER;
        *exists = VARIANT_FALSE;
        // A name that is not found gives the lookup's failure code together with VARIANT_FALSE, so
        // callers must not take a failed result for an error other than absence without care.
        if (HRESULT hr = FindSymbol(symbol::Text(name), kind, nullptr, nullptr, nullptr); FAILED(hr)) return hr;
        *exists = VARIANT_TRUE;
        return S_OK;
    });
}

HRESULT VUSymbolTable::HasGeoDataset(BSTR name, LONG kind, VARIANT_BOOL* has) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!has) return E_POINTER;
        *has = VARIANT_FALSE;
        LONG foundKind = 0;
        SymbolEntry* entry = nullptr;
        if (HRESULT hr = FindSymbol(symbol::Text(name), kind, &foundKind, nullptr, &entry); FAILED(hr)) return hr;
        if (foundKind == kSymbolRaster) {
            auto* raster = static_cast<RasterSymbolEntry*>(entry);
            // The entry's object is preferred and its raster is used only when there is none.
            // Feature class and table entries are not examined: they give S_OK with VARIANT_FALSE.
            IUnknown* object = raster->object ? raster->object.Get() : raster->raster.Get();
            if (Query<IGeoDataset>(object)) *has = VARIANT_TRUE;
        }
        return S_OK;
    });
}

// Removes an entry and drops its claim on its parent. S_FALSE covers three outcomes: the name was
// not found, the caller may not remove it, or the entry went but its parent could not be found.
HRESULT VUSymbolTable::RemoveEntry(const std::wstring& name, LONG filter, IUnknown* caller) {
    LONG kind = 0, index = -1;
    SymbolEntry* entry = nullptr;
    if (FAILED(FindSymbol(name, filter, &kind, &index, &entry))) return S_FALSE;
    // Protection needs both a non-zero flag and an owner. Then only the owner itself or a caller
    // that answers as a symbol table may remove the entry, and a null caller is refused.
    if (entry->ownerFlag != 0 && entry->owner) {
        bool allowed = caller && (Query<IVUSymbolTable>(caller) || symbol::SameObject(caller, entry->owner));
        if (!allowed) return S_FALSE;
    }
    // Read before the erase, which destroys the entry.
    LONG linkedId = entry->linkedId;
    EraseAt(kind, index);
    if (linkedId < 1) return S_OK;
    LONG linkedKind = 0, linkedIndex = -1;
    SymbolEntry* linked = nullptr;
    if (FAILED(FindSymbol(MakeSymbolName(linkedId), 0, &linkedKind, &linkedIndex, &linked))) return S_FALSE;
    // A permanent parent is neither counted down nor removed. Any other goes with its last child:
    // a use count of 2 drops to 1 at the first removal and to 0 at the second, which erases it.
    // The parent's own owner and link are not consulted.
    if (linked->permanent != kVariantTrue) {
        --linked->useCount;
        if (linked->useCount < 1) EraseAt(linkedKind, linkedIndex);
    }
    return S_OK;
}

HRESULT VUSymbolTable::Remove(BSTR name, LONG kind, IUnknown* caller) {
    return symbol::Guarded([&]() -> HRESULT {
        return RemoveEntry(symbol::Text(name), kind, caller);
    });
}

HRESULT VUSymbolTable::CopySymbol(BSTR source, BSTR target, LONG kind) {
    return symbol::Guarded([&]() -> HRESULT {
        LONG sourceKind = 0, targetKind = 0;
        SymbolEntry* from = nullptr;
        SymbolEntry* to = nullptr;
        if (HRESULT hr = FindSymbol(symbol::Text(source), kind, &sourceKind, nullptr, &from); FAILED(hr)) return hr;
        if (HRESULT hr = FindSymbol(symbol::Text(target), kind, &targetKind, nullptr, &to); FAILED(hr)) return hr;
        if (sourceKind != targetKind) return E_FAIL;
        try {
            if (from != to) {
                // The id is copied as well, so the target takes over the source's symbol name.
                // AddNewSymbol depends on this order: it saves the new entry's id first and puts
                // it back afterwards.
                to->id = from->id;
                to->linkedId = from->linkedId;
                to->bandCount = from->bandCount;
                to->useCount = from->useCount;
                to->ownerFlag = from->ownerFlag;
                to->owner = from->owner;
                to->permanent = from->permanent;
            }
            to->entryState = 0;
            CopyKindData(*from, *to, sourceKind);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    });
}

HRESULT VUSymbolTable::CopySymbolData(BSTR source, BSTR target, LONG kind) {
    return symbol::Guarded([&]() -> HRESULT {
        LONG sourceKind = 0, targetKind = 0;
        SymbolEntry* from = nullptr;
        SymbolEntry* to = nullptr;
        if (HRESULT hr = FindSymbol(symbol::Text(source), kind, &sourceKind, nullptr, &from); FAILED(hr)) return hr;
        if (HRESULT hr = FindSymbol(symbol::Text(target), kind, &targetKind, nullptr, &to); FAILED(hr)) return hr;
        if (sourceKind != targetKind) return E_FAIL;
        try {
            // Only the kind data is carried over here, without CopySymbol's explicit copy of id,
            // link, counts and owner or its reset of entryState.
            CopyKindData(*from, *to, sourceKind);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    });
}

// Lets the second entry's content stand under the first one's id and owner. With move set, the
// first entry is erased and the second takes its identity; without it, the second's data is copied
// into the first and both remain.
HRESULT VUSymbolTable::ReplaceSymbol(BSTR first, BSTR second, LONG kind, SHORT move) {
    return symbol::Guarded([&]() -> HRESULT {
        LONG firstKind = 0, secondKind = 0, firstIndex = -1, secondIndex = -1;
        SymbolEntry* a = nullptr;
        SymbolEntry* b = nullptr;
        if (HRESULT hr = FindSymbol(symbol::Text(first), kind, &firstKind, &firstIndex, &a); FAILED(hr)) return hr;
        if (HRESULT hr = FindSymbol(symbol::Text(second), kind, &secondKind, &secondIndex, &b); FAILED(hr)) return hr;
        if (firstKind != secondKind) return E_FAIL;
        // Both names may lead to one entry. Without this return a move would erase the very entry
        // it is meant to keep.
        if (firstIndex == secondIndex) return S_OK;
        // Identity and owner are saved up front because the move path destroys the first entry and
        // the copy path writes over it.
        LONG id = a->id;
        SHORT ownerFlag = a->ownerFlag;
        IUnknown* owner = a->owner;
        if (move) {
            b->id = id;
            b->ownerFlag = ownerFlag;
            b->owner = owner;
            EraseAt(firstKind, firstIndex);
            // The second entry now carries the first one's id: keep the list in id order.
            LONG now = secondIndex > firstIndex ? secondIndex - 1 : secondIndex;
            // The erase shifts later entries down by one, so the index is corrected first: with
            // first at 1 and second at 3, the second is now at 2. Masks that meant the second
            // entry follow it, while those that meant the first were set to -1.
            MoveToSortedPosition(firstKind, now);
            return S_OK;
        }
        try {
            CopyKindData(*b, *a, firstKind);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        a->id = id;
        a->ownerFlag = ownerFlag;
        a->owner = owner;
        return S_OK;
    });
}

HRESULT VUSymbolTable::IsSymbolIdName(BSTR name, LONG kind, VARIANT_BOOL* is) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!is) return E_POINTER;
        *is = VARIANT_FALSE;
        LONG id = -1;
        if (!ParseSymbolName(symbol::Text(name), &id)) return S_OK;
        // Only the form and the kind of the id are tested, so a well-formed name gives true even
        // when no such entry is in the table. Kind 0 accepts any id, and a kind outside 0 to 3
        // gives false.
        bool yes = kind == 0 || (kind >= 1 && kind <= 3 && KindOfId(id) == kind);
        *is = yes ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    });
}

HRESULT VUSymbolTable::Find(BSTR name, LONG* kind, LONG* index) {
    return symbol::Guarded([&]() -> HRESULT {
        return FindSymbol(symbol::Text(name), 0, kind, index, nullptr);
    });
}

HRESULT VUSymbolTable::GetSymbolInfo(LONG index, LONG kind, LONG* linkedIndex, LONG* value, VARIANT_BOOL* hasObject,
                                     VARIANT_BOOL* hasRaster) {
    if (!linkedIndex) return E_POINTER;
    if (hasObject) *hasObject = VARIANT_TRUE;
    if (hasRaster) *hasRaster = VARIANT_TRUE;
    if (value) *value = 0;
    *linkedIndex = LinkedEntryIndex(index, kind);
    // An entry without a parent is not an error: the caller gets S_OK, index -1, value 0 and both
    // flags still at VARIANT_TRUE, so the index has to be looked at first.
    if (*linkedIndex < 0) return S_OK;
    SymbolEntry* linked = At(*linkedIndex, kind);
    if (!linked) return E_NOTIMPL;
    if (value) *value = linked->bandCount;
    if (hasObject && !linked->object) *hasObject = VARIANT_FALSE;
    if (hasRaster && !FirstKindObject(*linked, kind)) *hasRaster = VARIANT_FALSE;
    return S_OK;
}

// Fills a band entry from its parent: all kind data is copied, then the rasters and the object are
// replaced by the single band. It needs an entry linked by AddSymbol, since a missing parent gives
// E_FAIL. For feature classes and tables the copy is made and E_NOTIMPL returned.
HRESULT VUSymbolTable::GetSymbolObjects(LONG index, LONG kind) {
    return symbol::Guarded([&]() -> HRESULT {
        LONG parentIndex = LinkedEntryIndex(index, kind);
        SymbolEntry* entry = At(index, kind);
        SymbolEntry* parent = At(parentIndex, kind);
        if (!entry || !parent) return E_FAIL;
        try {
            CopyKindData(*parent, *entry, kind);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        if (kind != kSymbolRaster) return E_NOTIMPL;
        auto& band = static_cast<RasterSymbolEntry&>(*entry);
        auto& from = static_cast<RasterSymbolEntry&>(*parent);
        band.bandCount = 1;
        // Reset before the band is fetched, so if the parent has no raster or the fetch yields
        // nothing, the entry is left empty instead of keeping the parent's whole raster. The band
        // number comes from useCount, where AddSymbol stored it: a symbol added for band 3 asks
        // for band 3.
        band.raster.Reset();
        if (from.raster) symbol::NthBandAsRaster(from.raster.Get(), band.useCount, band.raster);
        band.secondRaster.Reset();
        if (from.secondRaster) symbol::NthBandAsRaster(from.secondRaster.Get(), band.useCount, band.secondRaster);
        ComPtr<IUnknown> bandObject;
        if (from.object) symbol::NthBandAsRaster(from.object.Get(), band.useCount, bandObject);
        band.object = bandObject;
        // These are dropped so that nothing taken over from the parent's full raster is used as if
        // it belonged to the single band.
        band.cachedPixelBlock.Reset();
        band.windowSource.Reset();
        band.extraObject.Reset();
        band.symbolValue = from.symbolValue;
        band.pixelType = from.pixelType;
        return S_OK;
    });
}

HRESULT VUSymbolTable::AddSymbol(BSTR parent, LONG kind, LONG band, BSTR* symbolName) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!symbolName) return E_POINTER;
        *symbolName = nullptr;
        if (kind < 1 || kind > 3) return E_FAIL;
        std::wstring parentName = symbol::Text(parent);
        std::unique_ptr<SymbolEntry> fresh = MakeEntry(kind);
        SymbolEntry* entry = fresh.get();
        entry->bandCount = 1;
        // In a child entry useCount holds the band number, which GetSymbolObjects reads later. In
        // a parent the same field counts children.
        entry->useCount = band;
        LONG parsed = -1;
        ParseSymbolName(parentName, &parsed);
        // A provisional link for a parent given by symbol name; it is replaced below by the id of
        // the entry actually found.
        entry->linkedId = parsed;
        if (HRESULT hr = Insert(kind, std::move(fresh), symbolName, nullptr); FAILED(hr)) return hr;
        SymbolEntry* found = nullptr;
        if (HRESULT hr = FindSymbol(parentName, kind, nullptr, nullptr, &found); FAILED(hr)) return hr;
        // The link names the parent that was found, also when it was named by its plain name.
        entry->linkedId = found->id;
        // A value below 1 means no link, so a parent never hangs on another entry and links stay
        // one level deep. The count raised next is the one RemoveEntry lowers when this child
        // goes.
        found->linkedId = 0;
        ++found->useCount;
        entry->workspace = found->workspace;
        return S_OK;
    });
}

// Makes an independent, permanent copy of the source under a new id. The entry is inserted first
// because CopySymbol finds its target by name, and the caller's output stays null unless every
// step succeeds.
HRESULT VUSymbolTable::AddNewSymbol(BSTR source, LONG kind, BSTR* symbolName) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!symbolName) return E_POINTER;
        *symbolName = nullptr;
        if (kind < 1 || kind > 3) return E_FAIL;
        std::unique_ptr<SymbolEntry> fresh = MakeEntry(kind);
        SymbolEntry* entry = fresh.get();
        BString name;
        if (HRESULT hr = Insert(kind, std::move(fresh), &name, nullptr); FAILED(hr)) return hr;
        LONG ownId = entry->id;
        if (HRESULT hr = CopySymbol(source, name, kind); FAILED(hr)) return hr;
        // CopySymbol has overwritten the identity fields. Without restoring the id the copy would
        // answer to the source's symbol name, and without clearing the link its removal would
        // count down the source's parent.
        entry->id = ownId;
        entry->linkedId = -1;
        entry->permanent = kVariantTrue;
        entry->workspace.Reset();
        entry->useCount = 1;
        entry->ownerFlag = 0;
        entry->owner = nullptr;
        *symbolName = name.Detach();
        return S_OK;
    });
}

HRESULT VUSymbolTable::SetOwnerOf(SymbolEntry* entry, SHORT flag, IUnknown* owner) {
    if (!entry) return E_POINTER;
    // An owned entry can be taken over only by its present owner or by an object that answers as a
    // symbol table. Unlike in RemoveEntry the flag plays no part: an owner recorded with flag 0
    // still blocks others.
    if (!Query<IVUSymbolTable>(owner) && entry->owner && !symbol::SameObject(entry->owner, owner)) return E_FAIL;
    entry->ownerFlag = flag;
    entry->owner = owner;
    return S_OK;
}

HRESULT VUSymbolTable::SetOwner(BSTR name, LONG kind, SHORT flag, IUnknown* owner) {
    return symbol::Guarded([&]() -> HRESULT {
        SymbolEntry* entry = nullptr;
        if (HRESULT hr = FindSymbol(symbol::Text(name), kind, nullptr, nullptr, &entry); FAILED(hr)) return hr;
        return SetOwnerOf(entry, flag, owner);
    });
}

HRESULT VUSymbolTable::SetOwnerAt(LONG index, LONG kind, SHORT flag, IUnknown* owner) {
    SymbolEntry* entry = At(index, kind);
    if (!entry) return E_FAIL;
    return SetOwnerOf(entry, flag, owner);
}

namespace {

// The preset is written before the entry is checked, so a bad index gives E_FAIL with the preset
// in the output, not an unset value.
template <class T>
HRESULT GetHead(SymbolEntry* entry, T SymbolEntry::*field, T* out, T preset) {
    if (!out) return E_POINTER;
    *out = preset;
    if (!entry) return E_FAIL;
    *out = entry->*field;
    return S_OK;
}

template <class T>
HRESULT PutHead(SymbolEntry* entry, T SymbolEntry::*field, T value) {
    if (!entry) return E_FAIL;
    entry->*field = value;
    return S_OK;
}

// Object fields hand out a reference of their own; setters keep one (null clears).
template <class Out, class Held>
HRESULT GetHeadObject(SymbolEntry* entry, ComPtr<Held> SymbolEntry::*field, Out** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!entry) return E_FAIL;
    return symbol::ReturnQuery((entry->*field).Get(), out);
}

HRESULT PutHeadObject(SymbolEntry* entry, ComPtr<IUnknown> SymbolEntry::*field, IUnknown* object) {
    if (!entry) return E_FAIL;
    // Asking for IUnknown stores the object's COM identity whichever interface was passed in; the
    // getter queries again for the type it returns.
    entry->*field = Query<IUnknown>(object);
    return S_OK;
}

}  // namespace

HRESULT VUSymbolTable::GetValueFieldAt(LONG index, LONG kind, IField** field) {
    return GetHeadObject(At(index, kind), &SymbolEntry::valueField, field);
}
HRESULT VUSymbolTable::SetValueFieldAt(LONG index, LONG kind, IUnknown* field) {
    return PutHeadObject(At(index, kind), &SymbolEntry::valueField, field);
}
HRESULT VUSymbolTable::get_IntegerFlag(LONG index, LONG kind, LONG* flag) {
    return GetHead(At(index, kind), &SymbolEntry::integerFlag, flag, LONG(1));
}
HRESULT VUSymbolTable::put_IntegerFlag(LONG index, LONG kind, LONG flag) {
    return PutHead(At(index, kind), &SymbolEntry::integerFlag, flag);
}
HRESULT VUSymbolTable::get_Flag2(LONG index, LONG kind, LONG* flag) {
    return GetHead(At(index, kind), &SymbolEntry::flag2, flag, LONG(1));
}
HRESULT VUSymbolTable::put_Flag2(LONG index, LONG kind, LONG flag) {
    return PutHead(At(index, kind), &SymbolEntry::flag2, flag);
}
HRESULT VUSymbolTable::get_EntryState(LONG index, LONG kind, SHORT* state) {
    // The preset is cast because the template deduces one type from the field, the output and the
    // preset; a plain 1 is an int and would clash with SHORT.
    return GetHead(At(index, kind), &SymbolEntry::entryState, state, SHORT(1));
}
HRESULT VUSymbolTable::put_EntryState(LONG index, LONG kind, SHORT state) {
    return PutHead(At(index, kind), &SymbolEntry::entryState, state);
}
HRESULT VUSymbolTable::GetObjectAt(LONG index, LONG kind, IUnknown** object) {
    return GetHeadObject(At(index, kind), &SymbolEntry::object, object);
}
HRESULT VUSymbolTable::SetObjectAt(LONG index, LONG kind, IUnknown* object) {
    return PutHeadObject(At(index, kind), &SymbolEntry::object, object);
}
HRESULT VUSymbolTable::GetSecondObjectAt(LONG index, LONG kind, IUnknown** object) {
    return GetHeadObject(At(index, kind), &SymbolEntry::secondObject, object);
}
HRESULT VUSymbolTable::SetSecondObjectAt(LONG index, LONG kind, IUnknown* object) {
    return PutHeadObject(At(index, kind), &SymbolEntry::secondObject, object);
}
HRESULT VUSymbolTable::GetAnalysisEnvironmentAt(LONG index, LONG kind, IRasterAnalysisEnvironment** environment) {
    return GetHeadObject(At(index, kind), &SymbolEntry::environment, environment);
}
HRESULT VUSymbolTable::SetAnalysisEnvironmentAt(LONG index, LONG kind, IUnknown* environment) {
    return PutHeadObject(At(index, kind), &SymbolEntry::environment, environment);
}

// Prefers the workspace stored in the entry and otherwise asks the dataset behind its object. If
// neither gives one the result is still S_OK with a null workspace, so callers must test the
// pointer, as GetWorkspaceKind does.
HRESULT VUSymbolTable::GetDatasetAt(LONG index, LONG kind, IWorkspace** workspace) {
    if (!workspace) return E_POINTER;
    *workspace = nullptr;
    SymbolEntry* entry = At(index, kind);
    if (!entry) return E_FAIL;
    if (entry->workspace) return symbol::ReturnQuery(entry->workspace.Get(), workspace);
    if (ComPtr<IDataset> dataset = symbol::DatasetOf(entry->object.Get())) dataset->get_Workspace(workspace);
    return S_OK;
}

HRESULT VUSymbolTable::GetNameAt(LONG index, LONG kind, BSTR* name) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!name) return E_POINTER;
        *name = nullptr;
        SymbolEntry* entry = At(index, kind);
        if (!entry) return E_FAIL;
        // An unnamed entry gives S_OK with a null text, while a bad index gives E_FAIL.
        if (entry->name.empty()) return S_OK;
        return symbol::ReturnText(entry->name, name);
    });
}

HRESULT VUSymbolTable::GetSymbolName(LONG index, LONG kind, BSTR* symbolName) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!symbolName) return E_POINTER;
        *symbolName = nullptr;
        SymbolEntry* entry = At(index, kind);
        if (!entry) return E_FAIL;
        return symbol::ReturnText(MakeSymbolName(entry->id), symbolName);
    });
}

HRESULT VUSymbolTable::ResetSymbol(LONG index, LONG kind, SHORT release) {
    return symbol::Guarded([&]() -> HRESULT {
        SymbolEntry* entry = At(index, kind);
        if (!entry) return E_FAIL;
        // A permanent entry is not reset but removed, so its index must not be used afterwards.
        // The null caller means an entry protected by an owner stays, and S_FALSE comes back.
        if (entry->permanent == kVariantTrue) return RemoveEntry(MakeSymbolName(entry->id), kind, nullptr);
        if (kind == kSymbolRaster) {
            auto& raster = static_cast<RasterSymbolEntry&>(*entry);
            // The cached objects and the fields that describe them are cleared together; an origin
            // or valid flag left behind would speak of a block that is no longer held. The rasters
            // themselves are kept unless release is set.
            raster.cachedPixelBlock.Reset();
            raster.windowSource.Reset();
            raster.extraObject.Reset();
            raster.pixelType = -1;
            raster.symbolValue.Clear();
            raster.rowCacheFirstRow = kNoOrigin;
            raster.readBlockOrigin[0] = raster.readBlockOrigin[1] = kNoOrigin;
            raster.spareValue1 = 0;
            raster.sizePair[0] = raster.sizePair[1] = 0;
            raster.engineOption = 0;
            raster.blockState = 0;
            raster.useRasterBlocks = kVariantTrue;
            raster.rowCacheValid = 0;
            raster.ioMode = 3;
            if (release) {
                raster.raster.Reset();
                raster.secondRaster.Reset();
            }
        } else if (kind == kSymbolFeature) {
            static_cast<FeatureSymbolEntry&>(*entry).cursor.Reset();
        } else {
            static_cast<TableSymbolEntry&>(*entry).cursor.Reset();
        }
        entry->flag2 = 1;
        return S_OK;
    });
}

HRESULT VUSymbolTable::GetWorkspaceKind(BSTR name, LONG* code) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!code) return E_POINTER;
        *code = 0;
        LONG kind = 0, index = -1;
        if (HRESULT hr = FindSymbol(symbol::Text(name), 0, &kind, &index, nullptr); FAILED(hr)) return hr;
        if (index < 0) return E_FAIL;
        // Feature classes and tables have their own code mapping in the facets; the rest of this
        // method deals with rasters only.
        if (kind == kSymbolFeature) return m_feature->GetWorkspaceKind(index, code);
        if (kind == kSymbolTable) return m_table->GetWorkspaceKind(index, code);
        ComPtr<IWorkspace> workspace;
        if (FAILED(GetDatasetAt(index, kind, &workspace)) || !workspace) return E_FAIL;
        // The raster side knows the raster workspace factory as 1 and not the shapefile one.
        static constexpr CLSID kRasterFactory = ParseGuid("{4C91D963-3390-11D2-8D25-0000F8780535}");
        static constexpr CLSID kShapefileFactory = ParseGuid("{A06ADB96-D95C-11D1-AA81-00C04FA33A15}");
        // Three outcomes for a raster: the raster factory gives 1, the shapefile factory leaves
        // the 0 set at the start, and any other factory is passed on to WorkspaceKindOf. All three
        // return S_OK, so 0 does not signal a failure.
        CLSID clsid = symbol::WorkspaceFactoryClass(workspace.Get());
        if (clsid == kRasterFactory) *code = 1;
        else if (clsid != kShapefileFactory) *code = symbol::WorkspaceKindOf(workspace.Get(), false);
        return S_OK;
    });
}

}  // namespace dalk
