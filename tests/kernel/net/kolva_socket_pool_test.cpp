// SocketPool against a real loopback server: keep-alive reuse, replacement
// connections, misbehaving answers, silent and refusing peers, closing from
// another thread and the pool's own lifetime.
#include "kernel/net/kolva_socket_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "kernel/core/kolva_clock.h"
#include "tests/support/kolva_test_http_server.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;
using KolvaTest::HttpTestReply;
using KolvaTest::HttpTestRequest;
using KolvaTest::HttpTestServer;
using Job = SocketPool::RequestResponse::Ptr;

namespace {

HttpRequest blockRequest(int id) {
  HttpRequest request("/mod_kolva", "GET");
  request.params["action"] = "hzdata";
  request.params["from"] = std::to_string(id);
  return request;
}

// Pumps the pool as the network access does (30 ms poll, one cycle per
// call) until n jobs came back or timeoutMs passed; every pump is followed
// by check(pool), when given.
template <typename Check>
std::vector<Job> pump(SocketPool& pool, size_t n, Check check, int timeoutMs = 5000) {
  std::vector<Job> done;
  int64_t deadline = Clock::now() + timeoutMs;
  while (done.size() < n && Clock::now() < deadline) {
    for (const Job& job : pool.processJobs(30, 0)) done.push_back(job);
    check(pool);
  }
  return done;
}
std::vector<Job> pump(SocketPool& pool, size_t n, int timeoutMs = 5000) {
  return pump(
      pool, n, [](SocketPool&) {}, timeoutMs);
}

std::string bodyOf(const Job& job) {
  return std::string(reinterpret_cast<const char*>(job->body.data), static_cast<size_t>(job->body.size));
}

int jobsInTransfer(const SocketPool& pool) {
  return static_cast<int>(
      std::count_if(pool.jobs.begin(), pool.jobs.end(), [](const Job& j) { return bool(j->socket); }));
}

// True when the jobs given a connection so far (those finished included)
// are the first ones submitted: the jobs still waiting are the last of the
// submitted ones.
bool servedInSubmissionOrder(const SocketPool& pool, int submitted) {
  std::vector<int> waiting;
  for (const Job& job : pool.jobs)
    if (!job->socket) waiting.push_back(job->id);
  for (size_t i = 0; i < waiting.size(); ++i)
    if (waiting[i] != submitted - static_cast<int>(waiting.size() - i)) return false;
  return true;
}

// A keep-alive server answering "block <from>" to every request.
HttpTestServer::Handler keepAliveBlocks() {
  return
      [](const HttpTestRequest& r) { return HttpTestReply::ok("block " + r.param("from", "?"), {}, true); };
}

}  // namespace

TEST(SocketPoolTest, RequestBytesOnTheWireAndTheAnswer) {
  HttpTestServer server(keepAliveBlocks());
  ASSERT_TRUE(server.start());
  SocketPool pool(false);
  ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 1, true));
  ASSERT_TRUE(pool.addRequest(blockRequest(7)));
  std::vector<Job> done = pump(pool, 1);
  ASSERT_EQ(done.size(), 1u);
  const Job& job = done[0];
  EXPECT_EQ(job->response.status, 200);
  EXPECT_EQ(bodyOf(job), "block 7");
  EXPECT_EQ(job->id, 0);
  EXPECT_EQ(job->socket, nullptr);
  EXPECT_EQ(job->pool, nullptr);  // a finished job no longer refers to the pool
  EXPECT_EQ(job->request.getHeader("Connection", ""), "Keep-Alive");
  ASSERT_TRUE(server.waitForRequests(1));
  EXPECT_EQ(server.requests()[0].raw,
            "GET /mod_kolva?action=hzdata&from=7 HTTP/1.0\r\n"
            "Connection: Keep-Alive\r\n"
            "kolva-svn-revision: 8746\r\n"
            "\r\n");
  EXPECT_EQ(server.receivedBytes()[0], server.requests()[0].raw);
  EXPECT_EQ(pool.statistics.ok, 1);
  EXPECT_EQ(pool.statistics.bytesRead, 7);
  EXPECT_EQ(pool.statistics.bytesWritten, int64_t(server.requests()[0].raw.size()));
  EXPECT_EQ(pool.idle.size(), 1u);  // kept alive
}

