// A loopback data server for tests: the four actions of the data-server
// protocol over HTTP/1.0, answered from local IDX data sets through our own
// storage library, with faults injected on demand.
//
// It runs a HttpTestServer (127.0.0.1, ephemeral port, its own thread) whose
// handler answers GET "/mod_kolva" requests by their parameter "action":
//
//   readidx        ?action=readidx&dataset=NAME
//                  200, "Content-Length", body = the data set's header text.
//   hzdata         ?action=hzdata&compression=C&dataset=NAME&field=F
//                   &from=A&time=T&to=B
//                  reads the block [A, B) of field F at time T through the
//                  data set's block source (KolvaAccess read, then wait while
//                  it answers 2). 200 with
//                    "kolva-format"     the block's format code (0 or 1),
//                    "kolva-nsamples"   "%d %d %d %d %d", the block's grid
//                                       (KolvaGetHzRangeDims of [A, B)),
//                    and, when C is not empty,
//                    "kolva-compression" C,
//                    "kolva-buffer-size" bytes of the samples part,
//                    "kolva-bitfield-size" bytes of the bitmask part;
//                  body: raw (C empty) KolvaGetNumBytes(dtype, ndtype, B - A)
//                  sample bytes, then ceil((B - A) / 8) bitmask bytes when
//                  the field has a bitmask; compressed: the samples coded with
//                  C (KolvaCompress over the block's grid) and the bitmask
//                  with "zip", each part sent raw (its size equal to the raw
//                  size) when coding does not make it smaller.
//   createsession  ?action=createsession
//                  200 with the header "session" = a new id ("1", "2", ...),
//                  "Content-Length: 0", no body.
//   query          ?action=query&box=...&compression=C&dataset=NAME
//                   &debugid=N&field=F&fromh=A&maxh=M&mode=1|2
//                   [&nsamples=X Y Z&query2world=16 numbers]
//                   &session=S&time=T&toh=B
//                  runs the pass on the server through the storage library's
//                  query engine: mode 1 a box query (KolvaCreateQuery over the
//                  "box" text "x1 y1 z1 x2 y2 z2" truncated to integers, axes
//                  3 and 4 zero, levels A..B at maxh M); mode 2 a point query
//                  (KolvaCreateLocQuery with the per-axis counts of
//                  "nsamples", levels 0..B at M, its points laid on the grid
//                  of "query2world" as a point query's owner lays them:
//                  origin column 3, steps column a / (n_a - 1), truncated).
//                  200 with "kolva-buffer-size" and "kolva-bitfield-size" (the
//                  byte counts of the two parts in the body) and, when C is
//                  not empty, "kolva-compression" C; body: the query's
//                  samples (KolvaGetNumBytes(dtype, ndtype, totsamples)) then
//                  its bitmask (one bit per sample, only when the field has
//                  one), compressed as for hzdata when C is set. An unknown
//                  session or a query that cannot be made answers 404.
//
// Every answer but the faults' carries "kolva-svn-revision: 8746" and
// "Content-Length"; an unknown action, data set or field, a malformed
// number, a range that is no block, or a block the source cannot read is
// answered "404 NotFound". A request with "Connection: Keep-Alive" is
// answered with the same header and the connection stays open for the next
// request; otherwise the server closes after the answer.
//
// Faults (setFault): each spoils the answers to matching requests, after
// letting `skip` of them through, for `count` of them (-1: all): 404, an
// unparsable head, silence, a cut body with close or with silence, a reset,
// a delay, a header dropped or set to another value (wrong
// "Content-Length", "kolva-buffer-size", "kolva-bitfield-size",
// "kolva-nsamples", a missing "session"), a body cut shorter or with bytes
// changed.
//
// Use:
//   KolvaTest::TestDataServer server;
//   ASSERT_TRUE(server.addDataset("ds", "/tmp/.../ds.idx"));  // or a header text and a block source
//   ASSERT_TRUE(server.start());
//   KolvaCpp::Url url(server.url("ds"));   // "http://127.0.0.1:PORT/mod_kolva?dataset=ds"
//   server.setFault({KolvaTest::DataFault::NotFound, "hzdata", 0, 1});  // the next block fails
//
// Bounds: nothing waits without limit. A block source that keeps answering
// 2 is given up after kWaitLimitMs (the block is then 404); stalls and delays
// end at stop().
//
// Threading: addDataset before start(); start(), stop() and the destructor on
// the test's thread. The answers are made on the server thread, one request
// at a time: a block source handed to the server is used by that thread
// while the server runs, and the test must not use it meanwhile. setFault,
// clearFaults and the record readers are safe from any thread.
#ifndef KOLVA_TESTS_SUPPORT_TEST_DATA_SERVER_H
#define KOLVA_TESTS_SUPPORT_TEST_DATA_SERVER_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_io.h"
#include "tests/support/kolva_test_http_server.h"

