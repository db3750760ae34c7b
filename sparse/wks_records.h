// The plain geometry records that the sparse raster keeps and takes (the framework's).
#pragma once

#include "platform/tolvek/wks.h"
