#!/usr/bin/python3
"""Writes DIR/zones.shp: three polygons over the demo rasters' grid, two of them overlapping,
with an integer field ZONE_ID and a text field NAME."""
import os
import sys

from osgeo import ogr, osr

ogr.UseExceptions()
folder = sys.argv[1]
path = os.path.join(folder, "zones.shp")
if os.path.exists(path):
    sys.exit(0)
srs = osr.SpatialReference()
srs.ImportFromEPSG(32633)
# The vector driver that writes .shp files, found by the extension it serves.
driver = next(d for d in (ogr.GetDriver(i) for i in range(ogr.GetDriverCount()))
              if "shp" in (d.GetMetadataItem("DMD_EXTENSIONS") or "").split() and d.GetMetadataItem("DCAP_CREATE"))
ds = driver.CreateDataSource(path)
layer = ds.CreateLayer("zones", srs, ogr.wkbPolygon)
layer.CreateField(ogr.FieldDefn("ZONE_ID", ogr.OFTInteger))
name = ogr.FieldDefn("NAME", ogr.OFTString)
name.SetWidth(16)
layer.CreateField(name)
# The demo rasters start at (500000, 4000000) with 10 m cells, 1000 x 1000 cells.
x0, y0 = 500000.0, 4000000.0
boxes = [(11, "west", 100, 100, 4000, 6000), (22, "east", 3000, 2000, 8000, 9000), (33, "south", 6000, 200, 9800, 1800)]
for zone_id, label, xa, ya, xb, yb in boxes:
    ring = ogr.Geometry(ogr.wkbLinearRing)
    for x, y in [(xa, ya), (xb, ya), (xb, yb), (xa, yb), (xa, ya)]:
        ring.AddPoint_2D(x0 + x, y0 + y)
    poly = ogr.Geometry(ogr.wkbPolygon)
    poly.AddGeometry(ring)
    feature = ogr.Feature(layer.GetLayerDefn())
    feature.SetField("ZONE_ID", zone_id)
    feature.SetField("NAME", label)
    feature.SetGeometry(poly)
    layer.CreateFeature(feature)
ds = None
