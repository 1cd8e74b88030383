// The PKCS#11 module (libvornak-pkcs11.so) loaded as its clients load it,
// through dlopen and C_GetFunctionList, against a vornakd process that owns
// an emulated device on a pty. Drawn bytes are checked against the
// plaintext that the device sent.
#include <dlfcn.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <set>

#include "e2e_support.h"
#include "pkcs11.h"
#include "vornakd_process.h"

namespace e2e {
namespace {

CK_FUNCTION_LIST_PTR load_module() {
    static void* handle = dlopen(VORNAK_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (get_list == nullptr || get_list(&list) != CKR_OK) return nullptr;
    return list;
}

std::string text_of(const unsigned char* field, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(field), size);
}
std::string padded(const std::string& text, std::size_t size) { return text + std::string(size - text.size(), ' '); }

class ModuleTest : public Rig {
protected:
    void SetUp() override {
        Rig::SetUp();
        p11_ = load_module();
        ASSERT_NE(p11_, nullptr) << dlerror();
        socket_ = (work_dir_.path() / "vornakd.sock").string();
        setenv("VORNAK_DAEMON", socket_.c_str(), 1);
        setenv("VORNAK_PKCS11_CONFIG", "", 1);  // no system configuration
        setenv("VORNAK_PKCS11_WAIT_MS", "10000", 1);
    }
    void TearDown() override {
        p11_->C_Finalize(nullptr);
        daemon_.stop();
        Rig::TearDown();
        unsetenv("VORNAK_DAEMON");
        unsetenv("VORNAK_PKCS11_WAIT_MS");
        unsetenv("VORNAK_PKCS11_CONFIG");
    }
    // One fast device, and the daemon serving it at socket_.
    void start_daemon(emulator::Config config = device_config(1)) {
        config.rate = 2000;
        config_ = config;
        start_listed({config});
        ASSERT_TRUE(daemon_.start({"--socket", socket_, "--verbose"}, socket_, "vornakd.err")) << daemon_.err();
    }
    // Waits until the daemon serves its device: the token is then present.
    bool token_present(int timeout_ms = 30000) {
        return wait_until([&] {
            CK_ULONG count = 0;
            return p11_->C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK && count == 1;
        }, timeout_ms);
    }
    // A read-only session, the token present.
    CK_SESSION_HANDLE open_session() {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        return session;
    }
    std::vector<unsigned char> generate(CK_SESSION_HANDLE session, std::size_t count) {
        std::vector<unsigned char> out(count);
        EXPECT_EQ(p11_->C_GenerateRandom(session, out.data(), count), CKR_OK) << count;
        return out;
    }
    // Every 32-byte block of the draws is one the device sent, none twice.
    void expect_device_blocks(const std::vector<std::vector<unsigned char>>& draws) {
        std::map<std::string, std::size_t> sent;
        for (const std::string& block : blocks_of(*devices_[0])) sent.emplace(block, sent.size());
        std::set<std::string> seen;
        for (const auto& bytes : draws) {
            ASSERT_EQ(bytes.size() % 32, 0u);
            for (std::size_t at = 0; at < bytes.size(); at += 32) {
                const std::string block(reinterpret_cast<const char*>(bytes.data() + at), 32);
                EXPECT_EQ(sent.count(block), 1u) << "a block the device did not send, at " << at;
                EXPECT_TRUE(seen.insert(block).second) << "a block served twice, at " << at;
            }
        }
    }

