// The event loop: one thread serves every device. It owns the ports and the
// clock: it waits for the ports' reads and the earliest deadline, hands what
// happened to the device table (which runs the machines and acts on their
// outcomes), and carries out what the table asks of the ports; after each
// step it writes the table's log records (stamped then) and publishes the
// slots the step changed into the status records. No read, write or break
// waits for a device: a write is started and looked after between the
// waits, so one device that stops taking commands holds up no other. Unless VORNAK_HOTPLUG is "0" it looks for the ports of lost
// devices and for listed devices plugged in later: as the system announces
// them (hotplug.cpp), and once a second (the table's scan).
//
// Candidates are the platform's enumeration of USB serial ports whose
// interface path carries the family's hardware-ID text, or, when
// VORNAK_PORTS is set and not empty, that list of port names separated by
// ";" (e.g. "pts/7;pts/9" or "COM7;COM9"), each taken as a device of the
// family (both as they were at vnak_connect). During connect they take the
// device slots from 0 upwards in that order.
#include "host/event_loop.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "core/device_table.h"
#include "core/family.h"
#include "host/diagnostics.h"
#include "host/hotplug.h"
#include "host/key_list_file.h"
#include "host/library_settings.h"
#include "host/link_outputs.h"
#include "host/status.h"
#include "platform/platform.h"

namespace {

// While a write is in progress the loop looks at it this often.
constexpr int kWritePollMs = 1;
// A wait ends at the latest after a minute; the deadlines are looked at again then.
constexpr std::int64_t kLongestWaitMs = 60000;

// Lines about ports that cannot be used: each once, until the port opens or
// the reason changes (the scan tries a missing or busy port every second).
// The loop thread's alone, cleared at connect.
class PortReports {
public:
    static constexpr unsigned char kTooLong = 200;  // beside the kinds of LinkOpenProblem

    void clear() { std::memset(entries_, 0, sizeof entries_); }
    // True when `name` has not been reported for `kind` since it last
    // opened or was reported for another reason: the line is due now.
    bool due(const char* name, unsigned char kind) {
        Entry* free_entry = nullptr;
        for (Entry& entry : entries_) {
            if (entry.name[0] == '\0') {
                if (free_entry == nullptr) free_entry = &entry;
                continue;
            }
            if (std::strncmp(entry.name, name, sizeof entry.name - 1) != 0) continue;
            if (entry.kind == kind) return false;
            entry.kind = kind;
            return true;
        }
        Entry& chosen = free_entry != nullptr ? *free_entry : entries_[next_++ % kEntries];
        std::memset(&chosen, 0, sizeof chosen);
        std::strncpy(chosen.name, name, sizeof chosen.name - 1);
        chosen.kind = kind;
        return true;
    }
    void forget(const char* name) {
        for (Entry& entry : entries_) {
            if (entry.name[0] != '\0' && std::strncmp(entry.name, name, sizeof entry.name - 1) == 0) {
                std::memset(&entry, 0, sizeof entry);
            }
        }
    }

private:
    static constexpr int kEntries = kMaxCandidates;
    struct Entry {
        char name[40];
        unsigned char kind;
    };
    Entry entries_[kEntries] = {};
    unsigned next_ = 0;
};

struct Enumerated {
    Candidates* out;
    PortReports* reports;
    LogRecords* log;
};

void visit_candidate(const char* interface_path, const char* port_name, void* context) {
    if (port_name == nullptr || !is_family_port(interface_path)) return;
    Enumerated& enumerated = *static_cast<Enumerated*>(context);
    const std::size_t length = std::strlen(port_name);
    if (length > static_cast<std::size_t>(kMaxPortNameLength)) {
        if (enumerated.reports->due(port_name, PortReports::kTooLong)) {
            char line[160];
            std::snprintf(line, sizeof line, "Port name %.64s is longer than %d characters; the device on it is not used",
                          port_name, kMaxPortNameLength);
            enumerated.log->line("vornak", line);
        }
        return;
    }
    enumerated.out->add(port_name, length);
}

// "Port in use by another process: vornakd, pid 812" or "Port not opened:
// No such file or directory", under the port's name, among the table's
// records (so in their order).
void report_open_problem(const char* name, const platform::LinkOpenProblem& problem, LogRecords& log) {
    char line[400];
    if (problem.kind == platform::LinkOpenProblem::in_use) {
        char holder[240] = "";
        if (platform::find_port_holder(problem, holder, sizeof holder) &&
            std::strncmp(holder, "this process", 12) == 0) {
            std::snprintf(line, sizeof line, "Port in use (held open by %s)", holder);
        } else if (holder[0] != '\0') {
            std::snprintf(line, sizeof line, "Port in use by another process: %s", holder);
        } else {
            std::snprintf(line, sizeof line, "Port in use by another process (the system does not tell which)");
        }
    } else {
        std::snprintf(line, sizeof line, "Port not opened: %s", problem.text);
    }
    log.line(name, line);
}

// The OS ports of the table's slots. Its lines go among the table's records.
class PlatformPorts final : public PortDriver {
public:
    explicit PlatformPorts(LogRecords& log) : log_(log) {}

