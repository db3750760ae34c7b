/*
 * Evaluates a local operation by binding a local function and its arguments into a function raster
 * dataset, which is then saved or handed out unsaved. EvaluateFunction2 drives the sequence: it
 * resolves the output names, has MakeFunctionRasterArgs bring the inputs onto one frame, binds the
 * dataset, sets its extent on the environment, applies the mask, and saves or returns the result.
 * The conversion operation doubles as the environment throughout, so later steps read what earlier
 * ones set on it. createLocalFunctionRasterDataset is a shorter route that binds inputs without
 * converting them to a common frame, and also serves to apply the mask.
 */
#include "filters/raster_function_base.h"

#include "callbacks/vu_callback_manager.h"
#include "parallel/function_raster_save.h"
#include "platform/com/variant.h"
#include "platform/host/object.h"
#include "platform/host/table/arrays.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>

// A function raster (for the input test of createLocalFunctionRasterDataset).
DALK_INTERFACE_(IFunctionRasterMarker, IUnknown, "{3F1DF485-3892-4EE3-BC03-403C63460005}") {};

namespace {

constexpr DWORD kClassContext = 23;
// The operation EvaluateFunction2 binds over its result and the mask raster when the environment
// has a mask.
constexpr int32_t kMaskOperation = 63;
// Sent to the callback manager when the function dataset refuses its arguments.
constexpr int32_t kMessageInvalidArguments = 10571;
constexpr GUID kOutputKinds = dalk::ParseGuid("{75BCE6E2-8AF5-478E-8892-FA45CA50AF4D}");

using dalk::host::detail::Guard;

// Turns a creation that succeeds without an object into E_OUTOFMEMORY, so callers need to test
// only the HRESULT.
template <class T>
HRESULT Create(const CLSID& clsid, ComPtr<T>& out) {
    HRESULT hr = YbCreateInstance(clsid, nullptr, kClassContext, uuidof<T>(), out.AsVoid());
    if (SUCCEEDED(hr) && !out) hr = E_OUTOFMEMORY;
    return hr;
}

// A local function for the operation, initialised, as the raster function Init takes.
HRESULT MakeLocalFunction(int32_t operation, ComPtr<ILocalFunction>& function) {
    // The operation is set before Initialize runs, and a failure in either step is returned, so
    // only a function that passed both may be used.
    HRESULT hr = Create(dalk::host::CLSID_LocalFunction, function);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = function->put_Operation(operation))) return hr;
    ComPtr<ILocalFunctionInit> init;
    if (FAILED(hr = function.As(init)) || FAILED(hr = init->Initialize(0))) return hr;
    return S_OK;
}

// Wraps the function and its arguments in a dataset. The result of Init is returned unchanged
// because EvaluateFunction2 compares it with kInvalidFunctionArguments. The dataset pointer can be
// set even when Init fails, so the HRESULT decides.
HRESULT BindDataset(ILocalFunction* function, IUnknown* arguments, ComPtr<IFunctionRasterDataset>& dataset) {
    HRESULT hr = Create(dalk::host::CLSID_FunctionRasterDataset, dataset);
    if (FAILED(hr)) return hr;
    ComPtr<IRasterFunction> asFunction;
    if (FAILED(hr = function->QueryInterface(uuidof<IRasterFunction>(), asFunction.AsVoid()))) return hr;
    return dataset->Init(asFunction.Get(), arguments);
}

// The Win32 error ERROR_FILE_EXISTS (80, hex 50) in HRESULT form.
constexpr HRESULT kOutputExists = static_cast<HRESULT>(0x80070050);

// A folder output that is already there (a name without extension is stored as NAME.tif).
HRESULT RefuseExistingOutput(IDatasetName* name) {
    ComPtr<IWorkspace> workspace;
    std::wstring text, unused;
    HRESULT hr = GEOUTIL_GetOutputRasterInfoFromDatasetName(name, &workspace, text, unused, 0, false);
    if (FAILED(hr)) return hr;
    // Only workspaces of type 0 are looked up on disk; for others the check passes and any
    // conflict is left to the save.
    if (GEOUTIL_GetWorkspaceType(workspace.Get()) != 0) return S_OK;
    std::wstring folder;
    if (FAILED(hr = GEOUTIL_GetWorkspacePathName(workspace.Get(), folder))) return hr;
    // In folder D:\work the name "slope" is tested as D:\work\slope.tif, while "slope.img" is
    // tested as it stands. A name such as "slope.v2" already counts as having an extension, so
    // nothing is appended.
    std::filesystem::path path = std::filesystem::path(folder) / text;
    if (!path.has_extension()) path += ".tif";
    // The error_code form keeps exists from throwing on a file-system error.
    std::error_code ec;
    return std::filesystem::exists(path, ec) ? kOutputExists : S_OK;
}

