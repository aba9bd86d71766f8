// OpenSSL's allocations counted with operator new's (AllocationCount.h), so that a test can
// tell what a TLS connection holds in the library - its state and its record buffers - beside
// the socket's and the connection's own blocks.
//
// A program that wants it lists OpenSslAllocationCount.cpp among its own sources, ahead of the
// libraries, together with AllocationCount.cpp: OpenSSL takes another allocator only before
// its first allocation, and the platform layer sets the library up when the program is loaded.
#pragma once

namespace testtools {

// Whether OpenSSL took the counting allocator: false when it had allocated before it could be
// set, and then its blocks are not counted.
bool openSslAllocationsCounted();

}  // namespace testtools
