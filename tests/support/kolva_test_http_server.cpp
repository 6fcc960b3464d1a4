/*
 * Serves scripted HTTP replies on a loopback socket from one thread that handles its connections
 * with poll(). start() binds the listener and launches run(), which in each round accepts clients,
 * appends incoming bytes to their connection's buffer and lets serve() advance that connection's
 * state. serve() obtains requests through takeRequest(), which records the head and asks the
 * handler for a reply, and ends connections through closeConnection(). The test's thread follows
 * progress through records guarded by mutex_ and is woken through changed_. stop() raises a flag
 * that run() checks once per round, then joins the thread.
 */
#include "tests/support/kolva_test_http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "kernel/net/kolva_url.h"

namespace KolvaTest {

namespace {

// Uses the steady clock, so a change of the system time neither shortens nor stretches a delay.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string trimmed(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

// Keeps empty pieces: "a&&b" split at "&" gives "a", "" and "b", and an empty text gives one empty
// piece. The separator must not be empty, because from would then never move forward.
std::vector<std::string> splitAt(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(separator, from);
    pieces.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return pieces;
    from = at + separator.size();
  }
}

// Rejects nothing: items missing from the request line stay empty. For "GET /a?x=1&y HTTP/1.0" the
// path is "/a", x is "1" and y is present with an empty value. A repeated parameter or header
// keeps its last value, since each assignment overwrites the one before.
HttpTestRequest parseRequest(const std::string& head) {
  HttpTestRequest r;
  r.raw = head;
  std::vector<std::string> lines = splitAt(head, "\r\n");
  if (lines.empty()) return r;
  std::vector<std::string> items;
  for (const std::string& item : splitAt(lines[0], " "))
    if (!item.empty()) items.push_back(item);
  if (items.size() > 0) r.method = items[0];
  if (items.size() > 1) r.target = items[1];
  if (items.size() > 2) r.version = items[2];
  size_t question = r.target.find('?');
  r.path = r.target.substr(0, question);
  if (question != std::string::npos) {
    for (const std::string& piece : splitAt(r.target.substr(question + 1), "&")) {
      if (piece.empty()) continue;
      size_t eq = piece.find('=');
      // Splitting comes before decoding, so an encoded "%3D" is not taken for the separator.
      std::string key = KolvaCpp::Url::decode(piece.substr(0, eq));
      std::string value =
          eq == std::string::npos ? std::string() : KolvaCpp::Url::decode(piece.substr(eq + 1));
      r.params[key] = value;
    }
  }
  // The first colon ends the name, so "Host: localhost:80" yields "localhost:80". The empty pieces
  // left by the closing blank line hold no colon and drop out here.
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    r.headers[lines[i].substr(0, colon)] = trimmed(lines[i].substr(colon + 1));
  }
  return r;
}

void makeNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

}  // namespace

std::string HttpTestRequest::param(const std::string& name, const std::string& defaultValue) const {
  auto it = params.find(name);
  return it == params.end() ? defaultValue : it->second;
}

// The lookup is case-sensitive: a header sent as "host" is not found under "Host".
std::string HttpTestRequest::header(const std::string& name, const std::string& defaultValue) const {
  auto it = headers.find(name);
  return it == headers.end() ? defaultValue : it->second;
}

// keepAlive stays false, so without a length among the headers the client learns the end of the
// body from the close.
HttpTestReply HttpTestReply::status(int status, const std::string& reason,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    const std::string& body) {
  HttpTestReply reply;
  reply.bytes = "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& h : headers) reply.bytes += h.first + ": " + h.second + "\r\n";
  reply.bytes += "\r\n" + body;
  return reply;
}

HttpTestReply HttpTestReply::ok(const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                bool keepAlive) {
  std::vector<std::pair<std::string, std::string>> all;
  all.emplace_back("Content-Length", std::to_string(body.size()));
  all.emplace_back("kolva-svn-revision", "8746");
  // The caller's headers are appended, not merged: a "Content-Length" among them would be sent a
  // second time.
  all.insert(all.end(), headers.begin(), headers.end());
  if (keepAlive) all.emplace_back("Connection", "Keep-Alive");
  HttpTestReply reply = status(200, "OK", all, body);
  reply.keepAlive = keepAlive;
  return reply;
}

HttpTestReply HttpTestReply::raw(const std::string& bytes, bool keepAlive) {
  HttpTestReply reply;
  reply.bytes = bytes;
  reply.keepAlive = keepAlive;
  return reply;
}

HttpTestReply HttpTestReply::stalled(const std::string& bytes) {
  HttpTestReply reply;
  reply.bytes = bytes;
  reply.stall = true;
  return reply;
}

