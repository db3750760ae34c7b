// Small helpers shared by the subcommands that take numbers and print frames (composite,
// convert, service, statshisto, mapalg): numbers read in the "C" form, comma-separated lists,
// and the text of an extent and of a spatial reference.
#pragma once

#include "examples/text.h"
#include "platform/host/host.h"
#include "platform/host/object.h"

#include <charconv>
#include <string>
#include <vector>

namespace dalkhost {

inline bool ParseNumber(const std::string& text, double& value) {
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

// Comma-separated numbers ("1,2.5,-3").
inline bool ParseNumbers(const std::string& text, std::vector<double>& values) {
    values.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        double v = 0;
        if (!ParseNumber(text.substr(start, end - start), v)) return false;
        values.push_back(v);
        start = end + 1;
    }
    return !values.empty();
}

inline std::string EnvelopeText(IEnvelope* e) {
    if (!e) return "none";
    VARIANT_BOOL empty = VARIANT_FALSE;
    e->get_IsEmpty(&empty);
    if (empty) return "empty";
    double x0, y0, x1, y1;
    e->QueryCoords(&x0, &y0, &x1, &y1);
    return cli::Number(x0) + " " + cli::Number(y0) + " " + cli::Number(x1) + " " + cli::Number(y1);
}

inline std::string SpatialReferenceText(ISpatialReference* sr) {
    if (!sr) return "none";
    BSTR name = nullptr;
    sr->get_Name(&name);
    std::string text = dalk::host::detail::ToUtf8(dalk::host::detail::FromBstr(name));
    SysFreeString(name);
    return text.empty() ? "unknown" : text;
}

}  // namespace dalkhost
