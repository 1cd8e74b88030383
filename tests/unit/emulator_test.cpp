// The emulated device driven over its pty with raw POSIX calls and the
// security core: reset, handshakes, entropy frames and a few faults.
#include "emulator.h"
#include "security/security.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Serial "dm9ybmFrLWVtdS0x" ("vornak-emu-1") and a long-term key of 0..31.
const unsigned char kSerial[12] = {'v', 'o', 'r', 'n', 'a', 'k', '-', 'e', 'm', 'u', '-', '1'};
// Twelve bytes are four groups of three, so Base64 gives 16 characters without padding.
const char kSerialText[] = "dm9ybmFrLWVtdS0x";

// Takes the length explicitly, so NUL bytes in a frame survive. The default is a whole frame;
// shorter lengths pick out a prefix or a field.
std::string text(const unsigned char* f, std::size_t n = 64) { return std::string(reinterpret_cast<const char*>(f), n); }

// The host's end of the line, using plain descriptor calls so that the emulator is tested without
// the library's own port code. It opens the port by name below /dev and closes it on destruction.
// Waiting goes through read_bytes, which works against a deadline, so a silent device leads to a
// failed check and not to a hang.
class Host {
public:
    explicit Host(const std::string& port) {
        // O_NOCTTY keeps the pty from becoming the test's controlling terminal. O_NONBLOCK leaves
        // the waiting to poll, so a read cannot block past its deadline.
        fd_ = open(("/dev/" + port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios tio{};
        tcgetattr(fd_, &tio);
        // With a terminal's usual settings the line would turn CR into LF inside frames, hold
        // input back until a line end and echo frames to the device as if they were commands.
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    ~Host() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void send(const void* data, std::size_t n) const {
        ASSERT_EQ(write(fd_, data, n), static_cast<ssize_t>(n));
    }
    // Sends the reset byte twice with a flush in between. The pause lets frames already under way
    // arrive, the flush drops them, and what is read afterwards answers the second byte. The pair
    // counts as one reset on the device, as the reconnect test checks.
    void reset() const {
        const unsigned char brk = 0x03;
        send(&brk, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tcflush(fd_, TCIFLUSH);
        send(&brk, 1);
    }
    // Exactly `n` bytes within `timeout_ms`, or fewer on time-out.
    std::size_t read_bytes(unsigned char* out, std::size_t n, int timeout_ms = 2000) const {
        std::size_t got = 0;
        // One deadline for the whole request: bytes that trickle in do not extend it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (got < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            // A time-out or an interrupted wait goes back to the loop head, where the deadline
            // decides.
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            const ssize_t r = read(fd_, out + got, n - got);
            // Data may come in pieces of any size, so it is collected until n bytes are there. End
            // of file, or an error other than EAGAIN such as the one after a hang-up, ends the
            // wait at once with what has been read.
            if (r > 0) got += static_cast<std::size_t>(r);
            else if (r == 0 || errno != EAGAIN) break;
        }
        return got;
    }
    // Long enough for a sanitizer build on a loaded machine: only a failing
    // case waits it out.
    bool frame(unsigned char* out, int timeout_ms = 10000) const { return read_bytes(out, 64, timeout_ms) == 64; }
    // True when no byte came in time. A byte that does come is consumed, so later frame reads
    // would start one byte late. A line that was hung up also counts as quiet, and at once;
    // hangs_up tells the two apart.
    bool quiet(int ms) const {
        unsigned char b;
        return read_bytes(&b, 1, ms) == 0;
    }

private:
    int fd_ = -1;
};

// The complete frame that a device with this serial sends after a reset, tagged under the default
// initial session key. It has no varying part, so tests can compare all 64 bytes.
std::string expected_serial_frame() {
    char f[kFrameBytes];
    make_serial_frame(kSerial, kInitialSessionKeyDefault, f);
    EXPECT_EQ(std::string(f + kFramePayloadAt, 16), kSerialText);
    return std::string(f, kFrameBytes);
}

// The host's copy of the two keys a handshake yields: derived comes from the long-term key in the
// "L" step, and session comes from derived in the "K" step. Later session re-keys replace session
// and leave derived as it is.
struct Keys {
    unsigned char derived[32];
    unsigned char session[32];
};

// Owns the configuration and one device, both tied to the fixed serial and long-term key. A test
// changes config first and then calls start(), since the device receives the configuration at that
// point.
class EmulatorTest : public ::testing::Test {
protected:
    emulator::Config config;
    emulator::Emulator device;
    unsigned char long_term[32];

    void SetUp() override {
        std::memcpy(config.serial, kSerial, 12);
        for (int i = 0; i < 32; ++i) long_term[i] = static_cast<unsigned char>(i);
        std::memcpy(config.long_term_key, long_term, 32);
        config.rate = 0;
        // A fixed seed makes the device's plaintext repeat from run to run.
        config.seed = 7;
    }
    void start() { ASSERT_TRUE(device.start(config)); }

    // Reset, Serial Number Frame, M/L/K: every reply verified, keys
    // derived on the host side independently.
    void connect(Host& host, Keys& keys, const unsigned char* frame_key = kInitialSessionKeyDefault) {
        unsigned char f[64];
        host.reset();
        ASSERT_TRUE(host.frame(f));
        // The sequence is strict: each reply is read and checked before the next command goes out,
        // so a failure points to the step that caused it.
        ASSERT_EQ(text(f, 4), "* S!");
        ASSERT_TRUE(frame_is_valid(reinterpret_cast<char*>(f), kSerial, frame_key));
        // With another key the tag differs, so the byte-for-byte comparison holds for the default
        // key alone.
        if (frame_key == kInitialSessionKeyDefault) {
            ASSERT_EQ(text(f), expected_serial_frame());
        }

        // The same nonce must go into the "M" tag and the "L" command, because the device answers
        // "L" only for a nonce that the tag covers.
        const unsigned char host_nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 254};
        char mac[kMacCommandBytes];
        make_mac_command(kSerial, long_term, host_nonce, mac);
        host.send(mac, sizeof mac);
        ASSERT_TRUE(host.frame(f));
        ASSERT_EQ(text(f, 4), "* M>");
        // Replies of the handshake are tagged under frame_key, the key in force before a session
        // key exists.
        ASSERT_TRUE(frame_is_valid(reinterpret_cast<char*>(f), kSerial, frame_key));

        char cmd[kRekeyCommandBytes];
        make_rekey_command('L', host_nonce, cmd);
        host.send(cmd, sizeof cmd);
        ASSERT_TRUE(host.frame(f));
        ASSERT_EQ(text(f, 4), "* L!");
        ASSERT_TRUE(frame_is_valid(reinterpret_cast<char*>(f), kSerial, frame_key));
        // Read like a frame number, where "BA" is 1, "MA" is 12, which agrees with the 12 nonce
        // bytes decoded below.
        ASSERT_EQ(text(f + 4, 2), "MA");
        // 48 Base64 characters can yield up to 36 bytes, so the buffer holds the largest result
        // even though 12 are expected.
        unsigned char device_nonce[36];
        ASSERT_EQ(base64_decode(device_nonce, reinterpret_cast<char*>(f) + 6, 48), 12);
        // Both nonces enter the key, so host and device arrive at the same key without it crossing
        // the line.
        derive_key(kSerial, long_term, kPersonalisationLongTermRekey, device_nonce, 12, host_nonce, keys.derived);

        // The session step starts from keys.derived, so it must come after the derivation above.
        session_rekey(host, keys, frame_key);
    }

    // Sends "K", finds the reply and derives a new session key from keys.derived, which an earlier
    // connect must have set. The frame_key is the key in force when the reply is sent: the initial
    // key during a handshake, or the previous session key in a running stream. Callers in
    // mid-stream keep a copy of the old keys, because keys.session is overwritten at the end.
    void session_rekey(Host& host, Keys& keys, const unsigned char* frame_key) {
        unsigned char f[64];
        const unsigned char host_nonce[12] = {99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 0};
        char cmd[kRekeyCommandBytes];
        make_rekey_command('K', host_nonce, cmd);
        host.send(cmd, sizeof cmd);
        // Entropy frames already on their way come first, as the host's
        // frame wait allows.
        int examined = 0;
        // Reads at most 49 frames. With 48 entropy frames ahead of it the reply is still found;
        // after 49 other frames the loop gives up and the check below fails.
        do {
            ASSERT_TRUE(host.frame(f));
        } while (text(f, 4) != "* K!" && ++examined < 49);
        ASSERT_EQ(text(f, 4), "* K!");
        ASSERT_TRUE(frame_is_valid(reinterpret_cast<char*>(f), kSerial, frame_key));
        ASSERT_EQ(text(f + 4, 2), "MA");
        unsigned char device_nonce[36];
        ASSERT_EQ(base64_decode(device_nonce, reinterpret_cast<char*>(f) + 6, 48), 12);
        derive_key(kSerial, keys.derived, kPersonalisationSessionRekey, device_nonce, 12, host_nonce, keys.session);
    }

    // Decrypts an entropy frame; false when its payload is not 32 bytes.
    static bool decrypt(const unsigned char* f, const unsigned char* session, unsigned char plain[32]) {
        unsigned char cipher[36];
        // The payload field has a fixed 48 characters, so its decoded length tells a proper
        // entropy block from a malformed one.
        if (base64_decode(cipher, reinterpret_cast<const char*>(f) + 6, 48) != 32) return false;
        unsigned char stream[32];
        // The keystream depends on the two sub-code characters as well as on the key, so each
        // frame number has its own stream, and decryption needs the number exactly as sent.
        entropy_keystream(kSerial, session, reinterpret_cast<const char*>(f) + 4, stream);
        for (int i = 0; i < 32; ++i) plain[i] = static_cast<unsigned char>(cipher[i] ^ stream[i]);
        return true;
    }
};

TEST_F(EmulatorTest, ResetGivesTheSerialNumberFrameOnEveryReconnect) {
    start();
    for (int cycle = 0; cycle < 20; ++cycle) {
        // A new host in each cycle closes and reopens the port, so the device has to survive
        // losing its host and start afresh on the next reset.
        Host host(device.port_name());
        ASSERT_TRUE(host.ok());
        host.reset();
        unsigned char f[64];
        ASSERT_TRUE(host.frame(f)) << "cycle " << cycle;
        EXPECT_EQ(text(f), expected_serial_frame());
        EXPECT_TRUE(host.quiet(50)) << "nothing but the Serial Number Frame before a command";
    }
    // Each cycle sends two reset bytes, yet one reset per cycle is counted.
    EXPECT_EQ(device.resets(), 20);
}

TEST_F(EmulatorTest, HandshakeKeysAgreeAndEntropyFramesDecryptToWhatWasSent) {
    // The process id in the name keeps test processes that run side by side from sharing a file.
    config.plain_out = testing::TempDir() + "emulator_test_plain_" + std::to_string(getpid()) + ".bin";
    std::remove(config.plain_out.c_str());
    start();
    Host host(device.port_name());
    Keys keys{};
    connect(host, keys);
    EXPECT_EQ(device.session_rekeys(), 1);

    std::vector<std::vector<unsigned char>> received;
    for (int i = 0; i < 30; ++i) {
        unsigned char f[64];
        ASSERT_TRUE(host.frame(f));
        ASSERT_EQ(f[2], 'E');
        ASSERT_TRUE(frame_is_valid(reinterpret_cast<char*>(f), kSerial, keys.session)) << i;
        // The handshake key must no longer work, which shows that the device really changed to the
        // session key.
        EXPECT_FALSE(frame_is_valid(reinterpret_cast<char*>(f), kSerial, kInitialSessionKeyDefault));
        EXPECT_EQ(decode_sub_code(reinterpret_cast<char*>(f) + 4), i);
        // 32 bytes make 44 Base64 characters, the last of them '='. The payload starts at offset
        // 6, so the '=' is at 49, and four spaces fill the field up to 48 characters.
        EXPECT_EQ(f[49], '=');
        EXPECT_EQ(text(f + 50, 4), "    ");
        unsigned char plain[32];
        ASSERT_TRUE(decrypt(f, keys.session, plain));
        received.emplace_back(plain, plain + 32);
    }
    const auto sent = device.sent_blocks();
    // The device sends ahead of the host, so its record may be longer; the received blocks must
    // match its beginning.
    ASSERT_GE(sent.size(), received.size());
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(sent[i].sequence, static_cast<int>(i));
        EXPECT_EQ(received[i], std::vector<unsigned char>(sent[i].plaintext, sent[i].plaintext + 32));
    }
    EXPECT_NE(received[0], received[1]);

    const auto cmds = device.commands();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].size(), 9u);
    EXPECT_EQ(cmds[0][0], 'M');
    // substr(17) runs to the end of the command, so this also checks that "L" has exactly 18
    // characters, the last one a full stop.
    EXPECT_EQ(cmds[1].substr(0, 1) + cmds[1].substr(17), "L.");
    EXPECT_EQ(cmds[2].substr(0, 1) + cmds[2].substr(17), "K.");

    // A session re-key in the middle of the stream: "* K!" comes within the
    // frames a host examines, tagged under the key in force, and the
    // numbering restarts at 0 under the new key.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the stream run ahead
    // Copied because session_rekey overwrites the session key, while the reply to it is still
    // tagged under the old one.
    const Keys first = keys;
    session_rekey(host, keys, first.session);
    unsigned char f[64];
    // The very next frame must belong to the new session: no frame under the old key may follow
    // the "* K!" reply.
    ASSERT_TRUE(host.frame(f));
    EXPECT_TRUE(frame_is_valid(reinterpret_cast<char*>(f), kSerial, keys.session));
    EXPECT_EQ(decode_sub_code(reinterpret_cast<char*>(f) + 4), 0);
    EXPECT_EQ(device.session_rekeys(), 2);

    // Stopped first, so that the record no longer grows while the file is compared with it.
    device.stop();
    const std::vector<unsigned char> all = device.plaintext();
    FILE* file = std::fopen(config.plain_out.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // One byte more than expected, so a file that is too long gives a longer result and fails the
    // comparison.
    std::vector<unsigned char> written(all.size() + 1);
    const std::size_t n = std::fread(written.data(), 1, written.size(), file);
    std::fclose(file);
    written.resize(n);
    EXPECT_EQ(written, all);
    std::remove(config.plain_out.c_str());
}

