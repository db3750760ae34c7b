// The analysis environment: output workspace and spatial reference, cell size, extent and
// mask, with setting kinds (RasterSettingKind), plus its settings interface (task count /
// parallel factor, statistics option, copying from another environment) and the settings
// component that zonal statistics saves and restores. One object answers both environment
// IIDs; the class answers both environment CLSIDs.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/dataset.h"
#include "platform/host/geometry.h"

// How a cell size or extent setting is given. Setters are called with kind 3 and a value
// (a double, an envelope, or a dataset whose cell size / extent is taken).
enum RasterSettingKind : int32_t {
    RSK_DEFAULT = 0,         // not set: the caller's own rule
    RSK_MIN_OF_INPUTS = 1,
    RSK_MAX_OF_INPUTS = 2,
    RSK_AS_SPECIFIED = 3,
};

DALK_INTERFACE_(IRasterAnalysisEnvironmentBase, IUnknown, "{3297E9CB-93A1-11D2-9F33-00C04F8ED1D7}") {
    virtual HRESULT putref_OutWorkspace(IWorkspace* workspace) = 0;                 // 3
    virtual HRESULT get_OutWorkspace(IWorkspace** workspace) = 0;                   // 4: S_FALSE and null if none
    virtual HRESULT putref_OutSpatialReference(ISpatialReference* sr) = 0;          // 5
    virtual HRESULT get_OutSpatialReference(ISpatialReference** sr) = 0;            // 6: S_FALSE and null if none
    // 7: value is VT_R8/VT_R4/VT_I4 (a size), or VT_UNKNOWN (a raster or dataset whose
    // mean cell size is taken, kept as the size's carrier); `reserved` is null.
    virtual HRESULT SetCellSize(LONG kind, VARIANT* value, void* reserved) = 0;
    // 8: 0.0 when unset. `carrier` (optional) receives the object the size was taken from,
    // null for a size given as a number: its spatial reference is the size's units.
    virtual HRESULT GetCellSize(LONG* kind, double* size, IUnknown** carrier) = 0;
    // 9: value is VT_UNKNOWN holding an envelope or a geodataset (its extent); snap may be
    // null or a missing-argument VARIANT.
    virtual HRESULT SetExtent(LONG kind, VARIANT* value, VARIANT* snap) = 0;
    virtual HRESULT GetExtent(LONG* kind, IEnvelope** extent) = 0;                  // 10: null when unset
    virtual HRESULT putref_Mask(IGeoDataset* mask) = 0;                             // 11
    virtual HRESULT get_Mask(IGeoDataset** mask) = 0;                               // 12: S_FALSE and null if none
    virtual HRESULT get_VerifyType(LONG* type) = 0;                                 // 13
    virtual HRESULT put_VerifyType(LONG type) = 0;                                  // 14
    DALK_RESERVED_SLOTS(15, 20)
    virtual HRESULT Reset() = 0;                                                    // 21: every setting back to default
};

DALK_INTERFACE_(IRasterAnalysisEnvironment, IRasterAnalysisEnvironmentBase,
                "{3297E9C5-93A1-11D2-9F33-00C04F8ED1D7}") {};

DALK_INTERFACE_(IRasterAnalysisSettings, IUnknown, "{A120686C-2FF5-11D3-9F4B-00C04F8ED1D7}") {
    DALK_RESERVED_SLOTS(3, 6)
    // 7: copies every setting of another environment (any of its interfaces) into this one.
    virtual HRESULT CopySettings(IUnknown* environment) = 0;
    DALK_RESERVED_SLOTS(8, 10)
    virtual HRESULT putref_AnalysisObject(IUnknown* object) = 0;     // 11
    virtual HRESULT get_AnalysisObject(IUnknown** object) = 0;       // 12
    DALK_RESERVED_SLOTS(13, 18)
    virtual HRESULT put_ParallelFactor(LONG tasks) = 0;              // 19
    // 20: the task count / parallel processing factor; 0 = not set (callers use at least 1).
    virtual HRESULT get_ParallelFactor(LONG* tasks) = 0;
    DALK_RESERVED_SLOTS(21, 22)
    virtual HRESULT put_CellSizeProjectionMethod(LONG method) = 0;   // 23
    virtual HRESULT get_CellSizeProjectionMethod(LONG* method) = 0;  // 24: default 1
    DALK_RESERVED_SLOTS(25, 26)
    virtual HRESULT put_StatisticsOption(LONG option) = 0;           // 27
    virtual HRESULT get_StatisticsOption(LONG* option) = 0;          // 28: default 0
};

