// Function raster datasets, raster functions and their arguments, the dataset-copy object
// and raster dataset names (see function_raster.h).
#include "platform/host/function/function_raster.h"

#include "platform/com/class_registry.h"
#include "platform/com/errorinfo.h"
#include "platform/com/variant.h"
#include "platform/host/cell_convert.h"
#include "platform/host/cell_loops.h"
#include "platform/host/geometry_impl.h"
#include "platform/host/object.h"
#include "platform/host/table/arrays.h"
#include "platform/pramlet/pramlet.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>

namespace dalk::host {

namespace {

using detail::Guard;
using detail::Object;
using detail::ReturnBstr;
using detail::ReturnInterface;

// ---- arguments ---------------------------------------------------------------------------------
class FunctionArguments final : public Object<IRasterFunctionArguments, IArray> {
public:
    // A block kept for reading one raster argument again and again: fresh memory is slow
    // to touch, so reads reuse it when no other reader holds it.
    struct Scratch {
        // Held from before the block is chosen until the read has been evaluated. It is taken with
        // try_to_lock, so a second reader does not wait: it makes a block of its own.
        std::mutex mutex;
        // Null until the first read that owns the mutex stores its block here; a read of another
        // size replaces it. Touch it only with the mutex held.
        ComPtr<IPixelBlock> block;
    };
    // Either a raster with its node or a constant. A null raster is what marks a constant, so no
    // separate flag is kept.
    struct Argument {
        ComPtr<IUnknown> node;   // what the tree walk visits
        ComPtr<IRaster> raster;  // null for a constant
        double constant = 0.0;
        // Held by pointer because a mutex can be neither moved nor copied, while arguments are
        // moved into the vector. A copy of an argument shares its scratch block.
        std::shared_ptr<Scratch> scratch = std::make_shared<Scratch>();
    };

    HRESULT get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(m_arguments.size());
        return S_OK;
    }
    // Appends one operand. The order of the putref_Raster and put_Constant calls is the order of
    // the operands, so for Minus the first one added is the one subtracted from.
    HRESULT putref_Raster(IUnknown* raster) override {
        if (!raster) return E_POINTER;
        return Guard([&]() -> HRESULT {
            Argument a;
            if (HRESULT hr = GEOUTIL_GetRaster(raster, &a.raster, 0); FAILED(hr)) return hr;
            // A nested function raster dataset stays a node of the tree; anything else is
            // seen as its raster.
            ComPtr<IFunctionRasterDataset> nested;
            // Walk recognises a function by asking its node for IFunctionRasterDataset, so the
            // node must be the object that was passed in here and not the raster taken from it.
            if (SUCCEEDED(QueryTo(raster, &nested)) && nested) a.node = ComPtr<IUnknown>(raster);
            else a.node = ComPtr<IUnknown>(static_cast<IUnknown*>(a.raster.Get()));
            m_arguments.push_back(std::move(a));
            return S_OK;
        });
    }
    HRESULT put_Constant(double value) override {
        return Guard([&] {
            Argument a;
            a.constant = value;
            m_arguments.push_back(std::move(a));
            return S_OK;
        });
    }
    HRESULT putref_AttributeTable(IUnknown* table) override {
        m_table = ComPtr<IUnknown>(table);
        return S_OK;
    }
    HRESULT get_AttributeTable(IUnknown** table) override { return ReturnInterface(m_table.Get(), table); }
    HRESULT get_Argument(LONG index, VARIANT* argument) override {
        if (!argument) return E_POINTER;
        // The variant is initialised, not cleared, so what it held before is not released: the
        // caller passes one that owns nothing.
        VariantInit(argument);
        if (index < 0 || size_t(index) >= m_arguments.size()) return E_INVALIDARG;
        const Argument& a = m_arguments[size_t(index)];
        if (a.raster) {
            argument->vt = VT_UNKNOWN;
            argument->punkVal = a.raster.Get();
            // The variant owns this reference, and VariantClear on the caller's side gives it
            // back.
            a.raster->AddRef();
        } else {
            argument->vt = VT_R8;
            argument->dblVal = a.constant;
        }
        return S_OK;
    }

    // IArray: the tree walk's view (the node of each raster argument, null for constants).
    HRESULT get_Element(LONG index, IUnknown** element) override {
        if (!element) return E_POINTER;
        *element = nullptr;
        if (index < 0 || size_t(index) >= m_arguments.size()) return E_INVALIDARG;
        // A constant has a null node. Walk checks both the result and the pointer, so constants
        // drop out of the tree.
        return ReturnInterface(m_arguments[size_t(index)].node.Get(), element);
    }
    // Adding through IArray is the same as putref_Raster: the element must yield a raster.
    // Constants come in through put_Constant.
    HRESULT Add(IUnknown* element) override { return putref_Raster(element); }
    HRESULT Insert(LONG, IUnknown*) override { return E_NOTIMPL; }
    HRESULT Remove(LONG) override { return E_NOTIMPL; }
    // Empties the operands but keeps the attribute table, which is set and fetched apart from
    // them.
    HRESULT RemoveAll() override {
        m_arguments.clear();
        return S_OK;
    }

    // The reference and its elements hold until an operand is added or the list is cleared, so the
    // operands must not change while a read is running.
    const std::vector<Argument>& Arguments() const { return m_arguments; }

private:
    std::vector<Argument> m_arguments;
    ComPtr<IUnknown> m_table;
};

// Gets from the interface to the class itself, because the functions need the constants and
// scratch blocks that the interface does not offer. Another implementation of the interface gives
// null, which the callers turn into E_INVALIDARG. The pointer carries no reference: it is good as
// long as the caller holds the arguments object.
FunctionArguments* ArgumentsOf(IUnknown* arguments) {
    ComPtr<IRasterFunctionArguments> a;
    if (!arguments || FAILED(QueryTo(arguments, &a)) || !a) return nullptr;
    return dynamic_cast<FunctionArguments*>(a.Get());
}

// PT_UNKNOWN stands for a null raster and for one without IRasterProps.
rstPixelType TypeOf(IRaster* raster) {
    ComPtr<IRasterProps> props;
    rstPixelType type = PT_UNKNOWN;
    if (raster && SUCCEEDED(QueryTo(raster, &props))) props->get_PixelType(&type);
    return type;
}

// One plane of a block: cells as doubles and the validity mask.
struct Operand {
    // When set, value is the operand, the block stays null and planes stays 0.
    bool constant = false;
    double value = 0.0;
    ComPtr<IPixelBlock3> block;
    // Filled in after the reads. It limits the plane index, so that an operand with fewer planes
    // than the output can still serve.
    LONG planes = 0;
};

// Borrowed pointers into one plane of a block. The holders in PlaneOf are gone by the time it
// returns, so these rely on the block to keep its arrays: the block must outlive them.
struct PlaneRef {
    uint8_t* data = nullptr;
    uint8_t* mask = nullptr;
    rstPixelType type = PT_UNKNOWN;
};

HRESULT PlaneOf(IPixelBlock3* block, LONG plane, PlaneRef& ref) {
    dalk::VariantHolder data, mask;
    HRESULT hr;
    if (FAILED(hr = block->get_PixelDataByRef(plane, &data)) || FAILED(hr = block->get_NoDataMaskByRef(plane, &mask)))
        return hr;
    SAFEARRAY* d = PlaneArrayOf(data);
    SAFEARRAY* m = PlaneArrayOf(mask);
    // A plane without cells or without a mask array is refused, since the evaluation reads and
    // writes both without testing for null.
    if (!d || !m) return E_FAIL;
    ref.data = static_cast<uint8_t*>(d->pvData);
    ref.mask = static_cast<uint8_t*>(m->pvData);
    return block->get_PixelType(plane, &ref.type);
}

// The mask runs from the high bit down, and a set bit is a valid cell. Cell 10 is in byte 10 >> 3
// = 1 under 0x80 >> 2 = 0x20.
inline bool Bit(const uint8_t* mask, int64_t i) { return (mask[i >> 3] & (0x80u >> (i & 7))) != 0; }

// ---- local functions ------------------------------------------------------------------------
class LocalFunction final : public Object<IRasterFunction> {
public:
    LocalFunction(LocalOp op, rstPixelType outputType) : m_op(op), m_outputType(outputType) {}

