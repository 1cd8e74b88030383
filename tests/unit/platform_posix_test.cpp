// The POSIX backend against real pseudo-terminals and a fabricated sysfs tree.
#include "platform/posix/posix_platform.h"

#include "emulator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using platform::Link;

// One pty pair: the test holds the master, the backend opens the slave.
struct Pty {
    int master = -1;
    std::string name;  // relative to /dev

    // On failure the constructor returns with name still empty, which a test can check before it
    // opens the slave.
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        termios tio{};
        tcgetattr(master, &tio);
        // Raw mode keeps the terminal layer from echoing, translating CR and LF or acting on
        // control bytes, which would change the data on its way.
        cfmakeraw(&tio);
        tcsetattr(master, TCSANOW, &tio);
        // Drops the leading /dev/, as open_link takes names relative to it: /dev/pts/3 becomes
        // pts/3.
        name = std::string(ptsname(master)).substr(5);
    }
    ~Pty() { hang_up(); }
    // Closing the master is what the slave side sees as a hang-up. Resetting the descriptor makes
    // a second call, such as the destructor's after an explicit one, do nothing.
    void hang_up() {
        if (master >= 0) close(master);
        master = -1;
    }
    void send(const std::vector<unsigned char>& bytes) const {
        // A failed assertion leaves send alone, not the test that called it, which then runs on.
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads exactly `count` bytes from the master within a second.
    std::vector<unsigned char> receive(std::size_t count) const {
        std::vector<unsigned char> out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (out.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            unsigned char buf[256];
            // Asks for no more than is still missing, so surplus bytes stay in the pty for the
            // next call.
            const ssize_t n = read(master, buf, std::min(sizeof buf, count - out.size()));
            if (n > 0) out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
};

// Counts up from start and wraps at 256, so a lost, doubled or swapped byte shows in a comparison.
// pattern(100, 7) ends in 106, and pattern(256, 0) holds each byte value once.
std::vector<unsigned char> pattern(std::size_t count, unsigned char start) {
    std::vector<unsigned char> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<unsigned char>(start + i);
    return v;
}

// Closes the link on scope exit, also when an ASSERT leaves the test early. Tests declare it after
// the Pty, so the slave side is closed before the master.
struct OpenLink {
    Link link{};
    ~OpenLink() { platform::close_link(link); }
};

TEST(PosixLink, OpensExclusivelyAndClosesTwiceHarmlessly) {
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    OpenLink first;
    ASSERT_TRUE(platform::open_link(first.link, pty.name.c_str()));
    EXPECT_TRUE(platform::link_is_open(first.link));

    Link second{};
    EXPECT_FALSE(platform::open_link(second, pty.name.c_str())) << "second opener must fail, even as root";
    EXPECT_FALSE(platform::link_is_open(second));

    platform::close_link(first.link);
    platform::close_link(first.link);
    EXPECT_FALSE(platform::link_is_open(first.link));
    ASSERT_TRUE(platform::open_link(second, pty.name.c_str())) << "port free again after close";
    platform::close_link(second);
}

// A link opened again while it is still open lets go of its port first:
// else its first descriptor would stay open with its lock, and the port be
// in use by this process for good.
TEST(PosixLink, OpeningALinkThatIsStillOpenLetsGoOfItsPortFirst) {
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    OpenLink l;
    ASSERT_TRUE(platform::open_link(l.link, pty.name.c_str()));
    EXPECT_TRUE(platform::open_link(l.link, pty.name.c_str())) << "the link's own first open still held the port";
    platform::close_link(l.link);
    Link other{};
    EXPECT_TRUE(platform::open_link(other, pty.name.c_str())) << "a descriptor of the first open still holds the port";
    platform::close_link(other);
}

TEST(PosixLink, RefusesNamesOutsideDev) {
    // Covers parent steps at the start, in the middle and alone, an absolute path and an empty
    // name; a..b is refused as well, though its dots do not form a path step.
    for (const char* name : {"../etc/passwd", "/dev/null", "pts/../../etc/passwd", "..", "", "a..b"}) {
        Link link{};
        EXPECT_FALSE(platform::open_link(link, name)) << name;
        EXPECT_FALSE(platform::link_is_open(link));
    }
    Link none{};
    // Contains neither dots nor a slash, so here the refusal comes from the port being absent.
    EXPECT_FALSE(platform::open_link(none, "no-such-port-xyz"));
}

// The terminal a port was found as (here a cooked one, as a login terminal
// is) is what it is again once the link is closed: not left raw.
TEST(PosixLink, PutsTheTerminalSettingsBackAtClose) {
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    const std::string path = "/dev/" + pty.name;
    const int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios cooked{};
    ASSERT_EQ(tcgetattr(slave, &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_oflag |= OPOST;
    cooked.c_iflag |= ICRNL;
    cooked.c_cc[VMIN] = 4;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &cooked), 0);
    ASSERT_EQ(tcgetattr(slave, &cooked), 0);
    {
        OpenLink l;
        ASSERT_TRUE(platform::open_link(l.link, pty.name.c_str()));
        termios raw{};
        ASSERT_EQ(tcgetattr(slave, &raw), 0);
        EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u) << "raw while open";
    }
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    close(slave);
    EXPECT_EQ(after.c_iflag, cooked.c_iflag);
    EXPECT_EQ(after.c_oflag, cooked.c_oflag);
    EXPECT_EQ(after.c_cflag, cooked.c_cflag);
    EXPECT_EQ(after.c_lflag, cooked.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, cooked.c_cc, sizeof after.c_cc), 0);
}

