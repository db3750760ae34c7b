// The dataset converter and its overlap information.
//
// Features are burnt one at a time with GDALRasterizeGeometries (cell centres inside a
// polygon, cells a line passes, the cell holding a point) into a window around each
// feature; every cell keeps the set of features that covered it, as a node of a trie
// keyed by feature index, so that equal sets share one id without comparing lists.
#include "platform/host/table/table_impl.h"

#include "platform/com/errorinfo.h"
#include "platform/com/variant.h"
#include "platform/host/geometry_impl.h"
#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "platform/pramlet/pramlet.h"

#include <cpl_error.h>
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>

namespace dalk::host::table {

using detail::Guard;
using detail::Object;

namespace {

// Marks cells that no feature covers. The value array starts filled with it and the output raster
// declares it as its no-data value, so the two must stay the same number.
constexpr int32_t kZoneNoData = std::numeric_limits<int32_t>::min();

// Silences GDAL's error printing for a scope. Errors are still recorded as the last error, which
// is how the feature loop in Rasterize notices a failed read. The handler stack belongs to the
// thread, so an instance must end on the thread that made it; not being copyable keeps each push
// matched by one pop.
struct QuietOgrErrors {
    QuietOgrErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); }
    ~QuietOgrErrors() { CPLPopErrorHandler(); }
    QuietOgrErrors(const QuietOgrErrors&) = delete;
    QuietOgrErrors& operator=(const QuietOgrErrors&) = delete;
};

// Result of one rasterisation under the distinct policy, fixed at construction. The codes array
// must not be null, because get_CodeCount calls straight through it; names may be null, which is
// the case without text zones.
class OverlapInfo final : public Object<IRasterizeOverlapInfoPS> {
public:
    OverlapInfo(ComPtr<IArray> codes, ComPtr<IStringArray> names) : m_codes(std::move(codes)), m_names(std::move(names)) {}
    HRESULT get_Codes(IArray** codes) override { return detail::ReturnInterface(m_codes.Get(), codes); }
    HRESULT get_CodeCount(LONG* count) override { return m_codes->get_Count(count); }
    HRESULT get_Names(IStringArray** names) override { return detail::ReturnInterface(m_names.Get(), names); }

private:
    ComPtr<IArray> m_codes;
    ComPtr<IStringArray> m_names;
};

// One zone feature: its geometry (owned by `feature`) and what names it.
struct ZoneFeature {
    // Rasterize borrows the geometry from this feature when burning, so the feature has to live as
    // long as the zone list.
    std::unique_ptr<OGRFeature> feature;
    // The feature id without a zone field, the truncated field value for a numeric field, or a
    // position counted from 1 for a text field.
    double id = 0;
    // Filled only for text zones.
    std::wstring name;
};

// Sets of feature indexes: set 0 is empty; Child(s, k) is s with k added (k above all of s).
class SetTrie {
public:
    // Returns the id of the set extended by one feature, making it on first request. A new id is
    // the index at which its member list is about to be stored, so ids and m_members stay in step.
    // Starting empty, Child(0, 2) gives 1 for {2} and Child(1, 5) gives 2 for {2, 5}; asking for
    // Child(1, 5) again gives 2. Equal sets share an id only if features are added in ascending
    // order, since {5} extended by 2 would be another path.
    int32_t Child(int32_t set, int32_t feature) {
        auto [it, added] = m_children.try_emplace({set, feature}, static_cast<int32_t>(m_members.size()));
        if (added) {
            // A copy, since the parent set stays in use by other cells and the push_back below may
            // move the outer vector's storage.
            std::vector<int32_t> members = m_members[static_cast<size_t>(set)];
            members.push_back(feature);
            m_members.push_back(std::move(members));
        }
        return it->second;
    }
    // The reference holds until the next Child call that adds a set, which may reallocate the
    // lists.
    const std::vector<int32_t>& Members(int32_t set) const { return m_members[static_cast<size_t>(set)]; }

private:
    std::map<std::pair<int32_t, int32_t>, int32_t> m_children;
    // Starts with one empty list, so that id 0 exists as the empty set and the first new set gets
    // id 1.
    std::vector<std::vector<int32_t>> m_members{{}};
};

// A north-up grid: left and top are the outer corner of cell (0, 0), columns run right and rows
// run down. Both cell sizes are positive.
struct Grid {
    double left = 0, top = 0, cellX = 1, cellY = 1;
    LONG columns = 0, rows = 0;
};

