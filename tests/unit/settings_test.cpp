// Settings from the environment: the initial session key, the read time
// limit, the watching and the conditioning mode, their defaults, and malformed values that are ignored with a log
// line that never shows the value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "library_internals.h"

namespace {

// Sets environment variables, calls load_settings() and compares g_settings and the captured log
// text with what each value should give. Before a load, the cases usually put a stale value into
// the field, so that a load which leaves it untouched shows. The fixture points vnak_log_fptr at a
// temporary file and clears variables around each test. Environment, settings and log pointer are
// shared by the whole process, so these tests must not run at the same time in one process.
void set_env(const char* name, const char* value) {
#if defined(_WIN32)
    // On Windows an empty value removes the variable, so the unset and the empty cases are the
    // same there; the POSIX branch keeps them apart.
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}

// The fixture clears these three around each test. VORNAK_CONDITION and VORNAK_MIX_MIN are not
// among them, so the tests using those unset them at their end.
constexpr const char* kKeyVariable = "VORNAK_INITIAL_SESSION_KEY";
constexpr const char* kTimeoutVariable = "VORNAK_READ_TIMEOUT_MS";
constexpr const char* kHotplugVariable = "VORNAK_HOTPLUG";
// base64 of the bytes 0, 1, ..., 31.
constexpr const char* kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_env(kKeyVariable, nullptr);
        set_env(kTimeoutVariable, nullptr);
        set_env(kHotplugVariable, nullptr);
        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        vnak_log_fptr = log_;
    }
    void TearDown() override {
        // The pointer is reset before the file is closed, so that the library is not left with a
        // closed stream.
        vnak_log_fptr = nullptr;
        std::fclose(log_);
        set_env(kKeyVariable, nullptr);
        set_env(kTimeoutVariable, nullptr);
        set_env(kHotplugVariable, nullptr);
    }
    // Returns everything in the log file, not just what came since the last call. Reading up to
    // the end leaves the position there, so later log lines are appended.
    std::string log_text() {
        std::fflush(log_);
        std::rewind(log_);
        std::string text;
        // An int, not a char, so that EOF stays distinct from a byte of value 0xFF.
        int c;
        while ((c = std::fgetc(log_)) != EOF) text.push_back(static_cast<char>(c));
        return text;
    }
    static bool key_is_default() {
        return std::memcmp(g_settings.initial_session_key, kInitialSessionKeyDefault, kKeyBytes) == 0;
    }
    FILE* log_ = nullptr;
};

TEST_F(SettingsTest, DefaultsWhenUnsetOrEmpty) {
    // Neither 0x55 bytes nor a limit of 1 is the expected default, so the load has to write both
    // fields.
    std::memset(g_settings.initial_session_key, 0x55, kKeyBytes);
    g_settings.read_timeout_ms = 1;
    load_settings();
    EXPECT_TRUE(key_is_default());
    EXPECT_EQ(g_settings.read_timeout_ms, 2000);

    set_env(kKeyVariable, "");
    set_env(kTimeoutVariable, "");
    g_settings.read_timeout_ms = 1;
    load_settings();
    EXPECT_TRUE(key_is_default());
    EXPECT_EQ(g_settings.read_timeout_ms, 2000);
    // The file was not replaced between the loads, so this covers both: neither unset nor empty
    // variables may log anything.
    EXPECT_EQ(log_text(), "");
}

TEST_F(SettingsTest, ValidValuesAreUsedAndReadAnewEachTime) {
    set_env(kKeyVariable, kKeyText);
    set_env(kTimeoutVariable, "150");
    load_settings();
    // The key text decodes to byte i at index i, which checks every byte and its position.
    for (int i = 0; i < kKeyBytes; ++i) EXPECT_EQ(g_settings.initial_session_key[i], i);
    EXPECT_EQ(g_settings.read_timeout_ms, 150);
    EXPECT_EQ(log_text(), "");

    // With the variables gone, a second load must return to the defaults and not keep the values
    // just read.
    set_env(kKeyVariable, nullptr);
    set_env(kTimeoutVariable, nullptr);
    load_settings();
    EXPECT_TRUE(key_is_default());
    EXPECT_EQ(g_settings.read_timeout_ms, 2000);
}

TEST_F(SettingsTest, MalformedKeysAreIgnoredWithoutShowingThem) {
    const std::string good = kKeyText;
    // 32 bytes take 43 base64 digits and one padding character, 44 in all. The 31 and 33 byte
    // texts are also 44 characters long, so the text's length alone cannot tell them from a good
    // key.
    const std::string cases[] = {
        good.substr(0, 43),                                  // too short
        good + "A",                                          // too long
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",      // 31 bytes
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",      // 33 bytes
        good.substr(0, 20) + " " + good.substr(21),          // blank inside
        good.substr(0, 20) + "=" + good.substr(21),          // padding inside
        good.substr(0, 20) + "\xC3" + good.substr(21),       // not ASCII
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        std::memset(g_settings.initial_session_key, 0x55, kKeyBytes);
        std::rewind(log_);
        set_env(kKeyVariable, text.c_str());
        load_settings();
        EXPECT_TRUE(key_is_default());
        const std::string logged = log_text();
        EXPECT_NE(logged.find("vornak: VORNAK_INITIAL_SESSION_KEY is not base64 of 32 bytes; "
                              "using the built-in key\n"),
                  std::string::npos)
            << logged;
        // All cases share the key's first 12 characters, as they differ from it only further on,
        // so a message quoting just the start of the value is caught too.
        EXPECT_EQ(logged.find(text.substr(0, 12)), std::string::npos) << "value leaked";
        std::fclose(log_);
        // A fresh file for each case keeps an earlier message from satisfying a later check;
        // vnak_log_fptr must follow, or the next load would write to the closed one.
        log_ = std::tmpfile();
        vnak_log_fptr = log_;
    }
}