// A port that turned out to be the family's keeps its raw line at close.
TEST(PosixLink, LeavesADevicesLineRawAtClose) {
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    const std::string path = "/dev/" + pty.name;
    const int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios cooked{};
    ASSERT_EQ(tcgetattr(slave, &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &cooked), 0);
    {
        OpenLink l;
        ASSERT_TRUE(platform::open_link(l.link, pty.name.c_str()));
        platform::keep_line_settings(l.link);
    }
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    close(slave);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), 0u);
}

// Why a port did not open, for its log line.
TEST(PosixLink, SaysWhyAPortDidNotOpen) {
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    OpenLink held;
    ASSERT_TRUE(platform::open_link(held.link, pty.name.c_str()));
    struct Case {
        std::string name;
        platform::LinkOpenProblem::Kind kind;
    };
    const Case cases[] = {
        {"../etc/passwd", platform::LinkOpenProblem::bad_name},
        {"/dev/null", platform::LinkOpenProblem::bad_name},
        {"no-such-port-xyz", platform::LinkOpenProblem::missing},
        {"null", platform::LinkOpenProblem::not_terminal},
        {"shm", platform::LinkOpenProblem::not_terminal},
        {pty.name, platform::LinkOpenProblem::in_use},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link{};
        platform::LinkOpenProblem problem{};
        EXPECT_FALSE(platform::open_link(link, c.name.c_str(), &problem));
        EXPECT_FALSE(platform::link_is_open(link));
        EXPECT_EQ(problem.kind, c.kind) << problem.text;
        if (c.kind != platform::LinkOpenProblem::in_use) {
            EXPECT_NE(problem.text[0], '\0');
        }
    }
    // Who holds it: this process, through the other link.
    Link link{};
    platform::LinkOpenProblem problem{};
    ASSERT_FALSE(platform::open_link(link, pty.name.c_str(), &problem));
    char holder[200];
    ASSERT_TRUE(platform::find_port_holder(problem, holder, sizeof holder));
    EXPECT_EQ(std::string(holder), "this process, pid " + std::to_string(getpid()));
}