// A host environment with the settings of `settings` and the frame of `frame`.
HRESULT FrameEnvironment(IRasterAnalysisEnvironment* settings, IRasterAnalysisEnvironment* frame,
                         ComPtr<IRasterAnalysisEnvironment>& out) {
    // The settings are copied first and the frame's values are written after them, so the frame
    // wins where both define a value. Reversing the order would let the copy replace the frame.
    out = dalk::host::CreateEnvironment();
    if (!out) return E_OUTOFMEMORY;
    HRESULT hr;
    ComPtr<IRasterAnalysisSettings> copier;
    // Without settings the new environment keeps its defaults and receives only the frame.
    if (settings && SUCCEEDED(out.As(copier)) && FAILED(hr = copier->CopySettings(settings))) return hr;
    ComPtr<ISpatialReference> sr;
    ComPtr<IWorkspace> workspace;
    ComPtr<IEnvelope> extent;
    LONG kind = 0;
    double cell = 0;
    frame->get_OutSpatialReference(&sr);
    frame->get_OutWorkspace(&workspace);
    if (sr && FAILED(hr = out->putref_OutSpatialReference(sr.Get()))) return hr;
    if (workspace && FAILED(hr = out->putref_OutWorkspace(workspace.Get()))) return hr;
    frame->GetCellSize(&kind, &cell, nullptr);
    // A cell size is carried over only when the frame states one explicitly; otherwise the value
    // from the copied settings stays. The extent below follows the same rule.
    if (kind == RSK_AS_SPECIFIED) {
        dalk::VariantHolder value(cell);
        if (FAILED(hr = out->SetCellSize(kind, &value, nullptr))) return hr;
    }
    frame->GetExtent(&kind, &extent);
    if (kind == RSK_AS_SPECIFIED && extent) {
        // The VARIANT borrows the extent without adding a reference. The ComPtr keeps it alive
        // during the call, and calling VariantClear here would release a reference the VARIANT
        // does not own.
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_UNKNOWN;
        value.punkVal = extent.Get();
        if (FAILED(hr = out->SetExtent(kind, &value, nullptr))) return hr;
    }
    return S_OK;
}

}  // namespace

// Decides whether an input contributes its first band or all its bands as arguments. Operation 38
// takes every band at any position. Operation 82 takes the first band at position 0 and every band
// after that. An operation in neither list, such as 63, takes first bands throughout. A new
// operation that reads all bands must be added to one of the lists, or its other bands are
// silently left out.
bool LocalFunctionTakesFirstBandOnly(dalkRasterLocalFunctionOperation operation, int position) {
    static constexpr std::array<int32_t, 24> kEveryBand = {38, 39, 40, 41, 42, 43, 47, 54, 55, 58, 66, 67,
                                                           68, 69, 70, 71, 72, 73, 74, 75, 88, 89, 93, 94};
    static constexpr std::array<int32_t, 7> kEveryBandAfterFirst = {82, 84, 85, 86, 87, 90, 91};
    if (std::find(kEveryBand.begin(), kEveryBand.end(), operation) != kEveryBand.end()) return false;
    if (std::find(kEveryBandAfterFirst.begin(), kEveryBandAfterFirst.end(), operation) != kEveryBandAfterFirst.end())
        return position == 0;
    return true;
}

RasterFunctionBase::~RasterFunctionBase() = default;

