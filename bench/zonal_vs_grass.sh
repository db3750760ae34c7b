#!/bin/sh
# Zonal statistics against its peers on the same files: dalkhost zonal in both NoData modes
# (the default, where a zone with a NoData value cell has no result, and --ignore-nodata),
# GRASS r.univar -t (grass-core; it always leaves NULL cells out) and, with NUMPY=1, a numpy
# script (python3-gdal; 12-50 s a run). Set A is count, mean, min, max, std; set B adds the
# median. Values with NoData cells (values_f32) and without (values2_f32). The tools run
# interleaved, RUNS rounds of one run each, so a change of the machine's load reaches all of
# them; the median wall time and the peak memory are printed, with each peer's ratio peer /
# dalkhost to either mode.
#
#   [ZONES="zones_rect_1000 ..."] [VALUES="values2_f32 ..."] [NUMPY=1] \
#       bench/zonal_vs_grass.sh DATA_DIR [DALKHOST] [RUNS]
#
# DATA_DIR holds the rasters of bench/make_data.py; ZONES names the zone rasters to run
# (by default all four), VALUES the value rasters (by default both).
set -eu

DATA=${1:?usage: zonal_vs_grass.sh DATA_DIR [DALKHOST] [RUNS]}
HOST=${2:-$(dirname "$0")/../build/dalkhost}
RUNS=${3:-5}
PY=/usr/bin/python3
WORK=$(mktemp -d)
. "$(dirname "$0")/measure.sh"
trap 'rm -rf "$WORK"' EXIT

cat > "$WORK/zonal_numpy.py" <<'EOF'
import sys
import numpy as np
from osgeo import gdal
zones_path, values_path, median = sys.argv[1], sys.argv[2], sys.argv[3] == "B"
zds = gdal.Open(zones_path)
z = zds.ReadAsArray().ravel()
vds = gdal.Open(values_path)
vb = vds.GetRasterBand(1)
v = vb.ReadAsArray().ravel().astype(np.float64)
nd = vb.GetNoDataValue()
keep = ~np.isnan(v) if nd is None else (v != nd) & ~np.isnan(v)
z, v = z[keep], v[keep]
ids, inv = np.unique(z, return_inverse=True)
count = np.bincount(inv)
total = np.bincount(inv, weights=v)
mean = total / count
sq = np.bincount(inv, weights=(v - mean[inv]) ** 2)
std = np.sqrt(sq / count)
lo = np.full(len(ids), np.inf); np.minimum.at(lo, inv, v)
hi = np.full(len(ids), -np.inf); np.maximum.at(hi, inv, v)
if median:
    order = np.lexsort((v, inv))
    starts = np.concatenate(([0], np.cumsum(count)[:-1]))
    med = v[order][starts + (np.ceil((count - 1) * 0.5 + 0.5).astype(np.int64) - 1)]
print(len(ids))
EOF

# one TOOL COMMAND...: one run, appended to $WORK/TOOL.times and $WORK/TOOL.mem.
one() {
    tool=$1; shift
    /usr/bin/time -f "%e %M" -o "$WORK/one" "$@" > /dev/null 2> "$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
    cut -d' ' -f1 "$WORK/one" >> "$WORK/$tool.times"; cut -d' ' -f2 "$WORK/one" >> "$WORK/$tool.mem"
}
summary() { if [ -s "$WORK/$1.times" ]; then echo "$1 $(median_of "$WORK/$1.times") $(sort -g "$WORK/$1.mem" | tail -1)"; fi; }

for values in ${VALUES:-values2_f32 values_f32}; do
V="$DATA/$values.tif"
for zones in ${ZONES:-zones_rect_100 zones_rect_1000 zones_rect_10000 zones_voronoi_1000}; do
    Z="$DATA/$zones.tif"
    [ -f "$Z" ] || continue
    for set in A B; do
        stats=count,mean,min,max,std
        extra=""
        if [ $set = B ]; then stats=$stats,median; extra="-e percentile=50"; fi
        cat > "$WORK/grass.sh" <<EOF2
r.external -o input="$Z" output=zones --quiet
r.external -o input="$V" output=values --quiet
g.region raster=values
/usr/bin/time -f "%e %M" -o "$WORK/grass_one" r.univar -t $extra map=values zones=zones > /dev/null
EOF2
        rm -f "$WORK"/*.times "$WORK"/*.mem
        i=0
        while [ $i -lt "$RUNS" ]; do
            one default "$HOST" zonal "$Z" "$V" --stats $stats
            one ignore "$HOST" zonal "$Z" "$V" --stats $stats --ignore-nodata
            if command -v grass > /dev/null; then
                grass --tmp-location "$V" --exec sh "$WORK/grass.sh" > /dev/null 2>&1
                cut -d' ' -f1 "$WORK/grass_one" >> "$WORK/grass.times"; cut -d' ' -f2 "$WORK/grass_one" >> "$WORK/grass.mem"
            fi
            if [ "${NUMPY:-}" = 1 ]; then one numpy $PY "$WORK/zonal_numpy.py" "$Z" "$V" $set; fi
            i=$((i + 1))
        done
        printf '%s %s set %s (load %s)\n' "$values" "$zones" "$set" "$(cut -d' ' -f1-3 /proc/loadavg)"
        echo "$(summary default) $(summary ignore) $(summary grass) $(summary numpy)" | awk '{
            for (i = 1; i <= NF; i += 3) {
                printf "  %-9s %8.3f s  peak %7.0f MiB", $i, $(i+1), $(i+2) / 1024
                if (i > 4) printf "  peer/default %6.2f  peer/ignore %6.2f", $(i+1) / $2, $(i+1) / $5
                printf "\n"
            }
        }'
    done
done
done
