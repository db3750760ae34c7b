// Test fixtures: dBASE tables written and read through OGR directly, as an independent
// route to the tables the INFO and VAT routines write.
#pragma once

#include <ogr_core.h>

#include <string>
#include <utility>
#include <vector>

namespace dalk::test {

struct Dbf {
    std::vector<std::pair<std::string, OGRFieldType>> fields;   // texts are 8 wide
    std::vector<std::vector<std::string>> rows;                 // "" is null
};

// Writes the table (a test failure when OGR refuses); reads one back (empty when none).
void WriteDbf(const std::string& file, const Dbf& table);
Dbf ReadDbf(const std::string& file);
std::vector<std::string> FieldNames(const Dbf& table);

}  // namespace dalk::test
