// SocketPool: up to N keep-alive TCP connections to one data server and a
// queue of HTTP requests run over them, pumped by its owner's thread.
//
// Each request becomes a job (SocketPool::RequestResponse) carrying the
// request, the parsed response head and the response body. The owner adds
// jobs with addRequest and calls processJobs, which returns the jobs that
// finished (status and body of the answer) or failed (status 404, empty
// body). Each connection serves one job at a time; many jobs are in flight
// on a few connections, all served by one poll per pump step.
//
// Bounds: a response head must end within kHeadCapacity - 1 bytes; a body
// must announce a "Content-Length" of decimal digits no larger than the cap
// given to addRequest, and no smaller than the body bytes already received;
// a connection that moves no byte of its job for the inactivity time-out
// fails the job, and jobs waiting for a connection fail when the pool has
// made no progress for that long (no connection can be opened, for
// instance); a job not finished within the request time-out of its creation
// fails whatever it is doing (waiting, sending, or receiving a trickle), so
// no block waits longer than that. Every failure is a job returned with
// status 404.
//
// Threading: the pool has no lock and no thread. All operations but close()
// and printStatistics() run on the owner's thread. close() may come from any
// thread (the one that aborts a query) while the owner is inside processJobs:
// it only clears the open flag and logs; the pump reads the flag between its
// steps and then hands every pending job back as failed. printStatistics()
// may come from any thread too (a report asked for while a query reads): the
// statistics, connected and maxConnections are atomic. The pool must outlive
// no job's use of it: jobs handed back to the caller no longer refer to the
// pool.
#ifndef KOLVA_KERNEL_NET_SOCKET_POOL_H
#define KOLVA_KERNEL_NET_SOCKET_POOL_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "kernel/core/kolva_memoryblock.h"
#include "kernel/net/kolva_socket.h"

namespace KolvaCpp {

class SocketPool {
 public:
  using Ptr = std::shared_ptr<SocketPool>;

  // Capacity of the body block while it receives a response head; the head
  // itself may use one byte less.
  static constexpr int kHeadCapacity = 4192;
  // Body cap of addRequest when the caller gives none.
  static constexpr int64_t kDefaultMaxBodyBytes = int64_t(1) << 30;

  // One request and its answer. Held by shared pointer: the pool keeps one
  // reference while the job is pending; a finished or failed job is owned by
  // the caller alone and no longer refers to the pool (pool is null).
  class RequestResponse {
   public:
    using Ptr = std::shared_ptr<RequestResponse>;

    RequestResponse() = default;
    // Gives a connection still held back to the pool (only possible while
    // the job is pending); the body frees itself.
    ~RequestResponse();
    RequestResponse(const RequestResponse&) = delete;
    RequestResponse& operator=(const RequestResponse&) = delete;

    SocketPool* pool = nullptr;  // not owned; null once the job left the pool
    Socket::Ptr socket;          // the connection serving the job; null while waiting and after the end
    HttpRequest request;         // as sent, with "Connection: Keep-Alive"
    HttpResponse response{200};  // 200 until the head arrives; the parsed head; 404 when failed
    MemoryBlock body;            // request text, then the head bytes, then the response body
    int64_t createdTime = 0;     // Clock ms when made
    int64_t assignedTime = 0;    // Clock ms when it got a connection
    int32_t id = 0;              // the pool's nextJobId when made
    int64_t maxBodyBytes = kDefaultMaxBodyBytes;  // largest "Content-Length" accepted
  };

  // Counted on the owner's thread, read from any (see Threading).
  struct Statistics {
    std::atomic<int64_t> startTime{0};     // Clock ms
    std::atomic<int32_t> ok{0};            // jobs finished
    std::atomic<int32_t> fail{0};          // jobs failed
    std::atomic<int64_t> bytesRead{0};     // body bytes of finished jobs
    std::atomic<int64_t> bytesWritten{0};  // request bytes sent
    std::atomic<int32_t> socketOpens{0};   // connections opened
    std::atomic<int32_t> poolUses{0};      // connections handed to jobs
    std::atomic<int32_t> addJob{0};        // jobs added while open
    std::atomic<int32_t> dispatch{0};      // processJobs calls that found jobs
  };

  // A closed, empty pool. verbose: log the open line and one line per
  // finished job. inactivityTimeout, requestTimeout: ms, see the header
  // comment and Socket (a negative requestTimeout: no deadline).
  explicit SocketPool(bool verbose, int64_t inactivityTimeout = Socket::kDefaultInactivityTimeout,
                      int64_t requestTimeout = Socket::kDefaultRequestTimeout);

