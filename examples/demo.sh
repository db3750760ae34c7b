#!/usr/bin/env bash
# The demo: the example host on real GeoTIFFs and a shapefile made here (1000 x 1000 cells,
# made once under BUILD/demo-data), next to GDAL's own tools where they answer the same question.
set -euo pipefail
build=${1:-build}
host="$build/dalkhost"
data="$build/demo-data"
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$data"
/usr/bin/python3 "$here/../bench/make_data.py" "$data" --size 1000
/usr/bin/python3 "$here/make_demo_features.py" "$data"
has() { "$host" help 2>&1 | grep -q "^  $1 "; }
run() { echo; echo "== dalkhost $*"; "$host" "$@"; }

run classes
run register > "$data/registry.txt"
head -n 12 "$data/registry.txt"
echo "   ... ($(wc -l < "$data/registry.txt") lines in all)"
has info && run info "$data/values_f32.tif"
if has stats; then
  run stats "$data/values_f32.tif"
  rm -f "$data/values_f32.tif.aux.xml"
  echo "-- gdalinfo -stats, for comparison (population standard deviation):"
  gdalinfo -stats "$data/values_f32.tif" | grep -E "STATISTICS_(MINIMUM|MAXIMUM|MEAN|STDDEV|VALID_PERCENT)"
  rm -f "$data/values_f32.tif.aux.xml"
fi
has sparse && run sparse "$data/sparse_95.tif"
if has zonal; then
  run zonal "$data/zones_rect_100.tif" "$data/values_f32.tif" --stats count,mean,min,max,std,median --ignore-nodata -o "$data/zonal_rect.csv" --overwrite
  head -n 5 "$data/zonal_rect.csv"
  run zonal "$data/zones_rect_100.tif" "$data/values_f32.tif" --stats count,mean --ignore-nodata \
    -o "$data/zonal_rect.dbf" --raster MEAN "$data/zonal_mean.tif" --overwrite
  run table "$data/zonal_rect.dbf" --rows 3
  run info "$data/zonal_mean.tif"
  run zonal "$data/zones.shp" "$data/values_f32.tif" --field ZONE_ID --stats count,mean,min,max,majority --ignore-nodata
  run zonal "$data/zones.shp" "$data/values_f32.tif" --field NAME --stats count,mean,median --ignore-nodata
fi
has rasterize && run rasterize "$data/zones.shp" --cell 10 --overlap --field ZONE_ID --out "$data/zones_burnt.tif" --overwrite
has table && run table "$data/zones.dbf"
if has copy; then
  run copy "$data/values_f32.tif" "$data/copy_u8.tif" --type u8 --stats --overwrite
fi
if has filter; then
  rm -f "$data/filter_"*.tif "$data/filter_class.flt" "$data/zones_rect_100.tif.vat.dbf"
  /usr/bin/python3 - "$data/zones_rect_100.tif.vat.dbf" <<'PY'
import sys
from osgeo import gdal, ogr
# The vector driver that writes dBASE tables, found by the extension it serves.
driver = next(ogr.GetDriverByName(gdal.GetDriver(i).ShortName) for i in range(gdal.GetDriverCount())
              if gdal.GetDriver(i).GetMetadataItem("DCAP_VECTOR") == "YES"
              and "dbf" in (gdal.GetDriver(i).GetMetadataItem("DMD_EXTENSIONS") or "").split())
ds = driver.CreateDataSource(sys.argv[1])
layer = ds.CreateLayer("vat", geom_type=ogr.wkbNone)
for name, kind in (("VALUE", ogr.OFTInteger), ("CLASS", ogr.OFTString)):
    layer.CreateField(ogr.FieldDefn(name, kind))
for v in range(1, 101):
    row = ogr.Feature(layer.GetLayerDefn())
    row.SetField("VALUE", v)
    row.SetField("CLASS", ("water", "forest", "urban")[v % 3])
    layer.CreateFeature(row)
PY
  run filter "$data/values_f32.tif" --where 'VALUE GE 250 AND VALUE LT 750' "$data/filter_mid.tif"
  run filter "$data/values_f32.tif" --where 'VALUE GE 250 AND VALUE LT 750' --binary "$data/filter_mid01.tif"
  run filter "$data/zones_rect_100.tif" --select 'VALUE <= 50' --binary "$data/filter_low.tif"
  run filter "$data/zones_rect_100.tif" --field CLASS --save "$data/filter_class.flt" "$data/filter_class.tif"
  run filter "$data/zones_rect_100.tif" --load "$data/filter_class.flt" "$data/filter_class2.tif"