    HRESULT get_Name(BSTR* name) override {
        const wchar_t* text = L"Identity";
        switch (m_op) {
        case LocalOp::Plus: text = L"Plus"; break;
        case LocalOp::Minus: text = L"Minus"; break;
        case LocalOp::Times: text = L"Times"; break;
        case LocalOp::Divide: text = L"Divide"; break;
        case LocalOp::MaskClip: text = L"MaskClip"; break;
        default: break;
        }
        return ReturnBstr(text, name);
    }

    // Checks the shape of the argument list and then settles the output type. Bind calls it before
    // it builds any state, so a wrong number of operands is caught when the dataset is made and
    // not at the first read.
    HRESULT GetPixelType(IUnknown* arguments, rstPixelType* type) override {
        if (!type) return E_POINTER;
        FunctionArguments* args = ArgumentsOf(arguments);
        if (!args) return E_INVALIDARG;
        const auto& list = args->Arguments();
        // Identity takes one operand, the other operations take two.
        const size_t wanted = m_op == LocalOp::Identity ? 1 : 2;
        if (list.size() != wanted || !list[0].raster) {
            if (!(list.size() == wanted && wanted == 2 && list[1].raster && m_op != LocalOp::MaskClip)) return E_INVALIDARG;
        }
        // A constant has no mask to clip with, so both operands of a mask clip must be rasters.
        if (m_op == LocalOp::MaskClip && (!list[0].raster || !list[1].raster)) return E_INVALIDARG;
        // A type given at construction wins over the derived one, but only after the operands have
        // passed the checks above.
        if (m_outputType != PT_UNKNOWN) {
            *type = m_outputType;
            return S_OK;
        }
        // Both operations hand on the first operand's values, so its type fits them exactly.
        if (m_op == LocalOp::Identity || m_op == LocalOp::MaskClip) {
            *type = TypeOf(list[0].raster.Get());
            return S_OK;
        }
        // A division gives fractions even for whole operands, so it starts out as real: two
        // integer rasters give PT_FLOAT.
        bool anyDouble = false, anyReal = m_op == LocalOp::Divide;
        // The result's range over the operands' whole ranges (a constant is its own range).
        double low[2] = {0, 0}, high[2] = {0, 0};
        for (size_t k = 0; k < list.size(); ++k) {
            const auto& a = list[k];
            // A constant counts as an integer here so that it does not force a real result by
            // itself. The next step makes it real if it has a fraction: 2.5 differs from its floor
            // 2, while 3.0 does not.
            const rstPixelType t = a.raster ? TypeOf(a.raster.Get()) : PT_LONG;
            anyDouble = anyDouble || t == PT_DOUBLE;
            anyReal = anyReal || !IsIntegerPixelType(t) || (!a.raster && a.constant != std::floor(a.constant));
            const PixelRange range = a.raster ? PixelTypeRange(t) : PixelRange{a.constant, a.constant};
            low[k] = range.min;
            high[k] = range.max;
        }
        // PT_DOUBLE is chosen only when an operand is a double raster. A float raster, a
        // fractional constant or a division otherwise gives PT_FLOAT.
        if (anyDouble || anyReal) {
            *type = anyDouble ? PT_DOUBLE : PT_FLOAT;
            return S_OK;
        }
        // Interval arithmetic on the two operands. If both range over 0 to 255, Plus gives 0 to
        // 510, Minus -255 to 255 and Times 0 to 65025, and each fits PT_LONG. If both range over 0
        // to 65535, Times reaches 4294836225, which is past INT32_MAX, so the result is
        // PT_LONGLONG.
        double lo = 0, hi = 0;
        switch (m_op) {
        case LocalOp::Plus: lo = low[0] + low[1]; hi = high[0] + high[1]; break;
        // The smallest difference takes the largest second operand away from the smallest first
        // one, so the second pair of bounds is used crosswise.
        case LocalOp::Minus: lo = low[0] - high[1]; hi = high[0] - low[1]; break;
        default: {
            // With negative bounds the extremes can come from any pair of ends, so all four
            // products are tried. For -3 to 2 times -5 to 4 they are 15, -12, -10 and 8, which
            // gives -12 to 15.
            const double products[] = {low[0] * low[1], low[0] * high[1], high[0] * low[1], high[0] * high[1]};
            lo = *std::min_element(std::begin(products), std::end(products));
            hi = *std::max_element(std::begin(products), std::end(products));
        }
        }
        // Integers stay integers in the narrowest of 32 and 64 bits that holds every result;
        // past 64 bits only a double holds them.
        if (lo >= double(INT32_MIN) && hi <= double(INT32_MAX)) *type = PT_LONG;
        else if (lo >= -9223372036854775808.0 && hi < 9223372036854775808.0) *type = PT_LONGLONG;
        else *type = PT_DOUBLE;
        return S_OK;
    }