    CK_FUNCTION_LIST_PTR p11_ = nullptr;
    std::string socket_;
    emulator::Config config_;
    VornakdProcess daemon_;
};

TEST_F(ModuleTest, ClientsCallsAndExactDeviceBytes) {
    start_daemon();
    ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    ASSERT_TRUE(token_present());

    CK_INFO info{};
    ASSERT_EQ(p11_->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);
    EXPECT_EQ(text_of(info.manufacturerID, 32), padded("vornak", 32));

    // The slot list: a size query, then the list; a list too short.
    CK_ULONG count = 0;
    ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    CK_SLOT_ID slots[2] = {99, 99};
    count = 0;
    EXPECT_EQ(p11_->C_GetSlotList(CK_TRUE, slots, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    count = 2;
    ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    const CK_SLOT_ID slot = slots[0];

    CK_SLOT_INFO slot_info{};
    ASSERT_EQ(p11_->C_GetSlotInfo(slot, &slot_info), CKR_OK);
    EXPECT_NE(slot_info.flags & CKF_TOKEN_PRESENT, 0u);
    EXPECT_EQ(p11_->C_GetSlotInfo(slot + 1, &slot_info), CKR_SLOT_ID_INVALID);

    CK_TOKEN_INFO token{};
    ASSERT_EQ(p11_->C_GetTokenInfo(slot, &token), CKR_OK);
    EXPECT_EQ(token.flags & (CKF_RNG | CKF_WRITE_PROTECTED | CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED),
              CKF_RNG | CKF_WRITE_PROTECTED | CKF_TOKEN_INITIALIZED);
    EXPECT_EQ(text_of(token.label, 32), padded("vornak", 32));
    EXPECT_EQ(text_of(token.serialNumber, 16), base64(config_.serial, 12)) << "the serial of the daemon's device";

    CK_ULONG mechanisms = 5;
    EXPECT_EQ(p11_->C_GetMechanismList(slot, nullptr, &mechanisms), CKR_OK);
    EXPECT_EQ(mechanisms, 0u);
    CK_MECHANISM_INFO mechanism{};
    EXPECT_EQ(p11_->C_GetMechanismInfo(slot, CKM_SHA256, &mechanism), CKR_MECHANISM_INVALID);

    // Sessions: read-only and serial only.
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(p11_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(p11_->C_OpenSession(slot, 0, nullptr, nullptr, &session), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    session = open_session();
    CK_SESSION_INFO session_info{};
    ASSERT_EQ(p11_->C_GetSessionInfo(session, &session_info), CKR_OK);
    EXPECT_EQ(session_info.state, CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(session_info.flags, CKF_SERIAL_SESSION);

    // No objects.
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE wanted{CKA_CLASS, &key_class, sizeof key_class};
    EXPECT_EQ(p11_->C_FindObjects(session, nullptr, 0, &count), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(p11_->C_FindObjectsInit(session, &wanted, 1), CKR_OK);
    EXPECT_EQ(p11_->C_FindObjectsInit(session, nullptr, 0), CKR_OPERATION_ACTIVE);
    CK_OBJECT_HANDLE objects[4];
    count = 9;
    EXPECT_EQ(p11_->C_FindObjects(session, objects, 4, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(p11_->C_FindObjectsFinal(session), CKR_OK);

    // The device takes no seed; everything else is not supported.
    unsigned char seed[16] = {};
    EXPECT_EQ(p11_->C_SeedRandom(session, seed, sizeof seed), CKR_RANDOM_SEED_NOT_SUPPORTED);
    EXPECT_EQ(p11_->C_Login(session, CKU_USER, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    CK_MECHANISM digest{CKM_SHA256, nullptr, 0};
    EXPECT_EQ(p11_->C_DigestInit(session, &digest), CKR_FUNCTION_NOT_SUPPORTED);

    // Draws of every size, up to several of the daemon's requests; a draw of
    // nothing; a bad buffer.
    std::vector<std::vector<unsigned char>> draws;
    for (std::size_t size : {32u, 4096u, 65536u, 65536u * 2 + 96})
        draws.push_back(generate(session, size));
    expect_device_blocks(draws);
    EXPECT_EQ(p11_->C_GenerateRandom(session, nullptr, 0), CKR_OK);
    EXPECT_EQ(p11_->C_GenerateRandom(session, nullptr, 32), CKR_ARGUMENTS_BAD);

    EXPECT_EQ(p11_->C_CloseSession(session), CKR_OK);
    EXPECT_EQ(p11_->C_GenerateRandom(session, seed, 16), CKR_SESSION_HANDLE_INVALID);
    session = open_session();
    EXPECT_EQ(p11_->C_CloseAllSessions(slot), CKR_OK);
    EXPECT_EQ(p11_->C_GetSessionInfo(session, &session_info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11_->C_Finalize(&session), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(p11_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11_->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// The application's mutex callbacks, counted.
std::atomic<int> g_app_locks{0};
CK_RV app_create(CK_VOID_PTR_PTR mutex) {
    *mutex = new std::mutex;
    return CKR_OK;
}
CK_RV app_destroy(CK_VOID_PTR mutex) {
    delete static_cast<std::mutex*>(mutex);
    return CKR_OK;
}
CK_RV app_lock(CK_VOID_PTR mutex) {
    static_cast<std::mutex*>(mutex)->lock();
    ++g_app_locks;
    return CKR_OK;
}
CK_RV app_unlock(CK_VOID_PTR mutex) {
    static_cast<std::mutex*>(mutex)->unlock();
    return CKR_OK;
}

TEST_F(ModuleTest, InitializeFormsAndConcurrentSessions) {
    start_daemon();
    struct Form {
        const char* name;
        CK_FLAGS flags;
        bool callbacks;
        bool app_locks_used;
    };
    const Form forms[] = {
        {"OS locking", CKF_OS_LOCKING_OK, false, false},
        {"OS locking with callbacks", CKF_OS_LOCKING_OK, true, false},
        {"the application's callbacks", 0, true, true},
        {"no thread of the library's", CKF_LIBRARY_CANT_CREATE_OS_THREADS, false, false},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        CK_C_INITIALIZE_ARGS args{};
        args.flags = form.flags;
        if (form.callbacks) {
            args.CreateMutex = app_create;
            args.DestroyMutex = app_destroy;
            args.LockMutex = app_lock;
            args.UnlockMutex = app_unlock;
        }
        g_app_locks = 0;
        ASSERT_EQ(p11_->C_Initialize(&args), CKR_OK);
        ASSERT_TRUE(token_present());
        // Sessions on several threads draw at once, each its own bytes.
        std::vector<std::vector<unsigned char>> draws(4);
        std::vector<std::thread> threads;
        for (auto& drawn : draws) {
            threads.emplace_back([&] {
                const CK_SESSION_HANDLE session = open_session();
                for (int i = 0; i < 8; ++i) {
                    const std::vector<unsigned char> bytes = generate(session, 32 * static_cast<std::size_t>(i + 1));
                    drawn.insert(drawn.end(), bytes.begin(), bytes.end());
                }
                EXPECT_EQ(p11_->C_CloseSession(session), CKR_OK);
            });
        }
        for (auto& thread : threads) thread.join();
        expect_device_blocks(draws);
        EXPECT_EQ(g_app_locks > 0, form.app_locks_used);
        ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
    }
    // Callbacks given in part are refused.
    CK_C_INITIALIZE_ARGS partial{};
    partial.CreateMutex = app_create;
    EXPECT_EQ(p11_->C_Initialize(&partial), CKR_ARGUMENTS_BAD);
}

// A child of fork() draws on a connection of its own, with the parent's
// session and after its own C_Initialize; the parent goes on drawing on its
// connection. No block reaches both.
TEST_F(ModuleTest, ChildAfterForkDrawsOnItsOwnConnection) {
    start_daemon();
    ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
    ASSERT_TRUE(token_present());
    const CK_SESSION_HANDLE session = open_session();
    std::vector<std::vector<unsigned char>> draws{generate(session, 4096)};
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        std::vector<unsigned char> bytes(8192);
        int status = 0;
        if (p11_->C_GenerateRandom(session, bytes.data(), 4096) != CKR_OK) status |= 1;
        if (p11_->C_Initialize(nullptr) != CKR_OK) status |= 2;
        CK_SESSION_HANDLE own = 0;
        if (p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) status |= 4;
        if (p11_->C_GenerateRandom(own, bytes.data() + 4096, 4096) != CKR_OK) status |= 8;
        if (write(pipe_ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) status |= 16;
        _exit(status);
    }
    ASSERT_GT(child, 0);
    close(pipe_ends[1]);
    std::vector<unsigned char> from_child(8192);
    std::size_t got = 0;
    while (got < from_child.size()) {
        const ssize_t n = read(pipe_ends[0], from_child.data() + got, from_child.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(pipe_ends[0]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 parent's session, 2 initialize, 4 open, 8 own session, 16 write";
    ASSERT_EQ(got, from_child.size());
    draws.push_back(from_child);
    draws.push_back(generate(session, 4096));
    expect_device_blocks(draws);
    // The child was a client of its own: the daemon saw its pid.
    EXPECT_NE(daemon_.err().find("(pid " + std::to_string(child) + ","), std::string::npos) << daemon_.err();
}

// A fork() while another thread of the parent is inside a draw (holding the
// module's locks): the child's C_Initialize starts afresh, and the child is
// served at once instead of waiting for a lock no thread of its own holds.
TEST_F(ModuleTest, ChildForkedDuringADrawIsNotHeldByTheParentsLock) {
    setenv("VORNAK_READ_TIMEOUT_MS", "60000", 1);  // the silent device stays in service
    setenv("VORNAK_PKCS11_WAIT_MS", "4000", 1);
    emulator::Config config = device_config(3);
    config.frame_limit = 200;
    start_daemon(config);
    ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
    ASSERT_TRUE(token_present());
    const CK_SESSION_HANDLE session = open_session();
    std::atomic<bool> drawing{false};
    std::thread drawer([&] {
        std::vector<unsigned char> bytes(1 << 20);
        drawing = true;
        // More than the device will ever send: the draw waits out its limit.
        EXPECT_EQ(p11_->C_GenerateRandom(session, bytes.data(), bytes.size()), CKR_DEVICE_ERROR);
    });
    ASSERT_TRUE(wait_until([&] { return drawing.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);  // a child that hangs ends, and the parent sees it
        int status = 0;
        if (p11_->C_Initialize(nullptr) != CKR_OK) status |= 1;
        CK_TOKEN_INFO token{};
        if (p11_->C_GetTokenInfo(0, &token) != CKR_OK) status |= 2;
        CK_SESSION_HANDLE own = 0;
        if (p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) status |= 4;
        _exit(status);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    drawer.join();
    EXPECT_TRUE(WIFEXITED(status)) << "the child hung (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "1 initialize, 2 token info, 4 open session";
    unsetenv("VORNAK_READ_TIMEOUT_MS");
}

// No daemon: C_Initialize is fine, the slot is listed without a token, and
// nothing waits or fails otherwise. Then the daemon comes and goes under an
// open session: draws fail at once with CKR_DEVICE_REMOVED while it is away
// and are served again, on a new connection, once it is back.
TEST_F(ModuleTest, DaemonAbsentOrGoneCleanErrorsNoHang) {
    ASSERT_TRUE(returns_within([&] {
        ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
        CK_ULONG count = 7;
        EXPECT_EQ(p11_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(p11_->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
        EXPECT_EQ(count, 1u);
        CK_SLOT_INFO slot_info{};
        ASSERT_EQ(p11_->C_GetSlotInfo(0, &slot_info), CKR_OK);
        EXPECT_EQ(slot_info.flags & CKF_TOKEN_PRESENT, 0u);
        CK_TOKEN_INFO token{};
        EXPECT_EQ(p11_->C_GetTokenInfo(0, &token), CKR_TOKEN_NOT_PRESENT);
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_TOKEN_NOT_PRESENT);
    }));

    start_daemon();
    ASSERT_TRUE(token_present());
    const CK_SESSION_HANDLE session = open_session();
    std::vector<std::vector<unsigned char>> draws{generate(session, 1024)};
    daemon_.stop(SIGKILL);
    std::vector<unsigned char> bytes(4096, 0xEE);
    ASSERT_TRUE(returns_within([&] {
        EXPECT_EQ(p11_->C_GenerateRandom(session, bytes.data(), bytes.size()), CKR_DEVICE_REMOVED);
    }));
    EXPECT_EQ(bytes, std::vector<unsigned char>(4096, 0xEE)) << "nothing was written";
    CK_TOKEN_INFO token{};
    EXPECT_EQ(p11_->C_GetTokenInfo(0, &token), CKR_TOKEN_NOT_PRESENT);

    ASSERT_TRUE(daemon_.start({"--socket", socket_, "--verbose"}, socket_, "vornakd2.err")) << daemon_.err();
    ASSERT_TRUE(wait_until([&] { return p11_->C_GetTokenInfo(0, &token) == CKR_OK; }, 30000));
    draws.push_back(generate(session, 4096));
    expect_device_blocks(draws);
}

// A device that stops sending: the daemon still serves it, but a draw of
// more than its pool holds fails with CKR_DEVICE_ERROR after the time limit,
// what it had taken wiped. With the device gone: CKR_DEVICE_REMOVED.
TEST_F(ModuleTest, DeviceThatCannotServeFailsWithinTheTimeLimit) {
    setenv("VORNAK_READ_TIMEOUT_MS", "60000", 1);  // the silent device stays in service
    emulator::Config config = device_config(2);
    config.frame_limit = 300;
    start_daemon(config);
    ASSERT_TRUE(wait_until([&] { return devices_[0]->sent_blocks().size() >= 300; }, 30000));
    // The limit comes from the configuration file here.
    unsetenv("VORNAK_DAEMON");
    unsetenv("VORNAK_PKCS11_WAIT_MS");
    std::FILE* file = std::fopen("pkcs11.conf", "w");
    ASSERT_NE(file, nullptr);
    std::fprintf(file, "# the test's daemon\ndaemon = %s\n  wait_ms = 300\n", socket_.c_str());
    std::fclose(file);
    setenv("VORNAK_PKCS11_CONFIG", "pkcs11.conf", 1);
    ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
    ASSERT_TRUE(token_present());
    const CK_SESSION_HANDLE session = open_session();
    std::vector<unsigned char> bytes(300 * 32 + 32, 0xEE);
    ASSERT_TRUE(returns_within([&] {
        EXPECT_EQ(p11_->C_GenerateRandom(session, bytes.data(), bytes.size()), CKR_DEVICE_ERROR);
    }));
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0xEE) + std::count(bytes.begin(), bytes.end(), 0),
              static_cast<long>(bytes.size()))
        << "the bytes taken were wiped";
    // The device's bytes were taken and are lost: the pool is empty.
    unsigned char one[32];
    EXPECT_EQ(p11_->C_GenerateRandom(session, one, sizeof one), CKR_DEVICE_ERROR);

    devices_[0]->stop();
    ASSERT_TRUE(wait_until([&] {
        CK_TOKEN_INFO token{};
        return p11_->C_GetTokenInfo(0, &token) == CKR_TOKEN_NOT_PRESENT;
    }, 90000));
    EXPECT_EQ(p11_->C_GenerateRandom(session, one, sizeof one), CKR_DEVICE_REMOVED);
    unsetenv("VORNAK_READ_TIMEOUT_MS");
}

// A bad setting makes the token absent, with a line telling which.
TEST_F(ModuleTest, BadSettingLeavesTheTokenAbsent) {
    start_daemon();
    setenv("VORNAK_PKCS11_WAIT_MS", "soon", 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 7;
    EXPECT_EQ(p11_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, 0u);
    EXPECT_NE(err.find("vornak-pkcs11: VORNAK_PKCS11_WAIT_MS: wait_ms = \"soon\" is not a number of 1 to 600000; "
                       "the token is absent"),
              std::string::npos)
        << err;
}

}  // namespace
}  // namespace e2e
