// The module's locks (module_lock.h).
#include "module_lock.h"

#include <new>

namespace pkcs11 {

CK_RV ModuleLock::create(const CK_C_INITIALIZE_ARGS* args) {
    mutex_ = nullptr;
    callbacks_ = CK_C_INITIALIZE_ARGS{};
    if (args == nullptr || args->CreateMutex == nullptr || (args->flags & CKF_OS_LOCKING_OK) != 0) return CKR_OK;
    callbacks_ = *args;
    void* mutex = nullptr;
    const CK_RV created = callbacks_.CreateMutex(&mutex);
    if (created != CKR_OK) return created;
    mutex_ = mutex;
    return CKR_OK;
}

void ModuleLock::destroy() {
    if (mutex_ != nullptr) callbacks_.DestroyMutex(mutex_);
    mutex_ = nullptr;
}

void ModuleLock::renew_after_fork() {
    // The parent's copy may be held by a thread that does not exist here; a
    // pthread mutex needs no destruction, so a new one takes its place.
    new (&own_) std::mutex;
}

void ModuleLock::lock() {
    if (mutex_ != nullptr) {
        callbacks_.LockMutex(mutex_);
    } else {
        own_.lock();
    }
}

void ModuleLock::unlock() {
    if (mutex_ != nullptr) {
        callbacks_.UnlockMutex(mutex_);
    } else {
        own_.unlock();
    }
}

}  // namespace pkcs11
