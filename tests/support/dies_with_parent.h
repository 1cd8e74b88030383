// For a child that a test or benchmark forks to run a program (vornakd): it
// is killed when the process that started it ends, however that ends (a
// crash, a time limit). Else it would outlive its test and go on opening the
// port names of the test's devices, which lead to ptys whose numbers the
// system hands to the next ptys made anywhere: devices of other tests.
#ifndef VORNAK_TEST_DIES_WITH_PARENT_H
#define VORNAK_TEST_DIES_WITH_PARENT_H

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

// Called in the child, between fork() and exec, with the parent's pid (taken
// before the fork); ends the child at once when the parent is gone already.
inline void die_with_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
}

#endif
