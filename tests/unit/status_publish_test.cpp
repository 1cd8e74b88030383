// The status records as the shell publishes them from a table's counters:
// an occupant's record begun anew when it appears (even when the one before
// it left in the same step, unpublished), its serial text and counters as
// the machine has them, a freed slot's record freed.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "library_internals.h"
#include "machine_driver.h"

namespace {

const unsigned char kSerial[12] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};
const unsigned char kLongTermKey[32] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5,
                                        2, 3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6};

// One port (`name`) that always opens; what the table writes is kept.
class OnePort final : public PortDriver {
public:
    bool open(int, const char*) override { return true; }
    void close(int) override {}
    void purge(int) override {}
    void send_break(int) override {}
    void write(int, const unsigned char* bytes, unsigned int count) override {
        written.append(reinterpret_cast<const char*>(bytes), count);
    }
    void find_candidates(Candidates& out) override {
        out.count = 0;
        out.add(name.c_str(), name.size());
    }
    std::string take_written() {
        std::string out;
        out.swap(written);
        return out;
    }
    std::string written;
    std::string name = "t/1";
};

class CountBlocks final : public BlockSink {
public:
    void take(int, const char*, const unsigned char*) override { ++taken; }
    void ended(int, const char*, const char*) override {}
    void reset_pool() override {}
    int taken = 0;
};

class StatusPublish : public ::testing::Test {
protected:
    // The device of `device_` brought up on slot 0 and past its startup test.
    void bring_up() {
        table_.begin(device_.settings, ports_, blocks_, now_);
        now_ += kResetPauseMs;
        table_.on_time(now_);
        feed(device_.frame_under(kInitialSessionKeyDefault, 'S', '!', "AA",
                                 MachineDriver::base64_of(kSerial, kSerialBytes)));
        ports_.take_written();  // the MAC command
        feed(device_.frame_under(kInitialSessionKeyDefault, 'M', '>', "AA", ""));
        unsigned char host_nonce[kNonceBytes];
        ASSERT_TRUE(MachineDriver::nonce_of(ports_.take_written(), host_nonce));
        const unsigned char device_nonce[kNonceBytes] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        feed(device_.nonce_reply('L', device_nonce, kInitialSessionKeyDefault));
        derive_key(kSerial, kLongTermKey, kPersonalisationLongTermRekey, device_nonce, kNonceBytes, host_nonce,
                   device_.derived_long_term_key);
        ASSERT_TRUE(MachineDriver::nonce_of(ports_.take_written(), host_nonce));
        feed(device_.nonce_reply('K', device_nonce, kInitialSessionKeyDefault));
        derive_key(kSerial, device_.derived_long_term_key, kPersonalisationSessionRekey, device_nonce, kNonceBytes,
                   host_nonce, device_.session_key);
        ASSERT_EQ(table_.machine(0).phase(), Phase::streaming);
        std::mt19937_64 random(11);
        for (int i = 0; i < kHealthStartupBlocks; ++i) {
            unsigned char plain[32];
            for (unsigned char& byte : plain) byte = static_cast<unsigned char>(random());
            feed(device_.entropy(i, plain));
        }
    }
    void feed(const std::string& bytes) {
        now_ += 5;
        unsigned int at = 0;
        while (at < bytes.size() && table_.port_open(0)) {
            at += table_.on_bytes(0, reinterpret_cast<const unsigned char*>(bytes.data()) + at,
                                  static_cast<unsigned int>(bytes.size()) - at, now_);
        }
    }
    void publish() { publisher_.publish(table_, table_.take_changed()); }
    // Slot 0's record as published.
    struct Record {
        int state;
        long long frames_accepted, bytes_delivered, last_frame_ms;
        std::string port_name, serial_text;
    };
    Record record() {
        const status::DeviceSlot& slot = slots_[0];
        Record out{slot.state.load(), slot.frames_accepted.load(), slot.bytes_delivered.load(),
                   slot.last_frame_ms.load(), text(slot.port_name, status::kPortNameWords),
                   text(slot.serial_text, status::kSerialTextWords)};
        return out;
    }
    static std::string text(const std::atomic<std::uint64_t>* words, int count) {
        char bytes[8 * 4 + 1] = {};
        for (int w = 0; w < count; ++w) {
            const std::uint64_t word = words[w].load();
            std::memcpy(bytes + 8 * w, &word, 8);
        }
        return bytes;
    }

    MachineDriver device_{kSerial, kLongTermKey};
    OnePort ports_;
    CountBlocks blocks_;
    DeviceTable table_;
    status::DeviceSlot slots_[status::kSlots];
    status::SlotPublisher publisher_{slots_};
    std::int64_t now_ = 1000;
};

TEST_F(StatusPublish, AServedDeviceShowsItsCountersSerialAndState) {
    bring_up();
    publish();
    const Record status = record();
    EXPECT_EQ(status.state, VNAK_DEVICE_SERVING);
    EXPECT_EQ(status.port_name, "t/1");
    EXPECT_EQ(status.serial_text, MachineDriver::base64_of(kSerial, kSerialBytes));
    EXPECT_EQ(status.frames_accepted, kHealthStartupBlocks);
    EXPECT_EQ(status.bytes_delivered, 32LL * blocks_.taken);
    EXPECT_EQ(status.bytes_delivered, 32LL * kHealthStartupBlocks);
    EXPECT_EQ(status.last_frame_ms, now_);
}

// The first occupant leaves and the next (on another port) comes up in the
// same slot before anything is published: its record starts from nothing,
// none of the first one's port, counts or serial in it.
TEST_F(StatusPublish, ANewOccupantNeverShowsTheCountsOfTheOneBefore) {
    bring_up();
    publish();
    ASSERT_GT(record().bytes_delivered, 0);
    const std::uint32_t first = table_.occupant(0);
    table_.end();
    ports_.name = "t/22";
    table_.begin(device_.settings, ports_, blocks_, now_);
    ASSERT_NE(table_.occupant(0), first);
    publish();
    const Record status = record();
    EXPECT_EQ(status.state, VNAK_DEVICE_STARTING);
    EXPECT_EQ(status.port_name, "t/22");
    EXPECT_EQ(status.serial_text, "");
    EXPECT_EQ(status.frames_accepted, 0);
    EXPECT_EQ(status.bytes_delivered, 0);
    EXPECT_EQ(status.last_frame_ms, -1);

    table_.end();
    publish();
    EXPECT_EQ(record().state, 0);  // the slot is free
    EXPECT_EQ(status::local_device_count(), 0);  // the library's own slots were never touched
}

}  // namespace
