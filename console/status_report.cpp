// The status report of vornak_cat --stats. Example:
//
//   device 0: pts/3, serial AQIDBAUGBwgJCgsM, serving
//     frames accepted 2048, rejected 0, missing 0; bytes delivered 65536
//     session re-keys 0, resyncs 0, recoveries 0, health failures 0; last frame 4 ms ago
//   pool: 0 bytes available; served 65536 device bytes, 0 fallback bytes
//     (0 fallback requests, 0 device-only refusals)
//
// A device with health failures has a line of them by test after its second:
//
//     health failures by test: repetition count 1, adaptive proportion 0, repeated block 0,
//       replay 0, byte distribution 0, bit balance 0
//
// (one line in the output), and with VORNAK_CONDITION other than none a last line such as
//
//     conditioning sha256: 2 device bytes per pool byte; 131072 device bytes made 65536 pool bytes, 0 dropped
#include "status_report.h"

#include "vornak_status.h"

namespace cat {

namespace {

const char* state_name(int state) {
    switch (state) {
        case VNAK_DEVICE_STARTING: return "starting";
        case VNAK_DEVICE_SERVING: return "serving";
        case VNAK_DEVICE_RECOVERING: return "recovering";
        case VNAK_DEVICE_QUARANTINED: return "quarantined";
        default: return "unknown";
    }
}

}  // namespace

void print_status_report(std::FILE* stream) {
    const int devices = vnak_get_device_count();
    for (int index = 0; index < devices; ++index) {
        vnak_device_status device{};
        device.size = sizeof device;
        if (vnak_get_device_status(index, &device) != 1) continue;
        std::fprintf(stream, "device %d: %s, serial %s, %s\n", index, device.port_name,
                     device.serial_text[0] != '\0' ? device.serial_text : "(not identified)",
                     state_name(device.state));
        std::fprintf(stream, "  frames accepted %lld, rejected %lld, missing %lld; bytes delivered %lld\n",
                     device.frames_accepted, device.frames_rejected, device.frames_missing,
                     device.bytes_delivered);
        std::fprintf(stream, "  session re-keys %lld, resyncs %lld, recoveries %lld, health failures %lld; ",
                     device.session_rekeys, device.resyncs, device.recoveries, device.health_failures);
        if (device.ms_since_last_frame < 0) {
            std::fprintf(stream, "no frame yet\n");
        } else {
            std::fprintf(stream, "last frame %lld ms ago\n", device.ms_since_last_frame);
        }
        if (device.health_failures > 0) {
            std::fprintf(stream,
                         "  health failures by test: repetition count %lld, adaptive proportion %lld, "
                         "repeated block %lld, replay %lld, byte distribution %lld, bit balance %lld\n",
                         device.health_failures_repetition_count, device.health_failures_adaptive_proportion,
                         device.health_failures_repeated_block, device.health_failures_replay,
                         device.health_failures_byte_distribution, device.health_failures_bit_balance);
        }
    }
    vnak_pool_status pool{};
    pool.size = sizeof pool;
    if (vnak_get_pool_status(&pool) == 1) {
        std::fprintf(stream, "pool: %d bytes available; served %lld device bytes, %lld fallback bytes\n",
                     pool.bytes_available, pool.device_bytes_served, pool.fallback_bytes_served);
        std::fprintf(stream, "  (%lld fallback requests, %lld device-only refusals)\n", pool.fallback_requests,
                     pool.device_only_refusals);
        if (pool.condition_mode != VNAK_CONDITION_NONE) {
            std::fprintf(stream,
                         "  conditioning %s: %d device bytes per pool byte; %lld device bytes made %lld pool bytes, "
                         "%lld dropped\n",
                         pool.condition_mode == VNAK_CONDITION_MIX ? "mix" : "sha256", pool.raw_bytes_per_byte,
                         pool.raw_bytes_consumed, pool.pool_bytes_made, pool.raw_bytes_dropped);
            if (pool.condition_mode == VNAK_CONDITION_MIX) {
                std::fprintf(stream, "  mix: %d of %d devices%s\n", pool.mix_devices, pool.mix_min,
                             pool.mix_devices < pool.mix_min ? ", waiting: nothing is pooled" : "");
            }
        }
    }
    std::fflush(stream);
}

}  // namespace cat
