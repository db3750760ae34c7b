// dalkhost filter RASTER (--where CLAUSE | --select VATCLAUSE | --field F | --remap FILE
//                         [--missing-nodata]) [--binary] [--save S | --load S] [--threads N] OUT.tif
//
// Attaches the library's attribute-table filter to RASTER and copies the filtered cells to
// OUT.tif with the parallel copy driver. --where is a clause on the cell value evaluated by
// the filter itself ("VALUE > 3 AND VALUE < 9"; a clause the value table takes goes there);
// --select is a clause on the raster's value table (RASTER.vat.dbf) that selects rows;
// --field recodes cells by a field of that table; --remap recodes by a remap text file.
// --save writes the filter's settings to S; --load reads them (and their raster) from S.
// Prints the output's range, pixel type, NoData kind, unique value count and, for a text
// field, the codes and texts. OUT appears only when the copy succeeded.
#include "examples/command.h"
#include "examples/library.h"

#include "filters/raster_table_filter.h"
#include "server/class_map.h"
#include "platform/com/stream.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/stream_io.h"
#include "platform/tolvek/string.h"

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using ParallelCopyRasterFn = LONG (*)(IRaster*, IRaster*, IRaster*, IRasterDataset*, int32_t, IPnt*, LONG, bool);

std::string Number(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

template <class T>
HRESULT CreateClass(dalkhost::Library& lib, const CLSID& clsid, ComPtr<T>& out) {
    ComPtr<IClassFactory> factory;
    HRESULT hr = lib.DllGetClassObject(clsid, uuidof<IClassFactory>(), factory.AsVoid());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, uuidof<T>(), out.AsVoid());
}

int Fail(const std::string& what, HRESULT hr) {
    std::fprintf(stderr, "filter: %s (%s)\n", what.c_str(), dalkhost::ResultText(hr).c_str());
    for (const auto& m : dalk::host::TakeThreadMessages())
        std::fprintf(stderr, "  message %d: %s\n", m.number, String(m.text).ToUtf8().c_str());
    return 1;
}

const char* PixelTypeName(rstPixelType type) {
    static const char* names[] = {"u1", "u2", "u4", "uint8", "int8", "uint16", "int16", "uint32", "int32", "float32", "float64"};
    return type >= 0 && type <= PT_DOUBLE ? names[type] : "other";
}

