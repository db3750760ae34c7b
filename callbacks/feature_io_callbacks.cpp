// The feature I/O callbacks (GRIDENG_FEATIO_Call) for feature classes and coverages, and
// the simple name and table queries of the same table. A feature id (10,000 to 89,999) or
// a symbol name goes to the calling thread's callback manager; every other id or name goes,
// with the callback's arguments unchanged, to the engine's own routine of the same job.
// No exception leaves a callback.
#include "callbacks/feature_io_callbacks.h"

#include "callbacks/callback_frame.h"
#include "callbacks/feature_helpers.h"
#include "callbacks/legacy_conventions.h"
#include "callbacks/vu_callback_manager.h"
#include "callbacks/vu_table_io_callbacks.h"
#include "engine/symbol_host.h"
#include "engine/vu_progressor.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/bexhold/bexhold.h"
#include "platform/com/errorinfo.h"
#include "platform/com/variant.h"
#include "platform/host/services.h"
#include "platform/host/clsids.h"
#include "platform/host/function/function_raster.h"
#include "platform/host/table/arrays.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/dravis/grid_names.h"
#include "platform/legacy/fendal/info_files.h"
#include "platform/legacy/fendal/info_index.h"
#include "platform/legacy/fendal/info_records.h"
#include "platform/legacy/lumbro/bit_names.h"
#include "platform/legacy/velkor/coverage_io.h"
#include "platform/legacy/velkor/featio_slots.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/pramlet/geoutil_text.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/path.h"
#include "platform/tolvek/conversion_log.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/string.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace dalk {
namespace {
using namespace legacy_result;
using namespace velkor;

using callbacks::Guard;
using callbacks::ThreadObject;

// Fills the engine's feature call table with functions that sort each call by the id or name it
// carries, using the ranges below. A typical callback runs its body under a guard, fetches the
// thread's manager or symbol table anew, presets its result to a failure value, calls one
// interface method and turns the HRESULT into the legacy answer through the legacy_result helpers.
// Nothing is kept here between calls; open classes and cursors live behind the interfaces.
// InstallFeatureIoHooks comes last and copies three entries of the symbol-table call table, so
// those must be in place before it runs.
constexpr LONG kFirstFeatureId = 10000;
constexpr LONG kLastFeatureId = 89999;
constexpr LONG kFirstTableId = 90000;
constexpr LONG kLastTableId = 999999;
constexpr LONG kFirstRasterId = 1000000;
// The engine's name buffers: display names, and paths of grids.
constexpr size_t kNameBytes = 256;
constexpr size_t kPathBytes = 260;

// Looked up on each call and not cached, because the singleton belongs to the calling thread and a
// stored pointer would serve the wrong one. The lookup can come back null, which callers test
// before use.
ComPtr<IVUFeatureIOCallbacks> FeatureIO() { return ThreadObject<IVUFeatureIOCallbacks>(kClsidVUCallbackManager); }
ComPtr<IVUCallbackManager> Manager() { return ThreadObject<IVUCallbackManager>(kClsidVUCallbackManager); }
ComPtr<IVUSymbolTable> Symbols() { return ThreadObject<IVUSymbolTable>(kClsidVUSymbolTable); }

// The function is noexcept, so an exception that got past the catch would end the process. Outputs
// that a body presets before its work keep their failure value when the exception is swallowed.
template <class Fn>
void GuardVoid(Fn&& body) noexcept {
    try {
        body();
    } catch (...) {
        // a callback without a result has nothing to report
    }
}

// The method through the thread's feature interface; E_FAIL without one.
template <class Fn>
HRESULT WithFeatureIO(Fn&& call) {
    // The smart pointer keeps the interface alive until `call` returns. Many callers drop the
    // HRESULT and rely on a local preset to -1, which stays untouched when there is no interface
    // to call.
    ComPtr<IVUFeatureIOCallbacks> io = FeatureIO();
    return io ? call(io.Get()) : E_FAIL;
}

// Both ends belong to the range: 10000 and 89999 are feature ids, 9999 and 90000 are not.
bool IsFeatureId(int32_t id) { return id >= kFirstFeatureId && id <= kLastFeatureId; }

// The library's symbol-name form ("__" and an id), of any kind.
bool IsSymbolName(const char* name) {
    ComPtr<IVUSymbolTable> symbols = Symbols();
    VARIANT_BOOL is = VARIANT_FALSE;
    // The null test comes before the BString is built from the name. A failed lookup counts as no,
    // which in the open callbacks sends the name to the engine's own routine.
    return name && symbols && SUCCEEDED(symbols->IsSymbolIdName(BString(name), kSymbolAny, &is)) && is;
}

// A blank-padded name as a C string in a 256-byte buffer; false when it does not fit
// (no symbol name is that long, so the caller hands it to the engine's routine).
struct PaddedName {
    char text[256] = {};
    bool fits = false;
    PaddedName(const char* padded, int32_t length) {
        // One byte of the zeroed buffer has to stay free for the terminator, so a length of 255 is
        // copied and 256 is refused. A negative length is refused as well.
        if (length < 0 || length >= static_cast<int32_t>(sizeof text)) return;
        f772c(text, padded, length);
        fits = true;
    }
    bool IsSymbol() const { return fits && IsSymbolName(text); }
};

// The engine's item names as a host string list: entries first..first+count-1 of `names`,
// after an empty entry when `leadingEmpty`.
ComPtr<IStringArray> ItemList(char** names, int32_t first, int32_t count, bool leadingEmpty) {
    ComPtr<IStringArray> list = ThreadObject<IStringArray>(host::table::CLSID_StringArray);
    if (!list) return list;
    if (leadingEmpty) list->Add(BString(L""));
    // A null name keeps its place as an empty text, so that list positions still match the
    // engine's. With `first` 1, `count` 2 and the leading entry, the list is empty, names[1],
    // names[2]; the array must therefore reach first + count entries.
    for (int32_t i = 0; names && i < count; ++i) list->Add(BString(names[first + i] ? names[first + i] : ""));
    return list;
}

// ---- points: 0 to 10 ----

int32_t FeatureIdTest(int32_t id) { return IsFeatureId(id) ? 1 : 0; }

int32_t PointOpen(const char* name, const char* item) {
    return Guard(-1, [&] {
        if (IsSymbolName(name)) {
            // The HRESULT of the open is dropped, so this -1 is what the engine sees when no id
            // was written.
            LONG id = -1;
            WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->OpenFeatureClass(BString(name), BString(item), &id); });
            return PlainValue(0, id);
        }
        // A coverage's point item that names the shape opens the coverage itself; an item
        // too long for the buffer is handed on as given.
        char buffer[256] = {};
        // strcpy needs room for the terminator, so the longest item that goes through the buffer
        // is 255 bytes. A null item leaves the buffer empty, and pntopn then gets an empty text
        // and not a null.
        if (item && std::strlen(item) >= sizeof buffer) return pntopn(name, item);
        if (item) std::strcpy(buffer, item);
        if (IsShapeFieldName(BString(buffer).c_str(), false)) buffer[0] = 0;
        return pntopn(name, buffer);
    });
}

void PointClose(int32_t id, int32_t a2, int32_t a3, int32_t a4) {
    GuardVoid([&] {
        // The three extra arguments matter only to the engine's routine; the manager needs nothing
        // but the id.
        if (!IsFeatureId(id)) return pntcls(id, a2, a3, a4);
        WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->CloseFeatureClass(id); });
    });
}

int32_t PointRead(int32_t id, double* x, double* y, double* value) {
    return Guard(-1, [&] {
        if (!IsFeatureId(id)) return pntread(id, x, y, value);
        LONG status = -1;
        WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->ReadPoint(id, x, y, value, &status); });
        return PlainValue(0, status);
    });
}

int32_t PointReadAll(int32_t id, double* triples) {
    return Guard(-1, [&] {
        LONG count = -1;
        // No range test here: unlike PointRead, this callback gives any id to the manager. Both
        // the HRESULT and the count go into the answer, so a failure does not rest on the preset
        // alone.
        HRESULT hr = WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->ReadAllPoints(id, &count, triples); });
        return GuardedValue(hr, count);
    });
}

int32_t PointsByRecord(int32_t id, int32_t count, int32_t* records, double* coordinates) {
    // Failure is 0 here because the answer is a test. Callbacks that return a count or an id use
    // -1, since 0 could be a real result for them.
    return Guard(0, [&] {
        return NotFailedTest(WithFeatureIO(
            [&](IVUFeatureIOCallbacks* io) { return io->ReadPointsByRecord(id, count, records, coordinates); }));
    });
}

int32_t PointCount(int32_t id, int32_t a2, int32_t a3, int32_t a4) {
    return Guard(-1, [&] {
        if (!IsFeatureId(id)) return pntrec(id, a2, a3, a4);
        LONG count = -1;
        HRESULT hr = WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->GetPointCount(id, &count); });
        return GuardedValue(hr, count);
    });
}

int32_t FeatureExtent(const char* name, double* extent) {
    return Guard(0, [&] {
        // The name is not tested for the symbol form first; the manager gets it as the engine
        // wrote it.
        return NotFailedTest(
            WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->GetFeatureExtent(BString(name), extent); }));
    });
}

int32_t PointByRecord(int32_t id, int32_t record, double* x, double* y) {
    return Guard(0, [&] {
        // An id of another kind is not handed on from here; it just gets the failure answer.
        if (!IsFeatureId(id)) return 0;
        return NotFailedTest(
            WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->GetPointByRecord(id, record, x, y); }));
    });
}

int32_t PointValueByRecord(int32_t id, int32_t record, double* value) {
    return Guard(0, [&] {
        if (!IsFeatureId(id)) return 0;
        return NotFailedTest(
            WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->GetPointValueByRecord(id, record, value); }));
    });
}

// ---- lines: 11 to 17 ----

int32_t LineOpen(const char* name, const char* item) {
    return Guard(-1, [&] {
        // Unlike PointOpen, the item goes to the engine's routine untouched, even when it names
        // the shape.
        if (!IsSymbolName(name)) return linopn(name, item);
        LONG id = -1;
        WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->OpenFeatureClass(BString(name), BString(item), &id); });
        return PlainValue(0, id);
    });
}

void LineClose(int32_t id, int32_t a2, int32_t a3, int32_t a4) {
    GuardVoid([&] {
        if (!IsFeatureId(id)) return lincls(id, a2, a3, a4);
        WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->CloseFeatureClass(id); });
    });
}

int32_t LineCount(int32_t id, int32_t a2, int32_t a3, int32_t a4) {
    return Guard(-1, [&] {
        if (!IsFeatureId(id)) return linrec(id, a2, a3, a4);
        LONG count = -1;
        // Only the count tells the outcome: it stays -1 when the method writes nothing, since the
        // HRESULT is not kept.
        WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->GetLineCount(id, &count); });
        return PlainValue(0, count);
    });
}