// A name in a directory that others can write (/dev/shm) may be a link that
// another user pointed at a terminal of the caller's. Such a link, or a
// directory of another user on the way, is not followed: nothing is written
// to the terminal and its settings stay. The caller's own link is followed.
TEST(PosixLink, FollowsNoLinkThatAnotherUserPlacedInASharedDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    constexpr uid_t kOtherUser = 65534;
    Pty victim;
    ASSERT_FALSE(victim.name.empty());
    const std::string target = "/dev/" + victim.name;
    const std::string base = "/dev/shm/vl" + std::to_string(getpid() % 100000);
    const std::string own_link = base + "a";
    const std::string other_link = base + "b";
    const std::string other_dir = base + "c";
    ASSERT_EQ(symlink(target.c_str(), own_link.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), other_link.c_str()), 0);
    ASSERT_EQ(lchown(other_link.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(mkdir(other_dir.c_str(), 0755), 0);
    ASSERT_EQ(symlink(target.c_str(), (other_dir + "/t").c_str()), 0);
    ASSERT_EQ(chown(other_dir.c_str(), kOtherUser, kOtherUser), 0);
    const int slave = open(target.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);

    for (const std::string& path : {other_link, other_dir + "/t"}) {
        SCOPED_TRACE(path);
        Link link{};
        platform::LinkOpenProblem problem{};
        EXPECT_FALSE(platform::open_link(link, path.substr(5).c_str(), &problem));
        EXPECT_EQ(problem.kind, platform::LinkOpenProblem::unsafe) << problem.text;
        EXPECT_NE(std::string(problem.text).find("65534"), std::string::npos) << problem.text;
        termios now{};
        ASSERT_EQ(tcgetattr(slave, &now), 0);
        EXPECT_EQ(now.c_lflag, before.c_lflag) << "the terminal's settings were changed";
        pollfd p{victim.master, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "something reached the terminal";
    }
    {
        OpenLink mine;
        EXPECT_TRUE(platform::open_link(mine.link, own_link.substr(5).c_str()));
    }
    close(slave);
    unlink(own_link.c_str());
    unlink(other_link.c_str());
    unlink((other_dir + "/t").c_str());
    rmdir(other_dir.c_str());
}

// Waits up to `timeout_ms` for `link` alone; true when it was reported ready.
bool wait_ready(Link& link, int timeout_ms) {
    Link* links[] = {&link};
    int ready[1] = {-1};
    bool woken = false;
    return platform::wait_links(links, 1, timeout_ms, ready, 1, &woken) == 1 && ready[0] == 0;
}

// Receives `count` bytes into `buffer` as the event loop does: each read asks
// for at most what is still missing. Returns the bytes received within two
// seconds, or -1 when the port failed before any came.
int read_exactly(Link& link, unsigned char* buffer, unsigned int count) {
    platform::loop_init();
    unsigned int have = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (have < count && std::chrono::steady_clock::now() < end) {
        // A read that is still armed is kept, since it already points at the right place.
        // Otherwise a new one is armed for the rest: with 10 of 64 bytes in, 54 bytes at buffer +
        // 10.
        if (link.pending == 0 && !platform::begin_read(link, buffer + have, count - have)) break;
        if (!wait_ready(link, 50)) continue;
        const int got = platform::take_read(link);
        // A port that fails after 10 bytes gives 10 rather than -1, so callers notice the failure
        // as a short count.
        if (got < 0) return have == 0 ? -1 : static_cast<int>(have);
        if (got > static_cast<int>(count - have)) return -2;  // more than was asked for
        have += static_cast<unsigned int>(got);
    }
    // Disarms a read left over after the time limit, so that the link does not go on pointing into
    // the caller's buffer.
    platform::cancel_read(link);
    return static_cast<int>(have);
}

// A port that takes nothing more never holds the caller up: the write is
// still in progress when the call returns, and goes on once the other end
// reads; a break drops what had not gone out.
TEST(PosixLink, WritesNeverWaitForThePort) {
    Pty pty;
    OpenLink l;
    ASSERT_TRUE(platform::open_link(l.link, pty.name.c_str()));
    const std::vector<unsigned char> piece = pattern(64, 1);
    // Counts the 64-byte pieces handed over, which gives the total to expect at the other end and
    // bounds the filling loop.
    int started = 0;
    // 1 means the write has gone out, 0 that part of it is still waiting.
    int state = 1;
    // The pty's buffer fills up: from then on the write stays in progress.
    while (state == 1 && started < 100000) {
        ASSERT_TRUE(platform::begin_write(l.link, piece.data(), 64));
        ++started;
        state = platform::poll_write(l.link);
    }
    ASSERT_EQ(state, 0) << "the port never filled up";
    EXPECT_EQ(platform::poll_write(l.link), 0);
    // The other end reads everything: the rest goes out.
    std::size_t drained = 0;
    for (int round = 0; round < 1000 && state == 0; ++round) {
        drained += pty.receive(4096).size();
        state = platform::poll_write(l.link);
    }
    EXPECT_EQ(state, 1);
    // Asks for just the bytes not yet seen: after 100 pieces and 4096 drained bytes that is 6400 -
    // 4096 = 2304.
    drained += pty.receive(64 * static_cast<std::size_t>(started) - drained).size();
    EXPECT_EQ(drained, 64u * static_cast<std::size_t>(started)) << "every byte arrives once";

    // Fill it again; a break goes out ahead of the dropped rest.
    state = 1;
    while (state == 1) {
        ASSERT_TRUE(platform::begin_write(l.link, piece.data(), 64));
        state = platform::poll_write(l.link);
    }
    platform::transmit_break(l.link);
    EXPECT_EQ(platform::poll_write(l.link), 1) << "nothing is left in progress after a break";
}

TEST(PosixLink, EveryByteValueCrossesUnchanged) {
    Pty pty;
    OpenLink l;
    ASSERT_TRUE(platform::open_link(l.link, pty.name.c_str()));

    // Host to device, including break, CR, LF, NUL, XON/XOFF, 0xff.
    const std::vector<unsigned char> all = pattern(256, 0);
    for (int piece = 0; piece < 4; ++piece) {
        ASSERT_TRUE(platform::begin_write(l.link, all.data() + 64 * piece, 64));
        EXPECT_EQ(pty.receive(64), std::vector<unsigned char>(all.begin() + 64 * piece, all.begin() + 64 * piece + 64));
        EXPECT_EQ(platform::poll_write(l.link), 1);
    }
    platform::transmit_break(l.link);
    // On this backend a break reaches the other end as the byte 0x03, the same value as data byte
    // 3. All 256 data bytes have been read by now, so this one is the break.
    EXPECT_EQ(pty.receive(1), std::vector<unsigned char>{0x03});

    // Device to host, as four frames of 64 bytes.
    pty.send(all);
    for (int frame = 0; frame < 4; ++frame) {
        unsigned char buf[64] = {};
        ASSERT_EQ(read_exactly(l.link, buf, 64), 64);
        EXPECT_EQ(std::vector<unsigned char>(buf, buf + 64),
                  std::vector<unsigned char>(all.begin() + frame * 64, all.begin() + frame * 64 + 64));
    }
    EXPECT_EQ(l.link.failed, 0u);
}

// take_read never takes more than was asked for; what it leaves stays in the
// port for the next read, and an empty port leaves the read armed.
TEST(PosixLink, TakeReadTakesAtMostWantAndLeavesTheRest) {
    Pty pty;
    OpenLink l;
    ASSERT_TRUE(platform::open_link(l.link, pty.name.c_str()));
    // wait_ready needs the loop, and this test calls it before read_exactly would set it up.
    platform::loop_init();
    unsigned char buf[64] = {};

    ASSERT_TRUE(platform::begin_read(l.link, buf, 64));
    EXPECT_EQ(platform::take_read(l.link), 0) << "nothing has come yet";
    EXPECT_EQ(l.link.pending, 1u) << "the read stays armed";

    const std::vector<unsigned char> bytes = pattern(100, 7);
    pty.send(bytes);
    platform::cancel_read(l.link);
    ASSERT_TRUE(platform::begin_read(l.link, buf, 30));
    ASSERT_TRUE(wait_ready(l.link, 1000));
    ASSERT_EQ(platform::take_read(l.link), 30);
    EXPECT_EQ(l.link.pending, 0u);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 30), std::vector<unsigned char>(bytes.begin(), bytes.begin() + 30));
    // The remaining 70 bytes come as one read of 64 and one of 6.
    ASSERT_EQ(read_exactly(l.link, buf, 64), 64);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 64),
              std::vector<unsigned char>(bytes.begin() + 30, bytes.begin() + 94));
    ASSERT_TRUE(platform::begin_read(l.link, buf, 64));
    ASSERT_TRUE(wait_ready(l.link, 1000));
    // 100 - 30 - 64 = 6: a read that finds less than it asked for takes what is there and does not
    // wait for more.
    ASSERT_EQ(platform::take_read(l.link), 6);
    EXPECT_EQ(buf[5], static_cast<unsigned char>(7 + 99));
    EXPECT_EQ(l.link.failed, 0u);
}

