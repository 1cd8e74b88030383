// Status exports: records of a wrong size and indices out of range are
// refused, texts and counters come back as the link left them, and readers
// on other threads always see whole texts while a writer rewrites the slots.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/status.h"
#include "library_internals.h"
#include "vornak_status.h"

namespace {

// The tests work on the library's own global slots and pool counters, shared by the whole process,
// so each test starts and ends with clear(). That is why a test may expect a device count of 0 or
// a counter of 0 before it has written anything.
class StatusTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        // State 0 marks a slot as free, so after this loop vnak_get_device_count() gives 0. The
        // null port name reads back as an empty text.
        for (int i = 0; i < status::kSlots; ++i) status::slot_reset(i, 0, nullptr);
        // The list holds addresses because atomics cannot be copied; the store below then reaches
        // the real counters.
        for (auto* counter : {&status::g_pool_counters.device_bytes_served, &status::g_pool_counters.fallback_bytes_served,
                              &status::g_pool_counters.fallback_requests, &status::g_pool_counters.device_only_refusals}) {
            counter->store(0);
        }
        pool_reset();
    }
    // Filling the record with 0x5A makes untouched fields recognisable: a 32-bit field the call
    // did not write still reads 0x5A5A5A5A, a 64-bit one 0x5A5A5A5A5A5A5A5A. The size goes in
    // after the fill, since the export reads it to decide whether and how far to fill the record.
    static vnak_device_status device_record() {
        vnak_device_status record;
        std::memset(&record, 0x5A, sizeof record);
        record.size = sizeof record;
        return record;
    }
    static vnak_pool_status pool_record() {
        vnak_pool_status record;
        std::memset(&record, 0x5A, sizeof record);
        record.size = sizeof record;
        return record;
    }
};

TEST_F(StatusTest, RecordsOfAnotherSizeAreRefusedAndLeftAsTheyWere) {
    // Slot 0 is in use, so index 0 is valid and a refusal below can only come from the size.
    status::slot_reset(0, VNAK_DEVICE_SERVING, "pts/3");
    // The wrong sizes include zero, a negative one, one of a single int, the neighbours 8 bytes
    // under and over the current device record, and a huge one. The same numbers are tried on the
    // pool record, so none of them may equal a size that either export accepts.
    const int sizes[] = {0, -1, 4, static_cast<int>(sizeof(vnak_device_status)) - 8,
                         static_cast<int>(sizeof(vnak_device_status)) + 8, 1 << 30};
    for (const int size : sizes) {
        SCOPED_TRACE(size);
        vnak_device_status device = device_record();
        device.size = size;
        EXPECT_EQ(vnak_get_device_status(0, &device), 0);
        EXPECT_EQ(device.size, size);
        // The first field after a refusal still holds the fill pattern, so the size is checked
        // before anything is written.
        EXPECT_EQ(device.state, 0x5A5A5A5A);
        vnak_pool_status pool = pool_record();
        pool.size = size;
        EXPECT_EQ(vnak_get_pool_status(&pool), 0);
        EXPECT_EQ(pool.bytes_available, 0x5A5A5A5A);
    }
    EXPECT_EQ(vnak_get_device_status(0, nullptr), 0);
    EXPECT_EQ(vnak_get_pool_status(nullptr), 0);
    // The same slot with the right size is accepted, which shows that the refusals above were not
    // caused by the slot.
    vnak_device_status device = device_record();
    EXPECT_EQ(vnak_get_device_status(0, &device), 1);
}

// A caller built against the first version of the device record (before
// the health failures by test) gets the fields it knows, and nothing is
// written past its record; the current one gets each test's count.
TEST_F(StatusTest, DeviceRecordOfTheFirstVersionIsFilledUpToItsSize) {
    status::slot_reset(0, VNAK_DEVICE_QUARANTINED, "pts/3");
    // The total and the count by test are separate atomics, and each bump changes only the one it
    // is given, so both are raised here.
    status::bump(status::g_device_slots[0].health_failures, 3);
    status::bump(status::g_device_slots[0].health_failures_by_test[4], 3);  // byte distribution
    vnak_device_status record = device_record();
    // The caller states its version through the size alone. This one ends after health_failures
    // and before the counts by test, which must therefore keep their fill pattern.
    record.size = VNAK_DEVICE_STATUS_SIZE_1;
    ASSERT_EQ(vnak_get_device_status(0, &record), 1);
    EXPECT_EQ(record.size, VNAK_DEVICE_STATUS_SIZE_1);
    EXPECT_EQ(record.health_failures, 3);
    EXPECT_EQ(record.health_failures_repetition_count, 0x5A5A5A5A5A5A5A5ALL);
    EXPECT_EQ(record.health_failures_bit_balance, 0x5A5A5A5A5A5A5A5ALL);

    record = device_record();
    ASSERT_EQ(vnak_get_device_status(0, &record), 1);
    // Element 4 of health_failures_by_test must come out in the byte distribution field. The order
    // of that array and the order of the record's fields are tied together, so a change to one
    // needs a change to the other.
    EXPECT_EQ(record.health_failures_byte_distribution, 3);
    // The other five counts are never bumped, so a sum of 0 shows that the 3 failures were not
    // also reported under a neighbouring test.
    EXPECT_EQ(record.health_failures_repetition_count + record.health_failures_adaptive_proportion +
                  record.health_failures_repeated_block + record.health_failures_replay +
                  record.health_failures_bit_balance,
              0);
    // A new occupant starts from 0 under every test.
    status::slot_reset(0, VNAK_DEVICE_STARTING, "pts/3");
    record = device_record();
    ASSERT_EQ(vnak_get_device_status(0, &record), 1);
    EXPECT_EQ(record.health_failures_byte_distribution, 0);
}

