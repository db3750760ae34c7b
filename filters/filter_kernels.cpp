// RasterTableFilter's filtering of pixel blocks: the build on first use, then one rule per
// strategy over every plane (filters/filter_kernels.h).
#include "filters/filter_kernels.h"
#include "filters/raster_table_filter.h"

#include "platform/com/variant.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"

#include <limits>

using namespace dalk::filter_kernels;

// Filters a pixel block in place, building the lookup structures on the first call that needs
// them. The mode left by that build decides the rest: nothing to do, a host component for the two
// null tests, or Kernels, which picks one rule and runs it over the planes. A rule looks at a cell
// together with its bit in the validity mask, then rewrites the cell, changes the bit, or leaves
// both alone. After the build the loops only read the filter's members, and their results go into
// the block or the caller's mask.
HRESULT RasterTableFilter::Filter(IPixelBlock* block) { return FilterRowRange(0, -1, block, nullptr); }

// A negative rowCount means all rows from firstRow down, which is how Filter asks for the entire
// block. A given mask stands in for the planes' own masks, but only in modes that honour row
// ranges; the other modes ignore firstRow, rowCount and mask alike.
HRESULT RasterTableFilter::FilterRowRange(LONG firstRow, LONG rowCount, IPixelBlock* block, uint8_t* mask) {
    if (!block) return E_POINTER;
    // Once the filter is built, this read settles the mode without the lock, so later calls do not
    // queue on the mutex.
    int32_t mode = m_mode.load(std::memory_order_acquire);
    HRESULT built = S_OK;
    if (mode == kNotBuilt) {
        // Many workers may meet an unbuilt filter at once: one builds, the others wait.
        std::lock_guard<std::mutex> lock(m_buildMutex);
        // A worker that waited for the lock finds the mode set by the one before it. Without this
        // second read it would build again over tables already in use.
        mode = m_mode.load(std::memory_order_acquire);
        if (mode == kNotBuilt) {
            built = InitFilter();
            // The caller that ran the build gets the build's own error code; one that finds
            // kFailed afterwards gets plain E_FAIL.
            if (FAILED(built)) return built;
            mode = m_mode.load(std::memory_order_acquire);
        }
    }
    if (mode == kFailed) return E_FAIL;
    if (mode == kPassThrough) return S_OK;
    if (mode == kValueIsNull || mode == kValueIsNotNull) {
        HRESULT hr = NullFilter(block);
        // A success code of the build other than S_OK is passed on here, and only by the call that
        // did the building.
        return FAILED(hr) ? hr : built;
    }
    // Exceptions must not leave a method that reports by HRESULT, so they become error codes here.
    try {
        return Kernels(firstRow, rowCount, block, mask);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT RasterTableFilter::NullFilter(IPixelBlock* block) {
    ComPtr<INullPixelFilter> nullFilter;
    HRESULT hr = YbCreateInstance(dalk::host::CLSID_NullPixelFilter, nullptr, 23, uuidof<INullPixelFilter>(),
                                  nullFilter.AsVoid());
    if (FAILED(hr)) return hr;
    // Kind 1 goes with kValueIsNull and 2 with kValueIsNotNull, the two modes that lead here.
    if (FAILED(hr = nullFilter->put_Kind(GetMode() == kValueIsNull ? 1 : 2))) return hr;
    ComPtr<IPixelFilter> pixelFilter;
    if (FAILED(hr = nullFilter.As(pixelFilter))) return hr;
    return pixelFilter->Filter(block);
}

HRESULT RasterTableFilter::Kernels(LONG firstRow, LONG rowCount, IPixelBlock* block, uint8_t* givenMask) {
    const int32_t mode = GetMode();
    // Modes are compared by their numeric order, here and for the tables below, so an enumerator
    // inserted between these bounds is taken for a kernel mode.
    if (mode < kBinaryBitmap || mode > kStringRemapHash) return S_OK;
    // Without ranges the identical remap leaves the block untouched and says so with S_FALSE. The
    // binary remap goes on instead: no range matches, so its valid cells all become 0.
    if (mode == kIdenticalRemap && m_low.empty()) return S_FALSE;
    ComPtr<IPixelBlock3> block3;
    HRESULT hr = block->QueryInterface(uuidof<IPixelBlock3>(), block3.AsVoid());
    if (FAILED(hr)) return hr;
    LONG planes = 0, width = 0, height = 0;
    block3->get_PlaneCount(&planes);
    block3->get_Width(&width);
    block3->get_Height(&height);
    // SelectCells starts at cell 0 and works by whole mask bytes, so the modes built on it cover
    // the full plane on each call. The hash modes do too.
    const bool honoursRows = mode == kBitmap || mode == kValueRemap || (mode >= kNumericLut && mode <= kStringRemapLut);
    // Cell counts are 64-bit because width times height can pass 32 bits: 50000 x 50000 is 2.5
    // billion.
    int64_t begin = 0, end = int64_t(width) * height;
    uint8_t* sharedMask = nullptr;
    if (honoursRows) {
        // Rows outside the block are cut off. With height 100, firstRow 90 and rowCount 20 give 10
        // rows, so begin is 90 * width and end 100 * width.
        const LONG first = std::clamp<LONG>(firstRow, 0, height);
        const LONG rows = rowCount < 0 ? height - first : std::min<LONG>(rowCount, height - first);
        begin = int64_t(first) * width;
        end = begin + int64_t(rows) * width;
        // Bits are addressed from the plane's first cell, not from firstRow, so the given mask
        // must span the whole block. It serves all planes in turn: a bit cleared for plane 0 is
        // seen as clear by plane 1.
        sharedMask = givenMask;
    }
    const int64_t cutoff = s_BSearchCutoff;
    // The bitmap rule takes any non-zero setting as true, the range rules only VARIANT_TRUE, which
    // is -1. A stored 1 therefore clears unselected cells under kBitmap but not under the remaps.
    const bool missAnyNonZero = m_missInRemapAsNodata != 0;
    const bool missExact = m_missInRemapAsNodata == VARIANT_TRUE;

    for (LONG plane = 0; plane < planes; ++plane) {
        // The arrays come by reference and nothing is put back afterwards, so the loops write
        // straight into the block. An error at a later plane leaves the earlier planes already
        // filtered.
        dalk::VariantHolder pixels, maskVariant;
        if (FAILED(hr = block3->get_PixelDataByRef(plane, &pixels)) ||
            FAILED(hr = block3->get_NoDataMaskByRef(plane, &maskVariant)))
            return hr;
        if (GEOUTIL_CheckPBVariants(&pixels, &maskVariant) < 0) return E_INVALIDARG;
        rstPixelType type = PT_UNKNOWN;
        // If the call fails the type stays PT_UNKNOWN, for which the dispatcher has no case, and
        // the plane is skipped.
        block3->get_PixelType(plane, &type);
        void* data = dalk::host::PlaneArrayOf(pixels)->pvData;
        uint8_t* mask = sharedMask ? sharedMask : static_cast<uint8_t*>(dalk::host::PlaneArrayOf(maskVariant)->pvData);

        DispatchCellType(type, [&](auto tag) {
            using T = decltype(tag);
            T* cells = static_cast<T*>(data);
            // Converted once per plane, with the narrowing of StoreValue: 300 becomes 44 in an
            // 8-bit unsigned plane.
            const T remapNoData = StoreValue<T>(m_remapNoData);
            // Invalid cells of the value-remap and table rules take the remap's NoData
            // output and become valid when the remap sets one.
            auto invalidCell = [&](T& cell, uint8_t& byte, uint8_t bit) {
                if (m_remapNoDataSet) {
                    cell = remapNoData;
                    byte = static_cast<uint8_t>(byte | bit);
                }
            };
            // Only the bit goes; the cell keeps its old value beneath the NoData mark.
            auto clear = [](uint8_t& byte, uint8_t bit) { byte = static_cast<uint8_t>(byte & ~bit); };
            switch (mode) {
            case kBinaryBitmap:
            case kBitmap: {
                const uint8_t* bits = m_bitmap.data();
                const uint64_t bitCount = uint64_t(m_bitCount);
                const int64_t offset = m_bitmapOffset;
                // A cell outside the bitmap (statistics that miss it) is not selected.
                auto inside = [&](T cell) {
                    int32_t key = 0;
                    // One unsigned comparison covers both ends. With offset 10, key 12 gives index
                    // 2, while key 7 gives -3, which wraps to a huge number and fails the test. A
                    // cell without a key gets bitCount, the first index outside.
                    const uint64_t index = CellKey(cell, &key) ? uint64_t(int64_t(key) - offset) : bitCount;
                    return index < bitCount && BitSet(bits, int64_t(index));
                };
                if (mode == kBinaryBitmap) {
                    SelectCells(cells, mask, end, true, false, inside);
                } else {
                    RunPlane(cells, mask, begin, end, [&](T& cell, uint8_t& byte, uint8_t bit) {
                        if ((byte & bit) && missAnyNonZero && !inside(cell)) clear(byte, bit);
                    });
                }
                break;
            }
            case kBinaryRemap:
            case kIdenticalRemap: {
                // Sorted, disjoint ranges: the halving search and the scan agree, so short
                // lists take the scan, and one range (the common clause) two comparisons.
                const bool binary = mode == kBinaryRemap;
                // Binary output marks an unselected cell by writing 0 and leaves its bit set, so
                // clearing is for the identical remap alone.
                const bool clearUnselected = !binary && missExact;
                if (m_low.size() == 1) {
                    const double low = m_low[0], high = m_high[0];
                    // Both ends belong to the range, and NaN fails both comparisons. The single &
                    // evaluates both sides without a branch.
                    SelectCells(cells, mask, end, binary, clearUnselected,
                                [low, high](T cell) { return (double(cell) >= low) & (double(cell) <= high); });
                } else {
                    SelectCells(cells, mask, end, binary, clearUnselected,
                                [test = RangeTest{m_low.data(), m_high.data(), int64_t(m_low.size()), cutoff}](T cell) {
                                    return test(double(cell));
                                });
                }
                break;
            }
            case kValueRemap: {
                const int64_t count = int64_t(m_low.size());
                const bool truncateFloats = m_integerInput == 0;
                RunPlane(cells, mask, begin, end, [&](T& cell, uint8_t& byte, uint8_t bit) {
                    if (!(byte & bit)) { invalidCell(cell, byte, bit); return; }
                    const int64_t entry = FindRange(double(cell), m_low.data(), m_high.data(), count, cutoff);
                    if (entry >= 0) {
                        if (m_validOutput[size_t(entry)]) cell = StoreValue<T>(m_output[size_t(entry)]);
                        else clear(byte, bit);
                    } else if (missExact) {
                        clear(byte, bit);
                    } else if constexpr (std::is_floating_point_v<T>) {
                        // A valid float cell that no range holds still loses its fraction when
                        // m_integerInput is 0: -2.7 becomes -2.
                        if (truncateFloats) cell = std::trunc(cell);
                    }
                });
                break;
            }
            case kNumericLut:
            case kStringLut:
            case kStringRemapLut: {
                if (m_integerOutput != 0) {
                    const int32_t* table = m_intLut.data();
                    const int64_t entries = int64_t(m_intLut.size());
                    const int64_t offset = m_lutOffset;
                    RunPlane(cells, mask, begin, end, [&](T& cell, uint8_t& byte, uint8_t bit) {
                        if (!(byte & bit)) { invalidCell(cell, byte, bit); return; }
                        int32_t key = 0;
                        // With offset 100, key 98 gives -2 and a cell without a key gives -1; the
                        // test for a negative index catches both before the table is read.
                        const int64_t index = CellKey(cell, &key) ? int64_t(key) - offset : -1;
                        if (index < 0 || index >= entries || table[index] == dalk::kFilterIntegerNoData) clear(byte, bit);
                        else cell = StoreValue<T>(table[index]);
                    });
                } else {
                    // The float table is indexed as it was filled: the cell's whole number
                    // less the table's first whole number.
                    const double* table = m_floatLut.data();
                    const int64_t entries = int64_t(m_floatLut.size());
                    const int64_t offset = m_lutOffset;
                    const double noData = m_floatNoData;
                    RunPlane(cells, mask, begin, end, [&](T& cell, uint8_t& byte, uint8_t bit) {
                        if (!(byte & bit)) { invalidCell(cell, byte, bit); return; }
                        int32_t key = 0;
                        const int64_t index = CellKey(cell, &key) ? int64_t(key) - offset : -1;
                        if (index < 0 || index >= entries || table[index] == noData) clear(byte, bit);
                        else cell = StoreValue<T>(table[index]);
                    });
                }
                break;
            }
            default: {  // the hash maps: every cell is looked up, no bit is ever set
                const bool intOutput = m_integerOutput != 0;
                // Invalid cells are not skipped: one whose key is found gets the mapped value but
                // stays NoData, as its bit remains clear.
                RunPlane(cells, mask, begin, end, [&](T& cell, uint8_t& byte, uint8_t bit) {
                    int32_t key = 0;
                    if (!CellKey(cell, &key)) { clear(byte, bit); return; }
                    if (intOutput) {
                        // A value stored as the integer NoData marks a cell that maps to
                        // NoData, as in the tables.
                        auto found = m_intHash.find(key);
                        if (found == m_intHash.end() || found->second == dalk::kFilterIntegerNoData) clear(byte, bit);
                        else cell = StoreValue<T>(found->second);
                    } else {
                        // The float map has no marker value, so a missing key is its only road to
                        // NoData.
                        auto found = m_floatHash.find(key);
                        if (found == m_floatHash.end()) clear(byte, bit);
                        else cell = StoreValue<T>(found->second);
                    }
                });
                break;
            }
            }
        });
    }
    return S_OK;
}
