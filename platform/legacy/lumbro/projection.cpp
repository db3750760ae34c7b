// Projection services of the base library over GDAL's spatial references: the reference
// state, the projection record of PROJECT_Call entry 0 and the datum shift of entry 4,
// copying a spatial reference, and the legacy message arguments of the comparison.
#include "platform/legacy/lumbro/lumbro_projection.h"

#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/dravis/gridio_slots.h"
#include "platform/legacy/lumbro/lumbro_state.h"

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace dalk::legacy {
namespace {

// One lock guards all the fields. The shifts are indexed by dataset number minus 1, so
// datasetNumber must stay 1 or 2. The message arguments gather through meschr_ until nonftl_ takes
// them all.
struct ProjectionState {
    std::mutex lock;
    std::string referenceName;   // trimmed; empty: no reference
    int32_t referenceKind = 0;
    int32_t referenceCode = PRJ_NoProjection;
    int32_t level = 2;
    int32_t datasetNumber = 1;
    struct Shift {
        bool known = false;
        double ellipsoid[2] = {0, 0};
        double parameters[7] = {0, 0, 0, 0, 0, 0, 0};
    } shifts[2];
    std::vector<std::string> messageArguments;
};

ProjectionState& State() {
    static ProjectionState* state = new ProjectionState;   // legacy calls may come during static destruction
    return *state;
}

// A blank-padded field as a C++ text without its trailing blanks.
std::string Trimmed(const char* text, int32_t length) {
    if (!text || length <= 0) return {};
    // The scan stops at a terminator inside the field, so a C string in a longer buffer works as
    // well as a field filled up with blanks. Only trailing blanks go; leading ones stay part of
    // the text.
    size_t end = strnlen(text, static_cast<size_t>(length));
    while (end > 0 && text[end - 1] == ' ') --end;
    return std::string(text, end);
}

// The field gets no terminator. Text that is too long is cut, and an empty text blanks the whole
// field, which is how the callers clear their outputs.
void Padded(char* field, int32_t length, const std::string& text) {
    if (!field || length <= 0) return;
    for_cpystr(field, length, text.data(), static_cast<int32_t>(text.size()), 0);
}

constexpr int32_t kCoverageKind = 1;

// The spatial reference of a feature dataset's first layer; false when it cannot be opened.
bool ReadFeatureSpatialReference(const std::string& path, std::string& wkt, std::string& reason) {
    // Clears errors left by earlier GDAL calls, so that the reason reported below belongs to this
    // open.
    CPLErrorReset();
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    OGRLayerH layer = dataset ? GDALDatasetGetLayer(dataset, 0) : nullptr;
    if (!layer) {
        // The reason is fetched before the close, which could put another error in its place.
        reason = dravis::GdalReason("cannot open the feature dataset");
        if (dataset) GDALClose(dataset);
        return false;
    }
    wkt.clear();
    // The layer's reference belongs to the open dataset, so its text is copied out before
    // GDALClose. A layer without one leaves wkt empty and still counts as a successful read.
    if (OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer)) {
        char* text = nullptr;
        if (OSRExportToWkt(srs, &text) == OGRERR_NONE && text) wkt = text;
        // The exported text is allocated by GDAL and has to be released with its own free routine;
        // null is accepted, so a failed export needs no separate path.
        CPLFree(text);
    }
    GDALClose(dataset);
    return true;
}

// The spatial reference of a dataset of the engine (a feature dataset for the coverage
// kind); false when it cannot be opened.
bool ReadSpatialReference(const std::string& name, std::string& wkt, std::string& reason, int32_t kind = 3) {
    const dravis::LayerName layer = dravis::ParseLayerName(name);
    if (layer.kind == dravis::LayerName::Kind::Symbol) { reason = "not a dataset of the engine"; return false; }
    // Only a file name read with the coverage kind goes through the vector drivers. Every other
    // combination, including an in-memory name with that kind, is opened as a DirectLayer.
    if (kind == kCoverageKind && layer.kind == dravis::LayerName::Kind::File)
        return ReadFeatureSpatialReference(layer.key, wkt, reason);
    auto opened = dravis::DirectLayer::Open(layer, false, reason);
    if (!opened) return false;
    wkt = opened->Info().wkt;
    return true;
}

struct Unit {
    int32_t code;
    double factor;
};

// The international foot is 0.3048 and the US survey foot 1200/3937, about 0.3048006. They differ
// by some 6e-7, far more than the 1e-15 allowed for rounding, so neither is taken for the other. A
// factor that matches no known unit gets code 7 and is still passed on unchanged.
Unit UnitOf(double factor, bool angular) {
    if (angular) return {std::fabs(factor - 0.0174532925199433) < 1e-15 ? 4 : 7, factor};
    if (factor == 1.0) return {1, factor};
    if (factor == 0.3048) return {2, factor};
    if (std::fabs(factor - 1200.0 / 3937.0) < 1e-15) return {3, factor};
    return {7, factor};
}

// Method names by number; the code of a projected reference is 100 + the row (or a stable
// number from the name for a method outside the list).
const char* const kMethods[] = {
    SRS_PT_TRANSVERSE_MERCATOR, SRS_PT_MERCATOR_1SP, SRS_PT_MERCATOR_2SP, SRS_PT_LAMBERT_CONFORMAL_CONIC_1SP,
    SRS_PT_LAMBERT_CONFORMAL_CONIC_2SP, SRS_PT_ALBERS_CONIC_EQUAL_AREA, SRS_PT_POLAR_STEREOGRAPHIC,
    SRS_PT_OBLIQUE_STEREOGRAPHIC, SRS_PT_STEREOGRAPHIC, SRS_PT_LAMBERT_AZIMUTHAL_EQUAL_AREA,
    SRS_PT_AZIMUTHAL_EQUIDISTANT, SRS_PT_EQUIRECTANGULAR, SRS_PT_HOTINE_OBLIQUE_MERCATOR,
    SRS_PT_HOTINE_OBLIQUE_MERCATOR_AZIMUTH_CENTER, SRS_PT_CASSINI_SOLDNER, SRS_PT_POLYCONIC, SRS_PT_SINUSOIDAL,
    SRS_PT_MOLLWEIDE, SRS_PT_ROBINSON, SRS_PT_GNOMONIC, SRS_PT_ORTHOGRAPHIC, SRS_PT_EQUIDISTANT_CONIC,
    SRS_PT_CYLINDRICAL_EQUAL_AREA, SRS_PT_NEW_ZEALAND_MAP_GRID, SRS_PT_KROVAK, SRS_PT_GEOSTATIONARY_SATELLITE,
    SRS_PT_MILLER_CYLINDRICAL, SRS_PT_VANDERGRINTEN, SRS_PT_ECKERT_IV, SRS_PT_ECKERT_VI,
};

// The row order of kMethods fixes the codes: Transverse Mercator in row 0 gives 100, Albers in row
// 5 gives 105. A row inserted in the middle would renumber the methods after it, so new ones
// belong at the end. Case does not matter, neither in the list search nor in the hash.
int32_t MethodCode(const char* method) {
    if (!method) return 99;
    for (size_t row = 0; row < std::size(kMethods); ++row)
        if (EQUAL(method, kMethods[row])) return 100 + static_cast<int32_t>(row);
    uint32_t hash = 2166136261u;   // FNV-1a, the same number for the same name in every run
    for (const char* c = method; *c; ++c) hash = (hash ^ static_cast<unsigned char>(std::tolower(*c))) * 16777619u;
    // The result lies between 10000 and 1009999, clear of the list's codes, which run from 100 to
    // 129. Two unlisted names may share a number, so the method name in the record remains the
    // finer test.
    return 10000 + static_cast<int32_t>(hash % 1000000u);
}

// The position here is the position in the record's parameter array: the false easting, for
// example, is element 5. Reordering the names would change the meaning of the array for its
// readers.
const char* const kParameters[] = {
    SRS_PP_CENTRAL_MERIDIAN, SRS_PP_LATITUDE_OF_ORIGIN, SRS_PP_STANDARD_PARALLEL_1, SRS_PP_STANDARD_PARALLEL_2,
    SRS_PP_SCALE_FACTOR, SRS_PP_FALSE_EASTING, SRS_PP_FALSE_NORTHING, SRS_PP_AZIMUTH, SRS_PP_RECTIFIED_GRID_ANGLE,
    SRS_PP_LONGITUDE_OF_CENTER, SRS_PP_LATITUDE_OF_CENTER, SRS_PP_LONGITUDE_OF_POINT_1, SRS_PP_LATITUDE_OF_POINT_1,
    SRS_PP_LONGITUDE_OF_POINT_2,
};
static_assert(std::size(kParameters) == PRJ_ParameterCount - 1, "the prime meridian takes the last place");

// The outputs get neutral values first, so every early return leaves a complete record. Status -1
// means the dataset could not be read; status 0 with code 45 means it was read but has no usable
// spatial reference. Apart from kind, the scalar and array arguments must not be null.
void ReadRecord(const char* name, const int32_t* kind, double* unitFactor3, double* semiMajor4,
                double* inverseFlattening5, int32_t* geographic6, int32_t* code7, int32_t* zone8, int32_t* units9,
                double* unitFactor10, int32_t* datum11, double* primeMeridian12, char* datumName13,
                int32_t* parameterCount14, double* parameters15, char* method16, int32_t* reserved17,
                int32_t* reserved18, int32_t* reserved19, int32_t* reserved20, int32_t* userDefined21, int32_t* status,
                int32_t nameLength, int32_t datumLength, int32_t methodLength) {
    *unitFactor3 = *semiMajor4 = *inverseFlattening5 = *unitFactor10 = *primeMeridian12 = 0;
    *geographic6 = *zone8 = *units9 = *datum11 = *userDefined21 = 0;
    *reserved17 = *reserved18 = *reserved19 = *reserved20 = 0;
    *code7 = PRJ_NoProjection;
    *parameterCount14 = PRJ_ParameterCount;
    std::fill(parameters15, parameters15 + PRJ_ParameterCount, 0.0);
    Padded(datumName13, datumLength, "");
    Padded(method16, methodLength, "");
    *status = -1;

    ProjectionState& s = State();
    int32_t number = 1;
    {
        // The number is copied once under the lock and used to the end, so a later prj_set_cmd1_
        // cannot redirect this read. The old shift is cleared before anything can fail, or entry 4
        // would answer with the values of the dataset read before. The lock is not held while the
        // dataset is opened.
        std::lock_guard guard(s.lock);
        number = s.datasetNumber;
        s.shifts[number - 1] = {};
    }
    std::string wkt, reason;
    try {
        if (!ReadSpatialReference(Trimmed(name, nameLength), wkt, reason, kind ? *kind : 3)) return;
    } catch (...) {
        return;   // never an exception across the legacy boundary
    }
    *status = 0;
    OGRSpatialReference srs;
    // An empty, unreadable or blank reference ends here with status 0 and the defaults from above,
    // so the caller sees a dataset without projection, not a failed read.
    if (wkt.empty() || srs.importFromWkt(wkt.c_str()) != OGRERR_NONE || srs.IsEmpty()) return;

    if (srs.IsProjected()) {
        const char* method = srs.GetAttrValue("PROJECTION");
        *code7 = MethodCode(method);
        Padded(method16, methodLength, method ? method : "");
        int north = 1;
        // The zone is 0 for anything but UTM. The sign carries the hemisphere: zone 33 north gives
        // 33, zone 33 south gives -33.
        const int zone = srs.GetUTMZone(&north);
        *zone8 = north ? zone : -zone;
    } else if (srs.IsGeographic()) {
        *code7 = 1;
        *geographic6 = 1;
    } else if (srs.IsLocal()) {
        *code7 = 2;
    } else {
        *code7 = 3;
    }
    // A geographic reference is measured in radians per unit, so degrees give about 0.01745 and
    // unit code 4. The other kinds take metres per unit.
    const bool angular = srs.IsGeographic() != 0;
    const double factor = angular ? srs.GetAngularUnits(nullptr) : srs.GetLinearUnits(nullptr);
    const Unit unit = UnitOf(factor, angular);
    *unitFactor3 = factor;
    *units9 = unit.code;
    *unitFactor10 = unit.factor;
    OGRErr err = OGRERR_NONE;
    *semiMajor4 = srs.GetSemiMajor(&err);
    *inverseFlattening5 = srs.GetInvFlattening(&err);
    const char* datum = srs.GetAttrValue("DATUM");
    *primeMeridian12 = srs.GetPrimeMeridian(nullptr);
    if (datum && *datum) {
        *datum11 = 9;
        Padded(datumName13, datumLength, datum);
    } else {
        *datum11 = 7;
    }
    // GDAL normalizes these values to metres and degrees, whatever unit the reference itself uses.
    // A parameter that the method lacks is 0, so it cannot be told from one that is really zero.
    if (srs.IsProjected())
        for (size_t index = 0; index < std::size(kParameters); ++index)
            parameters15[index] = srs.GetNormProjParm(kParameters[index], 0.0);
    parameters15[PRJ_ParameterCount - 1] = *primeMeridian12;

    double shift[7] = {0, 0, 0, 0, 0, 0, 0};
    // This succeeds only when the reference carries shift parameters of its own. The ellipsoid is
    // kept with them, so that entry 4 can answer later without opening the dataset again.
    if (srs.GetTOWGS84(shift, 7) == OGRERR_NONE) {
        *userDefined21 = PRJ_UserDefinedDatum;
        std::lock_guard guard(s.lock);
        auto& kept = s.shifts[number - 1];
        kept.known = true;
        kept.ellipsoid[0] = *semiMajor4;
        kept.ellipsoid[1] = *inverseFlattening5;
        std::copy(shift, shift + 7, kept.parameters);
    }
}

void UserParameters(const int32_t* number, double* ellipsoid, double* shift, int32_t* status) {
    *status = -1;
    // Any other number would index outside the two kept shifts. On every failure the caller's
    // arrays stay as they were and only the status tells.
    if (!number || (*number != 1 && *number != 2)) return;
    ProjectionState& s = State();
    std::lock_guard guard(s.lock);
    const auto& kept = s.shifts[*number - 1];
    if (!kept.known) return;
    std::copy(kept.ellipsoid, kept.ellipsoid + 2, ellipsoid);
    std::copy(kept.parameters, kept.parameters + 7, shift);
    *status = 0;
}

void ReportError(const std::string& text) {
    if (auto hook = GridIoSlot<dravis_slots::kMsgErrorText>()) hook(text.c_str());
    AppendPendingMessage(2, text);
}

// The spatial reference of dataset 1 onto dataset 2; false with the reason.
bool CopySpatialReference(const std::string& from, int32_t fromKind, const std::string& to, bool& changed,
                          std::string& reason) {
    changed = false;
    std::string wkt;
    if (!ReadSpatialReference(from, wkt, reason, fromKind)) return false;
    const dravis::LayerName target = dravis::ParseLayerName(to);
    if (target.kind == dravis::LayerName::Kind::Symbol) { reason = "not a dataset of the engine"; return false; }
    OGRSpatialReference source;
    // A source without a usable reference is not a failure: the target then loses its own
    // reference, so that both datasets end up without one.
    const bool sourceKnown = !wkt.empty() && source.importFromWkt(wkt.c_str()) == OGRERR_NONE;
    // Shared by the in-memory and the file branch. It answers true when the target already
    // matches, and only a real write sets changed, which decides whether the caller reports a
    // copy.
    auto apply = [&](GDALDatasetH dataset) {
        const OGRSpatialReference* current = OGRSpatialReference::FromHandle(GDALGetSpatialRef(dataset));
        // With a known source the target must hold an equal reference. With an unknown one, a
        // missing or empty reference on the target counts as the same.
        const bool same = sourceKnown ? current && current->IsSame(&source) : !current || current->IsEmpty();
        if (same) return true;
        CPLErrorReset();
        if (GDALSetSpatialRef(dataset, sourceKnown ? OGRSpatialReference::ToHandle(&source) : nullptr) != CE_None)
            return false;
        changed = true;
        return true;
    };
    // An in-memory target is changed through its open layer and returns here; the flush and close
    // below are for files only.
    if (target.kind == dravis::LayerName::Kind::InMemory) {
        auto layer = dravis::DirectLayer::Open(target, true, reason);
        if (!layer) return false;
        if (!layer->WithDataset(apply)) { reason = dravis::GdalReason("cannot set the spatial reference"); return false; }
        return true;
    }
    CPLErrorReset();
    GDALDatasetH dataset = GDALOpenEx(target.key.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE, nullptr, nullptr, nullptr);
    if (!dataset) { reason = dravis::GdalReason("cannot open the dataset for update"); return false; }
    bool ok = apply(dataset);
    // The reason has to be taken before the error state is reset for the flush, or it would be
    // lost.
    if (!ok) reason = dravis::GdalReason("cannot set the spatial reference");
    // This GDAL reports flush and close failures only through its error state.
    CPLErrorReset();
    GDALFlushCache(dataset);
    if (ok && CPLGetLastErrorType() >= CE_Failure) { reason = dravis::GdalReason("flush failed"); ok = false; }
    // The dataset is closed after a failure too, since the handle must be released. Closing can
    // still write, so it gets its own check; the test of ok keeps the first reason when an earlier
    // step failed.
    GDALClose(dataset);
    if (ok && CPLGetLastErrorType() >= CE_Failure) { reason = dravis::GdalReason("close failed"); ok = false; }
    return ok;
}

}  // namespace

