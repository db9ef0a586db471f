#ifndef VELKARA_LIBRARY_COMMON_THREAD_END_H_
#define VELKARA_LIBRARY_COMMON_THREAD_END_H_

// A clean-up of a thread's own state that runs when the thread ends, armed by the thread at any
// point of its life, its own clean-ups included. A C++ thread-local with a destructor does not
// serve: touched first in a pthread key destructor, its destructor is registered after the
// thread's thread-local destructors have run, and never runs. The clean-up runs in a pthread key
// destructor instead: glibc runs those after the thread-local destructors, in rounds, and runs
// another round while a destructor sets a value again, as arming does. It runs when the thread was
// armed before the last round (PTHREAD_DESTRUCTOR_ITERATIONS, reached only when key destructors
// set values in each round before it), or in that round before this key's turn: after it, glibc
// calls no destructor. It does not run for a thread that ends the process (`exit`).
//
// A ThreadEnd is made as its library loads (a namespace-scope reference bound to it), not on the
// first `Arm`: a child forked while another thread was making it would wait for ever for that
// making to end.
//
// Example:
//   void FreeMine();  // Frees what the thread keeps, and keeps nothing more.
//   const ThreadEnd& Ending() {
//     static const ThreadEnd* const ending = new ThreadEnd(&FreeMine);
//     return *ending;
//   }
//   [[maybe_unused]] const ThreadEnd& made_at_load = Ending();
//   ...
//   if (Ending().Arm()) { ...keep the object for the thread... }
//
// Thread-safety: `Arm` may be called from any thread and acts on the calling thread.

#include <pthread.h>

namespace velkara::library {

class ThreadEnd {
 public:
  // A ThreadEnd is never destroyed (its key serves threads that end at any time, also while the
  // process exits): make it in storage that is never freed.
  explicit ThreadEnd(void (*cleanup)());
  ThreadEnd(const ThreadEnd&) = delete;
  ThreadEnd& operator=(const ThreadEnd&) = delete;

  // Makes `cleanup` run once on the calling thread when it ends; true when it will. False (no key
  // was free, or memory is exhausted) means the thread must keep nothing.
  bool Arm() const;

 private:
  static void Run(void* self);

  void (*const cleanup_)();
  pthread_key_t key_{};
  bool made_ = false;
};

// A value of the calling thread's, made on first use and freed when the thread ends (by a
// `ThreadEnd`). Unlike a C++ thread-local with a destructor, it may be used from the thread's own
// clean-ups, after its thread-locals are destroyed: the value is then made again and freed in a
// later round. Where the thread can no longer be armed, the value outlives it.
//
// Example:
//   std::string& text = PerThread<std::string>::Get();
//
// Thread-safety: `Get` acts on the calling thread's value.
template <typename T>
class PerThread {
 public:
  static T& Get() {
    T*& slot = Slot();
    if (slot == nullptr) {
      slot = new T();
      (void)Ending().Arm();
    }
    return *slot;
  }

 private:
  // Trivially destructible, so it stays usable while the thread ends.
  static T*& Slot() {
    thread_local T* slot = nullptr;
    return slot;
  }
  static void Free() {
    T* value = Slot();
    Slot() = nullptr;
    delete value;
  }
  static const ThreadEnd& Ending() {
    // Names the member below, so that every use of `PerThread<T>` makes the key at load.
    (void)key_made_at_load_;
    static const ThreadEnd& ending = *new ThreadEnd(&Free);
    return ending;
  }

  // Made as the library loads, before a host thread can fork: a child forked while another thread
  // made the key on its first use would wait for ever for that making to end. A value used before
  // then (by another library's static initialization) makes the key there instead.
  static inline const bool key_made_at_load_ = (Ending(), true);
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_COMMON_THREAD_END_H_
