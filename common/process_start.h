// What a host hands down to a program here through exec, put in order in
// one place: the standard streams and the disposition of SIGCHLD. Every
// program calls startProcess() first thing, before it opens any file.
#pragma once

#include <initializer_list>

namespace ostrel {

// Each of the standard streams (0, 1, 2) that is closed becomes /dev/null,
// open for reading and writing, so that no file opened later (a pipe, the
// TPM, a display server's socket) takes its number and is then read as the
// request or written over as the answer; and SIGCHLD goes back to its
// default action, since where it is ignored the kernel reaps children at
// once and their statuses cannot be read. False when /dev/null cannot be
// opened: the program then ends with status 1.
bool startProcess() noexcept;

// A copy of `fd` numbered above the standard streams, closed on exec; -1
// when there is none (`fd` is closed) or it cannot be made. It never takes
// a standard stream's number, so a program may keep a stream that its host
// gave apart before startProcess() fills the closed ones.
int keepApart(int fd) noexcept;

// Points each of `fds` at /dev/null, open for reading and writing; false
// when that cannot be done.
bool pointAtNull(std::initializer_list<int> fds) noexcept;

}  // namespace ostrel
