// The UMFPACK rows' entries and their twins (ffi/entry_shard.h).
#define CORVANE_SHARD_kChol(...)
#define CORVANE_SHARD_kKlu(...)
#define CORVANE_SHARD_kUmf(...) __VA_ARGS__
#define CORVANE_SHARD_kMumps(...)
#include "ffi/entry_shard.h"
