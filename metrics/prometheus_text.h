// The status of the devices and the pool in the Prometheus text exposition
// format: what vornakd writes to its metrics file and vornak_cat --stats
// --format prometheus prints, the same text from the same records.
#ifndef VORNAK_PROMETHEUS_TEXT_H
#define VORNAK_PROMETHEUS_TEXT_H

#include <string>
#include <vector>

#include "vornak_status.h"

namespace metrics {

// The status records at one moment: every slot in use, and the pool's
// record when the library gave it.
struct Snapshot {
    std::vector<vnak_device_status> devices;
    vnak_pool_status pool{};
    bool have_pool = false;
};

// Reads the records through the library's status interface (the daemon's,
// in client mode).
Snapshot read_status();

// The text: HELP and TYPE lines before each metric's samples; every device
// sample labelled with the device's port and, once it is identified, its
// serial. A metric without samples (no device) keeps its HELP and TYPE lines.
std::string prometheus_text(const Snapshot& snapshot);

}  // namespace metrics

#endif
