// SHA-256 (FIPS 180-4), the hash that conditions device plaintext.
//
// Two compression functions with the same results: a portable one, and on
// x86 processors with the SHA extensions one built on them (chosen once, at
// the first call, from CPUID). The conditioner hashes messages of whole
// 64-byte blocks; for those the padding block depends only on the message
// length, and for the usual one-block message its message schedule (with
// the round constants added) is a fixed table, so the portable path spends
// one schedule, not two, per conditioned block.
#include <cstring>

#include "security/sha256.h"
#include "security/wipe.h"

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
// The SHA path needs GCC or Clang, because it relies on their target attributes and on cpuid.h.
// With another compiler or processor the macro stays undefined and the portable functions do the
// work alone.
#define VORNAK_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must lie in 1..31: with n = 0 the left shift would be by 32 bits, which is undefined for a
// 32-bit value. The sigma functions below pass constants from 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr std::uint32_t big_sigma0(std::uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
constexpr std::uint32_t big_sigma1(std::uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
constexpr std::uint32_t small_sigma0(std::uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
constexpr std::uint32_t small_sigma1(std::uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

// Assembles the word byte by byte, so p needs no alignment and the host's byte order does not
// matter. The casts come before the shifts because p[0] << 24 on a promoted int could run into the
// sign bit.
std::uint32_t load_be32(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

void store_be32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The 64 rounds over a schedule that already holds W[t] + K[t].
void rounds(std::uint32_t state[8], const std::uint32_t (&kw)[64]) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
        // kw[t] already contains the round constant, so the usual sum of five terms needs four
        // here. t1 and t2 must both be computed before the shift below overwrites the variables
        // they read.
        const std::uint32_t t1 = h + big_sigma1(e) + ((e & f) ^ (~e & g)) + kw[t];
        const std::uint32_t t2 = big_sigma0(a) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The state from before the block is added back, modulo 2^32. Without this step the rounds
    // could be run backwards from the result.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// Being constexpr, this serves both the run-time path and the padding table built at compile time.
// That is why w is zero-initialised although each element is assigned before it is read.
constexpr void schedule(const std::uint32_t (&words)[16], std::uint32_t (&kw)[64]) {
    std::uint32_t w[64] = {};
    for (int t = 0; t < 16; ++t) w[t] = words[t];
    // Each word reaches back at most 16 places, so the first one computed is w[16] = s1(w[14]) +
    // w[9] + s0(w[1]) + w[0].
    for (int t = 16; t < 64; ++t) {
        w[t] = small_sigma1(w[t - 2]) + w[t - 7] + small_sigma0(w[t - 15]) + w[t - 16];
    }
    // The round constants go in only after the whole expansion, since the recurrence above must
    // work on plain W values.
    for (int t = 0; t < 64; ++t) kw[t] = w[t] + kRound[t];
}

// Expands and runs one block on the plain integer path. words and kw are derived directly from the
// message, so both are wiped before returning.
void compress_portable(std::uint32_t state[8], const unsigned char* block) {
    std::uint32_t words[16];
    for (int t = 0; t < 16; ++t) words[t] = load_be32(block + 4 * t);
    std::uint32_t kw[64];
    schedule(words, kw);
    rounds(state, kw);
    secure_wipe(words, sizeof words);
    secure_wipe(kw, sizeof kw);
}

// The padding block of a message of `bits` bits that ends on a block
// boundary: 0x80, zeros, the length as a 64-bit big-endian number.
void padding_block(std::uint64_t bits, unsigned char (&block)[64]) {
    std::memset(block, 0, sizeof block);
    block[0] = 0x80;
    // Most significant byte first. For a two-block message bits is 1024 = 0x400, so block[62]
    // becomes 0x04 and block[63] becomes 0.
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
}

void write_digest(const std::uint32_t state[8], unsigned char* out32) {
    for (int i = 0; i < 8; ++i) store_be32(out32 + 4 * i, state[i]);
}

// W + K of the padding block of a one-block (512-bit) message.
struct PaddingSchedule {
    std::uint32_t kw[64];
    constexpr PaddingSchedule() : kw{} {
        // The same layout padding_block writes, as big-endian words: the byte 0x80 leads word 0,
        // and words 14 and 15 hold the 64-bit length, here 0 and 512.
        const std::uint32_t words[16] = {0x80000000u, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 512};
        schedule(words, kw);
    }
};
// Computed at compile time, so the table is ready before any run-time initialiser and costs
// nothing per hash.
constexpr PaddingSchedule kOneBlockPadding;

#ifdef VORNAK_SHA256_X86

// Four rounds with the SHA extensions: `kw` holds W + K of rounds 4i..4i+3.
#define VORNAK_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
// The functions called from portable code: on 32-bit Windows the stack is
// only 4-byte aligned, and their 16-byte vector spills need it realigned.
#if defined(__i386__)
#define VORNAK_SHA_ENTRY VORNAK_SHA_TARGET __attribute__((force_align_arg_pointer, noinline))
#else
#define VORNAK_SHA_ENTRY VORNAK_SHA_TARGET __attribute__((noinline))
#endif

// Each instruction does two rounds with the low two words of kw and returns the new ABEF; the old
// ABEF then serves as CDGH. So the first call puts ABEF into cdgh and the second, fed the upper
// two words by the 0x0e shuffle, puts it back into abef. After four rounds both names are right
// again, which is why the two calls cannot be reordered or split.
VORNAK_SHA_TARGET inline void four_rounds(__m128i& abef, __m128i& cdgh, __m128i kw) {
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, kw);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(kw, 0x0e));
}

// The state as the instructions want it (ABEF, CDGH) and back.
VORNAK_SHA_TARGET inline void to_lanes(const std::uint32_t state[8], __m128i& abef, __m128i& cdgh) {
    // The vector names list words from the highest lane to the lowest, so state[0] = a sits in the
    // lowest lane of dcba. The two shuffles reorder the words until the align can join ab with ef,
    // and the blend cd with gh.
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    abef = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
}

VORNAK_SHA_TARGET inline void from_lanes(__m128i abef, __m128i cdgh, std::uint32_t state[8]) {
    // Undoes to_lanes: the shuffles bring ba and dc, then fe and hg, into place, and the blend and
    // the align join them as a..d and e..h in memory order.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// One block into each of N independent states, the N computations
// interleaved: the round instructions of one state wait for each other, so
// a second state fills the wait.
template <int N>
VORNAK_SHA_TARGET inline void blocks_in_lanes(__m128i (&abef)[N], __m128i (&cdgh)[N], const unsigned char* const (&block)[N]) {
    __m128i abef_before[N], cdgh_before[N];
    __m128i w[N][4];
    // Reverses the bytes within each 32-bit word, because the message is big-endian and the lanes
    // are little-endian. The order of the four words stays as loaded.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    for (int n = 0; n < N; ++n) {
        // Kept for the addition after the last round, since four_rounds updates the lanes in
        // place.
        abef_before[n] = abef[n];
        cdgh_before[n] = cdgh[n];
        for (int i = 0; i < 4; ++i) {
            w[n][i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block[n] + 16 * i)), byte_swap);
        }
    }
#pragma GCC unroll 16
    // w[n] is a ring of four vectors, 16 schedule words in all. Step i uses slot i & 3 and then
    // refills it with the words needed four steps later: step 0 consumes W[0..3] and stores
    // W[16..19] for step 4.
    for (int i = 0; i < 16; ++i) {
        const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i));
        for (int n = 0; n < N; ++n) four_rounds(abef[n], cdgh[n], _mm_add_epi32(w[n][i & 3], k));
        // Step 11 produces W[60..63], the last words the rounds need, so steps 12 to 15 only
        // consume.
        if (i < 12) {
            // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
            for (int n = 0; n < N; ++n) {
                // With t the first new word, msg1 gives W[t-16] + s0(W[t-15]) for four words. The
                // align by 4 bytes picks W[t-7..t-4] out of two neighbouring slots.
                __m128i next = _mm_sha256msg1_epu32(w[n][i & 3], w[n][(i + 1) & 3]);
                next = _mm_add_epi32(next, _mm_alignr_epi8(w[n][(i + 3) & 3], w[n][(i + 2) & 3], 4));
                // msg2 adds s1(W[t-2]). The last two of the four words depend on the first two
                // just being made, which the instruction resolves itself, so it has to come after
                // the other terms are summed.
                w[n][i & 3] = _mm_sha256msg2_epu32(next, w[n][(i + 3) & 3]);
            }
        }
    }
    for (int n = 0; n < N; ++n) {
        abef[n] = _mm_add_epi32(abef[n], abef_before[n]);
        cdgh[n] = _mm_add_epi32(cdgh[n], cdgh_before[n]);
        for (__m128i& word : w[n]) word = _mm_setzero_si128();
    }
}

