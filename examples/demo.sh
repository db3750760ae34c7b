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
  run zonal "$data/zones_rect_100.tif" "$data/values_f32.tif" --stats count,mean,min,max,std,median --ignore-nodata -o "$data/zonal_rect.csv"
  head -n 5 "$data/zonal_rect.csv"
  run zonal "$data/zones_rect_100.tif" "$data/values_f32.tif" --stats count,mean --ignore-nodata \
    -o "$data/zonal_rect.dbf" --raster MEAN "$data/zonal_mean.tif"
  run table "$data/zonal_rect.dbf" --rows 3
  run info "$data/zonal_mean.tif"
  run zonal "$data/zones.shp" "$data/values_f32.tif" --field ZONE_ID --stats count,mean,min,max,majority --ignore-nodata
  run zonal "$data/zones.shp" "$data/values_f32.tif" --field NAME --stats count,mean,median --ignore-nodata
fi
has rasterize && run rasterize "$data/zones.shp" --cell 10 --overlap --field ZONE_ID --out "$data/zones_burnt.tif"
has table && run table "$data/zones.dbf"
if has copy; then
  rm -f "$data/copy_u8.tif"
  run copy "$data/values_f32.tif" "$data/copy_u8.tif" --type u8 --stats
fi
if has calc; then
  rm -f "$data/sum.tif"
  run calc "$data/sum.tif" = "$data/values_f32.tif" + "$data/values2_f32.tif"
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
echo
echo "demo done"