    struct Port {
        platform::Link link;
        unsigned char buffer[kFrameBytes];  // the armed read's target; lives as long as the link
        bool write_failed;                  // a write failed when it was started
    };

    bool open(int slot, const char* name) override {
        Port& p = ports_[slot];
        p.write_failed = false;
        platform::LinkOpenProblem problem{};
        if (platform::open_link(p.link, name, &problem)) {
            reports_.forget(name);
            return true;
        }
        if (log_enabled() && reports_.due(name, problem.kind)) report_open_problem(name, problem, log_);
        return false;
    }
    void close(int slot) override {
        platform::cancel_read(ports_[slot].link);
        platform::close_link(ports_[slot].link);
    }
    void device_came_up(int slot) override { platform::keep_line_settings(ports_[slot].link); }
    void purge(int slot) override { platform::purge_receive(ports_[slot].link); }
    void send_break(int slot) override { platform::transmit_break(ports_[slot].link); }
    void write(int slot, const unsigned char* bytes, unsigned int count) override {
        if (!platform::begin_write(ports_[slot].link, bytes, count)) ports_[slot].write_failed = true;
    }
    void find_candidates(Candidates& out) override {
        out.count = 0;
        const char* const listed = g_settings.ports;  // read at connect, never here
        if (*listed == '\0') {
            Enumerated enumerated{&out, &reports_, &log_};
            platform::enumerate_candidates(visit_candidate, &enumerated);
            return;
        }
        for (const char* p = listed;;) {
            const char* end = std::strchr(p, ';');
            out.add(p, end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p));
            if (end == nullptr) break;
            p = end + 1;
        }
    }

    Port& port(int slot) { return ports_[slot]; }
    void clear_reports() { reports_.clear(); }

private:
    LogRecords& log_;
    Port ports_[kMaxDevices] = {};
    PortReports reports_;
};

// The table's checked blocks on their way to the library's: the slot's
// record published first (a reader who has drawn a block sees it counted)
// and the lines made before it written, so that the conditioner's lines
// follow them.
class TableBlocks final : public BlockSink {
public:
    TableBlocks(DeviceTable& table, status::SlotPublisher& publisher) : table_(table), publisher_(publisher) {}
    void take(int slot, const char* port, const unsigned char* block32) override {
        publisher_.publish_slot(table_, slot);
        if (!table_.log().empty()) write_log_records(table_.log());
        link_blocks().take(slot, port, block32);
    }
    void ended(int slot, const char* port, const char* reason) override {
        write_log_records(table_.log());
        link_blocks().ended(slot, port, reason);
    }
    void reset_pool() override { link_blocks().reset_pool(); }

private:
    DeviceTable& table_;
    status::SlotPublisher& publisher_;
};

struct Loop {
    void* thread = nullptr;
    std::atomic<int> stop{0};
    MachineSettings settings;
    DeviceTable table;
    PlatformPorts ports{table.log()};
    status::SlotPublisher publisher{status::g_device_slots};
    TableBlocks blocks{table, publisher};
    std::mutex connect_mutex;
    std::condition_variable connect_done_signal;
    bool connect_done;
    int connect_result;
    bool wait_failure_reported;
};

// Allocated at the first local connect (client mode never has one), kept to
// the end of the process: a forked child may still find the parent's.
Loop* loop = nullptr;

bool random_fill(unsigned char* out, std::size_t count) { return platform::random_fill(out, count); }

