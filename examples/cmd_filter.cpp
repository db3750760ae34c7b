// dalkhost filter RASTER (--where CLAUSE | --select VATCLAUSE | --field F | --remap FILE
//                         [--missing-nodata]) [--binary] [--save S | --load S] [--threads N] OUT.tif
//
// Attaches the library's attribute-table filter to RASTER and copies the filtered cells to
// OUT.tif with the parallel copy driver. --where is a clause on the cell value evaluated by
// the filter itself ("VALUE > 3 AND VALUE < 9"; a clause the value table takes goes there);
// --select is a clause on the raster's value table (RASTER.vat.dbf) that selects rows;
// --field recodes cells by a field of that table; --remap recodes by a remap text file.
// --save writes the filter's settings to S; --load reads them (and their raster) from S.
// Prints the range of the cells written, the pixel types, whether cells left out become
// NoData, the unique value count and, for a text field, the codes and texts.
#include "examples/cli.h"
#include "examples/parallel_copy.h"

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

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace dalkhost::cli;

const char* PixelTypeName(rstPixelType type) {
    static const char* names[] = {"u1", "u2", "u4", "uint8", "int8", "uint16", "int16", "uint32", "int32", "float32", "float64"};
    return type >= 0 && type <= PT_DOUBLE ? names[type] : "other";
}

// The type that holds every cell of `input` and every value in [low, high] of `output`.
rstPixelType ReadType(rstPixelType input, rstPixelType output, double low, double high) {
    using dalk::host::IsIntegerPixelType;
    if (input == output) return input;
    const dalk::host::PixelRange cells = dalk::host::PixelTypeRange(input);
    if (IsIntegerPixelType(input) && IsIntegerPixelType(output))
        return GEOUTIL_GetPixelTypeFromMinMax2(std::fmin(cells.min, low), std::fmax(cells.max, high), -1, nullptr, 0);
    // float32 is exact for 16-bit integers and whole numbers up to 2^24.
    const bool single = (input == PT_FLOAT || (IsIntegerPixelType(input) && cells.min >= -32768 && cells.max <= 65535)) &&
                        (output == PT_FLOAT || (IsIntegerPixelType(output) && low >= -16777216 && high <= 16777216));
    return single ? PT_FLOAT : PT_DOUBLE;
}

const char* NoDataKindText(dalkVUHasNoDataEnum kind) {
    switch (kind) {
    case dalkVUHasNoDataNone: return "none (the output has NoData only where the input has)";
    case dalkVUHasNoDataYes: return "yes (cells left out become NoData)";
    case dalkVUHasNoDataNever: return "never (every cell gets a value)";
    default: return "unknown";
    }
}

// The smallest and largest valid cell over the bands of a written output; false when none.
bool WrittenRange(IRasterDataset* dataset, double* minimum, double* maximum) {
    ComPtr<IRasterBandCollection> bands;
    LONG count = 0;
    if (FAILED(QueryTo(dataset, &bands)) || FAILED(bands->get_Count(&count))) return false;
    *minimum = INFINITY;
    *maximum = -INFINITY;
    for (LONG b = 0; b < count; ++b) {
        ComPtr<IRasterBand> band;
        ComPtr<IRasterStatistics> stats;
        if (FAILED(bands->Item(b, &band)) || band->get_Statistics(&stats) != S_OK || !stats) continue;
        double low = 0, high = 0;
        stats->get_Minimum(&low);
        stats->get_Maximum(&high);
        *minimum = std::fmin(*minimum, low);
        *maximum = std::fmax(*maximum, high);
    }
    return *minimum <= *maximum;
}

// The file a raster's cells are stored in; empty for one in memory.
std::string StoredPath(IRaster* raster) {
    ComPtr<IRaster2> raster2;
    ComPtr<IRasterDataset> dataset;
    BString name;
    if (FAILED(QueryTo(raster, &raster2)) || FAILED(raster2->get_RasterDataset(&dataset)) || !dataset ||
        FAILED(dataset->get_CompleteName(name.GetAddress())) || !name.Get())
        return {};
    BString format;
    if (SUCCEEDED(dataset->get_Format(format.GetAddress())) && format.Get() && String(format.Get()) == String(L"MEM"))
        return {};
    return String(name.Get()).ToUtf8();
}

// Takes the filter off the raster on every way out, so that no reader sees it afterwards.
class AttachedFilter {
public:
    AttachedFilter(IRaster* raster, IRasterTableFilter* filter) : m_raster(raster) {
        m_hr = GEOUTIL_SetRasterTableFilter(raster, filter);
    }
    ~AttachedFilter() {
        if (SUCCEEDED(m_hr)) GEOUTIL_SetRasterTableFilter(m_raster, nullptr);
    }
    AttachedFilter(const AttachedFilter&) = delete;
    AttachedFilter& operator=(const AttachedFilter&) = delete;
    HRESULT Result() const { return m_hr; }

private:
    IRaster* m_raster;
    HRESULT m_hr;
};

