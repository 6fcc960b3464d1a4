/*
 * Runs queued HTTP requests over a bounded set of kept-alive connections, as a state machine that
 * the owner steps forward. A job's single body block holds in turn the request text (mode "wt"),
 * the incoming head ("rt") and the response body ("rb"), and the mode of its socket tells which
 * phase it is in. processJobs pairs waiting jobs with sockets, polls them together and lets
 * advance move each job to its next phase or out of the pool. Connections pass from connecting to
 * a job and on to idle, and connected counts them in all three places. open must come before
 * addRequest.
 */
#include "kernel/net/kolva_socket_pool.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_clock.h"

namespace KolvaCpp {

namespace {

const char kBlankLine[] = "\r\n\r\n";

// Every counter to 0 and the start time to now.
void resetStatistics(SocketPool::Statistics& s, int64_t now) {
  // Statistics holds atomics and so cannot be assigned as a whole; each counter is stored on its
  // own.
  s.ok = 0;
  s.fail = 0;
  s.bytesRead = 0;
  s.bytesWritten = 0;
  s.socketOpens = 0;
  s.poolUses = 0;
  s.addJob = 0;
  s.dispatch = 0;
  s.startTime = now;
}

}  // namespace

SocketPool::RequestResponse::~RequestResponse() {
  // A job refused by addRequest has neither pool nor socket yet, and one that left the pool has
  // lost both, so neither calls back into the pool.
  if (pool && socket) pool->releaseSocket(this);
}

SocketPool::SocketPool(bool verbose, int64_t inactivityTimeout, int64_t requestTimeout)
    : verbose(verbose), inactivityTimeout(inactivityTimeout), requestTimeout(requestTimeout) {
  statistics.startTime = Clock::now();
}

SocketPool::~SocketPool() {
  // Closed first, so that giving the connections back opens no new ones.
  opened = false;
  for (auto& job : jobs) {
    releaseSocket(job.get());
    // The caller may still hold a pointer to this job. Without clearing the link, the job's
    // destructor could later reach into a destroyed pool.
    job->pool = nullptr;
  }
  jobs.clear();
  idle.clear();
  connecting.clear();
}

bool SocketPool::open(const std::string& newHost, int newPort, int count, bool reuse) {
  if (opened) close();
  // The pool is closed at this point, so releaseSocket can put reusable connections into idle but
  // opens no replacements for those it drops.
  if (reuse && newHost == host && newPort == port && count == maxConnections) {
    for (auto& job : jobs) {
      releaseSocket(job.get());
      job->pool = nullptr;
    }
    jobs.clear();
  } else {
    for (auto& job : jobs) {
      // The sockets are dropped directly, not through releaseSocket, which could put a connection
      // to the former server into idle. The count is set to 0 below in one step.
      job->socket.reset();
      job->pool = nullptr;
    }
    jobs.clear();
    idle.clear();
    connecting.clear();
    connected = 0;
    resetStatistics(statistics, Clock::now());
  }
  host = newHost;
  port = newPort;
  maxConnections = count;
  opened = true;
  if (verbose) KOLVA_LOG("SOCKETPOOL", "INFO", "Opened connection for SocketPool");
  openTime = Clock::now();
  lastProgressTime = openTime;
  nextJobId = 0;
  return true;
}

void SocketPool::close() {
  opened = false;
  KOLVA_LOG("SOCKPOOL", "INFO", "Closed SocketPool");
}

HttpRequest SocketPool::makeKeepAlive(const HttpRequest& request) {
  HttpRequest copy = request;
  copy.headers["Connection"] = "Keep-Alive";
  return copy;
}

void SocketPool::openConnections() {
  if (!opened) return;
  int missing = maxConnections - connected;
  for (int i = 0; i < missing; ++i) {
    // A kept-alive connection serves many requests: the pool bounds each
    // job, not the connection's life.
    auto socket = std::make_shared<Socket>(inactivityTimeout, -1);
    if (!socket->open(host, port)) continue;  // tried again by the next call
    ++statistics.socketOpens;
    ++connected;
    // open() may return before the connection is established, so the socket waits here until
    // getIdleSocket finds it writable.
    connecting.push_back(socket);
  }
}

Socket::Ptr SocketPool::getIdleSocket() {
  if (!opened) return nullptr;
  openConnections();
  Socket::Ptr socket;
  // Connections are taken in the order they were given back. A stale one leaves the count at once,
  // and the next openConnections call fills the gap.
  while (!socket && !idle.empty()) {
    socket = idle.front();
    idle.pop_front();
    // A kept-alive connection that turned readable while idle was closed by
    // the server (or sent bytes nobody asked for): it cannot serve a job.
    if (!socket->connected || socket->isReady(false)) {
      socket.reset();
      --connected;
    }
  }
  if (!socket) {
    int64_t now = Clock::now();
    for (auto it = connecting.begin(); it != connecting.end();) {
      Socket::Ptr candidate = *it;
      // isReady must run before the test below: it disconnects a socket whose connection attempt
      // has failed, and the cleared connected flag is what gets that socket removed.
      if (candidate->isReady(true)) {
        socket = candidate;
        connecting.erase(it);
        break;
      }
      if (!candidate->connected || now - candidate->lastActivityTime >= inactivityTimeout) {
        // Refused, or silent for too long: the next call opens another.
        it = connecting.erase(it);
        --connected;
        continue;
      }
      ++it;
    }
  }
  if (!socket) return nullptr;
  socket->clearTransfer();
  socket->clearTimes();
  ++statistics.poolUses;
  return socket;
}

void SocketPool::releaseSocket(RequestResponse* job) {
  if (!job->socket) return;
  Socket::Ptr socket = job->socket;
  job->socket.reset();
  // A connection is kept only when no byte of an old exchange can reach the next job. Once part of
  // a request has left, or while a head or body is still incomplete, the rest of the answer would
  // be read as the next job's head. The "Keep-Alive" comparison is case-sensitive.
  bool keep = socket->connected && (socket->mode.empty() || (socket->mode == "wt" && socket->done == 0) ||
                                    (socket->mode == "rb" && socket->remaining == 0 &&
                                     job->response.getHeader("Connection", "") == "Keep-Alive"));
  if (keep) {
    socket->clearTransfer();
    idle.push_back(socket);
  } else {
    --connected;
    openConnections();
  }
}

void SocketPool::assign(RequestResponse* job, const Socket::Ptr& socket) {
  job->socket = socket;
  job->assignedTime = Clock::now();
  lastProgressTime = job->assignedTime;
  // The socket holds a bare pointer into the body, so the block must not be resized while this
  // transfer is pending.
  socket->beginTransfer("wt", job->body.data, 0, job->body.size);
}

bool SocketPool::addRequest(const HttpRequest& request, int64_t maxBodyBytes) {
  if (!opened) return false;
  if (!request.isWellFormed()) return false;
  ++statistics.addJob;
  auto job = std::make_shared<RequestResponse>();
  job->id = nextJobId++;
  job->createdTime = Clock::now();
  job->response = HttpResponse(200);
  job->request = makeKeepAlive(request);
  job->maxBodyBytes = maxBodyBytes;
  std::string text = job->request.toString();
  if (!job->body.reserve(kHeadCapacity) || !job->body.resize(static_cast<int64_t>(text.size()))) return false;
  std::memcpy(job->body.data, text.data(), text.size());
  job->pool = this;

  Socket::Ptr socket = getIdleSocket();
  if (socket) {
    assign(job.get(), socket);
    Socket* alone = socket.get();
    // One poll cycle without waiting. The result is ignored: if the send fails, the socket is left
    // disconnected, the job is queued all the same, and the next processJobs call returns it as
    // failed.
    Socket::transferAll(std::vector<Socket*>(1, alone), 0, 0);
  }
  jobs.push_back(job);
  return true;
}

void SocketPool::failJob(RequestResponse* job, bool counted) {
  if (counted) ++statistics.fail;
  // The response is replaced before releaseSocket runs, so the "Connection" header of the server's
  // answer is gone and a failed job's connection is not kept on the strength of a completed body.
  job->response = HttpResponse(404);
  job->body.resize(0);
  job->body.shrinkToFit();
  releaseSocket(job);
  job->pool = nullptr;
}

void SocketPool::finishJob(RequestResponse* job) {
  ++statistics.ok;
  statistics.bytesRead += job->body.size;
  if (verbose) {
    // The times and port are read from the socket, so the line must be logged before releaseSocket
    // takes the socket away.
    const Socket& s = *job->socket;
    int64_t now = Clock::now();
    KOLVA_LOG("SOCKETPOOL", "INFO",
              "   ID[%d] kb(%d) localport(%d) created(%d) assigned(%d) first_send(%d) last_send(%d) "
              "first_recv(%d) last_recv(%d) finished(%d)",
              job->id, int32_t(job->body.size / 1024), s.localPort, int32_t(job->createdTime - openTime),
              int32_t(job->assignedTime - job->createdTime), int32_t(s.firstSendTime - job->assignedTime),
              int32_t(s.lastSendTime - s.firstSendTime), int32_t(s.firstRecvTime - s.lastSendTime),
              int32_t(s.lastRecvTime - s.firstRecvTime), int32_t(now - s.lastRecvTime));
  }
  releaseSocket(job);
  job->pool = nullptr;
}

SocketPool::Step SocketPool::headReceived(RequestResponse* job) {
  Socket& s = *job->socket;
  unsigned char* data = job->body.data;
  unsigned char* end = data + s.done;
  // The search starts from the first byte on each call, so a blank line split between two receives
  // is still found.
  unsigned char* blank = std::search(data, end, kBlankLine, kBlankLine + 4);
  if (blank == end) {
    if (!s.connected) return Step::Failed;
    // The head must end within the block; nothing more can be received.
    if (s.remaining <= 0) return Step::Failed;
    return Step::GoesOn;
  }
  size_t headBytes = static_cast<size_t>(blank - data);
  job->response = HttpResponse::parse(std::string(reinterpret_cast<const char*>(data), headBytes));
  int64_t length = job->response.getContentLength(job->maxBodyBytes);
  // Body bytes may arrive along with the head. With 150 bytes received and the blank line at
  // offset 100, extra is 150 - 104 = 46. A length of 200 then leaves 154 bytes to receive at
  // offset 46, a length of 46 finishes the job at once, and a length of 40 fails it.
  int64_t extra = s.done - static_cast<int64_t>(headBytes + 4);
  // A bad or over-large length, or more bytes than the length announced:
  // the answer (and the connection) cannot be trusted.
  if (length < 0 || extra > length) return Step::Failed;
  // The move comes before the resize because the new size may be smaller than the offset these
  // bytes still lie at. The two ranges can overlap, hence memmove.
  std::memmove(data, blank + 4, static_cast<size_t>(extra));
  if (!job->body.resize(length)) return Step::Failed;
  s.beginTransfer("rb", job->body.data, extra, length - extra);
  // The status is not looked at: an error answer with a complete body also counts as finished.
  if (s.remaining == 0) return Step::Finished;
  return s.connected ? Step::GoesOn : Step::Failed;
}

SocketPool::Step SocketPool::advance(RequestResponse* job, int64_t now) {
  // Past its deadline a job fails, unless its answer is complete.
  const bool late = requestTimeout >= 0 && now - job->createdTime >= requestTimeout;
  if (!job->socket) {
    // Waiting for a connection: bounded by the pool's progress.
    int64_t since = std::max(job->createdTime, lastProgressTime);
    return late || now - since >= inactivityTimeout ? Step::Failed : Step::GoesOn;
  }
  Socket& s = *job->socket;
  lastProgressTime = std::max(lastProgressTime, s.lastActivityTime);
  // A complete answer counts even when the peer closed right after it.
  if (s.mode == "rt") {
    const Step step = headReceived(job);
    return step == Step::GoesOn && late ? Step::Failed : step;
  }
  if (s.mode == "rb" && s.remaining == 0) return Step::Finished;
  if (!s.connected || late) return Step::Failed;
  if (s.mode == "wt" && s.remaining == 0) {
    // The size is still that of the request text here; the resize below turns the block into the
    // receive buffer for the head.
    statistics.bytesWritten += job->body.size;
    if (!job->body.resize(kHeadCapacity)) return Step::Failed;
    s.beginTransfer("rt", job->body.data, 0, kHeadCapacity - 1);
  }
  return Step::GoesOn;
}

std::vector<SocketPool::RequestResponse::Ptr> SocketPool::failAllJobs(
    std::vector<RequestResponse::Ptr> result) {
  for (auto& job : jobs) {
    failJob(job.get(), false);
    result.push_back(job);
  }
  jobs.clear();
  return result;
}

std::vector<SocketPool::RequestResponse::Ptr> SocketPool::processJobs(int pollTimeout, int totalTimeout) {
  std::vector<RequestResponse::Ptr> result;
  if (!opened) return failAllJobs(std::move(result));
  if (jobs.empty()) return result;
  ++statistics.dispatch;

  std::vector<Socket*> sockets;
  for (auto& job : jobs) {
    if (!opened) return failAllJobs(std::move(result));
    if (!job->socket) {
      Socket::Ptr socket = getIdleSocket();
      if (socket) assign(job.get(), socket);
    }
    if (job->socket) sockets.push_back(job->socket.get());
  }

  // The result is ignored because it does not say which socket failed; advance reads that from
  // each socket's own state.
  Socket::transferAll(sockets, pollTimeout, totalTimeout);
  if (!opened) return failAllJobs(std::move(result));

  int64_t now = Clock::now();
  std::vector<RequestResponse::Ptr> goingOn;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!opened) {
      // Jobs already in result are left out, so each job is returned once. If A goes on, B has
      // finished and the pool is found closed before C, the result is B, A, C.
      goingOn.insert(goingOn.end(), jobs.begin() + static_cast<std::ptrdiff_t>(i), jobs.end());
      jobs.swap(goingOn);
      return failAllJobs(std::move(result));
    }
    RequestResponse::Ptr job = jobs[i];
    switch (advance(job.get(), now)) {
      case Step::GoesOn:
        goingOn.push_back(job);
        break;
      case Step::Finished:
        finishJob(job.get());
        result.push_back(job);
        break;
      case Step::Failed:
        failJob(job.get(), true);
        result.push_back(job);
        break;
    }
  }
  jobs.swap(goingOn);
  return result;
}

