/*
 * Turns a text literal into a table or feature class for tests. The first line lists fields as
 * name:type, and each later line that is not blank becomes a row, with a WKT shape and a semicolon
 * in front for feature classes. MakeTable and MakeFeatureClass hand Build a callback that creates
 * the object in the store and returns its OGR layer, and Build writes the rows straight into that
 * layer. Reported errors mark the test failed and return null. NewTempFolder is separate and hands
 * out folders that are removed when the process exits.
 */
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <sstream>
#include <vector>

namespace dalk::test {
namespace {

namespace fs = std::filesystem;
using host::table::OgrLayerOf;

// Carriage returns count as blanks, so literals with CRLF line ends parse the same; text of blanks
// only gives an empty string.
std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(Trim(part));
    // getline yields nothing after a final separator, so the empty last part is added here: "1,2,"
    // gives "1", "2" and "". Empty text gives no parts at all.
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

struct Column {
    std::wstring name;
    LONG type = dalkFieldTypeInteger;
    LONG length = 0;
};

// Fails on an item without a colon or with an unknown type, perhaps after some columns were
// already added. Names are widened byte by byte, which suits ASCII only.
bool ParseHeader(const std::string& line, std::vector<Column>& columns) {
    for (const std::string& item : Split(line, ',')) {
        size_t colon = item.find(':');
        if (colon == std::string::npos) return false;
        Column column;
        column.name = std::wstring(item.begin(), item.begin() + static_cast<std::ptrdiff_t>(colon));
        std::string type = Trim(item.substr(colon + 1));
        if (type.rfind("text", 0) == 0) {
            column.type = dalkFieldTypeString;
            // Skips "text" and one following character, and stoi stops at the first non-digit:
            // "text(20)" gives 20. Plain "text" leaves the length at 0.
            if (type.size() > 4) column.length = std::stoi(type.substr(5));
        } else if (type == "short") column.type = dalkFieldTypeSmallInteger;
        else if (type == "int") column.type = dalkFieldTypeInteger;
        else if (type == "int64") column.type = dalkFieldTypeBigInteger;
        else if (type == "float") column.type = dalkFieldTypeSingle;
        else if (type == "double") column.type = dalkFieldTypeDouble;
        else if (type == "date") column.type = dalkFieldTypeDate;
        else return false;
        columns.push_back(column);
    }
    return true;
}

// Writes one value with OGR's own setters.
bool SetOgrValue(OGRFeature& feature, int index, const Column& column, const std::string& text) {
    // Applies to text columns as well, so the word null cannot be stored as a string.
    if (text == "null") { feature.SetFieldNull(index); return true; }
    switch (column.type) {
    case dalkFieldTypeSmallInteger:
    case dalkFieldTypeInteger:
    case dalkFieldTypeBigInteger: {
        long long value = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be consumed: "12x" and an empty value are both rejected. The number
        // is not checked against the width of a short or int column.
        if (ec != std::errc() || p != text.data() + text.size()) return false;
        feature.SetField(index, static_cast<GIntBig>(value));
        return true;
    }
    case dalkFieldTypeSingle:
    case dalkFieldTypeDouble: {
        double value = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || p != text.data() + text.size()) return false;
        feature.SetField(index, value);
        return true;
    }
    case dalkFieldTypeDate: {
        // Year, month and day in that order, as in 2020-01-31.
        auto parts = Split(text, '-');
        if (parts.size() != 3) return false;
        feature.SetField(index, std::stoi(parts[0]), std::stoi(parts[1]), std::stoi(parts[2]));
        return true;
    }
    default: feature.SetField(index, text.c_str()); return true;
    }
}

// Creates the store object through make, which gets the fields and returns the layer or null, then
// adds the rows. A failure partway leaves the object and its earlier rows in the store, since
// nothing here removes them.
template <class Make>
OGRLayer* Build(const std::string& literal, bool withShapes, Make make) {
    std::vector<std::string> lines = Split(literal, '\n');
    if (lines.empty()) { ADD_FAILURE() << "empty table literal"; return nullptr; }
    std::vector<Column> columns;
    // A blank first line means no fields, which allows feature classes that hold shapes only.
    if (!Trim(lines[0]).empty() && !ParseHeader(lines[0], columns)) {
        ADD_FAILURE() << "bad header: " << lines[0];
        return nullptr;
    }
    ComPtr<IFieldsEdit> fields = host::table::CreateFields();
    for (const Column& column : columns) fields->AddField(host::table::CreateField(column.name, column.type, column.length).As<IField>().Get());
    OGRLayer* layer = make(fields.Get());
    if (!layer) { ADD_FAILURE() << "the store refused the table"; return nullptr; }
    // The index counts blank lines too, so a row number in a failure message is the line's
    // position in the literal, with the header as 0.
    for (size_t lineIndex = 1; lineIndex < lines.size(); ++lineIndex) {
        std::string line = lines[lineIndex];
        if (Trim(line).empty()) continue;
        std::unique_ptr<OGRFeature> feature(OGRFeature::CreateFeature(layer->GetLayerDefn()));
        if (withShapes) {
            // WKT contains commas itself, so the shape is cut off before the values are split:
            // "LINESTRING (0 0, 1 1); 5, a" leaves " 5, a". Without a semicolon the whole line is
            // the shape.
            size_t semicolon = line.find(';');
            std::string wkt = Trim(line.substr(0, semicolon));
            line = semicolon == std::string::npos ? std::string() : line.substr(semicolon + 1);
            OGRGeometry* geometry = nullptr;
            if (OGRGeometryFactory::createFromWkt(wkt.c_str(), nullptr, &geometry) != OGRERR_NONE) {
                ADD_FAILURE() << "bad WKT: " << wkt;
                return nullptr;
            }
            // The feature takes ownership of the geometry, so it is not freed here.
            feature->SetGeometryDirectly(geometry);
        }
        std::vector<std::string> values = columns.empty() ? std::vector<std::string>() : Split(line, ',');
        // Empty text splits into no values, so a shape followed by nothing fails even for a single
        // text field.
        if (values.size() != columns.size()) {
            ADD_FAILURE() << "row " << lineIndex << " has " << values.size() << " values for " << columns.size() << " fields";
            return nullptr;
        }
        // Values are matched by position, so the layer must keep its fields in header order.
        for (size_t i = 0; i < values.size(); ++i) {
            if (!SetOgrValue(*feature, static_cast<int>(i), columns[i], values[i])) {
                ADD_FAILURE() << "bad value '" << values[i] << "' in row " << lineIndex;
                return nullptr;
            }
        }
        if (layer->CreateFeature(feature.get()) != OGRERR_NONE) {
            ADD_FAILURE() << "OGR refused row " << lineIndex;
            return nullptr;
        }
    }
    layer->SyncToDisk();
    return layer;
}

// Uses the given workspace or opens a fresh memory store. The holder belongs to the caller and
// keeps that workspace referenced while the table is built.
ComPtr<IFeatureWorkspace> FeatureSide(IWorkspace* workspace, ComPtr<IWorkspace>& holder) {
    holder = workspace ? ComPtr<IWorkspace>(workspace) : NewMemoryStore();
    ComPtr<IFeatureWorkspace> features;
    host::table::FeatureWorkspaceOf(holder.Get(), &features);
    return features;
}

// Widens byte by byte, so names should be ASCII. The caller frees the result with SysFreeString.
BSTR Bstr(const std::string& text) {
    std::wstring wide(text.begin(), text.end());
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

}  // namespace

ComPtr<IWorkspace> NewMemoryStore() {
    // Numbers the stores so that each call asks for a new name; the atomic keeps names distinct
    // across threads.
    static std::atomic<int> s_counter{0};
    ComPtr<IWorkspace> ws;
    host::table::OpenMemoryWorkspace("test_store_" + std::to_string(++s_counter), &ws);
    return ws;
}

ComPtr<ITable> MakeTable(const std::string& literal, IWorkspace* workspace, const std::string& name) {
    ComPtr<IWorkspace> holder;
    ComPtr<IFeatureWorkspace> features = FeatureSide(workspace, holder);
    if (!features) { ADD_FAILURE() << "no feature workspace"; return nullptr; }
    ComPtr<ITable> table;
    // The callback fills table by reference, and Build returns null if any later row fails, so a
    // half-filled table is never returned.
    OGRLayer* layer = Build(literal, false, [&](IFields* fields) -> OGRLayer* {
        BSTR text = Bstr(name);
        HRESULT hr = features->CreateTable(text, fields, nullptr, nullptr, nullptr, &table);
        SysFreeString(text);
        return SUCCEEDED(hr) ? OgrLayerOf(table.Get()) : nullptr;
    });
    return layer ? table : nullptr;
}

// Works like MakeTable, but each row starts with its WKT shape, and the shape type and spatial
// reference go to the store when the class is created.
ComPtr<IFeatureClass> MakeFeatureClass(LONG shapeType, const std::string& literal, IWorkspace* workspace,
                                       const std::string& name, ISpatialReference* sr) {
    ComPtr<IWorkspace> holder;
    ComPtr<IFeatureWorkspace> features = FeatureSide(workspace, holder);
    if (!features) { ADD_FAILURE() << "no feature workspace"; return nullptr; }
    ComPtr<IFeatureClass> featureClass;
    OGRLayer* layer = Build(literal, true, [&](IFields* fields) -> OGRLayer* {
        BSTR text = Bstr(name);
        HRESULT hr = features->CreateFeatureClass(text, fields, shapeType, sr, &featureClass);
        SysFreeString(text);
        return SUCCEEDED(hr) ? OgrLayerOf(featureClass.Get()) : nullptr;
    });
    return layer ? featureClass : nullptr;
}

std::string NewTempFolder() {
    static std::atomic<int> s_counter{0};
    // Runs once, on the first call. The process id keeps parallel test processes apart, and
    // clearing the folder first removes leftovers from an earlier process that had the same id.
    static const fs::path s_root = [] {
        fs::path root = fs::temp_directory_path() / ("dalk_tables_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        static struct Cleanup {
            fs::path path;
            // Runs at normal process exit. The error_code overload is used because an exception
            // leaving a destructor would end the program.
            ~Cleanup() { std::error_code ec; fs::remove_all(path, ec); }
        } s_cleanup{root};
        return root;
    }();
    fs::path folder = s_root / std::to_string(++s_counter);
    fs::create_directories(folder);
    return folder.string();
}

}  // namespace dalk::test