int32_t PointsPerLine(int32_t id, const char* name, int32_t record) {
    return Guard(-1, [&] {
        LONG count = -1;
        WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->GetPointsPerLine(id, BString(name), record, &count); });
        return PlainValue(0, count);
    });
}

int32_t LineRead(int32_t id, double* coordinates, double* value) {
    return Guard(-1, [&] {
        if (!IsFeatureId(id)) return linread(id, coordinates, value);
        LONG vertices = -1;
        WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->ReadLine(id, coordinates, value, &vertices); });
        return PlainValue(0, vertices);
    });
}

int32_t LineReadMulti(int32_t id, int32_t* partCount, int32_t** partSizes, double** coordinates, double** values,
                      int32_t* flag) {
    return Guard(-1, [&] {
        if (!IsFeatureId(id)) return linreadmulti(id, partCount, partSizes, coordinates, values, flag);
        // Locals take the results so that the engine may pass null for `flag` or `partCount`. A
        // read that writes nothing leaves these presets for the engine: one part, flag 0 and a
        // total of -1.
        LONG parts = 1, valueFlag = 0, total = -1;
        WithFeatureIO([&](IVUFeatureIOCallbacks* io) {
            return io->ReadLineMulti(id, &parts, partSizes, coordinates, values, &valueFlag, &total);
        });
        if (flag) *flag = valueFlag;
        if (partCount) *partCount = parts;
        return PlainValue(0, total);
    });
}

int32_t DatasetKind(const char* name, int32_t* kind) {
    return Guard(0, [&] {
        LONG found = -1;
        HRESULT hr = WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->GetFeatureDatasetKind(BString(name), &found); });
        // Written only after success, so on failure the engine's variable keeps its former value
        // and the return value alone tells the outcome.
        if (SUCCEEDED(hr) && kind) *kind = found;
        return SuccessTest(hr);
    });
}

int32_t HasField(int32_t id, const char* field) {
    return Guard(0, [&] {
        ComPtr<IVUCallbackManager> manager = Manager();
        VARIANT_BOOL has = VARIANT_FALSE;
        // The conditional operator binds more loosely than &&, so the whole chain is its
        // condition: a missing manager, a failed call and a false answer all give 0.
        return manager && SUCCEEDED(manager->GetField(id, BString(field), &has)) && has ? 1 : 0;
    });
}

int32_t FieldValueText(int32_t id, int32_t record, const char* field, double* value) {
    return Guard(0, [&] {
        ComPtr<IVUCallbackManager> manager = Manager();
        // Without a manager, E_FAIL takes the place of the method's own code, so both kinds of
        // failure go through the same conversion.
        return SuccessTest(manager ? manager->GetFieldValueText(id, record, BString(field), value) : E_FAIL);
    });
}

void CompareReferences(const char* first, const char* second) {
    GuardVoid([&] {
        WithFeatureIO(
            [&](IVUFeatureIOCallbacks* io) { return io->CompareSpatialReferences(BString(first), BString(second)); });
    });
}

int32_t MinMaxRanges(const char* name, int32_t mode, const char* item, double* minimum, double* maximum) {
    return Guard(0, [&] {
        return SuccessTest(WithFeatureIO([&](IVUFeatureIOCallbacks* io) {
            return io->ComputeMinMaxRanges(BString(name), mode, BString(item), minimum, maximum);
        }));
    });
}

// ---- blank-padded coverage routines: 40 to 57 ----

// Feature open of a symbol name: status 0 on S_OK; the id in either case.
void OpenSymbol(const char* name, const char* item, int32_t* id, int32_t* status) {
    LONG featureId = -1;
    HRESULT hr = WithFeatureIO(
        [&](IVUFeatureIOCallbacks* io) { return io->OpenFeatureClass(BString(name), BString(item), &featureId); });
    // Callers preset the status to -1, and only an exact S_OK turns it into 0. Another success
    // code such as S_FALSE leaves -1 standing, although the id is still handed out below.
    if (hr == S_OK && status) *status = 0;
    if (id) *id = featureId;
}

void PolygonOpen(int32_t* id, const char* name, int32_t a3, int32_t a4, int32_t* status, int32_t length) {
    GuardVoid([&] {
        // Set before anything that can throw. GuardVoid swallows an exception, and the engine then
        // still finds a failure status.
        if (status) *status = -1;
        PaddedName symbol(name, length);
        if (symbol.IsSymbol()) return OpenSymbol(symbol.text, "", id, status);
        // vpalopn_ takes these two numbers by address, while the callback receives them by value.
        // The addresses are those of the callback's own parameters and hold only until it returns.
        vpalopn_(id, name, &a3, &a4, status, length);
    });
}

void Tolerances(const char* name, int32_t a2, int32_t* a3, int32_t* a4, double* a5, int32_t* status, int32_t length) {
    GuardVoid([&] {
        if (status) *status = -1;
        PaddedName symbol(name, length);
        if (!symbol.IsSymbol()) return vtolget_(name, &a2, a3, a4, a5, status, length);
        // Preset so that a call that fails without writing a result still gives the engine -1 as
        // its status.
        LONG result = -1;
        WithFeatureIO([&](IVUFeatureIOCallbacks* io) {
            return io->GetDatasetTolerances(BString(symbol.text), a2, a3, a4, a5, &result);
        });
        if (status) *status = result;
    });
}

void Bounds(const char* name, double* extent, int32_t* status, int32_t length) {
    GuardVoid([&] {
        if (status) *status = -1;
        PaddedName symbol(name, length);
        if (!symbol.IsSymbol()) return vbndget_(name, extent, status, length);
        HRESULT hr =
            WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->GetFeatureExtent(BString(symbol.text), extent); });
        // Here 0 stands for E_FAIL and 1 for any other result, so 0 is not the success value that
        // it is in the open callbacks.
        if (status) *status = hr == E_FAIL ? 0 : 1;
    });
}

void ItemOpen(int32_t* id, const char* name, int32_t a3, const char* item, int32_t a5, int32_t a6, int32_t* status,
              int32_t nameLength, int32_t itemLength, int32_t a10, int32_t a11) {
    GuardVoid([&] {
        if (status) *status = -1;
        PaddedName symbol(name, nameLength);
        // The engine's routine gets the original padded texts with their lengths, not the C string
        // made above, because it expects the blank-padded form.
        if (!symbol.IsSymbol())
            return vgetopn_(id, name, &a3, item, a5, a6, status, nameLength, itemLength, a10, a11);
        char itemText[144] = {};
        // An item of 144 bytes or more, or one with a negative length, is not copied, and the
        // symbol then opens with an empty item.
        if (itemLength >= 0 && itemLength < static_cast<int32_t>(sizeof itemText)) f772c(itemText, item, itemLength);
        OpenSymbol(symbol.text, itemText, id, status);
    });
}

void FeatureOpen2(int32_t* id, const char* name, int32_t a3, int32_t* status, int32_t length) {
    GuardVoid([&] {
        if (status) *status = -1;
        PaddedName symbol(name, length);
        if (symbol.IsSymbol()) return OpenSymbol(symbol.text, "", id, status);
        vgetopn2_(id, name, &a3, status, length);
    });
}

void ArcOpen(int32_t* id, const char* name, int32_t a3, int32_t a4, int32_t* status) {
    GuardVoid([&] {
        if (status) *status = -1;
        // The name arrives as a C string without a length, so it is tested directly and needs no
        // PaddedName.
        if (IsSymbolName(name)) return OpenSymbol(name, "", id, status);
        varcopn(id, name, a3, a4, status);
    });
}

void LabelOpen(int32_t* id, const char* name, int32_t a3, int32_t a4, int32_t* status) {
    GuardVoid([&] {
        if (status) *status = -1;
        if (IsSymbolName(name)) return OpenSymbol(name, "", id, status);
        vlabopn(id, name, a3, a4, status);
    });
}

void PolygonRecords(int32_t id, int32_t* count, int32_t a3, int32_t a4) {
    GuardVoid([&] {
        if (!IsFeatureId(id)) return vpalrec_(&id, count, a3, a4);
        LONG n = -1;
        WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->GetRecordCount(id, &n); });
        // One more than the record count: 5 records give 6. When the count cannot be read, n is
        // still -1 and the engine gets 0.
        if (count) *count = n + 1;
    });
}

// Has no guard of its own. The four close callbacks below call it inside GuardVoid, and another
// caller would have to do the same.
void CloseFeature(int32_t id) {
    WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->CloseFeatureClass(id); });
}
void ArcClose(int32_t id, int32_t a2, int32_t a3, int32_t a4) {
    GuardVoid([&] { IsFeatureId(id) ? CloseFeature(id) : varccls_(&id, a2, a3, a4); });
}
void PolygonClose(int32_t id, int32_t a2, int32_t a3, int32_t a4) {
    GuardVoid([&] { IsFeatureId(id) ? CloseFeature(id) : vpalcls_(&id, a2, a3, a4); });
}
void LabelClose(int32_t id, int32_t a2, int32_t a3, int32_t a4) {
    GuardVoid([&] { IsFeatureId(id) ? CloseFeature(id) : vlabcls(id, a2, a3, a4); });
}
void ItemClose(int32_t id, int32_t a2, int32_t a3, int32_t a4) {
    GuardVoid([&] { IsFeatureId(id) ? CloseFeature(id) : vgetcls_(&id, a2, a3, a4); });
}

void LabelRecords(int32_t id, int32_t* count, int32_t a3, int32_t a4) {
    GuardVoid([&] {
        if (!IsFeatureId(id)) return vlabrec(id, count, a3, a4);
        LONG n = -1;
        // Labels are counted as points, and the count goes out as it is, without the one that
        // PolygonRecords adds. A failed count reaches the engine as -1.
        WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->GetPointCount(id, &n); });
        if (count) *count = n;
    });
}

void FeatureAttributes(int32_t id, int32_t* a2, void* a3, double* a4, int32_t* status) {
    GuardVoid([&] {
        if (status) *status = -1;
        // Ids of other kinds return with the status still at the -1 set above.
        if (!IsFeatureId(id)) return;
        LONG result = -1;
        WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->ReadFeatureAttributes(id, a2, a3, a4, &result); });
        if (status) *status = result;
    });
}

// Occupies slot 55 and ignores whatever it is called with.
void NoOperation() {}

void ArcRecords(int32_t id, int32_t* count, int32_t a3, int32_t a4) {
    GuardVoid([&] {
        if (!IsFeatureId(id)) return varcrec(id, count, a3, a4);
        LONG n = -1;
        WithFeatureIO([&](IVUFeatureIOCallbacks* io) { return io->GetLineCount(id, &n); });
        if (count) *count = n;
    });
}

