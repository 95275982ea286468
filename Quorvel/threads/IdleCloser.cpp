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
bool closerRunning = false;
bool closerStopping = false;
bool closerClosing = false;
// Moves on whenever the closer should look again before its deadline.
unsigned long closerNudges = 0;

using Clock = std::chrono::steady_clock;

// The longest the closer waits without looking, while a connection is
// kept: a thread's end wakes it without the lock, and a wake that comes
// just before it waits is made up here, so that the connection of a thread
// that ended is closed within about a second.
constexpr std::chrono::milliseconds kLongestLookAway(1000);

// The closer's thread: closes what is due, then waits for the next
// deadline; ends once keep-open is off and nothing is kept, or at unload.
void CloseIdleConnections() noexcept
{
    LockCalls();
    while (!closerStopping) {
        ReapEndedThreads();
        const std::chrono::milliseconds idle(KeepOpenMilliseconds());
        const Clock::time_point now = Clock::now();
        KeptConnections due;
        // With keep-open switched off every kept connection is due.
        TakeKeptConnectionsUsedBefore(idle.count() > 0 ? now - idle : Clock::time_point::max(), due);
        if (!due.empty()) {
            // Closing is file work: never under the lock.
            closerClosing = true;
            UnlockCalls();
            CloseKeptConnections(due);
            LockCalls();
            closerClosing = false;
            WakePauses();  // a fork that waits for the close
            continue;
        }
        const std::optional<Clock::time_point> oldest = OldestKeptConnectionUse();
        if (!oldest && idle.count() <= 0) {
            break;  // keep-open is off and nothing is kept: started again when it is on
        }
        // Nothing kept now, but keep-open on: the calls in flight hold their
        // connections and hand them back later, each due an idle time after
        // that, so one idle time from now is early enough to look again
        // (the thread is not ended and started again around every call).
        const auto wait = oldest ? std::min(std::chrono::ceil<std::chrono::milliseconds>(*oldest + idle - now) +
                                                std::chrono::milliseconds(1),
                                            kLongestLookAway)
                                 : idle;
        const unsigned long nudgesBefore = closerNudges;
        UnlockCalls();
        NativePlatform().Pause(wait, [nudgesBefore] {
            return closerStopping || closerNudges != nudgesBefore || EndedThreadsToReap();
        });
        LockCalls();
    }
    closerRunning = false;
    UnlockCalls();
}

}  // namespace

bool EnsureIdleCloser() noexcept
{
    if (closerStopping) {  // GCOVR_EXCL_BR_LINE: see below
        return false;  // GCOVR_EXCL_LINE: a call that ends while the unload stops the closer is a race no test can aim at
    }
    if (!closerRunning) {
        closerRunning = StartLibraryThread(CloseIdleConnections);
    }
    return closerRunning;
}

void NudgeIdleCloser() noexcept
{
    ++closerNudges;
    WakePauses();
}

void StopIdleCloser() noexcept
{
    closerStopping = true;
    NudgeIdleCloser();
    UnlockCalls();
    JoinLibraryThread();
    LockCalls();
}

void AllowIdleCloser() noexcept
{
    closerStopping = false;
}

void ForgetIdleCloser() noexcept
{
    closerRunning = false;
    closerClosing = false;
    closerStopping = true;
    ForgetLibraryThread();
}

bool IdleCloserIsClosing() noexcept
{
    return closerClosing;
}

void CloseKeptConnectionsBeforeFork() noexcept
{
    KeptConnections every;
    TakeKeptConnectionsUsedBefore(Clock::time_point::max(), every);
    every.clear();
}

}  // namespace quorvel
