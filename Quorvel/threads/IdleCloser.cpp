// The idle closer of keep-open mode.
#include "threads/IdleCloser.h"

#include "database/KeptConnection.h"
#include "platform/Platform.h"
#include "threads/ThreadRecords.h"

#include <algorithm>
#include <chrono>

namespace quorvel {

namespace {

// All under the call lock.
bool closerStopping = false;
bool closerClosing = false;

using Clock = std::chrono::steady_clock;

// The longest the closer waits without looking, while a connection is
// kept: a thread's end wakes it (on POSIX; without the lock), and a wake
// that comes just before it waits is made up here, so that the connection
// of a thread that ended is closed within about a second.
constexpr std::chrono::milliseconds kLongestLookAway(1000);

// One look of the closer (the library's timer), under the call lock:
// closes what is due and gives when to look again; nothing once keep-open
// is off and nothing is kept (started again when it is on).  The unload
// stops the timer itself.
std::optional<std::chrono::milliseconds> LookForIdleConnections() noexcept
{
    ReapEndedThreads();
    const std::chrono::milliseconds idle(KeepOpenMilliseconds());
    const Clock::time_point now = Clock::now();
    KeptConnections due;
    // With keep-open switched off every kept connection is due.
    TakeKeptConnectionsUsedBefore(idle.count() > 0 ? now - idle : Clock::time_point::max(), due);
    if (!due.Empty()) {
        // Closing is file work: never under the lock.
        closerClosing = true;
        UnlockCalls();
        CloseKeptConnections(due);
        LockCalls();
        closerClosing = false;
        WakePauses();  // a fork that waits for the close
        return std::chrono::milliseconds(0);
    }
    const std::optional<Clock::time_point> oldest = OldestKeptConnectionUse();
    if (!oldest && idle.count() <= 0) {
        return std::nullopt;
    }
    // Nothing kept now, but keep-open on: the calls in flight hold their
    // connections and hand them back later, each due an idle time after
    // that, so one idle time from now is early enough to look again (the
    // timer is not ended and started again around every call).
    if (!oldest) {
        return idle;
    }
    return std::min(std::chrono::ceil<std::chrono::milliseconds>(*oldest + idle - now) + std::chrono::milliseconds(1),
                    kLongestLookAway);
}

}  // namespace

bool EnsureIdleCloser() noexcept
{
    if (closerStopping) {
        // A fork child, which keeps nothing; or a call that ends while the
        // unload stops the closer.
        return false;
    }
    return StartLibraryTimer(LookForIdleConnections, EndedThreadsToReap);
}

void NudgeIdleCloser() noexcept
{
    WakeLibraryTimer();
}

void StopIdleCloser() noexcept
{
    closerStopping = true;
    StopLibraryTimer();
}

void AllowIdleCloser() noexcept
{
    closerStopping = false;
}

void ForgetIdleCloser() noexcept
{
    closerClosing = false;
    closerStopping = true;
    ForgetLibraryTimer();
}

bool IdleCloserIsClosing() noexcept
{
    return closerClosing;
}

void CloseKeptConnectionsBeforeFork() noexcept
{
    KeptConnections every;
    TakeKeptConnectionsUsedBefore(Clock::time_point::max(), every);
    every.Clear();
}

}  // namespace quorvel