// The 64 rounds over a fixed schedule (W + K), as for the padding block.
template <int N>
VORNAK_SHA_TARGET inline void rounds_in_lanes(__m128i (&abef)[N], __m128i (&cdgh)[N], const std::uint32_t (&kw)[64]) {
    __m128i abef_before[N], cdgh_before[N];
    for (int n = 0; n < N; ++n) {
        abef_before[n] = abef[n];
        cdgh_before[n] = cdgh[n];
    }
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        // One load serves every lane: the padding depends on the length alone, and the messages
        // hashed together have the same block count.
        const __m128i step = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kw + 4 * i));
        for (int n = 0; n < N; ++n) four_rounds(abef[n], cdgh[n], step);
    }
    for (int n = 0; n < N; ++n) {
        abef[n] = _mm_add_epi32(abef[n], abef_before[n]);
        cdgh[n] = _mm_add_epi32(cdgh[n], cdgh_before[n]);
    }
}

// The form that fits the Compress pointer, used for streamed hashing. It converts the state to
// lanes and back for each block, a cost messages_sha_ni pays once per message.
VORNAK_SHA_ENTRY void compress_sha_ni(std::uint32_t state[8], const unsigned char* block) {
    __m128i abef[1], cdgh[1];
    to_lanes(state, abef[0], cdgh[0]);
    const unsigned char* const blocks[1] = {block};
    blocks_in_lanes<1>(abef, cdgh, blocks);
    from_lanes(abef[0], cdgh[0], state);
}

