/* vornak status: what each device slot and the pool are doing, for any
 * language. Plain C names (no decoration), safe to call from any thread at any
 * time, before vnak_connect and after vnak_disconnect too; no call allocates or
 * waits for the reader.
 *
 * The caller sets `size` to sizeof its record; a record of another size is
 * refused (result 0). Fields may be added at the end of each struct in later
 * versions, with `size` telling them apart: a record of an earlier version's
 * size is still accepted and filled up to its size (VNAK_POOL_STATUS_SIZE_1
 * for the pool record before the conditioning fields, VNAK_POOL_STATUS_SIZE_2
 * before the mix's devices; VNAK_DEVICE_STATUS_SIZE_1 for the device record
 * before the health failures by test).
 *
 * Device counters start at 0 with each vnak_connect; pool counters count for
 * the life of the process. `bytes_delivered` counts the device's bytes pushed
 * to the pool; `device_bytes_served` counts bytes that draws took from the
 * pool, `fallback_bytes_served` bytes that the OS generator gave.
 *
 * Conditioning (VORNAK_CONDITION): `condition_mode` is the mode of the last
 * vnak_connect; `raw_bytes_per_byte` the device bytes that each pool byte
 * costs now (1 for none, 2 for sha256, 2 per device in the mix, 0 while the
 * mix waits). Since the last vnak_connect: `raw_bytes_consumed` device
 * bytes went into the `pool_bytes_made` bytes pushed to the pool (their ratio
 * is the raw bytes consumed per byte served), and `raw_bytes_dropped` device
 * bytes that passed the health tests were left out (a device far ahead of
 * the others in the mix, bytes waiting when a device left it, or every byte
 * while the mix waits).
 *
 * The mix (VORNAK_CONDITION=mix) has `mix_devices` devices in it and pools
 * only while that is at least `mix_min` (VORNAK_MIX_MIN, default 2): while
 * mix_devices < mix_min it waits, and nothing reaches the pool. Both are 0
 * in the other modes. */
#ifndef VORNAK_STATUS_H
#define VORNAK_STATUS_H

#include "vornak_export.h"

#define VNAK_DEVICE_STARTING    1   /* opening, handshakes, startup test */
#define VNAK_DEVICE_SERVING     2
#define VNAK_DEVICE_RECOVERING  3   /* lost, or being connected again after a fault */
#define VNAK_DEVICE_QUARANTINED 4   /* failed a health test: its bytes are not used */

#define VNAK_CONDITION_NONE   0     /* device plaintext as it is */
#define VNAK_CONDITION_SHA256 1     /* SHA-256 of each device's 64-byte blocks */
#define VNAK_CONDITION_MIX    2     /* SHA-256 of 64 bytes of every device in the mix */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vnak_device_status {
    int size;                 /* set by the caller: sizeof(vnak_device_status) */
    int state;                /* one of VNAK_DEVICE_* */
    char port_name[16];       /* NUL-terminated */
    char serial_text[20];     /* the key list's serial text, NUL-terminated; empty until identified */
    /* Counters since vnak_connect. frames_rejected counts 64-byte windows
     * that failed the frame check: a window that stray bytes misaligned
     * counts once, though the frame after them is read whole. */
    long long frames_accepted, frames_rejected, frames_missing, bytes_delivered;
    long long session_rekeys, resyncs, recoveries, health_failures;
    long long ms_since_last_frame;  /* -1 before the first frame */
    /* health_failures by the test that failed (not in records of
     * VNAK_DEVICE_STATUS_SIZE_1 bytes); they add up to health_failures. */
    long long health_failures_repetition_count, health_failures_adaptive_proportion;
    long long health_failures_repeated_block, health_failures_replay;
    long long health_failures_byte_distribution, health_failures_bit_balance;
} vnak_device_status;

typedef struct vnak_pool_status {
    int size;                 /* set by the caller: sizeof(vnak_pool_status) */
    int bytes_available;
    long long device_bytes_served, fallback_bytes_served;
    /* fallback_requests: requests that the OS generator served (device_only
     * 0, too few device bytes). device_only_refusals: device-only requests
     * refused at once for want of device bytes: a draw (vnak_get_bytes and
     * the draws built on it) finding too few, or vornak_read with a
     * timeout of 0 finding none. A vornak_read whose wait ran out without
     * bytes is not counted: its caller chose how long to wait and may ask
     * again. Through vornakd, the daemon's counts. */
    long long fallback_requests, device_only_refusals;
    /* Conditioning (not in records of VNAK_POOL_STATUS_SIZE_1 bytes). */
    int condition_mode;       /* one of VNAK_CONDITION_* */
    int raw_bytes_per_byte;
    long long raw_bytes_consumed, pool_bytes_made, raw_bytes_dropped;
    /* The mix's devices (not in records of VNAK_POOL_STATUS_SIZE_2 bytes or fewer). */
    int mix_devices;          /* devices in the mix now */
    int mix_min;              /* the devices it needs before it pools */
} vnak_pool_status;

/* Size of the pool record before the conditioning fields. */
#define VNAK_POOL_STATUS_SIZE_1 (2 * (int)sizeof(int) + 4 * (int)sizeof(long long))
/* Size of the pool record before the mix's devices. */
#define VNAK_POOL_STATUS_SIZE_2 (4 * (int)sizeof(int) + 7 * (int)sizeof(long long))

/* Size of the device record before the health failures by test (the texts
 * padded to 40 bytes before the first counter). */
#define VNAK_DEVICE_STATUS_SIZE_1 (2 * (int)sizeof(int) + 40 + 9 * (int)sizeof(long long)) /* 120 */

/* Slots in use: starting, serving, recovering, quarantined. */
VORNAK_EXPORT int vnak_get_device_count(void);
/* 1, or 0: no such device or bad size. `index` runs over the slots in use, in
 * slot order: 0 .. vnak_get_device_count() - 1. */
VORNAK_EXPORT int vnak_get_device_status(int index, vnak_device_status* status);
/* 1, or 0: bad size. */
VORNAK_EXPORT int vnak_get_pool_status(vnak_pool_status* status);

#ifdef __cplusplus
}
#endif

#endif
