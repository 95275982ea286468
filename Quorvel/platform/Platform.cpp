#include "platform/Platform.h"

namespace quorvel {

namespace {
IPlatform* replacedPlatform = nullptr;
}

IPlatform& CurrentPlatform()
{
    return replacedPlatform != nullptr ? *replacedPlatform : NativePlatform();
}

IPlatform* ReplacePlatform(IPlatform* replacement)
{
    IPlatform* previous = replacedPlatform;
    replacedPlatform = replacement;
    return previous;
}

}  // namespace quorvel
