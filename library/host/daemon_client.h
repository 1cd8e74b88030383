// The library as a client of vornakd. vnak_connect asks connect() first:
// with VORNAK_DAEMON naming a daemon (or with neither VORNAK_DAEMON nor
// VORNAK_PORTS set, and a daemon answering at the default address) the
// library attaches to it and chooses it as the exports' byte source
// (byte_source.h): every draw, the bytes-available count and the status
// interface go to the daemon instead of the local pool; with
// VORNAK_DAEMON=off, with VORNAK_PORTS set and VORNAK_DAEMON unset, or with
// no daemon at the default address, the library opens the ports itself.
#ifndef VORNAK_DAEMON_CLIENT_H
#define VORNAK_DAEMON_CLIENT_H

namespace daemon_client {

// Decides for one vnak_connect (the caller has disconnected everything and
// read the settings; `ports_listed`: VORNAK_PORTS names ports). True: the
// connect is the daemon's and `devices` its result (0 when the named daemon
// could not be reached or refused); the daemon is the byte source until the
// next connect or disconnect, also after it went away (draws then fail or
// fall back). False: open the ports.
bool connect(int& devices, bool ports_listed);
// Ends the connection; the local link is the byte source again.
void disconnect();
// The child of a fork (fork_guard.h): the inherited connection is closed
// (the descriptor only: the parent's connection goes on) and, in client
// mode, the child's first request attaches to the daemon on a connection of
// its own. No exchange, no log line here.
void forget_after_fork();

}  // namespace daemon_client

#endif