fi
if has calc; then
  run calc "$data/sum.tif" = "$data/values_f32.tif" + "$data/values2_f32.tif" --overwrite
fi
if has remap; then
  printf '# elevation classes\nlowest-output 10\n0 100\n100 250\n250 400 : 3\n400 : _NODATA\n7 8 9 10 11\n' > "$data/classes.rmp"
  rm -f "$data/classes_table.dbf"
  run remap "$data/classes.rmp" --lookup 50 100 300 400 500 --save "$data/classes_table"
  run remap --table "$data/classes_table.dbf" --lookup 120
fi
if has neighborhood; then
  run neighborhood annulus 1.2 3.7 --cell 30
  run neighborhood wedge 60 270 90 --cell 30 --units map
  run neighborhood irregular --kernel '0 1 0;1 1 1' --cell 30
fi
if has radius; then
  run radius fixed 250.5 12
  run radius variable 12
fi
if has composite; then
  rm -f "$data/values_3857_40.tif" "$data/composite.tif"
  gdalwarp -q -t_srs EPSG:3857 -tr 40 40 -r near "$data/values2_f32.tif" "$data/values_3857_40.tif"
  run composite "$data/values_f32.tif" "$data/values_3857_40.tif" --nodata -9999 -o "$data/composite.tif"
fi
if has convert; then
  rm -rf "$data/converted"
  run convert "$data/values_f32.tif" "$data/values_3857_40.tif" --format GRID --out "$data/converted"
  run convert "$data/zones_rect_100.tif" --format TIFF --sr EPSG:3857 --cell 25 --out "$data/converted"
fi
if has localfn; then
  rm -f "$data/mean.tif"
  run localfn mean "$data/values_f32.tif" "$data/values2_f32.tif" --mask "$data/sparse_95.tif" -o "$data/mean.tif"
fi
if has mapalg; then
  # Map algebra on the engine of our own: local operators, a reclassification, focal
  # statistics and surfaces, and crossings between rasters and features.
  printf '0 250 : 1\n250 500 : 2\n500 750 : 3\n750 1000 : 4\n' > "$data/four.rmp"
  run mapalg --overwrite "$data/calc.tif = CON(ISNULL($data/values_f32.tif), 0, ($data/values_f32.tif + $data/values2_f32.tif) * 2)"
  run mapalg --overwrite "$data/classes.tif = RECLASS($data/values_f32.tif, $data/four.rmp, NODATA)"
  run mapalg --overwrite "$data/focal.tif = FocalMean($data/values_f32.tif, Rectangle 3 3)"
  run mapalg --overwrite "$data/slope.tif = Slope($data/values_f32.tif)"
  run mapalg --overwrite --cell 10 "$data/zones_burnt.tif = SHAPEGRID($data/zones.shp, ZONE_ID, 10)"
  run mapalg --overwrite "$data/regions.shp = GRIDSHAPE($data/zones_rect_100.tif, NOWEED)"
  run mapalg --overwrite "$data/contours.shp = CONTOUR($data/values_f32.tif, 100)"
  run mapalg 'o.tif = FOO(a.tif)' || true   # an unknown function: the engine's message, exit 1
fi
if has symcalc; then
  run symcalc --overwrite --in a="$data/values_f32.tif" --in b="$data/values2_f32.tif" "$data/symcalc.tif" '(a + b) * 2'
  # The workspace form: the rasters of the folder that the statement names become symbols.
  run symcalc --overwrite --ws "$data" 'symcalc_ws.tif = FocalMean(values_f32.tif, Rectangle 3 3) - values2_f32.tif'