// Burns one geometry into a byte mask of the window [col0, col0 + width) x [row0, row0 + height).
HRESULT BurnWindow(const Grid& grid, const OGRGeometry& geometry, LONG col0, LONG row0, LONG width, LONG height,
                   std::vector<uint8_t>& mask) {
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    if (!mem) return E_FAIL;
    std::unique_ptr<GDALDataset> window(mem->Create("", width, height, 1, GDT_Byte, nullptr));
    if (!window) return E_OUTOFMEMORY;
    // Places the window at its own corner of the grid, so that window cells coincide with grid
    // cells. With left 100, top 500, square cells of 10, col0 3 and row0 2, the corner is (130,
    // 480). The cell height is negative because rows go down while y goes up.
    double transform[6] = {grid.left + col0 * grid.cellX, grid.cellX, 0.0, grid.top - row0 * grid.cellY, 0.0, -grid.cellY};
    window->SetGeoTransform(transform);
    int band = 1;
    double burn = 1.0;
    OGRGeometryH handle = OGRGeometry::ToHandle(const_cast<OGRGeometry*>(&geometry));
    // With no options given, GDAL keeps its default rule of cell centres for polygons and does not
    // burn every touched cell. With no transformer given, it maps coordinates through the window's
    // geotransform set above.
    if (GDALRasterizeGeometries(GDALDataset::ToHandle(window.get()), 1, &band, 1, &handle, nullptr, nullptr, &burn,
                                nullptr, nullptr, nullptr) != CE_None)
        return E_FAIL;
    // The caller passes the same vector for each feature, so its storage is reused. The result is
    // row-major and exactly width cells per row, which the caller's indexing depends on.
    mask.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    if (window->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, width, height, mask.data(), width, height, GDT_Byte, 0, 0,
                                           nullptr) != CE_None)
        return E_FAIL;
    return S_OK;
}

// The attribute table of a raster of text zones: each cell value (the feature's position,
// from 1) with its zone name, in a private in-memory store that lives as long as the table.
HRESULT MakeZoneNameTable(const std::wstring& fieldName, LONG length, const std::vector<ZoneFeature>& zones,
                          ComPtr<ITable>& table) {
    // Atomic, so that conversions running at the same time get different store names.
    static std::atomic<unsigned> s_store{0};
    const std::string storeName = "dalk_zone_names_" + std::to_string(++s_store);
    ComPtr<IWorkspace> workspace;
    HRESULT hr = OpenMemoryWorkspace(storeName, &workspace);
    if (FAILED(hr)) return hr;
    ComPtr<IFeatureWorkspace> features;
    hr = FeatureWorkspaceOf(workspace.Get(), &features);
    // Called before hr is tested, so the name is given up on the failure path too.
    RemoveMemoryWorkspace(storeName);  // the table keeps the store open
    if (FAILED(hr)) return hr;
    ComPtr<IFieldsEdit> fields = CreateFields();
    ComPtr<IFieldEdit> value = CreateField(L"VALUE", dalkFieldTypeInteger);
    // A field that reports no length still gets a column of at least one character.
    ComPtr<IFieldEdit> name = CreateField(fieldName, dalkFieldTypeString, std::max<LONG>(length, 1));
    if (!fields || !value || !name) return E_OUTOFMEMORY;
    if (FAILED(hr = fields->AddField(value.As<IField>().Get())) || FAILED(hr = fields->AddField(name.As<IField>().Get())))
        return hr;
    BString tableName(L"zones");
    hr = features->CreateTable(tableName.Get(), fields.As<IFields>().Get(), nullptr, nullptr, nullptr, &table);
    if (FAILED(hr)) return hr;
    // The lookups below are judged by these indexes and not by their return codes: an index left
    // at -1 ends in E_FAIL.
    LONG valueIndex = -1, nameIndex = -1;
    BString valueName(L"VALUE"), zoneName(fieldName);
    table->FindField(valueName.Get(), &valueIndex);
    table->FindField(zoneName.Get(), &nameIndex);
    if (valueIndex < 0 || nameIndex < 0) return E_FAIL;
    ComPtr<ICursor> cursor;
    ComPtr<IRowBuffer> buffer;
    // One row buffer serves all rows; both of its values are overwritten before each insert.
    if (FAILED(hr = table->Insert(VARIANT_TRUE, &cursor)) || FAILED(hr = table->CreateRowBuffer(&buffer))) return hr;
    for (const ZoneFeature& zone : zones) {
        VariantHolder cell(static_cast<int32_t>(zone.id));
        VariantHolder text(std::wstring_view(zone.name));
        if (FAILED(hr = buffer->put_Value(valueIndex, cell)) || FAILED(hr = buffer->put_Value(nameIndex, text)))
            return hr;
        VariantHolder oid;
        if (FAILED(hr = cursor->InsertRow(buffer.Get(), &oid))) return hr;
    }
    // The flush result is the function's result, so a write that fails only at this point still
    // reaches the caller.
    return cursor->Flush();
}

