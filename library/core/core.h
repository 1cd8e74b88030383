// The core: one device's protocol and the table of a connection's devices,
// with what they use (limits, key list, session key, frame reader, health
// tests) and the conditioner. No OS, no clock, no global: events in, actions
// and records out. Each part has a header of its own; this one takes them all.
#ifndef VORNAK_CORE_H
#define VORNAK_CORE_H

#include "core/conditioner.h"
#include "core/device_machine.h"
#include "core/device_stats.h"
#include "core/device_table.h"
#include "core/frame_reader.h"
#include "core/health.h"
#include "core/key_list.h"
#include "core/limits.h"
#include "core/log_records.h"
#include "core/session_key.h"
#include "core/settings.h"

#endif
