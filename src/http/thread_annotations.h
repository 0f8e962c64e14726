// Clang's thread-safety annotations, which let the compiler check that a
// field shared between threads is touched only under its lock. Other
// compilers see nothing. The clang builds turn -Wthread-safety into an
// error.
#pragma once

#if defined(__clang__)
#define ZELTO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZELTO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZELTO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZELTO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZELTO_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) ZELTO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZELTO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZELTO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZELTO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
