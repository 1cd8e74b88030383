// Fuzz target of the library's side of the daemon protocol (client mode): a
// played daemon on a Unix socket answers the library's requests with what
// the input says, and the library is driven through its exports.
//
// Input layout: the daemon's greeting, then steps, each one call of the
// library and the daemon's answer(s) to it.
//   greeting  1 byte form (below), 2 bytes device count
//   step      1 byte: bits 0-2 the call (0 device-only draw, 1 draw with
//             fallback, 2 bytes available, 3 device count, 4 a device's
//             status, 5 pool status), bits 3-4 the answer's form;
//             a draw: 2 more bytes, N = 1 + their value, plus 65536 when
//             bit 5 is set (two requests); bytes available: 4 more bytes,
//             the value answered; a device's status: 1 more byte, the index
//             plus 2 (a negative index is refused without a request)
// Answer forms: 0 the right answer (a draw's exact count of fresh device
// bytes; the status of as many devices as the greeting said, at most 20);
// 1 the right type but another content (an empty draw answer, the
// greeting a refusal, a status of byte 0's device count); 2 the right
// answer with one header byte replaced (the next 2 input bytes: which,
// and its value); 3 raw bytes in its place (the next byte: how many, then
// those bytes). The daemon sends each answer when a request has come, as
// vornakd does, and closes its writing side after the last one (or when no
// request follows a malformed answer soon).
//
// Checked on every input:
// - every request the library sent is well formed: first a greeting of
//   version 2 and no flags, then known types of their exact lengths, draws
//   of 1 to 65536 bytes without flags, one request per step (two for a draw
//   above 65536);
// - while every answer was well formed (forms 0 and 1), each call's result
//   is the model's: a device-only draw returns all its bytes, exactly those
//   the daemon sent, or none on an empty answer; a fallback draw is the
//   daemon's or, on an empty answer, all of it from the OS generator; the
//   bytes available as answered (at most the pool's size); the device
//   count of the status; a refused greeting makes every draw of device
//   bytes fail;
// - whatever the answers, a draw returns all it was asked or nothing, and
//   the device bytes any draw returns are bytes the daemon sent, each at
//   most once and in the order sent (none twice, none made up).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device_stream.h"
#include "vornak.h"
#include "vornak_status.h"
#include "wire/daemon_protocol.h"

namespace {

using fuzz::require;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
    bool empty() const { return left_ == 0; }
    unsigned byte() {
        if (left_ == 0) return 0;
        --left_;
        return *data_++;
    }
    unsigned u16() { return byte() | byte() << 8; }
    std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
    std::vector<unsigned char> bytes(std::size_t count) {
        count = std::min(count, left_);
        std::vector<unsigned char> out(data_, data_ + count);
        data_ += count;
        left_ -= count;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t left_;
};

enum Call { kDeviceDraw, kFallbackDraw, kAvailable, kDeviceCount, kDeviceStatus, kPoolStatus, kCalls };

struct Step {
    Call call;
    unsigned form;
    int count = 0;                 // draws
    std::uint32_t available = 0;   // bytes available
    int index = 0;                 // a device's status
    int devices = 0;               // in the status answered
    int pool_level = 0;            // the status's bytes available
    std::size_t stream_from = 0;   // where the draw's device bytes begin in the stream
    int requests = 1;              // that the call makes while the answers are well formed
};

// The daemon's output, built from the input before the library is driven.
class Script {
public:
    std::vector<unsigned char> out;
    // Where each answer ends in `out`, and whether it is well formed.
    std::vector<std::size_t> ends;
    std::vector<bool> right;
    fuzz::DeviceStream stream;
    std::size_t stream_used = 0;

