// Where the exports' bytes and status come from: the local device link (the
// pool in this process, filled by the loop thread) or a daemon (vornakd,
// every request an exchange on its connection). vnak_connect chooses one;
// until then, and after vnak_disconnect, it is the local link. The exports
// call the chosen source and never ask which one it is.
#ifndef VORNAK_BYTE_SOURCE_H
#define VORNAK_BYTE_SOURCE_H

#include "vornak_status.h"

class ByteSource {
public:
    // Device bytes only: all `length` of them, or none (false; `out` is then
    // as it was, or wiped). `device_only` says what the caller will do when
    // none come (fail, or let the OS generator serve), for the counters.
    virtual bool take(unsigned char* out, int length, int device_only) = 0;
    // The waiting read: device bytes, what is there now up to `length`,
    // waiting up to `wait_ms` (0: not at all) for the first of them. Returns
    // the bytes taken (1 .. length), 0 when none came in time. Woken by the
    // bytes' arrival, never by a timer.
    virtual int read(unsigned char* out, int length, int wait_ms) = 0;
    // A read without a wait that found no bytes, for the pool's counters
    // (the daemon counts its own).
    virtual void count_refusal() = 0;
    virtual int bytes_available() = 0;
    virtual int device_count() = 0;
    // `out->size` is checked by the caller.
    virtual int device_status(int index, vnak_device_status* out) = 0;
    virtual int pool_status(vnak_pool_status* out) = 0;

protected:
    ~ByteSource() = default;
};

// The source chosen at the last connect (the local link until then).
ByteSource& byte_source();
// Chosen by vnak_connect (through the daemon client) and vnak_disconnect.
void choose_byte_source(ByteSource& source);
ByteSource& local_source();

// The OS generator serving a whole request that the source did not: `out`
// filled and `length` returned, or `out` cleared and 0 when the generator
// fails (never a part-filled request that could pass for random bytes).
int os_fallback(unsigned char* out, int length);

// The exports' draw (vnak_get_bytes): the whole request from the source,
// or with `device_only` 0 from the OS generator when the source holds too
// few. Arguments already checked.
int draw(unsigned char* out, int length, int device_only, int* from_device);

// The exports' waiting read (vornak_read): device bytes as the source reads
// them; with `device_only` 0 the OS generator serves the whole request at
// once when the source holds none. Arguments already checked.
int waiting_read(unsigned char* out, int length, int device_only, int timeout_ms, int* from_device);

#endif
