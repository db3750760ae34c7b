#!/usr/bin/python3
"""Exits 1 when two rasters' cells differ: the same NoData cells, and the same values, or
values within TOLERANCE times the largest magnitude (at least 1) of the first.

  same_cells.py REFERENCE OTHER [TOLERANCE]
"""
import sys

import numpy as np
from osgeo import gdal


def cells(path):
    dataset = gdal.Open(path)   # kept: a band outlives no dataset
    band = dataset.GetRasterBand(1)
    values = band.ReadAsArray()
    nodata = band.GetNoDataValue()
    valid = np.ones(values.shape, bool) if nodata is None else values != values.dtype.type(nodata)
    return values.astype(np.float64), valid


tolerance = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
ref, ref_valid = cells(sys.argv[1])
other, other_valid = cells(sys.argv[2])
same = ref.shape == other.shape and np.array_equal(ref_valid, other_valid)
if same:
    kept, other_kept = ref[ref_valid], other[other_valid]
    if tolerance == 0:
        same = np.array_equal(kept, other_kept)
    else:
        same = np.max(np.abs(kept - other_kept), initial=0) <= tolerance * max(1.0, np.max(np.abs(kept), initial=0))
if not same:
    print("cells differ: %s %s" % (sys.argv[1], sys.argv[2]))
    sys.exit(1)
