#include "parallel/parallel_copy.h"

#include "parallel/raster_grid.h"
#include "callbacks/vu_callback_manager.h"
#include "parallel/host_classes.h"
#include "parallel/inline_stats.h"
#include "parallel/parallel_filter.h"
#include "parallel/raster_cursors.h"
#include "parallel/raster_grid.h"
#include "parallel/task_pool.h"
#include "platform/bexhold/bexhold.h"
#include "platform/com/errorinfo.h"
#include "platform/host/cell_convert.h"
#include "platform/host/clsids.h"
#include "platform/host/message_channel.h"
#include "platform/host/services.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"
#include "platform/win/disk.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <functional>
#include <new>
#include <string>

namespace Vu {

namespace {

constexpr int64_t kMinCellsPerSplitBlock = 65536;
constexpr int32_t kMessageKindError = 100;

std::wstring BstrText(BSTR text) {
    std::wstring out = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
    SysFreeString(text);
    return out;
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
    std::wstring upper;
    for (wchar_t c : a) upper.push_back(static_cast<wchar_t>(std::towupper(c)));
    return upper == b;
}

// Bytes of one stored cell by pixel-type code 0..15.
int64_t StoredCellBytes(int32_t type) {
    static constexpr int64_t kBytes[16] = {1, 1, 1, 1, 1, 2, 2, 4, 4, 4, 8, 8, 16, 4, 8, 8};
    return type >= 0 && type < 16 ? kBytes[type] : 0;
}

// The megabytes an output needs, as the host's number formatter writes them.
std::wstring SizeText(uint64_t neededBytes) {
    if (neededBytes <= 1000000) return L"1";
    const double megabytes = static_cast<double>(neededBytes / 1000000);
    ComPtr<IUnknown> unknown;
    ComPtr<INumericFormat> numeric;
    ComPtr<INumberFormat> format;
    if (SUCCEEDED(YbCreateInstance(dalk::host::CLSID_NumberFormat, nullptr, kCreateContext, uuidof<IUnknown>(),
                                   unknown.AsVoid())) &&
        unknown) {
        if (SUCCEEDED(unknown.As(numeric))) numeric->put_DecimalPlaces(-1);
        BSTR text = nullptr;
        if (SUCCEEDED(unknown.As(format)) && SUCCEEDED(format->ValueToString(megabytes, &text))) return BstrText(text);
    }
    return std::to_wstring(neededBytes / 1000000);
}

// After a failed write: tell the caller how much room an uncompressed output needs when
// its volume has less.
void CheckDiskSpace(const std::wstring& compression, const std::wstring& workspacePath, rstPixelType outputType,
                    LONG outputWidth, LONG outputHeight, LONG bandCount) {
    if (!EqualsNoCase(compression, L"NONE") || workspacePath.empty()) return;
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(workspacePath.c_str(), &available, nullptr, nullptr)) return;
    // Every band needs its room, not only the first.
    const uint64_t needed = static_cast<uint64_t>(StoredCellBytes(outputType)) * static_cast<uint64_t>(outputWidth) *
                            static_cast<uint64_t>(outputHeight) * static_cast<uint64_t>(std::max<LONG>(bandCount, 1));
    const uint64_t freeBytes = available.QuadPart;
    if (needed == 0 || freeBytes == 0 || needed <= freeBytes) return;
    ComPtr<IVUCallbackManager> manager = dalk::ThreadCallbackManager();
    if (!manager) return;
    BSTR size = SysAllocString(SizeText(needed).c_str());
    BSTR empty = SysAllocString(L"");
    manager->SetMessage(kMessageKindError, kMsgNotEnoughDiskSpace, size, empty);
    SysFreeString(size);
    SysFreeString(empty);
}

// One stretch of cells of a plane converted by the raster core's rule on a worker. The
// stretches start on whole mask bytes, so no two tasks touch one byte of the mask.
class ConvertStretchTask final : public IPBFilterTask {
public:
    const uint8_t* source = nullptr;
    uint8_t* target = nullptr;
    uint8_t* mask = nullptr;
    rstPixelType sourceType = PT_UNKNOWN, targetType = PT_UNKNOWN;
    int64_t first = 0, count = 0;