// After each step of the table: its records written (stamped now), the
// slots it changed published.
void publish_outputs() {
    write_log_records(loop->table.log());
    loop->publisher.publish(loop->table, loop->table.take_changed());
}

// Why a connect phase that is over connected no device, in one line.
void report_no_device() {
    char line[160];
    const int tried = loop->table.connect_ports_tried();
    if (g_key_list.count == 0) {
        std::snprintf(line, sizeof line, "No device connected: the key list holds no device");
    } else if (tried == 0 && g_settings.ports[0] != '\0') {
        std::snprintf(line, sizeof line, "No device connected: VORNAK_PORTS names no usable port");
    } else if (tried == 0) {
        std::snprintf(line, sizeof line, "No device connected: no port of the device family found");
    } else {
        std::snprintf(line, sizeof line, "No device connected: no listed device on the %d port%s tried", tried,
                      tried == 1 ? "" : "s");
    }
    log_message("vornak", line);
}

// `phase_over`: the table's connect phase has ended (else the loop stopped first).
void signal_connect_done(bool phase_over) {
    std::lock_guard<std::mutex> guard(loop->connect_mutex);
    if (loop->connect_done) return;
    loop->connect_result = loop->table.connected_count();
    if (phase_over && loop->connect_result == 0) report_no_device();
    loop->connect_done = true;
    loop->connect_done_signal.notify_all();
}

// Keeps a read armed on every open port, of exactly what completes the frame
// being assembled.
void arm_reads(std::int64_t now) {
    for (int i = 0; i < kMaxDevices; ++i) {
        if (!loop->table.port_open(i)) continue;
        PlatformPorts::Port& p = loop->ports.port(i);
        if (p.link.pending != 0) continue;
        if (!platform::begin_read(p.link, p.buffer, loop->table.read_room(i))) loop->table.on_port_failed(i, now);
    }
}

// Writes started: finished, failed, or still going.
bool look_after_writes(std::int64_t now) {
    bool any_pending = false;
    for (int i = 0; i < kMaxDevices; ++i) {
        if (!loop->table.write_pending(i)) continue;
        PlatformPorts::Port& p = loop->ports.port(i);
        const int state = p.write_failed ? -1 : platform::poll_write(p.link);
        if (state > 0) {
            loop->table.on_write_done(i);
        } else if (state < 0) {
            p.write_failed = false;
            loop->table.on_write_failed(i, now);
        } else {
            any_pending = true;
        }
    }
    return any_pending;
}

int wait_timeout(std::int64_t now, bool writes_pending) {
    const std::int64_t earliest = loop->table.next_deadline();
    std::int64_t timeout = earliest == 0 ? -1 : (earliest <= now ? 0 : earliest - now);
    if (timeout < 0 || timeout > kLongestWaitMs) timeout = earliest == 0 ? -1 : kLongestWaitMs;
    if (writes_pending && (timeout < 0 || timeout > kWritePollMs)) timeout = kWritePollMs;
    return static_cast<int>(timeout);
}

// Each ready port gets one read, in the order the wait reports them, so that
// a flooding device cannot starve the others.
void take_reads(const int* ready, int count, std::int64_t now) {
    for (int k = 0; k < count; ++k) {
        const int slot = ready[k];
        PlatformPorts::Port& p = loop->ports.port(slot);
        const int n = platform::take_read(p.link);
        if (n < 0) {
            loop->table.on_port_failed(slot, now);
            continue;
        }
        unsigned int offset = 0;
        while (offset < static_cast<unsigned int>(n) && loop->table.port_open(slot)) {
            offset += loop->table.on_bytes(slot, p.buffer + offset, static_cast<unsigned int>(n) - offset, now);
        }
    }
}

// Announcements of the listed ports (as VORNAK_PORTS was at connect), or of
// every port when none are listed.
void start_watcher() {
    Candidates listed;
    if (g_settings.ports[0] != '\0') loop->ports.find_candidates(listed);
    const char* names[kMaxCandidates];
    for (int k = 0; k < listed.count; ++k) names[k] = listed.names[k].text;
    hotplug_start(names, listed.count);
}