// Turns a dataset into a raster. The environment, overlap policy and grid raster are state that
// must be set before ToRaster; the overlap information is state that ToRaster leaves behind when
// it burns features. The policy, grid and information members have no lock of their own, since the
// lock taken in Rasterize belongs to the layer.
class Converter final : public Object<IRasterOpBaseSPS, IRasterAnalysisSettings, IRasterizeOverlap, IRasterizeGrid> {
public:
    Converter() : m_environment(CreateEnvironment()) {}

    // IRasterOpBaseSPS
    HRESULT ToRaster(IUnknown*, IGeoDataset* dataset, IRaster** raster, LONG, LONG) override {
        if (!dataset || !raster) return E_POINTER;
        *raster = nullptr;
        return Guard([&]() -> HRESULT {
            ComPtr<IRaster> asRaster;
            // The interfaces are tried in order: an existing raster is returned without applying
            // the environment, a raster dataset gets a new view matched to it, and whatever
            // remains is handled as features.
            if (SUCCEEDED(QueryTo(dataset, &asRaster)) && asRaster) {
                *raster = asRaster.Detach();
                return S_OK;
            }
            ComPtr<IRasterDataset> asDataset;
            if (SUCCEEDED(QueryTo(dataset, &asDataset)) && asDataset) {
                // A new view of the dataset on the environment's grid; a raster the caller
                // passed is its own view and goes back as it is.
                ComPtr<IRaster> view = DefaultRaster(asDataset.Get());
                if (!view) return E_FAIL;
                HRESULT hr = GEOUTIL_MatchRasterPropsToSettings(view.Get(), m_environment.Get(), true);
                if (FAILED(hr)) return hr;
                *raster = view.Detach();
                return S_OK;
            }
            return Rasterize(dataset, raster);
        });
    }

    // IRasterAnalysisSettings: the environment the conversions follow.
    HRESULT CopySettings(IUnknown* environment) override { return Settings()->CopySettings(environment); }
    // The settings interface is served by the environment object itself, so changes made here are
    // what GridFor and the raster view see on the next conversion.
    HRESULT putref_AnalysisObject(IUnknown* object) override { return Settings()->putref_AnalysisObject(object); }
    HRESULT get_AnalysisObject(IUnknown** object) override { return Settings()->get_AnalysisObject(object); }
    HRESULT put_ParallelFactor(LONG tasks) override { return Settings()->put_ParallelFactor(tasks); }
    HRESULT get_ParallelFactor(LONG* tasks) override { return Settings()->get_ParallelFactor(tasks); }
    HRESULT put_CellSizeProjectionMethod(LONG method) override { return Settings()->put_CellSizeProjectionMethod(method); }
    HRESULT get_CellSizeProjectionMethod(LONG* method) override { return Settings()->get_CellSizeProjectionMethod(method); }
    HRESULT put_StatisticsOption(LONG option) override { return Settings()->put_StatisticsOption(option); }
    HRESULT get_StatisticsOption(LONG* option) override { return Settings()->get_StatisticsOption(option); }

    // IRasterizeOverlap
    HRESULT get_OverlapPolicy(LONG* policy) override {
        if (!policy) return E_POINTER;
        *policy = m_policy;
        return S_OK;
    }
    HRESULT put_OverlapPolicy(LONG policy) override {
        // The range test relies on the policy values being consecutive, from Last (0) to Distinct
        // (2).
        if (policy < dalkGPRasterizeOverlapLast || policy > dalkGPRasterizeOverlapDistinct) return E_INVALIDARG;
        // Takes effect at the next rasterisation; information already held is not changed.
        m_policy = policy;
        return S_OK;
    }
    // Only a feature conversion replaces this information. Passing a raster through leaves the
    // previous one in place, and a successful run under another policy than distinct clears it.
    HRESULT get_OverlapInfo(IRasterizeOverlapInfoPS** info) override { return detail::ReturnInterface(m_info.Get(), info); }