// Describes the environment's frame as a one-band raster. The environment must hold a positive
// cell size and a valid extent, otherwise the call fails and the info pointer stays null.
HRESULT CreateRasterInfo(IRasterAnalysisEnvironment* environment, IRasterInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (!environment) return E_POINTER;
    return Guard([&]() -> HRESULT {
        ComPtr<IRasterInfo> made;
        HRESULT hr = Create(dalk::host::CLSID_RasterInfo, made);
        if (FAILED(hr)) return hr;
        ComPtr<ISpatialReference> sr;
        environment->get_OutSpatialReference(&sr);
        // The description and its extent share this reference, so an environment without one gets
        // an explicit unknown reference instead of null.
        if (!sr) sr = dalk::host::CreateUnknownSpatialReference();
        made->putref_SpatialReference(sr.Get());
        made->put_BandCount(1);
        LONG kind = 0;
        double cell = 0;
        environment->GetCellSize(&kind, &cell, nullptr);
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // sizes.
        if (!(cell > 0.0)) return E_FAIL;
        made->put_CellSize(dalk::host::CreatePnt(cell, cell).Get());
        ComPtr<IEnvelope> extent;
        environment->GetExtent(&kind, &extent);
        if (!GEOUTIL_IsValidExtent(extent.Get(), false)) return E_FAIL;
        LONG rows = 0, columns = 0;
        if (FAILED(hr = GEOUTIL_GetRowColCountFromExtentCellSize(extent.Get(), cell, cell, &rows, &columns))) return hr;
        // An extent smaller than one cell still yields a raster of one cell.
        rows = std::max<LONG>(rows, 1);
        columns = std::max<LONG>(columns, 1);
        double x0, y0, x1, y1;
        extent->QueryCoords(&x0, &y0, &x1, &y1);
        // The extent is rebuilt from its lower-left corner so that it spans whole cells. With x0 =
        // 100, a cell of 10 and 3 columns, the right edge becomes 130 even if the environment's
        // extent ended at 128.
        ComPtr<IEnvelope> whole = dalk::host::CreateEnvelope(x0, y0, x0 + columns * cell, y0 + rows * cell, sr.Get());
        made->put_Extent(whole.Get());
        *info = made.Detach();
        return S_OK;
    });
}

// Returns a reference the caller owns, or null on any failure, with no error code. Callers should
// attach the pointer rather than copy it, as EvaluateFunction2 does, or one reference leaks.
IFunctionRasterDataset* createLocalFunctionRasterDataset(dalkRasterLocalFunctionOperation operation, IRasterInfo* info,
                                                         bool wholeRaster, IUnknown* input1, IUnknown* input2,
                                                         IUnknown* input3) {
    try {
        ComPtr<IArray> arguments;
        if (FAILED(Create(dalk::host::table::CLSID_Array, arguments))) return nullptr;
        const std::array<IUnknown*, 3> inputs = {input1, input2, input3};
        for (int position = 0; position < 3; ++position) {
            IUnknown* input = inputs[size_t(position)];
            // A missing input adds no argument, but the later inputs keep their own position for
            // the band rule: with input1 null, input2 is still judged as position 1.
            if (!input) continue;
            ComPtr<IRaster> raster;
            ComPtr<IFunctionRasterMarker> functionRaster;
            ComPtr<IRasterDatasetRaster> datasetRaster;
            // The order of these tests matters. Rasters and function rasters go in as they stand,
            // so the whole-raster and band rules apply only to inputs that are neither.
            if (SUCCEEDED(QueryTo(input, &raster)) && raster) {
                arguments->Add(input);
            } else if (SUCCEEDED(QueryTo(input, &functionRaster)) && functionRaster) {
                arguments->Add(input);
            } else if (wholeRaster && SUCCEEDED(QueryTo(input, &datasetRaster)) && datasetRaster) {
                ComPtr<IRaster> whole;
                if (FAILED(datasetRaster->get_Raster(&whole))) return nullptr;
                arguments->Add(whole.Get());
            } else if (LocalFunctionTakesFirstBandOnly(operation, position)) {
                ComPtr<IRaster> band;
                if (FAILED(GEOUTIL_GetNthBandAsRaster(input, 0, &band, false))) return nullptr;
                arguments->Add(band.Get());
            } else {
                // A three-band input becomes three consecutive arguments, so an argument's index
                // need not equal its input's position.
                const LONG bands = GEOUTIL_GetBandCount(input);
                for (LONG b = 0; b < bands; ++b) {
                    ComPtr<IRaster> band;
                    if (FAILED(GEOUTIL_GetNthBandAsRaster(input, b, &band, false))) return nullptr;
                    arguments->Add(band.Get());
                }
            }
        }
        // The raster info comes after all rasters, the same layout MakeFunctionRasterArgs
        // produces.
        if (info) arguments->Add(info);
        ComPtr<ILocalFunction> function;
        ComPtr<ILocalFunctionArguments> functionArguments;
        if (FAILED(MakeLocalFunction(operation, function)) ||
            FAILED(Create(dalk::host::CLSID_LocalFunctionArguments, functionArguments)) ||
            FAILED(functionArguments->put_Operation(operation)) || FAILED(functionArguments->putref_Rasters(arguments.Get())))
            return nullptr;
        ComPtr<IFunctionRasterDataset> dataset;
        if (FAILED(BindDataset(function.Get(), functionArguments.Get(), dataset))) return nullptr;
        return dataset.Detach();
    } catch (...) {
        // Exceptions are reported as null, like every other failure here.
        return nullptr;
    }
}