  // Marks the pool closed first (no connection is opened while it dies),
  // gives back the pending jobs' connections, then closes every connection.
  virtual ~SocketPool();

  SocketPool(const SocketPool&) = delete;
  SocketPool& operator=(const SocketPool&) = delete;

  // Opens the pool for (host, port) with count connections. A pool already
  // open is closed first ("Closed SocketPool"). With reuse and the same
  // host, port and count, the pending jobs are dropped but the connections
  // and statistics stay; otherwise jobs and connections are dropped and the
  // statistics reset. Connections are made lazily by the first request.
  // Logs "Opened connection for SocketPool" when verbose. Always true.
  bool open(const std::string& host, int port, int count, bool reuse);

  // Marks the pool closed and logs "Closed SocketPool". Jobs and connections
  // stay until the next open() or processJobs(), which returns every
  // pending job as failed. Safe from any thread.
  void close();

  // True between open() and close().
  bool isOpen() const { return opened.load(); }

  // Queues a job for request (sent with "Connection: Keep-Alive") and starts
  // sending at once when a connection is ready. maxBodyBytes caps the
  // "Content-Length" the answer may announce (the expected block bytes,
  // where known). False when the pool is closed, the request is not well
  // formed (HttpRequest::isWellFormed) or the body block cannot be
  // allocated; nothing is queued then.
  bool addRequest(const HttpRequest& request, int64_t maxBodyBytes = kDefaultMaxBodyBytes);

  // One pump step: assigns waiting jobs to ready connections, drives all
  // transfers with Socket::transferAll(pollTimeout, totalTimeout) and
  // advances each job. Returns the jobs that finished or failed, in
  // submission order (empty when none did). When the pool is closed, every
  // pending job is returned as failed.
  std::vector<RequestResponse::Ptr> processJobs(int pollTimeout, int totalTimeout);

  // Logs the statistics line ("SOCKPOOL", "INFO"); with reset, the counters
  // go to 0 and the start time to now.
  void printStatistics(bool reset);

  // Opens connections up to maxConnections (nothing while closed).
  void openConnections();

  // A connection ready for a job (an idle one, else the first connecting one
  // whose connect has completed), its transfer and times cleared; null when
  // none (or closed). Connection attempts that failed or stayed silent for
  // the inactivity time-out are dropped on the way.
  Socket::Ptr getIdleSocket();

  // Takes the job's connection back: keeps it when it is connected and
  // unused, unsent, or finished a whole body of a "Connection: Keep-Alive"
  // answer; otherwise drops it and opens a replacement. The job's socket
  // becomes null.
  void releaseSocket(RequestResponse* job);

  // A copy of request with the header "Connection" = "Keep-Alive".
  static HttpRequest makeKeepAlive(const HttpRequest& request);

  // ---- The record (read by tests and statistics; maintained above).
  std::atomic<bool> opened{false};
  int32_t nextJobId = 0;
  int64_t openTime = 0;
  std::string host;
  int32_t port = 0;
  std::atomic<int32_t> maxConnections{0};
  std::atomic<int32_t> connected{0};  // connections opened and not dropped (idle, connecting or serving)
  Statistics statistics;
  std::deque<Socket::Ptr> idle;
  std::list<Socket::Ptr> connecting;
  std::vector<RequestResponse::Ptr> jobs;
  bool verbose;
  int64_t inactivityTimeout;
  int64_t requestTimeout;
  int64_t lastProgressTime = 0;  // Clock ms of the last byte moved or connection handed out

 private:
  enum class Step { GoesOn, Finished, Failed };

  // Hands socket to the job and sets it to send the request text.
  void assign(RequestResponse* job, const Socket::Ptr& socket);
  // Advances one job after a transfer cycle.
  Step advance(RequestResponse* job, int64_t now);
  // Looks for the end of the head in the received bytes; when found, parses
  // it and sets the socket to receive the body.
  Step headReceived(RequestResponse* job);
  // The job leaves the pool as failed (status 404, empty body); counted in
  // statistics.fail when counted is set.
  void failJob(RequestResponse* job, bool counted);
  // The job leaves the pool as finished.
  void finishJob(RequestResponse* job);
  // Drops the job's connection and its link to the pool, without counting.
  void detach(RequestResponse* job);
  // Every job still in jobs fails (uncounted) and is appended to result.
  std::vector<RequestResponse::Ptr> failAllJobs(std::vector<RequestResponse::Ptr> result);
};

}  // namespace KolvaCpp

#endif  // KOLVA_KERNEL_NET_SOCKET_POOL_H
