/* The C interface from a C program, end to end: one emulated device is
 * listed in vnak_list.txt in the working directory and named by
 * VORNAK_PORTS; PLAIN_FILE is where the emulator records the plaintext of
 * every block it sent, in order. The draws pass the device's bytes through
 * unchanged, so every value drawn is checked against that plaintext; the
 * diagnostics arrive through the callbacks; and with the pool empty the
 * device-only draws fail while the others are served by the OS generator.
 *
 *   c_interface_test PLAIN_FILE
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include "vornak_c.h"

static int failures = 0;

#define CHECK(condition)                                                           \
    do {                                                                           \
        if (!(condition)) {                                                        \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                            \
        }                                                                          \
    } while (0)

/* ---- What the callbacks received ---------------------------------------- */
struct lines {
    int count;
    int echo_of_serial_frame; /* a frame echo of the Serial Number Frame */
    char first[8][100];
};

static void collect(const char* line, void* context) {
    struct lines* lines = (struct lines*)context;
    if (lines->count < 8) {
        strncpy(lines->first[lines->count], line, sizeof lines->first[0] - 1);
    }
    if (strstr(line, ": * S!") != NULL) lines->echo_of_serial_frame = 1;
    ++lines->count;
}

/* ---- The device's plaintext --------------------------------------------- */
static unsigned char plain[65536];
static long plain_length = 0;

static void sleep_ms(int ms) {
#ifdef _WIN32
    Sleep((DWORD)ms);
#else
    struct timespec pause;
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&pause, NULL);
#endif
}

/* Reads the plaintext file until it holds `needed` bytes (the emulator
 * writes it as it sends). */
static int read_plain(const char* path, long needed) {
    int attempt;
    for (attempt = 0; attempt < 500; ++attempt) {
        FILE* file = fopen(path, "rb");
        if (file != NULL) {
            plain_length = (long)fread(plain, 1, sizeof plain, file);
            fclose(file);
            if (plain_length >= needed) return 1;
        }
        sleep_ms(10);
    }
    return 0;
}

