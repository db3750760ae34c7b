// Statistics of a band and of a band of a collection, and the value attribute table of a
// grid opened from its file (not from what the band cached when it was opened, so a VAT
// built since is found).
#pragma once

#include "platform/com/com.h"
#include "platform/host/raster.h"
#include "platform/host/statistics.h"
#include "platform/host/table/table.h"

#include <string>

// The band's statistics; computed and stored with the dataset when it has none. The read's
// failure is the result; E_FAIL when there are still none.
HRESULT GEOUTIL_GetBandStatistics(IRasterBand* band, IRasterStatistics** statistics);
// The same for band `index` of a collection (E_INVALIDARG out of range).
HRESULT GEOUTIL_GetRasterStatistics(IRasterBandCollection* bands, LONG index, IRasterStatistics** statistics);
// The VAT "<dataset path>.vat.dbf" of the band's dataset, open for update; S_FALSE and null
// when the grid has none.
HRESULT GRID_OpenGridVATByInfo(IRasterBand* band, ITable** table);
// The INFO-directory mutex name of the folder of the band's dataset (its VAT's folder).
HRESULT GEOUTIL_GetInfoTableDirForMutex(IRasterBand* band, std::wstring& name);
// The band's name for messages (empty when it has none).
std::wstring GEOUTIL_GetBandName(IRasterBand* band);