TEST_F(EmulatorTest, FramesTheHostNeverReadLeaveTheRecordAtTheNextReset) {
    config.plain_out = testing::TempDir() + "emulator_test_unread_" + std::to_string(getpid()) + ".bin";
    std::remove(config.plain_out.c_str());
    start();
    {
        Host host(device.port_name());
        Keys keys{};
        connect(host, keys);
        unsigned char f[64];
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(host.frame(f));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stream runs ahead
        // The record counts frames when they are sent, so for now it holds more than the ten that
        // were read.
        EXPECT_GT(device.sent_blocks().size(), 10u);
    }
    Host again(device.port_name());
    // The frames still waiting on the line are lost at the reset, and the device must take them
    // back out of its record.
    again.reset();
    unsigned char f[64];
    ASSERT_TRUE(again.frame(f));
    EXPECT_EQ(text(f), expected_serial_frame());
    EXPECT_EQ(device.sent_blocks().size(), 10u);
    device.stop();
    struct stat st{};
    ASSERT_EQ(stat(config.plain_out.c_str(), &st), 0);
    // Ten blocks of 32 bytes: the file is cut back along with the record in memory.
    EXPECT_EQ(st.st_size, 320);
    std::remove(config.plain_out.c_str());
}

// The four FIPS 140-2 statistical tests over 20000 bits.
void expect_fips_140_2(const std::vector<unsigned char>& bytes) {
    // 2500 bytes hold the 20000 bits tested; further bytes are ignored.
    ASSERT_GE(bytes.size(), 2500u);
    auto bit = [&](int i) { return (bytes[static_cast<std::size_t>(i / 8)] >> (i % 8)) & 1; };
    int ones = 0;
    for (int i = 0; i < 20000; ++i) ones += bit(i);
    EXPECT_TRUE(ones > 9725 && ones < 10275) << "monobit " << ones;
    long counts[16] = {};
    for (int i = 0; i < 2500; ++i) {
        // Each byte gives two 4-bit values, so 5000 of them are counted in 16 classes.
        ++counts[bytes[static_cast<std::size_t>(i)] & 15];
        ++counts[bytes[static_cast<std::size_t>(i)] >> 4];
    }
    double sum = 0;
    for (long c : counts) sum += static_cast<double>(c * c);
    // Perfectly even counts of 312.5 would give 16 / 5000 * 1562500 - 5000 = 0. The lower limit
    // therefore rejects data that is too regular, and the upper one data that is too uneven.
    const double poker = 16.0 / 5000.0 * sum - 5000.0;
    EXPECT_TRUE(poker > 2.16 && poker < 46.17) << "poker " << poker;
    // Indexed by bit value and run length. Index 6 collects runs of six and more, and index 0
    // stays unused.
    int runs[2][7] = {};
    int longest = 0;
    // The loop has no step of its own: i jumps to the end of the run just measured. A run holds at
    // least the bit at i, so each pass moves forward.
    for (int i = 0; i < 20000;) {
        int j = i;
        while (j < 20000 && bit(j) == bit(i)) ++j;
        const int len = j - i;
        longest = std::max(longest, len);
        ++runs[bit(i)][std::min(len, 6)];
        i = j;
    }
    EXPECT_LT(longest, 26) << "long run";
    // The leading 0 fills the unused index, so the run length can serve as the index directly.
    const int low[7] = {0, 2315, 1114, 527, 240, 103, 103};
    const int high[7] = {0, 2685, 1386, 723, 384, 209, 209};
    for (int v = 0; v < 2; ++v)
        for (int len = 1; len <= 6; ++len)
            EXPECT_TRUE(runs[v][len] >= low[len] && runs[v][len] <= high[len])
                << "runs of " << v << " length " << len << ": " << runs[v][len];
}

