// The library as a client of vornakd. vnak_connect asks connect() first:
// with VORNAK_DAEMON naming a daemon (or with neither VORNAK_DAEMON nor
// VORNAK_PORTS set, and a daemon answering at the default address) the
// library attaches to it, and every draw, the bytes-available count and the
// status interface go to the daemon instead of the local pool; with
// VORNAK_DAEMON=off, with VORNAK_PORTS set and VORNAK_DAEMON unset, or with
// no daemon at the default address, the library opens the ports itself.
#ifndef VORNAK_DAEMON_CLIENT_H
#define VORNAK_DAEMON_CLIENT_H

#include <atomic>

#include "vornak_status.h"

namespace daemon_client {

// True from a connect that chose the daemon until the next connect or
// disconnect, also after the daemon went away (draws then fail or fall back).
extern std::atomic<bool> g_client_mode;
inline bool active() { return g_client_mode.load(std::memory_order_acquire); }

// Decides for one vnak_connect (the caller has disconnected everything and
// read the settings; `ports_listed`: VORNAK_PORTS names ports). True: the
// connect is the daemon's and `devices` its result (0 when the named daemon
// could not be reached or refused); false: open the ports.
bool connect(int& devices, bool ports_listed);
void disconnect();
// The child of a fork (fork_guard.h): the inherited connection is closed
// (the descriptor only: the parent's connection goes on) and, in client
// mode, the child's first request attaches to the daemon on a connection of
// its own. No exchange, no log line here.
void forget_after_fork();

// The exports' work in client mode, with their meaning and results.
int get_bytes(unsigned char* out, int length, int device_only, int* from_device);
int bytes_available();
int device_count();
int device_status(int index, vnak_device_status* out);
int pool_status(vnak_pool_status* out);

}  // namespace daemon_client

#endif