TEST(SocketPoolTest, KeepAliveConnectionsAreReusedUpToTheMaximum) {
  HttpTestServer server(keepAliveBlocks());
  ASSERT_TRUE(server.start());
  SocketPool pool(false);
  ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 2, true));
  // The first job opens both connections. A new job takes a connection
  // whose connect has completed by then, even when an earlier job is still
  // waiting: so the others come once both connections stand and job 0 holds
  // one, and from then on every job that waits is served in turn.
  ASSERT_TRUE(pool.addRequest(blockRequest(0)));
  ASSERT_TRUE(server.waitForConnections(2));
  std::vector<Job> done = pool.processJobs(0, 0);
  EXPECT_TRUE(servedInSubmissionOrder(pool, 1));
  for (int i = 1; i < 5; ++i) {
    ASSERT_TRUE(pool.addRequest(blockRequest(i)));
    EXPECT_TRUE(servedInSubmissionOrder(pool, i + 1)) << "after job " << i;
  }
  int mostInTransfer = 0;
  bool inOrder = true;
  for (const Job& job : pump(pool, 5 - done.size(), [&](SocketPool& p) {
         mostInTransfer = std::max(mostInTransfer, jobsInTransfer(p));
         inOrder = inOrder && servedInSubmissionOrder(p, 5);
       }))
    done.push_back(job);
  ASSERT_EQ(done.size(), 5u);
  EXPECT_TRUE(inOrder);
  std::map<int, std::string> bodies;
  for (const Job& job : done) {
    EXPECT_EQ(job->response.status, 200);
    bodies[job->id] = bodyOf(job);
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bodies[i], "block " + std::to_string(i));
  EXPECT_LE(mostInTransfer, 2);
  EXPECT_EQ(server.connectionCount(), 2);  // never more connections than the maximum
  EXPECT_EQ(server.requestCount(), 5);
  // Each connection served its jobs one after the other, in submission order.
  std::map<int, int> lastJobOn;
  for (const HttpTestRequest& request : server.requests()) {
    int id = std::stoi(request.param("from", "-1"));
    auto last = lastJobOn.find(request.connection);
    if (last != lastJobOn.end()) {
      EXPECT_GT(id, last->second) << "connection " << request.connection;
    }
    lastJobOn[request.connection] = id;
  }
  EXPECT_EQ(pool.connected, 2);
  EXPECT_EQ(pool.statistics.socketOpens, 2);
  EXPECT_EQ(pool.statistics.poolUses, 5);
  EXPECT_EQ(pool.statistics.addJob, 5);
}

TEST(SocketPoolTest, ConnectionsWithoutKeepAliveAreReplaced) {
  // The server closes after each answer; "keep-alive" in another case does
  // not count either.
  HttpTestServer server([](const HttpTestRequest& r) {
    if (r.param("from", "") == "1") return HttpTestReply::ok("one", {{"Connection", "keep-alive"}});
    return HttpTestReply::ok("other");
  });
  ASSERT_TRUE(server.start());
  SocketPool pool(false);
  ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 1, true));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.addRequest(blockRequest(i)));
  std::vector<Job> done = pump(pool, 3, [&](SocketPool& p) { EXPECT_LE(p.connected, 1); });
  ASSERT_EQ(done.size(), 3u);
  for (const Job& job : done) EXPECT_EQ(job->response.status, 200);
  EXPECT_EQ(bodyOf(done[1]), "one");
  EXPECT_GE(server.connectionCount(), 3);  // one per answer, the replacement opened at once
  EXPECT_LE(server.maxOpenConnections(), 2);
  EXPECT_EQ(pool.connected, 1);
  EXPECT_TRUE(pool.idle.empty());
}