TEST_F(EmulatorTest, PlaintextPassesFipsTestsAndFollowsTheSeed) {
    std::vector<unsigned char> streams[2];
    for (int run = 0; run < 2; ++run) {
        emulator::Emulator dev;
        // A device and configuration of its own for each run, so the seed is the one difference
        // between the two streams.
        emulator::Config c = config;
        c.seed = run == 0 ? 7 : 8;
        ASSERT_TRUE(dev.start(c));
        Host host(dev.port_name());
        Keys keys{};
        connect(host, keys);
        unsigned char f[64];
        // 80 frames of 32 bytes are 2560 bytes, just above the 2500 that the tests need.
        for (int i = 0; i < 80; ++i) {
            ASSERT_TRUE(host.frame(f));
            unsigned char plain[32];
            ASSERT_TRUE(decrypt(f, keys.session, plain));
            streams[run].insert(streams[run].end(), plain, plain + 32);
        }
        expect_fips_140_2(streams[run]);
    }
    EXPECT_NE(streams[0], streams[1]);
    // The same seed gives the same plaintext.
    start();
    Host host(device.port_name());
    Keys keys{};
    connect(host, keys);
    unsigned char f[64];
    ASSERT_TRUE(host.frame(f));
    unsigned char plain[32];
    ASSERT_TRUE(decrypt(f, keys.session, plain));
    EXPECT_EQ(std::vector<unsigned char>(plain, plain + 32), std::vector<unsigned char>(streams[0].begin(), streams[0].begin() + 32));
}

