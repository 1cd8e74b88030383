// The simulated world's types: ports, devices, the driver, the outputs
// the table and conditioner are handed, and the world itself (sim_world.cpp
// steps it, sim_invariants.cpp checks it). Internal to the simulation.
#ifndef VORNAK_SIM_WORLD_INTERNAL_H
#define VORNAK_SIM_WORLD_INTERNAL_H

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>
#include "core/conditioner.h"
#include "core/device_table.h"
#include "device_model.h"
#include "emulator.h"
#include "fault_plan.h"
#include "host/status.h"
#include "output_queue.h"
#include "security/security.h"
#include "sim_conditioning.h"
#include "vornak.h"

#include "sim_world.h"

namespace sim {
namespace world {


using emulator::Config;
using emulator::Step;
using emulator::detail::Clock;
using emulator::detail::DeviceModel;
using emulator::detail::FaultPlan;
using emulator::detail::Hooks;
using emulator::detail::OutputQueue;
using emulator::detail::Piece;
using Micros = std::int64_t;

constexpr Micros kMs = 1000;
// Backoff (30 s), the quarantine's pause (60 s), a handshake, and after a
// health failure the probation (about 2050 blocks; health faults go to
// devices of 100 frames/s or more).
constexpr Micros kLivenessBound = 125000 * kMs;
constexpr double kHealthFaultRate = 100;
constexpr Micros kHealthyGap = 100 * kMs;
constexpr int kUnreadFrames = 16;  // the device's backlog limit, as the emulator keeps it

inline Clock::time_point at(Micros t) { return Clock::time_point(std::chrono::microseconds(t)); }

// Six identical bytes in a row: the repetition count test fails on them.
inline bool has_run(const std::array<unsigned char, 32>& bytes) {
    int run = 1;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        run = bytes[i] == bytes[i - 1] ? run + 1 : 1;
        if (run >= 6) return true;
    }
    return false;
}

struct Block {
    std::array<unsigned char, 32> bytes;
    bool operator==(const Block& other) const { return bytes == other.bytes; }
};
struct BlockHash {
    std::size_t operator()(const Block& b) const {
        std::uint64_t v;
        std::memcpy(&v, b.bytes.data(), sizeof v);
        return static_cast<std::size_t>(v);
    }
};
// A block a device put on the line intact.
struct Emitted {
    int device;
    long index;        // in the device's order
    long disturbance;  // the device's disturbance count when it was sent
    bool faulty;       // shaped by a health fault in a way the host can tell from the block
    bool shaped;       // shaped by a health fault at all
};

// Seeded randomness of the host's nonces (one world at a time on a thread).
inline thread_local std::mt19937_64 nonce_random;
inline bool sim_random_fill(unsigned char* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(nonce_random());
    return true;
}

class World;

// The named probabilities of a schedule, printed with each seed.
enum class Chance { device_faults, port_faults, watching, sha256, mix, announcements, permission_delay };
struct NamedProbability {
    const char* name;
    double p;
};
constexpr NamedProbability kProbabilities[] = {
    {"device faults", 0.6},  // a device gets faults of its own
    {"port faults", 0.35},   // the schedule has faults of ports
    {"watching", 0.95},      // lost and new devices are looked for
    {"sha256", 0.3},         // the conditioning mode (else none)
    {"mix", 0.3},
    {"announcements", 0.5},     // the system announces ports (when watching)
    {"permission delay", 0.5},  // an announced port opens only later
};
constexpr double probability(Chance c) { return kProbabilities[static_cast<int>(c)].p; }
// With announcements the scan runs this seldom, so that the tries of
// announced ports do the finding.
constexpr long kAnnouncingScanMs = 4000;

// The world running on this thread (the table's try observer has no context).
inline thread_local World* current_world = nullptr;
void observe_try(const char* name, PortTry result, TrySource source, std::int64_t);

struct Device final : private Hooks {
    Device(World& world, int id, const Config& c)
        : world_(world), id_(id), config(c), faults(config), model(config, faults, out, *this) {
        model.power_up(false);
    }
    void reset_started() override;
    void command(const char*, std::size_t) override {}
    void long_term_key(const unsigned char*) override {}
    void session_key(const unsigned char*) override { ++disturbance; }
    void hang_up_now() override;