// Converts the inputs onto one frame and returns the argument list, the environment that holds the
// frame, and the raster info describing it. Constants are passed through unconverted.
HRESULT RasterFunctionBase::MakeFunctionRasterArgs(dalkRasterLocalFunctionOperation operation, IArray* inputs,
                                                   bool wholeRaster, IArray** arguments,
                                                   IRasterAnalysisEnvironment** environment, IRasterInfo** info) {
    if (!arguments || !environment || !info) return E_POINTER;
    *arguments = nullptr;
    *environment = nullptr;
    *info = nullptr;
    if (!inputs) return E_POINTER;
    return Guard([&]() -> HRESULT {
        // The settings' cell-size projection method: non-zero projects input cell sizes.
        LONG method = 0;
        ComPtr<IRasterAnalysisSettings> settings;
        if (m_environment && SUCCEEDED(m_environment.As(settings)) && settings)
            settings->get_CellSizeProjectionMethod(&method);
        // Only geodatasets take part in fixing the frame; constants would have no extent or cell
        // size to contribute. The original array is walked again below, so their places in the
        // argument order are kept.
        ComPtr<IArray> geoInputs = dalk::host::table::CreateArray();
        if (!geoInputs) return E_OUTOFMEMORY;
        LONG count = 0;
        inputs->get_Count(&count);
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IUnknown> element;
            ComPtr<IGeoDataset> geo;
            inputs->get_Element(i, &element);
            if (element && SUCCEEDED(QueryTo(element.Get(), &geo)) && geo) geoInputs->Add(element.Get());
        }
        ComPtr<IConversionOpPrivate> op;
        HRESULT hr = SetConversionOpArray(m_environment.Get(), &op, geoInputs.Get(), method != 0, nullptr);
        if (FAILED(hr)) return hr;
        ComPtr<IRasterAnalysisEnvironment> opEnvironment;
        // The environment handed out is the operation itself under another interface. That is why
        // EvaluateFunction2 can later query it for IConversionOpPrivate and convert the mask onto
        // the same frame.
        if (FAILED(hr = op.As(opEnvironment))) return hr;
        ComPtr<IRasterInfo> description;
        if (FAILED(hr = CreateRasterInfo(opEnvironment.Get(), &description))) return hr;
        ComPtr<IArray> made = dalk::host::table::CreateArray();
        if (!made) return E_OUTOFMEMORY;
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IUnknown> element;
            ComPtr<IGeoDataset> geo;
            inputs->get_Element(i, &element);
            if (!element || FAILED(QueryTo(element.Get(), &geo)) || !geo) {
                made->Add(element.Get());  // a constant goes through as it is
                continue;
            }
            if (wholeRaster) {
                ComPtr<IRaster> raster;
                if (FAILED(hr = ConvertToRaster(op.Get(), element.Get(), &raster, 0, -99, 0))) return hr;
                // Capping the position at 2 does not change the answer, since the band rule only
                // distinguishes position 0 from the rest.
                made->Add(raster.Get());
            } else if (LocalFunctionTakesFirstBandOnly(operation, static_cast<int>(std::min<LONG>(i, 2)))) {
                ComPtr<IRaster> raster;
                if (FAILED(hr = ConvertToRaster_1st(op.Get(), element.Get(), &raster, 0, -1))) return hr;
                made->Add(raster.Get());
            } else {
                // Every band on the frame, each as a raster of its own.
                const LONG bands = GEOUTIL_GetBandCount(element.Get());
                // For operation 82 with two three-band inputs, the first gives one argument and
                // the second three, so four rasters precede the info.
                for (LONG b = 0; b < bands; ++b) {
                    ComPtr<IRaster> raster;
                    if (FAILED(hr = ConvertToRaster(op.Get(), element.Get(), &raster, 0, b, 0))) return hr;
                    made->Add(raster.Get());
                }
            }
        }
        // Must stay last, after the inputs.
        made->Add(description.Get());
        *info = description.Detach();
        *arguments = made.Detach();
        return opEnvironment->QueryInterface(uuidof<IRasterAnalysisEnvironment>(), reinterpret_cast<void**>(environment));
    });
}