    LONG AssignPixelBlock(LONG, std::vector<std::shared_ptr<IPBFilterTask>>&, IPnt*, IPixelBlock*, IPixelBlock*,
                          IPixelBlock*) override {
        return 0;
    }
    LONG Execute(Dummy&, const volatile LONG* volatile&) override {
        dalk::host::ConvertCells(source + first * dalk::host::PixelTypeBytes(sourceType), sourceType,
                                 target + first * dalk::host::PixelTypeBytes(targetType), targetType, size_t(count),
                                 mask, size_t(first));
        return 0;
    }
    LONG FinishPixelBlock(LONG, std::vector<std::shared_ptr<IPBFilterTask>>&) override { return 0; }
};

// Writes one block on a worker while the driver reads the next. What the write leaves on
// its thread (error information, posted messages) is carried to the driver's thread.
class WriteBlockTask final : public IPBFilterTask {
public:
    IRasterEdit* edit = nullptr;
    ComPtr<IPnt> origin;
    IPixelBlock* block = nullptr;
    HRESULT result = S_OK;

    LONG AssignPixelBlock(LONG, std::vector<std::shared_ptr<IPBFilterTask>>&, IPnt*, IPixelBlock*, IPixelBlock*,
                          IPixelBlock*) override {
        return 0;
    }
    LONG Execute(Dummy&, const volatile LONG* volatile&) override {
        try {
            result = edit->Write(origin.Get(), block);
            if (FAILED(result)) GetErrorInfo(0, &m_error);
            m_messages = dalk::host::TakeThreadMessages();
        } catch (const std::bad_alloc&) {
            result = E_OUTOFMEMORY;
        } catch (...) {
            result = E_FAIL;
        }
        return 0;
    }
    LONG FinishPixelBlock(LONG, std::vector<std::shared_ptr<IPBFilterTask>>&) override { return 0; }

