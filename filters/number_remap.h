// NumberRemap: the creatable remap of numbers and number ranges to integer outputs or
// NoData, over one remap engine. Besides building and querying the remap it reads the
// remap text file, the plain-text form of a numeric remap that the grid object and the
// band write for reclassification statements:
//
//   # comment            lowest-input N          lowest-output N
//   a                    single value a -> the automatic output (then + 1)
//   a : b                single value a -> b
//   a b                  range [a, b] -> the automatic output (then + 1)
//   a b c   (a b : c)    range [a, b] -> c
//
// Tokens are split at blanks, tabs and colons; outputs are integers or "_NODATA"; numbers
// are read with "." whatever the locale. A line the grammar does not take is skipped and
// reported as a warning (message 10215, "PATH:LINE: reason").
//
// It also saves itself into a stream (IPersistStream), so that a filter that holds it can
// be saved and loaded again: int16 version 1 | int32 entry count | per entry double from,
// double to, int32 output, int16 NoData flag | uint8 NoData output set | int32 its value.
#pragma once

#include "filters/remap_container.h"
#include "platform/com/persist.h"

#include <vector>

namespace dalk {

class NumberRemap : public RemapContainer<INumberRemap>, public IPersistStream {
public:
    explicit NumberRemap(IUnknown* outer);

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    const wchar_t* GetClassName() override { return L"NumberRemap"; }
    HRESULT GetClassID(CLSID* clsid) override;

    // IClone
    HRESULT Clone(IClone** copy) override;
    HRESULT Assign(IClone* source) override;
    HRESULT IsEqual(IClone* other, VARIANT_BOOL* equal) override;

    // INumberRemap
    HRESULT MapValue(double value, LONG out) override;
    HRESULT MapRange(double low, double high, LONG out) override;
    HRESULT MapValueToNoData(double value) override;
    HRESULT MapRangeToNoData(double low, double high) override;
    HRESULT QueryMapping(LONG index, double* from, double* to, LONG* out, VARIANT_BOOL* isNoData) override;
    HRESULT Lookup(double value, LONG* out, VARIANT_BOOL* isNoData) override;
    HRESULT LoadFromTable(ITable* table, BSTR outField, BSTR fromField, VARIANT toField, VARIANT mappingField) override;
    HRESULT LoadFromFile(BSTR path) override;

    // IRemap::LoadFromTable, hidden by the typed load of the same name.
    using RemapContainer<INumberRemap>::LoadFromTable;

    // IPersistStream
    HRESULT IsDirty() override { return S_OK; }
    HRESULT Load(IStream* stream) override;
    HRESULT Save(IStream* stream, BOOL clearDirty) override;
    HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }

private:
    struct Mapping {
        double from = 0.0, to = 0.0;
        LONG out = 0;
        VARIANT_BOOL isNoData = VARIANT_FALSE;
    };
    // The entries of a remap in its order, and how they come back into this one: the same
    // for IClone::Assign and for a stream.
    static std::vector<Mapping> MappingsOf(INumberRemap* remap, LONG count);
    void AddMappings(const std::vector<Mapping>& mappings, VARIANT_BOOL noDataSet, LONG noDataValue);
    HRESULT ReadRemapFile(const String& path);
};

}  // namespace dalk
