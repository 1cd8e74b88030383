// The device link as a whole: limits, key list, session key, frame reader,
// health tests, the per-device machine, the device table and the event loop.
// Each has a header of its own; this one takes them all.
#ifndef VORNAK_DEVICE_H
#define VORNAK_DEVICE_H

#include "device/device_machine.h"
#include "device/device_table.h"
#include "device/event_loop.h"
#include "device/frame_reader.h"
#include "device/health.h"
#include "device/key_list.h"
#include "device/limits.h"
#include "device/session_key.h"

#endif
