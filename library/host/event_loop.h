// The event loop: one thread that serves every device of a connection.
#ifndef VORNAK_DEVICE_EVENT_LOOP_H
#define VORNAK_DEVICE_EVENT_LOOP_H

// Starts the loop thread, which enumerates and connects every present listed
// device side by side; returns the number connected once all of them have
// come through or failed (the loop goes on serving, recovering and watching).
// 0 devices and nothing to watch: the loop is stopped again.
int link_connect();
// Stops the loop (within a wake-up) and closes every port.
void link_disconnect();
// The child of a fork (fork_guard.h): the parent's loop thread does not
// exist here. Every port, the wait set and the watcher are let go of without
// touching the parent's, every machine and the key list are wiped, and the
// status says no device is connected.
void link_forget_after_fork();

#endif
