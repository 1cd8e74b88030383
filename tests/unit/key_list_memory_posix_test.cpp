// The key list's texts do not outlive the connection anywhere in the
// process's memory: after vnak_disconnect a scan of every readable mapping
// (heap, stacks, data) finds no copy of the key text, not even in memory
// that was freed.
//
// The test itself never holds the key text where the scan would see it: the
// text is made at random, written to the file from a buffer that is wiped at
// once, and looked for through a masked copy. Between the load and the scan
// nothing is allocated with malloc, which could otherwise hand freed memory
// back and overwrite what it held.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "library_internals.h"
#include "work_dir.h"

namespace {

constexpr unsigned char kMask = 0x5a;
constexpr int kKeyTextLength = 44;

// The key text, each character XORed with kMask.
unsigned char masked_key[kKeyTextLength];

bool no_candidates(platform::VisitCandidate, void*) { return true; }

// Reads whole into `buffer` (mapped, so that no heap memory is reused);
// returns the length, 0 on failure.
std::size_t read_whole(const char* path, char* buffer, std::size_t capacity) {
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) return 0;
    std::size_t length = 0;
    for (ssize_t n; length + 1 < capacity && (n = ::read(fd, buffer + length, capacity - 1 - length)) > 0;)
        length += static_cast<std::size_t>(n);
    ::close(fd);
    buffer[length] = '\0';
    return length;
}

// Copies of the key text in the readable mappings of this process, except
// `own` (the scan's own buffers), which is wiped afterwards.
class MemoryScan {
public:
    MemoryScan() {
        own_ = static_cast<unsigned char*>(
            ::mmap(nullptr, kOwnBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~MemoryScan() {
        if (own_ != MAP_FAILED) ::munmap(own_, kOwnBytes);
    }
    bool ready() const { return own_ != MAP_FAILED; }

    // -1 when the memory could not be read at all.
    int count_key_copies() {
        char* const maps = reinterpret_cast<char*>(own_ + kChunkBytes + kOverlap);
        if (read_whole("/proc/self/maps", maps, kMapsBytes) == 0) return -1;
        const int mem = ::open("/proc/self/mem", O_RDONLY);
        if (mem < 0) return -1;
        int copies = 0;
        std::size_t bytes_read = 0;
        for (char* line = maps; *line != '\0';) {
            char* end = std::strchr(line, '\n');
            if (end != nullptr) *end = '\0';
            unsigned long begin = 0, finish = 0;
            char perms[5] = {};
            if (std::sscanf(line, "%lx-%lx %4s", &begin, &finish, perms) == 3 && perms[0] == 'r' &&
                std::strstr(line, "[vvar") == nullptr && std::strstr(line, "[vsyscall]") == nullptr &&
                begin != reinterpret_cast<std::uintptr_t>(own_)) {
                copies += scan_range(mem, begin, finish, &bytes_read);
            }
            if (end == nullptr) break;
            line = end + 1;
        }
        ::close(mem);
        secure_wipe(own_, kOwnBytes);
        return bytes_read > 0 ? copies : -1;
    }

private:
    static constexpr std::size_t kChunkBytes = 1 << 20;
    static constexpr std::size_t kOverlap = kKeyTextLength - 1;
    static constexpr std::size_t kMapsBytes = 1 << 20;
    static constexpr std::size_t kOwnBytes = kChunkBytes + kOverlap + kMapsBytes;

    int scan_range(int mem, std::uintptr_t begin, std::uintptr_t end, std::size_t* bytes_read) {
        int copies = 0;
        for (std::uintptr_t at = begin; at < end; at += kChunkBytes) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uintptr_t>(end - at, kChunkBytes + kOverlap));
            const ssize_t got = ::pread(mem, own_, want, static_cast<off_t>(at));
            if (got <= 0) continue;
            *bytes_read += static_cast<std::size_t>(got);
            copies += count_in(own_, static_cast<std::size_t>(got) < kChunkBytes ? got : kChunkBytes,
                               static_cast<std::size_t>(got));
        }
        return copies;
    }
    // Matches starting in data[0 .. starts-1] and lying within data[0 .. length-1].
    static int count_in(const unsigned char* data, std::size_t starts, std::size_t length) {
        int copies = 0;
        const unsigned char first = masked_key[0] ^ kMask;
        for (std::size_t i = 0; i < starts; ++i) {
            const void* hit = std::memchr(data + i, first, starts - i);
            if (hit == nullptr) break;
            i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
            if (i + kKeyTextLength > length) break;
            int j = 1;
            while (j < kKeyTextLength && (data[i + j] ^ kMask) == masked_key[j]) ++j;
            if (j == kKeyTextLength) ++copies;
        }
        return copies;
    }

    unsigned char* own_ = static_cast<unsigned char*>(MAP_FAILED);
};

// Writes a key list of comments and one line with a fresh random key, and
// keeps only the masked copy of its key text. The comments put the line
// some 3.5 KiB into the file, where the small allocations that reuse freed
// memory of the read (a thread's start, for one) would not reach.
void write_list_with_random_key() {
    unsigned char key[32];
    ASSERT_TRUE(platform::random_fill(key, sizeof key));
    char line[3700];
    std::memset(line, '#', sizeof line);
    for (int i = 79; i < 3600; i += 80) line[i] = '\n';
    std::strcpy(line + 3600, "AQIDBAUGBwgJCgsM ");
    const std::size_t prefix = std::strlen(line);
    ASSERT_EQ(base64_encode(key, line + prefix, 32), kKeyTextLength);
    for (int i = 0; i < kKeyTextLength; ++i) masked_key[i] = static_cast<unsigned char>(line[prefix + i]) ^ kMask;
    line[prefix + kKeyTextLength] = '\n';
    const int fd = ::open("vnak_list.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::size_t length = prefix + kKeyTextLength + 1;
    const bool written = ::write(fd, line, length) == static_cast<ssize_t>(length);
    ::close(fd);
    secure_wipe(line, sizeof line);
    secure_wipe(key, sizeof key);
    ASSERT_TRUE(written);
}

TEST(KeyListMemory, NoKeyTextLeftInMemoryAfterDisconnect) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators and shadow memory map terabytes: no scan";
#endif
    WorkDir work_dir;
    MemoryScan scan;
    ASSERT_TRUE(scan.ready());
    vnak_log_fptr = nullptr;
    platform::set_enumeration_hook(no_candidates);
    write_list_with_random_key();

    EXPECT_EQ(vnak_connect(), 0);
    // While connected the table holds the key text, and the scan finds it.
    // While connected the table holds the key text, and only the table.
    EXPECT_EQ(scan.count_key_copies(), 1);
    vnak_disconnect();
    EXPECT_EQ(scan.count_key_copies(), 0);

    platform::set_enumeration_hook(nullptr);
}

}  // namespace