// N messages of `count` whole blocks each (message n: blocks[n][0 ..
// count - 1]) hashed side by side, the state kept in the instructions'
// lanes throughout. `padding`: the padding block, or null for the fixed
// schedule of a one-block message.
template <int N>
VORNAK_SHA_ENTRY void messages_sha_ni(const unsigned char* const* const (&blocks)[N], int count,
                                       const unsigned char* padding, unsigned char* const (&out)[N]) {
    __m128i abef[N], cdgh[N];
    for (int n = 0; n < N; ++n) to_lanes(kInitial, abef[n], cdgh[n]);
    for (int i = 0; i < count; ++i) {
        const unsigned char* step[N];
        for (int n = 0; n < N; ++n) step[n] = blocks[n][i];
        blocks_in_lanes<N>(abef, cdgh, step);
    }
    // Null stands for the 512-bit table, so it is valid only with count == 1. With another count
    // the digest would cover the wrong length.
    if (padding == nullptr) {
        rounds_in_lanes<N>(abef, cdgh, kOneBlockPadding.kw);
    } else {
        const unsigned char* step[N];
        for (int n = 0; n < N; ++n) step[n] = padding;
        blocks_in_lanes<N>(abef, cdgh, step);
    }
    for (int n = 0; n < N; ++n) {
        std::uint32_t state[8];
        // Digests are written only after every lane has finished, so the outputs are not touched
        // while message blocks are still being read.
        from_lanes(abef[n], cdgh[n], state);
        write_digest(state, out[n]);
        secure_wipe(state, sizeof state);
    }
}