fi
if has grid; then
  # The grid object: one grid per operator or function, composed by its builders.
  run grid calc "CON($data/values_f32.tif > 500, $data/values_f32.tif * 2, $data/values2_f32.tif)" -o "$data/grid_calc.tif" --overwrite
  run grid info "$data/values2_f32.tif"
  # The grid's own operations: reclassification, statistics, counting tables, features to
  # raster and back, contours through points.
  run grid reclass "$data/values_f32.tif" --ranges '0 250:1,250 500:2,500 750:3,750 1000:4' -o "$data/grid_classes.tif" --overwrite
  run grid stats "$data/values_f32.tif"
  run grid histogram "$data/grid_classes.tif" -o "$data/grid_histogram.dbf" --overwrite
  run grid crosstab "$data/zones_rect_100.tif" "$data/grid_classes.tif" -o "$data/grid_crosstab.dbf" --overwrite > "$data/grid_crosstab.csv"
  head -n 4 "$data/grid_crosstab.csv"
  # Value classes from a class file: one row per class, one count field per zone.
  printf 'CLASSIFIED\n0 250 low\n250 500 middle\n500 1000 high\n' > "$data/value_classes.txt"
  run grid zonal-histogram "$data/zones_rect_100.tif" "$data/values_f32.tif" --classes "$data/value_classes.txt" \
    -o "$data/grid_zonal_histogram.dbf" --overwrite | cut -c1-100
  run grid rasterize "$data/zones.shp" ZONE_ID --cell 10 -o "$data/grid_zones.tif" --overwrite
  run grid to-features "$data/zones_rect_100.tif" --polygons -o "$data/grid_zones_poly.shp" --overwrite
  run grid contour-points "$data/values_f32.tif" 505000,4005000 503000,4001000 > "$data/grid_contours.txt"
  cut -c1-120 "$data/grid_contours.txt"
fi
if has band; then
  run band calc "$data/values_f32.tif + $data/values2_f32.tif" -o "$data/band_calc.tif" --overwrite
  # Cut and fill between the two surfaces: the regions' table (VALUE, COUNT, VOLUME, AREA).
  run band cutfill "$data/values_f32.tif" "$data/values2_f32.tif" -o "$data/band_cutfill.tif" --overwrite > "$data/band_cutfill.csv"
  head -n 4 "$data/band_cutfill.csv"
  echo "   ... ($(($(wc -l < "$data/band_cutfill.csv") - 2)) regions in all)"
  # The band's cross-tabulation of a selection of zones (the rows of values 2 and 5).
  run band crosstab "$data/zones_rect_100.tif" "$data/grid_classes.tif" --zone-values 2,5 -o "$data/band_crosstab.dbf" --overwrite
fi
if has zonal; then
  # A netCDF variable of three time steps on the values' grid: zonal statistics of every slice.
  /usr/bin/python3 - "$data/values_time.nc" <<'PY'
import sys
import numpy as np
from osgeo import gdal, osr
gdal.UseExceptions()
srs = osr.SpatialReference(); srs.ImportFromEPSG(32633)
ds = gdal.GetDriverByName("netCDF").CreateMultiDimensional(sys.argv[1])
rg = ds.GetRootGroup()
f64 = gdal.ExtendedDataType.Create(gdal.GDT_Float64)
dt = rg.CreateDimension("time", "TEMPORAL", None, 3)
dy = rg.CreateDimension("y", "HORIZONTAL_Y", None, 1000)
dx = rg.CreateDimension("x", "HORIZONTAL_X", None, 1000)
tv = rg.CreateMDArray("time", [dt], f64); tv.Write(np.array([0.0, 31.0, 59.0]))
tv.CreateAttribute("units", [], gdal.ExtendedDataType.CreateString()).Write("days since 2024-01-01")
rg.CreateMDArray("y", [dy], f64).Write(4010000.0 - 10.0 * (np.arange(1000) + 0.5))
rg.CreateMDArray("x", [dx], f64).Write(500000.0 + 10.0 * (np.arange(1000) + 0.5))
v = rg.CreateMDArray("tas", [dt, dy, dx], gdal.ExtendedDataType.Create(gdal.GDT_Float32))
v.SetNoDataValueDouble(-9999.0)
v.SetSpatialRef(srs)
rng = np.random.default_rng(3)
for t in range(3):
    v.Write(rng.normal(270.0 + 5 * t, 4.0, (1, 1000, 1000)).astype(np.float32), array_start_idx=[t, 0, 0], count=[1, 1000, 1000])
PY
  run info "$data/values_time.nc"
  run zonal "$data/zones_rect_100.tif" "NETCDF:\"$data/values_time.nc\":tas" --all-slices --stats count,mean,max --ignore-nodata --overwrite -o "$data/zonal_slices.csv"
  head -n 7 "$data/zonal_slices.csv"
fi
if has statshisto; then
  run statshisto "$data/values_f32.tif" --extent 0,0,10000,10000 --cell 10 --against "$data/values_3857_40.tif"
fi
if has gpu; then
  run gpu
fi
echo
echo "demo done"
