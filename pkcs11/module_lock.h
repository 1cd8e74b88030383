// A lock of the module's state: the application's mutex callbacks when
// C_Initialize gave them without CKF_OS_LOCKING_OK, else a mutex of the
// module's own.
#ifndef VORNAK_PKCS11_MODULE_LOCK_H
#define VORNAK_PKCS11_MODULE_LOCK_H

#include <mutex>

#include "pkcs11.h"

namespace pkcs11 {

class ModuleLock {
public:
    // `args` as C_Initialize took them (checked), or null.
    CK_RV create(const CK_C_INITIALIZE_ARGS* args);
    void destroy();
    // In a child after fork(): the module's own mutex anew, whatever state a
    // thread of the parent left it in.
    void renew_after_fork();
    void lock();
    void unlock();

private:
    std::mutex own_;
    CK_C_INITIALIZE_ARGS callbacks_{};
    void* mutex_ = nullptr;  // the application's, when its callbacks are used
};

class Held {
public:
    explicit Held(ModuleLock& lock) : lock_(lock) { lock_.lock(); }
    ~Held() { lock_.unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    ModuleLock& lock_;
};

}  // namespace pkcs11

#endif