// One accepted connection; touched by the server thread only.
struct HttpTestServer::Connection {
  // Reading waits for a full head, Delaying for the reply's delayMs, Sending writes reply.bytes,
  // and Stalled holds the connection after the last byte. A keep-alive reply leads from Sending
  // back to Reading.
  enum State { Reading, Delaying, Sending, Stalled };
  int fd = -1;
  // Also the position of this connection's bytes in received_.
  int index = 0;
  int sequence = 0;
  std::string in;  // received bytes not yet taken as a request
  State state = Reading;
  HttpTestReply reply;
  size_t sent = 0;
  // Time on the nowMs() clock before which nothing is sent; it carries the initial delay first and
  // the pauses between pieces later.
  int64_t nextTime = 0;
  bool peerClosed = false;
  bool done = false;
};

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {}

HttpTestServer::~HttpTestServer() { stop(); }

bool HttpTestServer::start() {
  if (listener_ >= 0 || thread_.joinable()) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() below reads back which one it was.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return false;
  }
  // run() accepts until accept4() fails, so an empty queue has to give an error instead of
  // blocking the thread.
  makeNonBlocking(fd);
  listener_ = fd;
  port_ = ntohs(address.sin_port);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the thread exists; otherwise a server started again after stop() would leave
    // run() in its first round. Records of the earlier run are kept.
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void HttpTestServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // The join comes before the close because run() uses listener_ without a lock. A handler that is
  // still running has to return before the join can finish.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

void HttpTestServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

int HttpTestServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // received_ gains one entry per accepted connection and keeps it after the close, so its size is
  // the count.
  return static_cast<int>(received_.size());
}

int HttpTestServer::openConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

int HttpTestServer::maxOpenConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxOpen_;
}

int HttpTestServer::closedConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

std::vector<HttpTestRequest> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int HttpTestServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(requests_.size());
}

std::vector<std::string> HttpTestServer::receivedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool HttpTestServer::waitForRequests(int n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate reads requests_ directly, because requestCount() would lock mutex_ a second time
  // on this thread. It is checked before the first wait too, so a count already reached returns at
  // once.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return static_cast<int>(requests_.size()) >= n; });
}

bool HttpTestServer::waitForConnections(int n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return static_cast<int>(received_.size()) >= n; });
}

bool HttpTestServer::waitForClosedConnections(int n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return closed_ >= n; });
}

// Returns 0 when the socket cannot be made or bound.
int HttpTestServer::unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// Call it without mutex_ held, since it takes the lock for the counters. The done flag keeps a
// second call from counting the same connection twice.
void HttpTestServer::closeConnection(Connection& c) {
  if (c.done) return;
  if (c.reply.reset) {
    struct linger option;
    // With linger on and a time of 0, close() discards unsent data and sends a reset.
    option.l_onoff = 1;
    option.l_linger = 0;
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  } else {
    // Read what is left, so that the close is an orderly one (unread bytes
    // would turn it into a reset that can discard the reply in flight).
    char sink[4096];
    while (::recv(c.fd, sink, sizeof sink, 0) > 0) {
    }
    shutdown(c.fd, SHUT_WR);
  }
  ::close(c.fd);
  c.fd = -1;
  c.done = true;
  std::lock_guard<std::mutex> lock(mutex_);
  --open_;
  ++closed_;
  changed_.notify_all();
}

// Takes at most one head and leaves the bytes behind it in c.in for a later call. Without a
// complete blank line it returns false and changes nothing.
bool HttpTestServer::takeRequest(Connection& c, int64_t now) {
  size_t end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  HttpTestRequest request = parseRequest(c.in.substr(0, end + 4));
  c.in.erase(0, end + 4);
  request.connection = c.index;
  request.sequence = c.sequence++;
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the handler runs, so waitForRequests() can return before the client has
    // received a single reply byte.
    requests_.push_back(request);
    // Copied so that it can be called after the lock is released, even if setHandler() replaces
    // handler_ meanwhile.
    handler = handler_;
  }
  changed_.notify_all();
  c.reply = handler ? handler(request) : HttpTestReply::ok("");
  c.sent = 0;
  c.state = c.reply.delayMs > 0 ? Connection::Delaying : Connection::Sending;
  c.nextTime = now + c.reply.delayMs;
  return true;
}

