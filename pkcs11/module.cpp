// vornak's PKCS#11 module: one slot whose token offers random numbers only,
// drawn from the devices that vornakd serves (docs/pkcs11.md).
//
// Choices made here:
// - C_Initialize reads the settings and nothing else: it never connects, so
//   it is cheap and never fails because the daemon is down (every GnuTLS
//   program loads every module registered with p11-kit). The connection is
//   made on first use (daemon_connection.h).
// - The slot is always listed; its token is present while the daemon
//   answers and serves at least one device. Without one, C_GetTokenInfo and
//   C_OpenSession answer CKR_TOKEN_NOT_PRESENT, and a draw in an open
//   session CKR_DEVICE_REMOVED.
// - The token is read-only and has no objects, no mechanisms, no PIN; the
//   device takes no seed.
// - Two locks: one for the session table (short), one for the connection
//   (held for a whole draw, so that draws of concurrent sessions take their
//   turns on the one connection).
// - No thread is started, so CKF_LIBRARY_CANT_CREATE_OS_THREADS is fine.
// - A non-null pReserved in the initialize arguments (NSS passes its module
//   parameters there) is ignored.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "daemon_connection.h"
#include "module_lock.h"
#include "module_settings.h"
#include "pkcs11.h"
#include "platform/process_id.h"