// A caller built against an earlier version of the pool record (before the
// conditioning fields, before the mix's) gets the fields it knows, and
// nothing is written past its record.
TEST_F(StatusTest, PoolRecordOfTheFirstVersionIsFilledUpToItsSize) {
    status::add_shared(status::g_pool_counters.fallback_requests, 4);
    status::g_pool_counters.condition_mode.store(VNAK_CONDITION_MIX);
    status::bump(status::g_pool_counters.pool_bytes_made, 96);
    vnak_pool_status record = pool_record();
    record.size = VNAK_POOL_STATUS_SIZE_1;
    ASSERT_EQ(vnak_get_pool_status(&record), 1);
    EXPECT_EQ(record.size, VNAK_POOL_STATUS_SIZE_1);
    EXPECT_EQ(record.fallback_requests, 4);
    // condition_mode is a 32-bit field and pool_bytes_made a 64-bit one, hence the two widths of
    // the pattern. Both counters were set above, so a write past the first version's size would
    // show as VNAK_CONDITION_MIX or 96.
    EXPECT_EQ(record.condition_mode, 0x5A5A5A5A);
    EXPECT_EQ(record.pool_bytes_made, 0x5A5A5A5A5A5A5A5ALL);

    // One of the second version: the conditioning fields, not the mix's.
    status::g_pool_counters.mix_devices.store(1);
    status::g_pool_counters.mix_min.store(2);
    // The record is filled afresh before each read, so no value from the previous call can pass
    // for one written by this call.
    record = pool_record();
    record.size = VNAK_POOL_STATUS_SIZE_2;
    ASSERT_EQ(vnak_get_pool_status(&record), 1);
    EXPECT_EQ(record.size, VNAK_POOL_STATUS_SIZE_2);
    EXPECT_EQ(record.pool_bytes_made, 96);
    EXPECT_EQ(record.mix_devices, 0x5A5A5A5A);
    EXPECT_EQ(record.mix_min, 0x5A5A5A5A);

    record = pool_record();
    ASSERT_EQ(vnak_get_pool_status(&record), 1);
    EXPECT_EQ(record.condition_mode, VNAK_CONDITION_MIX);
    EXPECT_EQ(record.pool_bytes_made, 96);
    EXPECT_EQ(record.mix_devices, 1);
    EXPECT_EQ(record.mix_min, 2);
    // clear() does not store to these four itself, so the test puts them back to keep its values
    // out of later tests.
    status::g_pool_counters.condition_mode.store(VNAK_CONDITION_NONE);
    status::g_pool_counters.pool_bytes_made.store(0);
    status::g_pool_counters.mix_devices.store(0);
    status::g_pool_counters.mix_min.store(0);
}