TEST(SocketPoolTest, AnIdleConnectionClosedByTheServerIsNotUsed) {
  // The answer claims keep-alive, but the server closes the connection.
  HttpTestServer server([](const HttpTestRequest& r) {
    HttpTestReply reply = HttpTestReply::ok("x" + r.param("from", ""), {{"Connection", "Keep-Alive"}});
    return reply;
  });
  ASSERT_TRUE(server.start());
  SocketPool pool(false);
  ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 1, true));
  ASSERT_TRUE(pool.addRequest(blockRequest(1)));
  ASSERT_EQ(pump(pool, 1).size(), 1u);
  ASSERT_EQ(pool.idle.size(), 1u);
  ASSERT_TRUE(server.waitForClosedConnections(1));
  // The idle connection reads the server's close before it is offered again.
  Socket::Ptr closed = pool.idle.front();
  int64_t deadline = Clock::now() + 5000;
  while (!closed->isReady(false) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(closed->isReady(false));
  closed.reset();

  ASSERT_TRUE(pool.addRequest(blockRequest(2)));
  std::vector<Job> done = pump(pool, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]->response.status, 200);
  EXPECT_EQ(bodyOf(done[0]), "x2");
  EXPECT_EQ(pool.statistics.fail, 0);
}

TEST(SocketPoolTest, LargeBodiesAndSlowPieces) {
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + 3);
  HttpTestServer server([&](const HttpTestRequest& r) {
    HttpTestReply reply =
        HttpTestReply::ok(r.param("from", "") == "0" ? big : std::string("small"), {}, true);
    if (r.param("from", "") == "1") {
      reply.pieceBytes = 7;  // head and body in many small pieces
      reply.pieceDelayMs = 1;
    }
    return reply;
  });
  ASSERT_TRUE(server.start());
  SocketPool pool(false);
  ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 2, true));
  ASSERT_TRUE(pool.addRequest(blockRequest(0), int64_t(big.size())));
  ASSERT_TRUE(pool.addRequest(blockRequest(1)));
  std::vector<Job> done = pump(pool, 2);
  ASSERT_EQ(done.size(), 2u);
  for (const Job& job : done) {
    EXPECT_EQ(job->response.status, 200);
    EXPECT_EQ(bodyOf(job), job->id == 0 ? big : std::string("small"));
  }
}

// Answers that must fail (404, empty body) or finish with what the Part
// gives, each on its own connection of one pool.
TEST(SocketPoolTest, MisbehavingAnswers) {
  KolvaTest::TestApplication app;
  const std::string hugeHead = "HTTP/1.0 200 OK\r\nX: " + std::string(5000, 'h') + "\r\n\r\n";
  // Head and body together fill the head block exactly.
  const std::string prefix = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nX: ", suffix = "\r\n\r\nok";
  const std::string justFits =
      prefix + std::string(SocketPool::kHeadCapacity - 1 - prefix.size() - suffix.size(), 'f') + suffix;
  struct Case {
    const char* name;
    HttpTestReply reply;
    int status;
    const char* body;
  } cases[] = {
      {"plain", HttpTestReply::ok("fine"), 200, "fine"},
      {"no Content-Length", HttpTestReply::status(200, "OK"), 200, ""},
      {"malformed head", HttpTestReply::raw("HTTP/1.0 200 OK\r\nbroken line\r\n\r\n"), 0, ""},
      {"status 500", HttpTestReply::status(500, "Error", {{"Content-Length", "3"}}, "bad"), 500, "bad"},
      {"letters in Content-Length", HttpTestReply::status(200, "OK", {{"Content-Length", "12x"}}, "12x"), 404,
       ""},
      {"negative Content-Length", HttpTestReply::status(200, "OK", {{"Content-Length", "-5"}}, "abc"), 404,
       ""},
      {"Content-Length over the cap", HttpTestReply::status(200, "OK", {{"Content-Length", "1001"}}), 404,
       ""},
      {"Content-Length smaller than received",
       HttpTestReply::status(200, "OK", {{"Content-Length", "2"}}, "more than two"), 404, ""},
      {"body cut short", HttpTestReply::status(200, "OK", {{"Content-Length", "50"}}, "short"), 404, ""},
      {"head cut short", HttpTestReply::raw("HTTP/1.0 200 OK\r\nContent-Len"), 404, ""},
      {"huge head", HttpTestReply::raw(hugeHead), 404, ""},
      {"head of 4191 bytes", HttpTestReply::raw(justFits), 200, "ok"},
      {"reset",
       [] {
         HttpTestReply r = HttpTestReply::raw("");
         r.reset = true;
         return r;
       }(),
       404, ""},
  };
  ASSERT_EQ(justFits.size(), size_t(SocketPool::kHeadCapacity - 1));
  const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
  HttpTestServer server(
      [&](const HttpTestRequest& r) { return cases[std::stoi(r.param("from", "0"))].reply; });
  ASSERT_TRUE(server.start());
  SocketPool pool(false);
  ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 4, true));
  for (int i = 0; i < n; ++i) ASSERT_TRUE(pool.addRequest(blockRequest(i), 1000));
  std::vector<Job> done = pump(pool, static_cast<size_t>(n));
  ASSERT_EQ(done.size(), size_t(n));
  int failed = 0;
  for (const Job& job : done) {
    const Case& c = cases[job->id];
    EXPECT_EQ(job->response.status, c.status) << c.name;
    EXPECT_EQ(bodyOf(job), c.body) << c.name;
    EXPECT_EQ(job->pool, nullptr) << c.name;
    if (c.status == 404) ++failed;
  }
  EXPECT_EQ(pool.statistics.fail, failed);
  EXPECT_LE(server.maxOpenConnections(), 5);  // 4, and at most one replacement on the way
}