// Advances one connection as far as it can go without waiting: "continue" enters the switch again
// in the new state, "return" hands control back to run() until the next round.
void HttpTestServer::serve(Connection& c, int64_t now) {
  for (;;) {
    if (c.done) return;
    switch (c.state) {
      case Connection::Reading:
        // Buffered heads come before the peerClosed check, so a request whose client has already
        // ended its side is still recorded and given to the handler, though its reply is then not
        // sent.
        if (takeRequest(c, now)) continue;
        if (c.peerClosed || c.in.size() > kMaxHeadBytes) closeConnection(c);
        return;
      case Connection::Delaying:
        if (c.peerClosed) {
          closeConnection(c);
          return;
        }
        if (now < c.nextTime) return;
        c.state = Connection::Sending;
        continue;
      case Connection::Sending: {
        if (c.peerClosed) {
          closeConnection(c);
          return;
        }
        if (now < c.nextTime) return;
        size_t left = c.reply.bytes.size() - c.sent;
        // For a reply of 10 bytes with pieceBytes 4 the pieces are 4, 4 and 2 bytes, provided the
        // socket accepts each in full.
        size_t piece = c.reply.pieceBytes ? std::min(left, c.reply.pieceBytes) : left;
        if (piece > 0) {
          // MSG_NOSIGNAL makes a write to a vanished client return an error; a SIGPIPE could end
          // the whole test program.
          ssize_t n = ::send(c.fd, c.reply.bytes.data() + c.sent, piece, MSG_NOSIGNAL);
          // A full socket buffer is not a failure: sent is unchanged, and a later round offers the
          // same bytes again.
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
          if (n <= 0) {
            closeConnection(c);
            return;
          }
          c.sent += static_cast<size_t>(n);
        }
        if (c.sent < c.reply.bytes.size()) {
          if (c.reply.pieceDelayMs > 0) {
            c.nextTime = now + c.reply.pieceDelayMs;
            return;
          }
          continue;
        }
        if (c.reply.stall) {
          c.state = Connection::Stalled;
          continue;
        }
        if (c.reply.keepAlive) {
          // Goes straight on to the bytes already buffered, so a request sent ahead is answered
          // without another poll().
          c.state = Connection::Reading;
          continue;
        }
        closeConnection(c);
        return;
      }
      case Connection::Stalled:
        if (c.peerClosed) closeConnection(c);
        return;
    }
  }
}

void HttpTestServer::run() {
  std::vector<pollfd> polled;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    int64_t now = nowMs();
    polled.clear();
    polled.push_back(pollfd{listener_, POLLIN, 0});
    int timeout = 10;
    for (auto& c : connections_) {
      short events = c->peerClosed ? 0 : POLLIN;
      // POLLOUT is requested only once the pause is over; a writable socket would otherwise wake
      // poll() at once and keep the thread spinning.
      if (c->state == Connection::Sending && now >= c->nextTime) events |= POLLOUT;
      // The wait shrinks to the nearest due time: with 3 ms left it becomes 3, with 250 ms left it
      // stays 10, and an overdue time gives 0.
      if (c->state == Connection::Delaying || (c->state == Connection::Sending && now < c->nextTime))
        timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(timeout, c->nextTime - now)));
      polled.push_back(pollfd{c->fd, events, 0});
    }
    ::poll(polled.data(), polled.size(), timeout);
    // Read again because poll() may have slept until a due time that the older value has not
    // reached.
    now = nowMs();

    if (polled[0].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          c->index = static_cast<int>(received_.size());
          received_.emplace_back();
          ++open_;
          maxOpen_ = std::max(maxOpen_, open_);
        }
        changed_.notify_all();
        connections_.push_back(std::move(c));
        // Keeps polled[i + 1] paired with connections_[i] for the loop below. If no bytes have
        // arrived yet, recv() merely reports EAGAIN.
        polled.push_back(pollfd{fd, 0, POLLIN});  // read at once below
      }
    }

    for (size_t i = 0; i < connections_.size(); ++i) {
      Connection& c = *connections_[i];
      // Hang-ups and errors also lead to recv(), which tells the end of the stream from a failure
      // and delivers bytes still buffered.
      if (polled[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
        char data[65536];
        for (;;) {
          ssize_t n = ::recv(c.fd, data, sizeof data, 0);
          if (n > 0) {
            c.in.append(data, static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            received_[static_cast<size_t>(c.index)].append(data, static_cast<size_t>(n));
            continue;
          }
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) c.peerClosed = true;
          if (n < 0 && errno == EINTR) continue;
          break;
        }
      }
      // Called whether or not the socket had an event, because delays and pauses end by the clock.
      serve(c, now);
    }
    // Erasing waits until the loop is over, since a removal inside it would break the index
    // pairing with polled.
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [](const std::unique_ptr<Connection>& c) { return c->done; }),
                       connections_.end());
  }
  // Ends delays and stalls still in progress and brings open_ back to 0.
  for (auto& c : connections_) closeConnection(*c);
  connections_.clear();
}

}  // namespace KolvaTest