void LineParts(int32_t id, int32_t* objectId, int32_t* record, int32_t* status, int32_t* partCount, int32_t* parts,
               double* x, double* y, double* value) {
    GuardVoid([&] {
        if (status) *status = -1;
        if (!IsFeatureId(id)) return;
        HRESULT hr = WithFeatureIO([&](IVUFeatureIOCallbacks* io) {
            return io->ReadLineParts(id, 0, objectId, record, partCount, parts, x, y, value);
        });
        // The status for a line read is 789, not 0; only E_FAIL gives -1, which is also the code
        // when there is no feature interface.
        if (status) *status = hr == E_FAIL ? -1 : 789;
    });
}

// ---- surface readers: 63 to 67, 78, 79 (zero status) ----

// One reader of the thread's feature interface, its HRESULT as zero status.
template <class Fn>
int32_t SurfaceRead(Fn&& read) {
    // The callers' lambdas capture their parameters by reference, which holds because `read` runs
    // before this returns. The BString of the name is built inside the lambda, so an exception
    // from it also becomes -1.
    return Guard(-1, [&] { return ZeroStatus(WithFeatureIO(read)); });
}

int32_t SurfacePoints(const char* name, LONG* a2, void* grid, LONG* a4, LONG* a5, LONG* a6, double* a7, double* a8,
                      double* a9, double* a10, double* a11, float* a12, float* a13, LONG* a14, LONG* a15, double* a16,
                      LONG* a17, LONG* a18, LONG* a19, int32_t flag) {
    // `flag` tells the cell width of the untyped grid: 0 for 8-bit cells, any other value for
    // 16-bit ones. At most one of the two pointers is set, and the other goes to the interface as
    // null.
    auto* grid8 = flag == 0 ? static_cast<int8_t*>(grid) : nullptr;
    auto* grid16 = flag != 0 ? static_cast<int16_t*>(grid) : nullptr;
    return SurfaceRead([&](IVUFeatureIOCallbacks* io) {
        return io->ReadSurfacePoints(BString(name), a2, grid8, grid16, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13,
                                     a14, a15, a16, a17, a18, a19);
    });
}

int32_t SurfaceContours(const char* name, LONG* a2, LONG* a3, LONG* a4, void* grid, LONG* a6, LONG* a7, double* a8,
                        double* a9, double* a10, double* a11, double* a12, float* a13, float* a14, double* a15,
                        double* a16, void* a17, LONG* a18, LONG* a19, LONG* a20, LONG* a21, LONG* a22, void* a23,
                        void* a24, void* a25, LONG* a26, double* a27, LONG* a28, LONG* a29, LONG* a30, LONG* a31,
                        int32_t flag) {
    auto* grid8 = flag == 0 ? static_cast<int8_t*>(grid) : nullptr;
    auto* grid16 = flag != 0 ? static_cast<int16_t*>(grid) : nullptr;
    return SurfaceRead([&](IVUFeatureIOCallbacks* io) {
        // The two grid pointers stand where the callback has one, so the interface's arguments
        // after them sit one place further on than the callback's. Keep this in mind when matching
        // the lists by position.
        return io->ReadSurfaceContours(BString(name), a2, a3, a4, grid8, grid16, a6, a7, a8, a9, a10, a11, a12,
                                       a13, a14, a15, a16, a17, a18, a19, a20, a21, a22, a23, a24, a25, a26, a27,
                                       a28, a29, a30, a31);
    });
}

int32_t SurfaceSinks(const char* name, LONG* a2, void* grid, LONG* a4, LONG* a5, LONG* a6, double* a7, double* a8,
                     double* a9, double* a10, double* a11, float* a12, float* a13, LONG* a14, LONG* a15, double* a16,
                     LONG* a17, LONG* a18, int32_t flag) {
    // The same split by `flag` as in SurfacePoints; a wrong flag would make the reader step
    // through the cells at the wrong width.
    auto* grid8 = flag == 0 ? static_cast<int8_t*>(grid) : nullptr;
    auto* grid16 = flag != 0 ? static_cast<int16_t*>(grid) : nullptr;
    return SurfaceRead([&](IVUFeatureIOCallbacks* io) {
        return io->ReadSurfaceSinks(BString(name), a2, grid8, grid16, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13,
                                    a14, a15, a16, a17, a18);
    });
}

int32_t SurfaceStreams(const char* name, LONG* a2, LONG* a3, double* a4, double* a5, double* a6, double* a7,
                       double* a8, double* a9, double* a10, LONG* a11, LONG* a12, LONG* a13, LONG* a14, LONG* a15,
                       LONG* a16, LONG* a17, LONG* a18) {
    // This reader has no grid argument and so no width flag; after the name, the pointers go
    // through in the callback's own order.
    return SurfaceRead([&](IVUFeatureIOCallbacks* io) {
        return io->ReadSurfaceStreams(BString(name), a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15,
                                      a16, a17, a18);
    });
}

int32_t SurfacePolygons(const char* name, LONG* a2, LONG* a3, double* a4, double* a5, double* a6, double* a7,
                        double* a8, float* a9, double* a10, double* a11, LONG* a12, LONG* a13, LONG* a14, LONG* a15,
                        LONG* a16, LONG* a17, LONG* a18) {
    return SurfaceRead([&](IVUFeatureIOCallbacks* io) {
        return io->ReadSurfacePolygons(BString(name), a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15,
                                       a16, a17, a18);
    });
}

int32_t SurfaceCliffs(const char* name, LONG* a2, LONG* a3, double* a4, double* a5, double* a6, double* a7,
                      double* a8, double* a9, double* a10, LONG* a11, LONG* a12, LONG* a13, LONG* a14, LONG* a15,
                      LONG* a16, LONG* a17, LONG* a18) {
    return SurfaceRead([&](IVUFeatureIOCallbacks* io) {
        return io->ReadSurfaceCliffs(BString(name), a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15,
                                     a16, a17, a18);
    });
}

int32_t SurfaceLakes(const char* name, LONG* a2, LONG* a3, LONG* a4, double* a5, double* a6, double* a7, double* a8,
                     double* a9, float* a10, double* a11, double* a12, LONG* a13, double* a14, double* a15, LONG* a16,
                     LONG* a17, LONG* a18, LONG* a19, LONG* a20, LONG* a21, LONG* a22) {
    return SurfaceRead([&](IVUFeatureIOCallbacks* io) {
        return io->ReadSurfaceLakes(BString(name), a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15,
                                    a16, a17, a18, a19, a20, a21, a22);
    });
}

// ---- cursors, records with items, raster values: 68 to 83 ----

void RestartFeatureCursor(int32_t id) {
    GuardVoid([&] {
        if (!IsFeatureId(id)) return;
        auto features = ThreadObject<IVUFeatureSymbolTable>(kClsidVUSymbolTable);
        LONG index = -1;
        // The index is tested besides the code because it starts at -1: a call that succeeds
        // without finding the id must not restart a cursor at a negative position.
        if (features && SUCCEEDED(features->IndexFromId(id, &index)) && index >= 0) features->RestartCursor(index);
    });
}

int32_t PointsWithItems(int32_t id, double* x, double* y, double* value, char** items, int32_t count, LONG* flags,
                        double* itemValues) {
    return Guard(-1, [&] {
        // For an engine id the plain point read does the job, and the item arguments are left
        // unused.
        if (!IsFeatureId(id)) return pntread(id, x, y, value);
        // The engine's entry 0 is replaced by an empty text and the real names start at 1. For a
        // `count` of 2 the list is empty, items[1], items[2].
        ComPtr<IStringArray> list = ItemList(items, 1, count, true);
        LONG result = -1;
        if (list)
            WithFeatureIO([&](IVUFeatureIOCallbacks* io) {
                return io->ReadFeaturesToBuffer(id, list.Get(), flags, x, y, value, itemValues, &result);
            });
        return PlainValue(0, result);
    });
}

int32_t LinesWithItems(int32_t id, int32_t* partCount, int32_t** partSizes, double** coordinates, double** values,
                       int32_t* status, char** items, int32_t count, LONG* flags, double* itemValues) {
    return Guard(-1, [&] {
        if (!IsFeatureId(id)) return linreadmulti(id, partCount, partSizes, coordinates, values, status);
        ComPtr<IStringArray> list = ItemList(items, 1, count, true);
        // These presets reach the engine when the list cannot be made or the read writes nothing:
        // no parts, status -1 and result -1. LineReadMulti differs in starting from one part.
        LONG parts = 0, state = -1, result = -1;
        if (list)
            WithFeatureIO([&](IVUFeatureIOCallbacks* io) {
                return io->ReadFeaturesToBufferEx(id, list.Get(), flags, &parts, partSizes, coordinates, values,
                                                  &state, itemValues, &result);
            });
        if (status) *status = state;
        if (partCount) *partCount = parts;
        return PlainValue(0, result);
    });
}

int32_t OpenSymbolCursor(int32_t id) {
    return Guard(0, [&] {
        ComPtr<IVUCallbackManager> manager = Manager();
        // The id goes to the manager without a range test, and a missing manager counts as a
        // failed open.
        return SuccessTest(manager ? manager->OpenCursor(id) : E_FAIL);
    });
}

// The single value of the first band of a raster's dataset (VT_EMPTY when it has none).
void BandSingleValue(IGeoDataset* geoDataset, VARIANT* value) {
    ComPtr<IRaster> raster;
    // Any early return leaves `value` as it came, so the caller must pass an initialised VARIANT.
    // RasterSymbolValue passes one it has just cleared.
    if (!geoDataset || FAILED(GEOUTIL_GetRaster(geoDataset, &raster, 0)) || !raster) return;
    ComPtr<IRaster2> raster2 = symbol::Query<IRaster2>(raster);
    ComPtr<IRasterDataset> dataset;
    if (!raster2 || FAILED(raster2->get_RasterDataset(&dataset))) return;
    ComPtr<IRasterBandCollection> bands = symbol::Query<IRasterBandCollection>(dataset);
    ComPtr<IRasterBand> band;
    if (!bands || FAILED(bands->Item(0, &band))) return;
    // The single value is an optional interface of the band; a band without it leaves the VARIANT
    // empty, which the caller takes as no value.
    if (ComPtr<IRasterBandValue> single = symbol::Query<IRasterBandValue>(band)) single->get_SingleValue(value);
}