TEST(SocketPoolTest, SilentPeerFailsTheJobAfterTheInactivityTimeout) {
  HttpTestServer server([](const HttpTestRequest& r) {
    if (r.param("from", "") == "0") return HttpTestReply::stalled();
    return HttpTestReply::stalled("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  });
  ASSERT_TRUE(server.start());
  SocketPool pool(false, 150);
  ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 2, true));
  // Taken before the jobs exist: no activity of theirs comes before it.
  int64_t start = Clock::now();
  ASSERT_TRUE(pool.addRequest(blockRequest(0)));
  ASSERT_TRUE(pool.addRequest(blockRequest(1)));
  std::vector<Job> done = pump(pool, 2);
  int64_t ms = Clock::now() - start;
  ASSERT_EQ(done.size(), 2u);
  for (const Job& job : done) EXPECT_EQ(job->response.status, 404);
  EXPECT_GE(ms, 100);
  EXPECT_LT(ms, 4000);
  EXPECT_EQ(pool.statistics.fail, 2);
}

TEST(SocketPoolTest, JobsFailAtTheirDeadlineWhateverTheyAreDoing) {
  // The server trickles one answer, never answers the others: with two
  // connections, two jobs are in transfer and four wait for a connection.
  // Every job fails 200 ms after it was made (no inactivity time-out comes
  // near: a byte arrives every 20 ms, and the default is a minute), all at
  // once instead of one minute per block.
  HttpTestServer server([](const HttpTestRequest& r) {
    if (r.param("from", "") != "0") return HttpTestReply::stalled();
    HttpTestReply reply = HttpTestReply::ok(std::string(1000, 'b'));
    reply.pieceBytes = 1;
    reply.pieceDelayMs = 20;
    return reply;
  });
  ASSERT_TRUE(server.start());
  SocketPool pool(false, Socket::kDefaultInactivityTimeout, 200);
  ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 2, true));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.addRequest(blockRequest(i)));
  std::vector<Job> done = pump(pool, 6, 20000);
  ASSERT_EQ(done.size(), 6u);
  for (const Job& job : done) {
    EXPECT_EQ(job->response.status, 404);
    EXPECT_EQ(job->body.size, 0);
  }
  EXPECT_EQ(pool.statistics.fail, 6);
  // Connections that served a late job are replaced, not reused half-read.
  EXPECT_LE(pool.connected, 2);

  // A job made now has a deadline of its own and is answered.
  server.setHandler([](const HttpTestRequest&) { return HttpTestReply::ok("fine", {}, true); });
  ASSERT_TRUE(pool.addRequest(blockRequest(9)));
  done = pump(pool, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]->response.status, 200);
  EXPECT_EQ(bodyOf(done[0]), "fine");
}

TEST(SocketPoolTest, JobsFailWhenNoConnectionCanBeOpened) {
  int port = HttpTestServer::unusedPort();
  ASSERT_GT(port, 0);
  SocketPool pool(false, 150);
  ASSERT_TRUE(pool.open("127.0.0.1", port, 2, true));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.addRequest(blockRequest(i)));
  int64_t start = Clock::now();
  std::vector<Job> done = pump(pool, 3);
  ASSERT_EQ(done.size(), 3u);
  for (const Job& job : done) EXPECT_EQ(job->response.status, 404);
  EXPECT_LT(Clock::now() - start, 4000);
  EXPECT_LE(pool.connected, 2);
}

