// Clang's thread-safety attributes, so that the compiler checks which lock guards what and in
// which order locks are taken (`-Wthread-safety`; the order needs `-Wthread-safety-beta` in the
// clang this project builds with). Other compilers see nothing.
//
// CAPABILITY marks a lock type, SCOPED_CAPABILITY a type that holds a lock for its lifetime.
// GUARDED_BY names the lock a member may only be touched under; REQUIRES(_SHARED) the lock a
// function's caller must hold; EXCLUDES one it must not hold; ACQUIRE, RELEASE and their
// _SHARED forms what a function takes or gives back. ACQUIRED_BEFORE and ACQUIRED_AFTER state
// the order between two locks.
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
#define ACQUIRED_BEFORE(...) QOR_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QOR_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QOR_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QOR_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QOR_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QOR_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QOR_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QOR_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QOR_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QOR_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QOR_THREAD_ATTRIBUTE(no_thread_safety_analysis)
