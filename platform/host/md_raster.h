// Multidimensional rasters: a variable of a netCDF, Zarr or HDF5 file (read through GDAL's
// multidimensional API) is a host raster dataset; its raster is one slice, a 2-D cut
// through the variable's last two (y, x) dimensions at fixed indexes of the others.
//
//  - A variable is named by a path `PREFIX:"FILE":VARIABLE` (GDAL's subdataset form, e.g.
//    `NETCDF:"f.nc":tas`, `ZARR:"f.zarr":/tas`); the prefix names the format and is not
//    looked at, the file is opened with GDAL's multidimensional open.
//  - With more than one non-spatial dimension, the slice index runs in row-major order of
//    those dimensions (the last one fastest).
//  - Cell size and extent come from the x and y indexing variables (regular spacing, cell
//    centres); a variable stored south-up is seen north-up. Spatial reference and NoData
//    come from the array.
//  - Every GDAL call is checked: a failure is an HRESULT with GDAL's reason left as the
//    thread's COM error information.
#pragma once

#include "platform/host/host.h"

#include <cstdint>
#include <string>
#include <vector>

struct IFields;

namespace dalk::host {

// One non-spatial dimension of a variable and the values of its indexing variable.
struct MdDimension {
    std::string name;
    uint64_t size = 0;
    std::vector<double> values;        // numeric indexing values (empty without them)
    std::vector<std::string> texts;    // text indexing values
    std::string units, calendar;       // attributes of the indexing variable
    // The text of the value at index i: a time as ISO 8601 ("2000-02-01T00:00:00") when its
    // units are "<unit> since <date>" in a Gregorian calendar, else the value followed by
    // its units (and calendar); the index itself without an indexing variable.
    std::string ValueText(uint64_t i) const;
    bool IsTime() const;
};

struct MdVariableInfo {
    std::string name;                  // full name in the file ("/tas")
    std::string dataType;              // GDAL's name of the cell type
    std::vector<std::string> dimensionNames;  // all dimensions in order
    std::vector<uint64_t> dimensionSizes;
    std::vector<MdDimension> sliceDimensions;  // the non-spatial ones (empty below 2-D)
    uint64_t sliceCount = 0;           // product of the non-spatial sizes (0: not a raster)
};

// Splits a variable path; false for any other path.
bool ParseVariablePath(const std::string& path, std::string& file, std::string& variable);
// The form ParseVariablePath reads: `PREFIX:"FILE":VARIABLE`, the prefix from the file's extension.
std::string VariablePath(const std::string& file, const std::string& variable);

// The variables of a file (of every group), with their dimensions and indexing values.
HRESULT ListVariables(const std::string& file, std::vector<MdVariableInfo>& variables);

// What a multidimensional raster or dataset is a slice of; S_FALSE (and nothing filled) for
// any other raster.
struct MdSlice {
    std::string variablePath;          // the path that opens it
    MdVariableInfo variable;
    LONG slice = 0;
    std::vector<uint64_t> indexes;     // the slice's index along each non-spatial dimension
};
HRESULT SliceOf(IUnknown* rasterOrDataset, MdSlice& slice);

// The index of a slice along each non-spatial dimension (slice must be in range).
std::vector<uint64_t> SliceIndexes(const MdVariableInfo& variable, LONG slice);
// The slice of the same variable at another index.
MdSlice SliceAt(const MdSlice& slice, LONG index);
// CheckSliceIndex for the variable of a multidimensional raster or dataset; any other has
// the one slice 0.
HRESULT CheckSliceOf(IUnknown* rasterOrDataset, LONG slice);

// S_OK when slice names a slice of the variable; else E_INVALIDARG with a message naming the
// dimension(s) and their size posted on the calling thread.
HRESULT CheckSliceIndex(const MdVariableInfo& variable, LONG slice);

// The multidimensional information of a raster as a property set ("VariablePath",
// "Dimensions" (names, comma separated), "SliceCount", "SliceIndex"); E_INVALIDARG for a
// raster that is not multidimensional.
HRESULT SliceInfoProperties(IRaster* raster, IPropertySet** info);
// The raster of another slice of the variable that info describes, seen through the same
// window (extent, cells, spatial reference, pixel type, NoData, pixel filter) as view.
HRESULT RasterAtSlice(IRaster* view, IPropertySet* info, LONG slice, IRaster** raster);

// The same with the information stored under key in properties (as packing put it there):
// E_FAIL when nothing is stored under the key.
HRESULT RasterAtSlice(IRaster* view, IPropertySet* properties, const std::wstring& key, LONG slice, IRaster** raster);

// A new file (netCDF ".nc" or Zarr ".zarr", by extension) holding one variable `name` over
// the non-spatial dimensions of `like` (sizes, indexing values, units, calendar; none when
// null) and the layout's grid (north-up cell centres as y and x), in the layout's cell type
// with its NoData as fill value, so that every slice reads NoData until written. Hands back
// the dataset of slice `slice`, open for writing (the only writable slice of the file while
// it lives). Fails with ERROR_ALREADY_EXISTS's HRESULT for an existing path, E_INVALIDARG for
// an extension no driver writes; a file that fails half way is removed.
HRESULT CreateVariable(const std::string& file, const std::string& name, const MdVariableInfo* like,
                       const RasterSpec& layout, LONG slice, IRasterDataset** dataset);
// Slice `slice` of a variable that CreateVariable made, open for writing (alone, as there).
HRESULT OpenVariableForWriting(const std::string& file, const std::string& name, LONG slice, IRasterDataset** dataset);
// True for a path the multidimensional writer takes (".nc", ".zarr").
bool IsVariableFilePath(const std::string& file);

// The multidimensional table fields of a slice (one per non-spatial dimension, named after
// it: text for times and text indexing values, double otherwise) and their values.
HRESULT SliceTableFields(const MdSlice& slice, IFields** fields, IPropertySet** values);

// The value of the slice's field for non-spatial dimension d as text (numbers in shortest
// round-trip form), as SliceTableFields stores it.
std::string SliceFieldText(const MdSlice& slice, size_t d);

}  // namespace dalk::host