unsigned int loop_main(void* /*argument*/) {
    platform::Link* links[kMaxDevices];
    for (int i = 0; i < kMaxDevices; ++i) links[i] = &loop->ports.port(i).link;

    std::int64_t now = platform::monotonic_ms();
    if (loop->settings.watching) start_watcher();
    loop->table.set_scan(hotplug_scan_interval_ms(), hotplug_try_observer());
    loop->table.begin(loop->settings, loop->ports, loop->blocks, now);
    bool writes_pending = look_after_writes(now);
    publish_outputs();
    while (loop->stop.load() == 0) {
        if (!loop->table.connecting()) signal_connect_done(true);
        arm_reads(now);
        publish_outputs();
        int ready[kMaxDevices];
        bool woken = false;
        const int count = platform::wait_links(links, kMaxDevices, wait_timeout(now, writes_pending), ready,
                                               kMaxDevices, &woken);
        if (woken) platform::reset_wake();
        if (loop->stop.load() != 0) break;
        now = platform::monotonic_ms();
        if (count == platform::kWaitFailed) {
            if (!loop->wait_failure_reported) {
                log_message("vornak", "Waiting for device frames failed");
                loop->wait_failure_reported = true;
            }
            platform::sleep_ms(10);  // never spin
            continue;
        }
        take_reads(ready, count, now);
        publish_outputs();
        look_after_writes(now);
        if (loop->settings.watching && woken) hotplug_take(loop->table, now);  // news comes with a wake-up only
        loop->table.on_time(now);
        writes_pending = look_after_writes(now);
        publish_outputs();
    }
    hotplug_stop();
    signal_connect_done(false);
    return 0;
}

void stop_loop() {
    loop->stop.store(1);
    platform::wake();
    if (loop->thread != nullptr) {
        platform::join_thread(loop->thread);
        loop->thread = nullptr;
    }
    loop->table.end();
    publish_outputs();
    platform::loop_close();
}

}  // namespace

int link_connect() {
    if (loop == nullptr) loop = new (std::nothrow) Loop();
    if (loop == nullptr) {
        log_message("vornak", "No memory for the device link");
        return 0;
    }
    loop->settings.read_time_limit_ms = read_time_limit_ms();
    loop->settings.watching = g_settings.watch_devices;
    loop->settings.key_list = &g_key_list;
    std::memcpy(loop->settings.initial_session_key, g_settings.initial_session_key, kKeyBytes);
    loop->settings.random_fill = random_fill;
    loop->stop.store(0);
    loop->connect_done = false;
    loop->connect_result = 0;
    loop->wait_failure_reported = false;
    loop->ports.clear_reports();
    loop->table.end();
    publish_outputs();
    if (!platform::loop_init()) {
        log_message("vornak", "Unable to start the reader thread");
        return 0;
    }
    platform::reset_wake();
    loop->thread = platform::start_thread(loop_main, nullptr);
    if (loop->thread == nullptr) {
        log_message("vornak", "Unable to start the reader thread");
        platform::loop_close();
        return 0;
    }
    int result = 0;
    {
        std::unique_lock<std::mutex> lock(loop->connect_mutex);
        loop->connect_done_signal.wait(lock, [] { return loop->connect_done; });
        result = loop->connect_result;
    }
    // With nothing connected and nothing to watch for, the loop has no work.
    if (result == 0 && !(loop->settings.watching && g_key_list.count > 0)) stop_loop();
    return result;
}

void link_forget_after_fork() {
    g_key_list.wipe();
    secure_wipe(g_settings.initial_session_key, sizeof g_settings.initial_session_key);
    if (loop == nullptr) return;
    if (loop->thread != nullptr) platform::abandon_thread(loop->thread);
    loop->thread = nullptr;
    for (int i = 0; i < kMaxDevices; ++i) platform::abandon_link(loop->ports.port(i).link);
    loop->table.forget();
    loop->publisher.forget();
    hotplug_forget();
    platform::abandon_loop();
    // Locks and the signal that the parent's threads may have been using.
    new (&loop->connect_mutex) std::mutex;
    new (&loop->connect_done_signal) std::condition_variable;
    loop->stop.store(0);
    loop->connect_done = false;
    loop->connect_result = 0;
    secure_wipe(loop->settings.initial_session_key, sizeof loop->settings.initial_session_key);
}

void link_disconnect() {
    if (loop != nullptr) {
        stop_loop();
        secure_wipe(loop->settings.initial_session_key, sizeof loop->settings.initial_session_key);
    }
    g_key_list.wipe();  // once the loop that reads it has stopped
}