    // IRasterizeGrid
    HRESULT putref_GridRaster(IRaster* raster) override {
        // Whether this grid can serve is decided per layer in GridFor, as the layer's coordinate
        // system is not known yet.
        m_grid = ComPtr<IRaster>(raster);
        return S_OK;
    }

private:
    // Returned by value, so the temporary holds its reference until the forwarded call has
    // finished.
    ComPtr<IRasterAnalysisSettings> Settings() const { return m_environment.As<IRasterAnalysisSettings>(); }

    // Chooses the grid to burn on. A grid raster in the layer's system is taken exactly as it is;
    // otherwise the extent comes from the environment or, if that is missing or empty, from the
    // features, and the cells are square.
    HRESULT GridFor(const LayerHandle& layer, Grid& grid) {
        if (m_grid && SameSystem(m_grid.Get(), layer)) return GridOf(m_grid.Get(), grid);
        double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
        LONG kind = 0;
        ComPtr<IEnvelope> extent;
        VARIANT_BOOL empty = VARIANT_TRUE;
        if (SUCCEEDED(m_environment->GetExtent(&kind, &extent)) && extent && SUCCEEDED(extent->get_IsEmpty(&empty)) &&
            empty == VARIANT_FALSE) {
            extent->QueryCoords(&xMin, &yMin, &xMax, &yMax);
        } else {
            OGREnvelope e;
            // TRUE makes OGR work out the extent by reading the features if the layer has none at
            // hand.
            if (layer.layer->GetExtent(&e, TRUE) != OGRERR_NONE) return E_FAIL;
            xMin = e.MinX, yMin = e.MinY, xMax = e.MaxX, yMax = e.MaxY;
        }
        double size = 0;
        m_environment->GetCellSize(&kind, &size, nullptr);
        const double width = xMax - xMin, height = yMax - yMin;
        // Written as a negation so that NaN is caught as well as zero and negatives. An extent of
        // 1000 by 500 gives a cell size of 2, hence 500 columns and 250 rows.
        if (!(size > 0)) size = std::min(width, height) / 250.0;
        if (!(size > 0) || !std::isfinite(size)) return E_INVALIDARG;  // no cell size and no area to take one from
        grid.left = xMin;
        grid.top = yMax;
        grid.cellX = grid.cellY = size;
        // Partial cells count as whole ones, so the grid may reach past the right and bottom
        // edges: a width of 10 with cells of 3 gives 4 columns. The small subtraction absorbs
        // rounding, so a quotient of 3.0000000001 gives 3 and not 4. A zero width, as for a single
        // point, still gives one column.
        const double columns = std::max(1.0, std::ceil(width / size - 1e-9));
        const double rows = std::max(1.0, std::ceil(height / size - 1e-9));
        // Tested on doubles before the casts. As both counts are at least 1, a product within the
        // limit also means that each fits a LONG.
        if (columns * rows > 1e9) return E_INVALIDARG;
        grid.columns = static_cast<LONG>(columns);
        grid.rows = static_cast<LONG>(rows);
        return S_OK;
    }

    // Features are burnt in their own coordinates: a grid raster in another system cannot
    // serve, and the environment's grid is used instead.
    static bool SameSystem(IRaster* raster, const LayerHandle& layer) {
        // A missing reference on either side counts as a match, so only two known and differing
        // systems reject the grid raster. An object without raster properties is rejected too.
        ComPtr<IRasterProps> props;
        ComPtr<ISpatialReference> rasterSr;
        if (FAILED(QueryTo(raster, &props))) return false;
        props->get_SpatialReference(&rasterSr);  // none: an unknown system
        ComPtr<ISpatialReference> layerSr = WrapOgr(layer.layer->GetSpatialRef());
        return !rasterSr || !layerSr || GEOUTIL_IsSameSpatialReference(rasterSr.Get(), layerSr.Get());
    }

