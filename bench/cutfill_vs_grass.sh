#!/bin/sh
# Cut and fill against the GRASS pipeline on the same two DEMs: dalkhost band cutfill against
# r.mapcalc (difference, then sign classes 1/0/2), r.clump (edge neighbours) and r.univar -t of
# the difference per clump. The two results are compared as partitions: every region of ours
# maps to exactly one clump and back, COUNT equal, AREA and VOLUME within 1e-9 relative. The
# tools run interleaved, RUNS rounds of one run each; the median wall time and peak memory of
# each are printed with the ratio GRASS / dalkhost. Skips when GRASS is not installed.
#
#   [SURFACES=site|noisy] bench/cutfill_vs_grass.sh [DALKHOST] [RUNS] [SIZE]
#
# site (the default): a smooth terrain and the same terrain after earthworks (a few hundred
# pits and mounds), so most cells keep their height and the regions are few. noisy: two
# surveys with independent noise of half a unit, so the sign changes from cell to cell and the
# regions number hundreds of thousands (the tables then dominate).
set -eu

HOST=${1:-$(dirname "$0")/../build/dalkhost}
RUNS=${2:-5}
SIZE=${3:-4000}
PY=/usr/bin/python3
command -v grass > /dev/null 2>&1 || { echo "GRASS is not installed: skipped"; exit 0; }
WORK=$(mktemp -d)
. "$(dirname "$0")/measure.sh"
trap 'rm -rf "$WORK"' EXIT

# Two smooth surfaces of quarter units (exact in float32, so both sides see the same signs),
# a few NoData holes in the first.
$PY - "$WORK" "$SIZE" "${SURFACES:-site}" <<'EOF'
import sys
import numpy as np
from osgeo import gdal
from osgeo import osr
work, n = sys.argv[1], int(sys.argv[2])
ref = osr.SpatialReference()
ref.ImportFromEPSG(32633)
srs = ref.ExportToWkt()
y, x = np.mgrid[0:n, 0:n].astype(np.float64) / n
def write(name, a):
    d = gdal.GetDriverByName("GTiff").Create(f"{work}/{name}", n, n, 1, gdal.GDT_Float32, ["TILED=YES"])
    d.SetGeoTransform((500000.0, 2.0, 0.0, 4200000.0, 0.0, -2.0))
    d.SetProjection(srs)
    b = d.GetRasterBand(1)
    b.SetNoDataValue(-9999)
    b.WriteArray(a.astype(np.float32))
    d = None
rng = np.random.default_rng(30)
terrain = 200 + 40 * np.sin(7 * x) * np.cos(5 * y)
if sys.argv[3] == "noisy":
    before = terrain + rng.normal(0, 0.5, (n, n))
    after = 200 + 40 * np.sin(7 * x + 0.2) * np.cos(5 * y - 0.1) + rng.normal(0, 0.5, (n, n))
else:
    before = terrain.copy()
    after = terrain.copy()
    for cx, cy, r, h in zip(rng.uniform(0, 1, 300), rng.uniform(0, 1, 300), rng.uniform(0.005, 0.03, 300),
                            rng.uniform(-6, 6, 300)):
        after += h * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (r * r))
before = np.round(before * 4) / 4
after = np.round(after * 4) / 4
before[(np.arange(n)[:, None] % 997 == 5) & (np.arange(n)[None, :] % 13 < 4)] = -9999
write("before.tif", before)
write("after.tif", after)
EOF

# The pipeline is timed inside GRASS's session, so that its start-up is not counted.
cat > "$WORK/pipeline.sh" <<EOF
g.region raster=before
r.mapcalc --quiet --overwrite expression="d = before - after"
r.mapcalc --quiet --overwrite expression="s = if(d < 0, 1, if(d > 0, 2, 0))"
r.clump --quiet --overwrite input=s output=c
r.univar -t --quiet map=d zones=c separator=comma > "$WORK/grass_univar.csv"
EOF
cat > "$WORK/grass.sh" <<EOF
r.external -o input="$WORK/before.tif" output=before --quiet
r.external -o input="$WORK/after.tif" output=after --quiet
/usr/bin/time -f "%e %M" -o "$WORK/grass_one" sh "$WORK/pipeline.sh"
if [ "\${EXPORT:-0}" = 1 ]; then r.out.gdal --quiet -c input=c output="$WORK/grass_clumps.tif" type=Int32; fi
EOF