TEST_F(EmulatorTest, WrongMacTagOrInitialKeyMismatchMeansSilence) {
    start();
    Host host(device.port_name());
    unsigned char f[64];
    host.reset();
    ASSERT_TRUE(host.frame(f));
    const unsigned char nonce[12] = {5};
    const unsigned char other[12] = {6};
    char mac[kMacCommandBytes];
    make_mac_command(kSerial, long_term, other, mac);  // tag over a different nonce
    host.send(mac, sizeof mac);
    ASSERT_TRUE(host.frame(f));
    // The device acknowledges a wrong tag as well, so "* M>" does not tell the host whether the
    // tag was right. The mismatch shows at the next step.
    EXPECT_EQ(text(f, 4), "* M>");
    char cmd[kRekeyCommandBytes];
    make_rekey_command('L', nonce, cmd);
    host.send(cmd, sizeof cmd);
    EXPECT_TRUE(host.quiet(200)) << "no \"* L!\" for a nonce the tag does not cover";
    // With "L" refused there is no derived key for a session step to start from.
    make_rekey_command('K', nonce, cmd);
    host.send(cmd, sizeof cmd);
    EXPECT_TRUE(host.quiet(200)) << "no session re-key without a long-term re-key";
}

TEST_F(EmulatorTest, AnotherInitialSessionKeyTagsEverythingUnderIt) {
    for (int i = 0; i < 32; ++i) config.initial_session_key[i] = static_cast<unsigned char>(0xa0 + i);
    // The key bytes alone do not select the key; this switch goes with them.
    config.initial_session_key_set = true;
    start();
    Host host(device.port_name());
    unsigned char f[64];
    host.reset();
    ASSERT_TRUE(host.frame(f));
    EXPECT_NE(text(f), expected_serial_frame());
    EXPECT_TRUE(frame_is_valid(reinterpret_cast<char*>(f), kSerial, config.initial_session_key));
    Keys keys{};
    // Resets the device again and runs the whole handshake under the other key, so the replies to
    // "M", "L" and "K" are covered too.
    connect(host, keys, config.initial_session_key);
}

TEST_F(EmulatorTest, SequenceExhaustionWaitsForTheNextSessionRekey) {
    start();
    Host host(device.port_name());
    Keys keys{};
    connect(host, keys);
    unsigned char f[64];
    // The number is two Base64 digits, 64 * 64 = 4096 values, so the frames run from 0 to 4095 and
    // a number is not used twice under one key.
    for (int i = 0; i < 4096; ++i) {
        ASSERT_TRUE(host.frame(f)) << i;
        ASSERT_EQ(decode_sub_code(reinterpret_cast<char*>(f) + 4), i);
    }
    // Here f still holds frame 4095; the last frame is as valid as the others.
    EXPECT_TRUE(frame_is_valid(reinterpret_cast<char*>(f), kSerial, keys.session));
    EXPECT_TRUE(host.quiet(100)) << "nothing after frame 4095";
    const Keys old = keys;
    // The re-key must be answered although the stream has stopped, and it opens a new range of
    // numbers under a new key.
    session_rekey(host, keys, old.session);
    ASSERT_TRUE(host.frame(f));
    EXPECT_TRUE(frame_is_valid(reinterpret_cast<char*>(f), kSerial, keys.session));
    EXPECT_EQ(decode_sub_code(reinterpret_cast<char*>(f) + 4), 0);
}

// Faults as the host sees them on the wire, after a full connect.
struct FaultCase {
    const char* name;
    // A plain function pointer, so the table's lambdas must not capture anything. It runs before
    // the device starts.
    void (*configure)(emulator::Config&);
    // Checks frame `index` (from 1) given the session key; returns false to stop.
    void (*check)(const std::vector<std::string>& frames, const unsigned char* session);
    // The number of frames to ask for. Some cases ask for more than the device will send, so the
    // shorter result shows that the stream stopped there.
    int frames;
};

// Stops at the first frame that is not complete within 500 ms, so the result may be shorter than
// count. Bytes of an incomplete frame are dropped.
std::vector<std::string> read_frames(Host& host, int count) {
    std::vector<std::string> out;
    unsigned char f[64];
    for (int i = 0; i < count && host.frame(f, 500); ++i) out.push_back(text(f));
    return out;
}

bool valid(const std::string& f, const unsigned char* key) { return frame_is_valid(f.data(), kSerial, key); }
int seq(const std::string& f) { return decode_sub_code(f.data() + 4); }

// The *_at settings count frames from 1 while fr counts from 0, so a fault at 2 shows in fr[1].
// The frames are read in fixed steps of 64 bytes without looking for frame starts, so stray bytes
// shift all that follows.
const FaultCase kFaults[] = {
    {"bad_tag_every_3", [](emulator::Config& c) { c.bad_tag_every = 3; },
     [](const std::vector<std::string>& fr, const unsigned char* k) {
         ASSERT_EQ(fr.size(), 6u);
         // With every third tag bad, fr[2] and fr[5] must fail and the other four must pass.
         for (std::size_t i = 0; i < fr.size(); ++i) EXPECT_EQ(valid(fr[i], k), (i + 1) % 3 != 0) << i;
         // A frame with a bad tag still uses up its number, so the one after it carries 3.
         EXPECT_EQ(seq(fr[3]), 3);
     }, 6},
    {"gap_at_2", [](emulator::Config& c) { c.gap_at = 2; c.gap_size = 5; },
     [](const std::vector<std::string>& fr, const unsigned char* k) {
         ASSERT_EQ(fr.size(), 3u);
         EXPECT_TRUE(valid(fr[1], k));
         EXPECT_EQ(seq(fr[0]), 0);
         // Frame 2 would have had number 1; a gap of 5 moves it to 6, and counting goes on from
         // there.
         EXPECT_EQ(seq(fr[1]), 6);
         EXPECT_EQ(seq(fr[2]), 7);
     }, 3},
    {"repeat_at_3", [](emulator::Config& c) { c.repeat_at = 3; },
     [](const std::vector<std::string>& fr, const unsigned char*) {
         ASSERT_EQ(fr.size(), 4u);
         // The third frame repeats number 1 and the next continues with 2, so one number occurs
         // twice.
         EXPECT_EQ(seq(fr[2]), 1);
         EXPECT_EQ(seq(fr[3]), 2);
     }, 4},
    {"replay_frame_at_4_back_2", [](emulator::Config& c) { c.replay_frame_at = 4; c.replay_frame_back = 2; },
     [](const std::vector<std::string>& fr, const unsigned char* k) {
         ASSERT_EQ(fr.size(), 5u);
         EXPECT_EQ(fr[3], fr[1]) << "frame 2 again, byte for byte, before frame 4";
         EXPECT_TRUE(valid(fr[3], k));
         // The replayed frame is an insertion: the frame it was put before still follows with its
         // own number 3.
         EXPECT_EQ(seq(fr[4]), 3);
     }, 5},
    {"rekey_request_at_2", [](emulator::Config& c) { c.rekey_request_at = 2; },
     [](const std::vector<std::string>& fr, const unsigned char* k) {
         ASSERT_EQ(fr.size(), 3u) << "streaming pauses after the request";
         EXPECT_EQ(fr[2].substr(0, 3), "* k");
         EXPECT_TRUE(valid(fr[2], k));
     }, 5},
    {"other_type_at_1", [](emulator::Config& c) { c.other_type_at = 1; },
     [](const std::vector<std::string>& fr, const unsigned char* k) {
         ASSERT_EQ(fr.size(), 3u);
         EXPECT_EQ(fr[1][2], 'X');
         EXPECT_TRUE(valid(fr[1], k));
         // The foreign frame takes a place in the stream but no number, so the entropy frames
         // around it carry 0 and 1.
         EXPECT_EQ(seq(fr[2]), 1);
     }, 3},
    {"wrong_length_at_2", [](emulator::Config& c) { c.wrong_length_at = 2; },
     [](const std::vector<std::string>& fr, const unsigned char* k) {
         ASSERT_EQ(fr.size(), 2u);
         // The tag is right although the payload is not, so a host that checked tags alone would
         // accept this frame.
         EXPECT_TRUE(valid(fr[1], k));
         unsigned char out[36];
         // 44 Base64 characters without padding decode to 33 bytes, one more than a block.
         EXPECT_EQ(base64_decode(out, fr[1].data() + 6, 48), 33);
     }, 2},
    {"garbage_at_1", [](emulator::Config& c) { c.garbage_at = 1; },
     [](const std::vector<std::string>& fr, const unsigned char* k) {
         ASSERT_EQ(fr.size(), 2u);
         EXPECT_TRUE(valid(fr[0], k));
         EXPECT_FALSE(valid(fr[1], k)) << "7 stray bytes shift the next frame";
         // The second read takes the 7 stray bytes and the first 57 of the real frame; the first
         // 13 characters show the junk and the six characters that open frame number 1.
         EXPECT_EQ(fr[1].substr(0, 13), "GARBAGE* E!BA");
     }, 2},
    {"short_writes", [](emulator::Config& c) { c.short_writes = true; },
     [](const std::vector<std::string>& fr, const unsigned char* k) {
         ASSERT_EQ(fr.size(), 5u);
         // The device may split its writes anywhere; read_bytes joins the pieces, so whole frames
         // must come out.
         for (const auto& f : fr) EXPECT_TRUE(valid(f, k));
     }, 5},
    {"frame_limit_4", [](emulator::Config& c) { c.frame_limit = 4; },
     [](const std::vector<std::string>& fr, const unsigned char*) { EXPECT_EQ(fr.size(), 4u); }, 6},
};