namespace pkcs11 {
namespace {

// Exposes vornakd's random bytes as a PKCS#11 token, with all state in the single g_module.
// C_Initialize fills that state and raises `initialized` last; C_Finalize lowers it first, so the
// other calls test it before they touch anything else. A draw goes from C_GenerateRandom through a
// session check to DaemonConnection::draw, whose outcome is turned into a CKR code and a line on
// stderr. Presence is not cached here: token_facts asks the connection afresh. The functions here
// take the table lock and the daemon lock one after the other, not nested, so the two cannot
// deadlock.
constexpr CK_SLOT_ID kSlot = 0;
// Sizes the session table, bounds the valid handles (1 to 1024) and is the maximum that
// C_GetTokenInfo reports.
constexpr CK_ULONG kMaxSessions = 1024;

// An all-false record is a free entry, so assigning Session{} both closes a session and ends its
// search.
struct Session {
    bool open;
    bool finding;  // between C_FindObjectsInit and C_FindObjectsFinal
};

// `initialized` is atomic because it is read before any lock is taken. `settings` has no lock of
// its own: it is written during C_Initialize, before `initialized` is set, and only read
// afterwards.
struct Module {
    std::atomic<bool> initialized{false};
    std::int64_t process = 0;  // the process that initialized
    ModuleLock table_lock;
    ModuleLock daemon_lock;
    Settings settings{};
    Session sessions[kMaxSessions]{};
    DaemonConnection daemon;
};

Module g_module;

// Blank-padded text fields of the info records.
void pad(CK_UTF8CHAR* field, std::size_t size, const char* text) {
    // The whole field is blanked first and no terminating null is written, as PKCS#11 text fields
    // have none. "vornak" in a 32-byte field gives 6 letters and 26 blanks; a text longer than the
    // field is cut at its size.
    std::memset(field, ' ', size);
    const std::size_t length = std::strlen(text);
    std::memcpy(field, text, length < size ? length : size);
}

// Initialization is tested before the slot number, so a call made too early gets
// CKR_CRYPTOKI_NOT_INITIALIZED even with a wrong slot.
CK_RV check_slot(CK_SLOT_ID slot) {
    if (!g_module.initialized.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return slot == kSlot ? CKR_OK : CKR_SLOT_ID_INVALID;
}

// Takes the daemon lock itself, so the caller must not hold it. It can wait behind another
// session's draw.
TokenFacts token_facts() {
    // A bad setting makes the token absent without contacting the daemon: the value-initialized
    // result has `present` false.
    if (g_module.settings.problem[0] != '\0') return TokenFacts{};
    Held held(g_module.daemon_lock);
    return g_module.daemon.facts();
}

// The session's record, or null; the caller holds the table lock.
Session* session_of(CK_SESSION_HANDLE handle) {
    // Handles are table indexes plus one, which leaves 0 (CK_INVALID_HANDLE) free to mean no
    // session: handle 1 is entry 0 and handle 1024 is entry 1023.
    if (handle == 0 || handle > kMaxSessions) return nullptr;
    Session& session = g_module.sessions[handle - 1];
    return session.open ? &session : nullptr;
}

// The table lock is released on return, so the result tells only that the session was open at that
// moment. Functions that change the record look it up and change it under one hold of the lock
// instead.
CK_RV check_session(CK_SESSION_HANDLE handle) {
    if (!g_module.initialized.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    Held held(g_module.table_lock);
    return session_of(handle) != nullptr ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

// The caller holds the table lock, or sessions could open and close during the count.
CK_ULONG open_sessions() {
    CK_ULONG count = 0;
    for (const Session& session : g_module.sessions) count += session.open ? 1 : 0;
    return count;
}

// The entries are positional and must keep the order of ck_function_list in pkcs11.h. Many
// neighbours share a signature, for example C_EncryptInit and C_DecryptInit, so the compiler would
// not notice two of them swapped.
CK_FUNCTION_LIST g_functions = {
    {2, 40},
    C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
    C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN, C_OpenSession, C_CloseSession,
    C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState, C_SetOperationState, C_Login, C_Logout,
    C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue,
    C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate,
    C_EncryptFinal, C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest,
    C_DigestUpdate, C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal, C_SignRecoverInit,
    C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal, C_VerifyRecoverInit, C_VerifyRecover,
    C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate, C_DecryptVerifyUpdate, C_GenerateKey,
    C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey, C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus,
    C_CancelFunction, C_WaitForSlotEvent,
};

}  // namespace
}  // namespace pkcs11

using namespace pkcs11;

// Works before C_Initialize, because an application usually fetches this table first to find
// C_Initialize itself. The table is static and stays the module's.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    *list = &g_functions;
    return CKR_OK;
}

// Builds the state in order: locks, settings, connection parameters, empty session table, owning
// process, and at last the flag that lets other calls in. A bad setting does not make it fail; it
// leaves the token absent.
extern "C" CK_RV C_Initialize(CK_VOID_PTR raw_args) {
    const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(raw_args);
    if (args != nullptr) {
        // The four mutex callbacks come all together or not at all. CreateMutex and LockMutex
        // alone give 2, which is refused.
        const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                          (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
        if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    }
    // In a child after fork() the parent's state is set aside: the child
    // starts afresh (its copy of the parent's connection is closed).
    if (g_module.initialized.load()) {
        // The same process id means a plain second call; a different one means that the flag was
        // inherited through fork().
        if (g_module.process == platform::process_id()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        // Closed without taking the daemon lock: a parent thread that does not exist in the child
        // may have held it at the fork, and waiting for it would never end.
        g_module.daemon.close();
        g_module.table_lock.destroy();
        g_module.daemon_lock.destroy();
        // destroy() deals only with a mutex made by the application's callbacks; the module's own
        // mutex is replaced here.
        g_module.table_lock.renew_after_fork();
        g_module.daemon_lock.renew_after_fork();
    }
    CK_RV created = g_module.table_lock.create(args);
    if (created == CKR_OK) created = g_module.daemon_lock.create(args);
    if (created != CKR_OK) {
        // If the second lock failed, this gives back the first one's mutex. If the first failed,
        // it holds none and the call does nothing.
        g_module.table_lock.destroy();
        return created;
    }
    read_settings(VORNAK_PKCS11_CONFIG_FILE, g_module.settings);
    if (g_module.settings.problem[0] != '\0') {
        std::fprintf(stderr, "vornak-pkcs11: %s; the token is absent\n", g_module.settings.problem);
    }
    g_module.daemon.configure(g_module.settings.address, g_module.settings.wait_ms);
    // Handles from before, including those a forked child inherited, become invalid here.
    for (Session& session : g_module.sessions) session = Session{};
    g_module.process = platform::process_id();
    // Stored last, so a thread that sees true also sees the finished settings, locks and table.
    g_module.initialized.store(true);
    return CKR_OK;
}

extern "C" CK_RV C_Finalize(CK_VOID_PTR reserved) {
    if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
    // The exchange is atomic: of several concurrent calls just one sees true and does the
    // teardown, and the others get CKR_CRYPTOKI_NOT_INITIALIZED.
    if (!g_module.initialized.exchange(false)) return CKR_CRYPTOKI_NOT_INITIALIZED;
    {
        // Waits for a draw in progress, which holds this lock throughout. The inner block ends
        // before the locks are destroyed, so that Held does not unlock a destroyed mutex.
        Held held(g_module.daemon_lock);
        g_module.daemon.close();
    }
    for (Session& session : g_module.sessions) session = Session{};
    g_module.table_lock.destroy();
    g_module.daemon_lock.destroy();
    return CKR_OK;
}

extern "C" CK_RV C_GetInfo(CK_INFO_PTR info) {
    if (!g_module.initialized.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    *info = CK_INFO{};
    // Keep equal to the version at the head of g_functions.
    info->cryptokiVersion = {2, 40};
    pad(info->manufacturerID, sizeof info->manufacturerID, "vornak");
    info->flags = 0;
    pad(info->libraryDescription, sizeof info->libraryDescription, "vornak random numbers (vornakd)");
    info->libraryVersion = {VORNAK_VERSION_MAJOR, VORNAK_VERSION_MINOR};
    return CKR_OK;
}

extern "C" CK_RV C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (!g_module.initialized.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    // With CK_FALSE the `||` stops early and the daemon is not asked. Otherwise the slot counts
    // only while its token is present.
    const CK_ULONG slots = token_present == CK_FALSE || token_facts().present ? 1 : 0;
    // A null list is the size query: the caller learns the count and calls again with a buffer.
    if (list == nullptr) {
        *count = slots;
        return CKR_OK;
    }
    // On entry *count is the capacity of the list. A capacity of 0 with one slot to report returns
    // CKR_BUFFER_TOO_SMALL and sets *count to 1; with no slot to report any capacity will do.
    if (*count < slots) {
        *count = slots;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (slots == 1) list[0] = kSlot;
    *count = slots;
    return CKR_OK;
}

// Succeeds without a daemon too; an absent token shows only as a missing CKF_TOKEN_PRESENT.
extern "C" CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    const CK_RV checked = check_slot(slot);
    if (checked != CKR_OK) return checked;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    *info = CK_SLOT_INFO{};
    pad(info->slotDescription, sizeof info->slotDescription, "vornak devices served by vornakd");
    pad(info->manufacturerID, sizeof info->manufacturerID, "vornak");
    info->flags = CKF_HW_SLOT | CKF_REMOVABLE_DEVICE | (token_facts().present ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion = {VORNAK_VERSION_MAJOR, VORNAK_VERSION_MINOR};
    info->firmwareVersion = {VORNAK_VERSION_MAJOR, VORNAK_VERSION_MINOR};
    return CKR_OK;
}

extern "C" CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    const CK_RV checked = check_slot(slot);
    if (checked != CKR_OK) return checked;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    // Fetched before *info is written and before the table lock is taken: an absent token leaves
    // the caller's record untouched, and a slow daemon does not block the session table.
    const TokenFacts facts = token_facts();
    if (!facts.present) return CKR_TOKEN_NOT_PRESENT;
    *info = CK_TOKEN_INFO{};
    pad(info->label, sizeof info->label, "vornak");
    pad(info->manufacturerID, sizeof info->manufacturerID, "vornak");
    pad(info->model, sizeof info->model, "vornakd");
    pad(info->serialNumber, sizeof info->serialNumber, facts.serial);
    // CKF_LOGIN_REQUIRED is left out, which tells applications that they can draw without C_Login.
    info->flags = CKF_RNG | CKF_WRITE_PROTECTED | CKF_TOKEN_INITIALIZED;
    info->ulMaxSessionCount = kMaxSessions;
    {
        Held held(g_module.table_lock);
        info->ulSessionCount = open_sessions();
    }
    info->ulMaxRwSessionCount = 0;
    // C_OpenSession refuses read-write sessions, so there is none to count.
    info->ulRwSessionCount = 0;
    info->ulMaxPinLen = 0;
    info->ulMinPinLen = 0;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {VORNAK_VERSION_MAJOR, VORNAK_VERSION_MINOR};
    info->firmwareVersion = {VORNAK_VERSION_MAJOR, VORNAK_VERSION_MINOR};
    pad(info->utcTime, sizeof info->utcTime, "");
    return CKR_OK;
}

// The count is 0 whether or not a list was passed, so no capacity is checked and the list is left
// alone.
extern "C" CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR count) {
    const CK_RV checked = check_slot(slot);
    if (checked != CKR_OK) return checked;
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    *count = 0;
    return CKR_OK;
}

extern "C" CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR) {
    const CK_RV checked = check_slot(slot);
    return checked != CKR_OK ? checked : CKR_MECHANISM_INVALID;
}

// The application pointer and the notify callback are ignored; no callback is kept or made. The
// absent token is reported before the write protection, so a read-write request without a daemon
// gets CKR_TOKEN_NOT_PRESENT.
extern "C" CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR handle) {
    const CK_RV checked = check_slot(slot);
    if (checked != CKR_OK) return checked;
    if (handle == nullptr) return CKR_ARGUMENTS_BAD;
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (!token_facts().present) return CKR_TOKEN_NOT_PRESENT;
    if ((flags & CKF_RW_SESSION) != 0) return CKR_TOKEN_WRITE_PROTECTED;
    Held held(g_module.table_lock);
    // The lowest free entry is taken, so handles are reused: with 1, 2 and 3 open, closing 2 makes
    // the next session 2 again.
    for (CK_ULONG i = 0; i < kMaxSessions; ++i) {
        if (g_module.sessions[i].open) continue;
        g_module.sessions[i] = Session{true, false};
        *handle = i + 1;
        return CKR_OK;
    }
    return CKR_SESSION_COUNT;
}

// Lookup and clearing share one hold of the lock, so two threads closing the same handle cannot
// both succeed on one session.
extern "C" CK_RV C_CloseSession(CK_SESSION_HANDLE handle) {
    if (!g_module.initialized.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    Held held(g_module.table_lock);
    Session* session = session_of(handle);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    *session = Session{};
    return CKR_OK;
}

// Succeeds with no session open, and leaves the daemon connection as it is.
extern "C" CK_RV C_CloseAllSessions(CK_SLOT_ID slot) {
    const CK_RV checked = check_slot(slot);
    if (checked != CKR_OK) return checked;
    Held held(g_module.table_lock);
    for (Session& session : g_module.sessions) session = Session{};
    return CKR_OK;
}

extern "C" CK_RV C_GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
    const CK_RV checked = check_session(handle);
    if (checked != CKR_OK) return checked;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    *info = CK_SESSION_INFO{};
    // Constants suffice, since C_OpenSession admits only serial read-only sessions.
    info->slotID = kSlot;
    info->state = CKS_RO_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION;
    info->ulDeviceError = 0;
    return CKR_OK;
}

// The template is checked for null but not read: with no objects, any template matches nothing.
// Only the `finding` mark is set, which the two calls below require.
extern "C" CK_RV C_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    if (!g_module.initialized.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (templ == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
    Held held(g_module.table_lock);
    Session* session = session_of(handle);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (session->finding) return CKR_OPERATION_ACTIVE;
    session->finding = true;
    return CKR_OK;
}

// Reports zero objects, which is how a search signals its end. `finding` stays set, so repeated
// calls succeed until C_FindObjectsFinal.
extern "C" CK_RV C_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG most,
                               CK_ULONG_PTR found) {
    if (!g_module.initialized.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (found == nullptr || (objects == nullptr && most > 0)) return CKR_ARGUMENTS_BAD;
    Held held(g_module.table_lock);
    Session* session = session_of(handle);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
    *found = 0;
    return CKR_OK;
}

extern "C" CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE handle) {
    if (!g_module.initialized.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    Held held(g_module.table_lock);
    Session* session = session_of(handle);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
    session->finding = false;
    return CKR_OK;
}

extern "C" CK_RV C_SeedRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR, CK_ULONG) {
    const CK_RV checked = check_session(handle);
    return checked != CKR_OK ? checked : CKR_RANDOM_SEED_NOT_SUPPORTED;
}

// The table lock is held only for the session check, so sessions can be opened and closed during a
// long draw.
extern "C" CK_RV C_GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG length) {
    const CK_RV checked = check_session(handle);
    if (checked != CKR_OK) return checked;
    // Comes before the null check, so a zero length succeeds even with a null buffer, and without
    // a daemon.
    if (length == 0) return CKR_OK;
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    const Settings& settings = g_module.settings;
    // Silent here, because C_Initialize has already printed the problem.
    if (settings.problem[0] != '\0') return CKR_DEVICE_REMOVED;
    Draw result;
    {
        // Released before the messages are printed, so a slow stderr does not hold up the next
        // draw.
        Held held(g_module.daemon_lock);
        result = g_module.daemon.draw(out, static_cast<std::size_t>(length));
    }
    // CKR_DEVICE_REMOVED stands for nothing to draw from (no daemon or no device),
    // CKR_DEVICE_ERROR for a device that is served but gave no bytes in time.
    switch (result) {
        case Draw::ok:
            return CKR_OK;
        case Draw::no_daemon:
            std::fprintf(stderr, "vornak-pkcs11: no vornakd answers at %s\n",
                         settings.address[0] != '\0' ? settings.address : "(none: daemon = off)");
            return CKR_DEVICE_REMOVED;
        case Draw::no_device:
            std::fprintf(stderr, "vornak-pkcs11: vornakd at %s serves no device; no device bytes within %d ms\n",
                         settings.address, settings.wait_ms);
            return CKR_DEVICE_REMOVED;
        case Draw::stalled:
            std::fprintf(stderr, "vornak-pkcs11: no device bytes from vornakd at %s within %d ms\n",
                         settings.address, settings.wait_ms);
            return CKR_DEVICE_ERROR;
    }
    // Reached only by a value outside the enumerators, as each case returns; a new Draw value
    // needs its own case above.
    return CKR_GENERAL_ERROR;
}

// Like C_CancelFunction, a leftover of parallel sessions, which C_OpenSession refuses; a valid
// session gets the fixed answer.
extern "C" CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE handle) {
    const CK_RV checked = check_session(handle);
    return checked != CKR_OK ? checked : CKR_FUNCTION_NOT_PARALLEL;
}

extern "C" CK_RV C_CancelFunction(CK_SESSION_HANDLE handle) {
    const CK_RV checked = check_session(handle);
    return checked != CKR_OK ? checked : CKR_FUNCTION_NOT_PARALLEL;
}