// The raster symbol's value (a constant raster's number), when it has one.
int32_t RasterSymbolValue(int32_t id, int32_t* value) {
    return Guard(0, [&] {
        auto rasters = ThreadObject<IVURasterSymbolTable>(kClsidVUSymbolTable);
        VARIANT_BOOL nonRaster = VARIANT_TRUE;
        // The flag starts true, so a call that succeeds without writing still refuses the id.
        if (!rasters || FAILED(rasters->IsNonRasterId(id, &nonRaster)) || nonRaster) return 0;
        LONG index = -1;
        if (FAILED(rasters->IndexFromId(id, &index)) || index < 0) return 0;
        ComPtr<IGeoDataset> geoDataset;
        rasters->GetGeoDatasetEx(index, 0, &geoDataset);
        ComPtr<IDataset> dataset;
        ComPtr<IWorkspace> workspace;
        if (geoDataset && SUCCEEDED(geoDataset.As(dataset)) && dataset) dataset->get_Workspace(&workspace);
        // Only a workspace of type 0 goes further. The exit stands before the VARIANTs are made,
        // so nothing needs clearing here.
        if (GEOUTIL_GetWorkspaceType(workspace.Get()) != 0) return 0;
        VARIANT symbolValue;
        VariantInit(&symbolValue);
        rasters->get_SymbolValue(index, &symbolValue);
        // VT_I2 is 2, so the comparison catches VT_EMPTY (0) and VT_NULL (1). In both cases the
        // symbol holds no value and the raster's first band is asked instead.
        if (symbolValue.vt < VT_I2) {
            VariantClear(&symbolValue);
            BandSingleValue(geoDataset.Get(), &symbolValue);
        }
        if (symbolValue.vt < VT_I2) return 0;
        VARIANT element;
        VariantInit(&element);
        const VARIANT* scalar = &symbolValue;
        // VT_ARRAY is a flag bit on top of the element type, so an array of doubles has type
        // 0x2005 and passes the tests above. Its element 0 is then the number that counts.
        if ((symbolValue.vt & VT_ARRAY) && SUCCEEDED(GetSafeArrayElement(symbolValue, 0, &element))) scalar = &element;
        LONG number = 0;
        // The number is read before either VARIANT is cleared, since `scalar` points at one of the
        // two.
        const bool read = GEOUTIL_GetVariantLong(*scalar, &number);
        VariantClear(&element);
        VariantClear(&symbolValue);
        if (!read) return 0;
        if (value) *value = number;
        return 1;
    });
}

// ---- names and small table queries of the same table ----

int32_t DatasetFlagOfName(const char* name) {
    return Guard(0, [&] {
        ComPtr<IVUCallbackManager> manager = Manager();
        BString path;
        VARIANT_BOOL flag = VARIANT_FALSE;
        ComPtr<IUnknown> object;
        if (!manager || manager->GetDatasetInfo(BString(name), &path, &flag, &object) != S_OK) return 0;
        // VARIANT_TRUE is -1, which is 0xFFFF in 16 bits. Only that exact value answers 1; a flag
        // of 1 would answer 0.
        return static_cast<uint16_t>(flag) == 0xFFFF ? 1 : 0;
    });
}

int32_t WorkspaceKindOfName(const char* name) {
    // 2 serves as the answer for everything that does not work out: an exception, no symbol table,
    // a name that is no symbol, or a kind that is not written.
    return Guard(2, [&] {
        ComPtr<IVUSymbolTable> symbols = Symbols();
        VARIANT_BOOL is = VARIANT_FALSE;
        if (!symbols || FAILED(symbols->IsSymbolIdName(BString(name), kSymbolAny, &is)) || !is) return 2;
        LONG kind = 2;
        symbols->GetWorkspaceKind(BString(name), &kind);
        return static_cast<int32_t>(kind);
    });
}

// Yes is -1 here and not 1. A lookup that fails gives kind 2 and so counts as no.
int32_t IsWorkspaceKind8(const char* name) { return WorkspaceKindOfName(name) == 8 ? -1 : 0; }

int32_t ValueFileIntoFeatures(int32_t id, const char* field, int32_t descriptor, int32_t count, char** items,
                              dalk::ItemDefinition* definitions, int32_t match) {
    return Guard(-1, [&] {
        // The names start at entry 0 without an empty one in front, unlike in the readers with
        // items, so list position and definition index agree.
        ComPtr<IStringArray> list = ItemList(items, 0, count, false);
        if (!list) return -1;
        return ZeroStatus(WithFeatureIO([&](IVUFeatureIOCallbacks* io) {
            return io->ReadValueFile(id, BString(field), descriptor, count, list.Get(), definitions, match);
        }));
    });
}

int32_t KindOfFoundName(const char* name) {
    return Guard(-1, [&] {
        ComPtr<IVUSymbolTable> symbols = Symbols();
        LONG kind = kSymbolAny, index = -1;
        // The name must have an entry that Find can locate, where WorkspaceKindOfName asks only
        // IsSymbolIdName. The answer for a miss also differs: -1 here, 2 there.
        if (!symbols || FAILED(symbols->Find(BString(name), &kind, &index)) || index < 0) return -1;
        LONG workspaceKind = -1;
        symbols->GetWorkspaceKind(BString(name), &workspaceKind);
        return static_cast<int32_t>(workspaceKind);
    });
}

void RestartTableCursor(int32_t id) {
    GuardVoid([&] {
        auto tables = ThreadObject<IVUTableSymbolTable>(kClsidVUSymbolTable);
        VARIANT_BOOL is = VARIANT_FALSE;
        // The symbol table itself decides whether the id is a table's, while RestartFeatureCursor
        // compares the number with the range.
        if (!tables || FAILED(tables->IsTableId(id, &is)) || !is) return;
        LONG index = -1;
        if (SUCCEEDED(tables->IndexFromId(id, &index)) && index >= 0) tables->ResetCursor(index);
    });
}

int32_t TextIsFeatureId(const char* text) {
    return Guard(0, [&] {
        ComPtr<INumberFormat> format = ThreadObject<INumberFormat>(host::CLSID_NumberFormat);
        double number = 0;
        if (!format || FAILED(format->StringToValue(BString(text), &number))) return 0;
        // Converting a double that no 32-bit integer can hold is undefined in C++, so the range is
        // tested first; the negated form also refuses NaN. The cast then cuts the fraction:
        // 10000.7 becomes 10000 and answers 1, 9999.9 becomes 9999 and answers 0.
        if (!(number > -2147483649.0 && number < 2147483648.0)) return 0;
        return IsFeatureId(static_cast<int32_t>(number)) ? 1 : 0;
    });
}

int32_t RecordLengthOfName(const char* name) {
    return Guard(0, [&] {
        ComPtr<IVUSymbolTable> symbols = Symbols();
        auto tables = ThreadObject<IVUTableSymbolTable>(kClsidVUSymbolTable);
        LONG kind = kSymbolAny, index = -1, length = 0;
        if (!symbols || !tables) return 0;
        symbols->Find(BString(name), &kind, &index);
        tables->GetRecordLength(index, 0, &length);
        return PlainValue(0, length);
    });
}

int32_t RecordLengthOfId(int32_t id) {
    return Guard(0, [&] {
        auto tables = ThreadObject<IVUTableSymbolTable>(kClsidVUSymbolTable);
        VARIANT_BOOL is = VARIANT_FALSE;
        // An id the symbol table does not know as a table's answers 0, the same as a failed index
        // lookup or a length that is not written.
        if (!tables || FAILED(tables->IsTableId(id, &is)) || !is) return 0;
        LONG index = -1, length = 0;
        if (FAILED(tables->IndexFromId(id, &index)) || index < 0) return 0;
        tables->GetRecordLength(index, 0, &length);
        return static_cast<int32_t>(length);
    });
}

// The names of a table's fields after the first, in 80-byte buffers the caller frees.
int32_t FieldNames(int32_t tableId, char*** names, int32_t* count) {
    return Guard(-1, [&]() -> int32_t {
        ComPtr<IVUSymbolTable> symbols = Symbols();
        auto tables = ThreadObject<IVUTableSymbolTable>(kClsidVUSymbolTable);
        if (!symbols || !tables || !names || !count) return -1;
        BString symbolName;
        LONG kind = kSymbolAny, index = -1;
        // The id is first turned into the symbol's name and the name into an index. A failure of
        // this call is not tested here; it shows when Find has no entry for the name.
        tables->GetSymbolNameFromId(tableId, &symbolName);
        if (FAILED(symbols->Find(symbolName, &kind, &index)) || index < 0) return -1;
        ComPtr<ITable> table;
        // A missing table answers E_FAIL as a number, -2147467259, where the other failures answer
        // -1. Callers should test for a negative result and not for -1.
        if (FAILED(tables->GetTable(index, &table)) || !table) return static_cast<int32_t>(E_FAIL);
        ComPtr<IFields> fields;
        LONG n = 0;
        if (FAILED(table->get_Fields(&fields)) || !fields || FAILED(fields->get_FieldCount(&n)) || n < 1) return -1;
        constexpr size_t kNameBytes = 80;
        // With n fields there are n - 1 names. The extra entry stays null and ends the list, and
        // it keeps the request above zero for a table with a single field.
        auto** list = static_cast<char**>(std::calloc(static_cast<size_t>(n - 1) + 1, sizeof(char*)));
        if (!list) return -1;
        // Can run at any stage of the loop: calloc left the unfilled entries null, and free
        // accepts null.
        auto drop = [&] {
            for (LONG k = 0; k < n - 1; ++k) std::free(list[k]);
            std::free(list);
            return -1;
        };
        for (LONG k = 1; k < n; ++k) {
            ComPtr<IField> field;
            BString name;
            if (FAILED(fields->get_Field(k, &field)) || !field) return drop();
            field->get_Name(&name);
            const std::string narrow = String816Helper::convert(name.c_str());
            // A name that does not fit its buffer fails the call rather than be cut.
            if (narrow.size() >= kNameBytes) return drop();
            // Each buffer has the full 80 bytes whatever the length of the name, and the test
            // above has made sure that the terminator fits too.
            list[k - 1] = static_cast<char*>(std::calloc(kNameBytes, 1));
            if (!list[k - 1]) return drop();
            std::memcpy(list[k - 1], narrow.c_str(), narrow.size() + 1);
        }
        *names = list;
        *count = n - 1;
        // The list passes to the caller only on this path; after a failure `names` and `count` are
        // as the caller left them.
        return 0;
    });
}

// The spatial reference of a symbol's object (or its second object), or false.
bool SymbolReference(IVUSymbolTable* symbols, const char* name, LONG& kind, LONG& index,
                     ComPtr<ISpatialReference>& reference) {
    // Find takes the kind wanted and gives back the kind found. Kind and index belong together in
    // the later calls, so both are handed to the caller.
    kind = kSymbolAny;
    index = -1;
    if (FAILED(symbols->Find(BString(name), &kind, &index)) || index < 0) return false;
    ComPtr<IUnknown> object;
    symbols->GetObjectAt(index, kind, &object);
    // The second object is only a substitute for a missing first one; it is not tried when the
    // first exists but is no dataset.
    if (!object) symbols->GetSecondObjectAt(index, kind, &object);
    ComPtr<IGeoDataset> dataset;
    if (!object || FAILED(object.As(dataset)) || !dataset) return false;
    dataset->get_SpatialReference(&reference);
    // True means that a dataset was found. The dataset may still have given no spatial reference,
    // so `reference` can be null.
    return true;
}