static unsigned long long little_endian(const unsigned char* bytes, int count) {
    unsigned long long value = 0;
    int i;
    for (i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

static int wait_for_pool(int bytes) {
    int waited;
    for (waited = 0; waited < 20000; waited += 5) {
        if (vornak_get_bytes_available() >= bytes) return 1;
        sleep_ms(5);
    }
    return 0;
}

/* ---- A host lock for the bit generator to give up while it waits ----------- */
static int this_thread, other_thread; /* what the lock's functions name threads by */
static int* lock_holder = &this_thread;
static int releases = 0, reacquires = 0;

static void* lock_holder_now(void) { return lock_holder; }
static void* lock_caller(void) { return &this_thread; }
static void* lock_release(void) {
    ++releases;
    CHECK(lock_holder == &this_thread);
    lock_holder = NULL;
    return &releases;
}
static void lock_reacquire(void* token) {
    ++reacquires;
    CHECK(token == &releases && lock_holder == NULL);
    lock_holder = &this_thread;
}
static void set_host_lock(vornak_bitgen* generator) {
    vornak_bitgen_set_host_lock(generator, lock_holder_now, lock_caller, lock_release, lock_reacquire);
}

/* ---- Device bytes through every kind of draw ------------------------------ */
static long drawn = 0; /* plaintext bytes the draws have consumed so far */

static void expect_plain(const unsigned char* bytes, int count, const char* what) {
    if (drawn + count > plain_length || memcmp(bytes, plain + drawn, (size_t)count) != 0) {
        fprintf(stderr, "%s: not the device's bytes at offset %ld\n", what, drawn);
        ++failures;
    }
    drawn += count;
}

static void device_draws(const char* plain_path) {
    unsigned char bytes[2000];
    unsigned char raw[8];
    char int8 = 0;
    short int16 = 0;
    int int32 = 0, from_device = -1, got = 0;
    long long int64 = 0;
    vornak_bitgen* generator;
    unsigned long long word;

    CHECK(wait_for_pool(2000 + 15 + 32));
    CHECK(vornak_get_bytes(bytes, 2000, 1, &from_device) == 2000 && from_device == 1);
    CHECK(read_plain(plain_path, 4096));
    expect_plain(bytes, 2000, "vornak_get_bytes");

    from_device = -1;
    CHECK(vornak_get_int8(&int8, 1, &from_device) == 1 && from_device == 1);
    raw[0] = (unsigned char)int8;
    expect_plain(raw, 1, "vornak_get_int8");
    CHECK(vornak_get_int16(&int16, 1, &from_device) == 1);
    CHECK((unsigned short)int16 == (unsigned short)little_endian(plain + drawn, 2));
    drawn += 2;
    CHECK(vornak_get_int32(&int32, 1, &from_device) == 1);
    CHECK((unsigned int)int32 == (unsigned int)little_endian(plain + drawn, 4));
    drawn += 4;
    CHECK(vornak_get_int64(&int64, 1, &from_device) == 1);
    CHECK((unsigned long long)int64 == little_endian(plain + drawn, 8));
    drawn += 8;

    /* The waiting read: whatever the pool holds, up to the length. */
    from_device = -1;
    got = vornak_read(bytes, 32, 1, 1000, &from_device);
    CHECK(got >= 1 && got <= 32 && from_device == 1);
    if (got > 0) expect_plain(bytes, got, "vornak_read");

    /* The bit generator: the next words, little-endian, in order. */
    generator = vornak_bitgen_create(1, 2000);
    CHECK(generator != NULL);
    if (generator == NULL) return;
    set_host_lock(generator); /* bytes in the pool: never given up */
    CHECK(read_plain(plain_path, drawn + 28));
    word = vornak_bitgen_next_uint32(generator);
    CHECK(word == little_endian(plain + drawn, 4));
    drawn += 4;
    word = vornak_bitgen_next_uint64(generator);
    CHECK(word == little_endian(plain + drawn, 8));
    drawn += 8;
    word = vornak_bitgen_next_raw(generator);
    CHECK(word == little_endian(plain + drawn, 8));
    drawn += 8;
    {
        double value = vornak_bitgen_next_double(generator);
        CHECK(value == (double)(little_endian(plain + drawn, 8) >> 11) / 9007199254740992.0);
        CHECK(value >= 0.0 && value < 1.0);
        drawn += 8;
    }
    CHECK(vornak_bitgen_take_failures(generator) == 0);
    CHECK(releases == 0 && reacquires == 0);
    vornak_bitgen_destroy(generator);
}

/* ---- An empty pool -------------------------------------------------------- */
static void empty_pool_draws(void) {
    unsigned char bytes[64];
    int from_device = -1, value = 0;
    vornak_bitgen* generator;
    unsigned int a, b, c;

    /* Take whatever the disconnected pool still holds. */
    while (vornak_read(bytes, (int)sizeof bytes, 1, 0, NULL) > 0) {
    }
    CHECK(vornak_get_bytes_available() == 0);

    CHECK(vornak_get_bytes(bytes, 16, 1, &from_device) == 0 && from_device == 0);
    CHECK(vornak_get_int32(&value, 1, &from_device) == 0);
    from_device = -1;
    CHECK(vornak_get_int32(&value, 0, &from_device) == 1 && from_device == 0);

    from_device = -1;
    CHECK(vornak_read(bytes, 16, 1, 50, &from_device) == 0 && from_device == 0);
    from_device = -1;
    CHECK(vornak_read(bytes, 16, 0, 50, &from_device) == 16 && from_device == 0);

    /* Device-only generator: failures counted, substitutes that change. The
     * first draw waits, with the host's lock given up and taken back; the
     * draws after the failure do not wait and keep it. */
    generator = vornak_bitgen_create(1, 20);
    CHECK(generator != NULL);
    if (generator != NULL) {
        set_host_lock(generator);
        a = vornak_bitgen_next_uint32(generator);
        CHECK(releases == 1 && reacquires == 1 && lock_holder == &this_thread);
        b = vornak_bitgen_next_uint32(generator);
        c = vornak_bitgen_next_uint32(generator);
        CHECK(a != b && b != c && a != c);
        CHECK(releases == 1 && reacquires == 1);
        CHECK(vornak_bitgen_take_failures(generator) == 3);
        CHECK(vornak_bitgen_take_failures(generator) == 0);
        /* Held by another thread, or by none: this thread has nothing to give up. */
        lock_holder = &other_thread;
        (void)vornak_bitgen_next_uint32(generator);
        CHECK(vornak_bitgen_take_failures(generator) == 1);
        lock_holder = NULL;
        (void)vornak_bitgen_next_uint32(generator);
        CHECK(vornak_bitgen_take_failures(generator) == 1);
        CHECK(releases == 1 && reacquires == 1);
        lock_holder = &this_thread;
        /* No functions: no release. */
        vornak_bitgen_set_host_lock(generator, NULL, NULL, NULL, NULL);
        (void)vornak_bitgen_next_uint32(generator);
        CHECK(vornak_bitgen_take_failures(generator) == 1);
        CHECK(releases == 1);
        vornak_bitgen_destroy(generator);
    }
    /* With the OS generator allowed: served, no failure, no wait. */
    generator = vornak_bitgen_create(0, 20);
    CHECK(generator != NULL);
    if (generator != NULL) {
        set_host_lock(generator);
        (void)vornak_bitgen_next_uint64(generator);
        (void)vornak_bitgen_next_double(generator);
        CHECK(vornak_bitgen_take_failures(generator) == 0);
        CHECK(releases == 1);
        vornak_bitgen_destroy(generator);
    }
}

/* ---- Arguments out of range: the family's results ------------------------- */
static void argument_checks(void) {
    unsigned char bytes[8];
    float value = 0.0f;
    int from_device = -1;
    CHECK(vornak_get_bytes(bytes, 0, 1, &from_device) == -1 && from_device == 0);
    CHECK(vornak_get_bits(bytes, 0, 0, &from_device) == -1);
    CHECK(vornak_get_float(&value, 9, 0, &from_device) == 0);
    CHECK(vornak_read(NULL, 8, 1, 0, &from_device) == -1);
    CHECK(vornak_read(bytes, 0, 1, 0, &from_device) == -1);
    CHECK(vornak_read(bytes, 131073, 0, 0, &from_device) == -1);
    CHECK(vornak_read(bytes, 8, 1, -1, &from_device) == -1);
    CHECK(vornak_bitgen_create(1, -1) == NULL);
    CHECK(vornak_bitgen_take_failures(NULL) == 0);
    vornak_bitgen_set_host_lock(NULL, lock_holder_now, lock_caller, lock_release, lock_reacquire);
    vornak_bitgen_destroy(NULL);
}

int main(int argc, char** argv) {
    struct lines log_lines, dump_lines;
    char first_block_hex[97];
    int i;
    if (argc != 2) {
        fprintf(stderr, "usage: c_interface_test PLAIN_FILE\n");
        return 2;
    }
    memset(&log_lines, 0, sizeof log_lines);
    memset(&dump_lines, 0, sizeof dump_lines);
    argument_checks();

    vornak_set_log_callback(collect, &log_lines);
    vornak_set_dump_callback(collect, &dump_lines);
    CHECK(vornak_connect() == 1);
    device_draws(argv[1]);
    vornak_disconnect();
    vornak_set_log_callback(NULL, NULL);
    vornak_set_dump_callback(NULL, NULL);

    /* The log: the echo of the Serial Number Frame; the dump: a line per
     * block, the first one the device's first block. */
    CHECK(log_lines.echo_of_serial_frame);
    CHECK(dump_lines.count * 32 >= drawn);
    for (i = 0; i < 32; ++i) {
        sprintf(first_block_hex + 3 * i, i < 31 ? "%02x " : "%02x\n", plain[i]);
    }
    CHECK(strcmp(dump_lines.first[0], first_block_hex) == 0);

    empty_pool_draws();

    printf("C interface: %ld device bytes drawn as the device sent them; %d log entries, %d dump lines: %s\n",
           drawn, log_lines.count, dump_lines.count, failures == 0 ? "passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}
