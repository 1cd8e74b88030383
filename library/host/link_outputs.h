// Where the core's outputs leave the library: the log records go to the log
// stream and callback (stamped there with the wall clock), the checked
// blocks through the dump and the conditioner to the pool. The event loop
// hands these to its table.
#ifndef VORNAK_LINK_OUTPUTS_H
#define VORNAK_LINK_OUTPUTS_H

#include "core/outputs.h"

// The library's log: each record written by log_message.
LogSink& library_log();
// The checked blocks of the local link: each dumped (when the host asked
// for the dump), then conditioned on its way to the pool.
BlockSink& link_blocks();

#endif
