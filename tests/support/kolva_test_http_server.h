// A loopback HTTP/1.0 server for tests: it listens on 127.0.0.1 with an
// ephemeral port, runs on its own thread, records every connection and the
// exact bytes it received, and answers each request head through a handler
// that the test provides, with full control of the bytes sent back and of
// how the connection behaves afterwards (keep-alive, close, stall, reset,
// slow pieces, a delay).
//
// Use:
//   KolvaTest::HttpTestServer server([](const KolvaTest::HttpTestRequest& r) {
//     if (r.param("action", "") != "readidx") return KolvaTest::HttpTestReply::status(404, "NotFound");
//     return KolvaTest::HttpTestReply::ok("body text");
//   });
//   ASSERT_TRUE(server.start());
//   ... connect to 127.0.0.1:server.port() ...
//   ASSERT_TRUE(server.waitForRequests(1));
//   EXPECT_EQ(server.requests()[0].raw, "GET /mod_kolva?action=readidx HTTP/1.0\r\n...");
//
// A data server (answering the actions "readidx", "hzdata", "createsession",
// "query") is a handler that dispatches on request.param("action") and
// builds its replies with the builders below; it needs nothing else of this
// class. Requests are GET heads without a body: the server reads up to the
// blank line and treats any further bytes as the next request on a
// keep-alive connection.
//
// Bounds: nothing here waits without limit. The server thread polls every
// 10 ms and checks for stop; delays and stalls end at stop(); every wait
// helper takes a time-out; a request head longer than kMaxHeadBytes closes
// its connection.
//
// Threading: start(), stop() and the destructor on the test's thread. The
// handler runs on the server thread, one request at a time, without any
// lock of the server held, so it may call the record readers. The record
// readers, waiters and setHandler are safe from any thread.
#ifndef KOLVA_TESTS_SUPPORT_TEST_HTTP_SERVER_H
#define KOLVA_TESTS_SUPPORT_TEST_HTTP_SERVER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace KolvaTest {

// One request head as the server received it.
struct HttpTestRequest {
  int connection = 0;  // index of its connection, in accept order from 0
  int sequence = 0;    // index of the request on its connection, from 0
  std::string raw;     // the exact head bytes, blank line included
  std::string method;  // the request line's three items
  std::string target;  // path with its query string
  std::string version;
  std::string path;                            // target before the first '?'
  std::map<std::string, std::string> params;   // query parameters, values percent-decoded
  std::map<std::string, std::string> headers;  // as sent, keys kept, values trimmed

  std::string param(const std::string& name, const std::string& defaultValue) const;
  std::string header(const std::string& name, const std::string& defaultValue) const;
};

// What the server does with one request.
struct HttpTestReply {
  std::string bytes;       // sent exactly as they are (head and body)
  bool keepAlive = false;  // afterwards wait for another request on this connection
  bool stall = false;      // afterwards neither send nor close: hold the connection
                           // until the client closes it or the server stops
  bool reset = false;      // close with a reset (linger 0) instead of an orderly close
  int delayMs = 0;         // wait before the first byte
  size_t pieceBytes = 0;   // send in pieces of this many bytes (0: as fast as possible)
  int pieceDelayMs = 0;    // pause between pieces

  // The head "HTTP/1.0 <status> <reason>", the headers in the given order,
  // the blank line and the body: nothing is added.
  static HttpTestReply status(int status, const std::string& reason,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              const std::string& body = std::string());
  // 200 OK with "Content-Length" of the body, "kolva-svn-revision: 8746",
  // the extra headers, and "Connection: Keep-Alive" when keepAlive (which
  // also keeps the connection open for the next request).
  static HttpTestReply ok(const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          bool keepAlive = false);
  // The given bytes, then close (or keep the connection when keepAlive).
  static HttpTestReply raw(const std::string& bytes, bool keepAlive = false);
  // The given bytes (possibly none), then silence with the connection open.
  static HttpTestReply stalled(const std::string& bytes = std::string());
};

class HttpTestServer {
 public:
  using Handler = std::function<HttpTestReply(const HttpTestRequest&)>;

  // A request head may hold at most this many bytes.
  static constexpr size_t kMaxHeadBytes = 65536;

  // A server that is not listening yet; start() starts it. Without a
  // handler every request gets ok("").
  explicit HttpTestServer(Handler handler = Handler());
  // stop().
  ~HttpTestServer();

  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Listens on 127.0.0.1 at an ephemeral port and starts the thread. False
  // when already started or the socket cannot be made.
  bool start();
  // Closes every connection and the listener and joins the thread (which
  // notices within about 10 ms). Safe to call twice.
  void stop();

  // The listening port (0 before start()).
  int port() const { return port_; }

  // Replaces the handler for the requests that follow.
  void setHandler(Handler handler);

  // ---- Records.
  // Connections accepted so far.
  int connectionCount() const;
  // Connections accepted and not yet closed (by either side).
  int openConnectionCount() const;
  // The largest number of connections open at the same time.
  int maxOpenConnections() const;
  // Connections closed so far (by either side).
  int closedConnectionCount() const;
  // Every request head received, in order of arrival.
  std::vector<HttpTestRequest> requests() const;
  int requestCount() const;
  // Every byte received, per connection in accept order.
  std::vector<std::string> receivedBytes() const;

  // Wait until at least n requests / accepted connections / closed
  // connections are recorded; false after timeoutMs.
  bool waitForRequests(int n, int timeoutMs = 5000) const;
  bool waitForConnections(int n, int timeoutMs = 5000) const;
  bool waitForClosedConnections(int n, int timeoutMs = 5000) const;

  // A loopback port on which nothing listens (bound and released at once),
  // for tests of refused connections.
  static int unusedPort();

 private:
  struct Connection;
  void run();
  void serve(Connection& c, int64_t now);
  void closeConnection(Connection& c);
  bool takeRequest(Connection& c, int64_t now);

  mutable std::mutex mutex_;  // guards everything below but the thread's own state
  mutable std::condition_variable changed_;
  Handler handler_;
  std::vector<HttpTestRequest> requests_;
  std::vector<std::string> received_;
  int open_ = 0;
  int maxOpen_ = 0;
  int closed_ = 0;
  bool stopping_ = false;

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::unique_ptr<Connection>> connections_;  // server thread only
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_TEST_HTTP_SERVER_H