    // topLeft goes on to the operands unchanged. That works because Bind accepts only rasters with
    // the same number of columns and rows.
    HRESULT Read(IUnknown* arguments, IPnt* topLeft, IPixelBlock* block) override {
        if (!topLeft || !block) return E_POINTER;
        return Guard([&] { return DoRead(arguments, topLeft, block); });
    }

private:
    // Works in three steps: find or make a block for each raster operand, read these blocks side
    // by side, then evaluate plane by plane into the output. The size and plane count come from
    // the output block, and so does the cell type that the results are stored in.
    HRESULT DoRead(IUnknown* arguments, IPnt* topLeft, IPixelBlock* block) {
        FunctionArguments* args = ArgumentsOf(arguments);
        if (!args) return E_INVALIDARG;
        ComPtr<IPixelBlock3> out;
        if (FAILED(QueryTo(block, &out))) return E_INVALIDARG;
        LONG width = 0, height = 0, planes = 0;
        out->get_Width(&width);
        out->get_Height(&height);
        out->get_PlaneCount(&planes);
        // Widened before the multiplication, because a product of two LONGs can overflow 32 bits.
        const int64_t cells = int64_t(width) * height;

        std::vector<Operand> operands;
        // The locks of the scratch blocks in use. They stay here until the function returns, since
        // the blocks are still being read during the evaluation and another reader must not refill
        // them.
        std::vector<std::unique_lock<std::mutex>> held;
        // Plain pointers without references. The argument list keeps the rasters alive and the
        // operands keep the blocks alive until the reads are done.
        std::vector<std::pair<IRaster*, IPixelBlock*>> reads;
        // Made when the first new block is needed and shared by the others. A read that finds
        // fitting scratch blocks for its rasters never makes it.
        ComPtr<IPnt> size;
        for (const auto& a : args->Arguments()) {
            Operand o;
            if (!a.raster) {
                o.constant = true;
                o.value = a.constant;
            } else {
                // The scratch blocks are taken on this thread, which also lets them go.
                std::unique_lock<std::mutex> lock(a.scratch->mutex, std::try_to_lock);
                ComPtr<IPixelBlock> read;
                if (lock.owns_lock() && a.scratch->block) {
                    LONG w = 0, h = 0;
                    a.scratch->block->get_Width(&w);
                    a.scratch->block->get_Height(&h);
                    // A scratch block is reused only at exactly the size asked for, because the
                    // evaluation uses the output's cell count for the operands too. Otherwise a
                    // new block is made below.
                    if (w == width && h == height) read = a.scratch->block;
                }
                HRESULT hr;
                if (!read) {
                    if (!size) size = CreatePnt(width, height);
                    if (FAILED(hr = a.raster->CreatePixelBlock(size.Get(), &read))) return hr;
                    // Kept for the next read only if this one owns the lock. Without the lock the
                    // block belongs to this read alone and is released with its operands.
                    if (lock.owns_lock()) a.scratch->block = read;
                }
                if (FAILED(read.As(o.block))) return E_FAIL;
                reads.emplace_back(a.raster.Get(), read.Get());
                // Moving the lock keeps the mutex taken beyond this turn of the loop, where it
                // would otherwise be let go before the read has even begun.
                if (lock.owns_lock()) held.push_back(std::move(lock));
            }
            operands.push_back(std::move(o));
        }
        if (operands.empty()) return E_INVALIDARG;
        // The operands are read side by side. The first failure in argument order is
        // returned, with its error information moved to this thread.
        std::vector<HRESULT> readResults(reads.size(), S_OK);
        // COM keeps error information per thread, so it has to be fetched on the thread where the
        // read failed, right after the failure. One slot per read means the threads share no
        // element.
        std::vector<ComPtr<IErrorInfo>> readErrors(reads.size());
        ForEachPiece(int64_t(reads.size()), [&](int64_t k) {
            // The result is stored and not acted on here: one failing read does not stop the
            // others, and the loop below picks the one to report.
            readResults[size_t(k)] = Guard([&] { return reads[size_t(k)].first->Read(topLeft, reads[size_t(k)].second); });
            if (FAILED(readResults[size_t(k)])) ::GetErrorInfo(0, &readErrors[size_t(k)]);
        });
        for (size_t k = 0; k < reads.size(); ++k) {
            if (FAILED(readResults[k])) {
                ::SetErrorInfo(0, readErrors[k].Get());
                return readResults[k];
            }
        }
        for (Operand& o : operands)
            if (!o.constant) o.block->get_PlaneCount(&o.planes);

        for (LONG p = 0; p < planes; ++p) {
            PlaneRef target;
            if (HRESULT hr = PlaneOf(out.Get(), p, target); FAILED(hr)) return hr;
            PlaneRef first, second;
            const Operand& a = operands[0];
            if (a.constant) return E_INVALIDARG;
            // Past its last plane an operand repeats that plane. With three output planes and a
            // single-band operand, plane 2 uses min(2, 0) = 0, so one band can be combined with
            // each band of the other raster.
            if (HRESULT hr = PlaneOf(a.block.Get(), std::min(p, a.planes - 1), first); FAILED(hr)) return hr;
            const bool twoRasters = operands.size() > 1 && !operands[1].constant;
            if (twoRasters) {
                const Operand& b = operands[1];
                if (HRESULT hr = PlaneOf(b.block.Get(), std::min(p, b.planes - 1), second); FAILED(hr)) return hr;
            }
            // Stays 0.0 for two rasters and for a single operand. Identity ignores it, so the
            // value has no effect there.
            const double constant = operands.size() > 1 && operands[1].constant ? operands[1].value : 0.0;
            // Pieces of whole mask bytes, evaluated on several threads: every cell's result
            // depends on that cell alone.
            const int64_t pieces = (cells + kEvaluationPiece - 1) / kEvaluationPiece;
            // The piece count is rounded up: 300000 cells make three pieces of up to 131072 cells,
            // and the last covers 262144 to 299999. A block without cells makes no pieces.
            ForEachPiece(pieces, [&](int64_t piece) {
                const int64_t begin = piece * kEvaluationPiece;
                EvaluateCells(first, twoRasters ? &second : nullptr, constant, target, begin,
                              std::min(cells, begin + kEvaluationPiece));
            });
        }
        return S_OK;
    }

    // Cells begin .. end (begin on a whole mask byte) of one plane, a short run at a time so
    // that the doubles stay in the cache: A OP B in doubles, NoData where either operand is,
    // and NaN (0/0, inf - inf) NoData too.
    void EvaluateCells(const PlaneRef& first, const PlaneRef* second, double constant, const PlaneRef& target,
                       int64_t begin, int64_t end) const {
        constexpr int64_t kRun = 2048;  // a multiple of 8: runs keep to whole mask bytes
        // Each array takes 2048 * 8 bytes = 16 KB, so the three use 48 KB of the calling thread's
        // stack. Remember this before making the run longer.
        double x[kRun], y[kRun], r[kRun];
        uint8_t valid[kRun / 8];
        const int64_t firstBytes = PixelTypeBytes(first.type);
        const int64_t secondBytes = second ? PixelTypeBytes(second->type) : 0;
        const int64_t targetBytes = PixelTypeBytes(target.type);
        for (int64_t at = begin; at < end; at += kRun) {
            const int64_t run = std::min(kRun, end - at);
            // Rounded up for the last run: 10 cells need 2 mask bytes. The 6 spare bits are
            // carried along from the operands and stand for no cell.
            const int64_t maskBytes = (run + 7) / 8;
            ConvertCells(first.data + at * firstBytes, first.type, x, PT_DOUBLE, size_t(run));
            // Works on a copy of the mask. The operand's block stays as it was read, and Compute
            // is free to clear bits.
            std::memcpy(valid, first.mask + at / 8, size_t(maskBytes));
            if (second) {
                ConvertCells(second->data + at * secondBytes, second->type, y, PT_DOUBLE, size_t(run));
                // A cell stays valid only if it is valid in both operands: 11110000 and 10100000
                // give 10100000. For a mask clip this step is the whole operation.
                for (int64_t i = 0; i < maskBytes; ++i) valid[i] &= second->mask[at / 8 + i];
            } else {
                // Spreading the constant over a run lets Compute have one form of each loop, for
                // rasters and constants alike.
                std::fill(y, y + run, constant);
            }
            Compute(x, y, r, valid, run);
            // Converts to the type of the output block, which may differ from the type
            // GetPixelType gave if the raster was re-typed. The conversion is handed the mask too,
            // so the mask is copied to the output after it and not before.
            ConvertCells(r, PT_DOUBLE, target.data + at * targetBytes, target.type, size_t(run), valid, 0);
            std::memcpy(target.mask + at / 8, valid, size_t(maskBytes));
        }
    }

    // Fills r for a run of cells. Division alone changes the mask here; the NoData cells of the
    // operands are computed like the rest and zeroed at the end.
    void Compute(const double* x, const double* y, double* r, uint8_t* valid, int64_t cells) const {
        switch (m_op) {
        case LocalOp::Plus: for (int64_t i = 0; i < cells; ++i) r[i] = x[i] + y[i]; break;
        case LocalOp::Minus: for (int64_t i = 0; i < cells; ++i) r[i] = x[i] - y[i]; break;
        case LocalOp::Times: for (int64_t i = 0; i < cells; ++i) r[i] = x[i] * y[i]; break;
        case LocalOp::Divide:
            for (int64_t i = 0; i < cells; ++i) {
                // Division by zero gives NoData.
                if (y[i] == 0.0) valid[i >> 3] &= static_cast<uint8_t>(~(0x80u >> (i & 7)));
                // The cell was marked NoData just above. Storing 0.0 keeps an infinity or NaN from
                // going on to the conversion.
                r[i] = y[i] == 0.0 ? 0.0 : x[i] / y[i];
            }
            break;
        // The values of the first operand pass through. Clipping has already happened in the
        // combined mask, so y is not looked at.
        default: std::copy(x, x + cells, r); break;  // identity, mask clip
        }
        // NoData cells get a fixed 0.0, so the output does not depend on whatever the operands
        // held beneath their masks.
        for (int64_t i = 0; i < cells; ++i)
            if (!Bit(valid, i)) r[i] = 0.0;
    }

    // 131072 cells. It must stay a multiple of 8: two threads would otherwise write bits of the
    // same mask byte. Keeping it a multiple of the run length as well means that only the end of
    // the plane has a short run.
    static constexpr int64_t kEvaluationPiece = int64_t(1) << 17;

