/*
 * Serves a zonal statistics request behind a C entry point and turns it into records, with an
 * optional saved state, table and raster. Control passes from the entry point to Run, which
 * refuses bad choices early and lists the slices, then to RunSlice, which carries one slice from
 * input to output. A slice gets its accumulators either from a pixel pass or from merging saved
 * states, and both ways end in the same finishing and writing steps. The order there matters:
 * accumulate, save the state, finish the statistics, mark empty zones, then write. The table and
 * the result under construction are shared by the slices, while the operation object is new for
 * each.
 */
#include "zonal/zonal_host_entry.h"

#include "platform/com/errorinfo.h"
#include "platform/com/stream.h"
#include "platform/com/utf16.h"
#include "platform/host/host.h"
#include "platform/host/md_raster.h"
#include "parallel/parallel_filter.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/geoutil_service.h"
#include "platform/pramlet/pramlet.h"
#include "zonal/zonal_op.h"
#include "zonal/zonal_table.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace {

namespace fs = std::filesystem;

constexpr HRESULT kAlreadyExists = MakeHResult(0x800700B7u);  // HRESULT of ERROR_ALREADY_EXISTS
constexpr HRESULT kFileNotFound = MakeHResult(0x80070002u);   // HRESULT of ERROR_FILE_NOT_FOUND

// Folds ASCII letters only, so the outcome does not hang on the locale. The dot stays in the
// result: "Out.DBF" gives ".dbf", and a name without an extension gives an empty string.
std::string LowerExtension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

// The error_code overload reports a failed status query without throwing. The code is then
// dropped, so callers get a plain yes or no.
bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// A failed open gives kFileNotFound whatever its cause, and LoadState picks its message by that
// code. The buffer is cleared once the file is open; after a read fault it may hold the first part
// of the file.
HRESULT ReadFileBytes(const std::string& path, std::vector<uint8_t>& bytes) {
    File file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return kFileNotFound;
    bytes.clear();
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    // fread returns 0 both at the end of the file and on an error, so ferror has to tell the two
    // apart.
    return std::ferror(file.get()) ? STG_E_READFAULT : S_OK;
}

// Truncates a file that is already there. Empty input skips fwrite and still leaves an empty file
// with S_OK.
HRESULT WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    File file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return STG_E_WRITEFAULT;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return STG_E_WRITEFAULT;
    // Buffered bytes may reach the disk only at the close, so a full disk can first show here.
    // release() gives up the handle, as the smart pointer would otherwise close it a second time.
    return std::fclose(file.release()) == 0 ? S_OK : STG_E_WRITEFAULT;
}

// The state is built in memory first, so the file is not opened until SaveTemp has succeeded. A
// failed save therefore leaves no half-written state behind.
HRESULT SaveState(ZonalOpImpl& op, const std::string& path) {
    ComPtr<IStream> stream;
    HRESULT hr = dalk::CreateMemoryStream(stream.GetAddressOf());
    if (FAILED(hr)) return hr;
    if (FAILED(hr = op.SaveTemp(stream.Get()))) return hr;
    std::vector<uint8_t> bytes;
    if (FAILED(hr = dalk::ReadAllStreamBytes(stream.Get(), &bytes))) return hr;
    return WriteFileBytes(path, bytes);
}

// Each step runs only if the one before it succeeded, so a single hr carries the first failure to
// the message below. That code is returned unchanged; the text just adds the path and the reason.
HRESULT LoadState(ZonalOpImpl& op, const std::string& path) {
    std::vector<uint8_t> bytes;
    HRESULT hr = ReadFileBytes(path, bytes);
    ComPtr<IStream> stream;
    if (SUCCEEDED(hr)) hr = dalk::CreateMemoryStream(bytes.data(), bytes.size(), stream.GetAddressOf());
    if (SUCCEEDED(hr)) hr = op.LoadTemp(stream.Get());
    // Running out of memory says nothing about the file, so it gets no text that blames the state.
    if (FAILED(hr) && hr != E_OUTOFMEMORY) {
        const std::string why = hr == kFileNotFound ? "cannot be opened"
                                : hr == STG_E_READFAULT ? "cannot be read"
                                                        : "is damaged or was not saved by a zonal run";
        dalk::com::SetErrorInfoText(GUID{}, L"ZonalState", dalk::Utf8ToWide("the zonal state '" + path + "' " + why).c_str());
    }
    return hr;
}

