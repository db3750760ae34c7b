// Runs the example host as a child process, as a user runs it: arguments passed as they are
// (no shell), stdout and stderr captured apart, the exit code or the signal. Also small GDAL
// readers for what the host wrote, so the tests check files by an independent route.
#pragma once

#include "tests/support/host_rasters.h"

#include <gdal.h>
#include <ogr_api.h>
#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace dalkhost::test {

struct HostRun {
    int exitCode = -1;  // 128 + the signal for a child that a signal ended
    std::string out, err;
};

inline std::string FileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A started host; Wait() collects it.
class HostProcess {
public:
    // `args` go to the host; with `program` set they are a whole command line of another program.
    explicit HostProcess(std::vector<std::string> args, bool program = false) {
        static int counter = 0;
        const std::string base = dalk::test::TempFolder() + "/run" + std::to_string(++counter);
        m_outPath = base + ".out";
        m_errPath = base + ".err";
        std::vector<std::string> full;
        if (!program) full = {DALK_HOST_PATH, "--lib", DALK_LIBRARY_PATH};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : full) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    ~HostProcess() {
        if (m_pid > 0) Wait();
    }

    pid_t Pid() const { return m_pid; }
    HostRun Wait() {
        HostRun run;
        int status = 0;
        if (m_pid > 0 && waitpid(m_pid, &status, 0) == m_pid)
            run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m_pid = -1;
        run.out = FileText(m_outPath);
        run.err = FileText(m_errPath);
        return run;
    }

private:
    pid_t m_pid = -1;
    std::string m_outPath, m_errPath;
};

inline HostRun RunHost(std::vector<std::string> args) { return HostProcess(std::move(args)).Wait(); }
inline HostRun RunProgram(std::vector<std::string> argv) { return HostProcess(std::move(argv), true).Wait(); }

inline std::string Describe(const HostRun& run) {
    return "exit " + std::to_string(run.exitCode) + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

// The files of a folder, hidden ones too (staging folders begin with a dot).
using dalk::test::FolderEntries;

// A band as GDAL reads it: values row by row and NoData cells marked invalid.
struct GdalRaster {
    int width = 0, height = 0, blockX = 0, blockY = 0;
    std::vector<double> values;
    std::vector<uint8_t> valid;
    std::string compression;
    bool opened = false;
};

inline GdalRaster ReadRaster(const std::string& path) {
    GdalRaster raster;
    GDALAllRegister();
    GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!dataset) return raster;
    raster.opened = true;
    raster.width = GDALGetRasterXSize(dataset);
    raster.height = GDALGetRasterYSize(dataset);
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    GDALGetBlockSize(band, &raster.blockX, &raster.blockY);
    if (const char* compression = GDALGetMetadataItem(dataset, "COMPRESSION", "IMAGE_STRUCTURE"))
        raster.compression = compression;
    raster.values.resize(size_t(raster.width) * size_t(raster.height));
    if (GDALRasterIO(band, GF_Read, 0, 0, raster.width, raster.height, raster.values.data(), raster.width, raster.height,
                     GDT_Float64, 0, 0) != CE_None)
        raster.opened = false;
    int hasNoData = 0;
    const double noData = GDALGetRasterNoDataValue(band, &hasNoData);
    raster.valid.assign(raster.values.size(), 1);
    if (hasNoData)
        for (size_t i = 0; i < raster.values.size(); ++i) raster.valid[i] = raster.values[i] != noData;
    GDALClose(dataset);
    return raster;
}

// Whether a folder holds a hidden entry (a staging folder left behind).
inline bool HasHiddenEntry(const std::string& folder) {
    for (const std::string& name : FolderEntries(folder))
        if (name[0] == '.') return true;
    return false;
}

// The raster at `path` holds f(value) where `valid` says so and NoData elsewhere.
template <class F>
void ExpectCells(const std::string& path, const std::vector<double>& values, const std::vector<uint8_t>& valid, F f) {
    const auto raster = ReadRaster(path);
    ASSERT_TRUE(raster.opened) << path;
    ASSERT_EQ(raster.values.size(), values.size()) << path;
    for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(raster.valid[i] != 0, valid[i] != 0) << path << " cell " << i;
        if (valid[i]) {
            ASSERT_EQ(raster.values[i], f(values[i])) << path << " cell " << i;
        }
    }
}

// A new vector dataset at `path`, made by the GDAL driver that serves its extension; one
// polygon layer with an integer field and the features given as (value, WKT).
inline bool WriteFeatures(const std::string& path, const char* field,
                          const std::vector<std::pair<int, std::string>>& features) {
    GDALAllRegister();
    const std::string extension = std::filesystem::path(path).extension().string().substr(1);
    GDALDriverH driver = nullptr;
    for (int index = 0; index < GDALGetDriverCount() && !driver; ++index) {
        GDALDriverH candidate = GDALGetDriver(index);
        const char* extensions = GDALGetMetadataItem(candidate, GDAL_DMD_EXTENSIONS, nullptr);
        if (GDALGetMetadataItem(candidate, GDAL_DCAP_VECTOR, nullptr) &&
            GDALGetMetadataItem(candidate, GDAL_DCAP_CREATE, nullptr) && extensions &&
            (" " + std::string(extensions) + " ").find(" " + extension + " ") != std::string::npos)
            driver = candidate;
    }
    if (!driver) return false;
    GDALDatasetH dataset = GDALCreate(driver, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    if (!dataset) return false;
    OGRLayerH layer = GDALDatasetCreateLayer(dataset, std::filesystem::path(path).stem().c_str(), nullptr, wkbPolygon, nullptr);
    OGRFieldDefnH definition = OGR_Fld_Create(field, OFTInteger);
    bool written = layer && OGR_L_CreateField(layer, definition, TRUE) == OGRERR_NONE;
    OGR_Fld_Destroy(definition);
    for (const auto& [value, wkt] : features) {
        if (!written) break;
        OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
        OGR_F_SetFieldInteger(feature, 0, value);
        std::string text = wkt;
        char* cursor = text.data();
        OGRGeometryH geometry = nullptr;
        written = OGR_G_CreateFromWkt(&cursor, nullptr, &geometry) == OGRERR_NONE;
        OGR_F_SetGeometryDirectly(feature, geometry);
        written = written && OGR_L_CreateFeature(layer, feature) == OGRERR_NONE;
        OGR_F_Destroy(feature);
    }
    GDALClose(dataset);
    return written;
}

}  // namespace dalkhost::test
