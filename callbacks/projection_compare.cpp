/*
 * Decides whether two datasets have the same projection, and keeps a reference dataset that later
 * ones are compared with or receive their projection from. Names are put into blank-padded fields
 * and passed to the projection library, which fills one record per dataset; the records are then
 * compared value by value. The reference's name, kind and projection code are held by the library,
 * fetched with prj_get_cmp1_ and stored with prj_set_cmp1_, so a result can depend on earlier
 * calls. The GRIDENG entries at the end wrap these functions and answer 0 for symbol names without
 * touching the library's projection data.
 */
#include "callbacks/projection_compare.h"

#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/lumbro/lumbro_projection.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace {

// A name in a blank-padded field of at least 255 characters. A longer name keeps its
// length: cut to the field it would name another dataset.
struct Field {
    std::string text;
    // A name of 12 characters gets the minimum width and one of 300 gets 300. The text is padded
    // with blanks and its end is marked by no null, so data() has to be passed together with
    // size().
    explicit Field(const char* name, int32_t length) : text(static_cast<size_t>(std::max(length, PRJ_NameLength)), ' ') {
        for_cpystr(text.data(), static_cast<int32_t>(text.size()), name, length, 0);
    }
    const char* data() const { return text.data(); }
    int32_t size() const { return static_cast<int32_t>(text.size()); }
};

// The number in a member's name is its position in the argument list of the record call, where the
// dataset name is 1 and the kind 2. The defaults describe a dataset without a projection that was
// read without error; the two text members have no default and are blanked by ReadProjection.
struct Record {
    double unitFactor3 = 0, semiMajor4 = 0, inverseFlattening5 = 0, unitFactor10 = 0, primeMeridian12 = 0;
    int32_t geographic6 = 0, code7 = PRJ_NoProjection, zone8 = 0, units9 = 0, datum11 = 0, count14 = 0;
    int32_t reserved[4] = {0, 0, 0, 0};
    int32_t userDefined21 = 0, status = 0;
    char datumName13[PRJ_DatumLength];
    char method16[PRJ_MethodLength];
    double parameters15[PRJ_ParameterCount] = {};
};

Record ReadProjection(const Field& name, int32_t kind) {
    Record record;
    std::memset(record.datumName13, ' ', sizeof record.datumName13);
    std::memset(record.method16, ' ', sizeof record.method16);
    auto read = reinterpret_cast<PROJECT_RecordFn>(CALL_GetCall(PROJECT_Call(), 0));
    if (!read) return record;   // status 0, no projection
    // Follows the Fortran convention: arguments go by address, and the lengths of the three texts
    // come last by value, in the order name, datum name, method.
    read(name.data(), &kind, &record.unitFactor3, &record.semiMajor4, &record.inverseFlattening5, &record.geographic6,
         &record.code7, &record.zone8, &record.units9, &record.unitFactor10, &record.datum11, &record.primeMeridian12,
         record.datumName13, &record.count14, record.parameters15, record.method16, &record.reserved[0],
         &record.reserved[1], &record.reserved[2], &record.reserved[3], &record.userDefined21, &record.status,
         name.size(), PRJ_DatumLength, PRJ_MethodLength);
    return record;
}

struct UserParameters {
    double ellipsoid[2] = {0, 0};
    double shift[7] = {0, 0, 0, 0, 0, 0, 0};
    int32_t status = 0;
};

// The number is 1 or 2, the one ReadForComparison selected before it read that dataset's record,
// so both records must have been read before this is called. If the call is not installed, the
// zeros and status 0 remain.
UserParameters ReadUserParameters(int32_t number) {
    UserParameters out;
    out.status = 0;
    auto read = reinterpret_cast<PROJECT_UserParametersFn>(CALL_GetCall(PROJECT_Call(), 4));
    if (read) read(&number, out.ellipsoid, out.shift, &out.status);
    return out;
}