// WithParamInterface adds the table entry to the existing fixture, which already derives from
// Test.
class EmulatorFault : public EmulatorTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EmulatorFault, VisibleOnTheWire) {
    // Must come before start(), which hands the configuration to the device.
    GetParam().configure(config);
    start();
    Host host(device.port_name());
    Keys keys{};
    connect(host, keys);
    const auto frames = read_frames(host, GetParam().frames);
    GetParam().check(frames, keys.session);
}

INSTANTIATE_TEST_SUITE_P(Faults, EmulatorFault, ::testing::ValuesIn(kFaults),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EmulatorTest, LateSerialNumberFrameComesAfterFillers) {
    // The Serial Number Frame becomes the 49th frame after the reset, the last place at which a
    // search like the one in session_rekey would still find it.
    config.snf_late = 49;
    start();
    Host host(device.port_name());
    host.reset();
    // Asks for one frame more than is expected, so the size of 49 also shows that nothing follows.
    const auto frames = read_frames(host, 50);
    ASSERT_EQ(frames.size(), 49u);
    for (int i = 0; i < 48; ++i) EXPECT_NE(frames[i].substr(0, 4), "* S!");
    EXPECT_EQ(frames[48], expected_serial_frame());
}

TEST_F(EmulatorTest, HangUpMidFrameLeavesHalfAFrame) {
    config.hangup_at = emulator::Step::mid_frame;
    config.step_frames = 2;
    start();
    Host host(device.port_name());
    Keys keys{};
    connect(host, keys);
    unsigned char f[64];
    ASSERT_TRUE(host.frame(f));
    ASSERT_TRUE(host.frame(f));
    EXPECT_TRUE(frame_is_valid(reinterpret_cast<char*>(f), kSerial, keys.session));
    // 32 bytes of the third frame arrive and then the hang-up ends the read, so the full second is
    // not waited out.
    EXPECT_EQ(host.read_bytes(f, 64, 1000), 32u);
}

// One point of the protocol at which the device is made to stop. The table's counts rise with the
// protocol: no reply at the reset, then one more for each handshake step that is completed first.
struct StepCase {
    const char* name;
    emulator::Step step;
    int replies;  // frames the host gets before the silence
};

class EmulatorStep : public EmulatorTest, public ::testing::WithParamInterface<StepCase> {};

