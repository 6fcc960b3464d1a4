// Socket, HttpRequest and HttpResponse against a real loopback server.
#include "kernel/net/kolva_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kernel/core/kolva_clock.h"
#include "tests/support/kolva_test_http_server.h"
#include "tests/support/kolva_test_support.h"

using namespace KolvaCpp;
using KolvaTest::HttpTestReply;
using KolvaTest::HttpTestRequest;
using KolvaTest::HttpTestServer;

namespace {

// The header that a new request carries by itself. The exact-bytes test builds its expected text
// from this line, while other expectations below spell out 8746 as a literal, so a new revision
// number has to be carried to them too.
const char kRevisionLine[] = "kolva-svn-revision: 8746\r\n";

// The dataset goes into params unencoded. Encoding happens when getUrlWithParams builds the text,
// which is why tests can pass spaces, CR or NUL here.
HttpRequest readidxRequest(const std::string& dataset) {
  HttpRequest request("/mod_kolva", "GET");
  request.params["action"] = "readidx";
  request.params["dataset"] = dataset;
  return request;
}

// A server answering every request with the same reply.
struct FixedServer {
  // The handler keeps its own copy of the reply, so the caller's object may change or go out of
  // scope while the server runs. A constructor cannot use ASSERT_TRUE, so the result of start() is
  // kept in started and each test asserts it before connecting.
  explicit FixedServer(HttpTestReply reply) : server([reply](const HttpTestRequest&) { return reply; }) {
    started = server.start();
  }
  HttpTestServer server;
  bool started = false;
};

// Opens a socket to the server and sends one request for "ds".
bool connectAndAsk(Socket& socket, const HttpTestServer& server) {
  // If open fails, nothing is written. True means only that the request was sent: the answer is
  // still unread in the connection.
  return socket.open("127.0.0.1", server.port()) && socket.writeRequest(readidxRequest("ds"));
}

// Milliseconds the body takes.
template <typename Body>
int64_t elapsedMs(Body body) {
  // The body's own result is dropped, so callers capture their locals by reference and assign to
  // them inside it.
  int64_t start = Clock::now();
  body();
  return Clock::now() - start;
}

}  // namespace

// ---------------------------------------------------------------------------
// Request text

TEST(HttpRequestTest, UrlWithParamsSortsKeysAndEncodesValues) {
  HttpRequest request = readidxRequest("my data");
  EXPECT_EQ(request.getUrlWithParams(), "/mod_kolva?action=readidx&dataset=my%20data");

  HttpRequest bare("/mod_kolva", "GET");
  // Without parameters there is no trailing '?'.
  EXPECT_EQ(bare.getUrlWithParams(), "/mod_kolva");

  // Keys in byte order: upper case before lower case; keys are not encoded.
  bare.params["b"] = "1/2";
  // An empty value still produces "B=", so the key is not lost. 'B' (0x42) sorts before 'b' (0x62)
  // although it is inserted second.
  bare.params["B"] = "";
  EXPECT_EQ(bare.getUrlWithParams(), "/mod_kolva?B=&b=1%2F2");
}

TEST(HttpRequestTest, HeadTextAndVersion) {
  HttpRequest request = readidxRequest("ds");
  request.headers["Connection"] = "Keep-Alive";
  // Connection was added after the built-in revision header but comes out first, because headers
  // too are written in key order: 'C' is 0x43 and 'k' is 0x6B.
  EXPECT_EQ(request.toString(),
            "GET /mod_kolva?action=readidx&dataset=ds HTTP/1.0\r\n"
            "Connection: Keep-Alive\r\n"
            "kolva-svn-revision: 8746\r\n"
            "\r\n");
  EXPECT_EQ(request.version, "HTTP/1.0");  // an empty version is stored as written

  request.version = "HTTP/1.1";
  // The first 50 characters are the 49 of the request line plus its '\r', so the comparison ends
  // just past the version and leaves the headers out.
  EXPECT_EQ(request.toString().substr(0, 50), "GET /mod_kolva?action=readidx&dataset=ds HTTP/1.1\r");
  EXPECT_EQ(request.version, "HTTP/1.1");

  HttpRequest empty;
  EXPECT_EQ(empty.method, "");
  // Even a default-made request, with no method or url, already holds the revision header. The
  // second argument of getHeader is what comes back for a missing key, as the next check shows.
  EXPECT_EQ(empty.getHeader("kolva-svn-revision", "none"), "8746");
  EXPECT_EQ(empty.getHeader("Connection", "none"), "none");

  HttpRequest copy = request;  // copies all five fields
  // The text is built from the method, url, parameters, version and headers, so a field missed by
  // the copy would show up here.
  EXPECT_EQ(copy.toString(), request.toString());
}