TEST_F(StatusTest, IndicesRunOverTheSlotsInUse) {
    vnak_device_status record = device_record();
    EXPECT_EQ(vnak_get_device_count(), 0);
    EXPECT_EQ(vnak_get_device_status(0, &record), 0);

    // Slots 1 and 4 in use, with every state that counts as in use on them
    // in turn; out-of-range slot writes are ignored.
    status::slot_reset(-1, VNAK_DEVICE_SERVING, "bad");
    // kSlots is one past the last slot, as -1 is one before the first. If the write at -1 landed
    // in slot 0 instead of being ignored, the count below would be 3 rather than 2.
    status::slot_reset(status::kSlots, VNAK_DEVICE_SERVING, "bad");
    status::slot_set_serial(status::kSlots, "bad");
    for (const int state : {VNAK_DEVICE_STARTING, VNAK_DEVICE_SERVING, VNAK_DEVICE_RECOVERING,
                            VNAK_DEVICE_QUARANTINED}) {
        SCOPED_TRACE(state);
        status::slot_reset(1, state, "pts/1");
        status::slot_reset(4, VNAK_DEVICE_SERVING, "pts/4");
        EXPECT_EQ(vnak_get_device_count(), 2);
        // The index passed to the export is a position among the slots in use, in ascending slot
        // order, not a slot number: index 0 is slot 1, index 1 is slot 4, and index 2 has nothing
        // behind it.
        ASSERT_EQ(vnak_get_device_status(0, &record), 1);
        EXPECT_STREQ(record.port_name, "pts/1");
        EXPECT_EQ(record.state, state);
        ASSERT_EQ(vnak_get_device_status(1, &record), 1);
        EXPECT_STREQ(record.port_name, "pts/4");
        EXPECT_EQ(record.state, VNAK_DEVICE_SERVING);
        EXPECT_EQ(vnak_get_device_status(2, &record), 0);
        EXPECT_EQ(vnak_get_device_status(-1, &record), 0);
        EXPECT_EQ(vnak_get_device_status(status::kSlots, &record), 0);
    }
    // Freeing slot 1 moves slot 4 from index 1 to index 0. An index is thus no lasting handle on a
    // device: it can mean another one as soon as a slot is freed.
    status::slot_set_state(1, 0);
    EXPECT_EQ(vnak_get_device_count(), 1);
    ASSERT_EQ(vnak_get_device_status(0, &record), 1);
    EXPECT_STREQ(record.port_name, "pts/4");
}

