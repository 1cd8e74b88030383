// The device link as a whole: limits, key list, session key, frame reader,
// health tests, the per-device machine, the device table and the event loop.
// Each has a header of its own; this one takes them all.
#ifndef VORNAK_DEVICE_H
#define VORNAK_DEVICE_H

#include "core/device_machine.h"
#include "core/device_table.h"
#include "core/frame_reader.h"
#include "core/health.h"
#include "core/key_list.h"
#include "core/limits.h"
#include "core/session_key.h"
#include "host/event_loop.h"

#endif
