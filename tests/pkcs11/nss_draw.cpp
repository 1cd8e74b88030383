// A small NSS program: opens the database DBDIR read-only and writes COUNT
// bytes of PK11_GenerateRandom to OUT. With a module registered for the
// RANDOM mechanism (modutil -mechanisms RANDOM), NSS takes them from it.
//   nss_draw DBDIR COUNT OUT
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: nss_draw DBDIR COUNT OUT\n");
        return 2;
    }
    if (NSS_Init(argv[1]) != SECSuccess) {
        std::fprintf(stderr, "nss_draw: NSS_Init(%s): error %d\n", argv[1], PR_GetError());
        return 1;
    }
    const int count = std::atoi(argv[2]);
    PK11SlotInfo* slot = PK11_GetBestSlot(CKM_FAKE_RANDOM, nullptr);
    std::fprintf(stderr, "nss_draw: random numbers from the token \"%s\"\n",
                 slot != nullptr ? PK11_GetTokenName(slot) : "(none)");
    if (slot != nullptr) PK11_FreeSlot(slot);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
    int status = 0;
    if (PK11_GenerateRandom(bytes.data(), count) != SECSuccess) {
        std::fprintf(stderr, "nss_draw: PK11_GenerateRandom(%d): error %d\n", count, PR_GetError());
        status = 1;
    } else {
        std::FILE* out = std::fopen(argv[3], "wb");
        if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) status = 1;
        if (out != nullptr) std::fclose(out);
    }
    if (NSS_Shutdown() != SECSuccess) status = 1;
    return status;
}
