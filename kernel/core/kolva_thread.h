// Threading primitives: named worker threads, waitable integer states and
// the scoped lock used everywhere in the kernel and above.
#ifndef KOLVA_KERNEL_CORE_THREAD_H
#define KOLVA_KERNEL_CORE_THREAD_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace KolvaCpp {

// A named worker thread whose body is run() of the derived class.
//
// Life cycle: idle until start(); running until run() returns; then idle
// again, and it may be started anew. The body polls exitRequested to learn
// that its owner wants it to end.
//
// A derived class's destructor must first make its body end (set whatever
// the body waits for, then join()): by the time ~Thread runs, the derived
// part is gone, and ~Thread only sets exitRequested and waits.
//
// Threading: start(), join() and the destructor are called by the owner's
// thread; run() runs on the worker. exitRequested is written by the owner
// and read by the body without a lock.
class Thread {
 public:
  // A thread that is not running yet; start() runs it.
  explicit Thread(const std::string& name);

  // Sets exitRequested and joins (waits without limit for the body to end).
  virtual ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The thread body.
  virtual void run() = 0;

  // Starts a new thread that calls run(). Returns false, starting nothing,
  // when the thread is already running or cannot be created; otherwise
  // clears exitRequested, starts the thread and returns true.
  bool start();

  // Returns once the body has ended (at once when the thread is not
  // running). Polls every 10 ms and never gives up; every 5000 ms of
  // waiting it logs "thread <name> is not exiting. I'm going to wait
  // forevet" (category "THREAD", level "Warning"). The waiting time is
  // counted as 10 ms per poll, whatever the sleeps really took. Always true.
  // Must not be called from the thread's own body.
  bool join();

  // True from a successful start() until the body has ended.
  bool isRunning() const { return record.load(std::memory_order_acquire) != nullptr; }

  // Given by the owner ("QueryThread", "JTreeThread"); used in the join
  // warning.
  std::string name;

  // Set by the owner to ask the body to end; cleared by start().
  std::atomic<bool> exitRequested{false};

 private:
  struct Record;
  static void* trampoline(void* record);
  static void entry(Record* record);

  // Non-null exactly while a started thread has not finished its body;
  // cleared by the worker, polled by join().
  std::atomic<Record*> record{nullptr};
};

// An integer state on which threads wait until it has any of the bits they
// name; set() wakes every waiter.
//
// Guarantee: every thread waiting when set() is called is woken and tests
// the value that set() stored, one at a time under `mutex`; set() returns
// only after all of them have done so (each has either returned or gone back
// to waiting). No wake-up is lost, and a waiter whose bits are not in the new
// state waits again. Calls to set() from several threads take turns.
//
// Threading: wait() and set() may be called from any thread. Read `state`
// only while holding `mutex` (ScopedLock lock(ws.mutex)). All waiters must
// have left before the object is destroyed.
class WaitableState {
 public:
  explicit WaitableState(int32_t initial) : state(initial) {}

  WaitableState(const WaitableState&) = delete;
  WaitableState& operator=(const WaitableState&) = delete;

  // Blocks, without a time limit, until (state & mask) is non-zero and
  // returns the state at that moment. The label names the caller for
  // debugging and is not used.
  int32_t wait(int32_t mask, const char* label = nullptr);

  // Stores the value and wakes every present waiter; returns after each of
  // them has tested the new value. Never blocks when nobody waits (beyond
  // taking the mutex and another set() in progress).
  void set(int32_t value);

  // The number of threads waiting for the next set(), read under the mutex.
  int32_t getWaiters();

  int32_t state;     // guarded by mutex
  std::mutex mutex;  // guards state and the fields below

 private:
  int32_t waiters = 0;                 // threads waiting for the next set()
  int32_t pending = 0;                 // woken by the current set(), not yet re-tested
  uint64_t generation = 0;             // number of set() calls that woke someone
  bool setting = false;                // a set() waits for its waiters
  std::condition_variable wakeup;      // waiters wait here for a new generation
  std::condition_variable done;        // set() waits here until pending is 0
  std::condition_variable setterTurn;  // a set() waits here while another one is in progress
};

// Holds a mutex for the life of the object (the enclosing block).
class ScopedLock {
 public:
  explicit ScopedLock(std::mutex& m) : mutex(&m) { mutex->lock(); }
  ~ScopedLock() { mutex->unlock(); }

  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  std::mutex* mutex;
};

}  // namespace KolvaCpp

#endif  // KOLVA_KERNEL_CORE_THREAD_H
