#!/usr/bin/python3
"""Makes the benchmark rasters (tiled GeoTIFFs, 256x256 tiles) in a folder.

  make_data.py DIR [--size N]

values_f32.tif   N x N float32, uniform random in [0, 1000), NoData -9999 on ~1 % of cells
values2_f32.tif  a second float32 raster of the same grid
zones_rect_{100,1000,10000}.tif  Int32 rectangle zones (10x10, 40x25, 100x100)
zones_voronoi_1000.tif           Int32 Voronoi zones around 1000 random seeds
sparse_95.tif    float32 with 95 % NoData
Files that exist are kept, so repeated runs reuse them.
"""
import argparse
import os

import numpy as np
from osgeo import gdal

gdal.UseExceptions()
OPTS = ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=NONE", "BIGTIFF=IF_SAFER"]


def write(path, array, gdal_type, nodata=None):
    if os.path.exists(path):
        return
    rows, cols = array.shape
    drv = gdal.GetDriverByName("GTiff")
    ds = drv.Create(path + ".tmp", cols, rows, 1, gdal_type, OPTS)
    ds.SetGeoTransform((500000.0, 10.0, 0.0, 4000000.0 + rows * 10.0, 0.0, -10.0))
    ds.SetProjection(_utm())
    band = ds.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.WriteArray(array)
    ds = None
    os.rename(path + ".tmp", path)


def _utm():
    from osgeo import osr
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    return srs.ExportToWkt()


def rect_zones(n, nx, ny):
    rows = (np.arange(n) * ny // n).astype(np.int32)
    cols = (np.arange(n) * nx // n).astype(np.int32)
    return (rows[:, None] * nx + cols[None, :] + 1).astype(np.int32)


def voronoi_zones(n, rng, gx=40, gy=25):
    # One jittered seed per cell of a gx x gy grid; the nearest seed of a pixel is among
    # the seeds of its grid cell and the eight around it, so each strip checks 9 seeds.
    sx, sy = n / gx, n / gy
    seeds = np.stack([(np.arange(gy)[:, None] + rng.uniform(0.1, 0.9, (gy, gx))) * sy,
                      (np.arange(gx)[None, :] + rng.uniform(0.1, 0.9, (gy, gx))) * sx], axis=-1)
    out = np.empty((n, n), dtype=np.int32)
    cols = np.arange(n) + 0.5
    ci = np.minimum((cols / sx).astype(np.int64), gx - 1)
    for r0 in range(0, n, 256):
        rr = np.arange(r0, min(n, r0 + 256)) + 0.5
        ri = np.minimum((rr / sy).astype(np.int64), gy - 1)
        best = np.full((rr.size, n), np.inf)
        idx = np.zeros((rr.size, n), dtype=np.int32)
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                gyi = np.clip(ri + dy, 0, gy - 1)[:, None]
                gxi = np.clip(ci + dx, 0, gx - 1)[None, :]
                py = seeds[gyi, gxi, 0]
                px = seeds[gyi, gxi, 1]
                d = (rr[:, None] - py) ** 2 + (cols[None, :] - px) ** 2
                closer = d < best
                best[closer] = d[closer]
                idx[closer] = np.broadcast_to(gyi * gx + gxi + 1, d.shape)[closer]
        out[r0:r0 + rr.size] = idx
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--size", type=int, default=8000)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    n = a.size
    rng = np.random.default_rng(12345)
    p = lambda name: os.path.join(a.dir, name)
    if not os.path.exists(p("values_f32.tif")):
        v = rng.uniform(0, 1000, size=(n, n)).astype(np.float32)
        v[rng.random((n, n)) < 0.01] = -9999
        write(p("values_f32.tif"), v, gdal.GDT_Float32, -9999)
        del v
    if not os.path.exists(p("values2_f32.tif")):
        write(p("values2_f32.tif"), rng.uniform(-50, 50, size=(n, n)).astype(np.float32), gdal.GDT_Float32)
    for zones, (nx, ny) in {100: (10, 10), 1000: (40, 25), 10000: (100, 100)}.items():
        if not os.path.exists(p(f"zones_rect_{zones}.tif")):
            write(p(f"zones_rect_{zones}.tif"), rect_zones(n, nx, ny), gdal.GDT_Int32)
    if not os.path.exists(p("zones_voronoi_1000.tif")):
        write(p("zones_voronoi_1000.tif"), voronoi_zones(n, rng), gdal.GDT_Int32)
    if not os.path.exists(p("sparse_95.tif")):
        s = rng.uniform(0, 100, size=(n, n)).astype(np.float32)
        s[rng.random((n, n)) < 0.95] = -9999
        write(p("sparse_95.tif"), s, gdal.GDT_Float32, -9999)


if __name__ == "__main__":
    main()