TEST(HttpRequestTest, OutsideTextCannotAddLines) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer. Each one damages a single
    // part of the request, so a failure points to the check for that part.
    void (*spoil)(HttpRequest&);
  } cases[] = {
      {"CR in a header value", [](HttpRequest& r) { r.headers["session"] = "abc\r\nX-Evil: 1"; }},
      {"LF in a header key", [](HttpRequest& r) { r.headers["a\nb"] = "1"; }},
      {"NUL in a header value", [](HttpRequest& r) { r.headers["session"] = std::string("a\0b", 3); }},
      {"LF in the url", [](HttpRequest& r) { r.url = "/mod_kolva\nGET /other"; }},
      {"CR in the method", [](HttpRequest& r) { r.method = "GET\r"; }},
      {"LF in the version", [](HttpRequest& r) { r.version = "HTTP/1.0\n"; }},
      {"CR in a parameter key", [](HttpRequest& r) { r.params["a\r"] = "1"; }},
  };
  for (const Case& c : cases) {
    // A fresh request for each case keeps the damage of one case from hiding a missed check in the
    // next. It is confirmed well formed before it is spoiled.
    HttpRequest request = readidxRequest("ds");
    EXPECT_TRUE(request.isWellFormed());
    c.spoil(request);
    EXPECT_FALSE(request.isWellFormed()) << c.what;
  }
  // Parameter values are percent-encoded, so any byte is fine there.
  HttpRequest request = readidxRequest(std::string("a\r\nb\0c", 6));
  EXPECT_TRUE(request.isWellFormed());
  EXPECT_EQ(request.getUrlWithParams(), "/mod_kolva?action=readidx&dataset=a%0D%0Ab%00c");
}

TEST(HttpRequestTest, SocketSendsNothingOfAnIllFormedRequest) {
  KolvaTest::HttpTestServer server;
  ASSERT_TRUE(server.start());
  Socket socket;
  ASSERT_TRUE(socket.open("127.0.0.1", server.port()));
  HttpRequest request = readidxRequest("ds");
  request.headers["session"] = "1\r\n\r\nGET /evil HTTP/1.0";
  // The check covers the whole request before the first byte goes out. Sending the good leading
  // part and then stopping would leave a partial request at the server.
  EXPECT_FALSE(socket.writeRequest(request));
  // The server must have accepted this connection before it is closed, so that it is the one
  // recorded at index 0 below.
  ASSERT_TRUE(server.waitForConnections(1));
  socket.disconnect();
  socket.open("127.0.0.1", server.port());  // closes the first connection
  ASSERT_TRUE(server.waitForClosedConnections(1));
  // Read only after the server has seen the close, when no more bytes can arrive on that
  // connection. An earlier look could find it empty merely because the data was still on its way.
  EXPECT_EQ(server.receivedBytes()[0], "");
}

// ---------------------------------------------------------------------------
// Response heads

TEST(HttpResponseTest, ParseTable) {
  // A rejected head gives status 0 with version and reason empty too, never a partial result: the
  // "no colon" case starts with a valid status line and still yields nothing. A status too large
  // for an int is not rejected but held at 2147483647.
  struct Case {
    const char* text;
    int status;
    const char* version;
    const char* reason;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 200, "HTTP/1.1", "OK"},
      {"HTTP/1.0 404 Not Found\r\n\r\n", 404, "HTTP/1.0", "Not"},  // one word of the reason survives
      {"  HTTP/1.0   200\r\n", 200, "HTTP/1.0", ""},
      {"HTTP/1.0 200 OK", 200, "HTTP/1.0", "OK"},             // no blank line needed
      {"HTTP/1.0 200abc OK\r\n\r\n", 200, "HTTP/1.0", "OK"},  // status read as "%d" reads it
      {"", 0, "", ""},
      {"\r\n\r\n", 0, "", ""},
      {"garbage\r\n\r\n", 0, "", ""},  // no status
      {"HTTP/1.0 abc OK\r\n\r\n", 0, "", ""},
      {"HTTP/1.0 0 OK\r\n\r\n", 0, "", ""},
      {"HTTP/1.0 200 OK\r\nno colon here\r\n\r\n", 0, "", ""},  // a line without ':'
      {"HTTP/1.0 99999999999999 OK\r\n\r\n", 2147483647, "HTTP/1.0", "OK"},
  };
  for (const Case& c : cases) {
    HttpResponse r = HttpResponse::parse(c.text);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.version, c.version) << c.text;
    EXPECT_EQ(r.reason, c.reason) << c.text;
    // No text in the table has this header, so 8746 is the value each response starts with. It
    // survives even when the head is rejected.
    EXPECT_EQ(r.getHeader("kolva-svn-revision", ""), "8746") << c.text;
  }
}

