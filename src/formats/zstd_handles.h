// The zstd library's handles, each freed by its own function (support/unique_handle.h).
#pragma once

#define ZSTD_STATIC_LINKING_ONLY  // the stable output buffer; both builds link libzstd statically
#include <zstd.h>
#include <zstd_errors.h>

#include "support/unique_handle.h"

KORVANE_REGISTER_DELETER(ZSTD_DCtx, ZSTD_freeDCtx)
KORVANE_REGISTER_DELETER(ZSTD_CCtx, ZSTD_freeCCtx)