// A read time limit is 1 to 600000 ms: text that is no number and numbers
// outside the range (however many digits) give the default with a line of
// their own; the ends of the range are used.
TEST_F(SettingsTest, TimeoutsOutsideTheRangeGetTheDefault) {
    constexpr const char* kNotANumber = "vornak: VORNAK_READ_TIMEOUT_MS is not a positive integer; using 2000 ms\n";
    constexpr const char* kOutOfRange = "vornak: VORNAK_READ_TIMEOUT_MS out of range; using 2000\n";
    // Only plain digits count as a number: strtol would take " 12" and "+12", yet both belong to
    // the not-a-number message. "0" and the long run of nines are digits and so get the range
    // message.
    const struct {
        const char* text;
        int expected;
        const char* logged;  // nullptr: nothing
    } cases[] = {
        {"1", 1, nullptr},
        {"600000", 600000, nullptr},
        {"0", 2000, kOutOfRange},
        {"600001", 2000, kOutOfRange},
        {"500000000", 2000, kOutOfRange},  // 5 x this no longer fits an int
        {"2147483647", 2000, kOutOfRange},
        {"2147483648", 2000, kOutOfRange},
        {"99999999999999999999999", 2000, kOutOfRange},
        {"-5", 2000, kNotANumber},
        {"abc", 2000, kNotANumber},
        {"12x", 2000, kNotANumber},
        {" 12", 2000, kNotANumber},
        {"+12", 2000, kNotANumber},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        set_env(kTimeoutVariable, c.text);
        g_settings.read_timeout_ms = 7;
        load_settings();
        EXPECT_EQ(g_settings.read_timeout_ms, c.expected);
        // The accessor must give the same limit as the field, with no stale value from the case
        // before.
        EXPECT_EQ(read_time_limit_ms(), c.expected);
        const std::string logged = log_text();
        if (c.logged == nullptr) {
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
            // Exactly one newline means that a bad value gets one of the two messages, not both.
            EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
        }
        std::fclose(log_);
        log_ = std::tmpfile();
        vnak_log_fptr = log_;
    }
}

// Watching for lost and new devices is on unless VORNAK_HOTPLUG is "0";
// read anew at every load.
TEST_F(SettingsTest, HotplugWatchingIsOffOnlyForZero) {
    // Only the exact text "0" switches watching off; "00" and "no" leave it on.
    const struct {
        const char* value;
        bool watching;
    } cases[] = {{nullptr, true}, {"", true}, {"0", false}, {"1", true}, {"00", true}, {"no", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        set_env(kHotplugVariable, c.value);
        // Starts from the opposite of the expected value, so the load has to set the field in each
        // case.
        g_settings.watch_devices = !c.watching;
        load_settings();
        EXPECT_EQ(g_settings.watch_devices, c.watching);
    }
}

TEST_F(SettingsTest, ConditioningModeIsOneOfThreeNamesElseNoneWithALogLine) {
    struct Case {
        const char* value;
        ConditionMode mode;
        bool logged;
    };
    const Case cases[] = {{nullptr, ConditionMode::none, false}, {"", ConditionMode::none, false},
                          {"none", ConditionMode::none, false}, {"sha256", ConditionMode::sha256, false},
                          {"mix", ConditionMode::mix, false},   {"SHA256", ConditionMode::none, true},
                          {"mix ", ConditionMode::none, true},  {"sha", ConditionMode::none, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        set_env("VORNAK_CONDITION", c.value);
        g_settings.condition = ConditionMode::mix;
        // This test keeps one log file for all cases, so the length before the load marks where
        // the new text begins.
        const std::size_t before = log_text().size();
        load_settings();
        EXPECT_EQ(g_settings.condition, c.mode);
        const std::string logged = log_text().substr(before);
        // Compares presence with c.logged, so a message for an accepted value fails just like a
        // missing one.
        EXPECT_EQ(logged.find("VORNAK_CONDITION is not none, sha256 or mix; using none") != std::string::npos, c.logged)
            << logged;
    }
    // Otherwise the last case, "sha", would stay set and add a log line to later tests that expect
    // an empty log.
    set_env("VORNAK_CONDITION", nullptr);
}

TEST_F(SettingsTest, MixMinimumIsADeviceCountElseTwoWithALogLine) {
    struct Case {
        const char* value;
        int mix_min;
        bool logged;
    };
    // 1 and 20 are the accepted ends, 0 and 21 lie just outside. For "2 " the result equals the
    // default either way, so only the log line shows that the text was refused.
    const Case cases[] = {{nullptr, 2, false}, {"", 2, false},  {"1", 1, false},   {"3", 3, false},
                          {"20", 20, false},   {"0", 2, true},  {"21", 2, true},   {"-1", 2, true},
                          {"two", 2, true},    {"2 ", 2, true}, {"99999999999999999999", 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        set_env("VORNAK_MIX_MIN", c.value);
        // 7 is no case's expected result, so a field left unwritten shows.
        g_settings.mix_min = 7;
        const std::size_t before = log_text().size();
        load_settings();
        EXPECT_EQ(g_settings.mix_min, c.mix_min);
        const std::string logged = log_text().substr(before);
        EXPECT_EQ(logged.find("VORNAK_MIX_MIN is not a number of devices from 1 to 20; using 2") != std::string::npos,
                  c.logged)
            << logged;
    }
    set_env("VORNAK_MIX_MIN", nullptr);
}

}  // namespace
