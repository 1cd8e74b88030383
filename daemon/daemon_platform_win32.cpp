// vornakd's platform section for Windows: the named pipe, with overlapped
// reads and writes so that no client's connection can hold up the daemon,
// and the service manager.
#include "daemon_platform.h"

#include <cstdio>
#include <string>

#include <windows.h>
#include <sddl.h>

#include "stop_flag.h"

namespace vornakd::os {
namespace {

// Serves clients over a byte-mode named pipe and runs the daemon under the service manager. At
// most one pipe instance waits for a client: arm creates it and starts an overlapped connect,
// accept waits for its event and passes the instance to a PipeConnection, and the next accept arms
// another. Reads and writes both end in finish_overlapped, which waits in slices of kSliceMs so
// that a stop is noticed. As a service, service_main runs the body that run_service stored, and
// on_control sets the stop flag those waits look at.
constexpr DWORD kSliceMs = 250;
constexpr DWORD kPipeBufferBytes = 65536;
// The stall limit applies to each chunk, so small chunks let a slow client show progress: 10000
// bytes go out as 4096, 4096 and 1808, each with the full limit.
constexpr DWORD kWriteChunk = 4096;
const char kServiceName[] = "vornakd";

// The default reads the error at the call, so no other system call may come between the failure
// and this one. arm saves the code first and passes it in.
std::string windows_error(const std::string& what, DWORD error = GetLastError()) {
    return what + " (Windows error " + std::to_string(error) + ")";
}

// One overlapped operation on `handle`, waited for in slices; returns the
// bytes moved, 0 with `io` set otherwise. `limit_ms` bounds the wait
// (INFINITE: only the stop signal ends it).
DWORD finish_overlapped(HANDLE handle, OVERLAPPED& overlapped, BOOL started, DWORD moved_at_once, DWORD limit_ms,
                        Io& io) {
    io = Io::ok;
    if (started) return moved_at_once;
    // Tells about the caller's ReadFile or WriteFile, so callers must make no other system call in
    // between.
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
        io = error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED ? Io::closed
                                                                                                      : Io::failed;
        return 0;
    }
    DWORD waited = 0;
    for (;;) {
        // A limit of 600 gives slices of 250, 250 and 100. The unsigned difference cannot wrap,
        // since the loop is left once `waited` reaches the limit.
        const DWORD slice = limit_ms == INFINITE || limit_ms - waited > kSliceMs ? kSliceMs : limit_ms - waited;
        if (WaitForSingleObject(overlapped.hEvent, slice) == WAIT_OBJECT_0) break;
        waited += slice;
        if (toolkit::g_stop_requested || (limit_ms != INFINITE && waited >= limit_ms)) {
            // CancelIo cancels only what the calling thread started, so the thread that began an
            // operation must also be the one waiting here.
            CancelIo(handle);
            DWORD ignored = 0;
            // Cancelling is only a request. Until the operation has really ended, the system may
            // still write to the buffer and to `overlapped`, which is on the caller's stack, so
            // this waits (TRUE) before returning.
            GetOverlappedResult(handle, &overlapped, &ignored, TRUE);
            io = toolkit::g_stop_requested ? Io::stopped : Io::stalled;
            return 0;
        }
    }
    DWORD moved = 0;
    if (!GetOverlappedResult(handle, &overlapped, &moved, FALSE)) {
        const DWORD failure = GetLastError();
        io = failure == ERROR_BROKEN_PIPE || failure == ERROR_NO_DATA ? Io::closed : Io::failed;
        return 0;
    }
    return moved;
}

// Reads and writes share one event, so a connection can have only one operation under way at a
// time.
class PipeConnection : public Connection {
public:
    // The event is manual-reset, as GetOverlappedResult expects of one it waits on.
    explicit PipeConnection(HANDLE pipe) : pipe_(pipe), event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        ULONG client = 0;
        // If the call fails, pid stays -1. Nothing here sets uid or `from`, so they keep their
        // defaults.
        if (GetNamedPipeClientProcessId(pipe_, &client)) pid = client;
    }
    ~PipeConnection() override {
        CloseHandle(pipe_);
        if (event_ != nullptr) CloseHandle(event_);
    }
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