int RunFilter(dalkhost::Library& lib, const std::vector<std::string>& args) {
    std::string in, out, where, select, field, remapFile, savePath, loadPath;
    bool binary = false, missingNoData = false;
    LONG threads = static_cast<LONG>(std::max(1u, std::thread::hardware_concurrency()));
    int chosen = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& target) {
            if (i + 1 >= args.size()) return false;
            target = args[++i];
            return true;
        };
        bool ok = true;
        if (a == "--where") { ok = value(where); ++chosen; }
        else if (a == "--select") { ok = value(select); ++chosen; }
        else if (a == "--field") { ok = value(field); ++chosen; }
        else if (a == "--remap") { ok = value(remapFile); ++chosen; }
        else if (a == "--save") ok = value(savePath);
        else if (a == "--load") ok = value(loadPath);
        else if (a == "--binary") binary = true;
        else if (a == "--missing-nodata") missingNoData = true;
        else if (a == "--threads") {
            std::string t;
            ok = value(t);
            if (ok) {
                auto res = std::from_chars(t.data(), t.data() + t.size(), threads);
                ok = res.ec == std::errc() && res.ptr == t.data() + t.size() && threads >= 1;
            }
        } else if (in.empty()) in = a;
        else if (out.empty()) out = a;
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "filter: bad argument %s\n", a.c_str());
            return 2;
        }
    }
    if (in.empty() || out.empty() || chosen > 1 || (chosen == 0 && loadPath.empty() && !binary) ||
        (!savePath.empty() && !loadPath.empty()) || (missingNoData && remapFile.empty())) {
        std::fprintf(stderr,
                     "usage: dalkhost filter RASTER (--where CLAUSE | --select VATCLAUSE | --field F | --remap FILE "
                     "[--missing-nodata]) [--binary] [--save S | --load S] [--threads N] OUT.tif\n");
        return 2;
    }
    auto driver = reinterpret_cast<ParallelCopyRasterFn>(dlsym(lib.handle, "dalkParallelCopyRaster"));
    if (!driver) return Fail("the library exports no copy driver", E_FAIL);

    ComPtr<IRasterDataset> source;
    if (HRESULT hr = dalk::host::OpenRasterDataset(in, &source); FAILED(hr)) return Fail("cannot open " + in, hr);
    ComPtr<IRaster> input = dalk::host::DefaultRaster(source.Get());

    ComPtr<IRasterTableFilter> filter;
    if (HRESULT hr = CreateClass(lib, dalk::kClsidRasterTableFilter, filter); FAILED(hr))
        return Fail("cannot create the filter", hr);
    HRESULT hr = S_OK;
    if (!loadPath.empty()) {
        std::ifstream file(loadPath, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ComPtr<IStream> stream;
        ComPtr<IPersistStream> persist;
        if (!file.good() && !file.eof()) return Fail("cannot read " + loadPath, E_FAIL);
        if (FAILED(hr = dalk::CreateMemoryStream(bytes.data(), bytes.size(), &stream)) ||
            FAILED(hr = filter->QueryInterface(uuidof<IPersistStream>(), persist.AsVoid())) ||
            FAILED(hr = persist->Load(stream.Get())))
            return Fail("cannot load the filter from " + loadPath, hr);
        ComPtr<IRaster> loaded;
        filter->get_Raster(&loaded);
        if (loaded) input = loaded;
        else {
            ComPtr<IRasterTableFilter> cloned;
            if (FAILED(hr = filter->CloneWithNewRaster(input.Get(), &cloned)))
                return Fail("cannot give the loaded filter its raster", hr);
            filter = cloned;
        }
    } else {
        ComPtr<IField> valueField;
        if (!field.empty()) {
            ComPtr<ITable> table;
            ComPtr<IFields> fields;
            LONG index = -1;
            if (FAILED(hr = GEOUTIL_GetRasterTableAndWorkspace(input.Get(), &table, nullptr)) || !table)
                return Fail(in + " has no value attribute table", FAILED(hr) ? hr : E_FAIL);
            BString name(String(field).c_str());
            if (FAILED(table->get_Fields(&fields)) || FAILED(fields->FindField(name, &index)) || index < 0 ||
                FAILED(fields->get_Field(index, &valueField)))
                return Fail("no field " + field + " in the value attribute table", E_INVALIDARG);
        }
        if (FAILED(hr = filter->Init(input.Get(), valueField.Get()))) return Fail("cannot initialise the filter", hr);
        if (!where.empty()) hr = filter->SetSelectCursorOrWhereClause(nullptr, BString(String(where).c_str()));
        if (!select.empty())
            hr = filter->SetSelection(nullptr, dalk::host::table::CreateQueryFilter(String(select).str()).Get());
        if (FAILED(hr)) return Fail("cannot set the selection", hr);
        if (!remapFile.empty()) {
            ComPtr<INumberRemap> remap;
            if (FAILED(hr = CreateClass(lib, dalk::kClsidNumberRemap, remap)) ||
                FAILED(hr = remap->LoadFromFile(BString(String(remapFile).c_str()))))
                return Fail("cannot read the remap file " + remapFile, hr);
            ComPtr<IRemap> asRemap;
            remap.As(asRemap);
            filter->SetRemap(asRemap.Get(), missingNoData ? VARIANT_TRUE : 0);
        }
    }
    if (binary) filter->put_BinaryOutput(VARIANT_TRUE);
    if (!savePath.empty()) {
        ComPtr<IStream> stream;
        ComPtr<IPersistStream> persist;
        std::vector<uint8_t> bytes;
        if (FAILED(hr = dalk::CreateMemoryStream(&stream)) ||
            FAILED(hr = filter->QueryInterface(uuidof<IPersistStream>(), persist.AsVoid())) ||
            FAILED(hr = persist->Save(stream.Get(), TRUE)) || FAILED(hr = dalk::ReadAllStreamBytes(stream.Get(), &bytes)))
            return Fail("cannot save the filter", hr);
        std::ofstream file(savePath, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!file) return Fail("cannot write " + savePath, E_FAIL);
    }
    if (FAILED(hr = GEOUTIL_SetRasterTableFilter(input.Get(), filter.Get()))) return Fail("cannot attach the filter", hr);

    // What the filter will give, for sizing the output.
    double minimum = 0, maximum = 0;
    VARIANT_BOOL isInteger = 0;
    dalkVUHasNoDataEnum hasNoData = dalkVUHasNoDataNone;
    rstPixelType infoType = PT_UNKNOWN;
    dalk::VariantHolder infoNoData;
    if (FAILED(hr = filter->GetRasterInfo(-1, &minimum, &maximum, &isInteger, &hasNoData, &infoType, &infoNoData)))
        return Fail("cannot describe the filtered raster", hr);
    // The first block builds the filter; one read of one cell does it here, so a failing
    // build leaves no output behind.
    {
        ComPtr<IPixelBlock> probe;
        auto one = dalk::host::CreatePnt(1, 1), origin = dalk::host::CreatePnt(0, 0);
        if (FAILED(hr = input->CreatePixelBlock(one.Get(), &probe)) || FAILED(hr = input->Read(origin.Get(), probe.Get())))
            return Fail("cannot filter " + in, hr);
    }
    ComPtr<IRasterProps> props = input.As<IRasterProps>();
    dalk::host::RasterSpec layout;
    props->get_Width(&layout.width);
    props->get_Height(&layout.height);
    layout.bandCount = GEOUTIL_GetBandCount(input.Get());
    // Cells the selection, field or remap leaves out become NoData: the output keeps a NoData
    // value unless every cell comes out valid.
    const bool outputNoData = hasNoData == dalkVUHasNoDataYes || (!binary && hasNoData != dalkVUHasNoDataNever);
    dalk::VariantHolder noData;
    if (outputNoData) noData = dalk::VariantHolder(infoType == PT_DOUBLE || infoType == PT_FLOAT ? -3.4028234663852886e38 : -2147483648.0);
    if (binary || hasNoData == dalkVUHasNoDataNever) {
        layout.pixelType = binary ? PT_UCHAR : PT_CHAR;
        if (outputNoData) noData = dalk::VariantHolder(255.0);
    } else if (isInteger) {
        layout.pixelType = GEOUTIL_GetPixelTypeFromMinMax2(minimum, maximum, -1, &noData, 0);
    } else {
        layout.pixelType = infoType;
        if (infoNoData.vt != VT_EMPTY) noData = infoNoData;
    }
    if (outputNoData) {
        double nd = 0;
        if (GEOUTIL_GetVariantDouble(noData, &nd)) layout.noData = nd;
    }
    ComPtr<IEnvelope> extent;
    ComPtr<IPnt> cell;
    props->get_Extent(&extent);
    props->get_MeanCellSize(&cell);
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0, cellX = 1;
    if (extent) extent->QueryCoords(&xMin, &yMin, &xMax, &yMax);
    if (cell) cell->get_X(&cellX);
    layout.left = xMin;
    layout.top = yMax;
    layout.cellSize = cellX;
    layout.blockWidth = layout.width >= 256 ? 256 : 0;
    layout.blockHeight = layout.height >= 256 ? 256 : 0;
    props->get_SpatialReference(&layout.spatialReference);

    // Written under a staging name and renamed when complete.
    const std::string staged = out + ".part.tif";
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
    ComPtr<IRasterDataset> target;
    if (FAILED(hr = dalk::host::CreateGeoTiffDataset(staged, layout, &target))) return Fail("cannot create " + out, hr);
    ComPtr<IRaster> output = dalk::host::DefaultRaster(target.Get());
    LONG rows = std::min<LONG>(layout.height, 256), columns = layout.width;
    if (ComPtr<IRasterStorage> storage = source.As<IRasterStorage>()) {
        LONG nativeRows = 0;
        storage->get_BlockHeight(&nativeRows);
        if (nativeRows > 1) rows = std::min(nativeRows, layout.height);
    }
    ComPtr<IPnt> blockSize = dalk::host::CreatePnt(columns, rows);
    hr = driver(input.Get(), nullptr, output.Get(), target.Get(), 0, blockSize.Get(), threads, false);
    output.Reset();
    target.Reset();
    GEOUTIL_SetRasterTableFilter(input.Get(), nullptr);
    if (FAILED(hr)) {
        std::filesystem::remove(staged, ignored);
        return Fail("the filtered copy failed", hr);
    }
    std::filesystem::rename(staged, out, ignored);
    if (ignored) {
        std::filesystem::remove(staged, ignored);
        return Fail("cannot rename the output to " + out, E_FAIL);
    }

    std::printf("range %s %s\n", Number(minimum).c_str(), Number(maximum).c_str());
    std::printf("pixel type %s (output %s)\n", PixelTypeName(infoType), PixelTypeName(layout.pixelType));
    std::printf("nodata kind %d\n", int(hasNoData));
    LONG unique = -1;
    if (filter->GetUniqueValueCount(0, &unique) == S_OK) std::printf("unique values %d\n", unique);
    ComPtr<IStream> strings;
    if (SUCCEEDED(filter->GetStringMap(&strings)) && strings) {
        int32_t entries = 0;
        YbStreamRead(strings.Get(), &entries);
        std::map<int32_t, std::string> texts;
        for (int32_t i = 0; i < entries; ++i) {
            int32_t code = 0;
            String text;
            if (FAILED(YbStreamRead(strings.Get(), &code)) || FAILED(text.Read(strings.Get()))) break;
            texts[code] = text.ToUtf8();
        }
        for (const auto& [code, text] : texts) std::printf("string %d %s\n", code, text.c_str());
    }
    std::printf("wrote %s (%d x %d x %d)\n", out.c_str(), layout.width, layout.height, layout.bandCount);
    return 0;
}

}  // namespace

DALKHOST_COMMAND("filter",
                 "filter RASTER (--where CLAUSE | --select VATCLAUSE | --field F | --remap FILE [--missing-nodata]) "
                 "[--binary] [--save S | --load S] [--threads N] OUT.tif",
                 "copy a raster through the attribute-table pixel filter", RunFilter);