const char* const kSelections[] = {"--where", "--select", "--field", "--remap"};

Subcommand FilterCommand() {
    Subcommand command;
    command.name = "filter";
    command.synopsis = "filter RASTER (--where CLAUSE | --select VATCLAUSE | --field F | --remap FILE [--missing-nodata]) "
                       "[--binary] [--save S | --load S] [--threads N] OUT.tif";
    command.summary = "copy a raster through the attribute-table pixel filter";
    command.description =
        "Attaches the library's attribute-table pixel filter to RASTER and copies the filtered cells to OUT with the\n"
        "parallel copy driver. Cells the selection, field or remap leaves out become NoData (0 with --binary).\n"
        "Recoded cells are written in a type that holds what they are recoded to (a real field as float32).\n"
        "Prints the range of the cells written, the pixel types, whether cells left out become NoData, the\n"
        "unique value count and a text field's codes. With --load the cells come from the raster the file\n"
        "names: RASTER must be that raster.";
    command.options = {
        TextOption("--where", "CLAUSE", "a clause on the cell value, e.g. 'VALUE GT 3 AND VALUE LT 9'"),
        TextOption("--select", "VATCLAUSE", "a clause on the value table RASTER.vat.dbf (OGR's attribute filter)"),
        TextOption("--field", "F", "recode cells by a field of the value table"),
        TextOption("--remap", "FILE", "recode cells by a remap text file"),
        Flag("--missing-nodata", "with --remap: values the remap has no entry for become NoData"),
        Flag("--binary", "write 1 for selected cells and 0 for the others"),
        TextOption("--save", "S", "write the filter's settings to the file S"),
        TextOption("--load", "S", "read the filter's settings (and their raster, which RASTER must name) from the file S"),
    };
    command.minPositionals = command.maxPositionals = 2;
    command.keywords = {{"clauses (--where)", "VALUE with = < <= > >= <> (or EQ LT LE GT GE NE), joined by AND, OR, XOR; VALUE IS NULL"},
                        {"text fields (--field)", "text values become codes 1, 2, ... in order of first appearance"}};
    command.example = "dalkhost filter values.tif --where 'VALUE GE 250 AND VALUE LT 750' --binary mid.tif";
    command.features = kRasterOutputs | kProgress | kThreads;
    return command;
}

HRESULT LoadFilter(const std::vector<char>& bytes, IRasterTableFilter* filter) {
    ComPtr<IStream> stream;
    ComPtr<IPersistStream> persist;
    HRESULT hr = dalk::CreateMemoryStream(bytes.data(), bytes.size(), &stream);
    if (SUCCEEDED(hr)) hr = filter->QueryInterface(uuidof<IPersistStream>(), persist.AsVoid());
    if (SUCCEEDED(hr)) hr = persist->Load(stream.Get());
    return hr;
}

HRESULT SaveFilter(IRasterTableFilter* filter, std::vector<uint8_t>* bytes) {
    ComPtr<IStream> stream;
    ComPtr<IPersistStream> persist;
    HRESULT hr = dalk::CreateMemoryStream(&stream);
    if (SUCCEEDED(hr)) hr = filter->QueryInterface(uuidof<IPersistStream>(), persist.AsVoid());
    if (SUCCEEDED(hr)) hr = persist->Save(stream.Get(), TRUE);
    if (SUCCEEDED(hr)) hr = dalk::ReadAllStreamBytes(stream.Get(), bytes);
    return hr;
}

void PrintStringMap(IRasterTableFilter* filter) {
    ComPtr<IStream> strings;
    if (FAILED(filter->GetStringMap(&strings)) || !strings) return;
    int32_t entries = 0;
    YbStreamRead(strings.Get(), &entries);
    std::map<int32_t, std::string> texts;
    for (int32_t i = 0; i < entries; ++i) {
        int32_t code = 0;
        String text;
        if (FAILED(YbStreamRead(strings.Get(), &code)) || FAILED(text.Read(strings.Get()))) break;
        texts[code] = text.ToUtf8();
    }
    for (const auto& [code, text] : texts) std::printf("string %s %s\n", Integer(code).c_str(), text.c_str());
}

