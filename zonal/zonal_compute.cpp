// ComputeZonalStats1 and the zone-raster scan: the accumulation half of a zonal operation.
// The calling thread prepares the rasters and builds the zone map; read tasks fetch blocks
// on the worker pool (file rasters re-created on each worker, in-memory ones read here),
// the next blocks while the statistics tasks accumulate the current one, each block is
// dealt to the statistics tasks in block order, and the tasks' accumulators are then
// merged in a tree of accumulate tasks and moved into the record.
#include "zonal/zonal_op.h"
#include "zonal/zonal_read_task.h"
#include "zonal/zonal_run_support.h"
#include "zonal/zonal_tasks.h"

#include "engine/vu_progressor.h"
#include "parallel/function_raster_stats.h"
#include "parallel/pb_task.h"
#include "parallel/raster_grid.h"
#include "parallel/task_pool.h"
#include "platform/bexhold/bexhold.h"
#include "platform/com/errorinfo.h"
#include "platform/bexhold/raster_stream.h"
#include "platform/host/clsids.h"
#include "platform/host/table/feature.h"
#include "platform/host/table/table.h"
#include "platform/host/table/table_host.h"
#include "server/class_map.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/resources.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <string>
#include <type_traits>
#include <new>

namespace {

using namespace zonal_detail;
using ZonalPool = ot_ns::task_poolT<IPBZonalTask>;

std::atomic<LONG> g_maxBlockRows{0};
std::atomic<LONG> g_maxBlockColumns{0};
std::atomic<bool> g_readAhead{true};

// Waits for every task of the pool before the scope ends, so that no early return leaves
// a worker touching tasks or blocks that are being destroyed.
class PoolDrain {
public:
    explicit PoolDrain(ZonalPool& pool) : m_pool(pool) {}
    ~PoolDrain() { m_pool.wait(); }
    PoolDrain(const PoolDrain&) = delete;
    PoolDrain& operator=(const PoolDrain&) = delete;

private:
    ZonalPool& m_pool;
};

// The tracker's progressor is taken away for the run (the guard puts it back, hidden).
class ProgressorSwap {
public:
    explicit ProgressorSwap(ITrackCancel* tracker) : m_guard(tracker) {
        if (!tracker) return;
        tracker->putref_Progressor(nullptr);
        if (IProgressor* saved = m_guard.SavedProgressor()) QueryTo(saved, m_step.GetAddressOf());
    }
    ProgressorSwap(const ProgressorSwap&) = delete;
    ProgressorSwap& operator=(const ProgressorSwap&) = delete;
    IStepProgressor* Step() const { return m_step.Get(); }

private:
    Vu::TrackCancelProgressorGuard m_guard;
    ComPtr<IStepProgressor> m_step;
};

bool Continue(ITrackCancel* tracker) {
    if (!tracker) return true;
    VARIANT_BOOL go = VARIANT_TRUE;
    if (FAILED(tracker->Continue(&go))) return true;
    return go != VARIANT_FALSE;
}

// The dataset made into a raster on the environment's grid. The host's raster of a
// dataset is a fresh view, so matching it to the settings changes nothing of the caller's.
HRESULT MakeRaster(IUnknown* dataset, IRasterAnalysisEnvironment* environment, ComPtr<IRaster>& raster) {
    if (!dataset) return E_POINTER;
    raster = nullptr;
    HRESULT hr = GEOUTIL_GetRaster(dataset, raster.GetAddressOf(), 0);
    if (FAILED(hr)) return hr;
    if (!raster) return E_FAIL;
    if (environment) {
        hr = GEOUTIL_MatchRasterPropsToSettings(raster.Get(), environment, true);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// A converter of the host that follows the environment's settings.
HRESULT NewConverter(IRasterAnalysisEnvironment* environment, ComPtr<IRasterOpBaseSPS>& converter) {
    converter = nullptr;
    HRESULT hr = YbCreateInstance(dalk::host::table::CLSID_DatasetConverter, nullptr, 23, uuidof<IRasterOpBaseSPS>(),
                                  converter.AsVoid());
    if (FAILED(hr)) return hr;
    if (!converter) return E_FAIL;
    ComPtr<IRasterAnalysisSettings> settings;
    if (SUCCEEDED(QueryTo(converter.Get(), settings.GetAddressOf()))) settings->CopySettings(environment);
    return S_OK;
}

bool IsRasterData(IUnknown* dataset) {
    ComPtr<IRaster> raster;
    ComPtr<IRasterDataset> rasterDataset;
    ComPtr<IRasterBand> band;
    return SUCCEEDED(QueryTo(dataset, raster.GetAddressOf())) ||
           SUCCEEDED(QueryTo(dataset, rasterDataset.GetAddressOf())) || SUCCEEDED(QueryTo(dataset, band.GetAddressOf()));
}

// A dataset as a raster on the environment's grid: rasters as a matched fresh view (the
// caller's raster keeps its own extent), anything else through the converter.
HRESULT ConvertDataset(IRasterOpBaseSPS* converter, IGeoDataset* dataset, IRasterAnalysisEnvironment* environment,
                       ComPtr<IRaster>& raster) {
    if (!dataset || !converter) return E_POINTER;
    if (IsRasterData(dataset)) return MakeRaster(dataset, environment, raster);
    raster = nullptr;
    HRESULT hr = converter->ToRaster(converter, dataset, raster.GetAddressOf(), 0, -1);
    if (FAILED(hr)) return hr;
    return raster ? S_OK : E_FAIL;
}

// The text zone field as the zone table's workspace would store it.
HRESULT ValidateTextZoneField(IWorkspace* workspace, ComPtr<IField>& zoneField, BString& zoneFieldName) {
    if (!zoneField) return E_UNEXPECTED;
    ComPtr<IFieldChecker> checker;
    HRESULT hr = YbCreateInstance(dalk::host::table::CLSID_FieldChecker, nullptr, 23, uuidof<IFieldChecker>(),
                                  checker.AsVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IFieldsEdit> set;
    hr = YbCreateInstance(dalk::host::table::CLSID_Fields, nullptr, 23, uuidof<IFieldsEdit>(), set.AsVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IFields> fields;
    if (!checker || !set || FAILED(QueryTo(set.Get(), fields.GetAddressOf()))) return E_FAIL;
    if (FAILED(hr = set->AddField(zoneField.Get()))) return hr;
    if (FAILED(hr = checker->putref_ValidateWorkspace(workspace))) return hr;
    ComPtr<IUnknown> errors;
    ComPtr<IFields> fixed;
    if (FAILED(hr = checker->ValidateField(fields.Get(), errors.GetAddressOf(), fixed.GetAddressOf()))) return hr;
    if (!fixed) return S_OK;
    ComPtr<IField> first;
    LONG type = 0;
    if (FAILED(fixed->get_Field(0, first.GetAddressOf())) || !first || FAILED(first->get_Type(&type)) || type != 4)
        return E_UNEXPECTED;
    zoneField = first;
    zoneFieldName.Empty();
    return first->get_Name(zoneFieldName.GetAddress());
}

// Tells the host that the raster is about to be read block by block.
void GiveReadHint(IRaster* raster) {
    ComPtr<IRasterReadHint> hint;
    if (raster && SUCCEEDED(QueryTo(raster, hint.GetAddressOf())) && hint) hint->put_ReadHint(4);
}

HRESULT RasterSize(IRaster* raster, LONG& width, LONG& height, rstPixelType& type) {
    ComPtr<IRasterProps> props;
    HRESULT hr = QueryTo(raster, props.GetAddressOf());
    if (FAILED(hr)) return hr;
    if (FAILED(hr = props->get_Width(&width))) return hr;
    if (FAILED(hr = props->get_Height(&height))) return hr;
    return props->get_PixelType(&type);
}

bool RasterHoldsIntegers(IRaster* raster) {
    ComPtr<IRasterBandCollection> bands;
    if (FAILED(QueryTo(raster, bands.GetAddressOf()))) return false;
    ComPtr<IRasterBand> band;
    if (FAILED(bands->Item(0, band.GetAddressOf())) || !band) return false;
    ComPtr<IRasterProps> props;
    if (FAILED(QueryTo(band.Get(), props.GetAddressOf()))) return false;
    VARIANT_BOOL integer = VARIANT_FALSE;
    return SUCCEEDED(props->get_IsInteger(&integer)) && integer == VARIANT_TRUE;
}

HRESULT BlockSize(IRaster* raster, rstPixelType type, LONG layers, bool square, LONG& rows, LONG& columns) {
    ComPtr<IRawBlocks> rawBlocks;
    HRESULT hr = QueryTo(raster, rawBlocks.GetAddressOf());
    if (FAILED(hr)) return hr;
    hr = GEOUTIL_GetDefaultPBSize(rawBlocks.Get(), type, 0.5, layers, rows, columns, square);
    if (FAILED(hr)) return hr;
    if (rows < 1 || columns < 1) return E_FAIL;
    if (const LONG limit = g_maxBlockRows.load(); limit > 0) rows = std::min(rows, limit);
    if (const LONG limit = g_maxBlockColumns.load(); limit > 0) columns = std::min(columns, limit);
    return S_OK;
}

bool IsMultidimensionalRaster(IRaster* raster) {
    ComPtr<IRasterDataset> dataset;
    ComPtr<IRawBlocks> rawBlocks;
    VARIANT_BOOL multidimensional = VARIANT_FALSE;
    return SUCCEEDED(GEOUTIL_GetRasterDatasetFromRaster(raster, dataset.GetAddressOf(), 0)) && dataset &&
           SUCCEEDED(QueryTo(dataset.Get(), rawBlocks.GetAddressOf())) &&
           SUCCEEDED(rawBlocks->get_IsMultidimensional(&multidimensional)) && multidimensional == VARIANT_TRUE;
}

// In-memory rasters are read on this thread; so are rasters that cannot be re-created on a
// worker (views that no stored dataset backs), as before read tasks existed.
bool ReadOnDrivingThread(IRaster* raster) {
    bool inMemory = false;
    if (FAILED(IsRasterInMemoryWorkspace(raster, &inMemory)) || inMemory) return true;
    return !CanSaveRaster(raster);
}

// Where the mask is read. A mask with a stored dataset of its own must tell whether that
// lies in memory: a failure to tell is the run's failure. A mask with none (a view over no
// dataset, a function raster) is read on this thread.
HRESULT MaskReadsHere(IRaster* mask, bool& here) {
    here = true;
    ComPtr<IRasterDataset> dataset;
    ComPtr<IDataset> stored;
    if (FAILED(GEOUTIL_GetRasterDatasetFromRaster(mask, dataset.GetAddressOf(), 0)) || !dataset ||
        FAILED(QueryTo(dataset.Get(), stored.GetAddressOf())) || !stored)
        return S_OK;
    bool inMemory = false;
    const HRESULT hr = IsRasterInMemoryWorkspace(mask, &inMemory);
    if (FAILED(hr)) return hr;
    here = inMemory || !CanSaveRaster(mask);
    return S_OK;
}

// What a failed task leaves on its worker's thread besides its exception: only a read
// carries error information (the reason of the host's failed read).
void CarryReason(ZonalRasterReadTask& task) { task.CarryErrorInfo(); }
template <class T>
void CarryReason(T&) {}

template <class T>
void Rethrow(const std::vector<std::shared_ptr<T>>& tasks, size_t first, size_t count) {
    for (size_t i = first; i < first + count && i < tasks.size(); ++i)
        if (tasks[i] && tasks[i]->exception) {
            CarryReason(*tasks[i]);
            std::rethrow_exception(tasks[i]->exception);
        }
    throw ZonalTaskException(E_FAIL);  // the pool failed without a task saying why
}

template <class T>
void Rethrow(const std::vector<std::shared_ptr<T>>& tasks, size_t count) {
    Rethrow(tasks, 0, count);
}

// One task pool per read slot, so that the driver can wait for one block's read while
// the others go on; each pool is drained before the tasks and blocks it reads into die.
class ReadSlots {
public:
    explicit ReadSlots(size_t count) {
        for (size_t i = 0; i < count; ++i) m_pools.push_back(std::make_unique<ZonalPool>());
    }
    ~ReadSlots() {
        for (auto& pool : m_pools) pool->wait();
    }
    ReadSlots(const ReadSlots&) = delete;
    ReadSlots& operator=(const ReadSlots&) = delete;
    ZonalPool& operator[](size_t slot) { return *m_pools[slot]; }

private:
    std::vector<std::unique_ptr<ZonalPool>> m_pools;
};

// The blocks of a width x height window, row by row and left to right, block k read by
// slot k mod slots: assign(slot, column, row) starts a block's read on its slot, await(slot)
// waits for it (and throws its failure), use(slot) takes the block in block order. With
// read-ahead the slot of block k - 1 is given block k - 1 + slots as soon as block k - 1
// has been used; without, a batch of `slots` blocks is read before any of it is used.
template <class Assign, class Await, class Use>
HRESULT WalkBlocks(LONG width, LONG height, LONG blockColumns, LONG blockRows, size_t slots, bool readAhead,
                   Assign&& assign, Await&& await, Use&& use) {
    const int64_t across = (static_cast<int64_t>(width) + blockColumns - 1) / blockColumns;
    const int64_t count = across * ((static_cast<int64_t>(height) + blockRows - 1) / blockRows);
    const int64_t window = static_cast<int64_t>(slots);
    int64_t issued = 0;
    auto slotOf = [&](int64_t block) { return static_cast<size_t>(block % window); };
    for (int64_t block = 0; block < count; ++block) {
        if (readAhead || block % window == 0) {
            for (; issued < std::min(block + window, count); ++issued) {
                const HRESULT hr = assign(slotOf(issued), static_cast<LONG>(issued % across * blockColumns),
                                          static_cast<LONG>(issued / across * blockRows));
                if (FAILED(hr)) return hr;
            }
            // Without read-ahead the first failing read of the batch fails the run.
            if (!readAhead)
                for (int64_t b = block; b < issued; ++b) await(slotOf(b));
        }
        await(slotOf(block));
        const HRESULT hr = use(slotOf(block));
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Zone keys of one block's valid cells, added to the list in order of first appearance.
// Values no 32-bit zone can hold (u32 above 2^31 - 1, floats outside the range) are not
// keys: the first few go to `unfit`, and the run refuses them.
HRESULT CollectBlockZoneValues(const ZonalPlane& zone, std::vector<int32_t>& values, ZoneMap& map,
                               std::vector<double>& unfit) {
    const int64_t cells = static_cast<int64_t>(zone.width) * zone.height;
    auto collect = [&](auto* data) {
        using Cell = std::remove_cv_t<std::remove_pointer_t<decltype(data)>>;
        int32_t lastKey = 0;
        bool haveLast = false;
        auto visit = [&](int64_t cell) {
            if constexpr (std::is_floating_point_v<Cell> || std::is_same_v<Cell, uint32_t>) {
                const double d = static_cast<double>(data[cell]);
                if (!(d > -2147483649.0 && d < 2147483648.0)) {
                    if (unfit.size() < 5 && std::find(unfit.begin(), unfit.end(), d) == unfit.end()) unfit.push_back(d);
                    return;
                }
            }
            const int32_t key = zonal_detail::ZoneKey(data[cell]);
            if (haveLast && key == lastKey) return;
            lastKey = key;
            haveLast = true;
            // try_emplace makes no node for a key already listed.
            if (map.try_emplace(key, static_cast<int32_t>(values.size())).second) values.push_back(key);
        };
        // Eight cells per mask byte: whole bytes of valid or invalid cells need no bit tests.
        const int64_t wholeBytes = cells / 8;
        for (int64_t byte = 0; byte < wholeBytes; ++byte) {
            const uint8_t bits = zone.mask[byte];
            if (bits == 0) continue;
            const int64_t first = byte * 8;
            if (bits == 0xFF) {
                // Inside a run a whole byte of the last key adds nothing.
                if (haveLast && zonal_detail::EightOfZone(data + first, lastKey)) continue;
                for (int j = 0; j < 8; ++j) visit(first + j);
            } else {
                for (int j = 0; j < 8; ++j)
                    if (bits & Vu::s_Bit[j]) visit(first + j);
            }
        }
        for (int64_t cell = wholeBytes * 8; cell < cells; ++cell)
            if (zone.mask[cell >> 3] & Vu::s_Bit[cell & 7]) visit(cell);
    };
    switch (zone.pixelType) {
    case 0: case 1: case 2: case 3: collect(static_cast<const uint8_t*>(zone.data)); break;
    case 4: collect(static_cast<const int8_t*>(zone.data)); break;
    case 5: collect(static_cast<const uint16_t*>(zone.data)); break;
    case 6: collect(static_cast<const int16_t*>(zone.data)); break;
    case 7: collect(static_cast<const uint32_t*>(zone.data)); break;
    case 8: collect(static_cast<const int32_t*>(zone.data)); break;
    case 9: collect(static_cast<const float*>(zone.data)); break;
    case 10: collect(static_cast<const double*>(zone.data)); break;
    default: return E_INVALIDARG;
    }
    return S_OK;
}

// An environment of the workers' own that follows the operation's settings.
ComPtr<IRasterAnalysisEnvironment> MakeWorkerEnvironment(IRasterAnalysisEnvironment* environment) {
    ComPtr<IRasterAnalysisEnvironment> worker = dalk::host::CreateEnvironment();
    ComPtr<IRasterAnalysisSettings> settings;
    if (worker && environment && SUCCEEDED(QueryTo(worker.Get(), settings.GetAddressOf())))
        settings->CopySettings(environment);
    return worker;
}

// One block of the zone-map scan on a worker: reads the zone (and mask) block and lists
// its zone keys in order of first appearance. Merged in block order, the lists give the
// same zone order as one scan of all blocks.
class ZoneScanTask final : public IPBZonalTask {
public:
    explicit ZoneScanTask(std::shared_ptr<ZonalRasterReadTask> read) : reader(std::move(read)) {}

    LONG Execute(Dummy& context, const volatile LONG* volatile& stop) override {
        keys.clear();
        if (reader->Execute(context, stop) != 0) {
            exception = reader->GetException();
            return -1;
        }
        try {
            ComPtr<IPixelBlock> zoneBlock, noValue, maskBlock;
            HRESULT hr = reader->GetPixelBlocks(zoneBlock.GetAddressOf(), noValue.GetAddressOf(),
                                                maskBlock.GetAddressOf());
            ZonalPlane zone, unused;
            if (SUCCEEDED(hr)) hr = UnpackZonalBlocks(zoneBlock.Get(), zoneBlock.Get(), maskBlock.Get(), zone, unused);
            ZoneMap seen;
            unfit.clear();
            if (SUCCEEDED(hr)) hr = CollectBlockZoneValues(zone, keys, seen, unfit);
            if (FAILED(hr)) throw ZonalTaskException(hr);
            return 0;
        } catch (...) {
            exception = std::current_exception();
            return -1;
        }
    }

    std::shared_ptr<ZonalRasterReadTask> reader;
    std::vector<int32_t> keys;
    std::vector<double> unfit;
    std::exception_ptr exception;
};

// Refuses zone values no 32-bit zone holds, naming them.
HRESULT RefuseUnfitZones(const std::vector<double>& unfit) {
    std::wstring list;
    for (double v : unfit) {
        char text[32];
        const bool whole = std::fabs(v) < 1e18 && v == std::trunc(v);
        const auto done = whole ? std::to_chars(text, text + sizeof text, v, std::chars_format::fixed)
                                : std::to_chars(text, text + sizeof text, v);
        list += (list.empty() ? L"" : L", ") + std::wstring(text, done.ptr);
    }
    const std::wstring message = L"zone values must lie from -2147483648 to 2147483647 (32-bit zones); the zone raster holds " +
                                 list + (unfit.size() >= 5 ? L", ..." : L"");
    dalk::com::SetErrorInfoText(GUID{}, L"ZonalStatistics", message.c_str());
    return DISP_E_OVERFLOW;
}

void CarryReason(ZoneScanTask& task) { task.reader->CarryErrorInfo(); }

}  // namespace

HRESULT ZonalOpImpl::PrepareForWrite(IGeoDataset* zone, LONG statisticBits, IRasterAnalysisEnvironment* environment,
                                     ITrackCancel*) {
    ZonalOpRecord& r = *m_impl;
    try {
        r.zoneDataset = ComPtr<IGeoDataset>(zone);
        r.statisticBits = statisticBits;
        r.environment = ComPtr<IRasterAnalysisEnvironment>(environment);
        r.zoneRaster = nullptr;
        HRESULT hr = MakeRaster(zone, environment, r.zoneRaster);
        if (FAILED(hr)) return hr;
        ComPtr<IGeoDataset> maskDataset;
        if (environment) environment->get_Mask(maskDataset.GetAddressOf());
        if (maskDataset) {
            r.maskRaster = nullptr;
            hr = MakeRaster(maskDataset.Get(), environment, r.maskRaster);
            if (FAILED(hr)) return hr;
            if (FAILED(hr = Vu::PinToGrid(r.zoneRaster.Get(), r.maskRaster.Get()))) return hr;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

void ZonalSetMaxBlockSize(LONG rows, LONG columns) {
    g_maxBlockRows = rows;
    g_maxBlockColumns = columns;
}

void ZonalSetReadAhead(bool on) { g_readAhead = on; }

HRESULT ZonalOpImpl::BuildZoneMapFromRaster() {
    ZonalOpRecord& r = *m_impl;
    if (!r.zoneRaster) return E_POINTER;
    try {
        LONG width = 0, height = 0;
        rstPixelType type = PT_UCHAR;
        HRESULT hr = RasterSize(r.zoneRaster.Get(), width, height, type);
        if (FAILED(hr)) return hr;
        // Block size: a layer per function-tree level and one for the zones (and the mask),
        // of the tree's widest pixel type, within the stored dataset's limits.
        Vu::FRDExpressionTreeStatsOperator tree = MeasureTree(r.zoneRaster.Get());
        if (tree.getMaxPT() >= PT_U1) type = tree.getMaxPT();
        LONG blockRows = 0, blockColumns = 0;
        hr = BlockSize(r.zoneRaster.Get(), type, tree.getMaxDepth() + (r.maskRaster ? 2 : 1), true, blockRows,
                       blockColumns);
        if (FAILED(hr)) return hr;
        if (FAILED(hr = ClampToStoredDataset(nullptr, r.zoneRaster.Get(), blockRows, blockColumns))) return hr;

        // Progress and cancellation through the tracker the calling thread registered.
        ComPtr<ITrackCancel> tracker;
        {
            ComPtr<IVUProgressor> relay;
            if (SUCCEEDED(YbCreateInstance(dalk::kClsidVUProgressor, nullptr, 23, uuidof<IVUProgressor>(),
                                           relay.AsVoid())) &&
                relay) {
                relay->get_TrackCancel(tracker.GetAddressOf());
            }
        }
        Vu::TrackCancelProgressorGuard guard(tracker.Get());
        ComPtr<IStepProgressor> step;
        if (IProgressor* saved = guard.SavedProgressor()) QueryTo(saved, step.GetAddressOf());
        if (step) {
            BString message(dalk::FindStringResource(204));
            step->put_Message(message.Get());
            step->put_MinRange(0);
            step->put_MaxRange((height / blockRows + 1) * (width / blockColumns + 1));
            step->put_StepValue(1);
            step->put_Position(0);
            step->Show();
        }

        r.integerZoneValues.clear();
        r.integerZoneValues.reserve(1024);
        r.zoneMap.clear();

        // Blocks are read and listed on as many workers as the run will use and merged here
        // in block order.
        LONG environmentFactor = 0;
        ComPtr<IRasterAnalysisSettings> settings;
        if (r.environment && SUCCEEDED(QueryTo(r.environment.Get(), settings.GetAddressOf())))
            settings->get_ParallelFactor(&environmentFactor);
        const LONG workers = ZonalParallelFactor(environmentFactor, ot_ns::hardware_thread_count(),
                                                 static_cast<int64_t>(width) * height);
        ComPtr<IRasterAnalysisEnvironment> workerEnvironment = MakeWorkerEnvironment(r.environment.Get());
        if (!workerEnvironment) return E_OUTOFMEMORY;
        const bool zoneHere = ReadOnDrivingThread(r.zoneRaster.Get());
        const bool maskHere = r.maskRaster && ReadOnDrivingThread(r.maskRaster.Get());
        const bool multidimensional = IsMultidimensionalRaster(r.zoneRaster.Get());
        // With read-ahead a task's next block starts as soon as its keys are merged here, not
        // when the slowest block of a batch is done. (Wider scans measured no faster: their
        // fresh blocks cost what the extra workers save.)
        const bool readAhead = g_readAhead.load();
        const size_t slots = std::max<size_t>(static_cast<size_t>(workers), readAhead ? 2 : 1);
        std::vector<std::shared_ptr<ZoneScanTask>> tasks;
        for (size_t i = 0; i < slots; ++i) {
            auto reader = std::make_shared<ZonalRasterReadTask>(true, false, r.maskRaster != nullptr, multidimensional,
                                                                false, blockColumns, blockRows, zoneHere, false,
                                                                maskHere, r.zoneSliceIndex, 0);
            hr = reader->PackRasters(r.zoneRaster.Get(), nullptr, r.maskRaster.Get(), workerEnvironment.Get());
            if (FAILED(hr)) return hr;
            tasks.push_back(std::make_shared<ZoneScanTask>(std::move(reader)));
        }

        ReadSlots scans(slots);
        hr = WalkBlocks(
            width, height, blockColumns, blockRows, slots, readAhead,
            [&](size_t slot, LONG column, LONG row) -> HRESULT {
                ZoneScanTask& task = *tasks[slot];
                const HRESULT assigned = task.reader->AssignBlock(column, row, r.zoneRaster.Get(), nullptr,
                                                                  r.maskRaster.Get());
                if (SUCCEEDED(assigned)) scans[slot].run(&task, &IPBZonalTask::Execute);
                return assigned;
            },
            [&](size_t slot) {
                if (scans[slot].wait() != 0) Rethrow(tasks, slot, 1);
            },
            [&](size_t slot) -> HRESULT {
                if (!Continue(tracker.Get())) return E_ABORT;
                if (step) step->Step();
                if (!tasks[slot]->unfit.empty()) return RefuseUnfitZones(tasks[slot]->unfit);
                for (const int32_t key : tasks[slot]->keys)
                    if (r.zoneMap.try_emplace(key, static_cast<int32_t>(r.integerZoneValues.size())).second)
                        r.integerZoneValues.push_back(key);
                return S_OK;
            });
        if (FAILED(hr)) return hr;
        if (step) step->put_Position(0);
        return S_OK;
    } catch (const ZonalTaskException& e) {
        return e.hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT ZonalOpImpl::ComputeZonalStats1(ITrackCancel* trackCancel) {
    ZonalOpRecord& r = *m_impl;
    if (!r.environment) return E_FAIL;
    try {
        // The dataset converter: the environment itself when it converts, else a new one
        // that follows the environment's settings.
        ComPtr<IRasterOpBaseSPS> converter;
        const bool environmentConverts =
            SUCCEEDED(QueryTo(r.environment.Get(), converter.GetAddressOf())) && converter;
        HRESULT hr = S_OK;
        if (!environmentConverts) {
            hr = NewConverter(r.environment.Get(), converter);
            if (FAILED(hr)) return hr;
        }

        // Value raster.
        ComPtr<IRaster> valueRaster;
        hr = ConvertDataset(converter.Get(), r.valueDataset.Get(), r.environment.Get(), valueRaster);
        if (FAILED(hr)) return hr;
        {
            ComPtr<IUnknown> valueFilter;
            hr = GEOUTIL_GetRasterTableFilter(valueRaster.Get(), valueFilter.GetAddressOf());
            if (FAILED(hr)) return hr;
        }

        // Zone field: zones named by a field of features or of a raster table.
        r.stringZones = false;
        r.zoneSource = false;
        ComPtr<IField> zoneField;
        BString zoneFieldName(L"VALUE");
        {
            ComPtr<IGeoDataDescriptor> fieldSource;
            if (SUCCEEDED(QueryTo(r.zoneDataset.Get(), fieldSource.GetAddressOf())) && fieldSource)
                fieldSource->get_Field(zoneField.GetAddressOf());
        }
        LONG zoneFieldType = 3;
        if (zoneField) {
            zoneField->get_Type(&zoneFieldType);
            zoneField->get_Name(zoneFieldName.GetAddress());
            if (zoneFieldType == 4) zoneField->get_Length(&r.zoneStringLength);
        }
        r.stringZones = zoneFieldType == 4;

        // Zone raster, and the table, selection and filter the zone map reads.
        ComPtr<ITable> zoneTable;
        ComPtr<ISelectionSet> zoneSelection;
        ComPtr<IQueryFilter> zoneFilter;
        bool secondPass = false;
        ComPtr<IRasterDescriptor> zoneDescriptor;
        if (SUCCEEDED(QueryTo(r.zoneDataset.Get(), zoneDescriptor.GetAddressOf())) && zoneDescriptor) {
            r.zoneSource = true;
            hr = GEOUTIL_GetRasterTableAndWorkspace(r.zoneDataset.Get(), zoneTable.GetAddressOf(), nullptr);
            if (FAILED(hr)) return hr;
            zoneDescriptor->get_SelectionSet(zoneSelection.GetAddressOf());
            zoneDescriptor->get_QueryFilter(zoneFilter.GetAddressOf());
            ComPtr<IRaster> described;
            hr = zoneDescriptor->get_Raster(described.GetAddressOf());
            if (FAILED(hr)) return hr;
            if (!described) return E_FAIL;
            // The descriptor's raster is the caller's view: match a copy of it.
            hr = Vu::CloneRasterView(described.Get(), r.zoneRaster);
            if (FAILED(hr)) return hr;
            hr = GEOUTIL_MatchRasterPropsToSettings(r.zoneRaster.Get(), r.environment.Get(), true);
            if (FAILED(hr)) return hr;
        } else {
            const bool features = GEOUTIL_IsFeatureClassData(r.zoneDataset.Get());
            ComPtr<IRasterizeOverlap> overlap;
            if (features && SUCCEEDED(QueryTo(converter.Get(), overlap.GetAddressOf())) && overlap) {
                overlap->put_OverlapPolicy(r.overlapPolicy);
                secondPass = r.overlapPolicy == dalkGPRasterizeOverlapDistinct;
            }
            if (!r.zoneRaster) {
                // Features are burnt on the value raster's grid, its own cell width and height
                // included, so that zones and values meet cell for cell.
                ComPtr<IRasterizeGrid> grid;
                if (features && SUCCEEDED(QueryTo(converter.Get(), grid.GetAddressOf())) && grid)
                    grid->putref_GridRaster(valueRaster.Get());
                hr = ConvertDataset(converter.Get(), r.zoneDataset.Get(), r.environment.Get(), r.zoneRaster);
                if (grid) grid->putref_GridRaster(nullptr);
                if (FAILED(hr)) return hr;
            }
            if (overlap && !r.overlapInfo) overlap->get_OverlapInfo(r.overlapInfo.GetAddressOf());
        }
        // Zones that may overlap are regrouped per feature after the accumulation; text zones
        // take their names back then.
        const bool stringZonesForSecondPass = secondPass && r.stringZones;
        if (stringZonesForSecondPass) r.stringZones = false;

        if (!zoneDescriptor) {
            // A converted zone is read through the converted raster and its table.
            ComPtr<IRasterDataset> converted;
            if (SUCCEEDED(GEOUTIL_GetRasterDatasetFromRaster(r.zoneRaster.Get(), converted.GetAddressOf(), 1)) &&
                converted) {
                ComPtr<IGeoDataset> asGeo;
                if (SUCCEEDED(QueryTo(converted.Get(), asGeo.GetAddressOf())) && asGeo) r.zoneDataset = asGeo;
            }
            ComPtr<IWorkspace> zoneWorkspace;
            hr = GEOUTIL_GetRasterTableAndWorkspace(r.zoneRaster.Get(), zoneTable.GetAddressOf(),
                                                    zoneWorkspace.GetAddressOf());
            if (FAILED(hr)) return hr;
            if (!r.stringZones) {
                zoneFieldName = BString(L"VALUE");
            } else {
                hr = ValidateTextZoneField(zoneWorkspace.Get(), zoneField, zoneFieldName);
                if (FAILED(hr)) return hr;
            }
        }

        // The zone raster's grid, as the environment made it, is the analysis window.
        if (FAILED(hr = Vu::PinToGrid(r.zoneRaster.Get(), valueRaster.Get()))) return hr;

        // Cell area and value type.
        LONG cellKind = 0;
        double cellSize = 0.0;
        r.environment->GetCellSize(&cellKind, &cellSize, nullptr);
        if (cellSize <= 0.0) {
            // No cell size set: the zone raster's own cells.
            ComPtr<IRasterProps> props;
            ComPtr<IPnt> meanCell;
            if (SUCCEEDED(QueryTo(r.zoneRaster.Get(), props.GetAddressOf())) &&
                SUCCEEDED(props->get_MeanCellSize(meanCell.GetAddressOf())) && meanCell) {
                double x = 0, y = 0;
                meanCell->get_X(&x);
                meanCell->get_Y(&y);
                r.cellArea = x * y;
            }
        } else {
            r.cellArea = cellSize * cellSize;
        }
        r.integerValues = RasterHoldsIntegers(valueRaster.Get());

        // Statistic bits.
        if (!r.integerValues) r.statisticBits &= ~kIntegerOnlyStats;
        const LONG distribution = r.statisticBits & kDistributionStats;
        r.circular = r.circularWrap > 0.0;
        if (r.circular) r.statisticBits &= kCircularStats;
        if (r.statisticBits == 0) return E_UNEXPECTED;

        // Mask, made before the zone map so that a zone raster scan sees only masked-in
        // zones.
        ComPtr<IGeoDataset> maskDataset;
        r.environment->get_Mask(maskDataset.GetAddressOf());
        if (maskDataset) {
            ComPtr<IRasterOpBaseSPS> maskConverter = converter;
            if (environmentConverts) {
                maskConverter = nullptr;
                hr = NewConverter(r.environment.Get(), maskConverter);
                if (FAILED(hr)) return hr;
            }
            hr = ConvertDataset(maskConverter.Get(), maskDataset.Get(), r.environment.Get(), r.maskRaster);
            if (FAILED(hr)) return hr;
            if (FAILED(hr = Vu::PinToGrid(r.zoneRaster.Get(), r.maskRaster.Get()))) return hr;
            GiveReadHint(r.maskRaster.Get());
            ComPtr<IUnknown> maskFilter;
            hr = GEOUTIL_GetRasterTableFilter(r.maskRaster.Get(), maskFilter.GetAddressOf());
            if (FAILED(hr)) return hr;
        }

        // Zone map.
        const std::wstring fieldName(zoneFieldName.Get() ? zoneFieldName.Get() : L"");
        if (r.stringZones)
            hr = BuildZoneMapFromStringField(zoneTable.Get(), zoneSelection.Get(), zoneFilter.Get(), fieldName);
        else if (zoneTable)
            hr = BuildZoneMapFromTable(zoneTable.Get(), zoneSelection.Get(), zoneFilter.Get(), fieldName);
        else
            hr = BuildZoneMapFromRaster();
        if (FAILED(hr)) return hr;

        // Progress.
        ProgressorSwap progress(trackCancel);
        if (IStepProgressor* step = progress.Step()) {
            BString message(dalk::FindStringResource(202));
            step->put_Message(message.Get());
        }

        // Every zone starts valid; the statistics tasks' merged bits replace these at the end.
        const size_t zoneCount = r.stringZones ? r.stringZoneValues.size() : r.integerZoneValues.size();
        r.zoneValid.assign(zoneCount, true);

        LONG width = 0, height = 0;
        rstPixelType zoneType = PT_UCHAR, valueType = PT_UCHAR;
        hr = RasterSize(r.zoneRaster.Get(), width, height, zoneType);
        if (FAILED(hr)) return hr;
        {
            LONG valueWidth = 0, valueHeight = 0;
            hr = RasterSize(valueRaster.Get(), valueWidth, valueHeight, valueType);
            if (FAILED(hr)) return hr;
        }

        // Parallel factor.
        LONG environmentFactor = 0;
        ComPtr<IRasterAnalysisSettings> settings;
        if (SUCCEEDED(QueryTo(r.environment.Get(), settings.GetAddressOf()))) settings->get_ParallelFactor(&environmentFactor);
        const LONG factor = ZonalParallelFactor(environmentFactor, ot_ns::hardware_thread_count(),
                                                static_cast<int64_t>(width) * height);
        ZonalLogParallelFactor(factor);

        // Block size: a layer per function-tree level of the inputs, plus zone and value (and
        // mask) blocks, for each of the f blocks read ahead; then the limits of the stored
        // datasets and of image services in the trees.
        const rstPixelType largest = std::max(zoneType, valueType);
        Vu::FRDExpressionTreeStatsOperator valueTree = MeasureTree(valueRaster.Get());
        Vu::FRDExpressionTreeStatsOperator zoneTree = MeasureTree(r.zoneRaster.Get());
        const LONG depth = std::max(valueTree.getMaxDepth(), zoneTree.getMaxDepth());
        const LONG layers = (depth + (r.maskRaster ? 3 : 2)) * factor;
        LONG blockRows = 0, blockColumns = 0;
        hr = BlockSize(r.zoneRaster.Get(), largest, layers, false, blockRows, blockColumns);
        if (FAILED(hr)) return hr;
        if (FAILED(hr = ClampToStoredDataset(r.zoneDataset.Get(), r.zoneRaster.Get(), blockRows, blockColumns)) ||
            FAILED(hr = ClampToStoredDataset(r.valueDataset.Get(), valueRaster.Get(), blockRows, blockColumns)))
            return hr;
        blockRows = std::min({blockRows, valueTree.getMaxISRows(), zoneTree.getMaxISRows()});
        blockColumns = std::min({blockColumns, valueTree.getMaxISCols(), zoneTree.getMaxISCols()});
        if (blockRows < 1 || blockColumns < 1) return E_FAIL;
        GiveReadHint(r.zoneRaster.Get());
        GiveReadHint(valueRaster.Get());

        // Both rasters must come from datasets.
        for (IRaster* raster : {r.zoneRaster.Get(), valueRaster.Get()}) {
            ComPtr<IRasterDataset> dataset;
            hr = GEOUTIL_GetRasterDatasetFromRaster(raster, dataset.GetAddressOf(), 0);
            if (FAILED(hr)) return hr;
            if (!dataset) return E_FAIL;
        }

        // Read tasks, one per block of a batch. They re-create their rasters under an
        // environment of their own.
        ComPtr<IRasterAnalysisEnvironment> workerEnvironment = MakeWorkerEnvironment(r.environment.Get());
        if (!workerEnvironment) return E_OUTOFMEMORY;
        const bool zoneMultidimensional = IsMultidimensionalRaster(r.zoneRaster.Get());
        const bool valueMultidimensional = IsMultidimensionalRaster(valueRaster.Get());
        const bool zoneHere = ReadOnDrivingThread(r.zoneRaster.Get());
        const bool valueHere = ReadOnDrivingThread(valueRaster.Get());
        bool maskHere = false;
        if (r.maskRaster && FAILED(hr = MaskReadsHere(r.maskRaster.Get(), maskHere))) return hr;
        // With read-ahead, while a block's statistics run the next blocks are read into the
        // other read tasks' blocks: f - 1 of them keep ahead of the statistics tasks (a read
        // takes less than twice a block's statistics), so only a factor of 1 needs a second
        // read task. Without it, f blocks are read as one batch, then accumulated.
        const bool readAhead = g_readAhead.load();
        const size_t slots = std::max<size_t>(static_cast<size_t>(factor), readAhead ? 2 : 1);
        std::vector<std::shared_ptr<ZonalRasterReadTask>> readTasks;
        for (size_t i = 0; i < slots; ++i) {
            auto task = std::make_shared<ZonalRasterReadTask>(
                true, true, r.maskRaster != nullptr, zoneMultidimensional, valueMultidimensional, blockColumns,
                blockRows, zoneHere, valueHere, maskHere, r.zoneSliceIndex, r.valueSliceIndex);
            hr = task->PackRasters(r.zoneRaster.Get(), valueRaster.Get(), r.maskRaster.Get(), workerEnvironment.Get());
            if (FAILED(hr)) return hr;
            readTasks.push_back(std::move(task));
        }

        // Statistics tasks.
        LONG statsFactor = factor;
        hr = ZonalStatsTask::s_LimitParallelFactorByMemory(static_cast<int32_t>(zoneCount), r.circular,
                                                           r.percentiles, statsFactor);
        if (FAILED(hr)) return hr;
        if (statsFactor < factor) r.ppfReduced = true;
        const LONG taskCount = std::max<LONG>(1, std::min(statsFactor, blockRows));
        const double epsilon = distribution != 0 ? 1e-6 : 0.2;
        std::vector<std::shared_ptr<ZonalStatsTask>> statsTasks;
        for (LONG i = 0; i < taskCount; ++i) {
            statsTasks.push_back(std::make_shared<ZonalStatsTask>(i, r.ignoreNoData, r.circular,
                                                                  static_cast<LONG>(zoneCount), &r.zoneMap,
                                                                  r.percentiles, epsilon, r.circularWrap));
        }

        ZonalPool pool;
        PoolDrain drain(pool);
        ReadSlots reads(slots);
        IStepProgressor* step = progress.Step();
        if (step) {
            const double blocks = static_cast<double>(height) * width / (static_cast<double>(blockRows) * blockColumns);
            step->put_MinRange(0);
            step->put_MaxRange(static_cast<LONG>(blocks + 1.0));
            step->put_StepValue(1);
            step->put_Position(0);
            step->Show();
        }
        ScopedSettingRestore setting;
        setting.Zero();

        // Block loop: each block is accumulated by all statistics tasks in turn, in block
        // order. Read-ahead only moves when a block is read, never which block a statistics
        // task sees when.
        hr = WalkBlocks(
            width, height, blockColumns, blockRows, slots, readAhead,
            [&](size_t slot, LONG column, LONG row) -> HRESULT {
                ZonalRasterReadTask& task = *readTasks[slot];
                const HRESULT assigned =
                    task.AssignBlock(column, row, r.zoneRaster.Get(), valueRaster.Get(), r.maskRaster.Get());
                if (SUCCEEDED(assigned)) reads[slot].run(&task, &IPBZonalTask::Execute);
                return assigned;
            },
            [&](size_t slot) {
                if (reads[slot].wait() != 0) Rethrow(readTasks, slot, 1);
            },
            [&](size_t slot) -> HRESULT {
                ComPtr<IPixelBlock> zoneBlock, valueBlock, maskBlock;
                HRESULT blockHr = readTasks[slot]->GetPixelBlocks(zoneBlock.GetAddressOf(), valueBlock.GetAddressOf(),
                                                                  maskBlock.GetAddressOf());
                if (FAILED(blockHr)) return blockHr;
                ZonalPlane zonePlane, valuePlane;
                blockHr = UnpackZonalBlocks(zoneBlock.Get(), valueBlock.Get(), maskBlock.Get(), zonePlane, valuePlane);
                if (FAILED(blockHr)) return blockHr;
                for (const auto& task : statsTasks) {
                    task->zoneBlock = zoneBlock;
                    task->valueBlock = valueBlock;
                    task->maskBlock = maskBlock;
                    task->zonePlane = zonePlane;
                    task->valuePlane = valuePlane;
                    task->taskCount = taskCount;
                    if (pool.run(task.get(), &IPBZonalTask::Execute) != 0) break;
                }
                if (pool.wait() != 0) Rethrow(statsTasks, statsTasks.size());
                if (!Continue(trackCancel)) return E_ABORT;
                if (step) step->Step();
                return S_OK;
            });
        if (FAILED(hr)) return hr;
        for (const auto& task : statsTasks) {
            task->zoneBlock = task->valueBlock = task->maskBlock = nullptr;
        }

        // Merge the tasks in a tree of pairs (a group of three where one task would be left
        // over), zone range by zone range: ranges are independent, so every level runs on
        // all workers. Ranges are whole 32-zone words of the valid bits.
        if (statsTasks.size() > 1 && zoneCount > 0) {
            const ZonalMergePlan plan = MakeZonalMergePlan(statsTasks.size());
            const size_t words = (zoneCount + 31) / 32;
            const size_t chunks = std::min(words, statsTasks.size() * 4);
            std::vector<std::shared_ptr<ZonalMergeZonesTask>> mergeTasks;
            for (size_t chunk = 0; chunk < chunks; ++chunk) {
                const size_t begin = std::min(zoneCount, words * chunk / chunks * 32);
                const size_t end = std::min(zoneCount, words * (chunk + 1) / chunks * 32);
                if (begin < end)
                    mergeTasks.push_back(std::make_shared<ZonalMergeZonesTask>(&statsTasks, &plan, begin, end, r.circular));
            }
            for (const auto& task : mergeTasks)
                if (pool.run(task.get(), &IPBZonalTask::Execute) != 0) break;
            if (pool.wait() != 0) Rethrow(mergeTasks, mergeTasks.size());
        }

        if (step) step->put_Position(0);
        ZonalStatsTask& merged = *statsTasks[0];
        r.zoneValid.swap(merged.zoneValid);
        if (r.circular) r.circularAccumulators.swap(merged.circularAccumulators);
        else r.linearAccumulators.swap(merged.linearAccumulators);
        statsTasks.clear();

        if (secondPass) {
            if (stringZonesForSecondPass) r.stringZones = true;
            LONG regrouped = S_OK;
            try {
                regrouped = MergePartialZoneStats(r.overlapInfo.Get());
            } catch (const std::bad_alloc&) {
                return static_cast<HRESULT>(0x80040365u);
            }
            if (regrouped == 1) return E_FAIL;
            if (regrouped < 0) return regrouped;
        }

        r.valueDataset = nullptr;
        setting.Restore();
        return S_OK;
    } catch (const ZonalTaskException& e) {
        return e.hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