bool have_sha_extensions() {
    unsigned int a = 0, b = 0, c = 0, d = 0;
    // The helper returns 0 when the processor does not offer the leaf, which counts as no support.
    // Leaf 1 reports SSSE3 and SSE4.1, needed by the byte shuffle, align and blend that surround
    // the SHA instructions.
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool ssse3 = (c & (1u << 9)) != 0;
    const bool sse41 = (c & (1u << 19)) != 0;
    // This query overwrites a to d, so the flags of leaf 1 had to be extracted first. The SHA bit
    // is in EBX of leaf 7, subleaf 0.
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    const bool sha = (b & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

#endif

using Compress = void (*)(std::uint32_t state[8], const unsigned char* block);

Compress pick_compress() {
#ifdef VORNAK_SHA256_X86
    if (have_sha_extensions()) return compress_sha_ni;
#endif
    return compress_portable;
}

// Set by a run-time initialiser when the program or library loads, not on the first hash. compress
// calls through it, so it must be set before the first streamed block.
const Compress g_compress = pick_compress();

// Read again for each streamed block and once per sha256_of_blocks call. It is a plain bool
// without synchronisation.
bool g_force_portable = false;

void compress(std::uint32_t state[8], const unsigned char* block) {
    (g_force_portable ? compress_portable : g_compress)(state, block);
}

}  // namespace

// The buffer is left as it is: buffered = 0 says that none of its bytes count yet.
void sha256_init(Sha256State* state) {
    std::memcpy(state->h, kInitial, sizeof kInitial);
    state->length = 0;
    state->buffered = 0;
}

// Tops up a partly filled buffer, then compresses whole blocks straight from the message, then
// keeps the rest. With 60 bytes buffered and 100 new ones, 4 complete the buffer, 64 are
// compressed in place and 32 are stored.
void sha256_update(Sha256State* state, const unsigned char* message, std::size_t length) {
    state->length += length;
    if (state->buffered != 0) {
        const std::size_t room = kSha256BlockBytes - state->buffered;
        const std::size_t take = length < room ? length : room;
        std::memcpy(state->buffer + state->buffered, message, take);
        state->buffered += static_cast<std::uint32_t>(take);
        message += take;
        length -= take;
        // The message ran out before the block was full. Past this point the buffer is empty,
        // which the copy to its start at the end relies on.
        if (state->buffered < kSha256BlockBytes) return;
        // A full buffer is compressed at once, so between calls buffered stays in 0..63 and
        // sha256_final has room for its 0x80 byte.
        compress(state->h, state->buffer);
        state->buffered = 0;
    }
    for (; length >= kSha256BlockBytes; length -= kSha256BlockBytes, message += kSha256BlockBytes) {
        compress(state->h, message);
    }
    if (length != 0) {
        std::memcpy(state->buffer, message, length);
        state->buffered = static_cast<std::uint32_t>(length);
    }
}

void sha256_final(Sha256State* state, unsigned char* out32) {
    const std::uint64_t bits = state->length * 8;
    unsigned char* const buffer = state->buffer;
    buffer[state->buffered++] = 0x80;
    // The length needs the last 8 bytes of a block. After 55 message bytes the 0x80 makes 56 and
    // one block is enough; after 56 it makes 57, so this block is zero-filled and compressed and
    // the length goes into another.
    if (state->buffered > kSha256BlockBytes - 8) {
        std::memset(buffer + state->buffered, 0, kSha256BlockBytes - state->buffered);
        compress(state->h, buffer);
        state->buffered = 0;
    }
    std::memset(buffer + state->buffered, 0, kSha256BlockBytes - 8 - state->buffered);
    for (int i = 0; i < 8; ++i) buffer[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    compress(state->h, buffer);
    write_digest(state->h, out32);
    // Also clears h and the counters, so the state needs sha256_init before it is used again.
    secure_wipe(state, sizeof *state);
}

void sha256(const unsigned char* message, std::size_t length, unsigned char* out32) {
    Sha256State state;
    sha256_init(&state);
    sha256_update(&state, message, length);
    sha256_final(&state, out32);
}

namespace {

// The portable form of sha256_of_blocks.
void message_portable(const unsigned char* const* blocks, int count, const unsigned char* padding,
                      unsigned char* out32) {
    std::uint32_t state[8];
    std::memcpy(state, kInitial, sizeof kInitial);
    // Calls compress_portable directly instead of going through compress, as the caller has
    // already decided against the SHA path.
    for (int i = 0; i < count; ++i) compress_portable(state, blocks[i]);
    if (padding == nullptr) {
        rounds(state, kOneBlockPadding.kw);
    } else {
        compress_portable(state, padding);
    }
    write_digest(state, out32);
    secure_wipe(state, sizeof state);
}

}  // namespace

void sha256_of_blocks(const unsigned char* const* blocks, int count, unsigned char* out32) {
    unsigned char padding[64];
    // For one block the array stays unfilled and null is passed instead, selecting the precomputed
    // schedule. The cast makes the bit count a 64-bit product, so it cannot overflow int.
    if (count != 1) padding_block(static_cast<std::uint64_t>(count) * 512u, padding);
    const unsigned char* const pad = count == 1 ? nullptr : padding;
#ifdef VORNAK_SHA256_X86
    if (sha256_uses_extensions()) {
        const unsigned char* const* const messages[1] = {blocks};
        unsigned char* const out[1] = {out32};
        messages_sha_ni<1>(messages, count, pad, out);
        return;
    }
#endif
    message_portable(blocks, count, pad, out32);
}

// One padding block serves both messages, so they must have the same count. On the portable path
// the first digest is written before the second message is read; first_out32 must therefore not
// overlap the blocks of second.
void sha256_of_blocks_x2(const unsigned char* const* first, const unsigned char* const* second, int count,
                         unsigned char* first_out32, unsigned char* second_out32) {
    unsigned char padding[64];
    if (count != 1) padding_block(static_cast<std::uint64_t>(count) * 512u, padding);
    const unsigned char* const pad = count == 1 ? nullptr : padding;
#ifdef VORNAK_SHA256_X86
    if (sha256_uses_extensions()) {
        const unsigned char* const* const messages[2] = {first, second};
        unsigned char* const out[2] = {first_out32, second_out32};
        messages_sha_ni<2>(messages, count, pad, out);
        return;
    }
#endif
    message_portable(first, count, pad, first_out32);
    message_portable(second, count, pad, second_out32);
}

// Also the switch for the two block functions above. Where the SHA path is not compiled in,
// g_compress is compress_portable and the answer is false.
bool sha256_uses_extensions() { return !g_force_portable && g_compress != compress_portable; }

void sha256_force_portable(bool on) { g_force_portable = on; }
