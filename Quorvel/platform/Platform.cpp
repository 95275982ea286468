#include "platform/Platform.h"

#include <atomic>

namespace quorvel {

namespace {
// Read by every call, from any thread; replaced by tests between calls.
std::atomic<IPlatform*> replacedPlatform{nullptr};
}

IPlatform& CurrentPlatform()
{
    IPlatform* replaced = replacedPlatform.load();
    return replaced != nullptr ? *replaced : NativePlatform();
}

IPlatform* ReplacePlatform(IPlatform* replacement)
{
    return replacedPlatform.exchange(replacement);
}

}  // namespace quorvel
