/*
 * Builds a multidimensional test file through GDAL and keeps the cells it wrote in memory, so
 * tests can compare what they read back. MakeMdFile computes the cells first, picks a driver by
 * extension, then creates the dimensions, their coordinate arrays and the tas variable. The order
 * in which dimensions are collected is the storage order of the cells, and NorthUp's index
 * arithmetic relies on it. When a driver, dataset or variable cannot be had, the test is marked
 * failed and the computed cells are still returned.
 */
#include "tests/support/md_files.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <filesystem>

namespace dalk::test {
namespace {

// Gives the extension in lower case without its dot: "a.NC" gives "nc", and a path without an
// extension gives an empty string.
std::string Extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    // tolower is undefined for negative values, hence the cast through unsigned char.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace

GDALDriver* MultidimensionalCreator(const std::string& path) {
    GDALAllRegister();
    const std::string ext = Extension(path);
    auto* manager = GetGDALDriverManager();
    for (int i = 0; i < manager->GetDriverCount(); ++i) {
        GDALDriver* driver = manager->GetDriver(i);
        if (!driver->GetMetadataItem(GDAL_DCAP_CREATE_MULTIDIMENSIONAL)) continue;
        const char* exts = driver->GetMetadataItem(GDAL_DMD_EXTENSIONS);
        // A driver may list no extensions; the empty string then gives an empty list and only the
        // name comparison can match. Both comparisons ignore case, and the first registered match
        // wins.
        const CPLStringList listed(CSLTokenizeString(exts ? exts : ""));
        if (listed.FindString(ext.c_str()) >= 0 || EQUAL(driver->GetDescription(), ext.c_str())) return driver;
    }
    return nullptr;
}

namespace {

// Makes a one-dimensional double array named after its dimension, which is how netCDF ties
// coordinates to a dimension. Returns null when the array, its values or its units cannot be
// written.
std::shared_ptr<GDALMDArray> Coordinates(GDALGroup& group, const std::shared_ptr<GDALDimension>& dim,
                                         const std::vector<double>& values, const char* units) {
    auto array = group.CreateMDArray(dim->GetName(), {dim}, GDALExtendedDataType::Create(GDT_Float64));
    if (!array) return nullptr;
    const GUInt64 start[1] = {0};
    const size_t count[1] = {values.size()};
    if (!array->Write(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), values.data()))
        return nullptr;
    if (units) {
        auto attribute = array->CreateAttribute("units", {}, GDALExtendedDataType::CreateString());
        if (!attribute || !attribute->Write(units)) return nullptr;
    }
    // Keeps a refusal by the driver out of the test output; the pop must follow directly so that
    // later errors are reported again.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    dim->SetIndexingVariable(array);  // drivers that tie them by name refuse: fine
    CPLPopErrorHandler();
    return array;
}

}  // namespace

std::string MdFile::Variable() const {
    return (Extension(shape.path) == "zarr" ? "ZARR:\"" : "NETCDF:\"") + shape.path + "\":tas";
}

std::vector<float> MdFile::NorthUp(int slice) const {
    const size_t plane = size_t(shape.rows) * size_t(shape.columns);
    std::vector<float> out(plane);
    for (int r = 0; r < shape.rows; ++r) {
        // With 20 rows stored south-up, output row 0 comes from stored row 19. For slice 1 of 30
        // columns the copy then starts at 1 * 600 + 19 * 30 = 1170.
        const int stored = shape.southUp ? shape.rows - 1 - r : r;
        std::copy_n(cells.begin() + std::ptrdiff_t(size_t(slice) * plane + size_t(stored) * size_t(shape.columns)),
                    shape.columns, out.begin() + std::ptrdiff_t(size_t(r) * size_t(shape.columns)));
    }
    return out;
}

MdFile MakeMdFile(const MdFileShape& shape) {
    MdFile file{shape, {}};
    // No depth dimension still means one slice per time: 3 times give 3 slices, while 3 times with
    // 2 depths give 6.
    const int slices = shape.times * std::max(shape.depths, 1);
    const size_t plane = size_t(shape.rows) * size_t(shape.columns);
    file.cells.resize(size_t(slices) * plane);
    for (size_t i = 0; i < file.cells.size(); ++i) {
        // Values that differ per slice and per cell, a few NoData cells in each slice.
        const size_t slice = i / plane, k = i % plane;
        // In slice 0, cell 17 is NoData because 119 % 29 is 3, and cell 1 holds 31 - 20 = 11.
        // Other values are whole numbers from -20 to 76, which a float holds exactly.
        file.cells[i] = (k * 7 + slice * 13) % 29 == 3 ? shape.noData : float(int((k * 31 + slice * 17) % 97) - 20);
    }
    GDALDriver* driver = MultidimensionalCreator(shape.path);
    if (!driver) {
        ADD_FAILURE() << "no driver creates " << shape.path;
        return file;
    }
    // Declared before the group, dimensions and arrays, so those are released first on return and
    // the dataset closes last.
    std::unique_ptr<GDALDataset> ds(driver->CreateMultiDimensional(shape.path.c_str(), nullptr, nullptr));
    if (!ds) {
        ADD_FAILURE() << "cannot create " << shape.path << ": " << CPLGetLastErrorMsg();
        return file;
    }
    auto root = ds->GetRootGroup();
    std::vector<std::shared_ptr<GDALDimension>> dims;
    auto time = root->CreateDimension("time", "TEMPORAL", "", GUInt64(shape.times));
    // timeValues must hold at least as many entries as times, because the range is copied without
    // a check.
    std::vector<double> times(shape.timeValues.begin(), shape.timeValues.begin() + shape.times);
    auto timeValues = Coordinates(*root, time, times, "days since 2000-01-01");
    if (timeValues && !shape.calendar.empty()) {
        auto calendar = timeValues->CreateAttribute("calendar", {}, GDALExtendedDataType::CreateString());
        if (calendar) calendar->Write(shape.calendar.c_str());
    }
    dims.push_back(time);
    if (shape.depths > 0) {
        auto depth = root->CreateDimension("depth", "VERTICAL", "", GUInt64(shape.depths));
        std::vector<double> depths;
        for (int d = 0; d < shape.depths; ++d) depths.push_back(5.0 + 10.0 * d);
        Coordinates(*root, depth, depths, "m");
        dims.push_back(depth);
    }
    const char* yName = shape.geographic ? "lat" : "y";
    const char* xName = shape.geographic ? "lon" : "x";
    auto y = root->CreateDimension(yName, "HORIZONTAL_Y", "", GUInt64(shape.rows));
    auto x = root->CreateDimension(xName, "HORIZONTAL_X", "", GUInt64(shape.columns));
    std::vector<double> ys, xs;
    // Cell centres run from the top down: with the default shape, 3999985 for row 0 to 3999415 for
    // row 19. The reversal for southUp affects only these coordinates, since the cells are already
    // in file order.
    for (int r = 0; r < shape.rows; ++r) ys.push_back(shape.top - shape.cell * (r + 0.5));
    if (shape.southUp) std::reverse(ys.begin(), ys.end());
    for (int c = 0; c < shape.columns; ++c) xs.push_back(shape.left + shape.cell * (c + 0.5));
    Coordinates(*root, y, ys, shape.geographic ? "degrees_north" : "m");
    Coordinates(*root, x, xs, shape.geographic ? "degrees_east" : "m");
    dims.push_back(y);
    dims.push_back(x);
    auto tas = root->CreateMDArray("tas", dims, GDALExtendedDataType::Create(GDT_Float32));
    if (!tas) {
        ADD_FAILURE() << "cannot create the variable of " << shape.path;
        return file;
    }
    const double noData = shape.noData;
    tas->SetNoDataValue(noData);
    OGRSpatialReference srs;
    srs.importFromEPSG(shape.geographic ? 4326 : 32633);
    // Keeps x or longitude first; EPSG:4326 itself puts latitude first.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    tas->SetSpatialRef(&srs);
    std::vector<GUInt64> start(dims.size(), 0);
    std::vector<size_t> count;
    for (const auto& dim : dims) count.push_back(size_t(dim->GetSize()));
    if (!tas->Write(start.data(), count.data(), nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float32),
                    file.cells.data()))
        ADD_FAILURE() << "cannot write " << shape.path << ": " << CPLGetLastErrorMsg();
    return file;
}

}  // namespace dalk::test
