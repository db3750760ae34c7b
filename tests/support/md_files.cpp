#include "tests/support/md_files.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <filesystem>

namespace dalk::test {
namespace {

std::string Extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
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
        const CPLStringList listed(CSLTokenizeString(exts ? exts : ""));
        if (listed.FindString(ext.c_str()) >= 0 || EQUAL(driver->GetDescription(), ext.c_str())) return driver;
    }
    return nullptr;
}

namespace {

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
    CPLPushErrorHandler(CPLQuietErrorHandler);
    dim->SetIndexingVariable(array);  // drivers that tie them by name refuse: fine
    CPLPopErrorHandler();
    return array;
}

}  // namespace

std::string MdFile::Variable() const {
    return (Extension(spec.path) == "zarr" ? "ZARR:\"" : "NETCDF:\"") + spec.path + "\":tas";
}

std::vector<float> MdFile::NorthUp(int slice) const {
    const size_t plane = size_t(spec.rows) * size_t(spec.columns);
    std::vector<float> out(plane);
    for (int r = 0; r < spec.rows; ++r) {
        const int stored = spec.southUp ? spec.rows - 1 - r : r;
        std::copy_n(cells.begin() + std::ptrdiff_t(size_t(slice) * plane + size_t(stored) * size_t(spec.columns)),
                    spec.columns, out.begin() + std::ptrdiff_t(size_t(r) * size_t(spec.columns)));
    }
    return out;
}

MdFile MakeMdFile(const MdFileSpec& spec) {
    MdFile file{spec, {}};
    const int slices = spec.times * std::max(spec.depths, 1);
    const size_t plane = size_t(spec.rows) * size_t(spec.columns);
    file.cells.resize(size_t(slices) * plane);
    for (size_t i = 0; i < file.cells.size(); ++i) {
        // Values that differ per slice and per cell, a few NoData cells in each slice.
        const size_t slice = i / plane, k = i % plane;
        file.cells[i] = (k * 7 + slice * 13) % 29 == 3 ? spec.noData : float(int((k * 31 + slice * 17) % 97) - 20);
    }
    GDALDriver* driver = MultidimensionalCreator(spec.path);
    if (!driver) {
        ADD_FAILURE() << "no driver creates " << spec.path;
        return file;
    }
    std::unique_ptr<GDALDataset> ds(driver->CreateMultiDimensional(spec.path.c_str(), nullptr, nullptr));
    if (!ds) {
        ADD_FAILURE() << "cannot create " << spec.path << ": " << CPLGetLastErrorMsg();
        return file;
    }
    auto root = ds->GetRootGroup();
    std::vector<std::shared_ptr<GDALDimension>> dims;
    auto time = root->CreateDimension("time", "TEMPORAL", "", GUInt64(spec.times));
    std::vector<double> times(spec.timeValues.begin(), spec.timeValues.begin() + spec.times);
    auto timeValues = Coordinates(*root, time, times, "days since 2000-01-01");
    if (timeValues && !spec.calendar.empty()) {
        auto calendar = timeValues->CreateAttribute("calendar", {}, GDALExtendedDataType::CreateString());
        if (calendar) calendar->Write(spec.calendar.c_str());
    }
    dims.push_back(time);
    if (spec.depths > 0) {
        auto depth = root->CreateDimension("depth", "VERTICAL", "", GUInt64(spec.depths));
        std::vector<double> depths;
        for (int d = 0; d < spec.depths; ++d) depths.push_back(5.0 + 10.0 * d);
        Coordinates(*root, depth, depths, "m");
        dims.push_back(depth);
    }
    const char* yName = spec.geographic ? "lat" : "y";
    const char* xName = spec.geographic ? "lon" : "x";
    auto y = root->CreateDimension(yName, "HORIZONTAL_Y", "", GUInt64(spec.rows));
    auto x = root->CreateDimension(xName, "HORIZONTAL_X", "", GUInt64(spec.columns));
    std::vector<double> ys, xs;
    for (int r = 0; r < spec.rows; ++r) ys.push_back(spec.top - spec.cell * (r + 0.5));
    if (spec.southUp) std::reverse(ys.begin(), ys.end());
    for (int c = 0; c < spec.columns; ++c) xs.push_back(spec.left + spec.cell * (c + 0.5));
    Coordinates(*root, y, ys, spec.geographic ? "degrees_north" : "m");
    Coordinates(*root, x, xs, spec.geographic ? "degrees_east" : "m");
    dims.push_back(y);
    dims.push_back(x);
    auto tas = root->CreateMDArray("tas", dims, GDALExtendedDataType::Create(GDT_Float32));
    if (!tas) {
        ADD_FAILURE() << "cannot create the variable of " << spec.path;
        return file;
    }
    const double noData = spec.noData;
    tas->SetNoDataValue(noData);
    OGRSpatialReference srs;
    srs.importFromEPSG(spec.geographic ? 4326 : 32633);
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    tas->SetSpatialRef(&srs);
    std::vector<GUInt64> start(dims.size(), 0);
    std::vector<size_t> count;
    for (const auto& dim : dims) count.push_back(size_t(dim->GetSize()));
    if (!tas->Write(start.data(), count.data(), nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float32),
                    file.cells.data()))
        ADD_FAILURE() << "cannot write " << spec.path << ": " << CPLGetLastErrorMsg();
    return file;
}

}  // namespace dalk::test
