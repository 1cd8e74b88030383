// The status in the Prometheus text exposition format. Example (one device):
//
//   # HELP vornak_devices Device slots in use (starting, serving, recovering, quarantined).
//   # TYPE vornak_devices gauge
//   vornak_devices 1
//   # HELP vornak_device_state The device's state: 1 for the state it is in, 0 for the others.
//   # TYPE vornak_device_state gauge
//   vornak_device_state{port="pts/3",serial="AQIDBAUGBwgJCgsM",state="starting"} 0
//   vornak_device_state{port="pts/3",serial="AQIDBAUGBwgJCgsM",state="serving"} 1
//   ...
//   # HELP vornak_device_frames_accepted_total Frames that passed the frame check, since the connect.
//   # TYPE vornak_device_frames_accepted_total counter
//   vornak_device_frames_accepted_total{port="pts/3",serial="AQIDBAUGBwgJCgsM"} 2048
//   ...
//   # HELP vornak_pool_conditioning The conditioning mode: 1 for the mode in use, 0 for the others.
//   # TYPE vornak_pool_conditioning gauge
//   vornak_pool_conditioning{mode="none"} 1
//   ...
#include "prometheus_text.h"

#include <cstdio>

namespace metrics {

namespace {

// Reads the status of the devices and the pool into a Snapshot, then writes it out as metric
// families. read_status makes the library calls; prometheus_text works on the snapshot alone, so
// one scrape's text comes from one set of readings. Tables pair each counter's name with a pointer
// to the record member that holds it, and the loops turn each row into a header and its samples.
// Label text is escaped when device_labels builds it, and sample writes it as given. Without a
// pool reading, the text ends after the device families.
struct DeviceCounter {
    const char* name;
    const char* help;
    long long vnak_device_status::*field;
};

// The device counters, in the order they are written.
constexpr DeviceCounter kDeviceCounters[] = {
    {"vornak_device_frames_accepted_total", "Frames that passed the frame check, since the connect.",
     &vnak_device_status::frames_accepted},
    {"vornak_device_frames_rejected_total", "64-byte windows that failed the frame check, since the connect.",
     &vnak_device_status::frames_rejected},
    {"vornak_device_frames_missing_total", "Frames missed, by their sequence numbers, since the connect.",
     &vnak_device_status::frames_missing},
    {"vornak_device_delivered_bytes_total",
     "Device bytes pushed to the pool (32 per block that passed the health tests), since the connect.",
     &vnak_device_status::bytes_delivered},
    {"vornak_device_session_rekeys_total", "Session re-keys, since the connect.", &vnak_device_status::session_rekeys},
    {"vornak_device_resyncs_total", "Resynchronisations of the frame boundary, since the connect.",
     &vnak_device_status::resyncs},
    {"vornak_device_recoveries_total", "Recoveries after a fault or a lost port, since the connect.",
     &vnak_device_status::recoveries},
    {"vornak_device_health_failures_total",
     "Health test failures of the device's plaintext, since the connect.",
     &vnak_device_status::health_failures},
};

// No help text here, unlike the counters: the tests are samples of one family and share its single
// header.
struct HealthTest {
    const char* name;  // the test="..." label: the health test's id
    long long vnak_device_status::*field;
};

// vornak_device_health_test_failures_total: each device's failures by test,
// a family of its own (a label on the total's family would make its sum count
// every failure twice); the tests' counts add up to the total.
constexpr HealthTest kHealthTests[] = {
    {"repetition_count", &vnak_device_status::health_failures_repetition_count},
    {"adaptive_proportion", &vnak_device_status::health_failures_adaptive_proportion},
    {"repeated_block", &vnak_device_status::health_failures_repeated_block},
    {"replay", &vnak_device_status::health_failures_replay},
    {"byte_distribution", &vnak_device_status::health_failures_byte_distribution},
    {"bit_balance", &vnak_device_status::health_failures_bit_balance},
};

// A type apart from DeviceCounter because a pointer to member is tied to its record's type.
struct PoolCounter {
    const char* name;
    const char* help;
    long long vnak_pool_status::*field;
};

// Each row becomes a counter family with one unlabelled sample. The pool's int fields cannot go
// here, as the member pointer is to long long; prometheus_text writes them one by one as gauges.
constexpr PoolCounter kPoolCounters[] = {
    {"vornak_pool_device_served_bytes_total", "Device bytes that draws took from the pool.",
     &vnak_pool_status::device_bytes_served},
    {"vornak_pool_fallback_served_bytes_total", "Bytes that fallback draws took from the operating system.",
     &vnak_pool_status::fallback_bytes_served},
    {"vornak_pool_fallback_requests_total", "Draws served by the operating system's generator.",
     &vnak_pool_status::fallback_requests},
    {"vornak_pool_device_only_refusals_total", "Device-only requests refused at once for want of device bytes (a wait that ran out is not counted).",
     &vnak_pool_status::device_only_refusals},
    {"vornak_pool_raw_consumed_bytes_total", "Device bytes that went into pool bytes, since the connect.",
     &vnak_pool_status::raw_bytes_consumed},
    {"vornak_pool_made_bytes_total", "Bytes pushed to the pool by the conditioning, since the connect.",
     &vnak_pool_status::pool_bytes_made},
    {"vornak_pool_raw_dropped_bytes_total",
     "Device bytes that passed the health tests but were left out by the conditioning, since the connect.",
     &vnak_pool_status::raw_bytes_dropped},
};

struct Named {
    int value;
    const char* name;
};

// One sample is written per row, so a state without a row here would show as 0 in every series of
// its device.
constexpr Named kStates[] = {{VNAK_DEVICE_STARTING, "starting"},
                             {VNAK_DEVICE_SERVING, "serving"},
                             {VNAK_DEVICE_RECOVERING, "recovering"},
                             {VNAK_DEVICE_QUARANTINED, "quarantined"}};

constexpr Named kModes[] = {{VNAK_CONDITION_NONE, "none"}, {VNAK_CONDITION_SHA256, "sha256"},
                            {VNAK_CONDITION_MIX, "mix"}};

// A label value as the format wants it: backslash, double quote and line
// feed escaped; the text ends at the field's NUL or its end.
std::string label_value(const char* text, std::size_t capacity) {
    std::string value;
    // The capacity is tested before the character is read, so a field filled to its end without a
    // NUL is not overrun.
    for (std::size_t i = 0; i < capacity && text[i] != '\0'; ++i) {
        switch (text[i]) {
            case '\\': value += "\\\\"; break;
            case '"': value += "\\\""; break;
            case '\n': value += "\\n"; break;
            default: value += text[i];
        }
    }
    return value;
}

// port="...",serial="..." (no serial before the device is identified).
std::string device_labels(const vnak_device_status& device) {
    std::string labels = "port=\"" + label_value(device.port_name, sizeof device.port_name) + "\"";
    // Prometheus treats an empty label as an absent one, so it is left out. The label set changes
    // once the serial is known, and the device's samples then belong to a new series.
    if (device.serial_text[0] != '\0') {
        labels += ",serial=\"" + label_value(device.serial_text, sizeof device.serial_text) + "\"";
    }
    return labels;
}

// The help text goes in as it is. The format needs backslashes and line feeds escaped there, so
// callers must pass text that has neither.
void header(std::string& text, const char* name, const char* type, const char* help) {
    text += "# HELP ";
    text += name;
    text += ' ';
    text += help;
    text += "\n# TYPE ";
    text += name;
    text += ' ';
    text += type;
    text += '\n';
}

void sample(std::string& text, const char* name, const std::string& labels, long long value) {
    text += name;
    // labels comes without braces, already escaped and joined by commas. An empty string gives the
    // bare form, as in vornak_devices 1.
    if (!labels.empty()) text += "{" + labels + "}";
    text += ' ';
    text += std::to_string(value);
    text += '\n';
}

}  // namespace

Snapshot read_status() {
    Snapshot snapshot;
    const int count = vnak_get_device_count();
    // A count of zero or less gives no devices. Since a slot can be skipped, a position in
    // snapshot.devices need not be the slot's index.
    for (int index = 0; index < count; ++index) {
        vnak_device_status device{};
        // The size tells the library which version of the record the caller holds, so it has to be
        // set before the call.
        device.size = sizeof device;
        // A slot that went away since the count is left out.
        if (vnak_get_device_status(index, &device) == 1) snapshot.devices.push_back(device);
    }
    snapshot.pool.size = sizeof snapshot.pool;
    // Any result but 1 marks the pool record as not to be read; prometheus_text tests this flag
    // before it uses the pool.
    snapshot.have_pool = vnak_get_pool_status(&snapshot.pool) == 1;
    return snapshot;
}

std::string prometheus_text(const Snapshot& snapshot) {
    std::string text;
    std::vector<std::string> labels;
    // Built once and used by every device family below; labels[i] belongs to snapshot.devices[i],
    // so the two must keep the same order.
    for (const vnak_device_status& device : snapshot.devices) labels.push_back(device_labels(device));

    header(text, "vornak_devices", "gauge", "Device slots in use (starting, serving, recovering, quarantined).");
    // Counts the devices whose status was read, which can be fewer than the library's device
    // count.
    sample(text, "vornak_devices", "", static_cast<long long>(snapshot.devices.size()));
    header(text, "vornak_device_state", "gauge", "The device's state: 1 for the state it is in, 0 for the others.");
    for (std::size_t i = 0; i < snapshot.devices.size(); ++i) {
        // Writes a sample for every state, not just the current one, so a change shows as one
        // series falling to 0 and another rising to 1.
        for (const Named& state : kStates) {
            sample(text, "vornak_device_state", labels[i] + ",state=\"" + state.name + "\"",
                   snapshot.devices[i].state == state.value ? 1 : 0);
        }
    }
    // Counters outside, devices inside: the format wants all the lines of a family together, under
    // one header. With no devices the headers are still written.
    for (const DeviceCounter& counter : kDeviceCounters) {
        header(text, counter.name, "counter", counter.help);
        for (std::size_t i = 0; i < snapshot.devices.size(); ++i) {
            sample(text, counter.name, labels[i], snapshot.devices[i].*counter.field);
        }
    }
    header(text, "vornak_device_health_test_failures_total", "counter",
           "Health test failures of the device's plaintext by test, since the connect.");
    for (std::size_t i = 0; i < snapshot.devices.size(); ++i) {
        // Devices can be the outer loop here because all these samples are of one family. A device
        // gives six lines, which differ only in the test label.
        for (const HealthTest& test : kHealthTests) {
            sample(text, "vornak_device_health_test_failures_total", labels[i] + ",test=\"" + test.name + "\"",
                   snapshot.devices[i].*test.field);
        }
    }
    header(text, "vornak_device_last_frame_age_seconds", "gauge",
           "Seconds since the device's last frame (no sample before its first).");
    for (std::size_t i = 0; i < snapshot.devices.size(); ++i) {
        const long long ms = snapshot.devices[i].ms_since_last_frame;
        // A negative age means that no frame has come yet. Skipping it also keeps a minus sign out
        // of both halves of the number below.
        if (ms < 0) continue;
        char seconds[32];
        // Whole seconds and a remainder padded to three digits: 1234 ms gives 1.234 and 50 ms
        // gives 0.050, where an unpadded remainder would read 0.50. Integer formatting also keeps
        // the decimal point free of the locale. The longest value takes 20 characters and the NUL,
        // well within the buffer.
        std::snprintf(seconds, sizeof seconds, "%lld.%03lld", ms / 1000, ms % 1000);
        // Written by hand because sample takes only whole numbers.
        text += "vornak_device_last_frame_age_seconds{" + labels[i] + "} " + seconds + "\n";
    }

    // The pool families are left out altogether, headers included, so a failed reading is not
    // mistaken for an empty pool.
    if (!snapshot.have_pool) return text;
    const vnak_pool_status& pool = snapshot.pool;
    header(text, "vornak_pool_available_bytes", "gauge", "Device bytes in the pool, ready for draws.");
    sample(text, "vornak_pool_available_bytes", "", pool.bytes_available);
    for (const PoolCounter& counter : kPoolCounters) {
        header(text, counter.name, "counter", counter.help);
        sample(text, counter.name, "", pool.*counter.field);
    }
    header(text, "vornak_pool_conditioning", "gauge",
           "The conditioning mode: 1 for the mode in use, 0 for the others.");
    // As with the device states, one sample per row of kModes; a mode missing from the table would
    // give 0 on every line.
    for (const Named& mode : kModes) {
        sample(text, "vornak_pool_conditioning", std::string("mode=\"") + mode.name + "\"",
               pool.condition_mode == mode.value ? 1 : 0);
    }
    header(text, "vornak_pool_raw_bytes_per_byte", "gauge",
           "Device bytes that each pool byte costs now (0 while the mix waits).");
    // A gauge, since the value can fall as well as rise; the int widens to sample's long long.
    sample(text, "vornak_pool_raw_bytes_per_byte", "", pool.raw_bytes_per_byte);
    header(text, "vornak_pool_mix_devices", "gauge", "Devices in the mix now (0 in the other modes).");
    sample(text, "vornak_pool_mix_devices", "", pool.mix_devices);
    header(text, "vornak_pool_mix_min_devices", "gauge",
           "Devices the mix needs before it pools (0 in the other modes).");
    sample(text, "vornak_pool_mix_min_devices", "", pool.mix_min);
    return text;
}

}  // namespace metrics
