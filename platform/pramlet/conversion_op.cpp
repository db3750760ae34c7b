/*
 * Places geodatasets on the frame of an analysis environment and, when a format is set, saves the
 * result into that environment's workspace. A builder creates the operation, carries the caller's
 * settings into an environment the operation owns, then fits what is still open (spatial
 * reference, cell size, extent) to the inputs. Each conversion reads that environment afresh, so a
 * setting changed through the operation's environment interfaces takes effect on the next
 * conversion. Both conversion methods share one framing step; only the format conversion can go on
 * to save what that step built.
 */
#include "platform/pramlet/conversion_op.h"

#include "platform/bexhold/basic_raster.h"
#include "platform/bexhold/bexhold.h"
#include "platform/host/object.h"
#include "platform/host/table/arrays.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>
#include "platform/com/variant.h"
#include <cwctype>
#include <filesystem>

namespace {

using dalk::host::detail::FromBstr;
using dalk::host::detail::Guard;
using dalk::host::detail::Object;

// Format names are stored and compared in this form, so "tiff" and "Tiff" both become "TIFF".
std::wstring Upper(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// The stem of the input's stored file, for naming what the conversion writes.
std::wstring BaseNameOf(IUnknown* input) {
    ComPtr<IRasterDataset> dataset;
    ComPtr<IRaster2> raster;
    ComPtr<IRasterBand> band;
    // A dataset is used directly; otherwise the dataset behind a raster or a band is asked for, in
    // that order. An input that offers none of these leaves dataset null and ends with the
    // fallback name.
    if (FAILED(QueryTo(input, &dataset)) || !dataset) {
        if (SUCCEEDED(QueryTo(input, &raster)) && raster) raster->get_RasterDataset(&dataset);
        else if (SUCCEEDED(QueryTo(input, &band)) && band) band->get_RasterDataset(&dataset);
    }
    std::wstring stem;
    if (dataset) {
        BSTR path = nullptr;
        if (SUCCEEDED(dataset->get_CompleteName(&path))) stem = std::filesystem::path(FromBstr(path)).stem().wstring();
        // SysFreeString accepts null, so this also covers a get_CompleteName that failed and left
        // path unset.
        SysFreeString(path);
    }
    // Letters, digits, underscore and hyphen are kept and the rest become underscores: "dem
    // 10.5m.tif" has the stem "dem 10.5m" and gives "dem_10_5m".
    std::wstring clean;
    for (wchar_t c : stem)
        clean += (std::iswalnum(c) || c == L'_' || c == L'-') ? c : L'_';
    return clean.empty() ? std::wstring(L"raster") : clean;
}

// Holds its own environment, an output format (empty, GRID or TIFF) and a band option. The
// forwarding methods use m_env unchecked, so Init must have succeeded before the object is handed
// out; Build sees to that.
class ConversionOp final
    : public Object<IConversionOpPrivate, IRasterAnalysisEnvironment, IRasterAnalysisEnvironmentProps> {
public:
    // A null environment leaves the new settings as created. Because m_env is a separate object,
    // fitting the frame to the inputs later changes the operation's settings and not the caller's
    // environment.
    HRESULT Init(IRasterAnalysisEnvironment* environment, const std::wstring& format) {
        m_env = dalk::host::CreateEnvironment();
        if (!m_env) return E_OUTOFMEMORY;
        if (environment) {
            ComPtr<IRasterAnalysisSettings> settings;
            HRESULT hr = QueryTo(m_env.Get(), &settings);
            if (FAILED(hr)) return hr;
            if (FAILED(hr = settings->CopySettings(environment))) return hr;
        }
        return SetFormat(format);
    }

    // IConversionOpPrivate
    HRESULT put_OutputFormat(BSTR format) override { return SetFormat(FromBstr(format)); }
    HRESULT get_OutputFormat(BSTR* format) override { return dalk::host::detail::ReturnBstr(m_format, format); }
    // Stored unchecked, because the number of bands is known only once an input arrives. Frame
    // takes a negative value as every band and refuses an index past the last one.
    HRESULT put_Option(LONG option) override {
        m_option = option;
        return S_OK;
    }
    HRESULT get_Option(LONG* option) override {
        if (!option) return E_POINTER;
        *option = m_option;
        return S_OK;
    }
    HRESULT ConvertFormat(IGeoDataset* input, IRaster** raster) override {
        if (!raster) return E_POINTER;
        *raster = nullptr;
        if (!input) return E_POINTER;
        return Guard([&]() -> HRESULT {
            ComPtr<IRaster> framed;
            HRESULT hr = Frame(input, &framed);
            // With no format set this gives the same result as Convert. When Frame fails, framed
            // is still null, so the caller gets null together with the error.
            if (FAILED(hr) || m_format.empty()) {
                *raster = framed.Detach();
                return hr;
            }
            return Write(input, framed.Get(), raster);
        });
    }
    HRESULT Convert(IGeoDataset* input, IRaster** raster) override {
        if (!raster) return E_POINTER;
        *raster = nullptr;
        if (!input) return E_POINTER;
        return Guard([&] { return Frame(input, raster); });
    }

    // The environment interfaces answer the settings the operation was built with.
    HRESULT putref_OutWorkspace(IWorkspace* w) override { return m_env->putref_OutWorkspace(w); }
    HRESULT get_OutWorkspace(IWorkspace** w) override { return m_env->get_OutWorkspace(w); }
    HRESULT putref_OutSpatialReference(ISpatialReference* sr) override { return m_env->putref_OutSpatialReference(sr); }
    HRESULT get_OutSpatialReference(ISpatialReference** sr) override { return m_env->get_OutSpatialReference(sr); }
    HRESULT SetCellSize(LONG kind, VARIANT* value, void* reserved) override { return m_env->SetCellSize(kind, value, reserved); }
    HRESULT GetCellSize(LONG* kind, double* size, IUnknown** carrier) override { return m_env->GetCellSize(kind, size, carrier); }
    HRESULT SetExtent(LONG kind, VARIANT* value, VARIANT* snap) override { return m_env->SetExtent(kind, value, snap); }
    HRESULT GetExtent(LONG* kind, IEnvelope** extent) override { return m_env->GetExtent(kind, extent); }
    HRESULT putref_Mask(IGeoDataset* mask) override { return m_env->putref_Mask(mask); }
    HRESULT get_Mask(IGeoDataset** mask) override { return m_env->get_Mask(mask); }
    HRESULT get_VerifyType(LONG* type) override { return m_env->get_VerifyType(type); }
    HRESULT put_VerifyType(LONG type) override { return m_env->put_VerifyType(type); }
    // Touches the environment settings only; the output format and the band option live outside
    // m_env and keep their values.
    HRESULT Reset() override { return m_env->Reset(); }

protected:
    // The result is an untyped pointer, so the cast decides which base part of the object the
    // caller receives. A request for the base environment interface is answered with the
    // IRasterAnalysisEnvironment part; other ids are left to Object.
    void* FindInterface(REFIID riid) override {
        if (riid == uuidof<IRasterAnalysisEnvironmentBase>() || riid == uuidof<IRasterAnalysisEnvironment>())
            return static_cast<IRasterAnalysisEnvironment*>(this);
        return Object::FindInterface(riid);
    }

private:
    // Validates before storing, so a refused name leaves the earlier format in place. Empty text
    // is accepted and turns writing off.
    HRESULT SetFormat(const std::wstring& format) {
        const std::wstring upper = Upper(format);
        if (!upper.empty() && upper != L"GRID" && upper != L"TIFF") return E_INVALIDARG;
        m_format = upper;
        return S_OK;
    }

    // The input's bands on the environment's frame: its output spatial reference, cell size
    // and extent where they are given, the input's own otherwise.
    HRESULT Frame(IGeoDataset* input, IRaster** out) {
        // The target spatial reference is settled first, because the cell size and the extent both
        // have to be expressed in it. The grid follows from those two, and the bands are attached
        // last. The out pointer is set only on success.
        ComPtr<IRaster> source;
        HRESULT hr = GEOUTIL_GetRaster(input, &source, 0);
        if (FAILED(hr)) return hr;
        ComPtr<IRasterBandCollection> bands;
        ComPtr<IRasterProps> props;
        if (FAILED(hr = source.As(bands)) || FAILED(hr = source.As(props))) return hr;
        LONG count = 0;
        bands->get_Count(&count);
        if (count < 1) return E_FAIL;
        ComPtr<ISpatialReference> sourceSr, targetSr;
        props->get_SpatialReference(&sourceSr);
        m_env->get_OutSpatialReference(&targetSr);
        // An unset or unknown output reference falls back to the input's own, and the cell size
        // then needs no projecting.
        if (!GEOUTIL_IsValidSpatialReference(targetSr.Get())) targetSr = sourceSr;
        ComPtr<IEnvelope> sourceExtent;
        ComPtr<IPnt> sourceCell;
        if (FAILED(hr = props->get_Extent(&sourceExtent)) || FAILED(hr = props->get_MeanCellSize(&sourceCell))) return hr;

        LONG cellKind = 0, extentKind = 0;
        double cell = 0;
        m_env->GetCellSize(&cellKind, &cell, nullptr);
        // Only an explicitly specified size comes from the environment, and it is used as it
        // stands, in target units. For the other kinds the input's mean cell size is used.
        if (cellKind != RSK_AS_SPECIFIED) {
            double cx = 0, cy = 0;
            sourceCell->get_X(&cx);
            sourceCell->get_Y(&cy);
            // Output cells are square, so the longer side decides: an input cell of 10 by 12 gives
            // 12.
            cell = std::max(cx, cy);
            if (GEOUTIL_IsValidSpatialReference(sourceSr.Get()) && GEOUTIL_IsValidSpatialReference(targetSr.Get()) &&
                !GEOUTIL_IsSameSpatialReference(sourceSr.Get(), targetSr.Get())) {
                double projected = 0;
                hr = GEOUTIL_ProjectCellSize(1, sourceExtent.Get(), sourceSr.Get(), cell, targetSr.Get(), &projected, nullptr);
                // GEOUTIL_ProjectCellSize leaves projected at 0 for every code but S_OK, so a
                // success code such as S_FALSE has to become a failure here.
                if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
                cell = projected;
            }
        }
        // The negated comparison also catches NaN, which would pass a test for cell <= 0. The
        // value is a divisor below.
        if (!(cell > 0.0) || !std::isfinite(cell)) return E_FAIL;

        ComPtr<IEnvelope> extent;
        m_env->GetExtent(&extentKind, &extent);
        // A specified extent is taken to be in the target system already. If it is not valid, it
        // is treated as not given, and the input's extent is projected instead. The reset drops
        // whatever GetExtent returned before the pointer is filled again.
        if (extentKind != RSK_AS_SPECIFIED || !GEOUTIL_IsValidExtent(extent.Get(), false)) {
            extent.Reset();
            if (FAILED(hr = dalk::bexhold::ProjectEnvelope(sourceExtent.Get(), sourceSr.Get(), targetSr.Get(), &extent)))
                return hr;
        }
        double x0, y0, x1, y1;
        extent->QueryCoords(&x0, &y0, &x1, &y1);
        // Both comparisons have to hold, so NaN coordinates are refused along with extents of no
        // width or height.
        if (!(x1 > x0 && y1 > y0)) return E_FAIL;
        const double columnsExact = (x1 - x0) / cell, rowsExact = (y1 - y0) / cell;
        // This has to come before the casts, since converting a double that does not fit into an
        // integer type is undefined.
        if (columnsExact > 0x7FFFFFFF || rowsExact > 0x7FFFFFFF) return E_INVALIDARG;
        // Rounding up keeps a partly covered last column, while the small tolerance absorbs
        // division noise: 100.0000000001 stays at 100 columns and 100.2 becomes 101. The minimum
        // of 1 keeps a very small extent from giving no cells.
        const LONG columns = std::max<LONG>(1, static_cast<LONG>(std::ceil(columnsExact - 1e-9)));
        // The top-left corner stays fixed and the right and bottom edges move outward. An extent
        // 100 wide and 45 high with cell 10 gives 10 columns and 5 rows, so the bottom edge drops
        // by 5.
        const LONG rows = std::max<LONG>(1, static_cast<LONG>(std::ceil(rowsExact - 1e-9)));
        // Whole cells from the top-left corner.
        ComPtr<IEnvelope> snapped = dalk::host::CreateEnvelope(x0, y1 - rows * cell, x0 + columns * cell, y1, targetSr.Get());

        ComPtr<IRaster> made = dalk::bexhold::MakeBasicRaster();
        if (!made) return E_OUTOFMEMORY;
        ComPtr<IRasterBandCollection> madeBands;
        ComPtr<IRasterProps> madeProps;
        ComPtr<IRasterAnalysisProps> madeAnalysis;
        if (FAILED(hr = made.As(madeBands)) || FAILED(hr = made.As(madeProps)) || FAILED(hr = made.As(madeAnalysis)))
            return hr;
        for (LONG b = 0; b < count; ++b) {
            // With option 1 on a three-band input, only the second band is appended.
            if (m_option >= 0 && b != m_option) continue;
            ComPtr<IRasterBand> band;
            if (FAILED(hr = bands->Item(b, &band)) || FAILED(hr = madeBands->AppendBand(band.Get()))) return hr;
        }
        LONG taken = 0;
        madeBands->get_Count(&taken);
        if (taken == 0) return E_INVALIDARG;  // the option names a band the input lacks
        // The type is read from the input raster as a whole, and an unreadable one is refused
        // before the new raster gets any properties.
        rstPixelType type = PT_UNKNOWN;
        props->get_PixelType(&type);
        if (!dalk::bexhold::IsReadablePixelType(type)) return E_INVALIDARG;
        dalk::VariantHolder noData;
        props->get_NoDataValue(&noData);
        // targetSr is null when neither the environment nor the input has a reference; the new
        // raster is then left without one.
        if (targetSr && FAILED(hr = madeProps->put_SpatialReference(targetSr.Get()))) return hr;
        // Extent, cell size and row and column counts describe one grid and must agree: columns
        // times cell is exactly the snapped width, and rows times cell its height. Changing one of
        // them means changing the others.
        if (FAILED(hr = madeProps->put_Extent(snapped.Get())) || FAILED(hr = madeAnalysis->put_PixelWidth(cell)) ||
            FAILED(hr = madeAnalysis->put_PixelHeight(cell)) || FAILED(hr = madeProps->put_Width(columns)) ||
            FAILED(hr = madeProps->put_Height(rows)) || FAILED(hr = madeProps->put_PixelType(type)))
            return hr;
        // The NoData value is that of the whole input, so it is carried over only when every band
        // was taken. Picking one band out of three leaves it out, and VT_EMPTY means there is none
        // to carry.
        if (noData.vt != VT_EMPTY && taken == count && FAILED(hr = madeProps->put_NoDataValue(noData))) return hr;
        *out = made.Detach();
        return S_OK;
    }

    // Writes the framed raster into the output workspace under a name no dataset has yet.
    HRESULT Write(IGeoDataset* input, IRaster* framed, IRaster** out) {
        ComPtr<IWorkspace> workspace;
        m_env->get_OutWorkspace(&workspace);
        // A format conversion needs an output workspace; without one it fails here, after the
        // frame has been built.
        if (!workspace) return E_FAIL;
        std::wstring folder;
        HRESULT hr = GEOUTIL_GetWorkspacePathName(workspace.Get(), folder);
        if (FAILED(hr)) return hr;
        ComPtr<ISaveAs> saver;
        if (FAILED(hr = QueryTo(framed, &saver))) return hr;
        const std::wstring stem = BaseNameOf(input);
        const bool grid = m_format == L"GRID";
        // The first attempt uses the plain stem and later ones add a number: dem, dem_1, dem_2 and
        // so on to dem_999. If all thousand names are taken, the result is E_FAIL.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            std::wstring name = stem + (attempt ? L"_" + std::to_wstring(attempt) : std::wstring());
            // The extension serves the existence test only; SaveAs receives the bare name along
            // with the format.
            const std::wstring file = grid ? name : name + L".tif";
            std::error_code ec;
            // The error_code overload reports a file system error as false instead of throwing, so
            // an unreadable folder shows up as a SaveAs failure.
            if (std::filesystem::exists(std::filesystem::path(folder) / file, ec)) continue;
            ::BString nameText(name.c_str()), formatText(m_format.c_str());
            ComPtr<IDataset> saved;
            // A failed save ends the conversion; the next name is tried only when a file already
            // exists.
            if (FAILED(hr = saver->SaveAs(nameText, workspace.Get(), formatText, &saved))) return hr;
            // The caller gets a raster opened on the saved dataset, not the framed raster it was
            // written from.
            return GEOUTIL_GetRaster(saved.Get(), out, 0);
        }
        return E_FAIL;
    }

    ComPtr<IRasterAnalysisEnvironment> m_env;
    std::wstring m_format;
    LONG m_option = -1;
};

// Hands out an operation only after Init has succeeded. The raw pointer is kept because Init is
// not part of the interface, while held owns the object, so a failed Init releases it on return.
HRESULT Build(IRasterAnalysisEnvironment* environment, const std::wstring& format, IConversionOpPrivate** op) {
    if (!op) return E_POINTER;
    *op = nullptr;
    return Guard([&]() -> HRESULT {
        auto* made = new ConversionOp();
        ComPtr<IConversionOpPrivate> held = ComPtr<IConversionOpPrivate>::Attach(made);
        HRESULT hr = made->Init(environment, format);
        if (FAILED(hr)) return hr;
        *op = held.Detach();
        return S_OK;
    });
}

}  // namespace