// The raster of a raster or raster dataset.
ComPtr<IRaster> ValueRaster(IGeoDataset* values) {
    ComPtr<IRasterDataset> dataset;
    ComPtr<IRaster> raster;
    // The empty branch keeps the raster just fetched; the dataset is tried only when that query
    // gave none. An object that is neither leaves the result null, which callers test for.
    if (SUCCEEDED(QueryTo(values, raster.GetAddressOf())) && raster) {
    } else if (SUCCEEDED(QueryTo(values, dataset.GetAddressOf())) && dataset) {
        raster = dalk::host::DefaultRaster(dataset.Get());
    }
    return raster;
}

// Whether the value raster's extent, in the zone raster's spatial reference, meets the zone
// raster's; a window without value cells would give an empty table without a word. When the
// extent cannot be projected, the run goes on as before.
bool RastersMeet(IRaster* zones, IRaster* values) {
    ComPtr<IRasterProps> zoneProps, valueProps;
    ComPtr<IEnvelope> zoneExtent, valueExtent, projected;
    ComPtr<ISpatialReference> zoneSr, valueSr;
    // An extent that cannot be read also answers true: the run is refused only on a proven miss,
    // not on a lack of knowledge.
    if (FAILED(QueryTo(zones, zoneProps.GetAddressOf())) || FAILED(QueryTo(values, valueProps.GetAddressOf())) ||
        FAILED(zoneProps->get_Extent(zoneExtent.GetAddressOf())) || FAILED(valueProps->get_Extent(valueExtent.GetAddressOf())) ||
        !zoneExtent || !valueExtent)
        return true;
    zoneProps->get_SpatialReference(zoneSr.GetAddressOf());
    valueProps->get_SpatialReference(valueSr.GetAddressOf());
    // Projection needs both references and a difference between them. If either is missing, the
    // coordinates are compared as they stand.
    if (zoneSr && valueSr && !GEOUTIL_IsSameSpatialReference(zoneSr.Get(), valueSr.Get())) {
        if (FAILED(GEOUTIL_ProjectExtent(valueExtent.Get(), zoneSr.Get(), projected.GetAddressOf())) || !projected) return true;
        valueExtent = projected;
    }
    double zx0 = 0, zy0 = 0, zx1 = 0, zy1 = 0, vx0 = 0, vy0 = 0, vx1 = 0, vy1 = 0;
    zoneExtent->QueryCoords(&zx0, &zy0, &zx1, &zy1);
    valueExtent->QueryCoords(&vx0, &vy0, &vx1, &vy1);
    // The comparisons are strict, so rasters that share just an edge do not meet. With zones from
    // x 0 to 10 and values from 10 to 20, the first test is 10 < 10 and fails.
    return vx0 < zx1 && zx0 < vx1 && vy0 < zy1 && zy0 < vy1;
}

// Answers false when the raster or its properties cannot be had, and MergeStates then drops the
// integer-only statistics.
bool HoldsIntegers(IGeoDataset* values) {
    const ComPtr<IRaster> raster = ValueRaster(values);
    ComPtr<IRasterProps> props;
    VARIANT_BOOL integer = VARIANT_FALSE;
    return raster && SUCCEEDED(QueryTo(raster.Get(), props.GetAddressOf())) &&
           SUCCEEDED(props->get_IsInteger(&integer)) && integer == VARIANT_TRUE;
}