void SocketPool::printStatistics(bool reset) {
  int64_t now = Clock::now();
  // With reset, each counter is read and cleared in one step, so a job the
  // owner counts meanwhile goes into this line or the next one.
  auto take = [reset](auto& counter) { return reset ? counter.exchange(0) : counter.load(); };
  const int32_t ok = take(statistics.ok), fail = take(statistics.fail);
  const int64_t bytesRead = take(statistics.bytesRead), bytesWritten = take(statistics.bytesWritten);
  const int32_t socketOpens = take(statistics.socketOpens), poolUses = take(statistics.poolUses);
  const int32_t addJob = take(statistics.addJob), dispatch = take(statistics.dispatch);
  const int64_t startTime = reset ? statistics.startTime.exchange(now) : statistics.startTime.load();
  int32_t msec = static_cast<int32_t>(static_cast<uint32_t>(now - startTime));
  // Bytes per millisecond times 1000/1024 gives units of 1024 bytes per second: 5000000 bytes in
  // 2000 ms are 2500, logged as 2441. The first division is an integer one, so less than one byte
  // per millisecond shows as 0.
  int32_t kbsec = msec == 0 ? 0 : static_cast<int32_t>(double(bytesRead / msec) * 0.9765625);
  KOLVA_LOG("SOCKPOOL", "INFO",
            "msec(%4d) kbsec(%3d) request[ok(%d) fail(%d)] bytes[read(%" PRId64 ") write(%" PRId64
            ")] open[socket(%d) pool(%d)] addJob(%d) dispatch(%d) socket[connected(%d) max(%d)]",
            msec, kbsec, ok, fail, bytesRead, bytesWritten, socketOpens, poolUses, addJob, dispatch,
            connected.load(), maxConnections.load());
}

}  // namespace KolvaCpp