    static HRESULT GridOf(IRaster* raster, Grid& grid) {
        ComPtr<IRasterProps> props;
        HRESULT hr = QueryTo(raster, &props);
        if (FAILED(hr)) return hr;
        ComPtr<IEnvelope> extent;
        // A call that succeeds but yields no extent is turned into E_FAIL, so a null extent never
        // passes as success.
        if (FAILED(hr = props->get_Extent(&extent)) || !extent) return FAILED(hr) ? hr : E_FAIL;
        if (FAILED(hr = props->get_Width(&grid.columns)) || FAILED(hr = props->get_Height(&grid.rows))) return hr;
        double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
        extent->QueryCoords(&xMin, &yMin, &xMax, &yMax);
        // Guards the divisions below; the negated comparisons also refuse NaN bounds.
        if (grid.columns <= 0 || grid.rows <= 0 || !(xMax > xMin) || !(yMax > yMin)) return E_INVALIDARG;
        grid.left = xMin;
        grid.top = yMax;
        // The cell size is derived from extent and counts, so width and height may differ: 300
        // units over 100 columns and 100 units over 50 rows give cells of 3 by 2.
        grid.cellX = (xMax - xMin) / grid.columns;
        grid.cellY = (yMax - yMin) / grid.rows;
        return S_OK;
    }