// A state carries the accumulators but not what the pixel pass learned from the data: the
// value type, the cell area and so the statistics that apply. They are set here as the
// pass sets them, from the value data and the zone raster on the environment's grid (zone
// features were burnt on the value raster's cells); text zones take a field as wide as
// their longest name, as the pass gives them.
HRESULT MergeStates(ZonalOpImpl& merged, const ZonalRunRequest& request, LONG bits) {
    ZonalOpRecord& r = merged.Record();
    const auto& paths = request.mergeStatePaths;
    // The first state is loaded straight into the target and the others are added to it. paths[0]
    // exists because Run sets merging only for a non-empty list.
    HRESULT hr = LoadState(merged, paths[0]);
    if (FAILED(hr)) return hr;
    for (size_t i = 1; i < paths.size(); ++i) {
        // Each further state gets an operation of its own, given the same bits, percentiles and
        // wrap value that RunSlice gave the target, so that both sides are set up alike before
        // Accumulate joins them.
        ZonalOpImpl part(bits);
        part.putPercentileValues(request.percentiles);
        part.putInterpolatePercentiles(request.interpolatePercentiles);
        part.putCircularWrapValue(request.circularWrap);
        if (FAILED(hr = LoadState(part, paths[i]))) return hr;
        if (FAILED(hr = merged.Accumulate(part))) return hr;
    }
    // A state of circular accumulators merged as linear ones (or the reverse) would give
    // wrong statistics and raster types.
    if (r.circular != (request.circularWrap > 0.0)) return E_INVALIDARG;

    r.integerValues = HoldsIntegers(request.values);
    LONG cellKind = 0;
    double cellSize = 0.0;
    // The return code is not looked at: if no size is written, cellSize stays 0 and the mean cell
    // size below is used.
    if (r.environment) r.environment->GetCellSize(&cellKind, &cellSize, nullptr);
    // A size from the environment wins over the raster's own cells. A size of 30 gives an area of
    // 900; without one, a mean cell of 30 by 20 gives 600.
    if (cellSize > 0.0) {
        r.cellArea = cellSize * cellSize;
    } else {
        ComPtr<IRasterProps> props;
        ComPtr<IPnt> meanCell;
        // With no zone raster, as when merging feature zones, the value raster supplies the cell.
        const ComPtr<IRaster> grid = r.zoneRaster ? r.zoneRaster : ValueRaster(request.values);
        if (grid && SUCCEEDED(QueryTo(grid.Get(), props.GetAddressOf())) &&
            SUCCEEDED(props->get_MeanCellSize(meanCell.GetAddressOf())) && meanCell) {
            double x = 0, y = 0;
            meanCell->get_X(&x);
            meanCell->get_Y(&y);
            r.cellArea = x * y;
        }
    }
    if (r.stringZones) {
        ComPtr<IGeoDataDescriptor> descriptor;
        ComPtr<IField> field;
        LONG type = 0;
        if (SUCCEEDED(QueryTo(request.zones, descriptor.GetAddressOf())) && descriptor &&
            SUCCEEDED(descriptor->get_Field(field.GetAddressOf())) && field && SUCCEEDED(field->get_Type(&type)) && type == 4)
            field->get_Length(&r.zoneStringLength);
    }
    // Takes the larger of the two encodings' lengths, so the field is wide enough whichever one
    // the table counts in. "Zürich" has 6 UTF-16 units but 7 UTF-8 bytes, so the length becomes at
    // least 7. The loop can only widen the length, never shorten it.
    for (const std::wstring& name : r.stringZoneValues)
        r.zoneStringLength = std::max({r.zoneStringLength, static_cast<int32_t>(dalk::Utf16Length(name)),
                                       static_cast<int32_t>(dalk::Utf8ByteLength(name))});
    // Needs integerValues from above. Both masks only clear bits, and RunSlice later compares what
    // is left with the raster's statistic.
    if (!r.integerValues) r.statisticBits &= ~ZonalOpImpl::kIntegerOnlyStats;
    if (r.circular) r.statisticBits &= ZonalOpImpl::kCircularStats;
    // A merge that leaves no statistic to compute fails here instead of producing an empty set of
    // fields.
    return r.statisticBits == 0 ? E_UNEXPECTED : S_OK;
}