// The points of a feature symbol written to a new text file, one "x y[ value]" line each;
// with the second input (or the analysis environment) in another spatial reference, the
// projected coordinates also go to the engine's arrays. A file that cannot be written
// whole is removed.
int32_t PointFile(const char* featureName, const char* secondName, int32_t* projected, double* xs, double* ys,
                  char* path) {
    return Guard(0, [&]() -> int32_t {
        if (projected) *projected = 0;
        ComPtr<IVUSymbolTable> symbols = Symbols();
        auto features = ThreadObject<IVUFeatureSymbolTable>(kClsidVUSymbolTable);
        if (!symbols || !features || !path) return 0;
        LONG kinds[2], indexes[2];
        ComPtr<ISpatialReference> references[2];
        if (!SymbolReference(symbols.Get(), featureName, kinds[0], indexes[0], references[0]) ||
            !SymbolReference(symbols.Get(), secondName, kinds[1], indexes[1], references[1]))
            return 0;
        ComPtr<ISpatialReference> target = references[1];
        bool differ = !GEOUTIL_IsSameSpatialReference(references[0].Get(), references[1].Get());
        // When both inputs agree, the analysis environment's output reference takes over as the
        // target. Two inputs in reference A with an environment set to B therefore still give
        // projected coordinates, in B.
        if (!differ) {
            target.Reset();
            ComPtr<IVUCallbackManager> manager = Manager();
            ComPtr<IRasterAnalysisEnvironment> environment;
            if (manager) manager->GetAnalysisEnvironment(&environment);
            if (environment) environment->get_OutSpatialReference(&target);
            differ = !GEOUTIL_IsSameSpatialReference(references[0].Get(), target.Get());
        }
        // Set before any point is read, so it can be 1 although the call later fails. It says only
        // that the references differ.
        if (projected) *projected = differ ? 1 : 0;
        ComPtr<IFeatureClass> featureClass;
        if (FAILED(features->GetFeatureClass(indexes[0], &featureClass)) || !featureClass) return 0;
        BString valueField;
        features->GetValueFieldName(indexes[0], &valueField);
        LONG position = -1;
        // The position stays -1 when the class has no such field, and the lines then hold x and y
        // alone.
        featureClass->FindField(valueField, &position);
        ComPtr<IFeatureCursor> cursor;
        if (FAILED(featureClass->Search(nullptr, VARIANT_FALSE, &cursor)) || !cursor) return 0;

        const std::wstring file = GEOUTIL_CreateTempNameShort(std::filesystem::temp_directory_path().wstring(),
                                                              L"point_file", 13);
        const std::string narrowPath = String816Helper::convert(file.c_str());
        constexpr size_t kPathBytes = 260;  // the engine's path buffers
        // Tested before fopen, so that a path too long for the engine's buffer does not leave
        // behind a file that the engine cannot name.
        if (file.empty() || narrowPath.size() >= kPathBytes) return 0;
        std::FILE* out = std::fopen(String(file).ToUtf8().c_str(), "w");
        if (!out) return 0;
        // Closes the file before removing it and gives the failure answer, so each early exit of
        // the loop leaves no partial file.
        auto fail = [&] {
            std::fclose(out);
            std::remove(String(file).ToUtf8().c_str());
            return 0;
        };
        size_t k = 0;
        for (ComPtr<IFeature> feature; cursor->NextFeature(&feature) == S_OK && feature; feature.Reset()) {
            ComPtr<IGeometry> shape;
            feature->get_Shape(&shape);
            if (!shape) return fail();
            LONG type = 0;
            shape->get_GeometryType(&type);
            ComPtr<IPoint> point = symbol::Query<IPoint>(shape);
            // Other geometry types are passed over without a line and without moving `k`, so the
            // arrays have no gaps.
            if (type != dalkGeometryPoint || !point) continue;
            double x = 0, y = 0;
            point->get_X(&x);
            point->get_Y(&y);
            // 17 significant digits bring a double back exactly. The coordinates are taken here
            // because Project below changes the shape in place; the file thus keeps the
            // unprojected ones.
            std::wstring line = GEOUTIL_FormatG(x, 17) + L" " + GEOUTIL_FormatG(y, 17);
            if (position >= 0) {
                VARIANT value;
                VariantInit(&value);
                feature->get_Value(position, &value);
                LONG number = 0;
                GEOUTIL_GetVariantLong(value, &number);
                VariantClear(&value);
                line += L" " + std::to_wstring(number);
            }
            line += L"\n";
            const std::string bytes = String(line).ToUtf8();
            if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) return fail();
            if (differ && target) {
                if (FAILED(shape->Project(target.Get()))) return fail();
                // `point` is another interface of the shape just projected, so it now answers the
                // new coordinates. The arrays come without a size, so the caller must provide an
                // entry for each point of the class.
                if (xs && ys) point->QueryCoords(&xs[k], &ys[k]);
                ++k;
            }
        }
        // fclose writes out what is still buffered, so a full disk may show only here. The file
        // counts as written only when this succeeds.
        if (std::fclose(out) != 0) {
            std::remove(String(file).ToUtf8().c_str());
            return 0;
        }
        // The path is handed over last, on success alone. The caller's buffer must hold 260 bytes,
        // the limit tested above.
        std::memcpy(path, narrowPath.c_str(), narrowPath.size() + 1);
        return 1;
    });
}

// ---- names, descriptors, bits and item names: 19 to 73 ----

bool IsTableId(int32_t id) { return id >= kFirstTableId && id <= kLastTableId; }

std::string Narrow(const BString& text) { return String816Helper::convert(text.c_str()); }

