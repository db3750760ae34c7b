#!/usr/bin/python3
"""Checks `dalkhost zonal` against numpy on the benchmark rasters, zone by zone.

    bench/zonal_check.py DATA DALKHOST

For each zone raster of DATA (bench/make_data.py), runs dalkhost zonal with count, mean, min,
max, std and median (NoData ignored) and compares every row with a reference computed here
from the sorted values of each zone: count, min, max and median exactly (the median by the
library's nearest rank, (n - 1) / 2 + 1 rounded half up), mean and std (population) to 1e-12
relative. Exit status 1 on any difference."""
import csv
import io
import subprocess
import sys

import numpy as np
from osgeo import gdal

data, host = sys.argv[1], sys.argv[2]
values_path = f"{data}/values_f32.tif"
dataset = gdal.Open(values_path)  # the band lives only as long as its dataset
band = dataset.GetRasterBand(1)
values = band.ReadAsArray().ravel().astype(np.float64)
nodata = band.GetNoDataValue()
keep = ~np.isnan(values) if nodata is None else (values != nodata) & ~np.isnan(values)

failed = False
for name in ("zones_rect_100", "zones_rect_1000", "zones_rect_10000", "zones_voronoi_1000"):
    zones = gdal.Open(f"{data}/{name}.tif").ReadAsArray().ravel()[keep]
    v = values[keep]
    order = np.lexsort((v, zones))
    z_sorted, v_sorted = zones[order], v[order]
    ids, starts, counts = np.unique(z_sorted, return_index=True, return_counts=True)
    sums = np.add.reduceat(v_sorted, starts)
    means = sums / counts
    spread = np.add.reduceat((v_sorted - np.repeat(means, counts)) ** 2, starts)
    stds = np.sqrt(spread / counts)
    rank = np.ceil((counts - 1) * 0.5 + 1 - 0.5).astype(np.int64) - 1
    reference = {
        int(i): (int(n), v_sorted[s], v_sorted[s + n - 1], m, d, v_sorted[s + k])
        for i, s, n, m, d, k in zip(ids, starts, counts, means, stds, rank)
    }

    run = subprocess.run([host, "zonal", f"{data}/{name}.tif", values_path, "--stats", "count,mean,min,max,std,median",
                          "--ignore-nodata"], check=True, capture_output=True, text=True)
    rows = list(csv.DictReader(io.StringIO(run.stdout)))
    bad, worst = 0, 0.0
    for row in rows:
        n, lo, hi, mean, std, median = reference.pop(int(row["VALUE"]))
        exact = int(row["COUNT"]) == n and float(row["MIN"]) == lo and float(row["MAX"]) == hi and \
            float(row["MEDIAN"]) == median
        error = max(abs(float(row["MEAN"]) - mean) / abs(mean), abs(float(row["STD"]) - std) / std)
        worst = max(worst, error)
        if not exact or error > 1e-12:
            bad += 1
            if bad <= 3:
                print(f"  zone {row['VALUE']}: got {dict(row)}, want {(n, lo, hi, mean, std, median)}")
    missing = len(reference)
    print(f"{name}: {len(rows)} zones, {bad} differ, {missing} missing, mean/std relative error at most {worst:.2e}")
    failed = failed or bad > 0 or missing > 0
sys.exit(1 if failed else 0)