// Makes the table with fields generated from the operation, so the statistic bits must have
// settled before the call. RunSlice calls it while its table is still null, so later slices reuse
// the first one's table.
HRESULT CreateTable(ZonalOpImpl& op, IGeoDataset* zones, const std::string& path, ComPtr<ITable>& table) {
    const std::string ext = LowerExtension(path);
    fs::path folder = fs::path(path).parent_path();
    // A bare name such as "out.csv" has no parent path, so the current folder is opened and
    // "out.csv" becomes the table name.
    if (folder.empty()) folder = ".";
    ComPtr<IWorkspace> workspace;
    // Run has let through only .dbf and .csv, so the second choice stands for .csv.
    HRESULT hr = ext == ".dbf" ? dalk::host::table::OpenFolderWorkspace(folder.string(), workspace.GetAddressOf())
                               : dalk::host::table::OpenTextFileWorkspace(folder.string(), workspace.GetAddressOf());
    if (FAILED(hr)) return hr;
    ComPtr<IFields> fields;
    if (FAILED(hr = op.GenerateZoneTableFields(zones, workspace.Get(), fields.GetAddressOf()))) return hr;
    ComPtr<IFeatureWorkspace> features;
    if (FAILED(hr = dalk::host::table::FeatureWorkspaceOf(workspace.Get(), features.GetAddressOf()))) return hr;
    const BString name(dalk::Utf8ToWide(fs::path(path).filename().string()));
    if (FAILED(hr = features->CreateTable(name, fields.Get(), nullptr, nullptr, nullptr, table.GetAddressOf())))
        return hr;
    // A success code without a table becomes a failure, because the caller uses the pointer after
    // S_OK.
    return table ? S_OK : E_FAIL;
}

// One statistic per cell on the zone raster's grid, typed for what the zones hold; into a
// slice of a multidimensional file over the value variable's dimensions (made by the first
// slice written) for such a path.
HRESULT WriteRaster(ZonalOpImpl& op, LONG statistic, const std::string& name, const std::string& path,
                    const dalk::host::MdSlice* values, LONG slice, bool first) {
    // The caller passes a single statistic bit and an operation whose statistics are finished. A
    // zone raster is required because its size, extent and cell define the output grid.
    ZonalOpRecord& r = op.Record();
    if (!r.zoneRaster) return E_POINTER;
    const LONG kept = r.statisticBits;
    r.statisticBits = statistic;
    // Puts the full set of bits back on every way out, early failures included. RunSlice copies
    // statisticBits into the result afterwards and would otherwise report just the raster's
    // statistic.
    struct Restore {
        ZonalOpRecord& r;
        LONG bits;
        ~Restore() { r.statisticBits = bits; }
    } restore{r, kept};

    rstPixelType pixelType = PT_FLOAT;
    Variant noData;
    // Asked while the record holds the one statistic, since the full set may call for a different
    // pixel type.
    op.GetPixelTypeAndNoData(r.integerValues, pixelType, noData);
    ComPtr<IRasterProps> props;
    HRESULT hr = QueryTo(r.zoneRaster.Get(), props.GetAddressOf());
    if (FAILED(hr)) return hr;
    dalk::host::RasterSpec layout;
    ComPtr<IEnvelope> extent;
    ComPtr<IPnt> cell;
    if (FAILED(hr = props->get_Width(&layout.width)) || FAILED(hr = props->get_Height(&layout.height)) ||
        FAILED(hr = props->get_Extent(extent.GetAddressOf())) || FAILED(hr = props->get_MeanCellSize(cell.GetAddressOf())))
        return hr;
    if (!extent || !cell) return E_FAIL;
    // The output is anchored at its upper left corner, hence the smallest x and the largest y.
    extent->get_XMin(&layout.left);
    extent->get_YMax(&layout.top);
    cell->get_X(&layout.cellSize);
    props->get_SpatialReference(layout.spatialReference.GetAddressOf());
    layout.pixelType = pixelType;
    layout.noData = noData.AsDouble();
    ComPtr<IRasterDataset> output;
    if (dalk::host::IsVariableFilePath(path)) {
        // Creating comes before opening: the first slice makes the variable that later slices
        // open. Without a value variable there are no dimensions to copy, and null is passed.
        hr = first ? dalk::host::CreateVariable(path, name, values ? &values->variable : nullptr, layout, slice,
                                                output.GetAddressOf())
                   : dalk::host::OpenVariableForWriting(path, name, slice, output.GetAddressOf());
        if (FAILED(hr) || FAILED(hr = op.putOutputSliceIndex(slice))) return hr;
    } else if (FAILED(hr = dalk::host::CreateGeoTiffDataset(path, layout, output.GetAddressOf()))) {
        return hr;
    }
    if (!output) return E_FAIL;
    return op.WriteZonalStatsRaster(output.Get(), nullptr, nullptr);
}