// A frame that arrives in pieces is received piece by piece, each read
// asking for the rest; a read of one byte is served as such.
TEST(PosixLink, FrameInPiecesIsAssembledByAskingForTheRest) {
    Pty pty;
    OpenLink l;
    ASSERT_TRUE(platform::open_link(l.link, pty.name.c_str()));
    const std::vector<unsigned char> bytes = pattern(65, 40);
    std::thread writer([&] {
        // The cuts give pieces of 1, 4, 25, 33, 1 and 1 bytes, so the first frame ends with the
        // fifth piece and the sixth belongs to the next read.
        const std::size_t cuts[] = {0, 1, 5, 30, 63, 64, 65};
        for (int i = 0; i + 1 < 7; ++i) {
            pty.send(std::vector<unsigned char>(bytes.begin() + cuts[i], bytes.begin() + cuts[i + 1]));
            // The pause lets the reader take a piece before the next arrives; without it pieces
            // could merge into one read.
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    unsigned char buf[65] = {};
    const int got = read_exactly(l.link, buf, 64);
    ASSERT_EQ(got, 64);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 64), std::vector<unsigned char>(bytes.begin(), bytes.begin() + 64));
    ASSERT_EQ(read_exactly(l.link, buf + 64, 1), 1);
    EXPECT_EQ(buf[64], bytes[64]);
    writer.join();
}

// Cancelling a read loses nothing: the bytes that had come are there for the
// next read.
TEST(PosixLink, CancelledReadLosesNoBytes) {
    Pty pty;
    OpenLink l;
    ASSERT_TRUE(platform::open_link(l.link, pty.name.c_str()));
    pty.send(pattern(20, 0xa0));
    // Gives the bytes time to reach the port, so that the cancelled read has something to lose.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unsigned char buf[64] = {};
    ASSERT_TRUE(platform::begin_read(l.link, buf, 64));
    EXPECT_EQ(platform::cancel_read(l.link), 0u);
    EXPECT_EQ(l.link.pending, 0u);
    EXPECT_EQ(platform::take_read(l.link), 0) << "nothing armed, nothing taken";

    // Continues the run at 0xb4, so 20 old and 44 new bytes form one pattern of 64, and a gap or
    // repeat would break it.
    pty.send(pattern(44, 0xa0 + 20));
    ASSERT_EQ(read_exactly(l.link, buf, 64), 64);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 64), pattern(64, 0xa0));
}

