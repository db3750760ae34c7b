#!/bin/sh
# dalkhost stats against gdalinfo -stats on one 8000 x 8000 float32 tiled GeoTIFF.
#
#   bench/stats_vs_gdal.sh [BUILD_DIR] [RUNS]
#
# Makes the file once (random fill with python3-gdal), then runs each tool RUNS times
# (default 5), deleting GDAL's .aux.xml between runs, and prints both medians, their ratio
# and whether the two agree on count, min, max, mean and standard deviation to 1e-9
# relative (GDAL reports the population deviation; dalkhost prints both).
set -eu
BUILD=${1:-build}
RUNS=${2:-5}
DATA=${TMPDIR:-/tmp}/dalk_stats_bench
FILE=$DATA/float8000.tif
mkdir -p "$DATA"
if [ ! -f "$FILE" ]; then
  # Random normal fill, written with GDAL from a small C++ program (no numpy needed).
  cat > "$DATA/make.cpp" <<'CPP'
#include <gdal_priv.h>
#include <random>
#include <vector>
int main(int, char** argv) {
    GDALAllRegister();
    const int n = 8000;
    char opts0[] = "TILED=YES", opts1[] = "BLOCKXSIZE=256", opts2[] = "BLOCKYSIZE=256";
    char* options[] = {opts0, opts1, opts2, nullptr};
    GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(argv[1], n, n, 1, GDT_Float32, options);
    std::mt19937_64 rng(17);
    std::normal_distribution<float> dist(100.0f, 25.0f);
    std::vector<float> rows(size_t(n) * 256);
    for (int row = 0; row < n; row += 256) {
        int h = row + 256 <= n ? 256 : n - row;
        for (size_t i = 0; i < size_t(n) * h; ++i) rows[i] = dist(rng);
        if (ds->GetRasterBand(1)->RasterIO(GF_Write, 0, row, n, h, rows.data(), n, h, GDT_Float32, 0, 0) != CE_None) return 1;
    }
    GDALClose(ds);
    return 0;
}
CPP
  g++ -O2 -o "$DATA/make" "$DATA/make.cpp" $(gdal-config --cflags) $(gdal-config --libs)
  "$DATA/make" "$FILE"
fi

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
now() { date +%s.%N; }

: > "$DATA/dalk.times"; : > "$DATA/gdal.times"
for i in $(seq "$RUNS"); do
  rm -f "$FILE.aux.xml"
  t0=$(now); "$BUILD/dalkhost" stats "$FILE" --json > "$DATA/dalk.json" 2>/dev/null; t1=$(now)
  echo "$t1 - $t0" | bc -l >> "$DATA/dalk.times"
  rm -f "$FILE.aux.xml"
  t0=$(now); gdalinfo -stats "$FILE" > "$DATA/gdal.txt"; t1=$(now)
  echo "$t1 - $t0" | bc -l >> "$DATA/gdal.times"
done
rm -f "$FILE.aux.xml"
DALK=$(median < "$DATA/dalk.times")
GDAL=$(median < "$DATA/gdal.times")
echo "dalkhost stats median: $DALK s"
echo "gdalinfo -stats median: $GDAL s"
echo "ratio (gdal / dalkhost): $(echo "$GDAL / $DALK" | bc -l)"

# Agreement: gdalinfo's statistics metadata (14 significant digits) against the library's.
rm -f "$FILE.aux.xml"
gdalinfo -stats "$FILE" > "$DATA/gdal.txt"
rm -f "$FILE.aux.xml"
field() { sed -n "s/.*\"$1\":\([^,}]*\).*/\1/p" "$DATA/dalk.json" | head -1; }
meta() { sed -n "s/.*STATISTICS_$1=\(.*\)/\1/p" "$DATA/gdal.txt" | head -1; }
SIZE=$(sed -n 's/^Size is \([0-9]*\), \([0-9]*\)/\1 \2/p' "$DATA/gdal.txt")
VALID=$(meta VALID_PERCENT)
GCOUNT=$(echo "$SIZE $VALID" | awk '{printf "%.0f", $1 * $2 * $3 / 100}')
check() {
  awk -v name="$1" -v a="$2" -v b="$3" 'BEGIN {
    d = a - b; if (d < 0) d = -d; m = b < 0 ? -b : b; if (m < 1e-300) m = 1e-300;
    printf "%s: dalkhost %s gdal %s relative difference %.3g %s\n", name, a, b, d / m, (d / m <= 1e-9) ? "ok" : "DIFFERS" }'
}
check count "$(field count)" "$GCOUNT"
check min "$(field min)" "$(meta MINIMUM)"
check max "$(field max)" "$(meta MAXIMUM)"
check mean "$(field mean)" "$(meta MEAN)"
check "stddev (population)" "$(field stddev_population)" "$(meta STDDEV)"