HRESULT RunSlice(const ZonalRunRequest& request, bool merging, LONG slice, const dalk::host::MdSlice* md,
                 ComPtr<ITable>& table, ZonalRunResult& result);

HRESULT Run(const ZonalRunRequest& request, ZonalRunResult& result) {
    // Every choice is checked before the pixel pass, so a bad one costs nothing.
    if (request.rasterPath.empty() != request.rasterStatistic.empty()) return E_INVALIDARG;
    LONG rasterBits = 0;
    if (!request.rasterPath.empty()) {
        // A value with one bit set shares no bit with itself minus one. 4 & 3 is 0 and passes; 6 &
        // 5 is 4 and is refused.
        rasterBits = ZonalOpImpl::s_AsBitField(dalk::Utf8ToWide(request.rasterStatistic).c_str());
        // One statistic per raster (a keyword such as MIN_MAX names several).
        if (rasterBits == 0 || (rasterBits & (rasterBits - 1)) != 0) return E_INVALIDARG;
        if (Exists(request.rasterPath)) return kAlreadyExists;
    }
    if (!request.tablePath.empty()) {
        const std::string ext = LowerExtension(request.tablePath);
        if (ext != ".dbf" && ext != ".csv") return E_INVALIDARG;
        if (Exists(request.tablePath)) return kAlreadyExists;
    }
    if (!request.saveStatePath.empty() && Exists(request.saveStatePath)) return kAlreadyExists;
    {
        // None of the outputs exists yet, so the checks above cannot notice two that name the same
        // file. Absolute, normalized paths make "out.csv" and "./out.csv" equal; the comparison is
        // by text and does not follow links.
        std::vector<fs::path> outputs;
        std::error_code ec;
        for (const std::string* path : {&request.tablePath, &request.rasterPath, &request.saveStatePath})
            if (!path->empty()) outputs.push_back(fs::absolute(*path, ec).lexically_normal());
        for (size_t a = 0; a < outputs.size(); ++a)
            for (size_t b = a + 1; b < outputs.size(); ++b)
                if (outputs[a] == outputs[b]) return E_INVALIDARG;
    }
    const bool merging = !request.mergeStatePaths.empty();
    // A merge reads no pixels but still asks the values for their type and cell size, and the
    // zones for the width of a text field.
    if (merging && (!request.zones || !request.values)) return E_POINTER;
    // A zone raster away from every value cell would give an empty table without a word.
    if (!merging && request.zones && request.values && !GEOUTIL_IsFeatureClassData(request.zones)) {
        // Feature zones do not come this far, and the test is skipped when either side yields no
        // raster.
        const ComPtr<IRaster> zoneRaster = ValueRaster(request.zones), valueRaster = ValueRaster(request.values);
        if (zoneRaster && valueRaster && !RastersMeet(zoneRaster.Get(), valueRaster.Get())) {
            dalk::com::SetErrorInfoText(GUID{}, L"ZonalStatistics", L"the zones and the values do not overlap");
            return E_FAIL;
        }
    }
    // Slices are checked on this thread, where their message reaches the caller.
    HRESULT hr = S_OK;
    if (request.zones && FAILED(hr = dalk::host::CheckSliceOf(request.zones, request.zoneSlice))) return hr;
    if (request.values && !request.allSlices && FAILED(hr = dalk::host::CheckSliceOf(request.values, request.valueSlice)))
        return hr;
    dalk::host::MdSlice md;
    // Compared with S_OK itself, so another success code does not count as multidimensional.
    const bool multidimensional = request.values && dalk::host::SliceOf(request.values, md) == S_OK;
    // A multidimensional output has the value variable's slices.
    if (!request.rasterPath.empty() && dalk::host::IsVariableFilePath(request.rasterPath) && !request.allSlices &&
        request.values && FAILED(hr = dalk::host::CheckSliceOf(request.values, request.outputSlice)))
        return hr;
    std::vector<LONG> slices{request.valueSlice};
    if (request.allSlices) {
        // One state or GeoTIFF holds one slice.
        if (merging || !request.saveStatePath.empty() ||
            (!request.rasterPath.empty() && !dalk::host::IsVariableFilePath(request.rasterPath)))
            return E_INVALIDARG;
        // Replaces the single requested slice with all of them in rising order: 3 slices give 0,
        // 1, 2. RunSlice relies on 0 coming first, as it takes that index as the sign to create
        // outputs. Values without slices still get one run.
        slices.clear();
        const uint64_t count = multidimensional ? md.variable.sliceCount : 1;
        for (uint64_t k = 0; k < count; ++k) slices.push_back(static_cast<LONG>(k));
    }
    // The caller's result changes only when the run succeeds.
    ZonalRunResult made;
    // Lives outside the loop so that the table made by the first slice is still there for the
    // next.
    ComPtr<ITable> table;
    for (LONG slice : slices)
        if (FAILED(hr = RunSlice(request, merging, slice, request.allSlices && multidimensional ? &md : nullptr, table,
                                 made)))
            return hr;
    result = std::move(made);
    return S_OK;
}

