// Every schedule of the link that waits longer after each failure, in one
// table: a first wait, doubled after each failure up to a ceiling.
//
//   what                                   first    ceiling
//   a device's recovery (machine)          1 s      30 s
//   a port whose handshake failed (table)  1 s      30 s
//   an announced port that does not open   10 ms    its window, 1 s after
//   yet (table: 10, 20, 40 ... ms)                  it appeared
#ifndef VORNAK_DEVICE_BACKOFF_H
#define VORNAK_DEVICE_BACKOFF_H

constexpr int kFirstBackoffMs = 1000;
constexpr int kMaxBackoffMs = 30000;
constexpr int kFirstAnnouncedRetryMs = 10;
constexpr int kAnnouncedRetryWindowMs = 1000;

// The wait after `delay_ms`: twice as long, at most `ceiling_ms`.
constexpr int next_backoff_ms(int delay_ms, int ceiling_ms) {
    return delay_ms >= ceiling_ms / 2 ? ceiling_ms : delay_ms * 2;
}

// The wait after the `failures`-th failure in a row (1: the first wait).
constexpr int backoff_ms(int first_ms, int ceiling_ms, int failures) {
    int delay = first_ms < ceiling_ms ? first_ms : ceiling_ms;
    for (int i = 1; i < failures && delay < ceiling_ms; ++i) delay = next_backoff_ms(delay, ceiling_ms);
    return delay;
}

static_assert(backoff_ms(kFirstBackoffMs, kMaxBackoffMs, 1) == 1000);
static_assert(backoff_ms(kFirstBackoffMs, kMaxBackoffMs, 5) == 16000);
static_assert(backoff_ms(kFirstBackoffMs, kMaxBackoffMs, 6) == 30000);

#endif