    Io read_some(unsigned char* out, std::size_t max, std::size_t& got, int limit_ms) override {
        got = 0;
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_;
        ResetEvent(event_);
        // Capped before the cast to 32 bits, which would turn a size of 4294967296 into 0. Reading
        // less than `max` is within the contract of read_some.
        const DWORD want = max > kPipeBufferBytes ? kPipeBufferBytes : static_cast<DWORD>(max);
        DWORD moved = 0;
        const BOOL done = ReadFile(pipe_, out, want, &moved, &overlapped);
        Io io = Io::ok;
        // A negative limit becomes INFINITE; a limit of 0 looks once and gives up if nothing has
        // come.
        moved = finish_overlapped(pipe_, overlapped, done, moved, limit_ms < 0 ? INFINITE : static_cast<DWORD>(limit_ms),
                                  io);
        // The same timeout means something else to a reader: the client was silent, not slow to
        // take data.
        if (io == Io::stalled) return Io::idle;
        if (io != Io::ok) return io;
        // Io::ok promises at least one byte, so a read that ends with none counts as a hang-up.
        if (moved == 0) return Io::closed;
        got = moved;
        return Io::ok;
    }

    Io write_all(const unsigned char* data, std::size_t count, int stall_ms) override {
        while (count > 0) {
            OVERLAPPED overlapped{};
            overlapped.hEvent = event_;
            ResetEvent(event_);
            const DWORD chunk = count > kWriteChunk ? kWriteChunk : static_cast<DWORD>(count);
            DWORD moved = 0;
            const BOOL done = WriteFile(pipe_, data, chunk, &moved, &overlapped);
            Io io = Io::ok;
            // stall_ms must not be negative: -1 would turn into INFINITE, and only a stop would
            // end the wait.
            moved = finish_overlapped(pipe_, overlapped, done, moved, static_cast<DWORD>(stall_ms), io);
            if (io != Io::ok) return io;
            // Without this, a write that moves nothing would repeat forever, as `count` would not
            // shrink.
            if (moved == 0) return Io::failed;
            data += moved;
            count -= moved;
        }
        return Io::ok;
    }

    bool peer_gone() override {
        DWORD available = 0;
        // Asks only for the number of waiting bytes, without a buffer, so nothing is taken from
        // the pipe; a failing call is the sign that the client has gone.
        return !PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr);
    }

private:
    HANDLE pipe_;
    HANDLE event_;
};

// The pipe's security descriptor: full access for this account, SYSTEM and
// the administrators; read and write (but not the creation of instances)
// for every local user; nothing for network logons.
std::string security_descriptor_text() {
    // Stays SY when a step below fails; the last full-access entry then repeats SYSTEM's, and the
    // account itself gets none of its own.
    std::string owner = "SY";
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        // Large enough for the structure and its SID, which takes at most 68 bytes.
        unsigned char buffer[256];
        DWORD bytes = 0;
        if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &bytes)) {
            char* text = nullptr;
            if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
                owner = text;
                // The string was allocated by ConvertSidToStringSidA and has to be freed with
                // LocalFree.
                LocalFree(text);
            }
        }
        CloseHandle(token);
    }
    // 0x12019b: FILE_GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES.
    return "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + owner + ")(A;;0x12019b;;;AU)";
}

