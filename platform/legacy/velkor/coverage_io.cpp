/*
 * Answers each coverage call with failure after logging it as one line of text. An entry point
 * turns its arguments into strings with Text, Padded, Number or to_string, joins them with commas
 * and hands the line to Record, which passes it to the legacy call log. Failure then goes back as
 * a return value of -1 or as -1 written through the id, count or status pointer; the close
 * routines just log. No state is kept between calls, so they may come in any order and with any
 * id.
 */
#include "platform/legacy/velkor/coverage_io.h"

#include "platform/legacy/legacy_log.h"

#include <string>

namespace {

// A null pointer has to be caught here, because building a std::string from null is undefined. It
// shows in the log as "(null)", which keeps it apart from an empty name.
std::string Text(const char* text) { return text ? text : "(null)"; }
// The length bounds the copy, so the text needs no terminator, and padding blanks stay in the log.
// Null, zero or negative length gives an empty string; the sign test must come before the cast,
// which would turn -1 into a huge size.
std::string Padded(const char* text, int32_t length) {
    return text && length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}
// Reads the value at the moment of logging, which is why the entry points build their text before
// they write any -1.
std::string Number(const int32_t* value) { return value ? std::to_string(*value) : "(null)"; }

// The call inside must stay qualified: a plain Record(call) would find this function and recurse.
// The try covers the log call alone, since the caller has built the text by then.
void Record(const std::string& call) {
    try {
        dalk::legacy::Record(call);
    } catch (...) {
        // the record is for tests only
    }
}

// Folds over the parts from left to right. The comma depends on whether text has been gathered so
// far, not on the position of the part: "a", "1", "2" gives "a,1,2", while an empty first part
// leaves no leading comma.
template <class... T>
std::string Join(const T&... parts) {
    std::string text;
    ((text += (text.empty() ? "" : ","), text += parts), ...);
    return text;
}
using std::to_string;

}  // namespace