    LocalOp m_op;
    // PT_UNKNOWN asks GetPixelType to derive the type from the operands.
    rstPixelType m_outputType;
};

// The identity that carries a value attribute table (the table is its arguments').
class AttributeTableFunction final : public Object<IRasterFunction> {
public:
    HRESULT get_Name(BSTR* name) override { return ReturnBstr(L"Attribute Table", name); }
    // Type and cells both come from the identity, so the arguments must hold exactly one raster.
    // The table plays no part in reading; datasets, rasters and first bands fetch it from the
    // arguments.
    HRESULT GetPixelType(IUnknown* arguments, rstPixelType* type) override { return m_identity->GetPixelType(arguments, type); }
    HRESULT Read(IUnknown* arguments, IPnt* topLeft, IPixelBlock* block) override {
        return m_identity->Read(arguments, topLeft, block);
    }

private:
    ComPtr<IRasterFunction> m_identity = CreateLocalFunction(LocalOp::Identity);
};

// ---- the dataset -------------------------------------------------------------------------------
struct FrdState {
    // The dataset shares this state with the rasters, bands and infos made from it. Bind fills the
    // fields down to noData before it hands the state out, and they are not written afterwards, so
    // they are read without a lock. What changes later sits behind the two mutexes below.
    ComPtr<IRasterFunction> function;
    ComPtr<IUnknown> arguments;
    // Set at the end of Bind. Reading, making a raster and asking for the raster info fail with
    // E_FAIL while it is false.
    bool bound = false;
    LONG width = 0, height = 0, bandCount = 0;
    rstPixelType type = PT_UNKNOWN;
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0, cellX = 1, cellY = 1;
    ComPtr<ISpatialReference> sr;
    // The NoData value each raster or band starts with. Each keeps a copy that can be changed or
    // cleared on its own.
    double noData = 0;

    // Guards the two lists below, which hold one entry per band; a null entry means that nothing
    // has been recorded for that band.
    std::mutex recordMutex;
    std::vector<ComPtr<IRasterStatistics>> statistics;
    std::vector<ComPtr<IRasterHistogram>> histograms;

