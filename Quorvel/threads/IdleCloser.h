// Keep-open mode's idle closer: the library's timer (StartLibraryTimer: a
// thread of the library's own on POSIX, a thread-pool timer on Windows)
// that closes each kept connection once it has been idle for longer than
// the setting, and the connection of a thread that has ended, so that no
// file stays open long after its last call.  Started when a call first
// keeps a connection, it stays while keep-open is on, and ends by itself
// once the mode is off and nothing is kept.
#pragma once

namespace quorvel {

// Under the call lock: the closer is running, started if need be; false
// when it cannot be started, in a fork child, or during the unload (the
// caller then keeps nothing).
bool EnsureIdleCloser() noexcept;
// Under the call lock: makes a running closer look again (the setting
// changed, a thread's record was reaped).
void NudgeIdleCloser() noexcept;
// Under the call lock, at unload: stops the closer and waits for it,
// letting the lock go meanwhile.
void StopIdleCloser() noexcept;
// Under the call lock: the load sequence; the closer may run again.
void AllowIdleCloser() noexcept;
// In a fork child, whose parent's closer is not there: the child keeps no
// connection (it starts no thread of the library's), each of its calls
// opening and closing the file.
void ForgetIdleCloser() noexcept;
// Under the call lock: the closer is closing connections (inside SQLite,
// without the lock).  A fork waits for it, so that no child starts with
// SQLite's mutexes held by a thread it does not have.
bool IdleCloserIsClosing() noexcept;
// Under the call lock, before a fork (after the wait above): closes every
// kept connection, so that none crosses into the child.  A child that
// inherited an open connection would share its parent's locks on the file
// (SQLite keeps one record of them for every connection of the process on
// it) and take none of its own, and the parent's last close could then
// checkpoint and remove a WAL the child is writing.  The parent's next
// calls open afresh.
void CloseKeptConnectionsBeforeFork() noexcept;

}  // namespace quorvel