    World& world_;
    int id_;
    Config config;
    FaultPlan faults;
    OutputQueue out;
    DeviceModel model;
    bool listed = true;
    bool own_faults = false;   // faults of its own or of its port in the schedule
    bool gone = false;         // hung up for good
    long emitted = 0;
    long disturbance = 0;
    std::vector<Micros> resets;
    bool frame_sent = false;   // unlisted: its Serial Number Frame is on the line
    bool frame_seen = false;   // unlisted: the host has read it since the last reset
    // What the host made of it.
    long last_pooled = -1;
    long last_pooled_disturbance = -1;
    Micros last_pooled_at = -1;
    bool pooled_after_quiet = false;
    long shaped_pooled = 0;      // blocks shaped by a health fault that passed the tests, this stream
    bool quarantined = false;    // its slot's health monitor quarantined it for good
};

struct Port {
    std::string name;
    Micros opens_at = 0;       // announced: the port cannot be opened before then
    Device* device = nullptr;  // plugged in, or none
    Device* owner = nullptr;   // the listed device that belongs here
    bool alive = true;         // the line is up
    bool dying = false;        // hung up: the host reads what is left, then the port fails
    Micros revive_at = -1;     // a replug: back (fresh) then
    int open_by = -1;          // slot
    Micros opened_at = 0;
    std::string to_host;  // sent, not yet read by the host
    Micros writes_blocked_until = 0;
    std::vector<unsigned char> pending_write;
    bool write_pending = false;
    bool write_failed = false;
};

enum class PortFaultKind { hang_up, replug, write_stall, stranger };
struct PortFault {
    Micros at;
    int port;
    PortFaultKind kind;
    Micros duration;
    bool done = false;
    bool undone = false;
};

class Driver final : public PortDriver {
public:
    explicit Driver(World& world) : world_(world) {}
    bool open(int slot, const char* name) override;
    void close(int slot) override;
    void purge(int slot) override;
    void send_break(int slot) override;
    void write(int slot, const unsigned char* bytes, unsigned int count) override;
    void find_candidates(Candidates& out) override;

private:
    World& world_;
};

// The table's checked blocks: checked against what the devices sent, given
// to the reference, then to the world's conditioner.
class Blocks final : public BlockSink {
public:
    explicit Blocks(World& world) : world_(world) {}
    void take(int slot, const char* port, const unsigned char* block32) override;
    void ended(int slot, const char* port, const char* reason) override;
    void reset_pool() override;

private:
    World& world_;
};

// The conditioner's hand-off: every block checked against the reference.
class Pool final : public PoolHandOff {
public:
    explicit Pool(World& world) : world_(world) {}
    void push(const unsigned char* block32) override;
    void reset() override;

private:
    World& world_;
};

// Announced ports: a try of the table, for the world of this thread.
struct AnnouncedPort {
    Micros appeared = -1;  // announced then (-1: no tries due)
    Micros last_try = -1;
    int next_gap_ms = 10;
    bool opened = false;
};

class World {
public:
    World(std::uint64_t seed, bool write_stall)
        : seed_(seed), write_stall_(write_stall), random_(seed), driver_(*this), blocks_(*this), pool_(*this),
          conditioner_(std::make_unique<Conditioner>(pool_)) {}

    Result run();

    // For the driver and the devices.
    Port* port_of_slot(int slot);
    Port* port_named(const char* name);
    void fail(const std::string& what);
    void pooled(int slot, const unsigned char* block32);
    void ended(int slot) { reference_.ended(slot); }
    void made(const unsigned char* block32) {
        const std::string wrong = reference_.made(block32);
        if (!wrong.empty()) fail(wrong);
    }
    void pool_emptied() { reference_.reset(); }
    void write_log();
    void tried(const char* name, PortTry result, TrySource source);
    void announce(Port& port);
    void vanish(Port& port);
    bool port_opens(const Port& port) const;
    ConditionedPool reference_;
    std::unique_ptr<Conditioner>& conditioner() { return conditioner_; }
    void line_down(Device& device, bool replug);
    void device_reset(Device& device);
    Micros now() const { return now_; }
    int abandoned_writes = 0;  // writes still in progress when their port was closed
    std::vector<Port> ports;
    DeviceTable table;

private:
    Config random_config(int id, double rate);
    void add_config_faults(Config& c, Device& d);
    void build();
    void build_write_stall();
    void check_write_stall();
    void clear_faults();
    Micros next_event() const;
    void port_faults();
    void step_devices();
    void step_host();
    void finish_writes();
    void choose_conditioning(int count);
    void choose_announcements();
    void check_pool();
    void check_ports();
    bool all_served_after_quiet();
    void check_liveness();
    std::int64_t now_ms() const { return now_ / kMs; }
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
    void note(const char* format, long a = 0, long b = 0, long c = 0);

    std::uint64_t seed_;
    bool write_stall_;
    std::mt19937_64 random_;
    Driver driver_;
    Blocks blocks_;
    Pool pool_;
    std::unique_ptr<Conditioner> conditioner_;
    ConditionMode mode_ = ConditionMode::none;
    int mix_min_ = 1;
    bool announcing_ = false;        // the system announces ports that appear and vanish
    int permission_delay_ms_ = 0;    // an announced port opens this long after it appeared
    std::unordered_map<std::string, AnnouncedPort> announced_;
    MachineSettings settings_;
    KeyList list_{};
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<PortFault> port_faults_;
    std::unordered_map<Block, Emitted, BlockHash> emitted_;
    Micros now_ = 0;
    Micros fault_end_ = 0;
    bool quiet_ = false;
    bool stranger_plugged_ = false;
    Result result_;
};

}  // namespace world
}  // namespace sim

#endif