int RunFilter(Context& ctx) {
    const std::string in = ctx.Positional(0), target = ctx.Positional(1);
    const std::string where = ctx.Text("--where"), select = ctx.Text("--select"), field = ctx.Text("--field"),
                      remapFile = ctx.Text("--remap"), savePath = ctx.Text("--save"), loadPath = ctx.Text("--load");
    const bool binary = ctx.Has("--binary"), missingNoData = ctx.Has("--missing-nodata");
    int chosen = 0;
    for (const char* selection : kSelections) chosen += ctx.Has(selection);
    if (chosen > 1) ctx.Refuse("give one of --where, --select, --field and --remap");
    if (ctx.Has("--load") && chosen > 0) ctx.Refuse("--load reads the selection from its file; give no other with it");
    if (chosen == 0 && !ctx.Has("--load") && !binary) ctx.Refuse("give --where, --select, --field, --remap, --load or --binary");
    if (ctx.Has("--save") && ctx.Has("--load")) ctx.Refuse("give --save or --load, not both");
    if (missingNoData && !ctx.Has("--remap")) ctx.Refuse("--missing-nodata needs --remap");
    ctx.AddInput(in);
    if (!remapFile.empty()) ctx.AddInput(remapFile);
    if (!loadPath.empty()) ctx.AddInput(loadPath);

    ComPtr<IRasterDataset> source;
    if (HRESULT hr = dalk::host::OpenRasterDataset(in, &source); FAILED(hr)) return ctx.FailOpen(in, hr, Want::Raster);
    ComPtr<IRaster> input = dalk::host::DefaultRaster(source.Get());

    ComPtr<IRasterTableFilter> filter;
    if (HRESULT hr = CreateLibraryObject(ctx.lib, dalk::kClsidRasterTableFilter, filter); FAILED(hr))
        return ctx.Fail("cannot create the filter", hr);
    HRESULT hr = S_OK;
    if (!loadPath.empty()) {
        std::ifstream file(loadPath, std::ios::binary);
        if (!file.is_open()) return ctx.FailOpen(loadPath, E_FAIL, Want::File);
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (file.bad()) return ctx.Fail("cannot read '" + loadPath + "'", E_FAIL);
        if (FAILED(hr = LoadFilter(bytes, filter.Get()))) return ctx.Fail("cannot load the filter from '" + loadPath + "'", hr);
        ComPtr<IRaster> loaded;
        filter->get_Raster(&loaded);
        if (loaded) {
            // The cells come from the raster the settings name: that one is the input the
            // outputs are checked against, and RASTER must be it.
            const std::string saved = StoredPath(loaded.Get());
            if (!saved.empty()) {
                if (!SameFile(saved, in))
                    ctx.Refuse("'" + loadPath + "' filters '" + saved + "', not '" + in + "'; name that raster");
                ctx.AddInput(saved);
            }
            input = loaded;
        } else {
            ComPtr<IRasterTableFilter> cloned;
            if (FAILED(hr = filter->CloneWithNewRaster(input.Get(), &cloned)))
                return ctx.Fail("cannot give the loaded filter its raster", hr);
            filter = cloned;
        }
    }
    const std::string out = ctx.Output(target, OutputKind::Raster);
    const std::string saveTo = savePath.empty() ? std::string() : ctx.Output(savePath, OutputKind::File);
    const ParallelCopyRasterFn driver = FindParallelCopy(ctx.lib);
    if (!driver) return ctx.Fail("the library exports no copy driver");
    if (loadPath.empty()) {
        ComPtr<IField> valueField;
        if (!field.empty()) {
            ComPtr<ITable> table;
            ComPtr<IFields> fields;
            LONG index = -1;
            if (FAILED(hr = GEOUTIL_GetRasterTableAndWorkspace(input.Get(), &table, nullptr)) || !table)
                return ctx.Fail("'" + in + "' has no value attribute table", FAILED(hr) ? hr : E_FAIL);
            BString name(String(field).c_str());
            if (FAILED(table->get_Fields(&fields)) || FAILED(fields->FindField(name, &index)) || index < 0 ||
                FAILED(fields->get_Field(index, &valueField)))
                return ctx.Fail("no field '" + field + "' in the value attribute table of '" + in + "'", E_INVALIDARG);
        }
        if (FAILED(hr = filter->Init(input.Get(), valueField.Get()))) return ctx.Fail("cannot initialise the filter", hr);
        if (!where.empty()) hr = filter->SetSelectCursorOrWhereClause(nullptr, BString(String(where).c_str()));
        if (!select.empty())
            hr = filter->SetSelection(nullptr, dalk::host::table::CreateQueryFilter(String(select).str()).Get());
        if (FAILED(hr)) return ctx.Fail("cannot set the selection", hr);
        if (!remapFile.empty()) {
            ComPtr<INumberRemap> remap;
            if (FAILED(hr = CreateLibraryObject(ctx.lib, dalk::kClsidNumberRemap, remap)) ||
                FAILED(hr = remap->LoadFromFile(BString(String(remapFile).c_str()))))
                return ctx.Fail("cannot read the remap file '" + remapFile + "'", hr);
            ComPtr<IRemap> asRemap;
            remap.As(asRemap);
            filter->SetRemap(asRemap.Get(), missingNoData ? VARIANT_TRUE : 0);
        }
    }
    if (binary) filter->put_BinaryOutput(VARIANT_TRUE);
    if (!saveTo.empty()) {
        std::vector<uint8_t> bytes;
        if (FAILED(hr = SaveFilter(filter.Get(), &bytes))) return ctx.Fail("cannot save the filter", hr);
        std::ofstream file(saveTo, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        file.close();
        if (!file) return ctx.Fail("cannot write '" + savePath + "'", E_FAIL);
    }
    AttachedFilter attached(input.Get(), filter.Get());
    if (FAILED(hr = attached.Result())) return ctx.Fail("cannot attach the filter", hr);

    // What the filter will give, for sizing the output.
    double minimum = 0, maximum = 0;
    VARIANT_BOOL isInteger = 0;
    dalkVUHasNoDataEnum hasNoData = dalkVUHasNoDataNone;
    rstPixelType infoType = PT_UNKNOWN;
    dalk::VariantHolder infoNoData;
    if (FAILED(hr = filter->GetRasterInfo(-1, &minimum, &maximum, &isInteger, &hasNoData, &infoType, &infoNoData)))
        return ctx.Fail("cannot describe the filtered raster", hr);
    dalk::host::RasterSpec layout;
    if (FAILED(hr = LayoutOnGridOf(ctx, input.Get(), &layout))) return ctx.Fail("cannot read '" + in + "'", hr);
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
    } else if (dalk::host::IsIntegerPixelType(infoType)) {
        // Real values (a real field) from integer cells.
        layout.pixelType = GEOUTIL_GetPixelTypeFromMinMax2(minimum, maximum, 0, &noData, 0);
    } else {
        layout.pixelType = infoType;
        if (infoNoData.vt != VT_EMPTY) noData = infoNoData;
    }
    if (outputNoData) {
        double nd = 0;
        if (GEOUTIL_GetVariantDouble(noData, &nd)) layout.noData = nd;
    }
    // The filter writes into the cells as read: read them in a type that holds both the input
    // and the output values, or they wrap before the copy converts them.
    if (!binary) {
        const rstPixelType readType = ReadType(infoType, layout.pixelType, minimum, maximum);
        if (readType != infoType) {
            ComPtr<IRasterProps> props;
            if (FAILED(hr = input.As(props)) || FAILED(hr = props->put_PixelType(readType)))
                return ctx.Fail("cannot read '" + in + "' as " + PixelTypeName(readType), hr);
        }
    }
    // The first block builds the filter; one read of one cell does it here, so that a build
    // that fails is reported as such rather than as a failed copy.
    {
        ComPtr<IPixelBlock> probe;
        auto one = dalk::host::CreatePnt(1, 1), origin = dalk::host::CreatePnt(0, 0);
        if (FAILED(hr = input->CreatePixelBlock(one.Get(), &probe)) || FAILED(hr = input->Read(origin.Get(), probe.Get())))
            return ctx.Fail("cannot filter '" + in + "'", hr);
    }

    ComPtr<IRasterDataset> written;
    if (FAILED(hr = dalk::host::CreateGeoTiffDataset(out, layout, &written))) return ctx.Fail("cannot create '" + target + "'", hr);
    ComPtr<IRaster> output = dalk::host::DefaultRaster(written.Get());
    ComPtr<IPnt> blockSize = CopyBlockSize(source.Get(), written.Get(), layout, 0);
    // The driver keeps the statistics of the cells as written: the range printed is theirs.
    hr = driver(input.Get(), nullptr, output.Get(), written.Get(), 1, blockSize.Get(), ctx.Threads(), false);
    double writtenMin = 0, writtenMax = 0;
    const bool anyValid = SUCCEEDED(hr) && WrittenRange(written.Get(), &writtenMin, &writtenMax);
    output.Reset();
    written.Reset();
    if (FAILED(hr)) return ctx.Fail("filtering '" + in + "' into '" + target + "' failed", hr);

    if (anyValid) std::printf("range %s %s\n", Number(writtenMin).c_str(), Number(writtenMax).c_str());
    else std::printf("range none (no valid cell)\n");
    std::printf("pixel type %s (output %s)\n", PixelTypeName(infoType), PixelTypeName(layout.pixelType));
    std::printf("nodata %s\n", NoDataKindText(hasNoData));
    LONG unique = -1;
    if (filter->GetUniqueValueCount(0, &unique) == S_OK) std::printf("unique values %s\n", Integer(unique).c_str());
    PrintStringMap(filter.Get());
    std::printf("wrote %s (%d x %d x %d)\n", target.c_str(), layout.width, layout.height, layout.bandCount);
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(FilterCommand, RunFilter);
