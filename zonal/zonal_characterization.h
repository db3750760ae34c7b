// Zonal characterization: one table that describes every zone of one zone dataset by
// several statistics of several value datasets. The caller computes one ZonalOpImpl per
// plain entry and one per slice of a multidimensional entry (all over the same zones),
// builds the fields with ZonalOpImpl::s_GenerateZonalCharacterizationTableFields(2), has
// the host create the table, and fills it with ZonalOpImpl::s_WriteZonalCharacterizationTable:
// one row per zone, and one more per zone and slice group. The members are declared with
// the class; this header names the values a row position can take when a field refuses
// a null.
#pragma once

#include "zonal/zonal_op.h"

// The value written instead of a null that a field refuses: the integer 0, as stored tables
// of this kind hold it.
constexpr LONG kCharacterizationNullFallback = 0;
