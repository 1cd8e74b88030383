// Where the core's outputs leave the library: the log records are written
// to the log stream and callback, each stamped with the clock the writer is
// given; the checked blocks go through the dump and the conditioner to the
// pool, and the conditioner's counters to the pool's status record. The
// event loop hands link_blocks() to its table.
#ifndef VORNAK_LINK_OUTPUTS_H
#define VORNAK_LINK_OUTPUTS_H

#include "core/conditioner.h"
#include "core/log_records.h"
#include "core/outputs.h"
#include "platform/platform.h"

// The wall clock of the log's time stamps.
using LogClock = platform::UtcTime (*)();

// Writes out every record of `records` (oldest first) and empties it; each
// is stamped with `clock`'s time as it is written. While no log is set they
// are dropped, and the ring is told that frames are not wanted.
void write_log_records(LogRecords& records, LogClock clock = platform::utc_now);

// The checked blocks of the local link: each dumped (when the host asked
// for the dump), then conditioned on its way to the pool.
BlockSink& link_blocks();

// ---- The library's conditioner ---------------------------------------------
// Its outputs are the pool (pool_push), status::g_pool_counters and the log.
// Allocated by the first conditioner_start (a local connect: client mode
// never calls it); until then the others do nothing.

void conditioner_start(ConditionMode mode, int mix_min = kDefaultMixMin);
void conditioner_stop();
void conditioner_forget();
// A block of slot `index` (its port name taken from the slot's status record).
void conditioner_take(int index, const unsigned char* block32);
void conditioner_leave(int index, const char* reason);

#endif
