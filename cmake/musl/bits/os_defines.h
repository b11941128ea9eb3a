// libstdc++'s operating-system definitions for the musl builds, in place of
// Debian's bits/os_defines.h, which was configured for glibc and tests glibc's
// version with __GLIBC_PREREQ. The toolchain files put this folder ahead of
// libstdc++'s own, so every libstdc++ header reads this one.
#ifndef _GLIBCXX_OS_DEFINES
#define _GLIBCXX_OS_DEFINES 1

#include <features.h>

// A build that reaches glibc's headers is a misconfigured musl build.
#ifdef __GLIBC__
#error "glibc's headers were found in a build against musl"
#endif

// musl's math.h declares no obsolete isinf(double) or isnan(double).
#define _GLIBCXX_NO_OBSOLETE_ISINF_ISNAN_DYNAMIC 1

// musl's thread functions are all in libc itself: pthread_self is always the
// real thread's, and no weak references are needed to find out whether
// threads are linked in.
#define _GLIBCXX_NATIVE_THREAD_ID pthread_self()
#define _GLIBCXX_GTHREAD_USE_WEAK 0

#endif
