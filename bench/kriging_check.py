#!/usr/bin/python3
"""Ordinary kriging (spherical, 12 nearest, given parameters) of the benchmark's points
built and solved cell by cell with numpy, against the grid krigeCC wrote: the largest
difference over the first rows and the time per cell.
Usage: kriging_check.py DIR [ROWS]   (DIR holds pts.shp and out.tif of kriging_bench)"""
import sys, time
import numpy as np
from osgeo import gdal, ogr

gdal.UseExceptions()
folder, rows = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 250
a, c, c0, n = 150.0, 400.0, 5.0, 12

def gamma(h):
    r = np.minimum(h / a, 1.0)
    return np.where(h > 0, c0 + c * (1.5 * r - 0.5 * r ** 3), 0.0)

source = ogr.Open(folder + "/pts.shp")  # the layer lives only while its source does
layer = source.GetLayer(0)
pts = np.array([(f.GetGeometryRef().GetX(), f.GetGeometryRef().GetY(), f.GetField("Z")) for f in layer])
ds = gdal.Open(folder + "/out.tif")
gt = ds.GetGeoTransform()
ours = ds.GetRasterBand(1).ReadAsArray(0, 0, ds.RasterXSize, rows).astype(np.float64)
worst = 0.0
start = time.perf_counter()
for row in range(rows):
    y = gt[3] + (row + 0.5) * gt[5]
    for col in range(ds.RasterXSize):
        x = gt[0] + (col + 0.5) * gt[1]
        d = np.hypot(pts[:, 0] - x, pts[:, 1] - y)
        near = np.argpartition(d, n)[:n]
        p = pts[near]
        m = np.ones((n + 1, n + 1))
        m[:n, :n] = gamma(np.hypot(p[:, None, 0] - p[None, :, 0], p[:, None, 1] - p[None, :, 1]))
        m[n, n] = 0.0
        b = np.append(gamma(d[near]), 1.0)
        w = np.linalg.solve(m, b)
        worst = max(worst, abs(float(w[:n] @ p[:, 2]) - ours[row, col]))
elapsed = time.perf_counter() - start
print(f"cells {rows * ds.RasterXSize}  largest difference {worst:.3g}  numpy {elapsed / (rows * ds.RasterXSize) * 1e6:.1f} us/cell")
