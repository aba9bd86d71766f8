/*
 * Whether the thread is a pool worker is checked once, so the destructor undoes exactly what the
 * constructor did.
 */
#include "Platform/Dispatch/BlockingCall.h"

#include "Platform/Dispatch/detail/Pool.h"

namespace platform {

BlockingCall::BlockingCall() : active_(detail::onPoolWorker()) {
    if (active_) detail::Pool::shared().willBlock();
}

BlockingCall::~BlockingCall() {
    if (active_) detail::Pool::shared().didUnblock();
}

}  // namespace platform