    // Burns a feature class in four steps: collect the zones, record per cell the set of features
    // covering it, turn sets into cell values, then write the raster and its overlap information
    // or name table. The output pointer is set only at the very end, so a failure leaves it null
    // as ToRaster prepared it.
    HRESULT Rasterize(IGeoDataset* dataset, IRaster** raster) {
        ComPtr<IField> zoneField;
        ComPtr<IFeatureClass> featureClass;
        ComPtr<IGeoDataDescriptor> descriptor;
        if (SUCCEEDED(QueryTo(dataset, &descriptor)) && descriptor) {
            // The result is not checked: without a field the pointer stays null and zones are
            // named by feature id.
            descriptor->get_Field(&zoneField);
            ComPtr<IGeoDataset> inner;
            HRESULT hr = descriptor->get_GeoDataset(&inner);
            if (FAILED(hr)) return hr;
            QueryTo(inner.Get(), &featureClass);
        } else {
            QueryTo(dataset, &featureClass);
        }
        LayerPtr layer = LayerOf(featureClass.Get());
        if (!layer || !layer->IsFeatureClass()) return E_INVALIDARG;

        // Held to the end of the function, because the attribute filter and reading position are
        // state of the shared layer. The layer pointer is declared earlier and the zone list
        // later, so the features are freed before the unlock and the layer outlives both.
        std::lock_guard<std::recursive_mutex> lock(layer->mutex);
        QuietOgrErrors quiet;
        Grid grid;
        HRESULT hr = GridFor(*layer, grid);
        if (FAILED(hr)) return hr;

        // The zone features and their ids.
        int fieldIndex = -1;
        bool textZones = false;
        if (zoneField) {
            FieldData field = ReadField(zoneField.Get());
            // An object id field is not looked up among the attributes; fieldIndex stays -1, which
            // selects the feature id below.
            if (field.type != dalkFieldTypeOID) {
                fieldIndex = layer->layer->GetLayerDefn()->GetFieldIndex(detail::ToUtf8(field.name).c_str());
                if (fieldIndex < 0) return E_INVALIDARG;
                textZones = field.type == dalkFieldTypeString;
            }
        }
        std::vector<ZoneFeature> zones;
        // Drops an attribute filter left on the layer by earlier use, which would otherwise hide
        // features.
        layer->layer->SetAttributeFilter(nullptr);
        layer->layer->ResetReading();
        // Clears older errors, so that the check after the loop reacts only to what happens while
        // reading.
        CPLErrorReset();
        while (OGRFeature* raw = layer->layer->GetNextFeature()) {
            ZoneFeature zone;
            zone.feature.reset(raw);
            if (!zone.feature->GetGeometryRef() || zone.feature->GetGeometryRef()->IsEmpty()) continue;
            // A feature without a zone value belongs to no zone (it would merge with zone 0).
            if (fieldIndex >= 0 && !zone.feature->IsFieldSetAndNotNull(fieldIndex)) continue;
            // Numeric zone values are cut toward zero, so 3.7 and 3 fall in the same zone and -3.7
            // becomes -3.
            if (fieldIndex < 0) zone.id = static_cast<double>(zone.feature->GetFID());
            else if (textZones) zone.name = detail::FromUtf8(zone.feature->GetFieldAsString(fieldIndex));
            else zone.id = std::trunc(zone.feature->GetFieldAsDouble(fieldIndex));
            // From here on a feature is known by its index in this list, in reading order; skipped
            // features take no index.
            zones.push_back(std::move(zone));
        }
        // A feature that could not be read ends the loop as the last one would: the zones
        // would be short.
        if (CPLGetLastErrorType() >= CE_Failure) {
            // The message is built before the next OGR call, which could replace the last error.
            const std::string text = std::string("Cannot read ") + layer->layer->GetName() + ": " + CPLGetLastErrorMsg();
            layer->layer->ResetReading();
            dalk::com::SetErrorInfoText(CLSID_DatasetConverter, L"Converter", detail::FromUtf8(text).c_str());
            return STG_E_READFAULT;
        }
        layer->layer->ResetReading();
        // Text zones are numbered by place in the kept list. If the second of three features has
        // no name, the third gets id 2. Features sharing a name still get separate ids.
        if (textZones)
            for (size_t k = 0; k < zones.size(); ++k) zones[k].id = static_cast<double>(k + 1);

        // Which features cover each cell.
        const size_t cells = static_cast<size_t>(grid.columns) * static_cast<size_t>(grid.rows);
        // Holds one trie set id per cell, row by row from the top; 0 means not covered so far.
        std::vector<int32_t> cellSets(cells, 0);
        SetTrie sets;
        std::vector<uint8_t> mask;
        for (size_t k = 0; k < zones.size(); ++k) {
            const OGRGeometry& geometry = *zones[k].feature->GetGeometryRef();
            OGREnvelope e;
            geometry.getEnvelope(&e);
            // The feature's envelope as a half-open range of cells, clamped to the grid. With left
            // 0 and cells of 10, an envelope from x 12 to 37 gives col0 1 and col1 4, that is
            // columns 1 to 3. Rows are measured down from the top, so MaxY gives the first row.
            LONG col0 = static_cast<LONG>(std::max(0.0, std::floor((e.MinX - grid.left) / grid.cellX)));
            LONG col1 = static_cast<LONG>(std::min<double>(grid.columns, std::floor((e.MaxX - grid.left) / grid.cellX) + 1));
            LONG row0 = static_cast<LONG>(std::max(0.0, std::floor((grid.top - e.MaxY) / grid.cellY)));
            LONG row1 = static_cast<LONG>(std::min<double>(grid.rows, std::floor((grid.top - e.MinY) / grid.cellY) + 1));
            // The envelope lies wholly outside the grid, so there is nothing to burn.
            if (col1 <= col0 || row1 <= row0) continue;
            hr = BurnWindow(grid, geometry, col0, row0, col1 - col0, row1 - row0, mask);
            if (FAILED(hr)) return hr;
            const int32_t feature = static_cast<int32_t>(k);
            for (LONG row = row0; row < row1; ++row) {
                for (LONG col = col0; col < col1; ++col) {
                    // The mask is indexed relative to the window, while cellSets below is indexed
                    // by the whole grid.
                    if (!mask[static_cast<size_t>(row - row0) * static_cast<size_t>(col1 - col0) + static_cast<size_t>(col - col0)])
                        continue;
                    int32_t& set = cellSets[static_cast<size_t>(row) * static_cast<size_t>(grid.columns) + static_cast<size_t>(col)];
                    // Features arrive in ascending index, as the trie requires. For a cell covered
                    // by features 0 and 1, Distinct goes from {0} to {0, 1}, Last replaces {0}
                    // with {1}, and First keeps {0} because the set is no longer 0. Under First
                    // and Last a set therefore has at most one member.
                    if (m_policy == dalkGPRasterizeOverlapDistinct) set = sets.Child(set, feature);
                    else if (m_policy == dalkGPRasterizeOverlapLast || set == 0) set = sets.Child(0, feature);
                }
            }
        }

        // Cell values: codes in order of first appearance, or the zone id of the one feature.
        std::vector<int32_t> values(cells, kZoneNoData);
        // Set ids cannot serve as codes because they include sets that were only passed through.
        // If two features cover the same cells, {0} gets id 1 and {0, 1} id 2, yet only id 2
        // remains in the cells; it becomes code 0, and codes run without gaps.
        std::map<int32_t, int32_t> codeOfSet;
        std::vector<int32_t> setOfCode;
        for (size_t cell = 0; cell < cells; ++cell) {
            const int32_t set = cellSets[cell];
            if (set == 0) continue;
            if (m_policy == dalkGPRasterizeOverlapDistinct) {
                auto [it, added] = codeOfSet.try_emplace(set, static_cast<int32_t>(setOfCode.size()));
                if (added) setOfCode.push_back(set);
                values[cell] = it->second;
            } else {
                // The set has exactly one member under these policies, so its front is the feature
                // that holds the cell.
                values[cell] = static_cast<int32_t>(zones[static_cast<size_t>(sets.Members(set).front())].id);
            }
        }

        // The output repeats the burning grid exactly, including separate cell width and height,
        // so values can be written without resampling.
        RasterSpec layout;
        layout.width = grid.columns;
        layout.height = grid.rows;
        layout.pixelType = PT_LONG;
        layout.left = grid.left;
        layout.top = grid.top;
        layout.cellSize = grid.cellX;
        layout.cellHeight = grid.cellY;
        // A double represents every 32-bit integer exactly, so cells still compare equal to the
        // no-data value.
        layout.noData = static_cast<double>(kZoneNoData);
        layout.spatialReference = WrapOgr(layer->layer->GetSpatialRef());
        ComPtr<IRasterDataset> out;
        hr = CreateMemRasterDataset(layout, &out);
        if (FAILED(hr)) return hr;
        // A borrowed pointer: the dataset object in `out` keeps it alive.
        auto* gdal = static_cast<GDALDataset*>(GdalDatasetOf(out.Get()));
        if (!gdal || gdal->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, grid.columns, grid.rows, values.data(), grid.columns,
                                                      grid.rows, GDT_Int32, 0, 0, nullptr) != CE_None)
            return E_FAIL;

