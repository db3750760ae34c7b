// Test fixtures: a host table or feature class from a short literal. The first line names
// the fields as NAME:TYPE (short, int, int64, float, double, text or text(N), date); each
// further line is one row, values separated by ",", "null" for a null value, dates as
// yyyy-mm-dd. A feature class row starts with the shape as WKT, then ";", then the values.
// Rows are written through OGR directly, not through the host's insert path, so a test of
// the host reads them back by an independent route.
//
//   auto t = dalk::test::MakeTable("VALUE:int, NAME:text(8)\n1, a\n2, null");
//   auto fc = dalk::test::MakeFeatureClass(dalkGeometryPolygon,
//                                          "ZONE:int\nPOLYGON((0 0,2 0,2 2,0 2,0 0)); 7");
#pragma once

#include "platform/host/table/table_host.h"

#include <string>

namespace dalk::test {

// A new, uniquely named in-memory store.
ComPtr<IWorkspace> NewMemoryStore();

// In `workspace` (null: a new memory store), under `name`. Null (and a test failure) when
// the literal does not parse or the store refuses it.
ComPtr<ITable> MakeTable(const std::string& literal, IWorkspace* workspace = nullptr,
                         const std::string& name = "t");
ComPtr<IFeatureClass> MakeFeatureClass(LONG shapeType, const std::string& literal,
                                       IWorkspace* workspace = nullptr, const std::string& name = "fc",
                                       ISpatialReference* sr = nullptr);

// A fresh empty folder under the test temporary directory (removed at exit).
std::string NewTempFolder();

}  // namespace dalk::test