TEST(SocketPoolTest, ClosedPoolRefusesAndHandsPendingJobsBack) {
  KolvaTest::TestApplication app;
  HttpTestServer server([](const HttpTestRequest&) { return HttpTestReply::stalled(); });
  ASSERT_TRUE(server.start());
  SocketPool pool(false);
  EXPECT_FALSE(pool.addRequest(blockRequest(0)));  // created closed
  ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 2, true));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.addRequest(blockRequest(i)));
  pump(pool, 1, 100);
  pool.close();
  EXPECT_FALSE(pool.isOpen());
  EXPECT_FALSE(pool.addRequest(blockRequest(9)));
  EXPECT_NE(app.logText().find("SOCKPOOL  INFO Closed SocketPool\n"), std::string::npos) << app.logText();
  std::vector<Job> done = pool.processJobs(30, 0);
  ASSERT_EQ(done.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(done[i]->id, i);  // submission order
    EXPECT_EQ(done[i]->response.status, 404);
    EXPECT_EQ(done[i]->body.size, 0);
    EXPECT_EQ(done[i]->socket, nullptr);
  }
  EXPECT_TRUE(pool.jobs.empty());
  EXPECT_TRUE(pool.processJobs(30, 0).empty());
}

TEST(SocketPoolTest, ReopeningKeepsOrDropsConnectionsAndStatistics) {
  HttpTestServer server(keepAliveBlocks());
  ASSERT_TRUE(server.start());
  HttpTestServer other(keepAliveBlocks());
  ASSERT_TRUE(other.start());
  SocketPool pool(false);
  ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 2, true));
  ASSERT_TRUE(pool.addRequest(blockRequest(0)));
  ASSERT_EQ(pump(pool, 1).size(), 1u);
  ASSERT_EQ(pool.idle.size(), 1u);

  pool.close();
  ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 2, true));  // same target: kept
  EXPECT_EQ(pool.idle.size(), 1u);
  EXPECT_EQ(pool.connected, 2);
  EXPECT_EQ(pool.statistics.ok, 1);
  EXPECT_EQ(pool.nextJobId, 0);
  ASSERT_TRUE(pool.addRequest(blockRequest(1)));
  ASSERT_EQ(pump(pool, 1).size(), 1u);
  EXPECT_EQ(server.connectionCount(), 2);

  ASSERT_TRUE(pool.open("127.0.0.1", other.port(), 2, true));  // another port: dropped
  EXPECT_TRUE(pool.idle.empty());
  EXPECT_TRUE(pool.connecting.empty());
  EXPECT_EQ(pool.connected, 0);
  EXPECT_EQ(pool.statistics.ok, 0);
  ASSERT_TRUE(server.waitForClosedConnections(2));
  ASSERT_TRUE(pool.addRequest(blockRequest(2)));
  std::vector<Job> done = pump(pool, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(bodyOf(done[0]), "block 2");
}

TEST(SocketPoolTest, CloseFromAnotherThreadWhilePumping) {
  HttpTestServer server([](const HttpTestRequest&) { return HttpTestReply::stalled(); });
  ASSERT_TRUE(server.start());
  SocketPool pool(false);  // default time-out: only close ends the jobs
  ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 2, true));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.addRequest(blockRequest(i)));
  std::atomic<bool> pumping{false};
  std::thread closer([&] {
    while (!pumping) std::this_thread::yield();
    server.waitForRequests(2);
    pool.close();
  });
  std::vector<Job> done;
  int64_t deadline = Clock::now() + 5000;
  while (done.size() < 4 && Clock::now() < deadline) {
    pumping = true;
    for (const Job& job : pool.processJobs(30, 0)) done.push_back(job);
  }
  closer.join();
  ASSERT_EQ(done.size(), 4u);
  for (const Job& job : done) EXPECT_EQ(job->response.status, 404);
  EXPECT_TRUE(pool.jobs.empty());
}

