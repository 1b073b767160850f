#pragma once
// Tells ThreadSanitizer about a hand-off between threads that GLib makes: a work
// item passed to GIO's worker pool, an outcome or a source passed back to a main
// context. GLib's locks are futexes of its own, which the sanitizer does not see,
// so without this it takes the hand-off for a race. Nothing in other builds.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace cv {

// On the handing thread, after its last write to what `token` names.
inline void handoff_release([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(token));
#endif
}

// On the receiving thread, before its first read of it.
inline void handoff_acquire([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(token));
#endif
}

}  // namespace cv
