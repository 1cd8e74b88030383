// A small Windows program that loads vornak-pkcs11.dll as PKCS#11 clients
// do (LoadLibrary, C_GetFunctionList) and draws from its token, for the wine
// run of scripts/test-windows.
//   pkcs11_draw MODULE COUNT OUT   waits up to 60 s for the token, writes
//                                  COUNT device bytes (two draws) to OUT
//   pkcs11_draw MODULE absent      expects no token: the slot is listed
//                                  without one and a session is refused
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkcs11.h"

#include <windows.h>

namespace {

// Loads a PKCS#11 module at run time, calls it through the function list it hands out, and checks
// either that no token is present or that one delivers random bytes. The calls keep the order
// PKCS#11 asks for: initialise, find the token, open a session, draw, close, finalise. A step that
// goes wrong leaves main through failed, which prints the step with its code in hex and gives exit
// status 1.
int failed(const char* what, CK_RV result) {
    std::fprintf(stderr, "pkcs11_draw: %s: 0x%lx\n", what, static_cast<unsigned long>(result));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: pkcs11_draw MODULE COUNT OUT | pkcs11_draw MODULE absent\n");
        return 2;
    }
    HMODULE module = LoadLibraryA(argv[1]);
    if (module == nullptr) return failed("LoadLibrary", GetLastError());
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(
        reinterpret_cast<void*>(GetProcAddress(module, "C_GetFunctionList")));
    if (get_list == nullptr) return failed("GetProcAddress(C_GetFunctionList)", GetLastError());
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_RV result = get_list(&p11);
    if (result != CKR_OK) return failed("C_GetFunctionList", result);
    // The mutex callbacks stay null; with the flag set, this lets the module lock with the
    // system's own primitives.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    result = p11->C_Initialize(&args);
    if (result != CKR_OK) return failed("C_Initialize", result);

    CK_ULONG slots = 0;
    if (std::strcmp(argv[2], "absent") == 0) {
        CK_SESSION_HANDLE session = 0;
        // CK_TRUE counts only slots with a token, and the null list asks for the number alone. The
        // session below must then fail with exactly CKR_TOKEN_NOT_PRESENT; another error counts as
        // a failure too.
        if ((result = p11->C_GetSlotList(CK_TRUE, nullptr, &slots)) != CKR_OK || slots != 0)
            return failed("a token with no daemon", result);
        if ((result = p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session)) != CKR_TOKEN_NOT_PRESENT)
            return failed("C_OpenSession with no daemon", result);
        p11->C_Finalize(nullptr);
        std::printf("pkcs11_draw: no token, as there is no daemon\n");
        return 0;
    }
    if (argc != 4) return failed("usage", CKR_ARGUMENTS_BAD);
    // Up to 600 polls 100 ms apart make the 60 s. An empty list means try again, while an error
    // from the call ends the run at once.
    for (int i = 0; i < 600 && slots == 0; ++i) {
        if ((result = p11->C_GetSlotList(CK_TRUE, nullptr, &slots)) != CKR_OK) return failed("C_GetSlotList", result);
        if (slots == 0) Sleep(100);
    }
    // Exactly one token is accepted, as the calls below name slot 0 directly.
    if (slots != 1) return failed("no token within 60 s", CKR_TOKEN_NOT_PRESENT);
    CK_TOKEN_INFO token{};
    if ((result = p11->C_GetTokenInfo(0, &token)) != CKR_OK) return failed("C_GetTokenInfo", result);
    if ((token.flags & CKF_RNG) == 0) return failed("token without CKF_RNG", token.flags);
    CK_SESSION_HANDLE session = 0;
    if ((result = p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session)) != CKR_OK)
        return failed("C_OpenSession", result);
    const CK_ULONG count = std::strtoul(argv[2], nullptr, 10);
    std::vector<unsigned char> bytes(count);
    // The division rounds down, so the first draw is a multiple of 32 and at most half: for 1000
    // bytes, 1000 / 64 * 32 = 480, then 520. Below 64 the first draw asks for 0 bytes.
    const CK_ULONG first = count / 64 * 32;
    if ((result = p11->C_GenerateRandom(session, bytes.data(), first)) != CKR_OK ||
        (result = p11->C_GenerateRandom(session, bytes.data() + first, count - first)) != CKR_OK)
        return failed("C_GenerateRandom", result);
    std::FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) return failed("write", 0);
    std::fclose(out);
    p11->C_CloseSession(session);
    if ((result = p11->C_Finalize(nullptr)) != CKR_OK) return failed("C_Finalize", result);
    // PKCS#11 pads the 16-character serial number with blanks and adds no terminating zero, hence
    // the precision.
    std::printf("pkcs11_draw: %lu bytes from the token %.16s\n", static_cast<unsigned long>(count),
                reinterpret_cast<const char*>(token.serialNumber));
    return 0;
}