// The host runs the whole protocol; the device falls silent (or hangs up)
// exactly at the step.
TEST_P(EmulatorStep, SilenceAndHangUpStrikeAtTheStep) {
    for (const bool hang_up : {false, true}) {
        // A device of its own for each of the two ways of stopping, since a device that was hung
        // up cannot serve the second pass.
        emulator::Emulator dev;
        emulator::Config c = config;
        (hang_up ? c.hangup_at : c.silent_at) = GetParam().step;
        // Matters for the streaming step: four handshake replies and three entropy frames make the
        // 7 in the table.
        c.step_frames = 3;
        ASSERT_TRUE(dev.start(c));
        Host host(dev.port_name());
        host.reset();
        unsigned char f[64];
        int replies = 0;
        // Sends a command, if there is one, and counts the frame that answers it. A wait of 600 ms
        // without a complete frame counts as silence.
        auto step_ok = [&](const void* cmd, std::size_t n) {
            if (cmd != nullptr) host.send(cmd, n);
            if (!host.frame(f, 600)) return false;
            ++replies;
            return true;
        };
        const unsigned char nonce[12] = {1};
        char mac[9], l[18], k[18];
        make_mac_command(kSerial, long_term, nonce, mac);
        make_rekey_command('L', nonce, l);
        make_rekey_command('K', nonce, k);
        // The chain stops at the first step without a reply, so replies ends up as the number of
        // frames received before the device stopped. The limit of 10 ends the loop if the device
        // goes on streaming.
        if (step_ok(nullptr, 0) && step_ok(mac, 9) && step_ok(l, 18) && step_ok(k, 18))
            while (replies < 10 && step_ok(nullptr, 0)) {
            }
        EXPECT_EQ(replies, GetParam().replies) << (hang_up ? "hang-up" : "silence");
        if (hang_up) {
            // Opening the name again must fail, which tells a real hang-up from a device that has
            // merely gone silent.
            pollfd p{open(("/dev/" + dev.port_name()).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), POLLIN, 0};
            EXPECT_LT(p.fd, 0) << "the pty is gone after a hang-up";
            if (p.fd >= 0) close(p.fd);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, EmulatorStep,
                         ::testing::Values(StepCase{"reset", emulator::Step::reset, 0},
                                           StepCase{"mac", emulator::Step::mac, 1},
                                           StepCase{"long_term", emulator::Step::long_term, 2},
                                           StepCase{"session", emulator::Step::session, 3},
                                           StepCase{"streaming", emulator::Step::streaming, 7}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

// ---- Faults of the newer kind: read as raw bytes, as a resynchronising host would.

struct Delivered {
    // The number decoded from the frame's sub-code, to be compared with the device's record.
    int sequence;
    std::vector<unsigned char> plaintext;
};

// Every valid entropy frame in `raw` under `session`, found wherever it
// starts, decrypted.
std::vector<Delivered> delivered_blocks(const std::string& raw, const unsigned char* session) {
    std::vector<Delivered> out;
    // Walks through the bytes without assuming frame boundaries. A position that does not start a
    // valid entropy frame moves the search on by one byte; a valid frame moves it on by 64. A
    // damaged frame therefore costs only itself, and the next whole one is found again. The
    // condition keeps a full frame inside the data.
    for (std::size_t at = 0; at + kFrameBytes <= raw.size();) {
        const char* f = raw.data() + at;
        // The type is compared first, which spares the tag computation at most positions.
        if (f[kFrameTypeAt] != 'E' || !frame_is_valid(f, kSerial, session)) {
            ++at;
            continue;
        }
        unsigned char cipher[36];
        // A frame with a good tag but a payload of another length delivers no block, yet it is
        // still skipped as a whole.
        if (base64_decode(cipher, f + kFramePayloadAt, kFramePayloadChars) == kFrameEntropyBytes) {
            unsigned char stream[32];
            entropy_keystream(kSerial, session, f + kFrameSubCodeAt, stream);
            Delivered d{decode_sub_code(f + kFrameSubCodeAt), std::vector<unsigned char>(32)};
            for (int i = 0; i < 32; ++i) d.plaintext[static_cast<std::size_t>(i)] = static_cast<unsigned char>(cipher[i] ^ stream[i]);
            out.push_back(std::move(d));
        }
        at += kFrameBytes;
    }
    return out;
}

std::vector<unsigned char> plain_of(const emulator::SentBlock& b) { return std::vector<unsigned char>(b.plaintext, b.plaintext + 32); }

bool all_bytes(const std::vector<unsigned char>& block, unsigned char value) {
    return std::all_of(block.begin(), block.end(), [&](unsigned char b) { return b == value; });
}

// One fault of the raw stream. The byte count must be one the device really sends, stray or lost
// bytes included, because the test insists on reading all of it.
struct StreamCase {
    const char* name;
    void (*configure)(emulator::Config&);
    std::size_t bytes;  // raw bytes read after the handshake
    void (*check)(const std::string& raw, const std::vector<Delivered>& got, const std::vector<emulator::SentBlock>& sent);
};

// As in the table above, positions count from 1. Where the blocks themselves are altered, the
// frames stay valid, so the damage shows in the plaintext and in the record's faulty marks and not
// in the tags.
const StreamCase kStreamFaults[] = {
    {"drop_byte_at_2", [](emulator::Config& c) { c.drop_byte_at = 2; }, 4 * 64 - 1,
     [](const std::string& raw, const std::vector<Delivered>& got, const std::vector<emulator::SentBlock>& sent) {
         EXPECT_EQ(raw.substr(64, 4), "* E!");
         // The damaged frame starts at 64 and has 63 bytes, so its CR LF is at 61 and 62 where an
         // intact frame has it at 62 and 63.
         EXPECT_EQ(raw.substr(64 + 61, 2), "\r\n") << "63 bytes, the line end kept";
         // Four frames were sent, one of them short, so three can be delivered; their numbers are
         // 0, 2 and 3.
         ASSERT_EQ(got.size(), 3u);
         EXPECT_EQ(got[1].sequence, 2) << "the damaged frame used up its number";
         EXPECT_EQ(sent[1].sequence, 2) << "the damaged frame is not in the record";
     }},
    {"junk_at_2", [](emulator::Config& c) { c.junk_at = 2; }, 3 * 64 + 7,
     [](const std::string& raw, const std::vector<Delivered>& got, const std::vector<emulator::SentBlock>&) {
         EXPECT_NE(raw[64], '*');
         // The junk fills offsets 64 to 70, its last two bytes being CR LF, so the next frame
         // starts at 71.
         EXPECT_EQ(raw.substr(69, 2), "\r\n") << "stray bytes end in CR LF";
         ASSERT_EQ(got.size(), 3u);
         EXPECT_EQ(got[1].sequence, 1) << "the frame after the junk is whole";
         EXPECT_EQ(raw.substr(71, 4), "* E!");
     }},
    {"stuck_at_3", [](emulator::Config& c) { c.stuck_at = 3; }, 5 * 64,
     [](const std::string&, const std::vector<Delivered>& got, const std::vector<emulator::SentBlock>& sent) {
         ASSERT_EQ(got.size(), 5u);
         for (std::size_t i = 0; i < got.size(); ++i) {
             // From the third frame on the source is stuck at one value, and exactly those blocks
             // must be marked faulty in the record.
             EXPECT_EQ(all_bytes(got[i].plaintext, 0x5a), i >= 2) << i;
             EXPECT_EQ(sent[i].faulty, i >= 2) << i;
         }
     }},
    {"repeat_block_at_3", [](emulator::Config& c) { c.repeat_block_at = 3; }, 4 * 64,
     [](const std::string&, const std::vector<Delivered>& got, const std::vector<emulator::SentBlock>& sent) {
         ASSERT_EQ(got.size(), 4u);
         // The repeat is in the plaintext alone: the frame has its own number and a valid tag, so
         // a check of the numbers would not notice it.
         EXPECT_EQ(got[2].plaintext, got[1].plaintext);
         EXPECT_NE(got[3].plaintext, got[2].plaintext);
         EXPECT_NE(got[1].plaintext, got[0].plaintext);
         // Only the repeated block is marked; the first appearance counts as good.
         for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(sent[i].faulty, i == 2) << i;
     }},
    {"bias_at_2_always", [](emulator::Config& c) { c.bias_at = 2; c.bias_p = 1.0; }, 4 * 64,
     [](const std::string&, const std::vector<Delivered>& got, const std::vector<emulator::SentBlock>& sent) {
         ASSERT_EQ(got.size(), 4u);
         EXPECT_FALSE(all_bytes(got[0].plaintext, 0));
         // With probability 1 the bias sets each byte from the second frame on to 0.
         for (std::size_t i = 1; i < got.size(); ++i) EXPECT_TRUE(all_bytes(got[i].plaintext, 0)) << i;
         for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(sent[i].faulty, i >= 1) << i;
     }},
    // Frames 4 on repeat the 40 bytes before frame 4, again and again.
    {"replay_loop_at_4_of_40", [](emulator::Config& c) { c.replay_loop_at = 4; c.replay_loop_length = 40; }, 8 * 64,
     [](const std::string&, const std::vector<Delivered>& got, const std::vector<emulator::SentBlock>& sent) {
         ASSERT_EQ(got.size(), 8u);
         std::vector<unsigned char> plain;
         for (const auto& d : got) plain.insert(plain.end(), d.plaintext.begin(), d.plaintext.end());
         // Three blocks, 96 bytes, come before the loop. Byte 96 repeats byte 56, and byte 136
         // repeats byte 96 and so byte 56 again. The period of 40 is not a multiple of the block
         // size, so comparing whole neighbouring blocks would not reveal it.
         for (std::size_t i = 96; i < plain.size(); ++i) EXPECT_EQ(plain[i], plain[i - 40]) << i;
         EXPECT_NE(std::vector<unsigned char>(plain.begin() + 56, plain.begin() + 96),
                   std::vector<unsigned char>(plain.begin() + 16, plain.begin() + 56))
             << "the bytes before the loop do not repeat";
         for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(sent[i].faulty, i >= 3) << i;
     }},
    {"mask_at_3_of_7f", [](emulator::Config& c) { c.mask_at = 3; c.mask = 0x7f; }, 40 * 64,
     [](const std::string&, const std::vector<Delivered>& got, const std::vector<emulator::SentBlock>& sent) {
         ASSERT_EQ(got.size(), 40u);
         int high_before = 0;
         for (std::size_t i = 0; i < got.size(); ++i) {
             for (const unsigned char b : got[i].plaintext) {
                 // The mask 0x7f clears the top bit, so none of the later bytes may have it set.
                 if (i >= 2) EXPECT_EQ(b & 0x80, 0) << i;
                 else high_before += (b & 0x80) != 0;
             }
             EXPECT_EQ(sent[i].faulty, i >= 2) << i;
         }
         // The first two blocks hold 64 bytes, of which about 32 have the top bit set.
         EXPECT_GT(high_before, 10) << "bytes before the mask are whole";
         int low_bits = 0;  // the other bits are still random
         for (std::size_t i = 2; i < got.size(); ++i) {
             for (const unsigned char b : got[i].plaintext) low_bits += b & 1;
         }
         // 38 blocks of 32 bytes are 1216 low bits, about 608 of them set if they are random; the
         // limit works out at 425.
         EXPECT_GT(low_bits, 38 * 32 * 35 / 100);
     }},
    {"bias_at_1_half", [](emulator::Config& c) { c.bias_at = 1; c.bias_p = 0.5; }, 20 * 64,
     [](const std::string&, const std::vector<Delivered>& got, const std::vector<emulator::SentBlock>&) {
         ASSERT_EQ(got.size(), 20u);
         int zeros = 0;
         for (const auto& d : got) zeros += static_cast<int>(std::count(d.plaintext.begin(), d.plaintext.end(), 0));
         // 640 bytes with a bias of one half give about 320 zeros; the limits are 224 and 416.
         EXPECT_GT(zeros, 640 * 35 / 100);
         EXPECT_LT(zeros, 640 * 65 / 100);
     }},
};

class EmulatorStreamFault : public EmulatorTest, public ::testing::WithParamInterface<StreamCase> {};

// The record holds exactly the blocks a resynchronising host delivers, in
// order, and the fault shows on the wire.
TEST_P(EmulatorStreamFault, RecordMatchesWhatAHostDelivers) {
    GetParam().configure(config);
    start();
    Host host(device.port_name());
    Keys keys{};
    connect(host, keys);
    std::string raw(GetParam().bytes, '\0');
    // All the bytes must arrive, otherwise the offsets that the checks use would not be
    // meaningful.
    ASSERT_EQ(host.read_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size()), raw.size());
    const auto got = delivered_blocks(raw, keys.session);
    const auto sent = device.sent_blocks();
    // The device may already have sent beyond the bytes read, so the record may be longer than
    // what was delivered.
    ASSERT_GE(sent.size(), got.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(sent[i].sequence, got[i].sequence) << i;
        // Any block that the device recorded but the host could not use, or the reverse, would
        // shift the two lists against each other and fail from there on.
        EXPECT_EQ(plain_of(sent[i]), got[i].plaintext) << i;
        // One handshake took place, so all these blocks belong to the same session.
        EXPECT_EQ(sent[i].session, sent[0].session) << i;
    }
    GetParam().check(raw, got, sent);
}

INSTANTIATE_TEST_SUITE_P(Faults, EmulatorStreamFault, ::testing::ValuesIn(kStreamFaults),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EmulatorTest, StallPausesInTheMiddleOfTheFrame) {
    config.stall_at = 2;
    config.stall_ms = 400;
    start();
    Host host(device.port_name());
    Keys keys{};
    connect(host, keys);
    unsigned char f[64];
    ASSERT_TRUE(host.frame(f));
    // The pause falls after 32 bytes, exactly half of the second frame.
    ASSERT_EQ(host.read_bytes(f, 32), 32u);
    // 150 ms is well inside the 400 ms pause, and the read that follows waits long enough for the
    // rest.
    EXPECT_TRUE(host.quiet(150)) << "the second half waits";
    ASSERT_EQ(host.read_bytes(f + 32, 32), 32u);
    EXPECT_TRUE(frame_is_valid(reinterpret_cast<char*>(f), kSerial, keys.session));
    EXPECT_EQ(decode_sub_code(reinterpret_cast<char*>(f) + kFrameSubCodeAt), 1);
    const auto sent = device.sent_blocks();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1].sequence, 1) << "a stalled frame is delivered";
}

}  // namespace

