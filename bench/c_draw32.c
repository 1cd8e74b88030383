/* The C client's own 32-byte draw through vornakd: the baseline of the
 * bindings' figure (bench/bindings_bench.sh). VORNAK_DAEMON names the
 * daemon. ROUNDS rounds of READS device-only draws of 32 bytes, each round
 * once the daemon's pool holds all of them; every draw is timed, and the
 * median is printed as "median_ns N".
 *
 *   c_draw32 ROUNDS READS */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "vornak_c.h"

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int compare(const void* a, const void* b) {
    const long long x = *(const long long*)a, y = *(const long long*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 5;
    const int reads = argc > 2 ? atoi(argv[2]) : 1000;
    long long* times = malloc(sizeof *times * (size_t)(rounds * reads));
    unsigned char buffer[32];
    int r, i, n = 0, from_device;
    if (times == NULL || vornak_connect() < 1) {
        fprintf(stderr, "c_draw32: no device through the daemon\n");
        return 1;
    }
    for (r = 0; r < rounds; ++r) {
        int waited = 0;
        struct timespec pause = {0, 2000000};
        while (vornak_get_bytes_available() < reads * 32 && waited++ < 5000) nanosleep(&pause, NULL);
        for (i = 0; i < reads; ++i) {
            const long long start = now_ns();
            const int got = vornak_get_bytes(buffer, 32, 1, &from_device);
            times[n++] = now_ns() - start;
            if (got != 32) {
                fprintf(stderr, "c_draw32: a draw was refused\n");
                return 1;
            }
        }
    }
    qsort(times, (size_t)n, sizeof *times, compare);
    printf("median_ns %lld\n", times[n / 2]);
    vornak_disconnect();
    free(times);
    return 0;
}
