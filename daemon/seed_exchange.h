// The HTTP side of boot-time seeding over HTTPS, as Debian's pollinate client
// speaks it: one POST per connection, its form body "challenge=TEXT" (or
// empty, with the client's --no-challenge); the answer's body is a line with
// the SHA-512 of TEXT in hexadecimal, then a line with the seed: device
// bytes in hexadecimal. No TLS, no device and no clock here: seed_https.cpp
// reads the request, asks these functions what it says and sends the answer.
#ifndef VORNAKD_SEED_EXCHANGE_H
#define VORNAKD_SEED_EXCHANGE_H

#include <cstddef>
#include <string>

namespace vornakd::seed {

// Bounds of a request: its line and headers, and its body.
constexpr std::size_t kMaxHeadBytes = 8192;
constexpr std::size_t kMaxBodyBytes = 1024;
// Device bytes in each answer (pollinate hashes the answer down to 64 bytes).
constexpr int kSeedBytes = 64;

// What a request's head (its line and headers, up to the empty line) says:
// `status` 0 when it is a request to answer, with `body_bytes` to read;
// else the HTTP status to refuse it with and why.
struct Head {
    int status = 0;
    std::size_t body_bytes = 0;
    std::string problem;
};
Head parse_head(const std::string& head);

// The length of the head in `received` (through its empty line), 0 while
// it is not complete.
std::size_t head_length(const std::string& received);

// The challenge in a form body: false (with `problem`) when the body is not
// a form; `present` false when it has no challenge.
bool find_challenge(const std::string& body, std::string& challenge, bool& present, std::string& problem);

// A buffer for an answer that holds device bytes: wiped when it goes.
class Answer {
public:
    Answer() = default;
    ~Answer();
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    const char* data() const { return text_; }
    std::size_t size() const { return length_; }
    // The answer to a request with `seed` (kSeedBytes device bytes), with
    // the challenge's response first when there is a challenge.
    void seed(const unsigned char* seed, bool has_challenge, const std::string& challenge);
    // A refusal: `status` with `text` as its body (and Retry-After when
    // `retry_after_s` > 0).
    void refusal(int status, const std::string& text, int retry_after_s = 0);

private:
    void put(const char* text, std::size_t count);
    void put(const std::string& text) { put(text.data(), text.size()); }
    char text_[1024] = {};
    std::size_t length_ = 0;
};

const char* status_text(int status);

}  // namespace vornakd::seed

#endif