// The cast drops the signatures, so the compiler cannot check them here. ReadRecord must keep
// matching PROJECT_RecordFn and UserParameters must match PROJECT_UserParametersFn, or callers
// would pass their arguments wrongly.
void FillProjectionTable() {
    CALL_SetCall(PROJECT_Call(), 0, CALL_AsFunction(&ReadRecord));
    CALL_SetCall(PROJECT_Call(), 4, CALL_AsFunction(&UserParameters));
}

// The values repeat the member initializers of ProjectionState; a changed default has to be
// changed in both places.
void ResetProjectionState() {
    ProjectionState& s = State();
    std::lock_guard guard(s.lock);
    s.referenceName.clear();
    s.referenceKind = 0;
    s.referenceCode = PRJ_NoProjection;
    s.level = 2;
    s.datasetNumber = 1;
    s.shifts[0] = s.shifts[1] = {};
    s.messageArguments.clear();
}

}  // namespace dalk::legacy

extern "C" {

// Positions past the end of either text read as blanks, so "AB" with length 2 equals "AB  " with
// length 4, and a null text equals an all-blank one. A relation other than 2 or 3 answers 0.
int32_t for_cpstr(const char* a, int32_t lengthA, const char* b, int32_t lengthB, int32_t relation) {
    const int32_t length = std::max(std::max(lengthA, 0), std::max(lengthB, 0));
    bool equal = true;
    for (int32_t at = 0; at < length && equal; ++at) {
        const char ca = a && at < lengthA ? a[at] : ' ';
        const char cb = b && at < lengthB ? b[at] : ' ';
        equal = ca == cb;
    }
    if (relation == 2) return equal ? 1 : 0;
    if (relation == 3) return equal ? 0 : 1;
    return 0;
}

void for_cpystr(char* destination, int32_t lengthD, const char* source, int32_t lengthS, int32_t) {
    if (!destination || lengthD <= 0) return;
    const int32_t copied = source ? std::min(std::max(lengthS, 0), lengthD) : 0;
    // memmove allows source and destination to overlap. Three characters copied into a field of
    // five leave two places, which the next line fills with blanks.
    if (copied > 0) std::memmove(destination, source, static_cast<size_t>(copied));
    std::memset(destination + copied, ' ', static_cast<size_t>(lengthD - copied));
}

void prj_get_cmp1_(char* name, int32_t* kind, int32_t* code, int32_t nameLength) {
    auto& s = dalk::legacy::State();
    std::lock_guard guard(s.lock);
    dalk::legacy::Padded(name, nameLength, s.referenceName);
    if (kind) *kind = s.referenceKind;
    if (code) *code = s.referenceCode;
}

// A null or blank name removes the reference. A null kind or code leaves the stored value in
// place, so the two can outlive the name they came with.
void prj_set_cmp1_(const char* name, const int32_t* kind, const int32_t* code, int32_t nameLength) {
    auto& s = dalk::legacy::State();
    std::lock_guard guard(s.lock);
    s.referenceName = dalk::legacy::Trimmed(name, nameLength);
    if (kind) s.referenceKind = *kind;
    if (code) s.referenceCode = *code;
}

void prj_get_cmplvl_(int32_t* level) {
    auto& s = dalk::legacy::State();
    std::lock_guard guard(s.lock);
    if (level) *level = s.level;
}

void prj_set_cmplvl_(const int32_t* level) {
    auto& s = dalk::legacy::State();
    std::lock_guard guard(s.lock);
    if (level) s.level = *level;
}

void prj_set_cmd1_(const int32_t* number) {
    auto& s = dalk::legacy::State();
    std::lock_guard guard(s.lock);
    // Other numbers are ignored, not reported; ReadRecord relies on this when it uses the number
    // as an index without a check.
    if (number && (*number == 1 || *number == 2)) s.datasetNumber = *number;
}

void prjpth_(const char* name, char* path, const int32_t* kind, int32_t* status, int32_t nameLength,
             int32_t pathLength) {
    (void)kind;
    // Failure is written first, so the early returns and a caught exception all leave a blank path
    // and status -1.
    dalk::legacy::Padded(path, pathLength, "");
    if (status) *status = -1;
    try {
        const dalk::dravis::LayerName layer = dalk::dravis::ParseLayerName(dalk::legacy::Trimmed(name, nameLength));
        if (layer.kind == dalk::dravis::LayerName::Kind::Symbol || !dalk::dravis::LayerExists(layer)) return;
        std::string where = layer.kind == dalk::dravis::LayerName::Kind::InMemory ? "in_memory\\" + layer.key : layer.key;
        if (layer.kind == dalk::dravis::LayerName::Kind::File) {
            std::error_code ec;
            // Resolves links and relative steps, so that different spellings of one file give the
            // same path. If that fails, the parsed name is used as it is.
            const std::filesystem::path canonical = std::filesystem::weakly_canonical(layer.key, ec);
            if (!ec) where = canonical.string();
        }
        // A path that does not fit the field would name another file.
        if (static_cast<int32_t>(where.size()) > pathLength) return;
        dalk::legacy::Padded(path, pathLength, where);
        if (status) *status = 0;
    } catch (...) {
    }
}

void chrcmp_(const char* a, const char* b, int32_t* different, int32_t lengthA, int32_t lengthB) {
    if (different) *different = for_cpstr(a, lengthA, b, lengthB, 2) ? 0 : 1;
}

void prjcpy_(const char* name1, const int32_t* kind1, const char* name2, const int32_t*, int32_t* status, int32_t length1,
             int32_t length2) {
    // The status stays -1 unless the copy runs to its end, also when an exception is swallowed
    // below. The target's kind is not used.
    if (status) *status = -1;
    try {
        const std::string from = dalk::legacy::Trimmed(name1, length1);
        const std::string to = dalk::legacy::Trimmed(name2, length2);
        bool changed = false;
        std::string reason;
        if (!dalk::legacy::CopySpatialReference(from, kind1 ? *kind1 : 3, to, changed, reason)) {
            dalk::legacy::ReportError("Unable to copy the projection of " + from + " to " + to + " (" + reason + ")");
            return;
        }
        if (changed) {
            if (auto hook = GridIoSlot<dravis_slots::kMsgInfo>()) hook("copy projection");
            dalk::legacy::AppendPendingMessage(0, "copy projection");
        }
        if (status) *status = 0;
    } catch (...) {
    }
}

int32_t prjcpyC(const char* name1, int32_t kind1, const char* name2, int32_t kind2) {
    int32_t status = -1;
    if (!name1 || !name2) return status;
    // The lengths come from strlen, so the terminators are not counted as part of the blank-padded
    // names.
    prjcpy_(name1, &kind1, name2, &kind2, &status, static_cast<int32_t>(std::strlen(name1)),
            static_cast<int32_t>(std::strlen(name2)));
    return status;
}

void meschr_(const char* text, const int32_t*, int32_t length) {
    const std::string argument = dalk::legacy::Trimmed(text, length);
    {
        // The lock ends with this block, before the hook runs. The mutex is not recursive, so a
        // hook that came back into these routines would otherwise deadlock.
        auto& s = dalk::legacy::State();
        std::lock_guard guard(s.lock);
        s.messageArguments.push_back(argument);
    }
    if (auto hook = GridIoSlot<dravis_slots::kMsgArgString>()) hook(argument.c_str());
}

void nonftl_(const char* text, const int32_t*, int32_t length) {
    const std::string templ = dalk::legacy::Trimmed(text, length);
    std::vector<std::string> arguments;
    {
        auto& s = dalk::legacy::State();
        std::lock_guard guard(s.lock);
        // The swap empties the shared list even when the hook issues the message, so no argument
        // is carried over into the next one.
        arguments.swap(s.messageArguments);
    }
    // Through the hook when there is one (its arguments went through the argument hook);
    // the pending list as well would show the message twice.
    if (auto hook = GridIoSlot<dravis_slots::kMsgErrorText>()) {
        hook(templ.c_str());
        return;
    }
    // The pending list keeps the text with its places filled.
    std::string filled;
    for (size_t at = 0; at < templ.size(); ++at) {
        // A place is a single digit between percent signs: "Cannot read %1%" with the argument
        // "dem" becomes "Cannot read dem". A lone percent sign, as in "50% done", is copied as it
        // stands.
        if (templ[at] == '%' && at + 2 < templ.size() && std::isdigit(static_cast<unsigned char>(templ[at + 1])) &&
            templ[at + 2] == '%') {
            const size_t index = static_cast<size_t>(templ[at + 1] - '0');
            // Places count from 1. Place 0, or one with no argument given for it, vanishes from
            // the text.
            if (index >= 1 && index <= arguments.size()) filled += arguments[index - 1];
            at += 2;
            continue;
        }
        filled += templ[at];
    }
    dalk::legacy::AppendPendingMessage(2, filled);
}

}  // extern "C"
