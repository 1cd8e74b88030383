// The status in Prometheus's text format: each record field under its own
// metric with the device's labels, states and modes as 0/1 series, label
// values escaped, and a HELP and TYPE line ahead of every metric's samples.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "prometheus_text.h"

namespace {

// Builds status snapshots with known numbers, renders them through metrics::prometheus_text and
// checks the resulting text. The first test looks up exact sample lines for two devices and a
// pool. The second walks the output line by line and checks how headers and samples follow each
// other. Device counters are a base plus a small offset, 1000 for the first device and 2000 for
// the second, so 2003 can only be frames_missing of the second. The expectation tables repeat
// these offsets, so both sides must change together.
vnak_device_status device(const char* port, const char* serial, int state, long long base) {
    vnak_device_status record{};
    record.size = sizeof record;
    record.state = state;
    // The record starts zeroed and strncpy stops one byte short of the array, so the last byte
    // stays zero and the text is terminated even when the name is cut.
    std::strncpy(record.port_name, port, sizeof record.port_name - 1);
    std::strncpy(record.serial_text, serial, sizeof record.serial_text - 1);
    // A different value in every field, so that a field written under
    // another's name shows.
    record.frames_accepted = base + 1;
    record.frames_rejected = base + 2;
    record.frames_missing = base + 3;
    record.bytes_delivered = base + 4;
    record.session_rekeys = base + 5;
    record.resyncs = base + 6;
    record.recoveries = base + 7;
    record.health_failures = base + 8;
    record.ms_since_last_frame = base + 9;
    // These six do not add up to health_failures: for base 1000 they sum to 6075 while the total
    // is 1008, so a total computed from its parts would fail.
    record.health_failures_repetition_count = base + 10;
    record.health_failures_adaptive_proportion = base + 11;
    record.health_failures_repeated_block = base + 12;
    record.health_failures_replay = base + 13;
    record.health_failures_byte_distribution = base + 14;
    record.health_failures_bit_balance = base + 15;
    return record;
}

metrics::Snapshot two_devices() {
    metrics::Snapshot snapshot;
    snapshot.devices.push_back(device("ttyACM0", "AQIDBAUGBwgJCgsM", VNAK_DEVICE_QUARANTINED, 1000));
    // The raw port name holds a quote and a backslash, the characters whose escaping is tested,
    // and the empty serial must make the serial label disappear.
    vnak_device_status odd = device("a\"b\\c", "", VNAK_DEVICE_STARTING, 2000);
    // Replaces 2009 with the value for which no age sample may be written.
    odd.ms_since_last_frame = -1;
    snapshot.devices.push_back(odd);
    snapshot.pool.size = sizeof snapshot.pool;
    snapshot.pool.bytes_available = 31;
    snapshot.pool.device_bytes_served = 32;
    snapshot.pool.fallback_bytes_served = 33;
    snapshot.pool.fallback_requests = 34;
    snapshot.pool.device_only_refusals = 35;
    snapshot.pool.condition_mode = VNAK_CONDITION_MIX;
    snapshot.pool.raw_bytes_per_byte = 4;
    snapshot.pool.raw_bytes_consumed = 36;
    snapshot.pool.pool_bytes_made = 37;
    snapshot.pool.raw_bytes_dropped = 38;
    snapshot.pool.mix_devices = 1;
    snapshot.pool.mix_min = 2;
    // The second test expects vornak_pool_ names in the text exactly when this flag is set.
    snapshot.have_pool = true;
    return snapshot;
}

// Matches a whole line, ended by a newline and starting either after one or at the start of the
// text. Looking for "vornak_devices 2" therefore does not accept "vornak_devices 20".
bool has_line(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(PrometheusText, EveryFieldUnderItsNameWithTheDevicesLabels) {
    const std::string text = metrics::prometheus_text(two_devices());
    const std::string first = "port=\"ttyACM0\",serial=\"AQIDBAUGBwgJCgsM\"";
    const std::string second = "port=\"a\\\"b\\\\c\"";  // escaped; no serial before identification
    const struct {
        const char* metric;
        long long offset;
    } counters[] = {
        {"vornak_device_frames_accepted_total", 1}, {"vornak_device_frames_rejected_total", 2},
        {"vornak_device_frames_missing_total", 3},  {"vornak_device_delivered_bytes_total", 4},
        {"vornak_device_session_rekeys_total", 5},  {"vornak_device_resyncs_total", 6},
        {"vornak_device_recoveries_total", 7},      {"vornak_device_health_failures_total", 8},
    };
    for (const auto& counter : counters) {
        SCOPED_TRACE(counter.metric);
        EXPECT_TRUE(has_line(text, std::string(counter.metric) + "{" + first + "} " +
                                       std::to_string(1000 + counter.offset)));
        EXPECT_TRUE(has_line(text, std::string(counter.metric) + "{" + second + "} " +
                                       std::to_string(2000 + counter.offset)));
    }
    // The health failures by test: the same metric with a test label, beside
    // the total (which keeps its labels).
    const struct {
        const char* test;
        long long offset;
    } tests[] = {{"repetition_count", 10}, {"adaptive_proportion", 11}, {"repeated_block", 12},
                 {"replay", 13},           {"byte_distribution", 14},   {"bit_balance", 15}};
    for (const auto& test : tests) {
        SCOPED_TRACE(test.test);
        // The test label is expected after the device's own labels, whether these are two or just
        // the port; label order matters, as lines are compared as text.
        for (const auto& [labels, base] : {std::pair{first, 1000}, std::pair{second, 2000}}) {
            EXPECT_TRUE(has_line(text, "vornak_device_health_test_failures_total{" + labels + ",test=\"" + test.test +
                                           "\"} " + std::to_string(base + test.offset)));
        }
    }
    // Expects the first test label after the first recoveries sample to be the first
    // repetition_count label of the whole text. Whatever is written between the two thus carries
    // no test label. The check depends on the order in which the metrics are written.
    EXPECT_EQ(text.find("test=", text.find("vornak_device_recoveries_total{")), text.find("test=\"repetition_count"));
    EXPECT_TRUE(has_line(text, "vornak_devices 2"));
    // States the device is not in must still appear with value 0; a missing series fails.
    for (const char* state : {"starting", "serving", "recovering"}) {
        EXPECT_TRUE(has_line(text, "vornak_device_state{" + first + ",state=\"" + state + "\"} 0")) << state;
    }
    EXPECT_TRUE(has_line(text, "vornak_device_state{" + first + ",state=\"quarantined\"} 1"));
    EXPECT_TRUE(has_line(text, "vornak_device_state{" + second + ",state=\"starting\"} 1"));
    // 1009 ms; the device without a frame yet has no sample.
    EXPECT_TRUE(has_line(text, "vornak_device_last_frame_age_seconds{" + first + "} 1.009"));
    // The value is left out of the search, so a sample of any age for this device would be found.
    EXPECT_EQ(text.find("vornak_device_last_frame_age_seconds{" + second), std::string::npos);

    const char* pool_lines[] = {
        "vornak_pool_available_bytes 31",          "vornak_pool_device_served_bytes_total 32",
        "vornak_pool_fallback_served_bytes_total 33", "vornak_pool_fallback_requests_total 34",
        "vornak_pool_device_only_refusals_total 35", "vornak_pool_raw_bytes_per_byte 4",
        "vornak_pool_raw_consumed_bytes_total 36",  "vornak_pool_made_bytes_total 37",
        "vornak_pool_raw_dropped_bytes_total 38",   "vornak_pool_conditioning{mode=\"none\"} 0",
        "vornak_pool_conditioning{mode=\"sha256\"} 0", "vornak_pool_conditioning{mode=\"mix\"} 1",
        "vornak_pool_mix_devices 1",                "vornak_pool_mix_min_devices 2",
    };
    for (const char* line : pool_lines) EXPECT_TRUE(has_line(text, line)) << line;
}

// Every sample follows its metric's HELP and TYPE lines (given once), and
// every counter's name ends in _total; with no device and no pool record
// the device metrics keep their headers and the pool's are left out.
TEST(PrometheusText, HeadersBeforeSamples) {
    metrics::Snapshot empty;
    for (const metrics::Snapshot& snapshot : {two_devices(), empty}) {
        const std::string text = metrics::prometheus_text(snapshot);
        std::istringstream lines(text);
        // help holds the name from the latest HELP line and current the one from the latest TYPE
        // line. Both start empty, so a sample ahead of any header fails.
        std::string line, current, help;
        std::set<std::string> seen;
        while (std::getline(lines, line)) {
            if (line.rfind("# HELP ", 0) == 0) {
                // The prefix "# HELP " is 7 characters long, so the name runs from index 7 to the
                // next space.
                help = line.substr(7, line.find(' ', 7) - 7);
                EXPECT_TRUE(seen.insert(help).second) << "HELP twice: " << line;
            } else if (line.rfind("# TYPE ", 0) == 0) {
                std::istringstream words(line.substr(7));
                std::string name, type;
                words >> name >> type;
                EXPECT_EQ(name, help) << line;
                EXPECT_TRUE(type == "gauge" || type == "counter") << line;
                // Checks both directions: a counter must end in _total and a gauge must not. The
                // size test comes first because size() - 6 would wrap around for a shorter name.
                EXPECT_EQ(type == "counter", name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0)
                    << line;
                current = name;
            } else {
                // A sample's name ends at the brace of its labels or, without labels, at the space
                // before the value, as in "vornak_devices 2".
                const std::string name = line.substr(0, line.find_first_of("{ "));
                EXPECT_EQ(name, current) << line;
            }
        }
        EXPECT_EQ(text.find("vornak_pool_") != std::string::npos, snapshot.have_pool);
        // seen is filled from HELP lines alone, so this holds for the empty snapshot too, which
        // has no samples for this metric.
        EXPECT_TRUE(seen.count("vornak_device_health_failures_total"));
    }
    EXPECT_TRUE(has_line(metrics::prometheus_text(empty), "vornak_devices 0"));
}

}  // namespace
