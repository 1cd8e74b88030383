/* The status interface from C, through its plain names: no device is
 * connected, so the count is 0, slot 0 is refused and the pool status comes
 * back (a record of another size is refused). */
#include <stdio.h>

#include <vornak_status.h>

int main(void) {
    vnak_device_status device;
    vnak_pool_status pool;
    int ok = 1;
    device.size = (int)sizeof device;
    pool.size = (int)sizeof pool - 1;
    ok = ok && vnak_get_device_count() == 0;
    ok = ok && vnak_get_device_status(0, &device) == 0;
    ok = ok && vnak_get_pool_status(&pool) == 0;
    pool.size = (int)sizeof pool;
    ok = ok && vnak_get_pool_status(&pool) == 1 && pool.bytes_available == 0;
    printf("status from C: devices %d, pool available %d: %s\n", vnak_get_device_count(),
           pool.bytes_available, ok ? "as expected" : "NOT as expected");
    return ok ? 0 : 1;
}