TEST_F(StatusTest, TextsComeBackWholeOrCutToTheirField) {
    struct Case {
        const char* port;
        const char* serial;
        const char* port_seen;
        const char* serial_seen;
    };
    // A port name keeps at most 15 characters and a serial at most 19. "pts/123456789012" has 16,
    // so its last digit is dropped; the 19 characters of the serial beside it just fit, while the
    // 26 of the last case are cut to 19. Null reads back as an empty text.
    const Case cases[] = {
        {"", "", "", ""},
        {nullptr, nullptr, "", ""},
        {"COM7", "72gARjoD7TMhzAmS", "COM7", "72gARjoD7TMhzAmS"},
        {"pts/123456789012", "0123456789abcdefghi", "pts/12345678901", "0123456789abcdefghi"},
        {"a-very-long-port-name", "0123456789abcdefghijklmnop", "a-very-long-por", "0123456789abcdefghi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port_seen);
        // Every case reuses slot 0, which still holds the serial of the case before. The empty
        // serial expected below therefore also shows that a reset clears it.
        status::slot_reset(0, VNAK_DEVICE_STARTING, c.port);
        vnak_device_status record = device_record();
        ASSERT_EQ(vnak_get_device_status(0, &record), 1);
        EXPECT_STREQ(record.port_name, c.port_seen);
        EXPECT_STREQ(record.serial_text, "");  // not identified yet
        status::slot_set_serial(0, c.serial);
        ASSERT_EQ(vnak_get_device_status(0, &record), 1);
        EXPECT_STREQ(record.port_name, c.port_seen);
        EXPECT_STREQ(record.serial_text, c.serial_seen);
    }
}

TEST_F(StatusTest, CountersAndTheTimeSinceTheLastFrame) {
    // Slot 2 is the only one in use, so it is read through index 0 throughout this test.
    status::slot_reset(2, VNAK_DEVICE_SERVING, "pts/2");
    status::DeviceSlot& slot = status::g_device_slots[2];
    vnak_device_status record = device_record();
    ASSERT_EQ(vnak_get_device_status(0, &record), 1);
    EXPECT_EQ(record.size, static_cast<int>(sizeof record));
    EXPECT_EQ(record.frames_accepted, 0);
    EXPECT_EQ(record.health_failures, 0);
    EXPECT_EQ(record.ms_since_last_frame, -1);  // no frame yet

    // This list and seen[] below must name the counters in the same order, as the check pairs them
    // by position; bytes_delivered has to stay at position 3 in both, where the extra amount is
    // expected.
    std::atomic<long long>* counters[] = {&slot.frames_accepted, &slot.frames_rejected, &slot.frames_missing,
                                          &slot.bytes_delivered, &slot.session_rekeys, &slot.resyncs,
                                          &slot.recoveries, &slot.health_failures};
    // The counters get 1001, 2001 and so on up to 8001. All differ, so two fields swapped in the
    // export would be noticed.
    for (int i = 0; i < 8; ++i) status::bump(*counters[i], 1000LL * (i + 1) + 1);
    // bytes_delivered becomes 4001 + 5,000,000,000 = 5,000,004,001, more than the 4,294,967,295 an
    // unsigned 32-bit value can hold, so a narrowing anywhere on the way would change it.
    status::bump(slot.bytes_delivered, 5'000'000'000LL);  // past 32 bits
    slot.last_frame_ms.store(platform::monotonic_ms() - 5000);
    ASSERT_EQ(vnak_get_device_status(0, &record), 1);
    const long long seen[] = {record.frames_accepted, record.frames_rejected, record.frames_missing,
                              record.bytes_delivered, record.session_rekeys, record.resyncs,
                              record.recoveries, record.health_failures};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(seen[i], 1000LL * (i + 1) + 1 + (i == 3 ? 5'000'000'000LL : 0)) << i;
    }
    // The lower bound is exact because the clock never runs backwards: the export reads it after
    // the stamp was made from it.
    EXPECT_GE(record.ms_since_last_frame, 5000);
    EXPECT_LT(record.ms_since_last_frame, 5000 + 60000);  // however loaded the machine

    // A frame stamped after the clock was read counts as just now.
    slot.last_frame_ms.store(platform::monotonic_ms() + 1000);
    ASSERT_EQ(vnak_get_device_status(0, &record), 1);
    // The plain difference would be about -1000. It is reported as 0, which keeps negative values
    // for the -1 that means no frame has come yet.
    EXPECT_EQ(record.ms_since_last_frame, 0);

    // A new connection starts every counter again.
    status::slot_reset(2, VNAK_DEVICE_STARTING, "pts/2");
    ASSERT_EQ(vnak_get_device_status(0, &record), 1);
    EXPECT_EQ(record.frames_accepted, 0);
    EXPECT_EQ(record.bytes_delivered, 0);
    EXPECT_EQ(record.health_failures, 0);
    EXPECT_EQ(record.ms_since_last_frame, -1);
}

TEST_F(StatusTest, PoolStatusReadsThePoolAndItsCounters) {
    vnak_pool_status record = pool_record();
    ASSERT_EQ(vnak_get_pool_status(&record), 1);
    EXPECT_EQ(record.size, static_cast<int>(sizeof record));
    EXPECT_EQ(record.bytes_available, 0);
    EXPECT_EQ(record.device_bytes_served, 0);
    EXPECT_EQ(record.device_only_refusals, 0);

    const unsigned char block[32] = {1, 2, 3};
    // Five blocks of 32 bytes make the 160 available bytes expected below. The served and refused
    // counts do not follow from pushing, so they are raised by hand.
    for (int i = 0; i < 5; ++i) pool_push(block);
    status::add_shared(status::g_pool_counters.device_bytes_served, 6'000'000'000LL);
    status::add_shared(status::g_pool_counters.fallback_bytes_served, 17);
    status::add_shared(status::g_pool_counters.fallback_requests, 2);
    status::add_shared(status::g_pool_counters.device_only_refusals, 3);
    ASSERT_EQ(vnak_get_pool_status(&record), 1);
    EXPECT_EQ(record.bytes_available, 160);
    EXPECT_EQ(record.device_bytes_served, 6'000'000'000LL);
    EXPECT_EQ(record.fallback_bytes_served, 17);
    EXPECT_EQ(record.fallback_requests, 2);
    EXPECT_EQ(record.device_only_refusals, 3);
}

// A writer resets slots with texts of one repeated letter and sets serials of
// the same letter, bumping counters; readers must never see a text that mixes
// letters, a serial of another letter than the port name, or a cut text.
TEST_F(StatusTest, ReadersSeeWholeTextsWhileAWriterRewritesThem) {
    constexpr int kWrites = 20000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int n = 0; n < kWrites; ++n) {
            const int index = n % 3;
            // The texts have the full 15 and 19 characters their fields can hold, so a cut shows
            // as a wrong length. Successive occupants of a slot are 3 steps apart and so have
            // different letters: slot 0 gets 'a' at n = 0 and 'd' at n = 3, and a blend of the two
            // is visible.
            const std::string port(15, static_cast<char>('a' + n % 26));
            const std::string serial(19, static_cast<char>('a' + n % 26));
            // The reset comes before the serial is set, so a reader may rightly find the new port
            // name with an empty serial. The check below allows for that.
            status::slot_reset(index, VNAK_DEVICE_STARTING + n % 4, port.c_str());
            status::bump(status::g_device_slots[index].frames_accepted, n);
            status::slot_set_serial(index, serial.c_str());
            status::add_shared(status::g_pool_counters.device_bytes_served, 1);
        }
        done.store(true);
    });
    std::atomic<long long> torn{0};
    std::atomic<long long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            long long local_reads = 0;
            // Each reader goes on until the writer is done and it has made at least 1000 reads, so
            // it tests something even if it starts late. This ends only because the writer never
            // frees a slot: its three slots are still readable after it has finished.
            while (!done.load() || local_reads < 1000) {
                vnak_device_status record;
                record.size = sizeof record;
                const int count = vnak_get_device_count();
                for (int i = 0; i < count; ++i) {
                    // The count comes from an earlier, separate call, so a refused read is passed
                    // over and not counted as torn.
                    if (vnak_get_device_status(i, &record) != 1) continue;
                    ++local_reads;
                    const std::string port = record.port_name;
                    const std::string serial = record.serial_text;
                    const bool port_whole = port.size() == 15 && port.find_first_not_of(port[0]) == std::string::npos;
                    // Comparing the serial with the port's first letter ties the two texts to one
                    // occupant; a serial whole in itself but left from the previous occupant fails
                    // too. An empty port is harmless here, as port[0] of an empty string is the
                    // null character.
                    const bool serial_whole =
                        serial.empty() || (serial.size() == 19 && serial == std::string(19, port[0]));
                    if (!port_whole || !serial_whole) ++torn;
                }
                vnak_pool_status pool;
                pool.size = sizeof pool;
                if (vnak_get_pool_status(&pool) != 1) ++torn;
            }
            reads += local_reads;
        });
    }
    // The readers wait for done, so the writer is joined first. All threads must be joined before
    // the test returns, because they hold references to its local variables.
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    vnak_pool_status pool;
    pool.size = sizeof pool;
    ASSERT_EQ(vnak_get_pool_status(&pool), 1);
    // Each write added 1, so the total must be exactly 20000; resetting slots leaves the pool
    // counters alone.
    EXPECT_EQ(pool.device_bytes_served, kWrites);
}