TEST(PosixLink, PurgeDiscardsReceivedData) {
    Pty pty;
    OpenLink l;
    ASSERT_TRUE(platform::open_link(l.link, pty.name.c_str()));
    pty.send(pattern(40, 0x55));
    // The purge can drop just what has arrived. A stale byte that came later would land in front
    // of the fresh frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    platform::purge_receive(l.link);
    // Runs from 0x01 to 0x40 and shares no value with the stale 0x55 to 0x7c, so a leftover byte
    // cannot pass as fresh.
    const std::vector<unsigned char> fresh = pattern(64, 0x01);
    pty.send(fresh);
    unsigned char buf[64] = {};
    ASSERT_EQ(read_exactly(l.link, buf, 64), 64);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 64), fresh);
}

TEST(PosixLink, ReadsAreRefusedOnClosedLinksAndForNothing) {
    Link closed{};
    unsigned char buf[64];
    EXPECT_FALSE(platform::begin_read(closed, buf, 64));
    EXPECT_EQ(closed.pending, 0u);
    Pty pty;
    OpenLink l;
    ASSERT_TRUE(platform::open_link(l.link, pty.name.c_str()));
    // A zero length is refused although the port is open, and no read is left armed.
    EXPECT_FALSE(platform::begin_read(l.link, buf, 0));
    EXPECT_EQ(l.link.pending, 0u);
}

// The loop and its wake-up outlive a single test. SetUp makes sure the loop exists, and TearDown
// clears a wake-up that would end the next test's first wait at once.
class PosixWait : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::loop_init()); }
    void TearDown() override { platform::reset_wake(); }
};

