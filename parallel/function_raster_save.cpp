/*
 * Saves a function raster dataset as a stored raster, and separately computes its statistics with,
 * for integer cells, an in-memory value attribute table. Saving borrows the caller's environment
 * and raster, changes them to suit the output, and relies on scope guards to restore them and to
 * delete an unfinished output. The statistics path walks the raster block by block, feeds the
 * histogram tasks, and writes their results once the last block is counted. The exported C
 * functions only forward to the entry points in Vu, which turn exceptions into result codes.
 */
#include "parallel/function_raster_save.h"
#include "platform/bexhold/bexhold.h"

#include "callbacks/vu_callback_manager.h"
#include "parallel/function_raster_stats.h"
#include "parallel/host_classes.h"
#include "parallel/parallel_copy.h"
#include "parallel/parallel_filter.h"
#include "parallel/raster_cursors.h"
#include "parallel/task_pool.h"
#include "platform/com/errorinfo.h"
#include "platform/com/variant.h"
#include "platform/host/services.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <new>
#include <string>

namespace Vu {

namespace {

// Blocks with fewer cells than this go to a single task: 200 x 300 = 60000 cells are not split,
// while 256 x 256 = 65536 are.
constexpr int64_t kMinCellsPerSplitBlock = 65536;
inline constexpr IID kIidRasterDatasetName2 = dalk::ParseGuid("{F96C1C04-2E81-4D0B-B3DB-2E7F0F954B2C}");

// The object is created as IUnknown and then asked for the interface, so null means either that it
// could not be created or that it lacks the interface. The failure code is not passed on.
template <class I>
ComPtr<I> Create(const CLSID& clsid) {
    ComPtr<IUnknown> unknown;
    ComPtr<I> out;
    if (SUCCEEDED(YbCreateInstance(clsid, nullptr, kCreateContext, uuidof<IUnknown>(), unknown.AsVoid())) && unknown)
        unknown.As(out);
    return out;
}

// Puts the caller's environment extent and output spatial reference back.
class EnvironmentRestore {
public:
    // The environment must not be null: it is used at once, and again in the destructor. The
    // member holds a reference, so it lives until it has been restored.
    explicit EnvironmentRestore(IRasterAnalysisEnvironment* environment) : m_environment(environment) {
        m_environment->GetExtent(&m_kind, &m_extent);
        m_environment->get_OutSpatialReference(&m_sr);
    }
    ~EnvironmentRestore() {
        // If there was no extent at the start, an empty value goes back together with the old
        // kind.
        dalk::VariantHolder value;
        if (m_extent) value = dalk::VariantHolder(static_cast<IUnknown*>(m_extent.Get()));
        m_environment->SetExtent(m_kind, &value, nullptr);
        m_environment->putref_OutSpatialReference(m_sr.Get());
    }
    // A copy would restore the same environment a second time, possibly over later changes.
    EnvironmentRestore(const EnvironmentRestore&) = delete;
    EnvironmentRestore& operator=(const EnvironmentRestore&) = delete;

private:
    ComPtr<IRasterAnalysisEnvironment> m_environment;
    LONG m_kind = 0;
    ComPtr<IEnvelope> m_extent;
    ComPtr<ISpatialReference> m_sr;
};

// Puts a raster's pixel type and NoData value back.
class RasterPropsRestore {
public:
    // `props` must not be null. The NoData variant is kept whole, not reduced to the one element
    // that the save works with.
    explicit RasterPropsRestore(IRasterProps* props) : m_props(props) {
        m_props->get_PixelType(&m_type);
        m_props->get_NoDataValue(&m_noData);
    }
    ~RasterPropsRestore() {
        m_props->put_NoDataValue(m_noData);
        m_props->put_PixelType(m_type);
    }
    RasterPropsRestore(const RasterPropsRestore&) = delete;
    RasterPropsRestore& operator=(const RasterPropsRestore&) = delete;

private:
    ComPtr<IRasterProps> m_props;
    rstPixelType m_type = PT_UNKNOWN;
    dalk::VariantHolder m_noData;
};


// Whether a dataset's raster has an attribute table.
bool HasAttributeTable(IRasterDataset* dataset) {
    // This looks for a table that can really be opened, so a property transfer that succeeds
    // without bringing a table does not count as having one.
    ComPtr<IGeoDataset> geo;
    ComPtr<ITable> table;
    return SUCCEEDED(QueryTo(dataset, &geo)) && geo &&
           SUCCEEDED(GEOUTIL_GetRasterTableAndWorkspace(geo.Get(), &table, nullptr)) && table;
}

// The output name is checked before anything is changed, the guards are set before the first
// change, and the dataset is created only once its type, NoData value, extent and spatial
// reference are settled. `out` is written only after the output has been completed.
LONG SaveDataset(IFunctionRasterDataset* dataset, IRaster* givenRaster, IDatasetName* outputName,
                 IRasterAnalysisEnvironment* environment, IRasterDataset** out, bool useHostCopy) {
    {
        // The workspace is opened only to see that it can be; the opened object is dropped, and a
        // failure is returned before any other work is done.
        ComPtr<IName> workspaceName;
        HRESULT hr = outputName->get_WorkspaceName(&workspaceName);
        if (FAILED(hr)) return hr;
        if (!workspaceName) return E_NOINTERFACE;
        ComPtr<IUnknown> opened;
        if (FAILED(hr = workspaceName->Open(&opened))) return hr;
    }
    {
        ComPtr<IRasterDatasetName> rasterName;
        ComPtr<IUnknown> second;
        // Either of the two interfaces is enough; only a name that has neither is refused.
        if (FAILED(QueryTo(outputName, &rasterName)) &&
            FAILED(outputName->QueryInterface(kIidRasterDatasetName2, second.AsVoid())))
            return kNotARasterDatasetName;
    }
    ComPtr<IWorkspace> workspace;
    std::wstring nameText, text2;
    if (HRESULT hr = GEOUTIL_GetOutputRasterInfoFromDatasetName(outputName, &workspace, nameText, text2, 1, false);
        FAILED(hr))
        return hr;

    ComPtr<IRasterDataset> source;
    if (FAILED(QueryTo(dataset, &source)) || !source) return E_NOINTERFACE;
    // A raster given by the caller is used in place of one opened from the dataset, so its pending
    // properties shape the output. It is also the object changed below, which is why those
    // properties are restored.
    ComPtr<IRaster> input(givenRaster);
    if (!input) {
        ComPtr<IGeoDataset> geo;
        if (FAILED(QueryTo(source.Get(), &geo))) return E_NOINTERFACE;
        if (HRESULT hr = GEOUTIL_GetRaster(geo.Get(), &input, 0); FAILED(hr)) return hr;
    }
    ComPtr<IRasterProps> props;
    if (FAILED(QueryTo(input.Get(), &props)) || !props) return E_NOINTERFACE;
    // Both guards come before the first change and run on every way out, exceptions included. The
    // environment is restored first and the raster second, in reverse order of declaration.
    RasterPropsRestore restoreProps(props.Get());
    EnvironmentRestore restoreEnvironment(environment);

    rstPixelType pixelType = PT_UNKNOWN;
    props->get_PixelType(&pixelType);
    dalk::VariantHolder noData;
    {
        dalk::VariantHolder raw;
        props->get_NoDataValue(&raw);
        // Only element 0 of the raster's NoData value is taken, and it serves the whole output.
        GetNoDataElement(raw, 0, &noData);
    }
    const LONG workspaceType = GEOUTIL_GetWorkspaceType(workspace.Get());
    // For this workspace type a raster without a NoData value is given one. PT_FLOAT keeps its
    // type and takes the lowest finite float; for other types the cell range decides both the
    // NoData value and the pixel type.
    if (GEOUTIL_IsVariantNothing(noData) && workspaceType == 0) {
        if (pixelType == PT_FLOAT) {
            noData = dalk::VariantHolder(-FLT_MAX);
            props->put_NoDataValue(noData);
        } else {
            double minimum = 0, maximum = 0;
            SHORT integer = 0;
            if (HRESULT hr = GEOUTIL_GetRasterInfo(input.Get(), -99, &minimum, &maximum, &integer, nullptr, nullptr, nullptr);
                FAILED(hr))
                return hr;
            // The local type is replaced along with the raster's, because the creation of the
            // output, the block size and the choice of statistics below all go by it.
            pixelType = GEOUTIL_GetPixelTypeFromMinMax2(minimum, maximum, integer, &noData, -1);
            props->put_NoDataValue(noData);
            props->put_PixelType(pixelType);
        }
    }

    const LONG bandCount = GEOUTIL_GetBandCount(input.Get());
    double cellWidth = 0, cellHeight = 0;
    {
        ComPtr<IPnt> cell;
        // The output's cell size is that of the input raster, not that of the environment.
        if (HRESULT hr = props->get_MeanCellSize(&cell); FAILED(hr)) return hr;
        if (!cell) return E_FAIL;
        cell->get_X(&cellWidth);
        cell->get_Y(&cellHeight);
    }

    LONG kind = 0;
    ComPtr<IEnvelope> extent;
    environment->GetExtent(&kind, &extent);
    // Without an explicit extent the source dataset's own is set, since the output is created from
    // the environment. The extent is then read again because the host copy below needs the
    // envelope itself.
    if (kind != RSK_AS_SPECIFIED) {
        dalk::VariantHolder extentObject(static_cast<IUnknown*>(source.Get()));
        VARIANT missing;
        VariantInit(&missing);
        missing.vt = VT_ERROR;
        missing.scode = DISP_E_PARAMNOTFOUND;
        environment->SetExtent(RSK_AS_SPECIFIED, &extentObject, &missing);
        environment->GetExtent(&kind, &extent);
    }
    {
        ComPtr<ISpatialReference> sr;
        environment->get_OutSpatialReference(&sr);
        ComPtr<IUnknownCoordinateSystem> unknown;
        // A null or unknown coordinate system is replaced by the input's; any other output system
        // set by the caller is kept.
        if (!sr || SUCCEEDED(QueryTo(sr.Get(), &unknown))) {
            ComPtr<ISpatialReference> inputSr;
            props->get_SpatialReference(&inputSr);
            environment->putref_OutSpatialReference(inputSr.Get());
        }
    }

    ComPtr<IRasterDataset> created;
    if (HRESULT hr = GEOUTIL_CreateRasterDatasetImpl(workspace.Get(), nameText, bandCount, pixelType, noData, 0, 0,
                                                     environment, cellWidth, cellHeight, &created, false, false);
        FAILED(hr))
        return hr;
    if (!created) return E_FAIL;
    // A dataset this save made and could not finish is not left behind half-written.
    struct DeleteUnlessKept {
        // This refers to the `created` pointer itself, so detaching it at the end leaves null here
        // and nothing is deleted. Until then each early return or exception removes the dataset.
        ComPtr<IRasterDataset>& dataset;
        ~DeleteUnlessKept() {
            ComPtr<IDataset> asDataset;
            if (dataset && SUCCEEDED(QueryTo(dataset.Get(), &asDataset)) && asDataset) asDataset->Delete();
        }
    } deleteUnlessKept{created};

    // Carry-over of what the output can take; none of it decides the result. The stored
    // raster's own properties (colour table, category names, metadata as its key properties
    // and support data, and its attribute table, which the copy then keeps: statistics only).
    const bool tableCopied = AlterRasterProperties(input.Get(), created.Get()) == S_OK && HasAttributeTable(created.Get());
    {
        ComPtr<IRasterDatasetMultidim> from, to;
        if (SUCCEEDED(QueryTo(source.Get(), &from)) && SUCCEEDED(QueryTo(created.Get(), &to))) {
            ComPtr<IUnknown> mine, theirs;
            from->get_Object(&mine);
            to->get_Object(&theirs);
            ComPtr<IClone> clone, copy;
            // The object is passed on only when the output has none of its own, and as a clone, so
            // that the two datasets do not share it.
            if (mine && !theirs && SUCCEEDED(QueryTo(mine.Get(), &clone)) && SUCCEEDED(clone->Clone(&copy)) && copy)
                to->putref_Object(copy.Get());
        }
    }

    ComPtr<IRasterAnalysisSettings> settings;
    if (FAILED(QueryTo(environment, &settings)) || !settings) return E_NOINTERFACE;
    LONG n = 0;
    settings->get_ParallelFactor(&n);
    // A factor that is unset, zero or negative means one task.
    if (n < 1) n = 1;

    HRESULT result = S_OK;
    if (useHostCopy) {
        ComPtr<ITrackCancel> tracker = detail::ThreadTrackCancel();
        ComPtr<IClone> extentClone;
        ComPtr<IClone> copied;
        ComPtr<IEnvelope> extentCopy;
        // The extent is cloned because its edges are moved below, and the original may still be in
        // use by the environment.
        if (extent && SUCCEEDED(QueryTo(extent.Get(), &extentClone)) && SUCCEEDED(extentClone->Clone(&copied)) && copied)
            QueryTo(copied.Get(), &extentCopy);
        if (extentCopy) {
            LONG rows = 0, columns = 0;
            GEOUTIL_GetRowColCountFromExtentCellSize(extentCopy.Get(), cellHeight, cellWidth, &rows, &columns);
            double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
            extentCopy->QueryCoords(&xMin, &yMin, &xMax, &yMax);
            // The right and top edges are moved to whole cells counted from the lower left corner:
            // with xMin 100, a cell width of 10 and 7 columns, xMax becomes 170.
            extentCopy->put_XMax(xMin + columns * cellWidth);
            extentCopy->put_YMax(yMin + rows * cellHeight);
        }
        auto copier = Create<IRasterDatasetCopy>(dalk::host::CLSID_RasterDatasetCopy);
        if (!copier) return E_NOINTERFACE;
        // A single task is passed as 0; 2 or more are passed as they are.
        copier->put_TaskCount(n > 1 ? n : 0);
        copier->put_Options(0);
        result = copier->Copy(source.Get(), extentCopy.Get(), created.Get(), tracker.Get());
        if (FAILED(result)) return result;
        // A table is tried only for a single band of a type below PT_FLOAT. Its result is not
        // looked at, so the save succeeds without one.
        if (pixelType < PT_FLOAT && bandCount < 2) GEOUTIL_TryBuildAttributeTable(created.Get(), -99, 0);
    } else {
        ComPtr<IRasterDatasetRaster> rasterOf;
        ComPtr<IRaster> output;
        if (FAILED(QueryTo(created.Get(), &rasterOf)) || FAILED(rasterOf->get_Raster(&output)) || !output)
            return E_NOINTERFACE;
        ComPtr<IGeodatabaseWorkspace> geodatabase;
        if (workspaceType == 2 && SUCCEEDED(QueryTo(workspace.Get(), &geodatabase))) {
            GEOUTIL_MatchRasterPropsToSettings(output.Get(), environment, false);
            ComPtr<IRasterAnalysisProps> analysis;
            if (SUCCEEDED(QueryTo(output.Get(), &analysis))) {
                // The input's cell size is put after the match to the environment, so that it has
                // the last word.
                analysis->put_PixelHeight(cellHeight);
                analysis->put_PixelWidth(cellWidth);
            }
        }
        ComPtr<IRawBlocks> blocks;
        if (FAILED(QueryTo(output.Get(), &blocks)) || !blocks) return E_NOINTERFACE;
        LONG rows = 0, columns = 0;
        ComPtr<IPnt> blockSize;
        if (HRESULT hr = FunctionRasterBlockSize(dataset, blocks.Get(), pixelType, rows, columns, blockSize); FAILED(hr))
            return hr;
        // The order matters: the block is first snapped to the output's tiles, then limited for
        // the output and for the source. Only the final numbers go into `blockSize`, which takes x
        // (columns) before y (rows).
        GEOUTIL_SnapToTileSize(blocks.Get(), rows, columns);
        if (HRESULT hr = GEOUTIL_ClampPBSizeToISDataset(created.Get(), 0, 0, rows, columns); FAILED(hr)) return hr;
        if (HRESULT hr = GEOUTIL_ClampPBSizeToISDataset(source.Get(), 0, 0, rows, columns); FAILED(hr)) return hr;
        blockSize->SetCoords(columns, rows);

        LONG option = 0;
        settings->get_StatisticsOption(&option);
        // Option 0 writes statistics only, 1 forces a VAT, and any other value asks for one
        // without forcing it.
        eStatsAction action = option == 0 ? eStatsWrite : option == 1 ? eStatsWriteForceVAT : eStatsWriteVAT;
        // This overrides the option: floating-point or multiband output, or a table already
        // carried over, leaves statistics only. A float raster with option 1 therefore still ends
        // at eStatsWrite.
        if (tableCopied || pixelType >= PT_FLOAT || bandCount >= 2) action = eStatsWrite;
        result = ParallelCopyRaster(input.Get(), nullptr, output.Get(), created.Get(), action, blockSize.Get(), n, false);
        if (FAILED(result)) return result;
    }

    // Completion comes before the dataset is handed over, so that a failure here still deletes it.
    // A dataset without this interface needs no such step.
    ComPtr<IRasterStorage> storage;
    if (SUCCEEDED(QueryTo(created.Get(), &storage)) && storage) {
        if (HRESULT flushed = storage->Complete(); FAILED(flushed)) return flushed;
    }
    *out = created.Detach();
    // The copy's own code is returned rather than S_OK, so a success code with a meaning of its
    // own reaches the caller.
    return result;
}

// Unsigned 32-bit values above 2147483647 cannot go into a VAT.
HRESULT CheckVatRange(IRasterDataset* dataset) {
    ComPtr<IRawBlocks> raw;
    ComPtr<IRasterInfo> info;
    if (FAILED(QueryTo(dataset, &raw)) || !raw) return E_NOINTERFACE;
    if (HRESULT hr = raw->get_RasterInfo(&info); FAILED(hr)) return hr;
    rstPixelType type = PT_UNKNOWN;
    if (info) info->get_PixelType(&type);
    // Other types pass without their statistics being read.
    if (type != PT_ULONG) return S_OK;
    ComPtr<IRasterBandCollection> bands;
    ComPtr<IRasterBand> band;
    ComPtr<IRasterStatistics> stats;
    // The maximum comes from the stored statistics of band 0, so these must be written before this
    // check; without them it fails.
    if (FAILED(QueryTo(dataset, &bands)) || FAILED(bands->Item(0, &band)) || !band || band->get_Statistics(&stats) != S_OK ||
        !stats)
        return E_FAIL;
    double maximum = 0;
    stats->get_Maximum(&maximum);
    // A maximum of exactly 2147483647 still passes; 2147483648 does not.
    if (maximum <= 2147483647.0) return S_OK;
    // The message is extra: without a callback manager on this thread the returned code alone
    // tells the caller.
    if (auto manager = dalk::ThreadCallbackManager()) {
        BSTR empty = SysAllocString(L"");
        manager->SetMessage(50, 10663, empty, empty);
        SysFreeString(empty);
    }
    return kStatsNoVatUnsignedRange;
}

std::wstring UniqueVatName() {
    // The counter is shared by all threads, and its atomic increment gives each call a different
    // name: vat_1, vat_2 and so on.
    static std::atomic<uint32_t> counter{0};
    return L"vat_" + std::to_wstring(++counter);
}

// Blocks are read one after another on this thread, and the tasks share the cells within a block.
// Nothing is written to the dataset until the cursor is through, so a cancelled or failed read
// stores no statistics.
LONG StatsAndVat(IFunctionRasterDataset* dataset, LONG taskCount, ITrackCancel* tracker, IFunctionRasterDataset** out) {
    TrackCancelProgressorGuard guard(tracker);
    ComPtr<IRasterDataset> asDataset;
    ComPtr<IGeoDataset> geo;
    ComPtr<IRaster> raster;
    if (FAILED(QueryTo(dataset, &asDataset)) || FAILED(QueryTo(asDataset.Get(), &geo))) return E_NOINTERFACE;
    if (HRESULT hr = GEOUTIL_GetRaster(geo.Get(), &raster, 0); FAILED(hr)) return hr;
    ComPtr<IRasterProps> props;
    if (FAILED(QueryTo(raster.Get(), &props)) || !props) return E_NOINTERFACE;
    rstPixelType pixelType = PT_UNKNOWN;
    props->get_PixelType(&pixelType);
    // Types below PT_FLOAT end with a dataset to hand back and so need `out`; for the others it
    // may be null. This is checked before the long read rather than after it.
    if (pixelType < PT_FLOAT && !out) return E_POINTER;
    const LONG bandCount = GEOUTIL_GetBandCount(raster.Get());
    ComPtr<IRawBlocks> blocks;
    if (FAILED(QueryTo(raster.Get(), &blocks)) || !blocks) return E_NOINTERFACE;
    LONG rows = 0, columns = 0;
    ComPtr<IPnt> blockSize;
    if (HRESULT hr = FunctionRasterBlockSize(dataset, blocks.Get(), pixelType, rows, columns, blockSize); FAILED(hr))
        return hr;
    // Error information left on the thread by earlier calls is cleared, so that it is not taken
    // for an error of this run.
    SetErrorInfo(0, nullptr);

    ComPtr<IStepProgressor> stepper;
    if (tracker) {
        if (IProgressor* saved = guard.SavedProgressor()) QueryTo(saved, &stepper);
        // The progressor is taken off the tracker and stepped here instead, once for each block.
        tracker->putref_Progressor(nullptr);
    }
    ot_ns::task_poolT<IPBFilterTask> pool;
    LONG width = 0, height = 0;
    props->get_Width(&width);
    props->get_Height(&height);
    if (stepper) {
        // The product is formed in 64 bits, and the test for 0 below keeps the division from
        // failing.
        uint64_t perBlock = uint64_t(int64_t(rows) * columns);
        if (perBlock == 0) perBlock = 1;
        stepper->put_MinRange(0);
        // The length of the bar is estimated from cell counts: 1000 x 800 cells in one band with
        // blocks of 65536 cells give 800000 / 65536 = 12, plus 1 = 13 steps.
        stepper->put_MaxRange(static_cast<LONG>(uint64_t(width) * uint64_t(bandCount) * uint64_t(height) / perBlock + 1));
        stepper->put_StepValue(1);
        stepper->put_Position(0);
        stepper->Show();
    }
    StatsTaskList statsTasks;
    FilterTaskList filterTasks;
    // The two lists are made together: the filter tasks are run on every block, and the statistics
    // tasks are what the results are written from at the end.
    PBStatsHistoTask::s_MakeSinglePassPBStatsHistoTasks(true, taskCount, bandCount, height, width, pixelType, statsTasks,
                                                        filterTasks);
    MultiresolutionRasterCursor cursor;
    if (!cursor) return E_FAIL;
    cursor.put_AllowResize(0);
    HRESULT opening = cursor.Init(raster.Get(), blockSize.Get());
    if (opening < 0) return opening;
    // S_FALSE from Init means there is no block to read: the loop is skipped, and the writing
    // below starts from tasks that have counted nothing.
    SHORT more = opening == S_FALSE ? 0 : -1;
    while (more != 0) {
        // Cancelling is noticed between blocks, so a block that has been started is always
        // finished.
        if (detail::StopRequested(tracker)) return E_ABORT;
        if (stepper) stepper->Step();
        ComPtr<IPnt> origin;
        ComPtr<IPixelBlock> block;
        cursor.get_TopLeft(&origin);
        cursor.get_PixelBlock(&block);
        if (!origin || !block) return E_FAIL;
        LONG bw = 0, bh = 0;
        block->get_Width(&bw);
        block->get_Height(&bh);
        // There are never more tasks than rows in the block: a block 3 rows high uses at most 3 of
        // 8 tasks.
        LONG count = std::min(bh, taskCount);
        if (int64_t(bw) * bh < kMinCellsPerSplitBlock) count = 1;
        detail::RunStatisticsTasks(count, filterTasks, origin.Get(), block.Get(), pool);
        if (HRESULT hr = cursor.Next(&more); FAILED(hr)) return hr;
    }

    // Types below PT_FLOAT get statistics and a table, and `out` receives a dataset. The others
    // get statistics only, and `out`, if given, is set to null.
    if (pixelType < PT_FLOAT) return s_WriteStatisticsAndInMemoryVAT(dataset, statsTasks, out);
    if (out) *out = nullptr;
    return PBStatsHistoTask::s_WriteStatistics(asDataset.Get(), statsTasks);
}

}  // namespace

// The tasks must already have counted every block. The result is either a new dataset wrapped
// around the table or, where no table can be made for the values or bands, the given dataset
// itself; the returned code tells which.
HRESULT s_WriteStatisticsAndInMemoryVAT(IFunctionRasterDataset* dataset, StatsTaskList& tasks,
                                        IFunctionRasterDataset** out) {
    if (!dataset || !out) return E_POINTER;
    if (tasks.empty()) return E_INVALIDARG;
    try {
        ComPtr<IRasterDataset> asDataset;
        if (FAILED(QueryTo(dataset, &asDataset))) return E_NOINTERFACE;
        // Statistics are written first because the range check below reads the maximum back from
        // the dataset.
        if (HRESULT hr = PBStatsHistoTask::s_WriteStatistics(asDataset.Get(), tasks); FAILED(hr)) return hr;
        HRESULT range = CheckVatRange(asDataset.Get());
        if (FAILED(range)) return range;
        // The extra reference makes both kinds of result alike for the caller, who releases `out`
        // in either case.
        auto handBack = [&](HRESULT hr) {
            dataset->AddRef();
            *out = dataset;
            return hr;
        };
        // This code is not a failure: the statistics are stored, and only the table is left out.
        if (range == kStatsNoVatUnsignedRange) return handBack(range);
        {
            ComPtr<IRasterDatasetRaster> rasterOf;
            ComPtr<IRaster> raster;
            ComPtr<IRasterBandCollection> bands;
            LONG count = 0;
            if (FAILED(QueryTo(dataset, &rasterOf)) || FAILED(rasterOf->get_Raster(&raster)) || !raster ||
                FAILED(raster.As(bands)))
                return E_NOINTERFACE;
            bands->get_Count(&count);
            // The table describes one band, so a multiband dataset comes back unchanged with
            // S_FALSE.
            if (count > 1) return handBack(S_FALSE);
        }

        ComPtr<IWorkspaceFactory> factory = Create<IWorkspaceFactory>(dalk::ParseGuid("{7F2BC55C-B902-43D0-A566-AA47EA9FDA2C}"));
        if (!factory) return E_NOINTERFACE;
        BSTR parent = SysAllocString(L"not used");
        BSTR storeName = SysAllocString(L"InMemory");
        ComPtr<IName> name;
        HRESULT hr = factory->Create(parent, storeName, nullptr, nullptr, &name);
        // The strings are freed before the result is tested, so no return path leaks them.
        SysFreeString(parent);
        SysFreeString(storeName);
        if (FAILED(hr)) return hr;
        ComPtr<IUnknown> opened;
        if (!name) return E_FAIL;
        if (FAILED(hr = name->Open(&opened))) return hr;
        ComPtr<IFeatureWorkspace> workspace;
        if (FAILED(hr = QueryTo(opened.Get(), &workspace))) return hr;

        auto fields = dalk::host::table::CreateFields();
        if (!fields) return E_OUTOFMEMORY;
        // COUNT is a double field: a count above 2147483647 still fits.
        const std::pair<const wchar_t*, LONG> columns[] = {{L"OBJECTID", dalkFieldTypeOID},
                                                           {L"VALUE", dalkFieldTypeInteger},
                                                           {L"COUNT", dalkFieldTypeDouble}};
        // The order of the columns fixes the indexes used when the rows are filled: OBJECTID is 0,
        // VALUE is 1 and COUNT is 2.
        for (const auto& [fieldName, type] : columns) {
            auto field = dalk::host::table::CreateField(fieldName, type);
            ComPtr<IField> asField;
            // If the field could not be made, `hr` still holds the success of an earlier call, so
            // E_FAIL takes its place.
            if (!field || FAILED(field.As(asField)) || FAILED(hr = fields->AddField(asField.Get()))) return FAILED(hr) ? hr : E_FAIL;
        }
        BSTR tableName = SysAllocString(UniqueVatName().c_str());
        BSTR keyword = SysAllocString(L"");
        ComPtr<ITable> table;
        hr = workspace->CreateTable(tableName, fields.Get(), nullptr, nullptr, keyword, &table);
        SysFreeString(tableName);
        SysFreeString(keyword);
        if (FAILED(hr)) return hr;
        if (!table) return E_FAIL;

        ComPtr<ICursor> insert;
        if (FAILED(hr = table->Insert(VARIANT_TRUE, &insert))) return hr;
        ComPtr<IRowBuffer> buffer;
        if (FAILED(hr = table->CreateRowBuffer(&buffer))) return hr;
        ComPtr<IValueCountSink> sink = Create<IValueCountSink>(CLSID_ValueCountTable);
        ComPtr<IValueCountTable> sinkTable;
        if (!sink || FAILED(sink.As(sinkTable))) return E_NOINTERFACE;
        // Only the first task is read, which is enough because multiband datasets have already
        // returned. The check for an empty list at the top makes this index valid.
        tasks[0]->WriteHistogramToTable(0, sink.Get());
        LONG entries = 0;
        sinkTable->get_Size(&entries);
        for (LONG i = 0; i < entries; ++i) {
            double value = 0, count = 0;
            sinkTable->get_Value(i, &value);
            sinkTable->get_Count(i, &count);
            dalk::VariantHolder v(value), c(count);
            // One buffer serves all the rows, so both columns are set anew before each insert. A
            // value 5 counted 1200 times becomes the row VALUE 5, COUNT 1200.
            buffer->put_Value(1, v);
            buffer->put_Value(2, c);
            dalk::VariantHolder oid;
            if (FAILED(hr = insert->InsertRow(buffer.Get(), &oid))) return hr;
        }

        auto function = Create<IRasterFunction>(dalk::host::CLSID_AttributeTableFunction);
        auto arguments = Create<IRasterFunctionArguments>(dalk::host::CLSID_RasterFunctionArguments);
        auto wrapped = Create<IFunctionRasterDataset>(dalk::host::CLSID_FunctionRasterDataset);
        if (!function || !arguments || !wrapped) return E_NOINTERFACE;
        // The table is attached through a function raster wrapped around the dataset, not stored
        // with the dataset itself. Both arguments must be in place before Init, which ties them to
        // the function.
        if (FAILED(hr = arguments->putref_AttributeTable(table.Get()))) return hr;
        if (FAILED(hr = arguments->putref_Raster(dataset))) return hr;
        if (FAILED(hr = wrapped->Init(function.Get(), arguments.Get()))) return hr;
        *out = wrapped.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// `raster` may be null, in which case one is opened from the dataset; the other pointers are
// required. The pointers are checked here because the guards inside use the environment without
// testing it.
LONG SaveFunctionRasterDataset(IFunctionRasterDataset* dataset, IRaster* raster, IDatasetName* outputName,
                               IRasterAnalysisEnvironment* environment, IRasterDataset** out, bool useHostCopy) {
    if (!dataset || !outputName || !environment || !out) return E_POINTER;
    try {
        return SaveDataset(dataset, raster, outputName, environment, out, useHostCopy);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

LONG CreateFunctionRasterDatasetStatsAndVAT(IFunctionRasterDataset* dataset, LONG taskCount, ITrackCancel* tracker,
                                            IFunctionRasterDataset** out) {
    if (!dataset) return E_POINTER;
    // A count below 1 would leave the block loop with no task to run.
    if (taskCount < 1) return E_INVALIDARG;
    try {
        // `out` is not checked here, since whether it is needed depends on the pixel type, which
        // is read inside.
        return StatsAndVat(dataset, taskCount, tracker, out);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace Vu

// This has C linkage, so callers can find it by its plain name. No exception crosses the boundary,
// because the function it calls catches them all.
extern "C" LONG dalkSaveFunctionRasterDataset(IFunctionRasterDataset* dataset, IRaster* raster,
                                              IDatasetName* outputName, IRasterAnalysisEnvironment* environment,
                                              IRasterDataset** out, bool useHostCopy) {
    return Vu::SaveFunctionRasterDataset(dataset, raster, outputName, environment, out, useHostCopy);
}

// The codes pass through unchanged, including the success codes that mean statistics without a
// table, so a caller should not test for S_OK alone.
extern "C" LONG dalkCreateFunctionRasterDatasetStatsAndVAT(IFunctionRasterDataset* dataset, LONG taskCount,
                                                           ITrackCancel* tracker, IFunctionRasterDataset** out) {
    return Vu::CreateFunctionRasterDatasetStatsAndVAT(dataset, taskCount, tracker, out);
}