// Doubles agree when they compare equal; a NaN never agrees.
bool Agree(double a, double b) { return a == b; }

const char* KindWord(int32_t kind) {
    switch (kind) {
    case 1: return "COVERAGE";
    case 2: return "TIN";
    case 3: return "GRID";
    case 4: return "LATTICE";
    case 5: return "FILE";
    case 6: return "IMAGE";
    case 7: return "STACK";
    default: return "DATASET";
    }
}

// The texts are handed over one by one and fill %1% to %4% in that order, so the order of the
// meschr_ calls is part of the message. The longest kind word has 8 letters and fits the
// 10-character field.
void ReportMismatch(const Field& name1, int32_t kind1, const Field& name2, int32_t kind2) {
    char word1[10], word2[10];
    for_cpystr(word1, 10, KindWord(kind1), static_cast<int32_t>(std::strlen(KindWord(kind1))), 0);
    for_cpystr(word2, 10, KindWord(kind2), static_cast<int32_t>(std::strlen(KindWord(kind2))), 0);
    const int32_t zero = 0, minusOne = -1;
    meschr_(word1, &zero, 10);
    meschr_(name1.data(), &zero, name1.size());
    meschr_(word2, &zero, 10);
    meschr_(name2.data(), &zero, name2.size());
    static const char kText[] = "Projections for %1% %2% and %3% %4% do NOT match.";
    nonftl_(kText, &minusOne, static_cast<int32_t>(sizeof kText - 1));
}

// Reads one dataset's record under its number; false when it ends the comparison, with
// matched telling how.
bool ReadForComparison(const Field& name, int32_t kind, int32_t number, int32_t level, Record& record, bool& matched) {
    // Selected before the read, because ReadUserParameters later asks for the same dataset by this
    // number.
    prj_set_cmd1_(&number);
    record = ReadProjection(name, kind);
    if (record.status != 0) { matched = false; return false; }
    // At level 2 a dataset without a projection matches anything, at level 3 nothing. At other
    // levels the comparison goes on, and RecordsMatch then accepts two datasets that both lack a
    // projection only if their other values agree.
    if (record.code7 == PRJ_NoProjection && (level == 2 || level == 3)) {
        matched = level == 2;
        return false;
    }
    return true;
}

// Compares the values that define the projection. The members unitFactor3, geographic6, count14
// and method16 take no part, so datasets that differ only there still match.
bool RecordsMatch(const Record& a, const Record& b) {
    if (a.code7 != b.code7) return false;
    if (!Agree(a.semiMajor4, b.semiMajor4) || !Agree(a.inverseFlattening5, b.inverseFlattening5)) return false;
    if (a.zone8 != b.zone8 || a.userDefined21 != b.userDefined21) return false;
    // The two codes are equal at this point, so testing one record is enough. Only these two
    // values call for the ellipsoid and shift numbers, and a failed read of either set counts as a
    // mismatch.
    if (a.userDefined21 == -8888 || a.userDefined21 == -9999) {
        const UserParameters first = ReadUserParameters(1);
        if (first.status != 0) return false;
        const UserParameters second = ReadUserParameters(2);
        if (second.status != 0) return false;
        for (int index = 0; index < 2; ++index)
            if (!Agree(first.ellipsoid[index], second.ellipsoid[index])) return false;
        for (int index = 0; index < 7; ++index)
            if (!Agree(first.shift[index], second.shift[index])) return false;
    }
    // The factor matters only when both units codes are 7: factors 0.3048 and 0.3 then differ,
    // while under another shared code they are ignored. Unequal codes are rejected by the next
    // test. The prime meridian and the datum name below depend on datum codes 7 and 9 in the same
    // way.
    if (a.units9 == 7 && b.units9 == 7 && !Agree(a.unitFactor10, b.unitFactor10)) return false;
    if (a.units9 != b.units9 || a.datum11 != b.datum11) return false;
    if (a.datum11 == 7 && b.datum11 == 7 && !Agree(a.primeMeridian12, b.primeMeridian12)) return false;
    if (a.datum11 == 9 && b.datum11 == 9 &&
        !for_cpstr(a.datumName13, PRJ_DatumLength, b.datumName13, PRJ_DatumLength, 2))
        return false;
    // Goes through all slots and not just the first count14, which is why Record sets them to zero
    // before the read.
    for (int index = 0; index < PRJ_ParameterCount; ++index)
        if (!Agree(a.parameters15[index], b.parameters15[index])) return false;
    return true;
}

