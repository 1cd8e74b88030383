// What the conditioner should have made of the devices' plaintext, for
// tests: each pool block is SHA-256 of the next 64 bytes of one device or of
// both (first, then second), and `parse_blocks` tells which for every block,
// or where the pool bytes stop following the devices' bytes; `parse_mixed`
// follows a mix of two, which starts where the second device joined.
#ifndef VORNAK_TEST_CONDITIONED_REFERENCE_H
#define VORNAK_TEST_CONDITIONED_REFERENCE_H

#include <array>
#include <string>
#include <vector>

#include "sha256_reference.h"

namespace reference {

using Bytes = std::vector<unsigned char>;

inline Bytes hash_of(const Bytes& input) {
    const auto digest = reference::sha256(input);
    return Bytes(digest.begin(), digest.end());
}

// What a device may put into the conditioner: its streams (a stream starts
// at each connection), each cut at its first block that fails a health
// test; `stream` and `at` say where its next bytes are.
struct Source {
    std::vector<Bytes> streams;
    std::size_t stream = 0;
    std::size_t at = 0;
};

enum class Input { first, second, both };

struct Parse {
    std::vector<Input> inputs;  // of each drawn block
    std::string problem;        // empty when every block matched
};

// Matches each drawn 32-byte block with a reference input: the next 64
// bytes of the first source, of the second, or of both (first, then
// second), as `allowed` permits. A source that left may come back with the
// start of a later stream of its own.
inline Parse parse_blocks(const Bytes& drawn, std::array<Source, 2> sources, const std::vector<Input>& allowed) {
    Parse parse;
    if (drawn.size() % 32 != 0) parse.problem = "drawn bytes are not whole blocks";
    struct Position {
        std::size_t stream, at;
    };
    // The places a source's next 64 bytes may come from.
    auto options = [](const Source& s) {
        std::vector<Position> out;
        if (s.stream < s.streams.size() && s.at + 64 <= s.streams[s.stream].size()) out.push_back({s.stream, s.at});
        for (std::size_t later = s.stream + 1; later < s.streams.size(); ++later) {
            if (s.streams[later].size() >= 64) out.push_back({later, 0});
        }
        return out;
    };
    auto bytes_at = [](const Source& s, Position p) {
        const Bytes& stream = s.streams[p.stream];
        return Bytes(stream.begin() + static_cast<long>(p.at), stream.begin() + static_cast<long>(p.at + 64));
    };
    for (std::size_t k = 0; k * 32 + 32 <= drawn.size() && parse.problem.empty(); ++k) {
        const Bytes block(drawn.begin() + static_cast<long>(k * 32), drawn.begin() + static_cast<long>(k * 32 + 32));
        bool matched = false;
        for (const Input input : allowed) {
            const bool uses[2] = {input != Input::second, input != Input::first};
            std::vector<Position> choices[2];
            for (int d = 0; d < 2; ++d) choices[d] = uses[d] ? options(sources[d]) : std::vector<Position>{{0, 0}};
            for (const Position p0 : choices[0]) {
                for (const Position p1 : choices[1]) {
                    Bytes in;
                    if (uses[0]) in = bytes_at(sources[0], p0);
                    if (uses[1]) {
                        const Bytes second = bytes_at(sources[1], p1);
                        in.insert(in.end(), second.begin(), second.end());
                    }
                    if (hash_of(in) != block) continue;
                    const Position chosen[2] = {p0, p1};
                    for (int d = 0; d < 2; ++d) {
                        if (!uses[d]) continue;
                        sources[d].stream = chosen[d].stream;
                        sources[d].at = chosen[d].at + 64;
                    }
                    parse.inputs.push_back(input);
                    matched = true;
                    break;
                }
                if (matched) break;
            }
            if (matched) break;
        }
        if (!matched) parse.problem = "drawn block " + std::to_string(k) + " is no reference input's hash";
    }
    return parse;
}

inline Source one_stream(const Bytes& plain) {
    Source s;
    s.streams.push_back(plain);
    return s;
}

// Where a mix of two devices started in each one's bytes, from its first
// block: one device from its first block, the other (which came up first
// and waited alone, its bytes wiped) at some later block. {-1, -1} when no
// such pair of inputs makes `block`.
inline std::array<long, 2> mixed_start(const Bytes& block, const Bytes (&plain)[2]) {
    for (int late = 0; late < 2; ++late) {
        std::array<long, 2> at = {0, 0};
        long& early = at[1 - late];
        for (early = 0; early + 64 <= static_cast<long>(plain[1 - late].size()); early += 32) {
            if (plain[late].size() < 64) break;
            Bytes in;
            for (int d = 0; d < 2; ++d) in.insert(in.end(), plain[d].begin() + at[d], plain[d].begin() + at[d] + 64);
            if (hash_of(in) == block) return at;
        }
    }
    return {-1, -1};
}

// The drawn bytes of a mix of two devices, every block of both, from where
// the mix started (`start`, as mixed_start gives it).
inline Parse parse_mixed(const Bytes& drawn, const Bytes (&plain)[2], std::array<long, 2>& start) {
    Parse parse;
    start = drawn.size() < 32 ? std::array<long, 2>{-1, -1} : mixed_start(Bytes(drawn.begin(), drawn.begin() + 32), plain);
    if (start[0] < 0) {
        parse.problem = "the first drawn block is not of both devices' bytes";
        return parse;
    }
    std::array<Source, 2> sources = {one_stream(plain[0]), one_stream(plain[1])};
    for (int d = 0; d < 2; ++d) sources[d].at = static_cast<std::size_t>(start[d]);
    return parse_blocks(drawn, sources, {Input::both});
}

}  // namespace reference

#endif