// The environment's output settings: the block size that new outputs are stored with
// (0 = the format's own) and one flag the callbacks switch off while most tools create
// their outputs (default 0; the host gives it no effect of its own).
DALK_INTERFACE_(IRasterOutputSettings, IUnknown, "{823763C2-2855-43D2-88CF-321815C17685}") {
    DALK_RESERVED_SLOTS(3, 6)
    virtual HRESULT put_OutputFlag(LONG flag) = 0;                   // 7
    virtual HRESULT get_OutputFlag(LONG* flag) = 0;                  // 8
    DALK_RESERVED_SLOTS(9, 24)
    virtual HRESULT put_OutputBlockWidth(LONG width) = 0;            // 25
    virtual HRESULT get_OutputBlockWidth(LONG* width) = 0;           // 26
    virtual HRESULT put_OutputBlockHeight(LONG height) = 0;          // 27
    virtual HRESULT get_OutputBlockHeight(LONG* height) = 0;         // 28
};

// A process-wide settings component: one text and one number that operations save, change
// and restore.
DALK_INTERFACE_(ISettingsComponent, IUnknown, "{0D509846-C6D0-489B-A440-AAB19343ED7E}") {
    virtual HRESULT get_Text(BSTR* text) = 0;                        // 3
    virtual HRESULT put_Text(BSTR text) = 0;                         // 4
    virtual HRESULT get_Number(LONG* number) = 0;                    // 5
    virtual HRESULT put_Number(LONG number) = 0;                     // 6
};

// The snap raster of an environment: the raster (or dataset) whose cell grid the analysis
// extent is snapped to; SetExtent's further argument when it holds one.
DALK_INTERFACE_(IRasterAnalysisSnap, IUnknown, "{5E0C8A41-7B2D-4F6E-A3C9-1D84B0F25E71}") {
    virtual HRESULT get_SnapRaster(IUnknown** raster) = 0;           // 3: S_FALSE and null if none
    virtual HRESULT putref_SnapRaster(IUnknown* raster) = 0;         // 4: null clears it
};

// The environment's dataset registry: the input datasets of statements run under it and the
// temporary datasets made for them (a converted mask, a copy of an input), held until the
// environment goes. Inputs are known by their identity and not held: a statement object that
// is an input holds the environment itself.
DALK_INTERFACE_(IRasterDatasetRegistry, IUnknown, "{3549C4FA-F9C2-11D3-9F64-00C04F8ED1D7}") {
    virtual HRESULT RegisterInputDataset(IUnknown* dataset) = 0;     // 3
    // 4: a temporary dataset; with `input`, the one made for that input.
    virtual HRESULT RegisterTempDataset(IUnknown* dataset, IUnknown* input) = 0;
    // 5: the temporary dataset made for `input`; S_FALSE and null when there is none.
    virtual HRESULT GetTempDataset(IUnknown* input, IUnknown** dataset) = 0;
    // 6: forgets a temporary dataset (after its owner deleted it).
    virtual HRESULT RemoveTempDataset(IUnknown* dataset) = 0;
    // 7: forgets an input that goes away, given by its identity (the IUnknown that
    // QueryInterface gives; it is not called). Its temporaries stay registered without it.
    virtual HRESULT ForgetInput(IUnknown* input) = 0;
};