        // Cleared only once the raster is written; for First and Last it stays null, so a later
        // query does not return sets from an older run.
        m_info = nullptr;
        if (m_policy == dalkGPRasterizeOverlapDistinct) {
            ComPtr<IArray> codes = CreateArray();
            // Walks the sets in code order, so the array's position equals the cell value. If code
            // 0 stands for features with ids 4 and 9, element 0 holds 4 and 9.
            for (int32_t set : setOfCode) {
                ComPtr<IDoubleArray> ids = CreateDoubleArray();
                for (int32_t feature : sets.Members(set)) ids->Add(zones[static_cast<size_t>(feature)].id);
                codes->Add(ids.As<IUnknown>().Get());
            }
            ComPtr<IStringArray> names;
            if (textZones) {
                names = CreateStringArray();
                // Lists every kept zone, even one that covers no cell, so that the name of id n
                // stays at position n - 1.
                for (const ZoneFeature& zone : zones) {
                    BSTR text = SysAllocStringLen(zone.name.data(), static_cast<UINT>(zone.name.size()));
                    names->Add(text);
                    SysFreeString(text);
                }
            }
            m_info = ComPtr<IRasterizeOverlapInfoPS>::Attach(new OverlapInfo(codes, names));
        }
        ComPtr<IRaster> made = DefaultRaster(out.Get());
        if (!made) return E_FAIL;
        // Text zones without regrouping are known by name through the raster's table.
        if (textZones && m_policy != dalkGPRasterizeOverlapDistinct) {
            // The name column takes over the zone field's own name and length; its VALUE column
            // holds the same ids that were written to the cells.
            FieldData field = ReadField(zoneField.Get());
            ComPtr<ITable> names;
            hr = MakeZoneNameTable(field.name, field.length, zones, names);
            if (FAILED(hr)) return hr;
            ComPtr<IRaster2> made2;
            if (FAILED(hr = made.As(made2)) || FAILED(hr = made2->putref_AttributeTable(names.Get()))) return hr;
        }
        *raster = made.Detach();
        return S_OK;
    }

    ComPtr<IRasterAnalysisEnvironment> m_environment;
    // First is the policy until a caller chooses another.
    LONG m_policy = dalkGPRasterizeOverlapFirst;
    ComPtr<IRasterizeOverlapInfoPS> m_info;
    ComPtr<IRaster> m_grid;
};

}  // namespace

HRESULT CreateConverterObject(REFIID riid, void** ppv) { return detail::CreateAs<Converter>(riid, ppv); }

// The creation result is not passed on, so a caller learns of a failure only from a null pointer.
ComPtr<IRasterOpBaseSPS> CreateDatasetConverter() {
    ComPtr<IRasterOpBaseSPS> converter;
    CreateConverterObject(uuidof<IRasterOpBaseSPS>(), converter.AsVoid());
    return converter;
}

}  // namespace dalk::host::table
