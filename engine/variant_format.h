// VariantChangeTypeFormatted: VARIANT conversion as OLE Automation does it, except that a
// date becomes text in the user's regional date and time format and a date outside the
// OLE range becomes "<?>". The symbol table and the legacy callbacks use it for every
// VARIANT they turn into text, numbers or booleans, so field values reach the legacy engine
// in one form.
#pragma once

#include "platform/com/variant.h"

// flags is accepted and not used; destination and source may be the same VARIANT.
HRESULT VariantChangeTypeFormatted(VARIANT* destination, VARIANT* source, USHORT flags, VARTYPE type);