// The wait reports each link whose read can be taken, once, and only those.
TEST_F(PosixWait, ReportsExactlyTheReadyLinks) {
    Pty a, b, c;
    OpenLink la, lb, lc;
    ASSERT_TRUE(platform::open_link(la.link, a.name.c_str()));
    ASSERT_TRUE(platform::open_link(lb.link, b.name.c_str()));
    ASSERT_TRUE(platform::open_link(lc.link, c.name.c_str()));
    unsigned char ba[64], bb[64], bc[64];
    ASSERT_TRUE(platform::begin_read(la.link, ba, 64));
    ASSERT_TRUE(platform::begin_read(lb.link, bb, 64));
    ASSERT_TRUE(platform::begin_read(lc.link, bc, 64));
    // wait_links reports positions in this array, not links, so its order gives a, b and c the
    // indices 0, 1 and 2.
    Link* links[] = {&la.link, &lb.link, &lc.link};
    int ready[3] = {-1, -1, -1};
    bool woken = true;

    // c has data, alone.
    c.send(pattern(64, 3));
    ASSERT_EQ(platform::wait_links(links, 3, 2000, ready, 3, &woken), 1);
    EXPECT_FALSE(woken);
    EXPECT_EQ(ready[0], 2);
    // Taking the 64 bytes ends c's read. The data sent to c further down must therefore go
    // unreported until a read is armed again.
    EXPECT_EQ(platform::take_read(lc.link), 64);
    EXPECT_EQ(bc[0], 3);

    // a and b both have data; c's read is no longer armed.
    b.send(pattern(64, 2));
    a.send(pattern(64, 1));
    c.send(pattern(64, 9));
    // Both must have arrived before the wait, which may return as soon as one link is ready.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int n = platform::wait_links(links, 3, 2000, ready, 3, &woken);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::min(ready[0], ready[1]), 0);
    EXPECT_EQ(std::max(ready[0], ready[1]), 1);
    EXPECT_EQ(platform::take_read(la.link), 64);
    EXPECT_EQ(platform::take_read(lb.link), 64);
    EXPECT_EQ(ba[0], 1);
    EXPECT_EQ(bb[63], static_cast<unsigned char>(2 + 63));

    // At most max_ready are reported.
    ASSERT_TRUE(platform::begin_read(la.link, ba, 64));
    ASSERT_TRUE(platform::begin_read(lb.link, bb, 64));
    ASSERT_TRUE(platform::begin_read(lc.link, bc, 64));
    a.send(pattern(8, 1));
    b.send(pattern(8, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Guards the slot past max_ready = 1: the wait must not write there, though all three links
    // have data.
    ready[1] = -1;
    ASSERT_EQ(platform::wait_links(links, 3, 2000, ready, 1, &woken), 1);
    EXPECT_EQ(ready[1], -1);
    EXPECT_GT(platform::take_read(*links[ready[0]]), 0);
}

// A link with data but without an armed read is not reported, and does not
// cut the wait short.
TEST_F(PosixWait, LinksWithoutAnArmedReadAreNotReported) {
    Pty a, b;
    OpenLink la, lb;
    ASSERT_TRUE(platform::open_link(la.link, a.name.c_str()));
    ASSERT_TRUE(platform::open_link(lb.link, b.name.c_str()));
    unsigned char ba[64], bb[64];
    Link* links[] = {&la.link, &lb.link};
    int ready[2] = {-1, -1};
    bool woken = true;

    // b has never been armed; then b is armed once, taken, and not re-armed.
    ASSERT_TRUE(platform::begin_read(la.link, ba, 64));
    b.send(pattern(10, 1));
    // Round 0 waits with b unarmed and 10 bytes in its port; round 1 repeats this after an armed
    // read has taken 4 of them and left 6.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(platform::wait_links(links, 2, 150, ready, 2, &woken), 0);
        EXPECT_FALSE(woken);
        // The bound sits 30 ms below the limit of 150 ms, whereas a wait cut short by b's data
        // would end near 0 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120))
            << "the wait ran its time limit";
        if (round == 0) {
            ASSERT_TRUE(platform::begin_read(lb.link, bb, 4));
            ASSERT_EQ(platform::wait_links(links, 2, 2000, ready, 2, &woken), 1);
            EXPECT_EQ(ready[0], 1);
            ASSERT_EQ(platform::take_read(lb.link), 4);  // 6 bytes stay in the port
        }
    }
}

TEST_F(PosixWait, TimeLimitEndsAnEmptyWait) {
    Pty a;
    OpenLink la;
    ASSERT_TRUE(platform::open_link(la.link, a.name.c_str()));
    unsigned char buf[64];
    ASSERT_TRUE(platform::begin_read(la.link, buf, 64));
    Link* links[] = {&la.link};
    int ready[1];
    bool woken = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::wait_links(links, 1, 100, ready, 1, &woken), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    EXPECT_FALSE(woken);
    EXPECT_EQ(platform::wait_links(links, 1, 0, ready, 1, &woken), 0) << "a zero limit only looks";
    EXPECT_EQ(la.link.pending, 1u);
}

TEST_F(PosixWait, WakeEndsTheWaitUntilReset) {
    Pty a;
    OpenLink la;
    ASSERT_TRUE(platform::open_link(la.link, a.name.c_str()));
    unsigned char buf[64];
    ASSERT_TRUE(platform::begin_read(la.link, buf, 64));
    Link* links[] = {&la.link};
    int ready[1] = {-1};
    bool woken = false;
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        platform::wake();
    });
    // With -1 the wait has no time limit, so the wake-up from the other thread is what ends it.
    // The result is 0, as no link is ready, and woken tells this apart from a time-out.
    EXPECT_EQ(platform::wait_links(links, 1, -1, ready, 1, &woken), 0);
    EXPECT_TRUE(woken);
    waker.join();
    EXPECT_EQ(la.link.pending, 1u) << "the read stays armed";
    // Cleared by hand so that the second wait has to set it; that wait has no time limit either
    // and returns because the wake-up still stands.
    woken = false;
    EXPECT_EQ(platform::wait_links(links, 1, -1, ready, 1, &woken), 0);
    EXPECT_TRUE(woken) << "a wake-up holds until it is reset";

    platform::reset_wake();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::wait_links(links, 1, 80, ready, 1, &woken), 0);
    EXPECT_FALSE(woken);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(70));

    // The read armed at the start has outlasted three empty waits and still delivers.
    a.send(pattern(64, 9));
    ASSERT_EQ(platform::wait_links(links, 1, 2000, ready, 1, &woken), 1);
    EXPECT_FALSE(woken);
    EXPECT_EQ(platform::take_read(la.link), 64);
}

TEST_F(PosixWait, HangUpIsReportedAndFailsTheLink) {
    Pty a, b;
    OpenLink la, lb;
    ASSERT_TRUE(platform::open_link(la.link, a.name.c_str()));
    ASSERT_TRUE(platform::open_link(lb.link, b.name.c_str()));
    unsigned char ba[64], bb[64];
    ASSERT_TRUE(platform::begin_read(la.link, ba, 64));
    ASSERT_TRUE(platform::begin_read(lb.link, bb, 64));
    Link* links[] = {&la.link, &lb.link};
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        b.hang_up();
    });
    int ready[2] = {-1, -1};
    bool woken = false;
    // A hang-up counts as ready, so the caller goes on to take_read and learns of the failure
    // there, as -1.
    ASSERT_EQ(platform::wait_links(links, 2, 2000, ready, 2, &woken), 1);
    // Joined before the checks, so that b is no longer being changed by the other thread.
    closer.join();
    EXPECT_EQ(ready[0], 1);
    EXPECT_EQ(platform::take_read(lb.link), -1);
    EXPECT_EQ(lb.link.failed, 1u);
    EXPECT_EQ(lb.link.pending, 0u);
    EXPECT_FALSE(platform::begin_read(lb.link, bb, 64)) << "a hung-up port refuses new reads";
    EXPECT_EQ(platform::take_read(lb.link), -1);
    EXPECT_EQ(la.link.failed, 0u);
    EXPECT_EQ(la.link.pending, 1u);
}

