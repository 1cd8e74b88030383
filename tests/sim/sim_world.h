// Deterministic simulation of the device link: the library's device table,
// machines, health tests and conditioner in one thread, against simulated
// ports and the emulator's device model in-process, on a virtual clock with
// no sleep. A seed fixes everything: the number of devices (1-20), their
// rates, the read time limit, the conditioning mode (none, sha256, mix and
// its minimum), whether the system announces ports (and how long after it
// an announced port opens), and a schedule of faults drawn from what the
// emulator can inject (lost and stray bytes, bad tags, gaps, replays,
// stalls, silence, failed re-keys, replugs, health faults) and from what a
// port can do (it hangs up, it stops taking writes, another device appears
// on it). Each world has its own table and conditioner, with their
// counters and log records: worlds run side by side, one per thread. After
// every step the invariants are checked (and no step makes more log records
// than the rings hold):
//   - every pooled block is an intact block that one listed device sent, in
//     that device's order, none twice, none shaped by a health fault, and it
//     comes from the slot that holds that device's port;
//   - blocks are lost only where the stream was disturbed (a damaged or
//     extra frame, a reset, a re-key, a fault of the port);
//   - no port is open but by the slot that holds it, and no slot holds a
//     port it has given up; an unlisted device's port is not reset again
//     within the backoff;
//   - once the faults of the schedule end, every device that is plugged in
//     serves again within the bound (backoff and quarantine included), and a
//     device without faults of its own is never held up (its blocks come
//     less than 100 ms apart once it serves);
//   - every block the conditioner hands the pool is the one the
//     simulation's reference makes of the checked blocks (sim_conditioning.h):
//     the right device bytes in the right order, none twice, nothing while
//     the mix has fewer devices than its minimum, nothing owed;
//   - an announced port is tried when it appears, then after 10, 20, 40 ...
//     ms (the last 1 s after it appeared) while it does not open, never once
//     its tries have ended, and a try opens it when it can be opened;
//   - the end of the connection closes every port and frees every slot.
#ifndef VORNAK_SIM_WORLD_H
#define VORNAK_SIM_WORLD_H

#include <cstdint>
#include <string>

namespace sim {

struct Result {
    bool ok = true;
    std::string failure;        // the first invariant broken, with the virtual time
    double device_seconds = 0;  // simulated streaming time of all devices
    int devices = 0;
    long long blocks_pooled = 0;
    std::string schedule;       // what the seed chose (for a failing seed)
    int condition = 0;               // VNAK_CONDITION_* of the schedule
    long long pool_blocks_made = 0;  // blocks the conditioner handed the pool
    long long announcements = 0;     // ports the world announced to the table
    long long announced_retries = 0; // tries of announced ports after their first
};

// The named probabilities the schedules are drawn with ("device faults 0.60, ...").
std::string probabilities();

// Runs the schedule of `seed` to its end.
Result run(std::uint64_t seed);
// A fixed schedule: one device's port stops taking writes while a command is
// due; the link fails at the read time limit and the device recovers, and the
// other devices' blocks keep coming less than 100 ms apart.
Result run_write_stall();

}  // namespace sim

#endif