    // Guards locked and holder, and is the mutex that waiters on lockFree use. It is held for
    // moments only, not for as long as the dataset is locked.
    std::mutex lockMutex;
    std::condition_variable lockFree;
    bool locked = false;
    // Has a meaning only while locked is set; releasing the lock leaves the old id in place.
    std::thread::id holder;
};
using StatePtr = std::shared_ptr<FrdState>;

// Declared ahead because bands and rasters lead back to their dataset, whose class comes after
// theirs.
ComPtr<IRasterDataset> MakeDataset(const StatePtr& state);
ComPtr<IRaster> MakeRaster(const StatePtr& state);

class FunctionRasterInfo final : public Object<IRasterInfo> {
public:
    // Holds a pixel type of its own, so put_PixelType changes this info object and neither the
    // dataset nor its rasters.
    explicit FunctionRasterInfo(StatePtr s) : m_s(std::move(s)), m_type(m_s->type) {}
    HRESULT get_PixelType(rstPixelType* t) override { if (!t) return E_POINTER; *t = m_type; return S_OK; }
    HRESULT put_PixelType(rstPixelType t) override { m_type = t; return S_OK; }
    HRESULT get_BlockWidth(LONG* w) override { if (!w) return E_POINTER; *w = 0; return S_OK; }
    HRESULT put_BlockWidth(LONG) override { return E_NOTIMPL; }
    HRESULT get_BlockHeight(LONG* h) override { if (!h) return E_POINTER; *h = 0; return S_OK; }
    HRESULT put_BlockHeight(LONG) override { return E_NOTIMPL; }
    HRESULT get_SpatialReference(ISpatialReference** sr) override { return ReturnInterface(m_s->sr.Get(), sr); }
    HRESULT putref_SpatialReference(ISpatialReference*) override { return E_NOTIMPL; }
    HRESULT get_CellSize(IPnt** cell) override {
        if (!cell) return E_POINTER;
        *cell = CreatePnt(m_s->cellX, m_s->cellY).Detach();
        return *cell ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT put_CellSize(IPnt*) override { return E_NOTIMPL; }
    HRESULT get_Extent(IEnvelope** e) override {
        if (!e) return E_POINTER;
        *e = CreateEnvelope(m_s->xMin, m_s->yMin, m_s->xMax, m_s->yMax, m_s->sr.Get()).Detach();
        return *e ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT put_Extent(IEnvelope*) override { return E_NOTIMPL; }
    HRESULT get_BandCount(LONG* n) override { if (!n) return E_POINTER; *n = m_s->bandCount; return S_OK; }
    HRESULT put_BandCount(LONG) override { return E_NOTIMPL; }

private:
    StatePtr m_s;
    rstPixelType m_type;
};

HRESULT ReturnRasterInfo(const StatePtr& s, IRasterInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (!s->bound) return E_FAIL;
    return Guard([&] {
        *info = new FunctionRasterInfo(s);
        return S_OK;
    });
}

// Does not ask whether the state is bound: before Init the envelope is built from four zeros.
HRESULT ReturnEnvelope(const StatePtr& s, IEnvelope** extent) {
    if (!extent) return E_POINTER;
    *extent = CreateEnvelope(s->xMin, s->yMin, s->xMax, s->yMax, s->sr.Get()).Detach();
    return *extent ? S_OK : E_OUTOFMEMORY;
}

// Properties shared by the raster and its bands (the raster's view may be re-typed).
template <class Base>
class PropsBase : public Base {
public:
    // Copies the type and NoData out of the shared state, so changes stay with this one object.
    // Another raster of the same dataset starts again from the bound values.
    explicit PropsBase(StatePtr s) : m_s(std::move(s)), m_type(m_s->type), m_noData(m_s->noData) {}
    HRESULT get_Width(LONG* w) override { if (!w) return E_POINTER; *w = m_s->width; return S_OK; }
    HRESULT put_Width(LONG) override { return E_NOTIMPL; }
    HRESULT get_Height(LONG* h) override { if (!h) return E_POINTER; *h = m_s->height; return S_OK; }
    HRESULT put_Height(LONG) override { return E_NOTIMPL; }
    HRESULT get_PixelType(rstPixelType* t) override { if (!t) return E_POINTER; *t = m_type; return S_OK; }
    // Nothing is bound again. On a raster the new type takes effect through CreatePixelBlock,
    // which makes blocks of this type, and a local function converts its results to the type of
    // the block it is given.
    HRESULT put_PixelType(rstPixelType t) override {
        if (!IsValidPixelType(t)) return E_INVALIDARG;
        m_type = t;
        return S_OK;
    }
    HRESULT get_NoDataValue(VARIANT* v) override {
        if (!v) return E_POINTER;
        VariantInit(v);
        // Without a NoData value the call succeeds and leaves the variant as VT_EMPTY.
        if (!m_noData) return S_OK;
        v->vt = VT_R8;
        v->dblVal = *m_noData;
        return S_OK;
    }
    // Uses element 0 of the value for all bands. If there is no such element the NoData value is
    // cleared, and if it cannot be made a double the old value stays. This changes what
    // get_NoDataValue reports; Read goes by the masks and does not look at it.
    HRESULT put_NoDataValue(VARIANT v) override {
        dalk::VariantHolder element, asDouble;
        if (GetNoDataElement(v, 0, &element) != S_OK) { m_noData.reset(); return S_OK; }
        if (FAILED(VariantChangeType(&asDouble, &element, 0, VT_R8))) return E_INVALIDARG;
        m_noData = asDouble.dblVal;
        return S_OK;
    }
    HRESULT get_MeanCellSize(IPnt** cell) override {
        if (!cell) return E_POINTER;
        *cell = CreatePnt(m_s->cellX, m_s->cellY).Detach();
        return *cell ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT get_IsInteger(VARIANT_BOOL* i) override {
        if (!i) return E_POINTER;
        *i = IsIntegerPixelType(m_type) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_SpatialReference(ISpatialReference** sr) override { return ReturnInterface(m_s->sr.Get(), sr); }
    HRESULT put_SpatialReference(ISpatialReference*) override { return E_NOTIMPL; }
    HRESULT get_Extent(IEnvelope** e) override { return ReturnEnvelope(m_s, e); }
    HRESULT put_Extent(IEnvelope*) override { return E_NOTIMPL; }

protected:
    StatePtr m_s;
    rstPixelType m_type;
    std::optional<double> m_noData;
};

class FunctionBand final : public PropsBase<Object<IRasterBand, IRasterProps, IRasterBandEdit, IGeoDataset>> {
public:
    // The index must lie within the band count, because the band uses it unchecked in the shared
    // lists. Both Item methods test it first.
    FunctionBand(StatePtr s, LONG index) : PropsBase(std::move(s)), m_index(index) {}
    // Names count from one: index 0 is Band_1.
    HRESULT get_Name(BSTR* name) override { return ReturnBstr(L"Band_" + std::to_wstring(m_index + 1), name); }
    HRESULT get_HasStatistics(VARIANT_BOOL* has) override {
        if (!has) return E_POINTER;
        std::lock_guard<std::mutex> g(m_s->recordMutex);
        *has = m_s->statistics[size_t(m_index)] ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_Statistics(IRasterStatistics** stats) override {
        // The lock covers handing out the pointer as well, since AlterStatistics on another thread
        // could otherwise replace and release the object in between.
        std::lock_guard<std::mutex> g(m_s->recordMutex);
        return ReturnInterface(m_s->statistics[size_t(m_index)].Get(), stats);
    }
    HRESULT get_Histogram(IRasterHistogram** histogram) override {
        std::lock_guard<std::mutex> g(m_s->recordMutex);
        return ReturnInterface(m_s->histograms[size_t(m_index)].Get(), histogram);
    }
    HRESULT ComputeStatsAndHist() override { return E_NOTIMPL; }
    HRESULT get_AttributeTable(IUnknown** table) override {
        if (!table) return E_POINTER;
        *table = nullptr;
        ComPtr<IRasterFunctionArguments> args;
        // The table belongs to the whole dataset and is shown on the first band. The other bands
        // answer S_FALSE with a null table.
        if (m_index != 0 || FAILED(QueryTo(m_s->arguments.Get(), &args))) return S_FALSE;
        return args->get_AttributeTable(table);
    }
    HRESULT get_RasterDataset(IRasterDataset** dataset) override {
        // Gives a new dataset object on the same state, so its statistics and its lock are the
        // same as those of the dataset the band came from.
        if (!dataset) return E_POINTER;
        *dataset = MakeDataset(m_s).Detach();
        return *dataset ? S_OK : E_OUTOFMEMORY;
    }
    // Recorded in the shared state, so other band objects with this index see it at once. Null
    // removes the record. Nothing is written to disk here.
    HRESULT AlterStatistics(IRasterStatistics* stats) override {
        std::lock_guard<std::mutex> g(m_s->recordMutex);
        m_s->statistics[size_t(m_index)] = ComPtr<IRasterStatistics>(stats);
        return S_OK;
    }
    HRESULT AlterHistogram(IRasterHistogram* histogram) override {
        std::lock_guard<std::mutex> g(m_s->recordMutex);
        m_s->histograms[size_t(m_index)] = ComPtr<IRasterHistogram>(histogram);
        return S_OK;
    }

private:
    LONG m_index;
};

// The bands of a dataset or a raster: every band of the function's output.
template <class Base>
class BandsBase : public Base {
public:
    using Base::Base;
    HRESULT Add(IRasterBand*, LONG) override { return E_NOTIMPL; }
    HRESULT get_Count(LONG* count) override { if (!count) return E_POINTER; *count = this->m_s->bandCount; return S_OK; }
    HRESULT Remove(LONG) override { return E_NOTIMPL; }
    HRESULT Clear() override { return E_NOTIMPL; }
    HRESULT AppendBand(IRasterBand*) override { return E_NOTIMPL; }
    HRESULT AppendBands(IRasterBandCollection*) override { return E_NOTIMPL; }
    HRESULT get_BandIndex(IRasterBand*, LONG* index) override { if (index) *index = -1; return E_NOTIMPL; }
    // Makes a new band object on each call. A type or NoData value set on one is therefore not
    // seen on the next, while statistics are, as they live in the shared state.
    HRESULT Item(LONG index, IRasterBand** band) override {
        if (!band) return E_POINTER;
        *band = nullptr;
        if (index < 0 || index >= this->m_s->bandCount) return E_INVALIDARG;
        return Guard([&] {
            *band = new FunctionBand(this->m_s, index);
            return S_OK;
        });
    }
    HRESULT get_BandByName(BSTR, IRasterBand** band) override { if (band) *band = nullptr; return E_NOTIMPL; }
};

class FunctionRaster final
    : public BandsBase<PropsBase<Object<IRaster2, IRasterProps, IRasterBandCollection, IGeoDataset, IRawBlocks>>> {
public:
    explicit FunctionRaster(StatePtr s) : BandsBase(std::move(s)) {}
    const StatePtr& State() const { return m_s; }

    HRESULT Read(IPnt* topLeft, IPixelBlock* block) override {
        if (!topLeft || !block) return E_POINTER;
        if (!m_s->bound) return E_FAIL;
        // Called without a lock, so several threads may read at once. A local function copes with
        // that through its scratch locks. The arguments are kept alive by the state.
        return m_s->function->Read(m_s->arguments.Get(), topLeft, block);
    }
    HRESULT CreatePixelBlock(IPnt* size, IPixelBlock** block) override {
        if (!size || !block) return E_POINTER;
        *block = nullptr;
        double x = 0, y = 0;
        size->get_X(&x);
        size->get_Y(&y);
        // The sizes arrive as doubles and are cut to whole cells, so 256.9 becomes 256. The type
        // is this raster's own and may have been changed by put_PixelType.
        ComPtr<IPixelBlock3> made = dalk::host::CreatePixelBlock(LONG(x), LONG(y), m_type, m_s->bandCount);
        if (!made) return E_INVALIDARG;
        // The query takes a reference for the caller, and the one held by made is let go on
        // return.
        return made->QueryInterface(uuidof<IPixelBlock>(), reinterpret_cast<void**>(block));
    }
    HRESULT PixelToMap(LONG column, LONG row, double* x, double* y) override {
        // Rows count downwards from yMax, so the top-left corner is the anchor here and in
        // MapToPixel. The two must use the same anchor to be inverses of each other.
        return GridPixelToMap(m_s->xMin, m_s->yMax, m_s->cellX, m_s->cellY, column, row, x, y);
    }
    HRESULT MapToPixel(double x, double y, LONG* column, LONG* row) override {
        return GridMapToPixel(m_s->xMin, m_s->yMax, m_s->cellX, m_s->cellY, x, y, column, row);
    }
    HRESULT get_RasterDataset(IRasterDataset** dataset) override {
        if (!dataset) return E_POINTER;
        *dataset = MakeDataset(m_s).Detach();
        return *dataset ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT get_AttributeTable(IUnknown** table) override {
        if (!table) return E_POINTER;
        *table = nullptr;
        ComPtr<IRasterFunctionArguments> args;
        if (FAILED(QueryTo(m_s->arguments.Get(), &args))) return S_FALSE;
        return args->get_AttributeTable(table);
    }
    HRESULT putref_AttributeTable(IUnknown*) override { return E_NOTIMPL; }

    HRESULT get_RasterInfo(IRasterInfo** info) override { return ReturnRasterInfo(m_s, info); }
    HRESULT CreatePixelBlock(IPixelBlock** block) override { if (block) *block = nullptr; return E_NOTIMPL; }
    HRESULT get_IsMultidimensional(VARIANT_BOOL* md) override { if (!md) return E_POINTER; *md = VARIANT_FALSE; return S_OK; }
    // The cells are computed, so there is nothing to write to. Complete still succeeds, as no
    // writes can be pending.
    HRESULT WriteBlock(LONG, LONG, LONG, IPixelBlock*) override { return E_ACCESSDENIED; }
    HRESULT Complete() override { return S_OK; }

protected:
    // A raster answers its base interface as well.
    void* FindInterface(REFIID riid) override {
        if (riid == uuidof<IRaster>()) return static_cast<IRaster*>(static_cast<IRaster2*>(this));
        return BandsBase::FindInterface(riid);
    }
};

class FunctionRasterDataset final
    : public Object<IFunctionRasterDataset, IRasterDataset, IGeoDataset, IRasterBandCollection, IRasterDatasetRaster,
                    IRawBlocks, IRasterDatasetLock> {
public:
    // Starts on an empty, unbound state, which is what a dataset made through the class registry
    // has until Init is called.
    FunctionRasterDataset() : m_s(std::make_shared<FrdState>()) {}
    explicit FunctionRasterDataset(StatePtr s) : m_s(std::move(s)) {}
    const StatePtr& State() const { return m_s; }

    // IFunctionRasterDataset
    HRESULT get_Function(IUnknown** function) override {
        if (!function) return E_POINTER;
        *function = nullptr;
        return m_s->function ? m_s->function->QueryInterface(uuidof<IUnknown>(), reinterpret_cast<void**>(function)) : S_FALSE;
    }
    // May be called again: a success replaces the whole state, a failure leaves the earlier one in
    // use.
    HRESULT Init(IUnknown* function, IUnknown* arguments) override {
        if (!function || !arguments) return E_POINTER;
        return Guard([&] { return Bind(function, arguments); });
    }
    HRESULT get_Arguments(IUnknown** arguments) override { return ReturnInterface(m_s->arguments.Get(), arguments); }
    HRESULT get_RasterInfo(IRasterInfo** info) override { return ReturnRasterInfo(m_s, info); }
    HRESULT get_TableHelper(IUnknown** helper) override { return ReturnInterface<IUnknown>(nullptr, helper); }
    HRESULT get_AttributeTable(IUnknown** table) override {
        if (!table) return E_POINTER;
        *table = nullptr;
        ComPtr<IRasterFunctionArguments> args;
        if (FAILED(QueryTo(m_s->arguments.Get(), &args))) return S_FALSE;
        return args->get_AttributeTable(table);
    }

    // IRasterDataset
    HRESULT get_Format(BSTR* format) override { return ReturnBstr(L"FunctionRaster", format); }
    HRESULT get_SensorType(BSTR* sensor) override { return ReturnBstr(L"", sensor); }
    HRESULT get_CompressionType(BSTR* compression) override { return ReturnBstr(L"", compression); }
    HRESULT CreateDefaultRaster(IRaster** raster) override {
        if (!raster) return E_POINTER;
        *raster = nullptr;
        if (!m_s->bound) return E_FAIL;
        *raster = MakeRaster(m_s).Detach();
        return *raster ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT get_CompleteName(BSTR* path) override { return ReturnBstr(L"", path); }

    // IGeoDataset
    HRESULT get_SpatialReference(ISpatialReference** sr) override { return ReturnInterface(m_s->sr.Get(), sr); }
    HRESULT get_Extent(IEnvelope** extent) override { return ReturnEnvelope(m_s, extent); }

    // IRasterBandCollection
    HRESULT Add(IRasterBand*, LONG) override { return E_NOTIMPL; }
    HRESULT get_Count(LONG* count) override { if (!count) return E_POINTER; *count = m_s->bandCount; return S_OK; }
    HRESULT Remove(LONG) override { return E_NOTIMPL; }
    HRESULT Clear() override { return E_NOTIMPL; }
    HRESULT AppendBand(IRasterBand*) override { return E_NOTIMPL; }
    HRESULT AppendBands(IRasterBandCollection*) override { return E_NOTIMPL; }
    HRESULT get_BandIndex(IRasterBand*, LONG* index) override { if (index) *index = -1; return E_NOTIMPL; }
    HRESULT Item(LONG index, IRasterBand** band) override {
        if (!band) return E_POINTER;
        *band = nullptr;
        // Before Init the band count is 0, so each index is refused and no band can reach the
        // empty statistics lists.
        if (index < 0 || index >= m_s->bandCount) return E_INVALIDARG;
        return Guard([&] {
            *band = new FunctionBand(m_s, index);
            return S_OK;
        });
    }
    HRESULT get_BandByName(BSTR, IRasterBand** band) override { if (band) *band = nullptr; return E_NOTIMPL; }

    // IRasterDatasetRaster
    HRESULT get_Raster(IRaster** raster) override { return CreateDefaultRaster(raster); }

    // IRawBlocks
    HRESULT CreatePixelBlock(IPixelBlock** block) override { if (block) *block = nullptr; return E_NOTIMPL; }
    HRESULT get_IsMultidimensional(VARIANT_BOOL* md) override { if (!md) return E_POINTER; *md = VARIANT_FALSE; return S_OK; }
    HRESULT WriteBlock(LONG, LONG, LONG, IPixelBlock*) override { return E_ACCESSDENIED; }
    HRESULT Complete() override { return S_OK; }

    // IRasterDatasetLock
    HRESULT get_IsLocked(VARIANT_BOOL* locked) override {
        if (!locked) return E_POINTER;
        std::lock_guard<std::mutex> g(m_s->lockMutex);
        *locked = m_s->locked ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // A lock for callers that agree to use it: reading does not look at it. Negative seconds wait
    // without limit, 0 tries once, and 2.5 waits up to two and a half seconds before E_PENDING.
    HRESULT Take(double seconds) override {
        std::unique_lock<std::mutex> g(m_s->lockMutex);
        // The lock does not nest. A thread that already holds it would wait for itself, without
        // end if seconds is negative, so it is turned away at once.
        if (m_s->locked && m_s->holder == std::this_thread::get_id()) return E_PENDING;
        auto free = [&] { return !m_s->locked; };
        if (seconds < 0) m_s->lockFree.wait(g, free);
        else if (!m_s->lockFree.wait_for(g, std::chrono::duration<double>(seconds), free)) return E_PENDING;
        m_s->locked = true;
        m_s->holder = std::this_thread::get_id();
        return S_OK;
    }
    HRESULT ReleaseLock() override {
        {
            std::lock_guard<std::mutex> g(m_s->lockMutex);
            // Releasing a free lock is harmless and answers S_FALSE.
            if (!m_s->locked) return S_FALSE;
            m_s->locked = false;
        }
        // Signalled after the mutex is let go, so that a woken thread can take it right away. All
        // waiters wake; one finds the lock free and the others go back to waiting.
        m_s->lockFree.notify_all();
        return S_OK;
    }

private:
    // Checks the function and its arguments, then fills a new state from the first raster and
    // swaps it in as the last step. Any earlier return leaves the dataset as it was.
    HRESULT Bind(IUnknown* function, IUnknown* arguments) {
        ComPtr<IRasterFunction> f;
        if (FAILED(QueryTo(function, &f))) return E_INVALIDARG;
        FunctionArguments* args = ArgumentsOf(arguments);
        if (!args) return E_INVALIDARG;
        rstPixelType type = PT_UNKNOWN;
        if (HRESULT hr = f->GetPixelType(arguments, &type); FAILED(hr)) return hr;
        // The first raster, not necessarily the first argument, supplies the size, extent, cell
        // size, spatial reference, band count and possibly the NoData value.
        const FunctionArguments::Argument* first = nullptr;
        for (const auto& a : args->Arguments())
            if (a.raster && !first) first = &a;
        // Constants alone give no grid to compute on.
        if (!first) return E_INVALIDARG;
        ComPtr<IRasterProps> props;
        if (FAILED(QueryTo(first->raster.Get(), &props))) return E_INVALIDARG;
        LONG width = 0, height = 0;
        props->get_Width(&width);
        props->get_Height(&height);
        // Compares columns and rows. The extent and cell size of the later rasters are not looked
        // at, so cells are paired by position in the grid and not by map coordinates.
        for (const auto& a : args->Arguments()) {
            if (!a.raster) continue;
            ComPtr<IRasterProps> other;
            LONG w = 0, h = 0;
            if (FAILED(QueryTo(a.raster.Get(), &other))) return E_INVALIDARG;
            other->get_Width(&w);
            other->get_Height(&h);
            if (w != width || h != height) return E_INVALIDARG;  // the arguments must share one grid
        }
        ComPtr<IEnvelope> extent;
        ComPtr<IPnt> cell;
        if (FAILED(props->get_Extent(&extent)) || !extent || FAILED(props->get_MeanCellSize(&cell)) || !cell) return E_FAIL;
        auto s = std::make_shared<FrdState>();
        s->function = f;
        s->arguments = ComPtr<IUnknown>(arguments);
        s->width = width;
        s->height = height;
        s->type = type;
        extent->QueryCoords(&s->xMin, &s->yMin, &s->xMax, &s->yMax);
        cell->get_X(&s->cellX);
        cell->get_Y(&s->cellY);
        props->get_SpatialReference(&s->sr);
        // Never below one, so there is always a first band. Another operand may have fewer bands;
        // its last one is then repeated when reading.
        s->bandCount = std::max<LONG>(1, GEOUTIL_GetBandCount(first->raster.Get()));
        // The first raster's NoData when the output keeps its type, else the type's extreme.
        dalk::VariantHolder noData;
        props->get_NoDataValue(&noData);
        dalk::VariantHolder element, asDouble;
        rstPixelType firstType = PT_UNKNOWN;
        props->get_PixelType(&firstType);
        // A value carried over from another type might not be representable in the output or might
        // be an ordinary result there, so the types must match.
        if (firstType == type && GetNoDataElement(noData, 0, &element) == S_OK &&
            SUCCEEDED(VariantChangeType(&asDouble, &element, 0, VT_R8))) {
            s->noData = asDouble.dblVal;
        } else {
            const PixelRange range = PixelTypeRange(type);
            // Signed and real types take their lowest value. For an unsigned type the lowest is 0,
            // a common cell value, so the highest is taken: a range of 0 to 255 gives 255.
            s->noData = (type == PT_FLOAT || type == PT_DOUBLE || range.min < 0) ? range.min : range.max;
        }
        // One slot per band, made before the state is handed out, because bands index these lists
        // without checking the size.
        s->statistics.resize(size_t(s->bandCount));
        s->histograms.resize(size_t(s->bandCount));
        s->bound = true;
        // Rasters and bands made earlier hold the old state by shared pointer and go on working
        // with it.
        m_s = std::move(s);
        return S_OK;
    }

    StatePtr m_s;
};

ComPtr<IRasterDataset> MakeDataset(const StatePtr& state) {
    ComPtr<IRasterDataset> out;
    // Attach takes over the reference the new object starts with. Out of memory gives a null
    // pointer, which the callers report as E_OUTOFMEMORY.
    out = ComPtr<IRasterDataset>::Attach(new (std::nothrow) FunctionRasterDataset(state));
    return out;
}
ComPtr<IRaster> MakeRaster(const StatePtr& state) {
    auto* raster = new (std::nothrow) FunctionRaster(state);
    if (!raster) return {};
    return ComPtr<IRaster>::Attach(static_cast<IRaster2*>(raster));
}

// ---- the dataset-copy object -----------------------------------------------------------------------
class RasterDatasetCopy final : public Object<IRasterDatasetCopy> {
public:
    // Copies the whole grid in full-width strips from the top down, through one block that is used
    // for each strip. The envelope is not used. The target's raster must offer IRasterEdit.
    HRESULT Copy(IRasterDataset* source, IEnvelope*, IRasterDataset* target, ITrackCancel* tracker) override {
        if (!source || !target) return E_POINTER;
        return Guard([&]() -> HRESULT {
            ComPtr<IRaster> from, to;
            HRESULT hr;
            if (FAILED(hr = source->CreateDefaultRaster(&from)) || FAILED(hr = target->CreateDefaultRaster(&to))) return hr;
            ComPtr<IRasterProps> props;
            ComPtr<IRasterEdit> edit;
            if (FAILED(from.As(props)) || FAILED(to.As(edit))) return E_NOINTERFACE;
            LONG width = 0, height = 0;
            props->get_Width(&width);
            props->get_Height(&height);
            // About 4194304 cells to a strip: a width of 10000 gives 419 rows. A small raster is
            // capped at its height, and one wider than 4194304 cells still gets one row. A width
            // of 0 is taken as 1 to avoid dividing by zero.
            const LONG rows = std::max<LONG>(1, std::min<LONG>(height, LONG(4 * 1024 * 1024 / std::max<LONG>(width, 1))));
            ComPtr<IPixelBlock> block;
            if (FAILED(hr = from->CreatePixelBlock(CreatePnt(width, rows).Get(), &block))) return hr;
            // The block keeps its full size for the last strip. With 1000 rows in strips of 419
            // the last starts at row 838 and has 162 rows inside the grid, so Read and Write must
            // both cope with the rest lying below it.
            for (LONG row = 0; row < height; row += rows) {
                // The tracker is optional and is asked before each strip. After a cancel the
                // strips already written stay in the target.
                if (tracker) {
                    VARIANT_BOOL go = VARIANT_TRUE;
                    tracker->Continue(&go);
                    if (go == VARIANT_FALSE) return E_ABORT;
                }
                ComPtr<IPnt> origin = CreatePnt(0, row);
                if (FAILED(hr = from->Read(origin.Get(), block.Get())) || FAILED(hr = edit->Write(origin.Get(), block.Get())))
                    return hr;
            }
            return S_OK;
        });
    }
    HRESULT put_TaskCount(LONG count) override { m_tasks = count; return S_OK; }
    HRESULT put_Options(LONG options) override { m_options = options; return S_OK; }

private:
    LONG m_tasks = 0;
    LONG m_options = 0;
};

// ---- names -------------------------------------------------------------------------------------
class RasterDatasetNameObject final : public Object<IDatasetName, IRasterDatasetName> {
public:
    RasterDatasetNameObject(IWorkspace* workspace, std::wstring name) : m_workspace(workspace), m_name(std::move(name)) {}
    HRESULT get_Name(BSTR* name) override { return ReturnBstr(m_name, name); }
    // Changes the text held in this object; nothing is renamed in the workspace.
    HRESULT put_Name(BSTR name) override { m_name = detail::FromBstr(name); return S_OK; }
    HRESULT get_WorkspaceName(IName** workspaceName) override {
        if (!workspaceName) return E_POINTER;
        *workspaceName = nullptr;
        return m_workspace ? m_workspace->get_WorkspaceName(workspaceName) : E_FAIL;
    }

private:
    ComPtr<IWorkspace> m_workspace;
    std::wstring m_name;
};

// Walks depth first: BeforeOperate on the way down, Operate on the way up once the children are
// done. An operand used in two places is visited twice. The first failure ends the walk, and the
// Operate calls still due on the way up are not made.
HRESULT Walk(IUnknown* node, ForeachOperator& op, int depth) {
    // A nested function takes two levels, one for the dataset and one for its arguments, so a
    // chain of about 128 functions fits.
    if (depth > 256) return E_FAIL;  // a cycle
    HRESULT hr = op.BeforeOperate(node);
    if (FAILED(hr)) return hr;
    std::vector<ComPtr<IUnknown>> children;
    // The operator may supply the children itself. The built-in rules below apply only when it
    // supplies none, so it cannot hide a node's children by returning an empty list.
    if (FAILED(hr = op.GetObjects(node, children))) return hr;
    if (children.empty()) {
        ComPtr<IFunctionRasterDataset> frd;
        ComPtr<IArray> array;
        // A dataset leads to its arguments object, and that object is an IArray whose elements are
        // the raster operands. Between them the two cases go down the whole tree; other nodes are
        // leaves.
        if (SUCCEEDED(QueryTo(node, &frd)) && frd) {
            ComPtr<IUnknown> arguments;
            if (frd->get_Arguments(&arguments) == S_OK && arguments) children.push_back(arguments);
        } else if (SUCCEEDED(QueryTo(node, &array)) && array) {
            LONG count = 0;
            array->get_Count(&count);
            for (LONG i = 0; i < count; ++i) {
                ComPtr<IUnknown> element;
                // Constants come back as null elements and are passed over.
                if (array->get_Element(i, &element) == S_OK && element) children.push_back(element);
            }
        }
    }
    for (auto& child : children)
        if (child && FAILED(hr = Walk(child.Get(), op, depth + 1))) return hr;
    return op.Operate(node);
}

template <class T>
HRESULT CreateObject(REFIID riid, void** ppv) { return detail::CreateAs<T>(riid, ppv); }

// The single global object of this type registers the four classes while static objects are being
// set up, so they can be created by class id without a separate start-up call.
struct Registrar {
    Registrar() {
        Register<FunctionRasterDataset>(CLSID_FunctionRasterDataset);
        Register<AttributeTableFunction>(CLSID_AttributeTableFunction);
        Register<FunctionArguments>(CLSID_RasterFunctionArguments);
        Register<RasterDatasetCopy>(CLSID_RasterDatasetCopy);
    }
    template <class T>
    static void Register(const CLSID& clsid) {
        auto* factory = new (std::nothrow) detail::Factory<T>();
        // With no memory for the factory the class is left unregistered, and no error is reported
        // from here.
        if (!factory) return;
        DWORD cookie = 0;
        dalk::com::RegisterClassObject(clsid, factory, &cookie);
        // Gives up the reference from new. The cookie is dropped as well, so nothing here takes
        // the registration back.
        factory->Release();
    }
} g_registrar;

}  // namespace

ComPtr<IRasterFunction> CreateLocalFunction(LocalOp op, rstPixelType outputType) {
    auto* f = new (std::nothrow) LocalFunction(op, outputType);
    return ComPtr<IRasterFunction>::Attach(f);
}

ComPtr<IRasterFunctionArguments> CreateFunctionArguments() {
    auto* a = new (std::nothrow) FunctionArguments();
    return ComPtr<IRasterFunctionArguments>::Attach(a);
}

// The output is null unless the whole call succeeds. If Init fails, the smart pointer releases the
// unfinished dataset.
HRESULT CreateFunctionRasterDataset(IUnknown* function, IUnknown* arguments, IFunctionRasterDataset** dataset) {
    if (!dataset) return E_POINTER;
    *dataset = nullptr;
    auto* made = new (std::nothrow) FunctionRasterDataset();
    if (!made) return E_OUTOFMEMORY;
    ComPtr<IFunctionRasterDataset> out = ComPtr<IFunctionRasterDataset>::Attach(made);
    if (HRESULT hr = out->Init(function, arguments); FAILED(hr)) return hr;
    *dataset = out.Detach();
    return S_OK;
}

ComPtr<IDatasetName> CreateRasterDatasetName(IWorkspace* workspace, const std::wstring& name) {
    auto* n = new (std::nothrow) RasterDatasetNameObject(workspace, name);
    return ComPtr<IDatasetName>::Attach(n);
}

HRESULT ForeachFunctionDataset(IUnknown* tree, ForeachOperator& op) {
    if (!tree) return E_POINTER;
    // The operator's methods and the growing child lists may throw. Callers expect an HRESULT, so
    // exceptions end here.
    try {
        return Walk(tree, op, 0);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace dalk::host

// Opens the workspace named by the dataset name and returns it with the dataset's own name. The
// last two parameters are not used, and text2 comes back empty on success.
HRESULT GEOUTIL_GetOutputRasterInfoFromDatasetName(IDatasetName* name, IWorkspace** workspace, std::wstring& nameText,
                                                   std::wstring& text2, LONG, bool) {
    if (!name || !workspace) return E_POINTER;
    *workspace = nullptr;
    ComPtr<IName> workspaceName;
    HRESULT hr = name->get_WorkspaceName(&workspaceName);
    if (FAILED(hr)) return hr;
    if (!workspaceName) return E_FAIL;
    ComPtr<IUnknown> opened;
    if (FAILED(hr = workspaceName->Open(&opened))) return hr;
    if (FAILED(hr = QueryTo(opened.Get(), workspace))) return hr;
    BSTR text = nullptr;
    if (FAILED(hr = name->get_Name(&text))) return hr;
    // The text is copied into the string before the BSTR is freed.
    nameText = dalk::host::detail::FromBstr(text);
    SysFreeString(text);
    text2.clear();
    return S_OK;
}

HRESULT GEOUTIL_CreateRasterDatasetImpl(IWorkspace* workspace, const std::wstring& name, LONG bandCount,
                                        rstPixelType pixelType, const VARIANT& noData, LONG blockWidth,
                                        LONG blockHeight,
                                        IRasterAnalysisEnvironment* environment, double cellWidth, double cellHeight,
                                        IRasterDataset** dataset, bool, bool) {
    if (!workspace || !environment || !dataset) return E_POINTER;
    *dataset = nullptr;
    // Written as a negated test so that NaN cell sizes are refused too: any comparison with NaN is
    // false.
    if (!(cellWidth > 0 && cellHeight > 0) || bandCount < 1) return E_INVALIDARG;
    LONG kind = 0;
    ComPtr<IEnvelope> extent;
    HRESULT hr = environment->GetExtent(&kind, &extent);
    if (FAILED(hr)) return hr;
    if (!extent) return E_INVALIDARG;
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    extent->QueryCoords(&xMin, &yMin, &xMax, &yMax);
    // Rounded to the nearest whole cell, and at least one: with cells of 10, a width of 1004 gives
    // 100 columns and 1005 gives 101. The grid can thus end a little short of the extent or beyond
    // it.
    const LONG columns = std::max<LONG>(1, LONG(std::llround((xMax - xMin) / cellWidth)));
    // With yMin 3, yMax 1000 and cells of 10 this is 99.7, rounded to 100 rows. The lower edge
    // passed on below is then 1000 - 100 * 10 = 0 and not 3.
    const LONG rows = std::max<LONG>(1, LONG(std::llround((yMax - yMin) / cellHeight)));
    ComPtr<ISpatialReference> sr;
    // The result is not checked, so a missing spatial reference does not stop the dataset from
    // being made.
    environment->get_OutSpatialReference(&sr);
    if (cellWidth != cellHeight) return E_INVALIDARG;  // square cells only
    BSTR text = SysAllocString(name.c_str());
    // The grid's lower-left corner stays where the extent's top-left and the whole cells put it.
    hr = dalk::host::CreateRasterDatasetBlocked(workspace, text, bandCount, pixelType, xMin, yMax - rows * cellHeight,
                                                columns, rows, cellWidth, sr.Get(), noData, blockWidth, blockHeight,
                                                dataset);
    // Freed before the result is returned, so success and failure take the same path.
    SysFreeString(text);
    return hr;
}

// S_FALSE means that the dataset cannot build a table or that none was given. It is a success
// code, so a caller testing with FAILED carries on, while a failure in the building itself is
// passed through.
HRESULT GEOUTIL_TryBuildAttributeTable(IUnknown* geoDataset, LONG, LONG) {
    ComPtr<IRasterDatasetVat> vat;
    if (!geoDataset || FAILED(QueryTo(geoDataset, &vat)) || !vat) return S_FALSE;
    return vat->BuildAttributeTable(0);
}