namespace KolvaTest {

// A misbehaviour of the data server.
struct DataFault {
  enum Kind {
    NotFound,      // "HTTP/1.0 404 NotFound" with an empty body
    BadHead,       // a head that does not parse ("garbage" lines), then close
    Stall,         // nothing at all; the connection is held open
    StallMidBody,  // the head and half the body, then the connection is held open
    CloseEarly,    // the head and half the body, then close
    Reset,         // the head, then a reset (no body)
    Delay,         // the right answer after delayMs
    DropHeader,    // the right answer without the header `header`
    SetHeader,     // the right answer with the header `header` = `value` (added when absent)
    TruncateBody,  // the right head with the body cut to half, "Content-Length" telling that half
    CorruptBody,   // the right head with every body byte inverted
    Trickle        // the right answer, one byte every delayMs
  };
  Kind kind = NotFound;
  std::string action;  // only requests of this action; empty: every request
  int skip = 0;        // matching requests answered correctly first
  int count = -1;      // matching requests spoiled after them; -1: all
  std::string header;  // DropHeader, SetHeader
  std::string value;   // SetHeader
  int delayMs = 0;     // Delay, Trickle
};

class TestDataServer {
 public:
  // Longest a block source may keep answering 2 for one block.
  static constexpr int kWaitLimitMs = 5000;

  TestDataServer();
  // stop(), then frees the data sets (and the disk accesses it made).
  ~TestDataServer();

  TestDataServer(const TestDataServer&) = delete;
  TestDataServer& operator=(const TestDataServer&) = delete;

  // Serves the IDX data set at idxPath as name: the header text is the
  // file's bytes, the blocks come from the storage library's disk access
  // over it (owned by the server). False when the file cannot be read or
  // parsed.
  bool addDataset(const std::string& name, const std::string& idxPath);

  // Serves headerText as name, with blocks read through the record blocks
  // (not owned; it must outlive the server; its read and wait callbacks get
  // the fields of the server's own parse of headerText). False when the
  // text does not parse.
  bool addDataset(const std::string& name, const std::string& headerText, KolvaAccess* blocks);

  // The server's own parse of a data set's header (null for an unknown
  // name); it lives as long as the server.
  KolvaFile* file(const std::string& name) const;

  // Starts listening (see HttpTestServer::start).
  bool start();
  // Stops: every connection closes, later connections are refused.
  void stop();
  int port() const { return http_.port(); }

  // "http://127.0.0.1:PORT/mod_kolva?dataset=NAME", with "&" and extra
  // appended when extra is not empty (e.g. "compression=zip").
  std::string url(const std::string& dataset, const std::string& extra = std::string()) const;

  // Adds a fault; faults are tried in the order added, the first that
  // matches a request (and still has spoils left) decides its answer.
  void setFault(const DataFault& fault);
  void clearFaults();

  // ---- Records (see HttpTestServer).
  std::vector<HttpTestRequest> requests() const { return http_.requests(); }
  // Requests of one action, in order of arrival.
  std::vector<HttpTestRequest> requests(const std::string& action) const;
  int requestCount() const { return http_.requestCount(); }
  int connectionCount() const { return http_.connectionCount(); }
  int maxOpenConnections() const { return http_.maxOpenConnections(); }
  int openConnectionCount() const { return http_.openConnectionCount(); }
  bool waitForRequests(int n, int timeoutMs = 5000) const { return http_.waitForRequests(n, timeoutMs); }
  bool waitForClosedConnections(int n, int timeoutMs = 5000) const {
    return http_.waitForClosedConnections(n, timeoutMs);
  }
  // Sessions handed out so far.
  std::vector<std::string> sessions() const;

  HttpTestServer& http() { return http_; }

 private:
  struct Dataset;
  struct Answer;

  HttpTestReply handle(const HttpTestRequest& request);
  bool answer(const HttpTestRequest& request, Answer* out);
  bool answerHzdata(const HttpTestRequest& request, Dataset& ds, Answer* out);
  bool answerQuery(const HttpTestRequest& request, Dataset& ds, Answer* out);
  HttpTestReply spoil(const DataFault& fault, const Answer& answer) const;
  // The fault that decides this request's answer, counted; false when none.
  bool takeFault(const HttpTestRequest& request, DataFault* fault);

  mutable std::mutex mutex_;  // guards faults_, used_, sessions_
  std::vector<DataFault> faults_;
  std::vector<int> used_;  // per fault: matching requests seen
  std::vector<std::string> sessions_;
  std::map<std::string, std::unique_ptr<Dataset>> datasets_;  // fixed once started
  HttpTestServer http_;
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_TEST_DATA_SERVER_H