// Records, zone values and slice texts are appended to the result, while flags, bits and cell area
// are overwritten, so after several slices those come from the last one.
HRESULT RunSlice(const ZonalRunRequest& request, bool merging, LONG slice, const dalk::host::MdSlice* md,
                 ComPtr<ITable>& table, ZonalRunResult& result) {
    LONG rasterBits = 0;
    if (!request.rasterPath.empty()) rasterBits = ZonalOpImpl::s_AsBitField(dalk::Utf8ToWide(request.rasterStatistic).c_str());

    // The raster's statistic joins the requested ones so that it is accumulated even if the caller
    // did not list it. Requested bits 1 with raster bit 4 give 5.
    const LONG bits = request.statisticBits | rasterBits;
    // The pass and the raster writer read cell size, extent and factor from an environment.
    ComPtr<IRasterAnalysisEnvironment> environment(request.environment);
    if (!environment) environment = dalk::host::CreateEnvironment();
    if (!environment) return E_OUTOFMEMORY;
    // Left empty at first because the constructor and its arguments depend on the branch below.
    std::optional<ZonalOpImpl> op;
    // Zone features need no zone raster to merge (their states hold one zone per feature),
    // but a statistics raster is written on one.
    const bool featureZones = merging && GEOUTIL_IsFeatureClassData(request.zones);
    if (featureZones && !request.rasterPath.empty()) return E_INVALIDARG;
    if (featureZones) {
        op.emplace(request.values, request.zones, environment.Get(), request.ignoreNoData, bits, request.overlapPolicy);
    } else if (merging) {
        // This constructor can throw a LONG failure code. Caught here it reaches the caller as it
        // is; the catch-all at the entry point would turn it into E_FAIL.
        try {
            op.emplace(request.zones, bits, environment.Get(), nullptr);
        } catch (LONG failure) {
            return failure;
        }
    } else {
        op.emplace(request.values, request.zones, environment.Get(), request.ignoreNoData, bits, request.overlapPolicy);
    }
    // These settings go in before any state is loaded or pixel read, and MergeStates repeats them
    // for its parts.
    op->putPercentileValues(request.percentiles);
    op->putInterpolatePercentiles(request.interpolatePercentiles);
    op->putCircularWrapValue(request.circularWrap);
    HRESULT hr = S_OK;
    if (FAILED(hr = op->putZoneSliceIndex(request.zoneSlice)) || FAILED(hr = op->putValueSliceIndex(slice))) return hr;
    std::vector<std::string> sliceTexts;
    if (md) {
        ComPtr<IFields> fields;
        ComPtr<IPropertySet> values;
        const dalk::host::MdSlice at = dalk::host::SliceAt(*md, slice);
        if (FAILED(hr = dalk::host::SliceTableFields(at, fields.GetAddressOf(), values.GetAddressOf()))) return hr;
        op->putProcessAsMultidimensional(true);
        op->putMultidimensionalTableFields(fields.Get());
        op->putMultidimensionalTableValues(values.Get());
        // The names are the same for every slice, so slice 0 records them once. The texts are
        // gathered in the same dimension order, so entry d of a slice's values belongs to name d.
        if (slice == 0) result.sliceFieldNames.clear();
        for (size_t d = 0; d < at.variable.sliceDimensions.size(); ++d) {
            if (slice == 0) result.sliceFieldNames.push_back(at.variable.sliceDimensions[d].name);
            sliceTexts.push_back(dalk::host::SliceFieldText(at, d));
        }
    }
    // The pixel pass reports to, and stops for, the tracker the caller gave this thread.
    const ComPtr<ITrackCancel> tracker = Vu::detail::ThreadTrackCancel();
    hr = merging ? MergeStates(*op, request, bits) : op->ComputeZonalStats1(tracker.Get());
    if (FAILED(hr)) return hr;
    // Statistics that do not apply to the values are dropped from the bits by now; a raster
    // of one is refused before any output is written.
    if ((op->Record().statisticBits & rasterBits) != rasterBits) return E_INVALIDARG;
    // Saved before ComputeZonalStats2 so that the file holds accumulators, which a later merge can
    // still add together.
    if (!request.saveStatePath.empty() && FAILED(hr = SaveState(*op, request.saveStatePath))) return hr;
    if (FAILED(hr = op->ComputeZonalStats2())) return hr;
    // Must come before the outputs and before the loop at the end, which leaves out zones whose
    // zoneValid bit is clear.
    op->MarkEmptyZonesInvalid();
    if (!request.tablePath.empty()) {
        // Every slice's rows go into the table the first one made.
        if (!table && FAILED(hr = CreateTable(*op, request.zones, request.tablePath, table))) return hr;
        if (FAILED(hr = op->WriteZonalStatsTable(table.Get()))) return hr;
    }
    if (!request.rasterPath.empty()) {
        // Over all slices each goes into its own slice of the output; the first makes it.
        const LONG outputSlice = request.allSlices ? slice : request.outputSlice;
        // A run over one slice makes its own output, whatever that slice's index is.
        const bool first = !request.allSlices || slice == 0;
        dalk::host::MdSlice values;
        const bool hasValues = request.values && dalk::host::SliceOf(request.values, values) == S_OK;
        if (FAILED(hr = WriteRaster(*op, rasterBits, request.rasterStatistic, request.rasterPath, hasValues ? &values : nullptr, outputSlice, first)))
            return hr;
    }

    const ZonalOpRecord& r = op->Record();
    if (md) result.sliceFieldValues.push_back(sliceTexts);
    result.statisticBits = r.statisticBits;
    result.circular = r.circular;
    result.integerValues = r.integerValues;
    result.isExact = r.isExact;
    result.cellArea = r.cellArea;
    // The line describes the pixel pass, which a merge does not run.
    if (!merging) result.logLine = ZonalLastParallelFactorLogLine();
    if (FAILED(hr = MakePercentileFieldNames(request.percentiles, 64, result.percentileNames))) return hr;
    // The zone list and the statistics are separate arrays, so the loop stops at the shorter of
    // the two.
    const size_t zones = r.stringZones ? r.stringZoneValues.size() : r.integerZoneValues.size();
    for (size_t zone = 0; zone < r.zoneStats.size() && zone < zones; ++zone) {
        if (!r.zoneValid.test(zone)) continue;
        if (r.stringZones) {
            // Text zones are numbered by their position, starting at 1. Skipped zones leave gaps:
            // with three zones and the second one empty, the values are 1 and 3.
            result.zoneValues.push_back(static_cast<int32_t>(zone + 1));
            result.zoneNames.push_back(dalk::WideToUtf8(r.stringZoneValues[zone]));
        } else {
            result.zoneValues.push_back(r.integerZoneValues[zone]);
        }
        result.records.push_back(r.zoneStats[zone]);
        // zoneValues, records and recordSlices grow together, so one index fits all three.
        // zoneNames keeps step with them for text zones and gets nothing for integer ones.
        result.recordSlices.push_back(slice);
    }
    return S_OK;
}

}  // namespace

// No C++ exception may cross this C boundary, so each one becomes an HRESULT. bad_alloc has its
// own handler ahead of the catch-all so that running out of memory stays distinguishable from
// other failures.
extern "C" HRESULT dalkZonalStatistics(const ZonalRunRequest* request, ZonalRunResult* result) {
    if (!request || !result) return E_POINTER;
    try {
        return Run(*request, *result);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
