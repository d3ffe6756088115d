// Clang's thread-safety attributes, so that the compiler checks which lock guards what and that it
// is held wherever that is touched (`-Wthread-safety`). Other compilers see nothing. Every shared
// object here has one lock, so no order between locks is declared.
//
// CAPABILITY marks a lock type, SCOPED_CAPABILITY a type that holds a lock for its lifetime.
// GUARDED_BY names the lock a member may only be touched under; REQUIRES(_SHARED) the lock a
// function's caller must hold; EXCLUDES one it must not hold; ACQUIRE, RELEASE and their
// _SHARED forms what a function takes or gives back.
#pragma once

#if defined(__clang__)
#define QOR_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QOR_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) QOR_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY QOR_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) QOR_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) QOR_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) QOR_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QOR_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QOR_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QOR_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QOR_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QOR_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QOR_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QOR_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QOR_THREAD_ATTRIBUTE(no_thread_safety_analysis)
