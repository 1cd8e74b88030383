// The exports that the byte source answers: bytes, how many are there, and
// the status records. Each checks its arguments and makes one call into the
// source chosen at connect (host/byte_source.h).
#include "host/byte_source.h"
#include "host/fork_guard.h"
#include "host/pool.h"
#include "vornak.h"
#include "vornak_status.h"
#include "wire/status_fields.h"

int vnak_get_bytes(unsigned char* out, int length, int device_only, int* from_device) {
    fork_guard_check();
    if (from_device != nullptr) {
        *from_device = 0;
    }
    if (length <= 0 || out == nullptr) {
        return -1;
    }
    if (device_only != 0 && length > kPoolBytes) {
        return -1;
    }
    return draw(out, length, device_only, from_device);
}

int vnak_get_bytes_available() {
    fork_guard_check();
    return byte_source().bytes_available();
}

int vnak_get_device_count(void) {
    fork_guard_check();
    return byte_source().device_count();
}

int vnak_get_device_status(int index, vnak_device_status* out) {
    fork_guard_check();
    if (out == nullptr || !status_fields::device_record_size_known(out->size) || index < 0) {
        return 0;
    }
    return byte_source().device_status(index, out);
}

int vnak_get_pool_status(vnak_pool_status* out) {
    fork_guard_check();
    if (out == nullptr || !status_fields::pool_record_size_known(out->size)) {
        return 0;
    }
    return byte_source().pool_status(out);
}