// Gathers a cell size and an extent over the inputs and writes back only what was open. What it
// writes is marked RSK_AS_SPECIFIED, so a second call with other inputs treats it as given and
// keeps it.
HRESULT GRID_FitConversionOpToInputs(IConversionOpPrivate* op, IArray* inputs, bool projectCellSizes) {
    if (!op) return E_POINTER;
    return Guard([&]() -> HRESULT {
        ComPtr<IRasterAnalysisEnvironment> frame;
        HRESULT hr = op->QueryInterface(uuidof<IRasterAnalysisEnvironment>(), frame.AsVoid());
        if (FAILED(hr)) return hr;
        ComPtr<ISpatialReference> sr;
        frame->get_OutSpatialReference(&sr);
        LONG cellKind = 0, extentKind = 0;
        double cell = 0;
        frame->GetCellSize(&cellKind, &cell, nullptr);
        ComPtr<IEnvelope> extent;
        frame->GetExtent(&extentKind, &extent);
        // An extent marked as specified but returned as null counts as open.
        const bool cellGiven = cellKind == RSK_AS_SPECIFIED, extentGiven = extentKind == RSK_AS_SPECIFIED && extent;

        // What the inputs say, for what the environment leaves open.
        double inputCell = cellKind == RSK_MIN_OF_INPUTS ? std::numeric_limits<double>::infinity() : 0.0;
        ComPtr<IEnvelope> inputExtent;
        bool any = false;
        LONG count = 0;
        if (inputs) inputs->get_Count(&count);
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IUnknown> element;
            ComPtr<IGeoDataset> geo;
            if (FAILED(inputs->get_Element(i, &element)) || !element || FAILED(QueryTo(element.Get(), &geo)) || !geo)
                continue;
            ComPtr<ISpatialReference> inputSr;
            ComPtr<IEnvelope> own;
            geo->get_SpatialReference(&inputSr);
            // An input with no stored extent yet (a composite before it is read) fixes nothing.
            if (FAILED(geo->get_Extent(&own)) || !own) continue;
            // Must come before the projection below: when the environment names no reference, the
            // first valid one becomes the target for this input and those after it, so the order
            // of the inputs matters.
            if (!sr && GEOUTIL_IsValidSpatialReference(inputSr.Get())) sr = inputSr;
            ComPtr<IEnvelope> projected;
            if (FAILED(hr = dalk::bexhold::ProjectEnvelope(own.Get(), inputSr.Get(), sr.Get(), &projected))) return hr;
            ComPtr<IRaster> raster;
            ComPtr<IRasterProps> props;
            ComPtr<IPnt> cellPnt;
            // The cell size is optional. An input that yields no raster still counts towards the
            // extent.
            if (SUCCEEDED(GEOUTIL_GetRaster(element.Get(), &raster, 0)) && SUCCEEDED(raster.As(props)) &&
                SUCCEEDED(props->get_MeanCellSize(&cellPnt)) && cellPnt) {
                double cx = 0, cy = 0;
                cellPnt->get_X(&cx);
                cellPnt->get_Y(&cy);
                double c = std::max(cx, cy);
                if (projectCellSizes && GEOUTIL_IsValidSpatialReference(sr.Get()) &&
                    GEOUTIL_IsValidSpatialReference(inputSr.Get()) &&
                    !GEOUTIL_IsSameSpatialReference(sr.Get(), inputSr.Get())) {
                    double p = 0;
                    if (GEOUTIL_ProjectCellSize(1, own.Get(), inputSr.Get(), c, sr.Get(), &p, nullptr) == S_OK) c = p;
                }
                // The start values, infinity for the minimum and 0 otherwise, let the first input
                // replace them. Sizes of 10, 30 and 20 give 10 for RSK_MIN_OF_INPUTS and 30 for
                // the other kinds.
                inputCell = cellKind == RSK_MIN_OF_INPUTS ? std::min(inputCell, c) : std::max(inputCell, c);
            }
            if (!inputExtent) {
                inputExtent = projected;
            } else {
                ComPtr<IEnvelope> combined;
                // For x ranges 0 to 100 and 50 to 150, the intersection is 50 to 100 and the union
                // 0 to 150. Inputs that do not meet give an empty envelope, not an error.
                hr = extentKind == RSK_MAX_OF_INPUTS ? GEOUTIL_UnionExtents(inputExtent.Get(), projected.Get(), &combined, -1)
                                                     : GEOUTIL_IntersectExtents(inputExtent.Get(), projected.Get(), &combined, 0);
                if (FAILED(hr)) return hr;
                inputExtent = combined;
            }
            any = true;
        }
        if (sr && FAILED(hr = frame->putref_OutSpatialReference(sr.Get()))) return hr;
        // Infinity left over here means the minimum was asked for and no input supplied a size;
        // the setting then stays open.
        if (!cellGiven && any && std::isfinite(inputCell)) {
            dalk::VariantHolder value(inputCell);
            if (FAILED(hr = frame->SetCellSize(RSK_AS_SPECIFIED, &value, nullptr))) return hr;
        }
        if (!extentGiven && inputExtent) {
            // This plain VARIANT borrows the pointer: no reference is added and VariantClear is
            // not called, so inputExtent keeps ownership and has to outlive the SetExtent call.
            // Clearing the variant would release a reference it does not hold.
            VARIANT value;
            VariantInit(&value);
            value.vt = VT_UNKNOWN;
            value.punkVal = inputExtent.Get();
            if (FAILED(hr = frame->SetExtent(RSK_AS_SPECIFIED, &value, nullptr))) return hr;
        }
        return S_OK;
    });
}