# one TOOL OUTFILE COMMAND...: one run (stdout to OUTFILE), appended to $WORK/TOOL.times and .mem.
one() {
    tool=$1; out=$2; shift 2
    /usr/bin/time -f "%e %M" -o "$WORK/one" "$@" > "$out" 2> "$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
    cut -d' ' -f1 "$WORK/one" >> "$WORK/$tool.times"; cut -d' ' -f2 "$WORK/one" >> "$WORK/$tool.mem"
}

i=0
while [ $i -lt "$RUNS" ]; do
    rm -f "$WORK"/out.tif*
    one dalkhost "$WORK/ours.csv" "$HOST" band cutfill "$WORK/before.tif" "$WORK/after.tif" -o "$WORK/out.tif"
    grass --tmp-location "$WORK/before.tif" --exec sh "$WORK/grass.sh" > /dev/null 2>&1
    cut -d' ' -f1 "$WORK/grass_one" >> "$WORK/grass.times"; cut -d' ' -f2 "$WORK/grass_one" >> "$WORK/grass.mem"
    i=$((i + 1))
done

# The partition check, on the last run of each.
EXPORT=1 grass --tmp-location "$WORK/before.tif" --exec sh "$WORK/grass.sh" > /dev/null 2>&1
$PY - "$WORK" <<'EOF'
import csv, sys
import numpy as np
from osgeo import gdal
work = sys.argv[1]
# The datasets are kept while their bands are read.
ods = gdal.Open(f"{work}/out.tif")
tds = gdal.Open(f"{work}/grass_clumps.tif")
ours, theirs = ods.ReadAsArray().ravel(), tds.ReadAsArray().ravel()
od, td = ods.GetRasterBand(1).GetNoDataValue(), tds.GetRasterBand(1).GetNoDataValue()
om, tm = ours != od, theirs != td
assert (om == tm).all(), "NoData cells differ"
o, t = ours[om].astype(np.int64), theirs[tm].astype(np.int64)
pairs = np.unique(np.stack([o, t]), axis=1)
assert len(np.unique(pairs[0])) == pairs.shape[1] and len(np.unique(pairs[1])) == pairs.shape[1], "not one to one"
mapping = dict(zip(pairs[0].tolist(), pairs[1].tolist()))
g = {}
with open(f"{work}/grass_univar.csv") as f:
    for row in csv.DictReader(f):
        g[int(row["zone"])] = (int(row["non_null_cells"]), float(row["sum"]))
cell = 4.0
rows = 0
with open(f"{work}/ours.csv") as f:
    for row in csv.DictReader(f):
        value, count = int(float(row["VALUE"])), int(float(row["COUNT"]))
        gc, gs = g[mapping[value]]
        assert count == gc, (value, count, gc)
        for name, mine, ref in (("AREA", float(row["AREA"]), gc * cell), ("VOLUME", float(row["VOLUME"]), gs * cell)):
            assert abs(mine - ref) <= 1e-9 * max(1.0, abs(ref)), (name, value, mine, ref)
        rows += 1
assert rows == len(mapping) == len(g), (rows, len(mapping), len(g))
print(f"same partition: {rows} regions, COUNT exact, AREA and VOLUME within 1e-9")
EOF

d=$(median_of "$WORK/dalkhost.times"); g=$(median_of "$WORK/grass.times")
echo "dalkhost $d s $(sort -g "$WORK/dalkhost.mem" | tail -1) KiB"
echo "grass    $g s $(sort -g "$WORK/grass.mem" | tail -1) KiB"
echo "ratio grass/dalkhost $(echo "$g $d" | awk '{printf "%.2f", $1 / $2}')"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
