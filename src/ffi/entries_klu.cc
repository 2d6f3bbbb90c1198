// The KLU rows' entries and their twins, and the few distributed rows' entries
// (ffi/entry_shard.h).
#define CORVANE_SHARD_kChol(...)
#define CORVANE_SHARD_kKlu(...) __VA_ARGS__
#define CORVANE_SHARD_kUmf(...)
#define CORVANE_SHARD_kMumps(...) __VA_ARGS__
#include "ffi/entry_shard.h"