// Copies text whole into the engine's buffer of `size` bytes; a text that does not fit
// leaves the buffer as it was and answers false (the engine passes no size, so the legacy
// limit stands in for it).
bool CopyWhole(const std::string& text, char* buffer, size_t size) {
    // `size` includes the terminator: a buffer of 80 takes a text of 79 bytes and refuses one of
    // 80.
    if (!buffer || text.size() >= size) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// A name for display: its extensions taken off one at a time and everything from the
// first "(" cut. A "." that enameC leaves (one in a folder name) ends the loop.
void NormaliseName(char* buffer) {
    enameC(buffer, buffer);
    if (char* open = std::strchr(buffer, '(')) *open = 0;
    // The condition does the work and the body stays empty. For a.b.c the call at the top takes
    // off .c and the loop .b; it ends once no dot is left or enameC answers anything but 1.
    while (std::strchr(buffer, '.') && enameC(buffer, buffer) == 1) {
    }
}

VARIANT NoArgument() {
    VARIANT missing;
    VariantInit(&missing);
    // COM marks an omitted optional argument by VT_ERROR with this code. A VT_EMPTY would count as
    // a value that was given.
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    return missing;
}

// The text that shows a dataset by name: the first text, or the second when it is empty;
// for a symbol, the name of its dataset (or the dataset's complete name) without extensions.
void DisplayName(const char* first, const char* second, char* buffer) {
    GuardVoid([&] {
        if (!buffer) return;
        const std::string text = first && *first ? first : second ? second : "";
        // The given text goes into the buffer first, so a name that is no symbol, or a symbol
        // without a dataset, is shown just as it came. A text of 256 bytes or more gives an empty
        // name.
        if (!CopyWhole(text, buffer, kNameBytes)) {
            buffer[0] = 0;
            return;
        }
        ComPtr<IVUSymbolTable> symbols = Symbols();
        LONG kind = kSymbolAny, index = -1;
        if (!symbols || FAILED(symbols->Find(BString(text.c_str()), &kind, &index)) || index < 0) return;
        ComPtr<IUnknown> object;
        symbols->GetSecondObjectAt(index, kind, &object);
        ComPtr<IDataset> dataset = symbol::Query<IDataset>(symbol::Query<IGeoDataset>(object));
        if (!dataset) return;
        BString name;
        dataset->get_Name(&name);
        const std::string shown = Narrow(name);
        if (!shown.empty()) {
            if (!CopyWhole(shown, buffer, kNameBytes)) return;
            // A dataset name without a dot is final, and a "(" in it is kept, because
            // NormaliseName is not run.
            if (shown.find('.') == std::string::npos) return;
        } else if (ComPtr<IRasterDataset> raster = symbol::Query<IRasterDataset>(dataset)) {
            BString complete;
            raster->get_CompleteName(&complete);
            // When the complete name does not fit, the buffer still holds the text that was given,
            // and that is what gets normalised below.
            CopyWhole(Narrow(complete), buffer, kNameBytes);
        }
        NormaliseName(buffer);
    });
}

// The value-table descriptor of a name: the engine's own grid fills it itself; any other
// name stands in all three name fields.
int32_t Descriptor(const char* name, int32_t a2, char* descriptor) {
    return Guard(-1, [&]() -> int32_t {
        ComPtr<IVUCallbackManager> manager = Manager();
        if (!manager || !descriptor) return -1;
        BString text;
        VARIANT_BOOL flag = VARIANT_FALSE;
        ComPtr<IUnknown> object;
        manager->GetDatasetInfo(BString(name), &text, &flag, &object);
        if (flag) {
            const std::string path = Narrow(text);
            // The length is passed apart from the text, in bytes of the narrowed path and without
            // the terminator.
            return NameProc(path.c_str(), a2, descriptor, static_cast<int32_t>(path.size()));
        }
        const std::string own = name ? name : "";
        constexpr size_t kShortField = 33;
        // Tested against the smallest of the three fields, so a name of up to 32 bytes fits them
        // all and the results of the copies below need no look.
        if (own.size() >= kShortField) return -1;
        // Zeroed whole, so nothing of an earlier descriptor remains around the names. The fields
        // start at 0, 256 and 289, the last being 256 plus the 33 bytes of the second.
        std::memset(descriptor, 0, kValueTableDescriptorBytes);
        CopyWhole(own, descriptor, 256);
        CopyWhole(own, descriptor + 256, kShortField);
        CopyWhole(own, descriptor + 289, kShortField);
        return 0;
    });
}

// An item index of the engine's own INFO table; a library dataset needs none.
int32_t IndexItem(const char* name, const char* item, int32_t a3, int32_t a4) {
    return Guard(-1, [&]() -> int32_t {
        ComPtr<IVUCallbackManager> manager = Manager();
        BString text;
        VARIANT_BOOL flag = VARIANT_FALSE;
        ComPtr<IUnknown> object;
        if (manager) manager->GetDatasetInfo(BString(name), &text, &flag, &object);
        // The flag also stays false without a manager or after a failed query, and the answer is
        // then 0 as well.
        if (!flag) return 0;
        return inxit2C(Narrow(text).c_str(), item, a3, a4);
    });
}

// The dataset name of a raster entry: through its first band's dataset, or the raster's.
std::string RasterDatasetName(IVURasterSymbolTable* rasters, LONG index) {
    ComPtr<IGeoDataset> geoDataset;
    rasters->GetGeoDatasetEx(index, 0, &geoDataset);
    ComPtr<IRaster> raster;
    if (!geoDataset || FAILED(GEOUTIL_GetRaster(geoDataset.Get(), &raster, 0)) || !raster) return {};
    ComPtr<IRasterDataset> rasterDataset;
    // IRaster2 is asked only when the raster has no band collection. A collection whose first band
    // gives no dataset does not fall back to it, and the name is then empty.
    if (ComPtr<IRasterBandCollection> bands = symbol::Query<IRasterBandCollection>(raster)) {
        ComPtr<IRasterBand> band;
        if (SUCCEEDED(bands->Item(0, &band)) && band) band->get_RasterDataset(&rasterDataset);
    } else if (ComPtr<IRaster2> raster2 = symbol::Query<IRaster2>(raster)) {
        raster2->get_RasterDataset(&rasterDataset);
    }
    ComPtr<IDataset> dataset = symbol::Query<IDataset>(rasterDataset);
    if (!dataset) return {};
    BString text;
    ComPtr<IUnknown> fullName;
    dataset->get_FullName(&fullName);
    // The dataset's name object is preferred. `rasterDataset` cannot be null in the other branch,
    // since `dataset` was queried from it.
    if (ComPtr<IDatasetName> named = symbol::Query<IDatasetName>(fullName))
        named->get_Name(&text);
    else
        rasterDataset->get_CompleteName(&text);
    return Narrow(text);
}

// The text that names a symbol id: its entry's name, its raster's dataset name, or the
// dataset path of the symbol.
std::string SymbolIdText(int32_t id, int32_t band) {
    ComPtr<IVUSymbolTable> symbols = Symbols();
    auto rasters = ThreadObject<IVURasterSymbolTable>(kClsidVUSymbolTable);
    if (!symbols || !rasters) return {};
    BString symbolName;
    // Each kind of id is turned into a symbol name by its own interface of the symbol table.
    // Whatever is neither a feature nor a table id is looked up as a raster.
    if (IsFeatureId(id)) {
        if (auto features = ThreadObject<IVUFeatureSymbolTable>(kClsidVUSymbolTable))
            features->GetSymbolNameFromId(id, &symbolName);
    } else if (IsTableId(id)) {
        if (auto tables = ThreadObject<IVUTableSymbolTable>(kClsidVUSymbolTable))
            tables->GetSymbolNameFromId(id, &symbolName);
    } else {
        rasters->GetSymbolNameFromId(id, &symbolName);
    }
    LONG kind = kSymbolAny, index = -1;
    if (FAILED(symbols->Find(symbolName, &kind, &index)) || index < 0) return {};
    BString name;
    symbols->GetNameAt(index, kind, &name);
    std::string text = Narrow(name);
    if (text.empty()) text = RasterDatasetName(rasters.Get(), index);
    if (text.empty()) {
        // The optional arguments of GetDatasetInfo travel as VARIANTs: a 0 for the short path,
        // then the band, then two marked as omitted by NoArgument.
        VARIANT shortPath;
        VariantInit(&shortPath);
        shortPath.vt = VT_I4;
        shortPath.lVal = 0;
        VARIANT bandNumber;
        VariantInit(&bandNumber);
        bandNumber.vt = VT_I4;
        bandNumber.lVal = band;
        BString info;
        symbols->GetDatasetInfo(symbolName, kind, &info, shortPath, bandNumber, NoArgument(), NoArgument());
        text = Narrow(info);
    }
    return text;
}

// The name of an id: an engine grid channel's path, or the symbol's dataset text; with the
// flag, made a display name.
void IdName(int32_t id, char* buffer, int32_t, int32_t a4, int32_t nameFlag) {
    GuardVoid([&] {
        if (!buffer) return;
        // Feature and table ids fill 10000 to 999999 without a gap, so in effect ids below 10000
        // are engine channels: 5 goes to CellLyrName, 1000000 to the symbol tables.
        if (!IsFeatureId(id) && !IsTableId(id) && id < kFirstRasterId) {
            // The channel's path, within the engine's path buffer.
            if (CellLyrName(id, buffer, static_cast<int32_t>(kPathBytes)) < 0) buffer[0] = 0;
        } else {
            const std::string text = SymbolIdText(id, a4);
            // An id without any text leaves the buffer as it was, while a text too long for it
            // empties the buffer.
            if (!text.empty() && !CopyWhole(text, buffer, kPathBytes)) buffer[0] = 0;
        }
        // The buffer may still hold the engine's own text: it is read only within its bound.
        if (nameFlag && std::memchr(buffer, 0, kPathBytes)) NormaliseName(buffer);
    });
}

// The selected values of a raster's attribute table (its layer's filter or selection) as
// a bit table of value - (minimum - 1); the engine owns the handle. 0 when there is none.
int32_t SelectedValueBits(const char* name) {
    return Guard(0, [&]() -> int32_t {
        ComPtr<IVUSymbolTable> symbols = Symbols();
        auto rasters = ThreadObject<IVURasterSymbolTable>(kClsidVUSymbolTable);
        LONG kind = kSymbolAny, index = -1;
        if (!symbols || !rasters || FAILED(symbols->Find(BString(name), &kind, &index)) || index < 0) return 0;
        ComPtr<IRaster> raster;
        rasters->GetRasterAt(index, &raster);
        ComPtr<IRasterBandCollection> bands = symbol::Query<IRasterBandCollection>(raster);
        ComPtr<IRasterBand> band;
        if (!bands || FAILED(bands->Item(0, &band)) || !band) return 0;
        ComPtr<IRasterStatistics> statistics;
        // Statistics may not exist until they are computed, so one computation and a second query
        // follow a first miss. The code must be S_OK exactly, and the pointer is tested besides.
        if (band->get_Statistics(&statistics) != S_OK || !statistics) {
            statistics.Reset();
            if (FAILED(band->ComputeStatsAndHist()) || band->get_Statistics(&statistics) != S_OK || !statistics)
                return 0;
        }
        ComPtr<IUnknown> tableObject;
        band->get_AttributeTable(&tableObject);
        ComPtr<ITable> table = symbol::Query<ITable>(tableObject);
        ComPtr<IUnknown> object;
        symbols->GetSecondObjectAt(index, kind, &object);
        ComPtr<IGeoDataDescriptor> descriptor =
            symbol::Query<IGeoDataDescriptor>(symbol::Query<IGeoDataset>(object));
        if (!descriptor) return 0;
        double minimum = 0;
        if (FAILED(statistics->get_Minimum(&minimum))) return 0;
        // The base lies one below the minimum, so bits for valid values start at 1. With a minimum
        // of 5 the base is 4: value 5 takes bit 1 and value 9 takes bit 5.
        const double base = minimum - 1.0;
        ComPtr<IQueryFilter> filter;
        ComPtr<ISelectionSet> selection;
        descriptor->get_QueryFilter(&filter);
        descriptor->get_SelectionSet(&selection);
        ComPtr<ICursor> cursor;
        // The filter also narrows a selection when both exist. Without a selection it runs over
        // the whole attribute table, and with neither there is no cursor and the answer is 0.
        if (selection)
            selection->Search(filter.Get(), VARIANT_FALSE, &cursor);
        else if (table && filter)
            table->Search(filter.Get(), VARIANT_FALSE, &cursor);
        if (!cursor) return 0;
        int32_t handle = 0;
        // Created only once there is a cursor to read, so the earlier exits have no handle to
        // release.
        if (bitcreC(&handle) != 0) return 0;
        for (ComPtr<IRow> row; cursor->NextRow(&row) == S_OK && row; row.Reset()) {
            VARIANT value;
            VariantInit(&value);
            // Position 1 is the value field, the same one whose name ValueFieldName reports.
            row->get_Value(1, &value);
            LONG number = 0;
            const bool read = GEOUTIL_GetVariantLong(value, &number);
            VariantClear(&value);
            // A value below the minimum or past the table's limit has no bit.
            const double bit = static_cast<double>(number) - base;
            if (read && bit >= 0 && bit < kBitTableLimit) bitsetC(static_cast<int32_t>(bit), 1, handle);
        }
        return handle;
    });
}

// The name of a table's value field (its field at position 1), "VALUE" when it has none.
constexpr size_t kItemNameBytes = 80;
void ValueFieldName(int32_t tableId, char* buffer) {
    GuardVoid([&] {
        if (!buffer) return;
        // Six bytes are the five letters and the terminator. Written first, so each later exit
        // leaves this default, as does a field name of 80 bytes or more.
        std::memcpy(buffer, "VALUE", 6);
        auto tables = ThreadObject<IVUTableSymbolTable>(kClsidVUSymbolTable);
        LONG index = -1;
        ComPtr<ITable> table;
        if (!tables || FAILED(tables->IndexFromId(tableId, &index)) || FAILED(tables->GetTable(index, &table)) ||
            !table)
            return;
        ComPtr<IFields> fields;
        ComPtr<IField> field;
        BString name;
        if (FAILED(table->get_Fields(&fields)) || !fields || FAILED(fields->get_Field(1, &field)) || !field) return;
        field->get_Name(&name);
        CopyWhole(Narrow(name), buffer, kItemNameBytes);
    });
}

// Whether a raster symbol's raster carries an attribute-table filter.
int32_t HasTableFilter(const char* name) {
    return Guard(0, [&]() -> int32_t {
        // The name must have the symbol form before Find is asked, so a plain dataset path answers
        // 0 at once.
        if (!IsSymbolName(name)) return 0;
        ComPtr<IVUSymbolTable> symbols = Symbols();
        auto rasters = ThreadObject<IVURasterSymbolTable>(kClsidVUSymbolTable);
        LONG kind = kSymbolAny, index = -1;
        if (!symbols || !rasters || FAILED(symbols->Find(BString(name), &kind, &index)) || index < 0) return 0;
        ComPtr<IGeoDataset> geoDataset;
        rasters->GetGeoDatasetEx(index, 0, &geoDataset);
        ComPtr<IRaster> raster;
        if (!geoDataset || FAILED(GEOUTIL_GetRaster(geoDataset.Get(), &raster, 0)) || !raster) return 0;
        ComPtr<IUnknown> filter;
        return SUCCEEDED(GEOUTIL_GetRasterTableFilter(raster.Get(), &filter)) && filter ? 1 : 0;
    });
}

// ---- table records and items: 8, 15, 22, 23, 72, 81, 82 ----

ComPtr<IVUTableIOCallbacks> TableIO() { return ThreadObject<IVUTableIOCallbacks>(kClsidVUCallbackManager); }

// A row of a table symbol into the engine's record buffer, in the layout of every record
// callback (a text too long for its field refuses the record).
HRESULT RowToRecord(LONG index, IUnknown* row, void* buffer) {
    ComPtr<IVUCallbackManager> manager = Manager();
    if (!manager) return E_FAIL;
    // The method is called on the class and not through the interface, so this cast holds only
    // while the CLSID creates a VUCallbackManager. `manager` keeps the object alive during the
    // call.
    return static_cast<VUCallbackManager*>(manager.Get())->RowToRecord(index, row, buffer, true);
}

// The table symbol's index and table for a table id; false when there is none.
bool TableOfId(int32_t id, LONG& index, ComPtr<ITable>& table) {
    auto tables = ThreadObject<IVUTableSymbolTable>(kClsidVUSymbolTable);
    index = -1;
    // Callers may use the two outputs only after true: on false the index can already be set while
    // the table is null.
    return tables && SUCCEEDED(tables->IndexFromId(id, &index)) && index >= 0 &&
           SUCCEEDED(tables->GetTable(index, &table)) && table;
}

int32_t RecordRead(int32_t id, int32_t record, void* buffer, int32_t) {
    if (!IsTableId(id)) return infgetC(id, record, buffer);
    return Guard(-1, [&]() -> int32_t {
        LONG index = -1;
        ComPtr<ITable> table;
        ComPtr<IRow> row;
        if (!buffer || !TableOfId(id, index, table) || FAILED(table->GetRow(record, &row)) || !row) return -1;
        // Any success code is 0 for the engine. A row that does not fit the record layout gives
        // the same -1 as a row that is missing.
        return SUCCEEDED(RowToRecord(index, row.Get(), buffer)) ? 0 : -1;
    });
}

int32_t OpenInfo(const char* name, const char* path, int64_t argument, int32_t mode, int32_t* tableId,
                 int32_t* rowCount, int32_t* recordLength) {
    return Guard(-1, [&]() -> int32_t {
        ComPtr<IVUSymbolTable> symbols = Symbols();
        VARIANT_BOOL is = VARIANT_FALSE;
        // Asking for kSymbolTable narrows the test, so the name of a feature or raster symbol goes
        // to infopnC just as a plain file name does.
        if (!symbols || FAILED(symbols->IsSymbolIdName(BString(name), kSymbolTable, &is)) || !is)
            return infopnC(name, path, argument, mode, tableId, rowCount, recordLength);
        LONG id = -1, rows = 0, length = 0;
        ComPtr<IVUTableIOCallbacks> io = TableIO();
        const HRESULT hr = io ? io->OpenInfoTable(BString(name), &id, &rows, &length) : E_FAIL;
        // The outputs are written after a failure too; where the open wrote nothing they become id
        // -1, 0 rows and length 0.
        if (tableId) *tableId = id;
        if (rowCount) *rowCount = rows;
        if (recordLength) *recordLength = length;
        return ExactZeroStatus(hr);
    });
}

bool IsTableSymbolId(int32_t id) {
    auto tables = ThreadObject<IVUTableSymbolTable>(kClsidVUSymbolTable);
    VARIANT_BOOL is = VARIANT_FALSE;
    // Asks the symbol table itself where IsTableId only compares numbers; the pointer test comes
    // first because the thread may have no symbol table.
    return tables && SUCCEEDED(tables->IsTableId(id, &is)) && is;
}

void FillTableItems(ValueTableHandle* handle, int32_t count, char** names, double value, const char* text) {
    GuardVoid([&] {
        // A handle of the engine's own table is left unchanged, as this callback serves table
        // symbols alone.
        if (!handle || !IsTableSymbolId(handle->tableId)) return;
        ComPtr<IStringArray> list = ItemList(names, 0, count, false);
        ComPtr<IVUTableIOCallbacks> io = TableIO();
        if (list && io) io->FillItems(handle, count, list.Get(), value, BString(text ? text : ""));
    });
}

// A record of a value table: 0 appends after the last row, one past the row count adds a
// row. The handle's row count grows only once the record is written.
int32_t RecordWrite(ValueTableHandle* handle, int32_t record, const void* buffer) {
    return Guard(1, [&]() -> int32_t {
        // Everything but a table symbol goes to the engine's routine, a null handle included, so
        // the lines below can rely on `handle`.
        if (!handle || !IsTableSymbolId(handle->tableId)) return VatRecordPut2(handle, record, buffer);
        int32_t rows = handle->rowCount;
        // With 10 rows, record 0 becomes 11 and so does the new row count; record 11 also gives a
        // count of 11; record 4 is overwritten and leaves the count at 10.
        if (record == 0)
            record = rows = handle->rowCount + 1;
        else if (record > handle->rowCount)
            rows = handle->rowCount + 1;
        ComPtr<IVUTableIOCallbacks> io = TableIO();
        const HRESULT hr = io ? io->PutRecord(handle->tableId, record, buffer, VARIANT_FALSE) : E_FAIL;
        if (SUCCEEDED(hr)) handle->rowCount = rows;
        return FlippedStatus(hr);
    });
}

// The name an item takes in a table symbol's workspace, else the item name itself.
void ValidItemName(int32_t tableId, const char* item, const ItemDefinition* definition, char* buffer) {
    GuardVoid([&] {
        if (!buffer) return;
        const std::string given = item ? item : "";
        BString valid;
        ComPtr<IVUTableIOCallbacks> io = IsTableId(tableId) ? TableIO() : nullptr;
        // Only an exact S_OK with a name that fits the 80 bytes is taken. Otherwise the given item
        // is used, and if that is too long as well the buffer is emptied.
        if (io && io->ValidateItemName(tableId, BString(given.c_str()), definition, &valid) == S_OK &&
            CopyWhole(Narrow(valid), buffer, kItemNameBytes))
            return;
        if (!CopyWhole(given, buffer, kItemNameBytes)) buffer[0] = 0;
    });
}

int32_t CursorRecord(int32_t id, int32_t a2, void* buffer) {
    if (!IsTableId(id)) return infgetC(id, a2, buffer);
    return Guard(-1, [&]() -> int32_t {
        ComPtr<IVUTableIOCallbacks> io = TableIO();
        const HRESULT hr = io ? io->ReadNextCursorRecord(id, buffer) : E_FAIL;
        // Three answers: -1 for a failure, 0 for S_OK, and 1 for any other success code such as
        // S_FALSE.
        return FAILED(hr) ? -1 : hr == S_OK ? 0 : 1;
    });
}

int32_t ValueSelect(int32_t id, const char* item, int32_t a3, int32_t* record, double value, void* buffer) {
    return Guard(-1, [&]() -> int32_t {
        if (IsTableId(id)) {
            // A value that no 32-bit integer holds selects nothing.
            if (!(value > -2147483649.0 && value < 2147483648.0)) return -1;
            LONG objectId = -1;
            ComPtr<IVUTableIOCallbacks> io = TableIO();
            // The cast cuts the fraction, so 7.9 selects 7. The range test above keeps the
            // conversion defined.
            const HRESULT hr = io ? io->SelectValue(id, static_cast<LONG>(value), &objectId, buffer) : E_FAIL;
            if (FAILED(hr)) return -1;
            if (record) *record = objectId;
            return 0;
        }
        char text[kNameBytes] = {};
        int32_t found = 0, at = -1, third = 0;
        // This search gives only the record's number and whether there is one; the record itself
        // is read by the infgetC call below, whose status becomes the answer.
        inflinC(id, value, text, item, a3, &found, &at, &third);
        if (!found || at < 0) return -1;
        if (record) *record = at;
        return infgetC(id, at, buffer);
    });
}

// The record of a table symbol whose VALUE is the value (cut to an integer): found 1 and
// its engine record number (object id + 1, as the grid table's VALUE search gives it).
void ValueRecord(int32_t id, double value, int32_t, int32_t, int32_t, int32_t* found, int32_t* record,
                 void* buffer) {
    GuardVoid([&] {
        // Not found is the state from the start, so each early return leaves record -1 and found
        // 0.
        if (record) *record = -1;
        if (found) *found = 0;
        LONG index = -1;
        ComPtr<ITable> table;
        if (!buffer || !TableOfId(id, index, table)) return;
        // The negated form also refuses NaN, for which both comparisons are false.
        if (!(value > -2147483649.0 && value < 2147483648.0)) return;
        ComPtr<IQueryFilter> filter = ThreadObject<IQueryFilter>(host::table::CLSID_QueryFilter);
        if (!filter) return;
        // Built from an integer, so the clause holds digits and at most a minus sign: 7.9 gives
        // VALUE = 7.
        const std::string where = "VALUE = " + std::to_string(static_cast<int32_t>(value));
        ComPtr<ISelectionSet> selection;
        ComPtr<ICursor> cursor;
        ComPtr<IRow> row;
        if (FAILED(filter->put_WhereClause(BString(where.c_str()))) ||
            FAILED(table->Select(filter.Get(), 1, 2, nullptr, &selection)) || !selection ||
            FAILED(selection->Search(nullptr, VARIANT_FALSE, &cursor)) || !cursor || cursor->NextRow(&row) != S_OK ||
            !row)
            return;
        LONGLONG objectId = 0;
        row->get_OID(&objectId);
        // The upper bound leaves room for the 1 added below: 2147483646 becomes 2147483647, while
        // 2147483647 itself would overflow. An object id of -1 still passes and gives record 0.
        if (objectId < -1 || objectId >= 2147483647) {
            LogOIDConversionError(objectId);
            return;
        }
        // The layout of the other record reads, so that the engine finds the items in place.
        if (FAILED(RowToRecord(index, row.Get(), buffer))) return;
        // Set only after the buffer is filled, so a found of 1 means that the record is complete.
        if (found) *found = 1;
        if (record) *record = static_cast<int32_t>(objectId + 1);
    });
}

// The engine's value file (one 32-bit integer per key, keys from 0) joined into a new
// integer field of a table: each row takes the value at its key. The file is read whole
// before any row changes; a file shorter than the table's rows fails the join, and a row
// whose key lies outside the file keeps a null value. Cancel reports message 10017.
int32_t ValueJoin(const char* name, int32_t file, const char* keyItem, const char* valueItem) {
    return Guard(0, [&]() -> int32_t {
        if (file < 0) return 0;
        ComPtr<IVUCallbackManager> manager = Manager();
        BString text;
        VARIANT_BOOL flag = VARIANT_FALSE;
        ComPtr<IUnknown> object;
        if (!manager) return 0;
        manager->GetDatasetInfo(BString(name), &text, &flag, &object);
        ComPtr<ITable> table = symbol::Query<ITable>(object);
        LONG keyPosition = -1;
        LONGLONG rows = 0;
        if (!table || FAILED(table->FindField(BString(keyItem), &keyPosition)) || keyPosition < 0 ||
            FAILED(table->RowCount(nullptr, &rows)) || rows < 0)
            return 0;
        // The count also sizes the array and the progress range, which takes a LONG, so a larger
        // table is logged and refused before anything is allocated.
        if (rows > INT32_MAX) {
            LogCountConversionError(rows);
            return 0;
        }
        // One 4-byte value per row: 1000 rows need the first 4000 bytes of the file, and the
        // usable keys are 0 to 999. A table without rows reads nothing but still gets its new
        // field.
        std::vector<int32_t> values(static_cast<size_t>(rows));
        const size_t bytes = values.size() * sizeof(int32_t);
        // The engine may have left the descriptor at any position, so reading starts over from the
        // first value. The descriptor stays open for its owner.
        if (lseek(file, 0, SEEK_SET) != 0) return 0;
        // read may return fewer bytes than asked, so it is repeated from where it stopped. An end
        // of file or an error before all bytes are in fails the join with the table unchanged.
        for (size_t done = 0; done < bytes;) {
            const ssize_t got = read(file, reinterpret_cast<char*>(values.data()) + done, bytes - done);
            if (got <= 0) return 0;
            done += static_cast<size_t>(got);
        }

        ComPtr<IField> field = ThreadObject<IField>(host::table::CLSID_Field);
        ComPtr<IFieldEdit> edit = symbol::Query<IFieldEdit>(field);
        if (!edit) return 0;
        edit->put_Name(BString(valueItem));
        edit->put_Type(dalkFieldTypeInteger);
        edit->put_Precision(10);
        edit->put_Scale(0);
        // The result is not tested here; the search for the field by name that follows decides
        // whether the join can go on.
        table->AddField(field.Get());
        LONG valuePosition = -1;
        ComPtr<ICursor> cursor;
        if (FAILED(table->FindField(BString(valueItem), &valuePosition)) || valuePosition < 0 ||
            FAILED(table->Update(nullptr, VARIANT_FALSE, &cursor)) || !cursor)
            return 0;
        ComPtr<IVUProgressor> progressor = ThreadObject<IVUProgressor>(kClsidVUProgressor);
        if (progressor)
            progressor->OnProgress(-1, BString(L"Updating attribute table..."), 1, static_cast<LONG>(rows));
        for (ComPtr<IRow> row; cursor->NextRow(&row) == S_OK && row; row.Reset()) {
            VARIANT key;
            VariantInit(&key);
            row->get_Value(keyPosition, &key);
            LONG at = -1;
            const bool read = GEOUTIL_GetVariantLong(key, &at);
            VariantClear(&key);
            // Both bounds protect the array index: with 1000 rows, key 999 is the last one
            // accepted.
            if (read && at >= 0 && at < rows) {
                VARIANT value;
                VariantInit(&value);
                value.vt = VT_I4;
                value.lVal = values[static_cast<size_t>(at)];
                if (FAILED(row->put_Value(valuePosition, value)) || FAILED(cursor->UpdateRow(row.Get()))) return 0;
            }
            if (progressor && FAILED(progressor->Step())) {
                // Clears the thread's error object left by the failed step before the cancel
                // message is set. The result of SetGpmMessage is then returned in place of 0 or 1.
                SetErrorInfo(0, nullptr);
                return static_cast<int32_t>(VUErrorMgr::SetGpmMessage(static_cast<HRESULT>(0x80041098), 10017,
                                                                      kClsidVUCallbackManager));
            }
        }
        return 1;
    });
}

// The engine's item names made valid for the table's workspace (the workspace's field
// checker), each fixed name written back over its item when it fits the item buffer.
void ValidateItemNames(int32_t tableId, const char* name, const char* path, int32_t count, char** items) {
    GuardVoid([&] {
        if (!items || count <= 0) return;
        ComPtr<IWorkspace> workspace;
        // The workspace comes from the symbol for a table id and from the folder path otherwise.
        // Without one the items stay as they are.
        if (IsTableId(tableId)) {
            ComPtr<IVUSymbolTable> symbols = Symbols();
            LONG kind = kSymbolAny, index = -1;
            if (!symbols || FAILED(symbols->Find(BString(name), &kind, &index)) || index < 0 ||
                FAILED(symbols->GetDatasetAt(index, kind, &workspace)) || !workspace)
                return;
        } else {
            // An INFO folder's tables belong to the workspace that holds it.
            String folder(BString(path ? path : "").c_str());
            // For a path ending in INFO, in any case, the parent folder is opened: /data/info
            // gives /data. Any other path is opened as it stands.
            if (FileSystemPath(folder).GetFile().EqualsNoCase(L"INFO")) folder = FileSystemPath(folder).GetPath(false);
            ComPtr<IWorkspaceFactory> factory = ThreadObject<IWorkspaceFactory>(host::CLSID_FileSystemWorkspaceFactory);
            if (!factory || FAILED(factory->OpenFromFile(BString(folder.c_str()), nullptr, &workspace)) || !workspace)
                return;
        }
        // The checker works on fields and not on plain texts, so the names are carried by a
        // temporary collection. Their integer type plays no part in the result, as only names are
        // read back.
        ComPtr<IFieldsEdit> fields = ThreadObject<IFieldsEdit>(host::table::CLSID_Fields);
        if (!fields) return;
        for (int32_t k = 0; k < count; ++k) {
            ComPtr<IField> field = ThreadObject<IField>(host::table::CLSID_Field);
            ComPtr<IFieldEdit> edit = symbol::Query<IFieldEdit>(field);
            if (!edit) return;
            // A null item still adds a field, with an empty name, so that field k goes on matching
            // items[k].
            edit->put_Name(BString(items[k] ? items[k] : ""));
            edit->put_Type(dalkFieldTypeInteger);
            if (FAILED(fields->AddField(field.Get()))) return;
        }
        ComPtr<IFieldChecker> checker = ThreadObject<IFieldChecker>(host::table::CLSID_FieldChecker);
        ComPtr<IUnknown> errors;
        ComPtr<IFields> fixed;
        // The workspace must be set before Validate runs, because its rules are the ones the names
        // are checked against. `errors` has to be passed but is not read.
        if (!checker || FAILED(checker->putref_ValidateWorkspace(workspace.Get())) ||
            checker->Validate(fields.Get(), &errors, &fixed) != S_OK || !fixed)
            return;
        LONG fixedCount = 0;
        fixed->get_FieldCount(&fixedCount);
        for (LONG k = 0; k < fixedCount && k < count; ++k) {
            ComPtr<IField> field;
            BString fixedName;
            // A null item has no buffer to write to, so it is skipped. The others must each have
            // 80 bytes, the limit that CopyWhole tests below.
            if (FAILED(fixed->get_Field(k, &field)) || !field || !items[k]) continue;
            field->get_Name(&fixedName);
            CopyWhole(Narrow(fixedName), items[k], kItemNameBytes);
        }
    });
}

// Pairs a slot number with the function for it. The common pointer type hides the real signature,
// which the engine must match when it calls the slot.
struct Slot {
    int32_t index;
    CALL_Function function;
};

}  // namespace

