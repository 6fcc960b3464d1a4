// Test seam of the thread code; not for use outside kernel/core and tests.
#ifndef KOLVA_KERNEL_CORE_THREAD_INTERNAL_H
#define KOLVA_KERNEL_CORE_THREAD_INTERNAL_H

namespace KolvaCpp {
namespace internal {

// The sleep between two polls of Thread::join (argument: milliseconds).
using JoinSleep = void (*)(int milliseconds);

// Replaces the sleep that Thread::join calls between polls and returns the
// previous one; null restores the real sleep. Lets a test count polls
// instead of waiting for them. Process-wide; set it only while no join runs.
JoinSleep setJoinSleep(JoinSleep sleep);

}  // namespace internal
}  // namespace KolvaCpp

#endif  // KOLVA_KERNEL_CORE_THREAD_INTERNAL_H