// pending_ is the instance waiting for a client, or INVALID_HANDLE_VALUE when there is none.
// accept gives it away with the client, so new clients can connect again only once accept is
// called anew.
class PipeListener : public Listener {
public:
    // Takes over the descriptor, which must have come from LocalAlloc. It is kept until the
    // destructor because each arm creates an instance with it.
    PipeListener(std::string name, PSECURITY_DESCRIPTOR descriptor)
        : name_(std::move(name)), descriptor_(descriptor), event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~PipeListener() override {
        if (pending_ != INVALID_HANDLE_VALUE) {
            CancelIo(pending_);
            CloseHandle(pending_);
        }
        if (event_ != nullptr) CloseHandle(event_);
        LocalFree(descriptor_);
    }
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // A new instance waiting for its client; the first one fails when
    // another process owns the name.
    bool arm(std::string& problem) {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor_, FALSE};
        // The flag makes creation fail when the name exists already. Later instances are created
        // beside those of connected clients, so they must go without it.
        const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first_ ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        pending_ = CreateNamedPipeA(name_.c_str(), open_mode,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                    PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, &attributes);
        if (pending_ == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER) {
            // A system without PIPE_REJECT_REMOTE_CLIENTS: the descriptor
            // alone keeps network logons out.
            pending_ = CreateNamedPipeA(name_.c_str(), open_mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                        PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, &attributes);
        }
        if (pending_ == INVALID_HANDLE_VALUE) {
            // Saved at once, because building the message may change the last error.
            const DWORD error = GetLastError();
            problem = first_ && error == ERROR_ACCESS_DENIED ? "another daemon serves the pipe " + name_
                                                             : windows_error("cannot create the pipe " + name_, error);
            return false;
        }
        // Cleared only after an instance was created, so a failed first try still asks to be the
        // first.
        first_ = false;
        // The system writes to this structure while the connect is pending, long after arm has
        // returned; that is why it is a member and not a local variable.
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_;
        ResetEvent(event_);
        if (!ConnectNamedPipe(pending_, &overlapped_)) {
            const DWORD error = GetLastError();
            if (error == ERROR_PIPE_CONNECTED) {
                // The client came between creating the instance and waiting on it. No operation is
                // pending then and nothing would signal the event, so accept would miss this
                // client.
                SetEvent(event_);
            } else if (error != ERROR_IO_PENDING) {
                CloseHandle(pending_);
                // Marks that nothing is armed, so the next accept tries again and the destructor
                // does not close the handle a second time.
                pending_ = INVALID_HANDLE_VALUE;
                problem = windows_error("cannot wait for clients on " + name_, error);
                return false;
            }
        }
        return true;
    }

    std::unique_ptr<Connection> accept(int timeout_ms) override {
        if (pending_ == INVALID_HANDLE_VALUE) {
            std::string problem;
            if (!arm(problem)) {
                // Takes as long as an ordinary wait for a client, so a caller that loops on accept
                // does not spin while creation keeps failing.
                Sleep(static_cast<DWORD>(timeout_ms));
                return nullptr;
            }
        }
        // After a timeout the instance stays armed, and the next accept goes on waiting for the
        // same one.
        if (WaitForSingleObject(event_, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return nullptr;
        DWORD ignored = 0;
        const bool connected = GetOverlappedResult(pending_, &overlapped_, &ignored, FALSE) ||
                               GetLastError() == ERROR_PIPE_CONNECTED;
        HANDLE pipe = pending_;
        // Given up before the handle changes owner; otherwise the destructor would close a pipe
        // that now belongs to the connection.
        pending_ = INVALID_HANDLE_VALUE;
        // Covers a connect that ended in an error: the instance is dropped, and the next accept
        // makes a fresh one.
        if (!connected) {
            CloseHandle(pipe);
            return nullptr;
        }
        return std::make_unique<PipeConnection>(pipe);
    }
    const std::string& name() const override { return name_; }

private:
    std::string name_;
    PSECURITY_DESCRIPTOR descriptor_;
    HANDLE event_;
    HANDLE pending_ = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped_{};
    bool first_ = true;
};

// The service's state, for the service manager's callbacks.
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status{};
// Global because service_main is called by the system with no pointer of ours to carry them.
int (*g_body)() = nullptr;
int g_body_result = 0;

// A result other than 0 is passed on as a service-specific code: for 3, dwWin32ExitCode is
// ERROR_SERVICE_SPECIFIC_ERROR and dwServiceSpecificExitCode is 3.
void report(DWORD state, DWORD exit_code = NO_ERROR) {
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    // Stop and shutdown are accepted only while running, so once the stop is pending the manager
    // does not send another.
    g_status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    g_status.dwWin32ExitCode = exit_code == NO_ERROR ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    g_status.dwServiceSpecificExitCode = exit_code;
    // While a stop is pending, tells the manager to allow about 5 seconds before it expects news.
    g_status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 5000;
    SetServiceStatus(g_status_handle, &g_status);
}

// Only sets the flag and returns, without waiting for the body, which ends by itself when its
// waits see the flag. Other controls change nothing and are answered with NO_ERROR, as an
// interrogation requires.
DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        toolkit::g_stop_requested = 1;
        report(SERVICE_STOP_PENDING);
    }
    return NO_ERROR;
}

void WINAPI service_main(DWORD, char**) {
    g_status_handle = RegisterServiceCtrlHandlerExA(kServiceName, on_control, nullptr);
    if (g_status_handle == nullptr) return;
    report(SERVICE_RUNNING);
    // Stored before SERVICE_STOPPED is reported: that report lets the dispatcher in run_service
    // return, and the result is read right after it.
    g_body_result = g_body();
    report(SERVICE_STOPPED, static_cast<DWORD>(g_body_result));
}

}  // namespace

