// Small helpers shared by the composite, convert and localfn subcommands: the text of a
// failure (its HRESULT and the reason the library left as error information, GDAL's
// included), numbers in the "C" form, and opening the raster files they are given.
#pragma once

#include "examples/library.h"
#include "platform/com/errorinfo.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/object.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

namespace dalkhost {

inline std::string FailureText(HRESULT hr) {
    std::string text = ResultText(hr);
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, &info) == S_OK && info) {
        BSTR description = nullptr;
        if (SUCCEEDED(info->GetDescription(&description)) && description)
            text += ": " + dalk::host::detail::ToUtf8(dalk::host::detail::FromBstr(description));
        SysFreeString(description);
    }
    return text;
}

inline std::string NumberText(double v) {
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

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

inline bool OpenRasters(const char* command, const std::vector<std::string>& paths,
                        std::vector<ComPtr<IRasterDataset>>& datasets) {
    for (const std::string& path : paths) {
        ComPtr<IRasterDataset> dataset;
        if (HRESULT hr = dalk::host::OpenRasterDataset(path, &dataset); FAILED(hr)) {
            std::fprintf(stderr, "%s: cannot open %s (%s)\n", command, path.c_str(), FailureText(hr).c_str());
            return false;
        }
        datasets.push_back(dataset);
    }
    return true;
}

inline std::string EnvelopeText(IEnvelope* e) {
    if (!e) return "none";
    VARIANT_BOOL empty = VARIANT_FALSE;
    e->get_IsEmpty(&empty);
    if (empty) return "empty";
    double x0, y0, x1, y1;
    e->QueryCoords(&x0, &y0, &x1, &y1);
    return NumberText(x0) + " " + NumberText(y0) + " " + NumberText(x1) + " " + NumberText(y1);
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