// Answers 0 for a match and -1 for a mismatch, which is also reported as a message. Equal names of
// the same kind, a blank second name and level 1 give 0 before any record is read.
int32_t CompareDatasets(const char* name1, int32_t length1, int32_t kind1, const char* name2, int32_t length2,
                        int32_t kind2) {
    // Fortran comparison ignores trailing blanks, so a reference name from a 4096-character field
    // equals the same name passed at its own length.
    if (kind1 == kind2 && for_cpstr(name1, length1, name2, length2, 2)) return 0;
    if (for_cpstr(name2, length2, " ", 1, 2)) return 0;
    int32_t level = 0;
    prj_get_cmplvl_(&level);
    if (level == 1) return 0;

    const Field field1(name1, length1), field2(name2, length2);
    Record first, second;
    bool matched = true;
    // The && stops at the first dataset that ends the comparison: its verdict is already in
    // matched, and the second dataset is not read.
    if (ReadForComparison(field1, kind1, 1, level, first, matched) &&
        ReadForComparison(field2, kind2, 2, level, second, matched))
        matched = RecordsMatch(first, second);
    if (matched) return 0;
    ReportMismatch(field1, kind1, field2, kind2);
    return -1;
}

// The reference is fetched into a field wide enough for any path, so that a long name is
// never cut into another one.
constexpr int32_t kReferenceField = 4096;

int32_t Length(const char* text) { return text ? static_cast<int32_t>(std::strlen(text)) : 0; }

}  // namespace

// The library's symbol form ("__" and an id), asked of the symbol table when its callback
// is installed.
bool dalk::IsEngineSymbolName(const char* name) {
    if (!name) return false;
    using NameFn = int32_t (*)(const char*);
    // When the symbol table's test is installed its answer is final; the spelling check below only
    // stands in for it. That check accepts "__12" but neither "__" nor "__1a".
    if (auto test = reinterpret_cast<NameFn>(CALL_GetCall(SYMTBL_Call(), 110))) return test(name) == 1;
    if (name[0] != '_' || name[1] != '_' || !name[2]) return false;
    for (const char* c = name + 2; *c; ++c)
        if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
    return true;
}

namespace {
bool IsSymbolName(const char* name) { return dalk::IsEngineSymbolName(name); }
}  // namespace