namespace {

// Waits until the line is hung up: poll reports a hang-up or reads fail
// with end of file or EIO. Bytes still arriving are consumed.
bool hangs_up(const Host& host, int timeout_ms = 3000) {
    // Polls in slices of 100 ms up to an overall deadline, since a device that is still streaming
    // would keep poll returning at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{host.fd(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        // The hang-up may be reported while unread data remains. That data is not fetched, because
        // the end of the line is all that matters here.
        if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
        unsigned char buf[256];
        const ssize_t r = read(host.fd(), buf, sizeof buf);
        if (r == 0 || (r < 0 && errno == EIO)) return true;
    }
    return false;
}

// stat follows links, so a name whose pty has gone counts as missing even if the link is still
// there.
bool path_exists(const std::string& port) {
    struct stat st{};
    return stat(("/dev/" + port).c_str(), &st) == 0;
}

// Stable names fit the host's port names: at most 9 characters, relative.
void expect_stable_name(const std::string& port) {
    // Finding the text at position 0 means that the name starts with it. These six characters
    // leave at most three for the rest of the name.
    EXPECT_EQ(port.rfind("shm/vk", 0), 0u) << port;
    EXPECT_LE(port.size(), 9u) << port;
    EXPECT_EQ(port.find(".."), std::string::npos);
}

