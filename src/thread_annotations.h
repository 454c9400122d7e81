// Copyright 2026 The Vellamor Authors.
//
// Clang's thread-safety attributes, under names that say what they state:
// which mutex guards a member, which a function needs held or takes. Clang
// checks them with -Wthread-safety (the build turns it on under clang); other
// compilers read them as nothing.

#ifndef VELLAMOR_SRC_THREAD_ANNOTATIONS_H_
#define VELLAMOR_SRC_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define VELLAMOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELLAMOR_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) VELLAMOR_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY VELLAMOR_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the given mutex held.
#define GUARDED_BY(mu) VELLAMOR_THREAD_ANNOTATION(guarded_by(mu))
// A function that takes or lets go of the given mutexes.
#define ACQUIRE(...) VELLAMOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) \
  VELLAMOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELLAMOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) \
  VELLAMOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// A function called only with the given mutexes not held.
#define EXCLUDES(...) VELLAMOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function whose locking the analysis cannot follow; each use says why
// in a comment.
#define NO_THREAD_SAFETY_ANALYSIS \
  VELLAMOR_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // VELLAMOR_SRC_THREAD_ANNOTATIONS_H_
