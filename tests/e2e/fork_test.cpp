// Forks of a process that draws: the child must never serve a byte that the
// parent has served or may serve. The parent holds two emulated devices; a
// third is in the key list for a child that connects on its own. Each case
// forks with the C library's fork() (its atfork handlers run) and with a raw
// clone system call (none run), where that makes sense.
#include <set>

#include "e2e_rig.h"
#include "fork_child.h"
#include "vornak.hpp"
#include "vornak_c.h"
#include "vornak_status.h"

namespace e2e {
namespace {

std::set<std::string> blocks_in(const std::vector<unsigned char>& bytes) {
    std::set<std::string> blocks;
    for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32)
        blocks.emplace(reinterpret_cast<const char*>(bytes.data() + at), 32);
    return blocks;
}

class ForkTest : public Rig, public ::testing::WithParamInterface<ForkKind> {
protected:
    void SetUp() override {
        if (kThreadSanitizer && skipped_under_thread_sanitizer()) {
            GTEST_SKIP() << "the thread sanitizer cannot follow this fork";
        }
        Rig::SetUp();
        start_listed({device_config(1), device_config(2), device_config(3)});
        setenv("VORNAK_PORTS", (devices_[0]->port_name() + ";" + devices_[1]->port_name()).c_str(), 1);
        ASSERT_EQ(vnak_connect(), 2) << log_text();
        // The pool holds bytes at the fork.
        ASSERT_TRUE(wait_until([] { return vnak_get_bytes_available() >= 16384; }, 20000));
    }
    virtual bool skipped_under_thread_sanitizer() const { return GetParam() == ForkKind::system_call; }
    // The parent's devices serve on: its status, its ports and its draws.
    void expect_parent_goes_on() {
        // Whole blocks again after a draw of a few bytes.
        const int part = vnak_get_bytes_available() % 32;
        unsigned char skipped[32];
        if (part > 0) {
            EXPECT_EQ(vnak_get_bytes(skipped, part, 1, nullptr), part);
        }
        EXPECT_EQ(vnak_get_device_count(), 2);
        EXPECT_FALSE(port_is_free(devices_[0]->port_name()));
        EXPECT_FALSE(port_is_free(devices_[1]->port_name()));
        const std::vector<unsigned char> later = drain(8192);
        std::set<std::string> sent;
        for (int d = 0; d < 2; ++d)
            for (const std::string& block : blocks_of(*devices_[d])) sent.insert(block);
        for (const std::string& block : blocks_in(later)) {
            EXPECT_EQ(sent.count(block), 1u);
        }
    }
};

TEST_P(ForkTest, ChildForgetsThePoolTheCachedBitsAndTheDevices) {
    // A ranged draw of one bit leaves seven bits of a device byte cached.
    int bit = -1;
    int from_device = 0;
    ASSERT_EQ(vnak_get_int_range(&bit, 0, 1, 0, 1, &from_device), 1);
    const ChildReport child = in_child(GetParam(), [](ChildReport& report) {
        report.note(vnak_get_bytes_available());
        report.note(vnak_get_device_count());
        vnak_pool_status pool{};
        pool.size = sizeof pool;
        vnak_get_pool_status(&pool);
        report.note(pool.bytes_available);
        unsigned char bytes[4096];
        int device = -1;
        report.note(vnak_get_bytes(bytes, 32, 1, &device));
        const int read = vornak_read(bytes, sizeof bytes, 1, 200, nullptr);
        report.note(read);
        if (read > 0) report.add(bytes, static_cast<std::size_t>(read));
        int value = -1;
        report.note(vnak_get_int_range(&value, 0, 1, 0, 1, &device));
        report.note(vnak_get_bytes(bytes, 64, 0, &device));
        report.note(device);
    });
    ASSERT_TRUE(child.ended_well);
    EXPECT_EQ(child.number(0), 0) << "bytes available in the child";
    EXPECT_EQ(child.number(1), 0) << "devices in the child";
    EXPECT_EQ(child.number(2), 0) << "pool status in the child";
    EXPECT_EQ(child.number(3), 0) << "device-only draw in the child";
    EXPECT_EQ(child.number(4), 0) << "waiting read in the child";
    EXPECT_EQ(child.number(5), 0) << "ranged draw of cached bits in the child";
    EXPECT_EQ(child.number(6), 64) << "draw with the OS generator behind it";
    EXPECT_EQ(child.number(7), 0) << "from_device of that draw";
    EXPECT_TRUE(child.bytes.empty());
    expect_parent_goes_on();
}

TEST_P(ForkTest, BitGeneratorAndEngineDropTheirBatchInTheChild) {
    vornak_bitgen* generator = vornak_bitgen_create(1, 200);
    ASSERT_NE(generator, nullptr);
    vornak_bitgen_next_uint64(generator);  // the generator now holds 4088 bytes
    vornak::engine engine(vornak::source::device_only, std::chrono::milliseconds(200));
    engine();  // and the engine 252
    ASSERT_EQ(vornak_bitgen_take_failures(generator), 0);
    ASSERT_GT(vornak_bitgen_buffered(generator), 0);
    ASSERT_GT(engine.buffered(), 0);

    const ChildReport child = in_child(GetParam(), [&](ChildReport& report) {
        report.note(vornak_bitgen_buffered(generator));
        report.note(engine.buffered());
        std::vector<unsigned long long> words;
        for (int i = 0; i < 8; ++i) words.push_back(vornak_bitgen_next_uint64(generator));
        report.note(vornak_bitgen_take_failures(generator));
        report.add(reinterpret_cast<const unsigned char*>(words.data()), words.size() * 8);
        try {
            const std::uint32_t word = engine();
            report.note(1);
            report.add(reinterpret_cast<const unsigned char*>(&word), 4);
        } catch (const vornak::no_device_bytes&) {
            report.note(0);
        }
    });
    ASSERT_TRUE(child.ended_well);
    EXPECT_EQ(child.number(0), 0) << "bytes the child's generator holds";
    EXPECT_EQ(child.number(1), 0) << "bytes the child's engine holds";
    EXPECT_EQ(child.number(2), 8) << "the child's generator draws fail";
    EXPECT_EQ(child.number(3), 0) << "the child's engine draw throws";

    // The parent hands out what it held: none of it came out of the child.
    std::set<unsigned long long> parent_words;
    for (int i = 0; i < 511; ++i) parent_words.insert(vornak_bitgen_next_uint64(generator));
    std::set<std::uint32_t> parent_engine;
    for (int i = 0; i < 63; ++i) parent_engine.insert(engine());
    EXPECT_EQ(vornak_bitgen_take_failures(generator), 0);
    for (std::size_t at = 0; at + 8 <= child.bytes.size() && at < 64; at += 8) {
        unsigned long long word = 0;
        std::memcpy(&word, child.bytes.data() + at, 8);
        EXPECT_EQ(parent_words.count(word), 0u) << "word " << at / 8 << " also served by the parent";
    }
    vornak_bitgen_destroy(generator);
    expect_parent_goes_on();
}

INSTANTIATE_TEST_SUITE_P(Forks, ForkTest, ::testing::Values(ForkKind::c_library, ForkKind::system_call),
                         [](const ::testing::TestParamInfo<ForkKind>& kind) {
                             return std::string(kind.param == ForkKind::c_library ? "Fork" : "CloneSystemCall");
                         });

class ForkConnectTest : public ForkTest {
protected:
    bool skipped_under_thread_sanitizer() const override { return true; }  // the child starts a thread
};

// A child that connects gets a connection of its own (the third device; the
// parent's ports are the parent's), and its own child forgets that one.
TEST_F(ForkConnectTest, ChildConnectsItsOwnDeviceAndItsChildForgetsIt) {
    const std::string own_port = devices_[2]->port_name();
    const ChildReport child = in_child(ForkKind::c_library, [&](ChildReport& report) {
        setenv("VORNAK_PORTS", own_port.c_str(), 1);
        report.note(vnak_connect());
        const bool filled = wait_until([] { return vnak_get_bytes_available() >= 4096; }, 20000);
        report.note(filled ? 1 : 0);
        unsigned char bytes[4096];
        int device = 0;
        if (filled && vnak_get_bytes(bytes, sizeof bytes, 1, &device) == static_cast<int>(sizeof bytes))
            report.add(bytes, sizeof bytes);
        // The pool holds the child's device bytes again when it forks.
        wait_until([] { return vnak_get_bytes_available() >= 4096; }, 20000);
        const ChildReport grandchild = in_child(ForkKind::c_library, [](ChildReport& inner) {
            inner.note(vnak_get_bytes_available());
            inner.note(vnak_get_device_count());
            unsigned char buffer[256];
            inner.note(vornak_read(buffer, sizeof buffer, 1, 200, nullptr));
        });
        report.note(grandchild.ended_well ? 1 : 0);
        for (long long n : grandchild.numbers) report.note(n);
        vnak_disconnect();
    });
    ASSERT_TRUE(child.ended_well);
    EXPECT_EQ(child.number(0), 1) << "devices the child connected";
    EXPECT_EQ(child.number(1), 1) << "the child's pool filled";
    ASSERT_EQ(child.bytes.size(), 4096u);
    const std::vector<std::string> own = blocks_of(*devices_[2]);
    const std::set<std::string> own_blocks(own.begin(), own.end());
    for (const std::string& block : blocks_in(child.bytes)) {
        EXPECT_EQ(own_blocks.count(block), 1u);
    }
    EXPECT_EQ(child.number(2), 1) << "the grandchild ran";
    EXPECT_EQ(child.number(3), 0) << "bytes available in the grandchild";
    EXPECT_EQ(child.number(4), 0) << "devices in the grandchild";
    EXPECT_EQ(child.number(5), 0) << "waiting read in the grandchild";
    EXPECT_TRUE(port_is_free(own_port));  // the child let go of its port
    expect_parent_goes_on();
}

}  // namespace
}  // namespace e2e