TEST(PosixWaitSetUp, WaitWithoutTheLoopFailsAndLoopInitIsIdempotent) {
    // Other tests may have left the loop running, so it is closed first to get the state without
    // one.
    platform::loop_close();
    int ready[1];
    bool woken = true;
    // An empty link list is valid, as the same call succeeds below, so this failure comes from the
    // missing loop.
    EXPECT_EQ(platform::wait_links(nullptr, 0, 0, ready, 1, &woken), platform::kWaitFailed);
    ASSERT_TRUE(platform::loop_init());
    ASSERT_TRUE(platform::loop_init());
    EXPECT_EQ(platform::wait_links(nullptr, 0, 0, ready, 1, &woken), 0);
    EXPECT_EQ(platform::wait_links(nullptr, 1, 0, ready, 1, &woken), platform::kWaitFailed);
    platform::wake();
    EXPECT_EQ(platform::wait_links(nullptr, 0, 1000, ready, 1, &woken), 0);
    EXPECT_TRUE(woken);
    // A plain TEST has no TearDown to clear the wake-up, which would otherwise carry over into
    // later waits.
    platform::reset_wake();
}

// ---- Against the emulated device --------------------------------------------

emulator::Config device_config() {
    emulator::Config c;
    std::memcpy(c.serial, "platform-ut1", 12);
    c.rate = 0;
    return c;
}

// The link's reset sequence, then the first frame.
bool reset_and_read(Link& link, unsigned char frame[64]) {
    // The first break may set the device sending. The pause and the purge throw away what came of
    // it, so that the read after the second break starts at the first byte of a frame.
    platform::transmit_break(link);
    platform::sleep_ms(10);
    platform::purge_receive(link);
    platform::transmit_break(link);
    return read_exactly(link, frame, 64) == 64;
}

TEST(PosixLinkWithDevice, ReconnectsOverAndOverAndStaysExclusive) {
    emulator::Emulator device;
    ASSERT_TRUE(device.start(device_config()));
    for (int cycle = 0; cycle < 25; ++cycle) {
        // Declared inside the loop, so each cycle closes the port before the next one opens it
        // again.
        OpenLink l;
        ASSERT_TRUE(platform::open_link(l.link, device.port_name().c_str())) << cycle;
        Link other{};
        EXPECT_FALSE(platform::open_link(other, device.port_name().c_str()));
        unsigned char frame[64];
        ASSERT_TRUE(reset_and_read(l.link, frame)) << cycle;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), 4), "* S!");
        // CR and LF fill the last two of the 64 bytes, so the read matches the frame at its end as
        // well as at its start.
        EXPECT_EQ(frame[62], 0x0d);
        EXPECT_EQ(frame[63], 0x0a);
    }
    // One reset per cycle is expected although reset_and_read sends two breaks each time: 50
    // breaks, 25 resets.
    EXPECT_EQ(device.resets(), 25);
}

TEST_F(PosixWait, DeviceHangUpEndsTheWait) {
    emulator::Config c = device_config();
    // Makes the emulated device drop the line in answer to the break below.
    c.hangup_at = emulator::Step::reset;
    emulator::Emulator device;
    ASSERT_TRUE(device.start(c));
    OpenLink l;
    ASSERT_TRUE(platform::open_link(l.link, device.port_name().c_str()));
    platform::transmit_break(l.link);
    unsigned char frame[64];
    ASSERT_TRUE(platform::begin_read(l.link, frame, 64));
    Link* links[] = {&l.link};
    int ready[1] = {-1};
    bool woken = false;
    ASSERT_EQ(platform::wait_links(links, 1, 5000, ready, 1, &woken), 1);
    EXPECT_EQ(ready[0], 0);
    EXPECT_EQ(platform::take_read(l.link), -1);
    EXPECT_EQ(l.link.failed, 1u);
}

// ---- Enumeration over a fabricated sysfs tree ----------------------------

