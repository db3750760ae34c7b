// Everything of the Tolvek framework stand-in in one include.
#pragma once

#include "platform/tolvek/string.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string_array.h"
#include "platform/tolvek/variant.h"
#include "platform/tolvek/path.h"
#include "platform/tolvek/delimited_list.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/sync.h"
#include "platform/tolvek/stream_io.h"
#include "platform/tolvek/string816.h"
#include "platform/tolvek/persist.h"
#include "platform/tolvek/conversion_log.h"
#include "platform/tolvek/resources.h"
#include "platform/tolvek/system.h"