namespace {
// The operation for `inputs` (null entries skipped), fitted to them where the environment
// leaves the frame open.
HRESULT BuildFor(IRasterAnalysisEnvironment* environment, const std::wstring& format, IConversionOpPrivate** op,
                 std::initializer_list<IGeoDataset*> inputs) {
    // The operation stays in made until the fit succeeds, so a failed fit releases it and leaves
    // *op untouched.
    ComPtr<IConversionOpPrivate> made;
    HRESULT hr = Build(environment, format, &made);
    if (FAILED(hr)) return hr;
    ComPtr<IArray> list = dalk::host::table::CreateArray();
    if (!list) return E_OUTOFMEMORY;
    for (IGeoDataset* input : inputs)
        if (input) list->Add(input);
    // Cell sizes are projected before they are compared, since inputs in metres and in degrees
    // could not be ranked otherwise.
    if (FAILED(hr = GRID_FitConversionOpToInputs(made.Get(), list.Get(), true))) return hr;
    *op = made.Detach();
    return S_OK;
}
// A null array skips the fitting. The frame then stays as open as the environment left it, and
// each conversion falls back on its own input's values in Frame.
HRESULT BuildForArray(IRasterAnalysisEnvironment* environment, const std::wstring& format, IConversionOpPrivate** op,
                      IArray* inputs) {
    ComPtr<IConversionOpPrivate> made;
    HRESULT hr = Build(environment, format, &made);
    if (FAILED(hr)) return hr;
    if (inputs && FAILED(hr = GRID_FitConversionOpToInputs(made.Get(), inputs, true))) return hr;
    *op = made.Detach();
    return S_OK;
}
}  // namespace