class FakeSysfs : public ::testing::Test {
protected:
    std::filesystem::path root;
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char tmpl[] = "/tmp/vornak-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::filesystem::create_directories(root / "class/tty");
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    static void write_file(const std::filesystem::path& p, const std::string& text) {
        FILE* f = fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    // A USB device at devices/<bus>/<dev> with a tty interface below it.
    void add_usb_tty(const std::string& tty, const std::string& dev, const std::string& vid,
                     const std::string& pid) {
        // For 1-1 and ttyACM0 this gives usb1/1-1/1-1:1.0/tty/ttyACM0, with the id files in 1-1,
        // one level above the interface.
        const auto usb = root / "devices/pci0000:00/usb1" / dev;
        const auto intf = usb / (dev + ":1.0");
        std::filesystem::create_directories(intf / "tty" / tty);
        write_file(usb / "idVendor", vid + "\n");
        write_file(usb / "idProduct", pid + "\n");
        std::filesystem::create_directories(root / "class/tty" / tty);
        // The link leads to the interface, which has no id files of its own, so the enumeration
        // has to climb to the parent to find them.
        std::filesystem::create_directory_symlink(intf, root / "class/tty" / tty / "device");
    }

    std::vector<std::pair<std::string, std::string>> run() const {
        std::vector<std::pair<std::string, std::string>> seen;
        // The callback gets its state through ctx, so the lambda captures nothing and finds the
        // vector there. It copies both strings, which therefore need not outlive the call.
        const bool ok = platform::enumerate_candidates_in(
            root.c_str(),
            [](const char* path, const char* port, void* ctx) {
                static_cast<std::vector<std::pair<std::string, std::string>>*>(ctx)->emplace_back(path, port);
            },
            &seen);
        EXPECT_TRUE(ok);
        return seen;
    }
};

TEST_F(FakeSysfs, ReportsUsbTtysWithTheirIdsAndSkipsTheRest) {
    add_usb_tty("ttyACM0", "1-1", "F0AD", "0b17");
    add_usb_tty("ttyUSB3", "1-2", "0403", "6001");
    add_usb_tty("ttyACM1234", "1-3", "f0ad", "0b17");  // name of 10 characters
    std::filesystem::create_directories(root / "class/tty/tty0");  // virtual console: no device
    std::filesystem::create_directories(root / "devices/platform/serial8250/tty/ttyS0");
    std::filesystem::create_directories(root / "class/tty/ttyS0");
    std::filesystem::create_directory_symlink(root / "devices/platform/serial8250",
                                              root / "class/tty/ttyS0/device");

    // The name too long for a port goes to the caller, which reports it.
    const auto seen = run();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].second, "ttyACM0");
    const std::string real_root = std::filesystem::canonical(root).string();
    EXPECT_EQ(seen[0].first, "usb:" + real_root + "/devices/pci0000:00/usb1/1-1:vid_f0ad&pid_0b17");
    EXPECT_EQ(seen[1].second, "ttyACM1234");
    EXPECT_EQ(seen[2].second, "ttyUSB3");
    EXPECT_NE(seen[2].first.find("vid_0403&pid_6001"), std::string::npos);
    EXPECT_EQ(seen[2].first.find("vid_f0ad"), std::string::npos);
}

TEST_F(FakeSysfs, MissingTreeIsAFailureAndEmptyTreeVisitsNothing) {
    // run also expects success, so an existing tree without ttys succeeds with no visits, unlike a
    // missing one.
    EXPECT_TRUE(run().empty());
    EXPECT_FALSE(platform::enumerate_candidates_in((root / "absent").c_str(),
                                                   [](const char*, const char*, void*) {}, nullptr));
}

// ---- Threads, time, randomness ---------------------------------------------

TEST(PosixSystem, ThreadRunsAndJoins) {
    int value = 0;
    void* t = platform::start_thread(
        [](void* arg) -> unsigned int {
            // Delays the store, so a join that returned early would leave value at 0.
            platform::sleep_ms(10);
            *static_cast<int*>(arg) = 42;
            return 0;
        },
        &value);
    ASSERT_NE(t, nullptr);
    platform::join_thread(t);
    EXPECT_EQ(value, 42);
}

TEST(PosixSystem, UtcAndRandomAreSane) {
    const platform::UtcTime now = platform::utc_now();
    EXPECT_GE(now.year, 2024);
    EXPECT_TRUE(now.month >= 1 && now.month <= 12 && now.day >= 1 && now.day <= 31);
    EXPECT_TRUE(now.hour >= 0 && now.hour < 24 && now.minute >= 0 && now.minute < 60);

    std::vector<unsigned char> a(100000), b(100000);
    platform::random_fill(a.data(), a.size());
    platform::random_fill(b.data(), b.size());
    EXPECT_NE(a, b);
    int ones = 0;
    // 100000 bytes hold 800000 bits, half of them expected set; the standard deviation is the
    // square root of 200000, about 447.
    for (unsigned char x : a) ones += __builtin_popcount(x);
    EXPECT_NEAR(ones, 400000, 4000);  // ~9 standard deviations
    std::uint32_t r[3] = {};
    for (std::uint32_t& v : r) ASSERT_TRUE(platform::random_u32(&v));
    // Three words left at zero would give 0; independent random words do so with odds of 1 in
    // 2^32.
    EXPECT_NE(r[0] ^ r[1] ^ r[2], 0u);
}

}  // namespace
