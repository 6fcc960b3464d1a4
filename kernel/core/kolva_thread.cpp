#include "kernel/core/kolva_thread.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_thread_internal.h"

namespace KolvaCpp {

namespace {

constexpr int kJoinPollMs = 10;
constexpr int kJoinWarningMs = 5000;

void realSleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

std::atomic<internal::JoinSleep> joinSleep{&realSleep};

}  // namespace

internal::JoinSleep internal::setJoinSleep(JoinSleep sleep) {
  return joinSleep.exchange(sleep ? sleep : &realSleep);
}

// What a running thread needs: its Thread and its handle. The starter holds
// `gate` until the handle is stored, so the entry never sees it unset.
struct Thread::Record {
  Thread* thread = nullptr;
  pthread_t handle{};
  std::mutex gate;
};

Thread::Thread(const std::string& name_) : name(name_) {}

Thread::~Thread() {
  exitRequested.store(true);
  join();
}

bool Thread::start() {
  if (record.load(std::memory_order_acquire)) return false;
  exitRequested.store(false);

  Record* rec = new Record;
  rec->thread = this;
  bool created;
  {
    ScopedLock hold(rec->gate);
    record.store(rec, std::memory_order_release);
    created = pthread_create(&rec->handle, nullptr, &Thread::trampoline, rec) == 0;
    if (!created) record.store(nullptr, std::memory_order_release);
  }
  if (!created) delete rec;
  return created;
}

void* Thread::trampoline(void* arg) {
  entry(static_cast<Record*>(arg));
  return nullptr;
}

void Thread::entry(Record* rec) {
  { ScopedLock wait(rec->gate); }  // the handle is in place
  Thread* self = rec->thread;
  self->run();
  pthread_detach(rec->handle);
  // From this store on the owner may destroy or restart the Thread: touch
  // nothing of it afterwards.
  self->record.store(nullptr, std::memory_order_release);
  delete rec;
}

bool Thread::join() {
  int waited = 0;
  while (record.load(std::memory_order_acquire)) {
    if (waited >= kJoinWarningMs) {
      KOLVA_LOG("THREAD", "Warning", "thread %s is not exiting. I'm going to wait forevet", name.c_str());
      waited = 0;
    }
    joinSleep.load()(kJoinPollMs);
    waited += kJoinPollMs;
  }
  return true;
}

int32_t WaitableState::wait(int32_t mask, const char* /*label*/) {
  std::unique_lock<std::mutex> lock(mutex);
  while (!(state & mask)) {
    const uint64_t mine = generation;
    ++waiters;
    wakeup.wait(lock, [&] { return generation != mine; });
    // Woken by a set(): the loop test below reads the value it stored,
    // because that set() holds back every other one until pending is 0.
    if (--pending == 0) done.notify_one();
  }
  return state;
}

void WaitableState::set(int32_t value) {
  std::unique_lock<std::mutex> lock(mutex);
  setterTurn.wait(lock, [&] { return !setting; });
  state = value;
  if (waiters == 0) return;
  setting = true;
  pending = waiters;
  waiters = 0;
  ++generation;
  wakeup.notify_all();
  done.wait(lock, [&] { return pending == 0; });
  setting = false;
  setterTurn.notify_all();
}

int32_t WaitableState::getWaiters() {
  ScopedLock lock(mutex);
  return waiters;
}

}  // namespace KolvaCpp
