// The HTTP side of vornakd's seeding over HTTPS (the exchange of Debian's
// pollinate client) and its rate limit per address, without TLS or a
// device: what each request head is answered with, the challenge found in a
// form, the answer's lines, and the buckets refilling as time goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "rate_limit.h"
#include "seed_exchange.h"

namespace {

// Computes the expected first line of a seed answer straight from OpenSSL, so AnswerLines does not
// rest on the code it tests. The high four bits of a byte come first: 0x1f gives "1f". SHA-512's
// 64 bytes become 128 lowercase digits.
std::string hex_sha512(const std::string& text) {
    unsigned char digest[64];
    unsigned int bytes = 0;
    EVP_Digest(text.data(), text.size(), digest, &bytes, EVP_sha512(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < bytes; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

// A status of 0 means the head is accepted and body_bytes holds the body's length; another value
// is the HTTP status to refuse with, and then problem must say why.
TEST(SeedExchange, HeadsAndTheirAnswers) {
    struct Case {
        std::string head;
        int status;
        std::size_t body_bytes;
    };
    // 138 is the length of the form this client sends: the 10 characters of "challenge=" and 128
    // of challenge.
    const std::string curl_head =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nUser-Agent: pollinate/4.33\r\nAccept: */*\r\n"
        "Content-Length: 138\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n";
    // The cases pin the borders: 1024 bytes pass and 1025 give 413, while a 14-digit length counts
    // as malformed (400), not as too large. A repeated Content-Length passes if both values agree
    // and is refused if they differ.
    const std::vector<Case> cases = {
        {curl_head, 0, 138},
        {"POST /any/path HTTP/1.0\r\ncontent-length:  0 \r\n\r\n", 0, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 1024\r\n\r\n", 0, 1024},
        {"POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", 413, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999\r\n\r\n", 400, 0},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 10\r\nContent-Length: 11\r\n\r\n", 400, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 10\r\nContent-Length: 10\r\n\r\n", 0, 10},
        {"POST / HTTP/1.1\r\nHost: x\r\n\r\n", 411, 0},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501, 0},
        {"GET / HTTP/1.1\r\n\r\n", 405, 0},
        {"POST / HTTP/2\r\nContent-Length: 0\r\n\r\n", 505, 0},
        {"POST /\r\n\r\n", 400, 0},
        {"POST / HTTP/1.1\r\nno colon here\r\n\r\n", 400, 0},
    };
    for (const Case& c : cases) {
        const vornakd::seed::Head head = vornakd::seed::parse_head(c.head);
        EXPECT_EQ(head.status, c.status) << c.head << head.problem;
        if (c.status == 0) {
            EXPECT_EQ(head.body_bytes, c.body_bytes) << c.head;
        } else {
            EXPECT_FALSE(head.problem.empty()) << c.head;
        }
    }
    // The length runs through the blank line and leaves out body bytes that came along with the
    // head; 0 says that the blank line has not arrived yet.
    EXPECT_EQ(vornakd::seed::head_length(curl_head + "challenge="), curl_head.size());
    EXPECT_EQ(vornakd::seed::head_length("POST / HTTP/1.1\r\nContent-Length: 0\r\n"), 0u);
}

// An empty body is a valid request without a challenge (ok, not present), but a challenge that is
// named and left empty is an error.
TEST(SeedExchange, ChallengeInTheForm) {
    struct Case {
        std::string body;
        bool ok;
        bool present;
        std::string challenge;
    };
    const std::string pollinate(128, 'a');
    // "a%2Bb+c" must become "a+b c": a plain plus is a space, an escaped one stays a plus. Turning
    // pluses into spaces after the percent decoding would give "a b c".
    const std::vector<Case> cases = {
        {"challenge=" + pollinate, true, true, pollinate},
        {"", true, false, ""},
        {"other=1&challenge=a%2Bb+c&more", true, true, "a+b c"},
        {"challenge=", false, false, ""},
        {"challenge", false, false, ""},
        {"challenge=%zz", false, false, ""},
        {"challenge=%4", false, false, ""},
        {"challenge=1&challenge=2", false, false, ""},
        {"challenge=" + std::string(513, 'f'), false, false, ""},
    };
    for (const Case& c : cases) {
        std::string challenge;
        bool present = false;
        std::string problem;
        EXPECT_EQ(vornakd::seed::find_challenge(c.body, challenge, present, problem), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(present, c.present) << c.body;
            EXPECT_EQ(challenge, c.challenge) << c.body;
        } else {
            EXPECT_FALSE(problem.empty()) << c.body;
        }
    }
}

TEST(SeedExchange, AnswerLines) {
    unsigned char seed[vornakd::seed::kSeedBytes];
    // Neighbouring bytes differ (1, 8, 15, ...), so swapped or repeated seed bytes would show in
    // the hex text.
    for (int i = 0; i < vornakd::seed::kSeedBytes; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    std::string seed_hex;
    for (unsigned char b : seed) {
        static const char kHex[] = "0123456789abcdef";
        seed_hex.push_back(kHex[b >> 4]);
        seed_hex.push_back(kHex[b & 15]);
    }
    const std::string challenge(128, 'c');
    for (bool with_challenge : {true, false}) {
        vornakd::seed::Answer answer;
        // The challenge is passed in both rounds; the flag alone decides whether its hash line
        // precedes the seed line.
        answer.seed(seed, with_challenge, challenge);
        const std::string text(answer.data(), answer.size());
        const std::string body = (with_challenge ? hex_sha512(challenge) + "\n" : std::string()) + seed_hex + "\n";
        EXPECT_EQ(text.substr(0, 17), "HTTP/1.1 200 OK\r\n");
        EXPECT_NE(text.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        EXPECT_EQ(text.substr(text.size() - body.size()), body);
    }
    vornakd::seed::Answer refusal;
    refusal.refusal(429, "too many requests", 15);
    const std::string text(refusal.data(), refusal.size());
    EXPECT_EQ(text.substr(0, 32), "HTTP/1.1 429 Too Many Requests\r\n");
    EXPECT_NE(text.find("\r\nRetry-After: 15\r\n"), std::string::npos);
    // 22 is the 4 bytes that end the head, the 17 of the message and its newline, so nothing else
    // may stand in the body.
    EXPECT_EQ(text.substr(text.size() - 22), "\r\n\r\ntoo many requests\n");
}

// The time is an argument in seconds, so the test moves the clock without sleeping.
TEST(SeedRateLimit, BucketsPerAddressRefill) {
    vornakd::RateLimit limit(6);  // one more every 10 s
    int retry = 0;
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(limit.admit("10.0.0.1", 100.0, retry)) << i;
    EXPECT_FALSE(limit.admit("10.0.0.1", 100.0, retry));
    EXPECT_EQ(retry, 10);
    EXPECT_TRUE(limit.admit("10.0.0.2", 100.0, retry));  // another address has its own
    // Five seconds have earned half a request, so the other half is 5 s away.
    EXPECT_FALSE(limit.admit("10.0.0.1", 105.0, retry));
    EXPECT_EQ(retry, 5);
    // 10.5 s after the bucket ran empty it holds 1.05 requests: the refusals in between cost
    // nothing. This one leaves 0.05, too little for the next.
    EXPECT_TRUE(limit.admit("10.0.0.1", 110.5, retry));
    EXPECT_FALSE(limit.admit("10.0.0.1", 110.5, retry));
    // A long wait fills the bucket, never beyond its size.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(limit.admit("10.0.0.1", 10000.0, retry)) << i;
    // The wait of 9889.5 s would have earned about 988 requests; the seventh is refused because
    // the bucket holds 6.
    EXPECT_FALSE(limit.admit("10.0.0.1", 10000.0, retry));
}

TEST(SeedRateLimit, AddressTableIsBounded) {
    vornakd::RateLimit limit(1);
    int retry = 0;
    for (std::size_t i = 0; i < vornakd::RateLimit::kMaxAddresses; ++i) {
        // (The name appended piece by piece: GCC 12 at -O3 warns of an
        // overlapping copy in "a" + std::to_string(i).)
        std::string address = "a";
        address += std::to_string(i);
        // An assertion that stops the test, since the checks below need the table filled to its
        // last place.
        ASSERT_TRUE(limit.admit(address, 0.0, retry)) << i;
    }
    // Full of addresses that asked just now: a new one waits...
    EXPECT_FALSE(limit.admit("new", 1.0, retry));
    // The refused address has no bucket of its own to reckon from, yet it must still be told a
    // wait above zero.
    EXPECT_GT(retry, 0);
    // ...until their buckets are full again and they are forgotten.
    EXPECT_TRUE(limit.admit("new", 61.0, retry));
    // An address from the first round is admitted too, whether its entry was dropped or had
    // refilled to one request.
    EXPECT_TRUE(limit.admit("a0", 61.0, retry));
}

}  // namespace