void InstallFeatureIoHooks() {
    using F = CALL_Function;
    // The casts keep the compiler from noticing a wrong signature, so a change to a callback's
    // parameters must follow what the engine passes for that slot. The order of the entries has no
    // meaning.
    const Slot slots[] = {
        {featio_slots::kIsFeatureId, F(&FeatureIdTest)},
        {featio_slots::kPointOpen, F(&PointOpen)},
        {featio_slots::kPointClose, F(&PointClose)},
        {featio_slots::kPointRead, F(&PointRead)},
        {4, F(&PointReadAll)},
        {5, F(&PointsByRecord)},
        {featio_slots::kPointCount, F(&PointCount)},
        {7, F(&FeatureExtent)},
        {9, F(&PointByRecord)},
        {10, F(&PointValueByRecord)},
        {featio_slots::kLineOpen, F(&LineOpen)},
        {featio_slots::kLineClose, F(&LineClose)},
        {featio_slots::kLineCount, F(&LineCount)},
        {14, F(&PointsPerLine)},
        {16, F(&LineRead)},
        {featio_slots::kLineReadMulti, F(&LineReadMulti)},
        {8, F(&RecordRead)},
        {15, F(&OpenInfo)},
        {featio_slots::kDatasetKind, F(&DatasetKind)},
        {20, F(&HasField)},
        {21, F(&FieldValueText)},
        {19, F(&DisplayName)},
        {22, F(&FillTableItems)},
        {23, F(&RecordWrite)},
        {24, F(&Descriptor)},
        {25, F(&IndexItem)},
        {31, F(&DatasetFlagOfName)},
        {32, F(&ValueJoin)},
        {33, F(&IdName)},
        {34, F(&CompareReferences)},
        {35, F(&WorkspaceKindOfName)},
        {36, F(&ValueFileIntoFeatures)},
        {38, F(&ValueRecord)},
        {39, F(&MinMaxRanges)},
        {40, F(&PolygonOpen)},
        {41, F(&Tolerances)},
        {42, F(&Bounds)},
        {43, F(&ItemOpen)},
        {44, F(&FeatureOpen2)},
        {45, F(&ArcOpen)},
        {46, F(&LabelOpen)},
        {47, F(&PolygonRecords)},
        {49, F(&ArcClose)},
        {50, F(&PolygonClose)},
        {51, F(&LabelClose)},
        {52, F(&ItemClose)},
        {53, F(&LabelRecords)},
        {54, F(&FeatureAttributes)},
        {55, F(&NoOperation)},
        {56, F(&ArcRecords)},
        {57, F(&LineParts)},
        {58, F(&ValidateItemNames)},
        {59, F(&SelectedValueBits)},
        {60, F(&ValueFieldName)},
        {62, F(&KindOfFoundName)},
        {63, F(&SurfacePoints)},
        {64, F(&SurfaceContours)},
        {65, F(&SurfaceSinks)},
        {66, F(&SurfaceStreams)},
        {67, F(&SurfacePolygons)},
        {68, F(&RestartFeatureCursor)},
        {69, F(&RestartTableCursor)},
        {70, F(&PointsWithItems)},
        {71, F(&LinesWithItems)},
        {37, F(&FieldNames)},
        {72, F(&ValidItemName)},
        {73, F(&HasTableFilter)},
        {74, F(&PointFile)},
        {75, F(&TextIsFeatureId)},
        {76, F(&RecordLengthOfName)},
        {77, F(&RecordLengthOfId)},
        {78, F(&SurfaceCliffs)},
        {79, F(&SurfaceLakes)},
        {80, F(&OpenSymbolCursor)},
        {81, F(&CursorRecord)},
        {82, F(&ValueSelect)},
        {83, F(&RasterSymbolValue)},
        {84, F(&IsWorkspaceKind8)},
    };
    // Installing again just sets the same slots to the same functions.
    for (const Slot& slot : slots) CALL_SetCall(GRIDENG_FEATIO_Call(), slot.index, slot.function);
    // The same functions as the grid symbol-table slots that do the same job.
    const Slot shared[] = {{26, CALL_GetCall(SYMTBL_Call(), 113)},
                           {27, CALL_GetCall(SYMTBL_Call(), 110)},
                           {61, CALL_GetCall(SYMTBL_Call(), 79)}};
    // A slot that is empty in the symbol table is skipped, which leaves the feature table's entry
    // as it was. The symbol-table callbacks therefore have to be installed first for these three
    // to be shared.
    for (const Slot& slot : shared)
        if (slot.function) CALL_SetCall(GRIDENG_FEATIO_Call(), slot.index, slot.function);
}

}  // namespace dalk