extern "C" {

int32_t PrjCompareDatasets(const char* name1, int32_t kind1, const char* name2, int32_t kind2) {
    return CompareDatasets(name1, Length(name1), kind1, name2, Length(name2), kind2);
}

// The result is that of the comparison alone; taking over a new reference afterwards does not
// change it.
int32_t PrjCompareWithReference(const char* name, int32_t kind) {
    const int32_t length = Length(name);
    std::string referenceName(kReferenceField, ' ');
    int32_t referenceKind = 0, referenceCode = PRJ_NoProjection;
    prj_get_cmp1_(referenceName.data(), &referenceKind, &referenceCode, kReferenceField);
    // A blank name means that no reference has been set. The dataset then becomes its own
    // reference, so the comparison finds equal names and kinds and answers 0.
    if (for_cpstr(referenceName.data(), kReferenceField, " ", 1, 2)) {
        const Field field(name, length);
        referenceName = field.text;
        referenceKind = kind;
        referenceCode = PRJ_NoProjection;
    }
    const int32_t result = CompareDatasets(referenceName.data(), static_cast<int32_t>(referenceName.size()),
                                           referenceKind, name, length, kind);
    if (referenceCode != PRJ_NoProjection) return result;
    // A reference without a projection gives way to the first dataset that has one; the
    // dataset number selected last stays in force.
    const Field field(name, length);
    const Record record = ReadProjection(field, kind);
    if (record.status == 0 && record.code7 != PRJ_NoProjection) {
        referenceName = field.text;
        referenceKind = kind;
        referenceCode = record.code7;
    }
    // Stored even if the dataset has no projection. The code then stays PRJ_NoProjection, so a
    // later dataset that has one can still take the reference's place.
    prj_set_cmp1_(referenceName.data(), &referenceKind, &referenceCode, static_cast<int32_t>(referenceName.size()));
    return result;
}

// Answers -1 when no reference is set, the status of the path lookup when the reference's path
// cannot be found, and otherwise 0 for an identical path or the status of the copy.
int32_t PrjCopyReferenceTo(const char* name, int32_t kind) {
    int32_t result = -1;
    std::string reference(kReferenceField, ' ');
    int32_t referenceKind = 0, referenceCode = PRJ_NoProjection;
    prj_get_cmp1_(reference.data(), &referenceKind, &referenceCode, kReferenceField);
    if (for_cpstr(reference.data(), kReferenceField, " ", 1, 2)) return result;
    char referencePath[kReferenceField], path[kReferenceField];
    prjpth_(reference.data(), referencePath, &referenceKind, &result, kReferenceField, kReferenceField);
    // Without the reference's path there is nothing to copy from; two blank paths would
    // compare equal and pass for a copy.
    if (result != 0) return result;
    const Field field(name, Length(name));
    prjpth_(field.data(), path, &kind, &result, field.size(), kReferenceField);
    int32_t different = 0;
    chrcmp_(referencePath, path, &different, kReferenceField, kReferenceField);
    // Both names lead to the same path, so the dataset already is the reference and nothing has to
    // be copied.
    if (!different) return 0;
    prjcpy_(reference.data(), &referenceKind, field.data(), &kind, &result, kReferenceField, field.size());
    return result;
}

// Blanks only the name, because that is what the other functions test for a missing reference.
// Kind and code are written back as they were; the next PrjCompareWithReference replaces them when
// it finds the blank name.
int32_t PrjResetReference() {
    char reference[PRJ_NameLength];
    int32_t kind = 0, code = PRJ_NoProjection;
    prj_get_cmp1_(reference, &kind, &code, PRJ_NameLength);
    for_cpystr(reference, PRJ_NameLength, " ", 1, 0);
    prj_set_cmp1_(reference, &kind, &code, PRJ_NameLength);
    return 0;
}

// One symbol name among the two is enough to count as a match, with no message.
int32_t GRIDENG_Callback49(const char* name1, int32_t kind1, const char* name2, int32_t kind2) {
    if (IsSymbolName(name2) || IsSymbolName(name1)) return 0;
    return PrjCompareDatasets(name1, kind1, name2, kind2);
}

int32_t GRIDENG_Callback50(const char* name1, int32_t kind1, const char* name2, int32_t kind2) {
    if (IsSymbolName(name2) || IsSymbolName(name1)) return 0;
    return prjcpyC(name1, kind1, name2, kind2);
}

int32_t GRIDENG_Callback51() { return PrjResetReference(); }

// A symbol name returns before the reference is read or stored, so it never becomes the reference
// through this entry.
int32_t GRIDENG_Callback52(const char* name, int32_t kind) {
    if (IsSymbolName(name)) return 0;
    return PrjCompareWithReference(name, kind);
}

// A symbol name gives 0 even when no reference is set, where any other name would give -1.
int32_t GRIDENG_Callback53(const char* name, int32_t kind) {
    if (IsSymbolName(name)) return 0;
    return PrjCopyReferenceTo(name, kind);
}

}  // extern "C"