std::unique_ptr<Listener> listen_clients(const std::string& address, std::string& problem) {
    // "vornak" becomes \\.\pipe\vornak; a name that starts with two backslashes is taken as a full
    // path and kept.
    const std::string name = address.rfind("\\\\", 0) == 0 ? address : "\\\\.\\pipe\\" + address;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(security_descriptor_text().c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        problem = windows_error("cannot build the pipe's security descriptor");
        return nullptr;
    }
    // From here on the listener owns the descriptor, so the failing return below frees it as well.
    auto listener = std::make_unique<PipeListener>(name, descriptor);
    // Armed here and not at the first accept, so that a name already taken is reported to the
    // caller at the start.
    if (!listener->arm(problem)) return nullptr;
    return listener;
}

std::unique_ptr<Listener> listen_unix(const std::string&, std::string& problem) {
    problem = "EGD is served on Linux only";
    return nullptr;
}

std::unique_ptr<Listener> listen_tcp(const std::string&, bool, const std::string& option, const std::string&,
                                     std::string& problem) {
    problem = option + " is served on Linux only";
    return nullptr;
}

bool prepare_socket_path(const std::string&, std::string&) { return true; }

const char* default_address() { return "\\\\.\\pipe\\vornak"; }

bool is_windows() { return true; }

// An empty value removes the variable here, whereas setenv on POSIX would keep it, empty.
void set_environment(const char* name, const char* value) { _putenv_s(name, value); }

long long process_id() { return static_cast<long long>(GetCurrentProcessId()); }

void share_one_memory_pool() {}  // one process heap already
void release_free_memory() {}  // the process heap gives back what it can by itself

bool install_service(const std::string& arguments, std::string& problem) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // A path that does not fit is cut and the length returned is the buffer's size, so that case
    // is refused; the service would be registered with a wrong program.
    if (length == 0 || length >= sizeof path) {
        problem = windows_error("cannot tell this program's path");
        return false;
    }
    // Appended piece by piece: GCC 12 at -O3 sees an overlapping copy in the
    // inlined chain of operator+ on temporaries (-Wrestrict).
    std::string command = "\"";
    command.append(path, length);
    // The quotes keep a path with spaces, such as one under Program Files, together as one word.
    command += "\" --service";
    if (!arguments.empty()) {
        command += ' ';
        // Added as they are: arguments that contain spaces must arrive here already quoted.
        command += arguments;
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (manager == nullptr) {
        problem = windows_error("cannot open the service manager (run as an administrator)");
        return false;
    }
    // Starts with the system; with no account named, it runs as LocalSystem.
    SC_HANDLE service = CreateServiceA(manager, kServiceName, "Vornak random-number generators", SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) {
        // The error is read before CloseServiceHandle, which could replace it.
        problem = GetLastError() == ERROR_SERVICE_EXISTS ? std::string("the service vornakd is installed already")
                                                         : windows_error("cannot create the service");
        CloseServiceHandle(manager);
        return false;
    }
    char text[] = "Serves the bytes of Vornak devices to every program of this computer (\\\\.\\pipe\\vornak).";
    SERVICE_DESCRIPTIONA description{text};
    // The result is not looked at: without its description the service is installed all the same.
    ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return true;
}

bool remove_service(std::string& problem) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        problem = windows_error("cannot open the service manager (run as an administrator)");
        return false;
    }
    SC_HANDLE service = OpenServiceA(manager, kServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        problem = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? std::string("the service vornakd is not installed")
                                                                 : windows_error("cannot open the service");
        CloseServiceHandle(manager);
        return false;
    }
    SERVICE_STATUS status{};
    // Fails when the service is not running, which does not matter: the removal goes on either
    // way.
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    // Only marks the service for deletion; the entry disappears once it has stopped and the last
    // handle to it is closed.
    const bool deleted = DeleteService(service) != 0;
    if (!deleted) problem = windows_error("cannot remove the service");
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return deleted;
}

int run_service(int (*body)(), std::string& problem) {
    // Must be set before the dispatcher starts, because service_main runs while that call is still
    // under way.
    g_body = body;
    // The service table takes a writable char pointer, so the constant name is copied; sizeof
    // counts the terminating zero.
    char name[sizeof kServiceName];
    std::snprintf(name, sizeof name, "%s", kServiceName);
    SERVICE_TABLE_ENTRYA table[] = {{name, service_main}, {nullptr, nullptr}};
    // Does not return until the service has stopped, so g_body_result is final below. It fails
    // when the program was started from a console.
    if (!StartServiceCtrlDispatcherA(table)) {
        problem = windows_error("--service is for the service manager; run vornakd without it in a console");
        return 1;
    }
    return g_body_result;
}

}  // namespace vornakd::os
