// The HTTP side of boot-time seeding: reading a request, composing answers.
#include "seed_exchange.h"

#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include "security/wipe.h"

namespace vornakd::seed {

namespace {

// Turns the received bytes of one HTTP request into a decision, and a decision into the bytes of
// an answer, without any I/O. A caller gathers bytes until head_length() is nonzero, gives that
// head to parse_head(), then passes the body of the announced length to find_challenge(). What is
// wrong with a request comes back as a status or a `problem` text. Answer composes headers and
// body in one fixed buffer, which its destructor wipes.
constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kMaxChallengeBytes = 512;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A form value with its %XX and '+' decoded; false when malformed.
bool form_decode(const std::string& text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%') {
            // "%41" gives 4 * 16 + 1 = 65, the letter A; in "%4" the second digit would lie past
            // the end, so the value is refused.
            if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) return false;
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return true;
}

Head refuse(int status, const std::string& problem) {
    Head head;
    head.status = status;
    head.problem = problem;
    return head;
}

}  // namespace

const char* status_text(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Error";
    }
}

// The 4 counts the empty line itself. A complete head is therefore at least 4 long, which leaves 0
// free to mean incomplete.
std::size_t head_length(const std::string& received) {
    const std::size_t end = received.find("\r\n\r\n");
    return end == std::string::npos ? 0 : end + 4;
}

// The request line is checked first, then the headers in order, and the first problem found
// decides the status. The target between the two spaces is not looked at, so every path is treated
// alike.
Head parse_head(const std::string& head) {
    std::size_t line_end = head.find("\r\n");
    if (line_end == std::string::npos) return refuse(400, "no request line");
    const std::string line = head.substr(0, line_end);
    const std::size_t first_space = line.find(' ');
    const std::size_t last_space = line.rfind(' ');
    // "POST / HTTP/1.1" has spaces at 4 and 6. With a single space, as in "POST /", both searches
    // find the same one and the line is refused.
    if (first_space == std::string::npos || first_space == last_space || first_space == 0) {
        return refuse(400, "malformed request line");
    }
    const std::string method = line.substr(0, first_space);
    const std::string version = line.substr(last_space + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(505, "not HTTP/1.x");
    // The method is the client's text and goes into the refusal, so it is cut to 16 characters.
    if (method != "POST") return refuse(405, "method " + method.substr(0, 16) + ", not POST");

    bool have_length = false;
    std::size_t length = 0;
    for (std::size_t at = line_end + 2; at < head.size();) {
        line_end = head.find("\r\n", at);
        if (line_end == std::string::npos || line_end == at) break;  // the empty line
        const std::string field = head.substr(at, line_end - at);
        at = line_end + 2;
        const std::size_t colon = field.find(':');
        if (colon == std::string::npos || colon == 0) return refuse(400, "malformed header line");
        // Header names are case-insensitive in HTTP.
        const std::string name = lower(field.substr(0, colon));
        const std::string value = trimmed(field.substr(colon + 1));
        // Such a body marks its own end, while the reader here goes by Content-Length alone.
        if (name == "transfer-encoding") return refuse(501, "a body with a transfer encoding");
        if (name == "content-length") {
            // Digits only, since strtoull would also take a sign; and at most 12 of them, which
            // cannot overflow unsigned long long.
            if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos) {
                return refuse(400, "bad Content-Length");
            }
            const std::size_t given = std::strtoull(value.c_str(), nullptr, 10);
            // A repeated header with the same value is accepted; with differing ones the end of
            // the body would be ambiguous.
            if (have_length && given != length) return refuse(400, "two different Content-Length headers");
            have_length = true;
            length = given;
        }
    }
    if (!have_length) return refuse(411, "no Content-Length");
    if (length > kMaxBodyBytes) {
        return refuse(413, "a body of " + std::to_string(length) + " bytes (at most " +
                               std::to_string(kMaxBodyBytes) + ")");
    }
    Head result;
    result.body_bytes = length;
    return result;
}

bool find_challenge(const std::string& body, std::string& challenge, bool& present, std::string& problem) {
    present = false;
    challenge.clear();
    // `at` may equal the size, for an empty body or after a trailing '&'; substr then gives an
    // empty pair, which is skipped. After the last pair `at` is size + 1 and the loop ends.
    for (std::size_t at = 0; at <= body.size();) {
        std::size_t end = body.find('&', at);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(at, end - at);
        at = end + 1;
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        std::string name;
        // Without a '=' `equals` is npos, and substr takes the whole pair as the name. Names are
        // decoded before the comparison, so a malformed one fails the form even if it is not the
        // challenge.
        if (!form_decode(pair.substr(0, equals), name)) {
            problem = "malformed form";
            return false;
        }
        if (name != "challenge") continue;
        if (present) {
            problem = "two challenges";
            return false;
        }
        if (equals == std::string::npos || !form_decode(pair.substr(equals + 1), challenge)) {
            problem = "malformed challenge";
            return false;
        }
        // The limit applies to the decoded text: "%41" counts as one byte.
        if (challenge.empty() || challenge.size() > kMaxChallengeBytes) {
            problem = "a challenge of " + std::to_string(challenge.size()) + " bytes";
            return false;
        }
        present = true;
    }
    return true;
}

Answer::~Answer() { secure_wipe(text_, sizeof text_); }

void Answer::put(const char* text, std::size_t count) {
    if (count > sizeof text_ - length_) count = sizeof text_ - length_;  // never: the answers are small
    std::memcpy(text_ + length_, text, count);
    length_ += count;
}

void Answer::seed(const unsigned char* seed, bool has_challenge, const std::string& challenge) {
    // The body: the challenge's response (the hexadecimal SHA-512 of its
    // text, as the client computes it) and the seed, a line each.
    char body[2 * EVP_MAX_MD_SIZE + 1 + 2 * kSeedBytes + 1];
    // With a challenge `at` ends at 128 + 1 + 128 + 1 = 258, which fills `body` exactly; without
    // one it ends at 129.
    std::size_t at = 0;
    if (has_challenge) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digest_bytes = 0;
        EVP_Digest(challenge.data(), challenge.size(), digest, &digest_bytes, EVP_sha512(), nullptr);
        for (unsigned int i = 0; i < digest_bytes; ++i) {
            // The high four bits come first: a byte of 0x3c becomes "3c".
            body[at++] = kHex[digest[i] >> 4];
            body[at++] = kHex[digest[i] & 15];
        }
        body[at++] = '\n';
    }
    for (int i = 0; i < kSeedBytes; ++i) {
        body[at++] = kHex[seed[i] >> 4];
        body[at++] = kHex[seed[i] & 15];
    }
    body[at++] = '\n';
    // Composing starts over at the front of the buffer, so an earlier answer in the same object is
    // replaced, not extended.
    length_ = 0;
    // The headers may pass through a std::string because they hold nothing of the seed.
    put("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\nConnection: close\r\n"
        "Content-Length: " + std::to_string(at) + "\r\n\r\n");
    // Copied straight from the local array, so that the seed's digits lie only in `body` and
    // `text_`, both of which are wiped.
    put(body, at);
    secure_wipe(body, sizeof body);
}

void Answer::refusal(int status, const std::string& text, int retry_after_s) {
    const std::string body = text + "\n";
    length_ = 0;
    put("HTTP/1.1 " + std::to_string(status) + " " + status_text(status) +
        "\r\nContent-Type: text/plain\r\nConnection: close\r\n" +
        (status == 405 ? "Allow: POST\r\n" : "") +
        (retry_after_s > 0 ? "Retry-After: " + std::to_string(retry_after_s) + "\r\n" : "") +
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace vornakd::seed