// The Ext forms pass the format on to Init, so a name other than GRID, TIFF or empty fails with
// E_INVALIDARG before the inputs are looked at.
HRESULT GRID_ExtSetConversionOp1(IRasterAnalysisEnvironment* environment, const std::wstring& format,
                                 IConversionOpPrivate** op, IGeoDataset* input) {
    return BuildFor(environment, format, op, {input});
}
HRESULT GRID_ExtSetConversionOp2(IRasterAnalysisEnvironment* environment, const std::wstring& format,
                                 IConversionOpPrivate** op, IGeoDataset* input1, IGeoDataset* input2) {
    return BuildFor(environment, format, op, {input1, input2});
}
HRESULT GRID_ExtSetConversionOp3(IRasterAnalysisEnvironment* environment, const std::wstring& format,
                                 IConversionOpPrivate** op, IGeoDataset* input1, IGeoDataset* input2,
                                 IGeoDataset* input3) {
    return BuildFor(environment, format, op, {input1, input2, input3});
}
HRESULT GRID_ExtSetConversionOpArray(IRasterAnalysisEnvironment* environment, const std::wstring& format,
                                     IConversionOpPrivate** op, IArray* inputs) {
    return BuildForArray(environment, format, op, inputs);
}
// With an empty format, ConvertFormat returns the framed raster unsaved until put_OutputFormat
// sets one.
HRESULT GRID_SetConversionOp1(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op, IGeoDataset* input) {
    return BuildFor(environment, L"", op, {input});
}
HRESULT GRID_SetConversionOpArray(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op, IArray* inputs) {
    return BuildForArray(environment, L"", op, inputs);
}
