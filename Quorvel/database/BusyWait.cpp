// How a data call waits on a busy or locked database: the pauses between
// its attempts, SQLite's busy handler while another call of this process
// holds the file, and the wait limit over both.  The time waited is
// measured by the steady clock, never counted from the pauses asked for: a
// system whose timer moves in coarse steps (Windows' tick of 10-16 ms)
// stretches every short pause, and a count of them would let a wait run far
// past its limit.
#include "database/DatabaseCall.h"
#include "database/SQLiteDB.h"
#include "platform/Platform.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace quorvel {

namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kBusyPause(kBusyPauseMilliseconds);

std::string WaitedText(Clock::duration waited)
{
    return std::to_string(std::chrono::duration_cast<milliseconds>(waited).count());
}
}  // namespace

void CDatabaseCall::NoteAttempt()
{
    handlerWaited = Clock::duration::zero();
    if (const FileInUse* file = parts.fileCount.File()) {
        endsBeforeAttempt = EndsOn(file);
    }
}

int CDatabaseCall::OnBusy(void* context, int attempts) noexcept
{
    // Between calls no call uses the connection: nothing to wait for.
    CDatabaseCall* const call = *static_cast<CDatabaseCall* const*>(context);
    return call != nullptr && call->WaitForACallOfThisProcess(attempts) ? 1 : 0;  // GCOVR_EXCL_BR_LINE: SQLite asks the handler inside a call's steps only
}

bool CDatabaseCall::WaitForACallOfThisProcess(int attempts) noexcept
{
    // Two calls of this process on one file meet inside their steps: one
    // commits and waits for the other's momentary shared lock to go, the
    // other waits for the first's write lock.  Neither call ends, so
    // neither pause would end before its 500 ms: SQLite's own retry of the
    // lock, a millisecond at a time, lets them pass each other.  Against
    // another process the handler gives up at once and the pauses of the
    // call wait as they always have.
    //
    // The time since SQLite last asked (within one step: ATTEMPTS counts
    // the asks since the step began) is what the call waited: the moment's
    // pause and SQLite's own try of the lock after it, however long the
    // system made them.
    const Clock::time_point now = Clock::now();
    if (attempts > 0) {
        const Clock::duration sinceLastAsked = now - handlerAskedAt;
        handlerWaited += sinceLastAsked;
        waited += sinceLastAsked;
    }
    handlerAskedAt = now;
    const FileInUse* const file = parts.fileCount.File();
    if (file == nullptr || CallsOn(file) < 2 || InterruptionCount() != interruptionsAtStart ||
        handlerWaited >= kBusyPause || (busyLimit > 0 && waited >= milliseconds(busyLimit))) {
        return false;
    }
    // The native pause itself: a moment inside a step is not one of the
    // call's pauses between attempts, which a test's platform may stand in for.
    try {
        NativePlatform().Pause(milliseconds(1), [this] { return InterruptionCount() != interruptionsAtStart; });
    } catch (...) {  // GCOVR_EXCL_START: the pause's condition fits std::function's own space: nothing to allocate
        return false;
    }  // GCOVR_EXCL_STOP
    return true;
}

bool CDatabaseCall::AnotherCallOnTheFileEnded() const
{
    return parts.fileCount.File() != nullptr && EndsOn(parts.fileCount.File()) != endsBeforeAttempt;
}

bool CDatabaseCall::WaitBeforeRetry()
{
    if (StopIfInterrupted()) {
        return false;
    }
    milliseconds pause = kBusyPause;
    if (busyLimit > 0) {
        const milliseconds limit(busyLimit);
        if (waited >= limit) {
            NoteFailure(("database is busy: waited " + WaitedText(waited) + " ms").c_str());
            return false;
        }
        // The last pause ends at the limit.
        pause = std::min(pause, std::chrono::ceil<milliseconds>(limit - waited));
    }
    // The interruption count and the ends of the calls on the file move
    // under the call lock, where the pause asks them: one that lands after
    // the check above, before the pause begins, still ends the pause at
    // once.  Another call of this process that held the file and ends lets
    // this one try again then; against another process the pause runs out.
    const Clock::time_point started = Clock::now();
    {
        const PausingOnFile pausing(parts.fileCount.File());
        PauseBeforeRetry(static_cast<int>(pause.count()), [this] {
            return InterruptionCount() != interruptionsAtStart || AnotherCallOnTheFileEnded();
        });
    }
    const Clock::duration paused = Clock::now() - started;
    // Ended early, only the time waited counts.  A pause that ran its
    // course lasted its length at least (a test's platform stands in for
    // that time without waiting it), and one the system let run on counts
    // all it took.
    waited += AnotherCallOnTheFileEnded() ? paused : std::max<Clock::duration>(pause, paused);
    return !StopIfInterrupted();
}

}  // namespace quorvel