    // On the driver's thread, after the worker is done.
    HRESULT Carry() {
        for (const dalk::host::PostedMessage& m : m_messages) {
            if (m.number != 0) dalk::host::PostNumberedMessage(m.hr, m.number, m.source, m.args);
            else dalk::host::PostTextMessage(m.hr, m.source, m.text);
        }
        m_messages.clear();
        if (FAILED(result)) SetErrorInfo(0, m_error.Get());
        m_error.Reset();
        return result;
    }

private:
    ComPtr<IErrorInfo> m_error;
    std::vector<dalk::host::PostedMessage> m_messages;
};

struct PlaneView {
    rstPixelType type = PT_UNKNOWN;
    uint8_t* data = nullptr;
    uint8_t* mask = nullptr;
};

HRESULT ViewPlane(IPixelBlock3* block, LONG plane, PlaneView& view) {
    if (HRESULT hr = block->get_PixelType(plane, &view.type); FAILED(hr)) return hr;
    dalk::VariantHolder data, mask;
    HRESULT hr;
    if (FAILED(hr = block->get_PixelDataByRef(plane, &data)) || FAILED(hr = block->get_NoDataMaskByRef(plane, &mask)))
        return hr;
    SAFEARRAY* d = dalk::host::PlaneArrayOf(data);
    SAFEARRAY* m = dalk::host::PlaneArrayOf(mask);
    if (!d || !m) return E_FAIL;
    view.data = static_cast<uint8_t*>(d->pvData);
    view.mask = static_cast<uint8_t*>(m->pvData);
    return S_OK;
}

// Convert(in, out) of the raster core, spread over the pool for large blocks.
HRESULT ParallelConvert(IPixelBlock3* in, IPixelBlock3* out, ot_ns::task_poolT<IPBFilterTask>& pool,
                        std::vector<std::shared_ptr<ConvertStretchTask>>& tasks) {
    LONG width = 0, height = 0, planes = 0, outWidth = 0, outHeight = 0, outPlanes = 0;
    in->get_Width(&width);
    in->get_Height(&height);
    in->get_PlaneCount(&planes);
    out->get_Width(&outWidth);
    out->get_Height(&outHeight);
    out->get_PlaneCount(&outPlanes);
    if (width != outWidth || height != outHeight || outPlanes < planes) return E_INVALIDARG;
    const int64_t cells = int64_t(width) * height;
    const int64_t n = std::max<int64_t>(1, std::min<int64_t>(int64_t(tasks.size()), cells / kMinCellsPerSplitBlock));
    for (LONG p = 0; p < planes; ++p) {
        PlaneView a, b;
        if (HRESULT hr = ViewPlane(in, p, a); FAILED(hr)) return hr;
        if (HRESULT hr = ViewPlane(out, p, b); FAILED(hr)) return hr;
        std::memcpy(b.mask, a.mask, size_t(dalk::host::MaskBytes(width, height)));
        const int64_t share = (cells / n + 7) / 8 * 8;
        int64_t first = 0;
        for (int64_t t = 0; t < n && first < cells; ++t) {
            ConvertStretchTask& task = *tasks[size_t(t)];
            task.source = a.data;
            task.target = b.data;
            task.mask = b.mask;
            task.sourceType = a.type;
            task.targetType = b.type;
            task.first = first;
            task.count = t == n - 1 ? cells - first : std::min(share, cells - first);
            first += task.count;
            pool.run(&task, &IPBFilterTask::Execute);
        }
        pool.wait();
    }
    return S_OK;
}

void DeleteDataset(IRasterDataset* dataset) {
    ComPtr<IDataset> asDataset;
    if (SUCCEEDED(QueryTo(dataset, &asDataset)) && asDataset) asDataset->Delete();
}

// Puts the output raster's pixel type back on every return.
class PixelTypeRestore {
public:
    explicit PixelTypeRestore(IRasterProps* props) : m_props(props) {
        if (m_props) m_props->get_PixelType(&m_type);
    }
    ~PixelTypeRestore() {
        if (m_props && m_type != PT_UNKNOWN) m_props->put_PixelType(m_type);
    }
    PixelTypeRestore(const PixelTypeRestore&) = delete;
    PixelTypeRestore& operator=(const PixelTypeRestore&) = delete;

private:
    ComPtr<IRasterProps> m_props;
    rstPixelType m_type = PT_UNKNOWN;
};

LONG CopyRaster(IRaster* input, IRaster* maskRaster, IRaster* output, IRasterDataset* outputDataset,
                eStatsAction action, IPnt* blockSize, LONG taskCount, bool invertMask) {
    SetErrorInfo(0, nullptr);

    ComPtr<ITrackCancel> tracker = detail::ThreadTrackCancel();
    // The tracker gets its progressor back when the copy ends.
    TrackCancelProgressorGuard guard(tracker.Get());
    ComPtr<IStepProgressor> stepper;
    if (tracker) {
        if (IProgressor* saved = guard.SavedProgressor()) QueryTo(saved, &stepper);
        tracker->putref_Progressor(nullptr);
    }

    ComPtr<IRasterEdit> edit;
    if (FAILED(QueryTo(output, &edit)) || !edit) return E_NOINTERFACE;
    ComPtr<IRasterStorage> storage;
    QueryTo(outputDataset, &storage);
    ot_ns::task_poolT<IPBFilterTask> pool;

    ComPtr<IRasterProps> inputProps, outputProps;
    if (FAILED(QueryTo(input, &inputProps)) || FAILED(QueryTo(output, &outputProps))) return E_NOINTERFACE;
    LONG inputWidth = 0, inputHeight = 0, outputWidth = 0, outputHeight = 0;
    inputProps->get_Width(&inputWidth);
    inputProps->get_Height(&inputHeight);
    outputProps->get_Width(&outputWidth);
    outputProps->get_Height(&outputHeight);

    std::wstring compression, workspacePath;
    {
        BSTR text = nullptr;
        if (SUCCEEDED(outputDataset->get_CompressionType(&text))) compression = BstrText(text);
        ComPtr<IDataset> asDataset;
        ComPtr<IWorkspace> workspace;
        if (SUCCEEDED(QueryTo(outputDataset, &asDataset)) && asDataset && SUCCEEDED(asDataset->get_Workspace(&workspace)) &&
            workspace) {
            BSTR path = nullptr;
            if (SUCCEEDED(workspace->get_PathName(&path))) workspacePath = BstrText(path);
        }
    }
    rstPixelType inputType = PT_UNKNOWN;
    inputProps->get_PixelType(&inputType);
    dalk::VariantHolder noData;
    outputProps->get_NoDataValue(&noData);
    rstPixelType outputType = PT_UNKNOWN;
    {
        ComPtr<IRawBlocks> raw;
        if (FAILED(QueryTo(outputDataset, &raw)) || !raw) return E_NOINTERFACE;
        ComPtr<IRasterInfo> info;
        if (HRESULT hr = raw->get_RasterInfo(&info); FAILED(hr)) return hr;
        if (!info) return E_FAIL;
        info->get_PixelType(&outputType);
    }

    ComPtr<IRasterBandCollection> outputBands, inputBands;
    if (FAILED(QueryTo(outputDataset, &outputBands)) || FAILED(QueryTo(input, &inputBands))) return E_NOINTERFACE;
    LONG bandCount = 0, inputBandCount = 0;
    outputBands->get_Count(&bandCount);
    inputBands->get_Count(&inputBandCount);
    if (bandCount != inputBandCount) return E_FAIL;

    double bx = 0, by = 0;
    blockSize->get_X(&bx);
    blockSize->get_Y(&by);
    uint64_t blockCells = static_cast<uint64_t>(int64_t(bx) * int64_t(by));
    if (blockCells == 0) blockCells = 1;
    if (stepper) {
        const uint64_t cells = uint64_t(bandCount) * uint64_t(inputHeight) * uint64_t(inputWidth);
        stepper->put_MinRange(0);
        stepper->put_MaxRange(static_cast<LONG>(cells / blockCells + 1));
        stepper->put_StepValue(1);
        stepper->put_Position(0);
        stepper->Show();
    }

    // The statistics describe the cells as written: tasks of the output's type over the
    // block that goes to the output.
    StatsTaskList statsTasks;
    FilterTaskList statsFilterTasks;
    if (action != eStatsNone)
        PBStatsHistoTask::s_MakeSinglePassPBStatsHistoTasks(InlineCalcStats::s_bDefaultClientStatsHisto(outputDataset),
                                                            taskCount, bandCount, inputHeight, inputWidth, outputType,
                                                            statsTasks, statsFilterTasks);

    RasterUtil::AutoLock lock(output);
    if (lock.LockExists())
        return RasterUtil::ChainError(kOutputLocked, kRasterLockErrorSource, RasterUtil::AutoLock::Error(L"READ", output));

    MultiresolutionRasterCursor cursor;
    if (!cursor) return E_FAIL;
    cursor.put_AllowResize(0);
    HRESULT opening = cursor.Init(input, blockSize);
    if (opening < 0) return opening;
    MultiresolutionRasterCursor maskCursor(nullptr);
    if (maskRaster) {
        maskCursor = MultiresolutionRasterCursor();
        if (!maskCursor) return E_FAIL;
        maskCursor.put_AllowResize(0);
        if (HRESULT hr = maskCursor.Init(maskRaster, blockSize); hr < 0) return hr;
    }

    bool burnIn = false;
    {
        ComPtr<IRasterBurnInMarker> marker;
        burnIn = SUCCEEDED(QueryTo(outputDataset, &marker)) && marker;
    }
    // Converting here whenever the types differ keeps the statistics on the cells that the
    // output stores (the host's write would convert by the same rule).
    const bool convert = inputType != outputType;

    PixelTypeRestore restoreType(outputProps.Get());
    ComPtr<IPixelBlock3> outBlock3;
    if (convert) {
        outputProps->put_PixelType(outputType);
        ComPtr<IPixelBlock> made;
        if (HRESULT hr = output->CreatePixelBlock(blockSize, &made); FAILED(hr)) return hr;
        if (!made || FAILED(made.As(outBlock3))) return E_FAIL;
        LONG planes = 0;
        outBlock3->get_PlaneCount(&planes);
        for (LONG p = 0; p < planes; ++p) outBlock3->put_PixelType(p, outputType);
    }

    const LONG n = taskCount;
    std::vector<std::shared_ptr<ConvertStretchTask>> convertTasks;
    for (LONG i = 0; i < n && convert; ++i) convertTasks.push_back(std::make_shared<ConvertStretchTask>());

    // A block's write and statistics run on workers while the cursor reads the next block
    // into its other pixel block; both are done before the next block is touched. Blocks
    // are written one at a time and in order, and the statistics tasks see the same cells in
    // the same order, so nothing but the timing changes. Without a second pixel block the
    // driver waits for both before it advances.
    const bool overlap = cursor.AlternateBlocks();
    ot_ns::task_poolT<IPBFilterTask> writerPool, statsPool;
    WriteBlockTask writer;
    writer.edit = edit.Get();
    bool writing = false, scanning = false;
    LONG scanCount = 0;
    auto finishStats = [&] {
        if (!scanning) return;
        statsPool.wait();
        statsFilterTasks[0]->FinishPixelBlock(scanCount, statsFilterTasks);
        scanning = false;
    };
    // The outcome of the write in flight: a failure unlocks the output, deletes it and
    // leaves the disk-space message for the caller.
    auto finishWrite = [&]() -> HRESULT {
        if (!writing) return S_OK;
        writerPool.wait();
        writing = false;
        HRESULT hr = writer.Carry();
        if (FAILED(hr)) {
            finishStats();
            lock.UnLock();
            DeleteDataset(outputDataset);
            CheckDiskSpace(compression, workspacePath, outputType, outputWidth, outputHeight, bandCount);
        }
        return hr;
    };
    // Every return from the loop lets the workers finish first.
    struct Settle {
        std::function<void()> fn;
        ~Settle() { fn(); }
    } settle{[&] {
        if (writing) writerPool.wait();
        if (scanning) statsPool.wait();
    }};

    HRESULT last = opening;
    SHORT more = opening == S_FALSE ? 0 : -1;
    while (more != 0) {
        if (HRESULT hr = finishWrite(); FAILED(hr)) return hr;
        finishStats();
        if (detail::StopRequested(tracker.Get())) return E_ABORT;
        if (stepper) stepper->Step();
        ComPtr<IPnt> origin;
        ComPtr<IPixelBlock> block;
        ComPtr<IPixelBlock3> block3;
        cursor.get_TopLeft(&origin);
        cursor.get_PixelBlock(&block);
        if (!origin || !block || FAILED(block.As(block3))) return E_FAIL;
        LONG width = 0, height = 0;
        block->get_Width(&width);
        block->get_Height(&height);

        if (maskRaster) {
            ComPtr<IPixelBlock> maskBlock;
            maskCursor.get_PixelBlock(&maskBlock);
            if (!maskBlock) return E_FAIL;
            BitMaskExt maskBits(maskBlock.Get(), 0);
            if (!maskBits.IsValid()) return E_FAIL;
            const int64_t maskBytes = maskBits.ByteCount();
            uint8_t* bits = maskBits.Bytes();
            if (invertMask)
                for (int64_t i = 0; i < maskBytes; ++i) bits[i] = static_cast<uint8_t>(~bits[i]);
            for (LONG p = 0; p < bandCount; ++p) {
                BitMask plane(block.Get(), p);
                if (!plane.IsValid()) continue;
                const int64_t bytes = std::min(plane.ByteCount(), maskBytes);
                uint8_t* target = plane.Bytes();
                for (int64_t i = 0; i < bytes; ++i) target[i] &= bits[i];
            }
        }

        IPixelBlock3* written = block3.Get();
        if (convert) {
            if (HRESULT hr = ParallelConvert(block3.Get(), outBlock3.Get(), pool, convertTasks); FAILED(hr)) return hr;
            written = outBlock3.Get();
        }
        if (burnIn) Mask(noData, written);
        // The statistics tasks take the block first: clipping it to the raster clears only
        // mask bits of cells past the raster's edge, which the write leaves alone, and no
        // worker reads the block while they are cleared.
        if (action > eStatsNone) {
            scanCount = std::min(height, n);
            if (int64_t(width) * height < kMinCellsPerSplitBlock) scanCount = 1;
            scanCount = std::clamp<LONG>(scanCount, 1, static_cast<LONG>(statsFilterTasks.size()));
            statsFilterTasks[0]->AssignPixelBlock(scanCount, statsFilterTasks, origin.Get(), written, nullptr, nullptr);
        }
        writer.origin = origin;
        writer.block = written;
        writer.result = S_OK;
        if (writerPool.run(&writer, &IPBFilterTask::Execute) != 0) {
            lock.UnLock();
            DeleteDataset(outputDataset);
            return E_FAIL;
        }
        writing = true;
        if (action > eStatsNone) {
            for (LONG i = 0; i < scanCount; ++i)
                statsPool.run(statsFilterTasks[static_cast<size_t>(i)].get(), &IPBFilterTask::Execute);
            scanning = true;
        }
        if (!overlap) {
            if (HRESULT hr = finishWrite(); FAILED(hr)) return hr;
            finishStats();
        }

        HRESULT advanced = cursor.Next(&more);
        if (SUCCEEDED(advanced) && maskRaster) advanced = maskCursor.Next(&more);
        if (FAILED(advanced)) {
            // The block in flight ends first; its own failure comes first, as it would have.
            if (HRESULT hr = finishWrite(); FAILED(hr)) return hr;
            finishStats();
            lock.UnLock();
            DeleteDataset(outputDataset);
            return advanced;
        }
        last = advanced;
    }
    if (HRESULT hr = finishWrite(); FAILED(hr)) return hr;
    finishStats();

    lock.UnLock();
    // The cells reach the file here; a failed flush leaves no half-written output behind.
    if (storage) {
        if (HRESULT flushed = storage->Complete(); FAILED(flushed)) {
            DeleteDataset(outputDataset);
            return flushed;
        }
    }
    if (action == eStatsNone) return last;
    HRESULT written = detail::WriteStatisticsFor(action, outputDataset, statsTasks);
    if (FAILED(written)) DeleteDataset(outputDataset);
    return written;
}

}  // namespace

LONG ParallelCopyRaster(IRaster* input, IRaster* maskRaster, IRaster* output, IRasterDataset* outputDataset,
                        eStatsAction action, IPnt* blockSize, LONG taskCount, bool invertMask) {
    if (!input || !output || !outputDataset || !blockSize) return E_POINTER;
    if (taskCount < 1) return E_INVALIDARG;
    try {
        // The mask meets the input by coordinates: a view of it on the input's grid, so that
        // the copy's blocks of both cover the same ground.
        ComPtr<IRaster> mask;
        if (maskRaster) {
            if (HRESULT hr = MatchedView(maskRaster, input, mask); FAILED(hr)) return hr;
        }
        return CopyRaster(input, mask.Get(), output, outputDataset, action, blockSize, taskCount, invertMask);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace Vu

extern "C" LONG dalkParallelCopyRaster(IRaster* input, IRaster* maskRaster, IRaster* output,
                                       IRasterDataset* outputDataset, int32_t action, IPnt* blockSize,
                                       LONG taskCount, bool invertMask) {
    return Vu::ParallelCopyRaster(input, maskRaster, output, outputDataset, static_cast<Vu::eStatsAction>(action),
                                  blockSize, taskCount, invertMask);
}
