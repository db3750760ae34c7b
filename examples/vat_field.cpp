/*
 * Opens the .vat.dbf table beside a raster and hands back one of its fields by name.
 */
#include "examples/vat_field.h"

#include "platform/host/host.h"
#include "platform/tolvek/bstring.h"

#include <filesystem>

namespace dalkhost {

int VatFieldOf(cli::Context& ctx, const std::string& in, const std::string& name, ComPtr<IField>& field) {
    ComPtr<IRasterDataset> probe;
    // The raster is opened only as a check, so that a wrong raster path is reported as such and
    // not as a missing table.
    if (HRESULT hr = dalk::host::OpenRasterDataset(in, &probe); FAILED(hr)) return ctx.FailOpen(in, hr, cli::Want::Raster);
    const std::string vatPath = std::filesystem::absolute(in).string() + ".vat.dbf";
    ComPtr<ITable> vat;
    HRESULT hr = dalk::host::table::OpenTableFile(vatPath, &vat);
    if (FAILED(hr)) return ctx.FailOpen(vatPath, hr, cli::Want::Table);
    LONG index = -1;
    ComPtr<IFields> fields;
    if (FAILED(vat->FindField(::BString(Wide(name).c_str()).Get(), &index)) || index < 0 ||
        FAILED(vat->get_Fields(&fields)) || FAILED(fields->get_Field(index, &field)) || !field)
        return ctx.Fail("'" + vatPath + "' has no field '" + name + "'");
    return 0;
}

}  // namespace dalkhost