// Runs EvaluateFunction2 with a fixed percentile of 90 and linear interpolation, and drops the
// boolean flag.
HRESULT RasterFunctionBase::EvaluateFunction(dalkRasterLocalFunctionOperation operation, IArray* inputs,
                                             bool wholeRaster, IGeoDataset** result, bool unsaved) {
    bool ignored = false;
    return EvaluateFunction2(operation, inputs, wholeRaster, 90.0, dalkPercentileLinear, &ignored, result, unsaved);
}

// The flag reports whether the function calls itself boolean, and its pointer may be null. The
// unsaved argument is only a permission: a registered output name still causes a save.
HRESULT RasterFunctionBase::EvaluateFunction2(dalkRasterLocalFunctionOperation operation, IArray* inputs,
                                              bool wholeRaster, double percentile,
                                              dalkPercentileInterpolationType interpolation, bool* outFlag,
                                              IGeoDataset** result, bool unsaved) {
    if (!result) return E_POINTER;
    *result = nullptr;
    if (outFlag) *outFlag = false;
    return Guard([&]() -> HRESULT {
        const LONG flags[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        ComPtr<IArray> names;
        // Names are resolved before the inputs are converted, so a failure here costs no
        // conversion work.
        HRESULT hr = ProcessOutputNames(kOutputKinds, flags, &names);
        if (FAILED(hr)) return hr;
        if (!names) return E_FAIL;
        LONG nameCount = 0;
        names->get_Count(&nameCount);

        ComPtr<IArray> arguments;
        ComPtr<IRasterAnalysisEnvironment> environment;
        ComPtr<IRasterInfo> info;
        if (FAILED(hr = MakeFunctionRasterArgs(operation, inputs, wholeRaster, &arguments, &environment, &info))) return hr;

        ComPtr<ILocalFunctionArguments> functionArguments;
        if (FAILED(hr = Create(dalk::host::CLSID_LocalFunctionArguments, functionArguments))) return hr;
        if (FAILED(hr = functionArguments->put_Operation(operation)) ||
            FAILED(hr = functionArguments->putref_Rasters(arguments.Get())) ||
            FAILED(hr = functionArguments->put_Percentile(percentile)) ||
            FAILED(hr = functionArguments->put_InterpolationType(interpolation)))
            return hr;
        ComPtr<ILocalFunction> function;
        if (FAILED(hr = MakeLocalFunction(operation, function))) return hr;
        ComPtr<IFunctionRasterDataset> dataset;
        hr = BindDataset(function.Get(), functionArguments.Get(), dataset);
        // The message is an addition to the error, not a replacement: the HRESULT is still
        // returned below, even when no callback manager can be created.
        if (hr == dalk::host::kInvalidFunctionArguments) {
            ComPtr<IUnknown> object;
            ComPtr<IVUCallbackManager> manager;
            if (SUCCEEDED(YbCreateInstance(dalk::kClsidVUCallbackManager, nullptr, kClassContext, uuidof<IUnknown>(),
                                           object.AsVoid())) &&
                object && SUCCEEDED(object.As(manager)))
                manager->SetMessage(100, kMessageInvalidArguments, ::BString(L"").Get(), ::BString(L"").Get());
        }
        if (FAILED(hr)) return hr;

        ComPtr<IRasterInfo> resultInfo;
        ComPtr<IEnvelope> resultExtent;
        // The extent the function reports for its result replaces the one on the environment. This
        // has to happen before the mask and save steps, because both read the extent from this
        // environment.
        if (FAILED(hr = dataset->get_RasterInfo(&resultInfo))) return hr;
        if (!resultInfo || FAILED(hr = resultInfo->get_Extent(&resultExtent)) || !resultExtent) return FAILED(hr) ? hr : E_FAIL;
        {
            VARIANT value, snap;
            VariantInit(&value);
            value.vt = VT_UNKNOWN;
            value.punkVal = resultExtent.Get();
            // VT_ERROR with DISP_E_PARAMNOTFOUND is the COM convention for an omitted optional
            // argument, so no snap raster is given.
            VariantInit(&snap);
            snap.vt = VT_ERROR;
            snap.scode = DISP_E_PARAMNOTFOUND;
            if (FAILED(hr = environment->SetExtent(RSK_AS_SPECIFIED, &value, &snap))) return hr;
        }

        ComPtr<IGeoDataset> mask;
        environment->get_Mask(&mask);
        if (mask) {
            ComPtr<IConversionOpPrivate> op;
            if (FAILED(hr = environment.As(op))) return hr;
            ComPtr<IRaster> maskRaster;
            if (FAILED(hr = ConvertToRaster_1st(op.Get(), mask.Get(), &maskRaster, 0, -1))) return hr;
            // The result goes in first and the mask second, together with the info of the input
            // frame.
            IFunctionRasterDataset* masked =
                createLocalFunctionRasterDataset(kMaskOperation, info.Get(), wholeRaster, dataset.Get(), maskRaster.Get(), nullptr);
            if (!masked) return E_FAIL;  // the clip refused its arguments
            // Attach takes over the reference the function returned, without adding another.
            dataset = ComPtr<IFunctionRasterDataset>::Attach(masked);
        }

        ComPtr<IDatasetName> outputName;
        // Only the first name is used; any further names are ignored.
        if (nameCount > 0) {
            ComPtr<IUnknown> first;
            if (FAILED(hr = names->get_Element(0, &first))) return hr;
            if (!first || FAILED(hr = first.As(outputName)) || !outputName) return FAILED(hr) ? hr : E_FAIL;
        }
        ComPtr<IRasterDataset> resultDataset;
        // Three outcomes are possible: with a name the result is saved; without one it is handed
        // out as the function dataset if unsaved is true, and the call fails if it is false.
        if (!unsaved || nameCount > 0) {
            // Saving needs a name to save under.
            if (!outputName) return E_FAIL;
            // An existing dataset is never replaced.
            if (FAILED(hr = RefuseExistingOutput(outputName.Get()))) return hr;
            // Saved under the operation's settings on the frame the conversion fixed.
            ComPtr<IRasterAnalysisEnvironment> saveEnvironment;
            // The save gets a fresh environment instead of the operation's own, combining the
            // caller's settings with the extent and cell size now on the operation.
            if (FAILED(hr = FrameEnvironment(m_environment.Get(), environment.Get(), saveEnvironment))) return hr;
            if (FAILED(hr = Vu::SaveFunctionRasterDataset(dataset.Get(), nullptr, outputName.Get(), saveEnvironment.Get(),
                                                          &resultDataset, false)))
                return hr;
        } else if (FAILED(hr = dataset.As(resultDataset))) {
            return hr;
        }

        if (outFlag) {
            VARIANT_BOOL isBoolean = VARIANT_FALSE;
            // Asks the function of the requested operation, so applying a mask does not change the
            // answer.
            function->get_IsBoolean(&isBoolean);
            *outFlag = isBoolean == VARIANT_TRUE;
        }
        // Saved or not, the caller receives a raster opened from the dataset, not the dataset
        // itself.
        ComPtr<IRaster> raster;
        if (FAILED(hr = GEOUTIL_GetRaster(resultDataset.Get(), &raster, 0))) return hr;
        return QueryTo(raster.Get(), result);
    });
}

// A C entry point for a single evaluation. Exceptions must not cross it, so they become
// E_OUTOFMEMORY or E_FAIL. A null output asks for an unsaved result; otherwise the result is saved
// under that name and the call fails if a folder output of that name exists.
extern "C" LONG dalkEvaluateLocalFunction(int32_t operation, IArray* inputs, bool wholeRaster,
                                          IRasterAnalysisEnvironment* environment, IDatasetName* output,
                                          IGeoDataset** result) {
    try {
        RasterFunctionBase evaluator;
        if (environment) evaluator.putref_Environment(environment);
        if (output) evaluator.AddOutputName(output);
        return evaluator.EvaluateFunction(operation, inputs, wholeRaster, result, output == nullptr);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