TEST(HttpResponseTest, HeaderLines) {
  HttpResponse r = HttpResponse::parse(
      "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n  Spaced Key \t:  a: b \r\n: ignored\r\n"
      "dup: 1\r\ndup: 2\r\nempty:\r\nkolva-svn-revision: 8000\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  // Keys and values lose the spaces and tabs around them, while inner ones stay: "  Spaced Key \t"
  // becomes "Spaced Key" and "  a: b " becomes "a: b".
  EXPECT_EQ(r.getHeader("Content-Length", ""), "12");
  EXPECT_EQ(r.getHeader("Spaced Key", ""), "a: b");  // split at the first ':'
  EXPECT_EQ(r.getHeader("dup", ""), "2");            // the later one wins
  EXPECT_EQ(r.getHeader("empty", "x"), "");
  EXPECT_EQ(r.getHeader("kolva-svn-revision", ""), "8000");  // the peer's replaces ours
  EXPECT_EQ(r.headers.size(), 5u);                           // the empty key is dropped

  HttpResponse spec = HttpResponse::parse("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");
  // Content-Length plus the preset revision header make two.
  EXPECT_EQ(spec.headers.size(), 2u);
  HttpResponse made(404);
  EXPECT_EQ(made.status, 404);
  EXPECT_EQ(made.getHeader("kolva-svn-revision", ""), "8746");
}

TEST(HttpResponseTest, ContentLengthMustBeDigitsWithinTheCap) {
  struct Case {
    const char* header;  // null: no header
    // The cap is inclusive: with 100, a length of 100 passes and 101 gives -1.
    int64_t cap;
    // -1 means a length that must not be used, and 0 stands for both a missing and an empty
    // header. The last case, 5000000000, is above 4294967296, so it fails if the value ever passes
    // through 32 bits.
    int64_t length;
  } cases[] = {
      {nullptr, 100, 0},
      {"", 100, 0},
      {"12", 100, 12},
      {"100", 100, 100},
      {"101", 100, -1},
      {"-1", 100, -1},
      {"+5", 100, -1},
      {"12abc", 100, -1},
      {"1 2", 100, -1},
      {"0x10", 100, -1},
      {"99999999999999999999999", INT64_MAX, -1},
      {"5000000000", INT64_MAX, 5000000000LL},
  };
  for (const Case& c : cases) {
    std::string text = "HTTP/1.0 200 OK\r\n";
    // A null case leaves the line out altogether, while "" sends the header with no value. Both
    // paths have to end at 0.
    if (c.header) text += std::string("Content-Length: ") + c.header + "\r\n";
    HttpResponse r = HttpResponse::parse(text + "\r\n");
    EXPECT_EQ(r.getContentLength(c.cap), c.length) << (c.header ? c.header : "(none)");
  }
}

TEST(HttpResponseTest, LargerPeerRevisionMarksTheApplicationOutdated) {
  // Parsing has a side effect on the application object, so it must exist before the first parse.
  // The returned responses are of no interest here.
  KolvaTest::TestApplication app;
  // An equal, a missing and a non-numeric revision must each leave the flag alone. Only a strictly
  // larger number, 8747 against 8746, sets it.
  HttpResponse::parse("HTTP/1.0 200 OK\r\nkolva-svn-revision: 8746\r\n\r\n");
  HttpResponse::parse("HTTP/1.0 200 OK\r\n\r\n");
  HttpResponse::parse("HTTP/1.0 200 OK\r\nkolva-svn-revision: abc\r\n\r\n");
  EXPECT_FALSE(app->outdated);
  HttpResponse::parse("HTTP/1.0 200 OK\r\nkolva-svn-revision: 8747\r\n\r\n");
  EXPECT_TRUE(app->outdated);
}

// ---------------------------------------------------------------------------
// Opening

TEST(SocketTest, OpenRefusesBadPortsAndUnknownHosts) {
  Socket socket;
  // 65536 and 100000 do not fit in 16 bits and would turn into ports 0 and 34464 if cut down, so
  // the range has to be checked on the int. One socket serves for all the attempts, which shows
  // that a failed open leaves it reusable.
  for (int port : {0, -1, 65536, 100000}) {
    EXPECT_FALSE(socket.open("127.0.0.1", port)) << port;
    EXPECT_FALSE(socket.connected);
    EXPECT_EQ(socket.descriptor, -1);
  }
  // The .invalid top-level domain is reserved and never resolves, so the result does not depend on
  // the network.
  EXPECT_FALSE(socket.open("kolva-no-such-host.invalid", 80));
  EXPECT_FALSE(socket.connected);
  EXPECT_EQ(socket.descriptor, -1);
  EXPECT_FALSE(socket.open("", 80));
}

TEST(SocketTest, ResolveHost) {
  // The address comes back in network byte order, hence htonl. The 64-bit result leaves room for
  // -1 as the error value next to every 32-bit address.
  EXPECT_EQ(Socket::resolveHost("127.0.0.1"), int64_t(htonl(0x7F000001)));
  EXPECT_EQ(Socket::resolveHost("10.1.2.3"), int64_t(htonl(0x0A010203)));
  EXPECT_EQ(Socket::resolveHost("localhost"), int64_t(htonl(0x7F000001)));
  // In 32 bits this address is all ones, the same pattern as -1.
  EXPECT_EQ(Socket::resolveHost("255.255.255.255"), -1);  // not an address to connect to
  EXPECT_EQ(Socket::resolveHost(""), -1);
  EXPECT_EQ(Socket::resolveHost("kolva-no-such-host.invalid"), -1);
}

TEST(SocketTest, OpenRecordsAddressesAndDisconnectClearsThem) {
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  Socket socket;
  ASSERT_TRUE(socket.open("127.0.0.1", server.port()));
  EXPECT_TRUE(socket.connected);
  EXPECT_GE(socket.descriptor, 0);
  EXPECT_EQ(socket.localAddress, "127.0.0.1");
  // The client never chooses a local port; the system assigns one, so only its being set can be
  // checked.
  EXPECT_GT(socket.localPort, 0);
  // The connection may still be under way: then no peer is known yet.
  EXPECT_TRUE(socket.peerPort == server.port() || socket.peerPort == 0);
  EXPECT_TRUE(socket.peerAddress == "127.0.0.1" || socket.peerAddress == "0.0.0.0") << socket.peerAddress;

  // Saved before disconnect so that the check below can show that the number is kept, not reset to
  // -1.
  int descriptor = socket.descriptor;
  socket.disconnect();
  EXPECT_FALSE(socket.connected);
  EXPECT_EQ(socket.localPort, 0);
  EXPECT_EQ(socket.peerPort, 0);
  EXPECT_EQ(socket.localAddress, "");
  EXPECT_EQ(socket.peerAddress, "");
  EXPECT_EQ(socket.descriptor, descriptor);  // stays open until the next open
  // The descriptor is still open at this point, so these refusals depend on the connected flag.
  // Without that test, a read could still pick up data after disconnect.
  EXPECT_FALSE(socket.isReady(true));
  char byte;
  EXPECT_FALSE(socket.transfer(&byte, 0, 1, "rb"));
  EXPECT_EQ(socket.readHeader(), "");
}

TEST(SocketTest, RefusedConnectionFailsTheFirstTransfer) {
  // With no listener on this port, the loopback connection is refused rather than left to time
  // out.
  int port = HttpTestServer::unusedPort();
  ASSERT_GT(port, 0);
  Socket socket;
  // A loopback refusal may come at once or only through the pending error.
  if (socket.open("127.0.0.1", port)) {
    // The write is where a refusal that open did not report must surface. The wide limit only
    // separates a prompt failure from a wait for a time-out.
    int64_t ms = elapsedMs([&] { EXPECT_FALSE(socket.transferText("GET / HTTP/1.0\r\n\r\n", "wt")); });
    EXPECT_LT(ms, 5000);
  }
  // Holds on both paths: either open failed at once, or the failed transfer disconnected the
  // socket.
  EXPECT_FALSE(socket.connected);

  Socket probe;
  if (probe.open("127.0.0.1", port)) {
    // isReady sees the failed attempt through SO_ERROR and disconnects.
    for (int i = 0; i < 500 && probe.connected; ++i) {
      // A socket whose connection attempt failed can be reported as writable by the system, so
      // false is required on every round. The loop ends when isReady clears connected, or after
      // 500 rounds of at least 2 ms.
      EXPECT_FALSE(probe.isReady(true));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  EXPECT_FALSE(probe.connected);
}

// ---------------------------------------------------------------------------
// Exchanges

TEST(SocketTest, ExactRequestBytesOnTheWire) {
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  Socket socket;
  ASSERT_TRUE(connectAndAsk(socket, server));
  ASSERT_TRUE(server.waitForRequests(1));
  // There is no Connection or Host header: what is sent is the request line, the revision header
  // and the blank line.
  const std::string expected =
      std::string("GET /mod_kolva?action=readidx&dataset=ds HTTP/1.0\r\n") + kRevisionLine + "\r\n";
  EXPECT_EQ(server.requests()[0].raw, expected);
  EXPECT_EQ(server.requests()[0].param("dataset", ""), "ds");
  EXPECT_GT(socket.firstSendTime, 0);
  EXPECT_GE(socket.lastSendTime, socket.firstSendTime);
  HttpResponse response = socket.readResponse();
  EXPECT_EQ(response.status, 200);
  socket.disconnect();
  // Disconnect alone leaves the descriptor open, so the server would not see the connection end.
  // The new open closes it, and its own result does not matter.
  socket.open("127.0.0.1", server.port());
  ASSERT_TRUE(server.waitForClosedConnections(1));
  EXPECT_EQ(server.receivedBytes()[0], expected);  // nothing but the request
}

TEST(SocketTest, HeadIsReadByteByByteAndTheBodyStaysInTheConnection) {
  FixedServer fixed(HttpTestReply::ok("hello body", {{"kolva-format", "3"}}));
  ASSERT_TRUE(fixed.started);
  Socket socket;
  ASSERT_TRUE(connectAndAsk(socket, fixed.server));
  std::string head = socket.readHeader();
  EXPECT_EQ(head,
            "HTTP/1.0 200 OK\r\nContent-Length: 10\r\nkolva-svn-revision: 8746\r\nkolva-format: 3\r\n\r\n");
  HttpResponse response = HttpResponse::parse(head);
  int64_t length = response.getContentLength(1000);
  ASSERT_EQ(length, 10);
  // The buffer must have its full size before the call, because transfer writes through a raw
  // pointer and knows only the offset and the count.
  std::string body(static_cast<size_t>(length), '\0');
  // This succeeds only if readHeader stopped right after the blank line. Had it read ahead, fewer
  // than 10 bytes would be left and the transfer would fail when the server closes.
  ASSERT_TRUE(socket.transfer(&body[0], 0, length, "rb"));
  EXPECT_EQ(body, "hello body");
  EXPECT_GT(socket.firstRecvTime, 0);
  EXPECT_EQ(socket.remaining, 0);

  // Offsets: the next byte goes to buffer + offset.
  Socket again;
  ASSERT_TRUE(connectAndAsk(again, fixed.server));
  ASSERT_EQ(again.readResponse().status, 200);
  std::string shifted = "XXXX..........";
  // The count does not include the offset: 4 + 10 fills the 14 characters exactly, and the four
  // X's must stay untouched.
  ASSERT_TRUE(again.transfer(&shifted[0], 4, 10, "rb"));
  EXPECT_EQ(shifted, "XXXXhello body");
}

TEST(SocketTest, ResponseArrivingInSlowPiecesIsStillRead) {
  HttpTestReply reply = HttpTestReply::ok("abcdef");
  // The blank line that ends the head is four bytes long, so with pieces of 3 it is always sent in
  // at least two parts. Both head and body reads have to carry on after getting less than they
  // asked for.
  reply.pieceBytes = 3;
  reply.pieceDelayMs = 2;
  FixedServer fixed(reply);
  ASSERT_TRUE(fixed.started);
  Socket socket;
  ASSERT_TRUE(connectAndAsk(socket, fixed.server));
  HttpResponse response = socket.readResponse();
  ASSERT_EQ(response.status, 200);
  char body[6];
  ASSERT_TRUE(socket.transfer(body, 0, 6, "rb"));
  EXPECT_EQ(std::string(body, 6), "abcdef");
}

TEST(SocketTest, HeadSizeIsBounded) {
  // A head of exactly kHeaderCapacity bytes fits; one byte more does not,
  // and the socket is left disconnected.
  std::string prefix = "HTTP/1.0 200 OK\r\nX: ";
  // The 4 stands for the closing "\r\n\r\n", so prefix, filler and ending add up to the capacity.
  // Taking away 3 instead, as for tooLong, gives one byte more.
  std::string fits = prefix + std::string(Socket::kHeaderCapacity - prefix.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), size_t(Socket::kHeaderCapacity));
  std::string tooLong = prefix + std::string(Socket::kHeaderCapacity - prefix.size() - 3, 'a') + "\r\n\r\n";
  // This one never contains a blank line, so the reader cannot rely on finding an end.
  std::string endless = "HTTP/1.0 200 OK\r\n" + std::string(100000, 'b');

  struct Case {
    const std::string* bytes;
    bool accepted;
  } cases[] = {{&fits, true}, {&tooLong, false}, {&endless, false}};
  for (const Case& c : cases) {
    FixedServer fixed(HttpTestReply::raw(*c.bytes));
    ASSERT_TRUE(fixed.started);
    Socket socket;
    ASSERT_TRUE(connectAndAsk(socket, fixed.server));
    std::string head = socket.readHeader();
    // A head that is too long is dropped whole. Returning the part that fitted would let a cut-off
    // header pass for a complete one.
    EXPECT_EQ(head.empty(), !c.accepted) << c.bytes->size();
    EXPECT_EQ(bool(socket.connected), c.accepted) << c.bytes->size();
    if (c.accepted) {
      EXPECT_EQ(head, *c.bytes);
    }
  }
}

TEST(SocketTest, PeerClosingEarlyFailsAndDisconnects) {
  {
    FixedServer fixed(HttpTestReply::raw("HTTP/1.0 200 OK\r\nContent-Le"));
    ASSERT_TRUE(fixed.started);
    Socket socket;
    ASSERT_TRUE(connectAndAsk(socket, fixed.server));
    // The connection ends in the middle of a header name. The 27 bytes that did arrive are not
    // returned, so a caller sees either a complete head or an empty string.
    EXPECT_EQ(socket.readHeader(), "");
    EXPECT_FALSE(socket.connected);
  }
  {
    // The body is shorter than announced.
    FixedServer fixed(HttpTestReply::raw("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly this"));
    ASSERT_TRUE(fixed.started);
    Socket socket;
    ASSERT_TRUE(connectAndAsk(socket, fixed.server));
    HttpResponse response = socket.readResponse();
    ASSERT_EQ(response.getContentLength(100), 100);
    std::string body(100, '\0');
    EXPECT_FALSE(socket.transfer(&body[0], 0, 100, "rb"));
    EXPECT_FALSE(socket.connected);
    // done keeps counting what arrived even when the transfer fails: "only this" is 9 of the
    // announced 100 bytes. Disconnecting does not clear it.
    EXPECT_EQ(socket.done, 9);
  }
  {
    // A reset instead of an orderly close.
    HttpTestReply reply = HttpTestReply::raw("");
    reply.reset = true;
    FixedServer fixed(reply);
    ASSERT_TRUE(fixed.started);
    Socket socket;
    ASSERT_TRUE(connectAndAsk(socket, fixed.server));
    // The reset makes readHeader return an empty string, and parsing that gives status 0. Callers
    // of readResponse therefore recognise a failed exchange by the status.
    EXPECT_EQ(socket.readResponse().status, 0);
    EXPECT_FALSE(socket.connected);
  }
}

TEST(SocketTest, SilentPeerEndsWithTheInactivityTimeout) {
  FixedServer fixed(HttpTestReply::stalled("HTTP/1.0 200 OK\r\n"));
  ASSERT_TRUE(fixed.started);
  // The first constructor argument is the inactivity time-out in milliseconds.
  Socket socket(150);
  ASSERT_TRUE(connectAndAsk(socket, fixed.server));
  // A value readHeader would not return, so the check for "" proves that the call finished and
  // assigned its result.
  std::string head = "unset";
  int64_t ms = elapsedMs([&] { head = socket.readHeader(); });
  EXPECT_EQ(head, "");
  EXPECT_FALSE(socket.connected);
  // The lower limit shows that the socket really waited instead of failing at once; it is below
  // 150 to allow for coarse timers. The upper one is loose so that a busy machine does not fail
  // the test.
  EXPECT_GE(ms, 100);
  EXPECT_LT(ms, 5000);

  // A body that never comes, the same.
  FixedServer partial(HttpTestReply::stalled("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nab"));
  ASSERT_TRUE(partial.started);
  Socket other(150);
  ASSERT_TRUE(connectAndAsk(other, partial.server));
  ASSERT_EQ(other.readResponse().status, 200);
  char body[5];
  // Two of the five bytes come and then nothing, so progress already made does not save the
  // transfer once the peer falls silent.
  EXPECT_FALSE(other.transfer(body, 0, 5, "rb"));
  EXPECT_FALSE(other.connected);
}

TEST(SocketTest, ATrickleEndsAtTheRequestDeadline) {
  // One byte every 20 ms keeps any inactivity time-out away; the request
  // deadline (200 ms from open) still ends the request, be it in the head or
  // in the body. Without it the answers would take 20 s each.
  HttpTestReply slowHead = HttpTestReply::ok(std::string(1000, 'b'), {{"x-padding", std::string(1000, 'p')}});
  slowHead.pieceBytes = 1;
  slowHead.pieceDelayMs = 20;
  FixedServer head(slowHead);
  ASSERT_TRUE(head.started);
  // The second argument is the deadline for the whole request. At one byte every 20 ms, about 10
  // bytes can arrive in 200 ms, far short of this head.
  Socket socket(Socket::kDefaultInactivityTimeout, 200);
  ASSERT_TRUE(connectAndAsk(socket, head.server));
  EXPECT_EQ(socket.readHeader(), "");
  EXPECT_FALSE(socket.connected);

  HttpTestReply slowBody = HttpTestReply::ok(std::string(1000, 'b'));
  slowBody.pieceBytes = 1;
  slowBody.pieceDelayMs = 20;
  FixedServer body(slowBody);
  ASSERT_TRUE(body.started);
  Socket other(Socket::kDefaultInactivityTimeout, 200);
  ASSERT_TRUE(connectAndAsk(other, body.server));
  // The head may or may not make it in time; the whole body cannot.
  HttpResponse response = other.readResponse();
  char bytes[1000];
  // If the head was already too slow, the status is 0 and transfer is not called. Either way the
  // exchange must not succeed, and the socket must end up disconnected.
  EXPECT_FALSE(response.status == 200 && other.transfer(bytes, 0, 1000, "rb"));
  EXPECT_FALSE(other.connected);
  EXPECT_LT(other.done, 1000);

  // A new open() starts a new deadline: a quick answer on the same socket
  // after the failed one is read whole.
  FixedServer quick(HttpTestReply::ok("abc"));
  ASSERT_TRUE(quick.started);
  ASSERT_TRUE(connectAndAsk(other, quick.server));
  EXPECT_EQ(other.readResponse().status, 200);
  char three[3];
  EXPECT_TRUE(other.transfer(three, 0, 3, "rb"));
}

TEST(SocketTest, DisconnectFromAnotherThreadAbortsAWait) {
  FixedServer fixed(HttpTestReply::stalled());
  ASSERT_TRUE(fixed.started);
  Socket socket;  // default time-out: only the other thread ends the wait
  ASSERT_TRUE(connectAndAsk(socket, fixed.server));
  // Once the server has the request, all that is left for the client is the wait for an answer,
  // which is the state to be interrupted.
  ASSERT_TRUE(fixed.server.waitForRequests(1));
  std::atomic<bool> waiting{false};
  std::thread aborter([&] {
    while (!waiting) std::this_thread::yield();
    // The flag is set just before readHeader is called, so this pause gives the main thread time
    // to enter its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // As disconnect does not close the descriptor, the waiting thread never polls a number that
    // the system may have given to another connection meanwhile.
    socket.disconnect();
  });
  std::string head = "unset";
  int64_t ms = elapsedMs([&] {
    waiting = true;
    head = socket.readHeader();
  });
  // The thread uses socket and waiting by reference, so it must have finished before they go out
  // of scope.
  aborter.join();
  EXPECT_EQ(head, "");
  EXPECT_LT(ms, 5000);
}

TEST(SocketTest, TransferAllCycles) {
  EXPECT_TRUE(Socket::transferAll({}, -1, -1));  // nothing to do: at once
  Socket idle;
  // A socket with no transfer pending and a null entry both count as finished, so even this call
  // returns at once.
  EXPECT_TRUE(Socket::transferAll({&idle, nullptr}, -1, -1));

  // A pending transfer on a disconnected socket is an error.
  char byte;
  // beginTransfer only records the buffer, offset and count. The bytes move later in transferAll,
  // so the buffer has to stay valid until then.
  idle.beginTransfer("rb", reinterpret_cast<unsigned char*>(&byte), 0, 1);
  EXPECT_FALSE(Socket::transferAll({&idle}, 0, 0));

  // A total time-out of 0 makes one cycle and reports no error even when
  // bytes remain.
  FixedServer fixed(HttpTestReply::stalled("HTTP/1.0 2"));
  ASSERT_TRUE(fixed.started);
  Socket socket;
  ASSERT_TRUE(connectAndAsk(socket, fixed.server));
  char head[64];
  socket.beginTransfer("rt", reinterpret_cast<unsigned char*>(head), 0, sizeof head);
  // True means that no socket failed, not that the transfers are complete; a caller has to look at
  // remaining for that.
  EXPECT_TRUE(Socket::transferAll({&socket}, 0, 0));
  int64_t ms = elapsedMs([&] {
    // Repeated short calls continue the same transfer, because the progress is kept in the socket.
    // The server's 10 bytes may arrive during any of them.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(Socket::transferAll({&socket}, 5, 20));
  });
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(socket.done, 10);
  // 64 - 10 = 54 bytes are still wanted.
  EXPECT_EQ(socket.remaining, int64_t(sizeof head) - 10);
  EXPECT_EQ(std::string(head, 10), "HTTP/1.0 2");
  // Running out of time in transferAll leaves the connection usable, unlike the time-outs of
  // readHeader and transfer above, which disconnect.
  EXPECT_TRUE(socket.connected);
}

TEST(SocketTest, IsReady) {
  FixedServer fixed(HttpTestReply::stalled("x"));
  ASSERT_TRUE(fixed.started);
  Socket socket;
  ASSERT_TRUE(socket.open("127.0.0.1", fixed.server.port()));
  bool writable = false;
  // open may return before the connection is complete, so the first answers can be false. The loop
  // allows 1000 tries at least 1 ms apart.
  for (int i = 0; i < 1000 && !writable; ++i) {
    writable = socket.isReady(true);
    if (!writable) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(writable);
  // The server answers only after a request, so a writable socket must not be taken for a readable
  // one.
  EXPECT_FALSE(socket.isReady(false));  // nothing sent yet
  ASSERT_TRUE(socket.writeRequest(readidxRequest("ds")));
  bool readable = false;
  for (int i = 0; i < 1000 && !readable; ++i) {
    readable = socket.isReady(false);
    if (!readable) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(readable);
}

TEST(SocketTest, OutdatedFromAPeerResponse) {
  KolvaTest::TestApplication app;
  FixedServer fixed(HttpTestReply::status(200, "OK", {{"kolva-svn-revision", "9000"}}));
  ASSERT_TRUE(fixed.started);
  Socket socket;
  ASSERT_TRUE(connectAndAsk(socket, fixed.server));
  // Connecting and sending do not touch the flag. It changes when readResponse parses the head,
  // with 9000 against our 8746.
  EXPECT_FALSE(app->outdated);
  HttpResponse response = socket.readResponse();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.getHeader("kolva-svn-revision", ""), "9000");
  EXPECT_TRUE(app->outdated);
}

TEST(SocketTest, ReopeningClosesTheEarlierConnection) {
  FixedServer fixed(HttpTestReply::stalled());  // the server never closes by itself
  ASSERT_TRUE(fixed.started);
  Socket socket;
  ASSERT_TRUE(connectAndAsk(socket, fixed.server));
  // Makes sure that the server has taken up the first connection before it is replaced, as the
  // counts below depend on it.
  ASSERT_TRUE(fixed.server.waitForRequests(1));
  // No disconnect in between: open itself must release the old descriptor, or each reuse of a
  // socket would leak one.
  ASSERT_TRUE(connectAndAsk(socket, fixed.server));
  ASSERT_TRUE(fixed.server.waitForRequests(2));
  // This counts both connections accepted so far, closed or not, while openConnectionCount leaves
  // out the closed one.
  EXPECT_EQ(fixed.server.connectionCount(), 2);
  EXPECT_TRUE(fixed.server.waitForClosedConnections(1));
  EXPECT_EQ(fixed.server.openConnectionCount(), 1);
}

TEST(SocketTest, ALateAnswerIsWaitedForWithinTheTimeOut) {
  HttpTestReply late = HttpTestReply::ok("late");
  late.delayMs = 20;
  FixedServer patient(late);
  ASSERT_TRUE(patient.started);
  Socket socket;
  ASSERT_TRUE(connectAndAsk(socket, patient.server));
  EXPECT_EQ(socket.readResponse().status, 200);

  HttpTestReply tooLate = HttpTestReply::ok("too late");
  // The answer would come after 3000 ms, far beyond the 100 ms allowed, so status 200 here would
  // mean that the time-out had no effect.
  tooLate.delayMs = 3000;
  FixedServer impatient(tooLate);
  ASSERT_TRUE(impatient.started);
  Socket hurried(100);
  ASSERT_TRUE(connectAndAsk(hurried, impatient.server));
  EXPECT_EQ(hurried.readResponse().status, 0);
  EXPECT_FALSE(hurried.connected);
}
