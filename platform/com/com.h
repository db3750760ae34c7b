// Everything of the COM/OLE stand-in in one include.
#pragma once

#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/com/utf16.h"
#include "platform/com/memory.h"
#include "platform/com/guid_text.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/com/safearray.h"
#include "platform/com/errorinfo.h"
#include "platform/com/stream.h"
#include "platform/com/persist.h"
#include "platform/com/class_registry.h"
#include "platform/com/apartment.h"
#include "platform/com/progid.h"