// A writer gives slot 0 one occupant after another; occupant n has the port
// name of letter n % 24, the state 1 + n % 4 (so the letter tells the state)
// and, once set up, every counter at its letter's number. Readers must see
// each record of one occupant: state and counters that belong to its port
// name (counters still 0 just after the occupant came are its own too).
TEST_F(StatusTest, RecordsNeverMixTwoOccupantsOfASlot) {
    constexpr int kOccupants = 100000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int n = 0; n < kOccupants; ++n) {
            const int letter = n % 24;
            const std::string port(15, static_cast<char>('a' + letter));
            // The state is taken from the letter, so the port name alone fixes everything else.
            // Occupant 27 has letter 3: port name all 'd', state VNAK_DEVICE_STARTING + 3, and
            // counters that go from 0 to 4.
            status::slot_reset(0, VNAK_DEVICE_STARTING + letter % 4, port.c_str());
            status::DeviceSlot& slot = status::g_device_slots[0];
            for (std::atomic<long long>* counter :
                 {&slot.frames_accepted, &slot.frames_rejected, &slot.frames_missing, &slot.bytes_delivered,
                  &slot.session_rekeys, &slot.resyncs, &slot.recoveries, &slot.health_failures}) {
                // Adding 1 keeps the value between 1 and 24, so a 0 can only mean a counter not
                // yet raised, even for letter 0.
                status::bump(*counter, letter + 1);
            }
        }
        done.store(true);
    });
    std::atomic<long long> mixed{0};
    std::atomic<long long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            long long local_reads = 0;
            while (!done.load() || local_reads < 1000) {
                vnak_device_status record;
                record.size = sizeof record;
                if (vnak_get_device_status(0, &record) != 1) continue;
                ++local_reads;
                const int letter = record.port_name[0] - 'a';
                // An empty port name would give a negative letter, and a foreign character one out
                // of range; both count as mixed.
                bool whole = letter >= 0 && letter < 24 && record.state == VNAK_DEVICE_STARTING + letter % 4;
                for (const long long counter :
                     {record.frames_accepted, record.frames_rejected, record.frames_missing, record.bytes_delivered,
                      record.session_rekeys, record.resyncs, record.recoveries, record.health_failures}) {
                    // Each counter is judged by itself because a read may fall between two bumps:
                    // the first few then hold letter + 1 and the rest are still 0, which is a
                    // proper record of one occupant. Any other value belongs to a different one.
                    whole = whole && (counter == 0 || counter == letter + 1);
                }
                if (!whole) ++mixed;
            }
            reads += local_reads;
        });
    }
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(mixed.load(), 0) << "of " << reads.load() << " records";
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