TEST(SocketPoolTest, OutdatedFromAPooledAnswer) {
  KolvaTest::TestApplication app;
  HttpTestServer server([](const HttpTestRequest&) {
    return HttpTestReply::status(200, "OK", {{"Content-Length", "0"}, {"kolva-svn-revision", "8747"}});
  });
  ASSERT_TRUE(server.start());
  SocketPool pool(false);
  ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 1, true));
  ASSERT_TRUE(pool.addRequest(blockRequest(0)));
  EXPECT_FALSE(app->outdated);
  ASSERT_EQ(pump(pool, 1).size(), 1u);
  EXPECT_TRUE(app->outdated);
}

TEST(SocketPoolTest, IllFormedRequestIsRefused) {
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  SocketPool pool(false);
  ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 1, true));
  HttpRequest request = blockRequest(0);
  request.headers["session"] = "s\r\nX: y";
  EXPECT_FALSE(pool.addRequest(request));
  EXPECT_TRUE(pool.jobs.empty());
  EXPECT_EQ(pool.statistics.addJob, 0);
}

TEST(SocketPoolTest, LogLines) {
  KolvaTest::TestApplication app;
  HttpTestServer server(keepAliveBlocks());
  ASSERT_TRUE(server.start());
  SocketPool pool(true);
  ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 1, true));
  ASSERT_TRUE(pool.addRequest(blockRequest(0)));
  ASSERT_EQ(pump(pool, 1).size(), 1u);
  pool.printStatistics(true);
  pool.printStatistics(false);
  std::string log = app.logText();
  EXPECT_NE(log.find("SOCKETPOOL  INFO Opened connection for SocketPool\n"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex("SOCKETPOOL  INFO    ID\\[0\\] kb\\(0\\) localport\\([1-9][0-9]*\\) "
                      "created\\(-?[0-9]+\\) assigned\\(-?[0-9]+\\) first_send\\(-?[0-9]+\\) "
                      "last_send\\(-?[0-9]+\\) first_recv\\(-?[0-9]+\\) last_recv\\(-?[0-9]+\\) "
                      "finished\\(-?[0-9]+\\)\n")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex("SOCKPOOL  INFO msec\\( *[0-9]+\\) kbsec\\( *[0-9]+\\) "
                      "request\\[ok\\(1\\) fail\\(0\\)\\] bytes\\[read\\(7\\) write\\([0-9]+\\)\\] "
                      "open\\[socket\\(1\\) pool\\(1\\)\\] addJob\\(1\\) dispatch\\([0-9]+\\) "
                      "socket\\[connected\\(1\\) max\\(1\\)\\]\n")))
      << log;
  // Right after the reset: counters 0, and kbsec 0.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("kbsec\\(  0\\) request\\[ok\\(0\\) fail\\(0\\)\\] bytes\\[read\\(0\\) "
                      "write\\(0\\)\\] open\\[socket\\(0\\) pool\\(0\\)\\] addJob\\(0\\) "
                      "dispatch\\(0\\) socket\\[connected\\(1\\) max\\(1\\)\\]\n")))
      << log;
}

// ---------------------------------------------------------------------------
// Lifetime

TEST(SocketPoolTest, FinishedJobsOutliveThePool) {
  HttpTestServer server(keepAliveBlocks());
  ASSERT_TRUE(server.start());
  std::vector<Job> done;
  {
    SocketPool pool(false);
    ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 1, true));
    ASSERT_TRUE(pool.addRequest(blockRequest(3)));
    done = pump(pool, 1);
  }
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(bodyOf(done[0]), "block 3");
  done.clear();  // the job's destructor must not reach the gone pool
}

TEST(SocketPoolTest, DestructorOpensNoNewConnections) {
  HttpTestServer server([](const HttpTestRequest&) { return HttpTestReply::stalled(); });
  ASSERT_TRUE(server.start());
  {
    SocketPool pool(false);
    ASSERT_TRUE(pool.open("127.0.0.1", server.port(), 1, true));
    ASSERT_TRUE(pool.addRequest(blockRequest(0)));
    ASSERT_TRUE(pool.addRequest(blockRequest(1)));
    pump(pool, 1, 50);
    ASSERT_TRUE(server.waitForRequests(1));
  }  // the serving connection is dropped; no replacement may follow
  ASSERT_TRUE(server.waitForClosedConnections(1));
  EXPECT_FALSE(server.waitForConnections(2, 200));
  EXPECT_EQ(server.connectionCount(), 1);
}