namespace dalk::velkor {

// With name "a" and a null item the log line reads "pntopn(a,(null))".
int32_t pntopn(const char* name, const char* item) {
    Record("pntopn(" + Join(Text(name), Text(item)) + ")");
    return -1;
}
void pntcls(int32_t id, int32_t a2, int32_t a3, int32_t a4) {
    Record("pntcls(" + Join(to_string(id), to_string(a2), to_string(a3), to_string(a4)) + ")");
}
// The three output pointers are unnamed because they are not touched; after -1 the caller's
// variables hold what they held before.
int32_t pntread(int32_t id, double*, double*, double*) {
    Record("pntread(" + to_string(id) + ")");
    return -1;
}
int32_t pntrec(int32_t id, int32_t a2, int32_t a3, int32_t a4) {
    Record("pntrec(" + Join(to_string(id), to_string(a2), to_string(a3), to_string(a4)) + ")");
    return -1;
}
int32_t linopn(const char* name, const char* item) {
    Record("linopn(" + Join(Text(name), Text(item)) + ")");
    return -1;
}
void lincls(int32_t id, int32_t a2, int32_t a3, int32_t a4) {
    Record("lincls(" + Join(to_string(id), to_string(a2), to_string(a3), to_string(a4)) + ")");
}
int32_t linrec(int32_t id, int32_t a2, int32_t a3, int32_t a4) {
    Record("linrec(" + Join(to_string(id), to_string(a2), to_string(a3), to_string(a4)) + ")");
    return -1;
}
int32_t linread(int32_t id, double*, double*) {
    Record("linread(" + to_string(id) + ")");
    return -1;
}
// Neither the counts nor the array pointers are set, so a caller must not follow them after -1.
int32_t linreadmulti(int32_t id, int32_t*, int32_t**, double**, double**, int32_t*) {
    Record("linreadmulti(" + to_string(id) + ")");
    return -1;
}

// Both outputs are optional. A caller that passes them sees the failure in the id as well as in
// the status.
void vpalopn_(int32_t* id, const char* name, int32_t* a3, int32_t* a4, int32_t* status, int32_t nameLength) {
    Record("vpalopn_(" + Join(Padded(name, nameLength), Number(a3), Number(a4), to_string(nameLength)) + ")");
    if (id) *id = -1;
    if (status) *status = -1;
}
// The count is logged as it came in and left unchanged; the status alone carries the failure.
void vtolget_(const char* name, int32_t* count, const int32_t*, int32_t*, double*, int32_t* status,
              int32_t nameLength) {
    Record("vtolget_(" + Join(Padded(name, nameLength), Number(count), to_string(nameLength)) + ")");
    if (status) *status = -1;
}
void vbndget_(const char* name, double*, int32_t* status, int32_t nameLength) {
    Record("vbndget_(" + Join(Padded(name, nameLength), to_string(nameLength)) + ")");
    if (status) *status = -1;
}
// Each text goes with its own length, name with nameLength and item with itemLength. Mixing them
// up would cut one text short or read past the end of the other.
void vgetopn_(int32_t* id, const char* name, int32_t* a3, const char* item, int32_t a5, int32_t a6, int32_t* status,
              int32_t nameLength, int32_t itemLength, int32_t a10, int32_t a11) {
    Record("vgetopn_(" + Join(Padded(name, nameLength), Number(a3), Padded(item, itemLength), to_string(a5),
                              to_string(a6), to_string(nameLength), to_string(itemLength), to_string(a10),
                              to_string(a11)) +
           ")");
    if (id) *id = -1;
    if (status) *status = -1;
}
// For the name "roads   " with length 8 and a3 pointing at 2, the log line is "vgetopn2_(roads
// ,2,8)", with the blanks kept.
void vgetopn2_(int32_t* id, const char* name, int32_t* a3, int32_t* status, int32_t nameLength) {
    Record("vgetopn2_(" + Join(Padded(name, nameLength), Number(a3), to_string(nameLength)) + ")");
    if (id) *id = -1;
    if (status) *status = -1;
}
void varcopn(int32_t* id, const char* name, int32_t a3, int32_t a4, int32_t* status) {
    Record("varcopn(" + Join(Text(name), to_string(a3), to_string(a4)) + ")");
    if (id) *id = -1;
    if (status) *status = -1;
}
void vlabopn(int32_t* id, const char* name, int32_t a3, int32_t a4, int32_t* status) {
    Record("vlabopn(" + Join(Text(name), to_string(a3), to_string(a4)) + ")");
    if (id) *id = -1;
    if (status) *status = -1;
}
// The failure goes into the count, as there is no status argument; -1 cannot be taken for a count
// of zero.
void vpalrec_(int32_t* id, int32_t* count, int32_t a3, int32_t a4) {
    Record("vpalrec_(" + Join(Number(id), to_string(a3), to_string(a4)) + ")");
    if (count) *count = -1;
}
void varccls_(int32_t* id, int32_t a2, int32_t a3, int32_t a4) {
    Record("varccls_(" + Join(Number(id), to_string(a2), to_string(a3), to_string(a4)) + ")");
}
void vpalcls_(int32_t* id, int32_t a2, int32_t a3, int32_t a4) {
    Record("vpalcls_(" + Join(Number(id), to_string(a2), to_string(a3), to_string(a4)) + ")");
}
void vlabcls(int32_t id, int32_t a2, int32_t a3, int32_t a4) {
    Record("vlabcls(" + Join(to_string(id), to_string(a2), to_string(a3), to_string(a4)) + ")");
}
void vgetcls_(int32_t* id, int32_t a2, int32_t a3, int32_t a4) {
    Record("vgetcls_(" + Join(Number(id), to_string(a2), to_string(a3), to_string(a4)) + ")");
}
void vlabrec(int32_t id, int32_t* count, int32_t a3, int32_t a4) {
    Record("vlabrec(" + Join(to_string(id), to_string(a3), to_string(a4)) + ")");
    if (count) *count = -1;
}
void varcrec(int32_t id, int32_t* count, int32_t a3, int32_t a4) {
    Record("varcrec(" + Join(to_string(id), to_string(a3), to_string(a4)) + ")");
    if (count) *count = -1;
}

}  // namespace dalk::velkor