    void message(std::uint8_t type, const unsigned char* payload, std::size_t length, Input& input, unsigned form) {
        append(type, payload, length, input, form);
        ends.push_back(out.size());
        right.push_back(form <= 1);
    }
    void append(std::uint8_t type, const unsigned char* payload, std::size_t length, Input& input, unsigned form) {
        unsigned char header[wire::kHeaderBytes];
        wire::put_header(header, type, static_cast<std::uint32_t>(length));
        if (form == 2) header[input.byte() % wire::kHeaderBytes] = static_cast<unsigned char>(input.byte());
        if (form == 3) {
            const std::vector<unsigned char> raw = input.bytes(input.byte());
            out.insert(out.end(), raw.begin(), raw.end());
            return;
        }
        out.insert(out.end(), header, header + sizeof header);
        out.insert(out.end(), payload, payload + length);
    }
    // A draw's answer of `count` fresh device bytes (form 1: empty).
    void bytes_answer(std::size_t count, Input& input, unsigned form) {
        if (form == 1) count = 0;
        std::vector<unsigned char> payload(count);
        stream.fill(payload.data(), stream_used, count);
        stream_used += count;
        message(wire::kBytes, payload.data(), count, input, form);
    }
    void status_answer(Step& step, Input& input) {
        const int devices = step.devices;
        const unsigned form = step.form;
        vnak_pool_status pool{};
        pool.size = sizeof pool;
        pool.bytes_available = step.pool_level = static_cast<int>(input.u16());
        vnak_device_status records[wire::kMaxStatusDevices]{};
        for (int i = 0; i < devices; ++i) {
            records[i].size = sizeof records[i];
            records[i].state = static_cast<int>(input.byte() % 8);
            std::snprintf(records[i].port_name, sizeof records[i].port_name, "/dev/ttyACM%d", i);
        }
        unsigned char payload[wire::kMaxStatusBytes];
        const std::size_t length = wire::encode_status(payload, pool, records, devices);
        message(wire::kStatusIs, payload, length, input, form);
    }
};

// The played daemon's socket, made once.
std::string g_address;
int g_listener = -1;
std::uint32_t g_next_base = 1;

void make_listener() {
    char directory[] = "/tmp/vornak-fuzz-client.XXXXXX";
    require(mkdtemp(directory) != nullptr, "no directory for the socket");
    g_address = std::string(directory) + "/vornakd.sock";
    g_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", g_address.c_str());
    require(g_listener >= 0 && bind(g_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                listen(g_listener, 4) == 0,
            "cannot listen");
    setenv("VORNAK_DAEMON", g_address.c_str(), 1);
    unsetenv("VORNAK_PORTS");
    signal(SIGPIPE, SIG_IGN);
}

// The length of the first whole request in `data`, 0 when it is not whole
// (a request that cannot be whole counts as whole: the check finds it).
std::size_t whole_request(const std::vector<unsigned char>& data, std::size_t from) {
    if (data.size() - from < wire::kHeaderBytes) return 0;
    const std::uint32_t length = wire::get_u32(data.data() + from + 4);
    if (length > wire::kDrawBytes) return data.size() - from;
    return data.size() - from >= wire::kHeaderBytes + length ? wire::kHeaderBytes + length : 0;
}

// Accepts the library's connection and answers each request with the
// script's next answer, as a daemon does. After a malformed answer the
// library may wait for bytes that never come: when no request follows
// within a short while, the writing side is closed. Keeps everything the
// library sent until it hangs up.
void play_daemon(const Script& script, std::vector<unsigned char>& requests) {
    pollfd wait{g_listener, POLLIN, 0};
    if (poll(&wait, 1, 10000) != 1) return;  // the library never connected
    const int fd = accept(g_listener, nullptr, nullptr);
    require(fd >= 0, "accept failed");
    std::size_t answered = 0;  // answers sent
    std::size_t taken = 0;     // request bytes answered
    bool writing = true;
    unsigned char buffer[4096];
    for (;;) {
        while (writing && answered < script.ends.size()) {
            const std::size_t length = whole_request(requests, taken);
            if (length == 0) break;
            taken += length;
            const std::size_t from = answered == 0 ? 0 : script.ends[answered - 1];
            const std::size_t to = script.ends[answered];
            for (std::size_t at = from; at < to;) {
                const ssize_t sent = send(fd, script.out.data() + at, to - at, MSG_NOSIGNAL);
                if (sent <= 0) break;  // the library hung up early
                at += static_cast<std::size_t>(sent);
            }
            ++answered;
        }
        if (writing && answered == script.ends.size()) {
            shutdown(fd, SHUT_WR);
            writing = false;
        }
        pollfd next{fd, POLLIN, 0};
        const bool patient = answered == 0 || script.right[answered - 1];
        if (poll(&next, 1, patient ? 10000 : 20) != 1) {
            if (!writing) break;
            shutdown(fd, SHUT_WR);
            writing = false;
            continue;
        }
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        requests.insert(requests.end(), buffer, buffer + got);
    }
    close(fd);
}

// The requests the library sent, checked; returns how many there were.
std::size_t check_requests(const std::vector<unsigned char>& requests) {
    std::size_t at = 0;
    std::size_t count = 0;
    while (at < requests.size()) {
        require(at + wire::kHeaderBytes <= requests.size(), "a request cut short");
        wire::Header header{};
        require(wire::parse_header(requests.data() + at, header), "a request's header is malformed");
        const unsigned char* payload = requests.data() + at + wire::kHeaderBytes;
        std::uint32_t expected = 0;
        if (count == 0) {
            require(header.type == wire::kHello, "the first request is not the greeting");
            expected = wire::kHelloBytes;
        } else if (header.type == wire::kDraw) {
            expected = wire::kDrawBytes;
        } else {
            require(header.type == wire::kAvailable || header.type == wire::kStatus, "a request of an unknown type");
        }
        require(header.length == expected, "a request of a wrong length");
        require(at + wire::kHeaderBytes + expected <= requests.size(), "a request's payload cut short");
        if (header.type == wire::kHello) {
            require(wire::get_u16(payload) == wire::kVersion && wire::get_u16(payload + 2) == 0, "a bad greeting");
        }
        if (header.type == wire::kDraw) {
            const std::uint32_t asked = wire::get_u32(payload);
            require(asked >= 1 && asked <= wire::kMaxDraw && wire::get_u32(payload + 4) == 0, "a bad draw request");
        }
        at += wire::kHeaderBytes + expected;
        ++count;
    }
    return count;
}

// Device bytes that the library returned: a piece of the daemon's output
// after the end of the last piece returned.
class DeviceBytes {
public:
    explicit DeviceBytes(const std::vector<unsigned char>& sent) : sent_(sent) {}
    void returned(const unsigned char* data, std::size_t count) {
        const auto from = sent_.begin() + static_cast<std::ptrdiff_t>(next_);
        const auto found = std::search(from, sent_.end(), data, data + count);
        require(found != sent_.end(), "device bytes returned that the daemon did not send, or sent once only");
        next_ = static_cast<std::size_t>(found - sent_.begin()) + count;
    }

private:
    const std::vector<unsigned char>& sent_;
    std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_listener();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    Script script;
    script.stream.restart(g_next_base);

    // The greeting.
    const unsigned greeting_form = input.byte() % 4;
    const int devices = static_cast<int>(input.u16());
    const int status_devices = std::min(devices, wire::kMaxStatusDevices);
    bool well_formed = greeting_form <= 1;
    const bool welcomed = greeting_form == 0;
    if (greeting_form == 1) {
        static const char kText[] = "no room";
        script.message(wire::kRefused, reinterpret_cast<const unsigned char*>(kText), sizeof kText - 1, input, 0);
    } else {
        unsigned char welcome[wire::kWelcomeBytes];
        wire::put_u16(welcome, wire::kVersion);
        wire::put_u16(welcome + 2, static_cast<std::uint16_t>(devices));
        wire::put_u32(welcome + 4, wire::kMaxDraw);
        script.message(wire::kWelcome, welcome, sizeof welcome, input, greeting_form);
    }

    // The steps and their answers.
    std::vector<Step> steps;
    while (!input.empty() && steps.size() < 64) {
        const unsigned op = input.byte();
        Step step{static_cast<Call>((op & 7) % kCalls), (op >> 3) & 3};
        switch (step.call) {
            case kDeviceDraw:
            case kFallbackDraw: {
                step.count = 1 + static_cast<int>(input.u16()) + ((op & 0x20) != 0 ? 65536 : 0);
                const int first = std::min(step.count, static_cast<int>(wire::kMaxDraw));
                step.stream_from = script.stream_used;
                script.bytes_answer(static_cast<std::size_t>(first), input, step.form);
                if (step.count > first && step.form != 1) {
                    // The second request's (an empty first answer ends the draw).
                    script.bytes_answer(static_cast<std::size_t>(step.count - first), input, step.form);
                    step.requests = 2;
                }
                break;
            }
            case kAvailable: {
                step.available = input.u32();
                unsigned char payload[wire::kAvailableIsBytes];
                wire::put_u32(payload, step.available);
                script.message(wire::kAvailableIs, payload, sizeof payload, input, step.form);
                break;
            }
            case kDeviceStatus:
                step.index = static_cast<int>(input.byte()) - 2;
                if (step.index < 0) {  // refused without asking the daemon
                    step.requests = 0;
                    break;
                }
                [[fallthrough]];
            case kDeviceCount:
            case kPoolStatus:
                step.devices = step.form == 1 ? static_cast<int>(input.byte() % 21) : status_devices;
                script.status_answer(step, input);
                break;
            case kCalls: break;
        }
        steps.push_back(step);
        if (script.out.size() > (1u << 20)) break;  // enough for one input
    }
    g_next_base += static_cast<std::uint32_t>(script.stream_used / 4 + 1);

    std::vector<unsigned char> requests;
    std::thread daemon([&] { play_daemon(script, requests); });
    vnak_connect();
    DeviceBytes device_bytes(script.out);
    std::vector<unsigned char> out(131072);
    // While every answer is well formed, the requests are counted exactly;
    // after a malformed one, at most the two of a draw per call.
    std::size_t exact_requests = 1;  // the greeting
    std::size_t most_requests = 1;
    bool connected = welcomed && well_formed;
    for (const Step& step : steps) {
        well_formed = well_formed && step.form <= 1;
        const bool exact = connected && well_formed;
        if (exact) exact_requests += static_cast<std::size_t>(step.requests);
        most_requests += 2;
        switch (step.call) {
            case kDeviceDraw:
            case kFallbackDraw: {
                int from_device = -1;
                const int device_only = step.call == kDeviceDraw ? 1 : 0;
                const int got = vnak_get_bytes(out.data(), step.count, device_only, &from_device);
                require(got == step.count || got == 0, "a draw returned part of what it asked");
                require(got == 0 || device_only == 0 || from_device == 1, "a device-only draw of other bytes");
                if (got > 0 && from_device == 1) {
                    // One answer's payload per request of at most 65536 bytes.
                    for (int at = 0; at < got; at += static_cast<int>(wire::kMaxDraw)) {
                        device_bytes.returned(out.data() + at,
                                              static_cast<std::size_t>(std::min(got - at, static_cast<int>(wire::kMaxDraw))));
                    }
                }
                if (exact) {
                    const bool served = step.form == 0;
                    require(from_device == (served ? 1 : 0), "a draw's source is not the daemon's answer");
                    require(got == (served || device_only == 0 ? step.count : 0), "a draw's count is not the model's");
                    if (served) {
                        require(script.stream.matches(out.data(), step.stream_from, static_cast<std::size_t>(got)),
                                "a draw returned other bytes than the daemon's");
                    }
                }
                break;
            }
            case kAvailable: {
                const int available = vnak_get_bytes_available();
                require(available >= 0 && available <= 131072, "bytes available out of range");
                if (exact) {
                    require(available == static_cast<int>(std::min<std::uint32_t>(step.available, 131072)),
                            "bytes available are not the daemon's");
                }
                break;
            }
            case kDeviceCount: {
                const int count = vnak_get_device_count();
                require(count >= 0 && count <= wire::kMaxStatusDevices, "a device count out of range");
                if (exact) require(count == step.devices, "a device count that is not the status's");
                break;
            }
            case kDeviceStatus: {
                vnak_device_status status{};
                status.size = sizeof status;
                const int result = vnak_get_device_status(step.index, &status);
                require(result == 0 || result == 1, "a device status result out of range");
                require(result == 0 || (step.index >= 0 && step.index < wire::kMaxStatusDevices),
                        "the status of a device that cannot be");
                if (exact) {
                    require(result == (step.index >= 0 && step.index < step.devices ? 1 : 0),
                            "a device's status where the daemon said otherwise");
                    require(result == 0 || std::strcmp(status.port_name, ("/dev/ttyACM" + std::to_string(step.index)).c_str()) == 0,
                            "a device's status of another device");
                }
                break;
            }
            case kPoolStatus: {
                vnak_pool_status pool{};
                pool.size = sizeof pool;
                vnak_get_pool_status(&pool);
                if (exact) require(pool.bytes_available == step.pool_level, "a pool status that is not the daemon's");
                break;
            }
            case kCalls: break;
        }
        if (!well_formed) connected = false;  // what follows a malformed answer is not predicted
    }
    vnak_disconnect();
    daemon.join();
    const std::size_t sent = check_requests(requests);
    if (greeting_form == 1) require(sent == 1, "requests after a refusal");
    if (connected) require(sent == exact_requests, "not one request per call");
    require(sent <= most_requests, "more requests than calls");
    return 0;
}