TEST_F(EmulatorTest, StableNameLeadsToThePtyAndGoesAtStop) {
    config.stable_name = true;
    start();
    const std::string port = device.port_name();
    expect_stable_name(port);
    {
        Host host(port);
        ASSERT_TRUE(host.ok());
        Keys keys{};
        connect(host, keys);
    }
    device.stop();
    struct stat st{};
    // lstat looks at the link itself. With stat, a link left behind that leads nowhere would pass
    // as removed.
    EXPECT_NE(lstat(("/dev/" + port).c_str(), &st), 0) << "the link is removed";
}

TEST_F(EmulatorTest, PortAppearsOnlyAfterItsDelay) {
    // The delay brings a stable name with it, without stable_name being set: the name has to be
    // known before there is a pty behind it.
    config.appear_after_ms = 600;
    start();
    const std::string port = device.port_name();
    expect_stable_name(port);
    EXPECT_FALSE(path_exists(port)) << "not there yet";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls for the port instead of sleeping a fixed time, so a slow machine gets up to five
    // seconds and a fast one does not wait.
    while (!path_exists(port) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Host host(port);
    ASSERT_TRUE(host.ok());
    Keys keys{};
    connect(host, keys);
}

TEST_F(EmulatorTest, ReplugHangsUpAndComesBackFreshUnderTheSameName) {
    config.replug_at = 3;
    config.replug_gap_ms = 300;
    start();
    const std::string port = device.port_name();
    expect_stable_name(port);
    int first_session = 0;
    {
        // The inner scope closes the first host before the device comes back, as a host would
        // after losing its port.
        Host host(port);
        Keys keys{};
        connect(host, keys);
        unsigned char f[64];
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.frame(f)) << i;
        EXPECT_TRUE(hangs_up(host)) << "the host sees the hang-up";
        const auto sent = device.sent_blocks();
        ASSERT_EQ(sent.size(), 3u) << "the three frames the host read, nothing after";
        first_session = sent[0].session;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits for the device's own count, because during the 300 ms gap the name does not yet lead
    // to the new pty.
    while (device.replugs() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(device.replugs(), 1);
    Host host(port);
    ASSERT_TRUE(host.ok()) << "the same name reaches the new pty";
    EXPECT_TRUE(host.quiet(100)) << "a fresh device waits for the reset";
    Keys keys{};
    connect(host, keys);  // the long-term key is the listed one again, the Serial Number Frame as ever
    unsigned char f[64];
    // Six frames go past the third, where the first replug struck, so a second one would show
    // here.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(host.frame(f)) << i;
        EXPECT_TRUE(frame_is_valid(reinterpret_cast<char*>(f), kSerial, keys.session));
        EXPECT_EQ(decode_sub_code(reinterpret_cast<char*>(f) + kFrameSubCodeAt), i);
    }
    EXPECT_EQ(device.replugs(), 1) << "a replug strikes once";
    const auto sent = device.sent_blocks();
    // The record runs on across the replug: three blocks from before and six from after.
    ASSERT_GE(sent.size(), 9u);
    // Frame numbers start again at 0, so the session number is what tells the blocks before the
    // replug from those after it.
    EXPECT_GT(sent[3].session, first_session);
    EXPECT_EQ(sent[3].sequence, 0);
}

TEST_F(EmulatorTest, SilentAfterLastsUntilTheNextReset) {
    config.silent_after = 3;
    start();
    Host host(device.port_name());
    Keys keys{};
    connect(host, keys);
    unsigned char f[64];
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.frame(f)) << i;
    EXPECT_TRUE(host.quiet(200));
    const unsigned char nonce[12] = {3};
    char cmd[kRekeyCommandBytes];
    make_rekey_command('K', nonce, cmd);
    // The re-key is unanswered although the handshake was complete: the silence covers commands as
    // well as the stream.
    host.send(cmd, sizeof cmd);
    EXPECT_TRUE(host.quiet(200)) << "no answer while silent";

    connect(host, keys);  // a reset ends the silence: a fresh handshake
    // Eight frames go well past the third, where the silence set in the first time.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(host.frame(f)) << i << ": the silence strikes once";
        EXPECT_EQ(decode_sub_code(reinterpret_cast<char*>(f) + kFrameSubCodeAt), i);
    }
    const auto sent = device.sent_blocks();
    ASSERT_GE(sent.size(), 11u);
    // Session numbers do not fall along the record, and the step between blocks 2 and 3 marks the
    // second handshake.
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].session, sent[i - 1].session) << i;
    EXPECT_GT(sent[3].session, sent[2].session);
}

TEST_F(EmulatorTest, FirstRekeyWhileStreamingIsIgnoredOnce) {
    config.ignore_k_once = true;
    start();
    Host host(device.port_name());
    Keys keys{};
    connect(host, keys);  // the "K" of the connection is answered
    unsigned char f[64];
    // One frame is read first, so the device is known to be streaming when the re-key reaches it.
    ASSERT_TRUE(host.frame(f));
    const unsigned char nonce[12] = {4};
    char cmd[kRekeyCommandBytes];
    make_rekey_command('K', nonce, cmd);
    host.send(cmd, sizeof cmd);
    // 59 frames are more than the 49 that session_rekey would examine, so a late reply within a
    // host's search would be seen here.
    for (int i = 1; i < 60; ++i) {
        ASSERT_TRUE(host.frame(f)) << i;
        ASSERT_EQ(f[kFrameTypeAt], 'E') << i << ": no answer to the ignored re-key";
        ASSERT_TRUE(frame_is_valid(reinterpret_cast<char*>(f), kSerial, keys.session)) << i << ": the old key stays";
        ASSERT_EQ(decode_sub_code(reinterpret_cast<char*>(f) + kFrameSubCodeAt), i);
    }
    // The ignored command left the old session key in force, so the next reply is tagged under it.
    const Keys old = keys;
    session_rekey(host, keys, old.session);  // the next one is answered
    ASSERT_TRUE(host.frame(f));
    EXPECT_TRUE(frame_is_valid(reinterpret_cast<char*>(f), kSerial, keys.session));
    EXPECT_EQ(decode_sub_code(reinterpret_cast<char*>(f) + kFrameSubCodeAt), 0);
    // The re-key of the connection and the last one; the ignored one is not counted.
    EXPECT_EQ(device.session_rekeys(), 2);
}

}  // namespace
