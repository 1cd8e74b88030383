// No key material in the diagnostics, end to end: a full run with both the
// log and the dump stream set — two devices, session re-keys by request frame
// and by used-up sequence numbers, a device whose listed key is wrong, and a
// disconnect — and then every line written is searched for every key of the
// run in every text form the library could have written it in.
#include <array>
#include <future>

#include "e2e_support.h"
#include "security/security.h"

namespace e2e {
namespace {

using emulator::Config;
using Key = std::array<unsigned char, 32>;

class KeyMaterial : public Rig {
protected:
    void TearDown() override {
        Rig::TearDown();
        vnak_dat_fptr = nullptr;
        if (dat_ != nullptr) std::fclose(dat_);
        dat_ = nullptr;
    }
    FILE* dat_ = nullptr;
};

Key key_of(const unsigned char* bytes) {
    Key key;
    std::memcpy(key.data(), bytes, 32);
    return key;
}

// Every way a key, or a 15- or 16-byte stretch of it, could appear in text:
// base64 (padded, unpadded, and runs of 20 characters = 15 bytes), hex in
// either case with and without blanks between the digit pairs (the dump's
// form), and the raw bytes.
std::vector<std::string> forms_of(const Key& key) {
    std::vector<std::string> forms;
    const std::string b64 = base64(key.data(), 32);
    forms.push_back(b64);
    forms.push_back(b64.substr(0, 43));
    forms.push_back(b64.substr(0, 20));
    forms.push_back(b64.substr(20, 20));
    forms.push_back(base64(key.data() + 16, 16).substr(0, 20));
    for (std::size_t from : {std::size_t{0}, std::size_t{16}}) {
        for (bool upper : {false, true}) {
            forms.push_back(hex(key.data() + from, 16, upper));
            forms.push_back(hex(key.data() + from, 16, upper, " "));
        }
        forms.emplace_back(reinterpret_cast<const char*>(key.data() + from), 16);
    }
    return forms;
}

// Lines of `text` that hold any form of any of the keys, as "key k in line n".
std::vector<std::string> leaks(const std::string& text, const std::vector<std::pair<std::string, Key>>& keys) {
    std::vector<std::string> found;
    const std::vector<std::string> lines = split_lines(text);
    for (const auto& [name, key] : keys) {
        for (const std::string& form : forms_of(key)) {
            // Whole text first (a raw form could hold a line end), then the line.
            if (text.find(form) == std::string::npos) continue;
            std::string where = "across lines";
            for (std::size_t n = 0; n < lines.size(); ++n)
                if (lines[n].find(form) != std::string::npos) {
                    where = "in line " + std::to_string(n + 1) + ": " + lines[n];
                    break;
                }
            found.push_back(name + " (as \"" + form + "\") " + where);
        }
    }
    return found;
}

TEST_F(KeyMaterial, NoKeyInAnyLogOrDumpLine) {
    dat_ = std::tmpfile();
    ASSERT_NE(dat_, nullptr);
    vnak_dat_fptr = dat_;
    // The devices stop after their last frame; a read time limit this long
    // keeps the silence that follows (5 x the limit) from resetting them
    // during the test. vnak_connect waits that limit for the device with
    // the wrong key while the others stream, so the test drains the pool
    // meanwhile. Without the watching, the device with the wrong key is
    // tried once, however long the test takes on a loaded machine.
    setenv("VORNAK_READ_TIMEOUT_MS", "10000", 1);
    setenv("VORNAK_HOTPLUG", "0", 1);

    constexpr long kRequestAt = 20;
    constexpr long kFramesA = 200;
    constexpr long kFramesB = 4096 + 32;  // past the last sequence number: a re-key on the reader thread
    Config a = device_config(1);
    a.rate = 2000;
    a.frame_limit = kFramesA;
    a.rekey_request_at = kRequestAt;  // a re-key request frame
    Config wrong = device_config(2);  // listed with another long-term key
    Config b = device_config(3);
    b.rate = 2000;
    b.frame_limit = kFramesB;
    Config listed_wrong = wrong;
    listed_wrong.long_term_key[7] ^= 0x5a;
    start_device(a);
    start_device(wrong);
    start_device(b);
    write_key_list(key_list_line(a) + key_list_line(listed_wrong) + key_list_line(b));
    list_ports();

    std::future<int> connected = std::async(std::launch::async, [] { return vnak_connect(); });
    const std::vector<unsigned char> drawn = drain(static_cast<std::size_t>(kFramesA + kFramesB) * 32, 60000);
    ASSERT_EQ(connected.get(), 2) << log_text();
    ASSERT_TRUE(returns_within([] { vnak_disconnect(); }));
    vnak_dat_fptr = nullptr;

    emulator::Emulator& dev_a = *devices_[0];
    emulator::Emulator& dev_wrong = *devices_[1];
    emulator::Emulator& dev_b = *devices_[2];
    ASSERT_EQ(dev_a.session_rekeys(), 2) << log_text();
    ASSERT_EQ(dev_b.session_rekeys(), 2);
    EXPECT_EQ(count_lines(dev_wrong.port_name(), "Failed to re-key long-term key"), 1);

    // Every key of the run.
    std::vector<std::pair<std::string, Key>> keys;
    keys.emplace_back("initial session key", key_of(kInitialSessionKeyDefault));
    keys.emplace_back("wrong listed long-term key", key_of(listed_wrong.long_term_key));
    const std::pair<const char*, const emulator::Emulator*> named[] = {{"A", &dev_a}, {"W", &dev_wrong}, {"B", &dev_b}};
    const Config* configs[] = {&a, &wrong, &b};
    for (std::size_t d = 0; d < 3; ++d) {
        const std::string name = named[d].first;
        keys.emplace_back(name + " long-term key", key_of(configs[d]->long_term_key));
        const auto derived = named[d].second->derived_long_term_keys();
        for (std::size_t i = 0; i < derived.size(); ++i)
            keys.emplace_back(name + " derived long-term key " + std::to_string(i), derived[i]);
        const auto sessions = named[d].second->session_keys();
        for (std::size_t i = 0; i < sessions.size(); ++i)
            keys.emplace_back(name + " session key " + std::to_string(i), sessions[i]);
    }
    ASSERT_EQ(dev_a.derived_long_term_keys().size(), 1u);
    ASSERT_EQ(dev_a.session_keys().size(), 2u);
    ASSERT_EQ(dev_b.session_keys().size(), 2u);
    EXPECT_TRUE(dev_wrong.session_keys().empty());

    // The keys recorded by the devices are the host's too: the host
    // decrypted every block of both streams, under each of their session
    // keys, to the plaintext the devices sent (the pool, in dump order).
    const std::string log = log_text();
    const std::string dump = stream_text(dat_);
    EXPECT_EQ(drawn, [&] {
        // The pool holds the two streams interleaved; the dump gives the order.
        std::vector<unsigned char> expected;
        for (const std::string& line : split_lines(dump))
            for (std::size_t i = 0; i + 2 <= line.size(); i += 3)
                expected.push_back(static_cast<unsigned char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        return expected;
    }());

    // Positive control: the dump holds the plaintext of both devices' blocks
    // after each of their re-keys, and the log the handshake frames, so the
    // search below looks at real output with the matcher that finds a
    // plaintext block in its dump form.
    const std::vector<std::string> dump_lines = split_lines(dump);
    ASSERT_EQ(dump_lines.size(), static_cast<std::size_t>(kFramesA + kFramesB));
    std::set<std::string> dumped(dump_lines.begin(), dump_lines.end());
    for (const emulator::Emulator* device : {&dev_a, &dev_b}) {
        const std::vector<emulator::SentBlock> sent = device->sent_blocks();
        ASSERT_FALSE(sent.empty());
        for (std::size_t i : {std::size_t{0}, static_cast<std::size_t>(kRequestAt), sent.size() - 1})
            EXPECT_EQ(dumped.count(hex(sent[i].plaintext, 32, false, " ")), 1u) << "block " << i << " not dumped";
        const Key plaintext_as_key = key_of(sent.back().plaintext);
        EXPECT_FALSE(leaks(dump, {{"plaintext", plaintext_as_key}}).empty()) << "the search cannot find a dumped block";
    }
    EXPECT_NE(log.find(dev_a.port_name() + ": * k"), std::string::npos);
    EXPECT_NE(log.find(dev_b.port_name() + ": * K!"), std::string::npos);
    EXPECT_NE(log.find(dev_wrong.port_name() + ": * M>"), std::string::npos);

    const std::vector<std::string> in_log = leaks(log, keys);
    const std::vector<std::string> in_dump = leaks(dump, keys);
    std::string report;
    for (const std::string& leak : in_log) report += "log: " + leak + "\n";
    for (const std::string& leak : in_dump) report += "dump: " + leak + "\n";
    EXPECT_TRUE(in_log.empty() && in_dump.empty()) << report;
}

}  // namespace
}  // namespace e2e
