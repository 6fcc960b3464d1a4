// The kernel's network layer: HttpRequest and HttpResponse, the HTTP/1.0
// message heads exchanged with the data server, and Socket, a non-blocking
// IPv4 TCP client connection that moves one caller-owned buffer at a time.
//
// Every message carries the header "kolva-svn-revision" with the revision
// this build speaks (8746); a response announcing a larger one sets
// Application::outdated.
//
// Bounds: every wait on the network ends. A socket that moves no byte of its
// pending transfer for its inactivity time-out (60 s unless the constructor
// is given another) is disconnected and the transfer fails, and so is one
// whose request (everything from open(), the connection included) takes
// longer than its request time-out (5 minutes unless the constructor is
// given another), however steadily bytes trickle in; a response head
// read by Socket::readHeader may hold at most kHeaderCapacity bytes; a
// request whose text would carry CR, LF or NUL outside its own line breaks
// is never sent.
#ifndef KOLVA_KERNEL_NET_SOCKET_H
#define KOLVA_KERNEL_NET_SOCKET_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace KolvaCpp {

// The revision of the protocol this build speaks, sent in every message.
extern const char* const kHttpRevisionHeader;  // "kolva-svn-revision"
extern const char* const kHttpRevisionValue;   // "8746"

// An HTTP/1.0 request head. A plain value, copied freely; no thread of its
// own.
class HttpRequest {
 public:
  // Empty method, url and version; the revision header; no parameters.
  HttpRequest();
  // The given url (a path such as "/mod_kolva") and method ("GET"), empty
  // version, the revision header, no parameters.
  HttpRequest(const std::string& url, const std::string& method);

  // The header's value, or defaultValue when the request has no such header.
  std::string getHeader(const std::string& name, const std::string& defaultValue) const;

  // url, then for each parameter in key order "?" (first) or "&", the key as
  // it is, "=" and Url::encode of the value:
  //   /mod_kolva?action=readidx&dataset=my%20data
  std::string getUrlWithParams() const;

  // The request head: method, " ", getUrlWithParams(), " ", version, CR LF,
  // then "key: value" CR LF per header in key order, then CR LF. An empty
  // version is first set to "HTTP/1.0" (the request keeps it).
  std::string toString();

  // False when the method, url, version, a parameter key, a header key or a
  // header value holds a CR, LF or NUL byte (parameter values are
  // percent-encoded and always safe). Socket::writeRequest and
  // SocketPool::addRequest refuse such a request, so no outside text can
  // add lines to a request.
  bool isWellFormed() const;

  std::string method;
  std::string url;
  std::string version;                         // empty means "HTTP/1.0"
  std::map<std::string, std::string> headers;  // byte order of the keys
  std::map<std::string, std::string> params;   // byte order of the keys
};

// An HTTP response head. A plain value, copied freely.
class HttpResponse {
 public:
  // Empty version and reason, the given status, the revision header.
  explicit HttpResponse(int status);

  // The header's value, or defaultValue when absent.
  std::string getHeader(const std::string& name, const std::string& defaultValue) const;

  // The body length announced by "Content-Length": 0 when the header is
  // absent or empty; -1 when its value (trimmed) is not made of decimal
  // digits only, or exceeds maxBytes. Callers size no buffer from a -1.
  int64_t getContentLength(int64_t maxBytes) const;

  // Parses a response head (the text up to the blank line, the blank line
  // itself optional). The status line "VERSION STATUS REASON" gives a
  // version word, a decimal status and the first word of the reason; every
  // further line must be "key: value" (both trimmed of " \t\r\n"; a later
  // key replaces an earlier one, a peer's revision header replaces ours).
  // Returns status 0 (with only the revision header) for an empty text, an
  // empty version, a status of 0 or a line without ':'. When the response's
  // "kolva-svn-revision" is larger than ours, sets Application::outdated
  // (when an Application exists). Never fails otherwise.
  static HttpResponse parse(const std::string& text);

  std::string version;
  int status = 0;      // 0 marks an invalid response
  std::string reason;  // one word
  std::map<std::string, std::string> headers;
};

// A non-blocking IPv4 TCP client connection.
//
// A socket is created disconnected, becomes connected through open(), moves
// one buffer at a time (set by transfer(), readHeader() or, for pooled
// sockets, by the SocketPool through beginTransfer()) and becomes
// disconnected through disconnect(), which every failed send or receive
// performs. Sockets report failure by returning false and leaving
// themselves disconnected; they log nothing.
//
// Threading: a socket belongs to one thread at a time. The one exception is
// disconnect(), which another thread may call to abort a transfer in
// progress: the owner's transfer() / readHeader() / transferAll() then
// returns false (or empty) within one poll cycle. That other thread must not
// call disconnect() while the owner is inside open(). The host-name cache
// behind resolveHost() is shared by all threads under its own mutex, which
// is never held during the resolver call.
class Socket {
 public:
  using Ptr = std::shared_ptr<Socket>;

  // Default inactivity time-out in milliseconds.
  static constexpr int64_t kDefaultInactivityTimeout = 60000;
  // Default request time-out (the overall deadline of one request) in
  // milliseconds.
  static constexpr int64_t kDefaultRequestTimeout = 300000;
  // Bytes a response head read by readHeader() may hold, blank line included.
  static constexpr int kHeaderCapacity = 2048;

  // A disconnected socket: descriptor -1, texts empty, counts and times 0.
  // inactivityTimeout: milliseconds a pending transfer may go without
  // moving a byte (the connection attempt of open() included) before the
  // socket is disconnected and the transfer fails. requestTimeout:
  // milliseconds from open() after which any transfer fails the same way
  // (negative: no deadline, for connections kept alive across requests
  // whose owner bounds each request itself, as the pool does).
  explicit Socket(int64_t inactivityTimeout = kDefaultInactivityTimeout,
                  int64_t requestTimeout = kDefaultRequestTimeout);

  // Closes the descriptor when there is one (closing resets the connection).
  virtual ~Socket();

  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Closes any earlier descriptor, resolves host, creates a non-blocking
  // TCP socket (TCP_NODELAY on, SO_LINGER on with 0 s so that closing
  // resets the connection) and starts connecting to (host, port). Returns
  // true when the connection is established or under way (the first
  // transfer completes it, or fails when it is refused); false, leaving the
  // socket disconnected with no descriptor, for a port outside 1..65535, an
  // unresolvable host, or a connect refused at once.
  bool open(const std::string& host, int port);

  // When connected: connected = false, ports 0, addresses empty. The
  // descriptor stays open until the next open() or the destructor.
  void disconnect();

  // The IPv4 address (network byte order, in the low 32 bits) of a dotted
  // address or a host name; -1 when it cannot be resolved. Resolved names
  // are cached for the life of the process; failures are not cached.
  static int64_t resolveHost(const std::string& name);

  // Polls the descriptor alone without waiting: true when it is writable
  // (forWriting) or readable. False when not connected. A connection attempt
  // that has failed (SO_ERROR set) disconnects the socket and gives false.
  bool isReady(bool forWriting);

  // When connected: sets up the transfer of size bytes (mode "rb"/"rt"
  // receives, any other mode sends) to or from buffer + offset, and drives
  // it to its end with transferAll on this socket alone (10 ms poll cycles,
  // no total time-out). True when all bytes moved; false when not connected,
  // for a negative offset or size, or when the transfer failed (the socket
  // is then disconnected).
  bool transfer(void* buffer, int64_t offset, int64_t size, const std::string& mode);

  // transfer() of all the text's bytes from offset 0.
  bool transferText(const std::string& text, const std::string& mode);

  // Drives the pending transfers of the listed sockets with one poll per
  // cycle: receives into / sends from buffer + done, remaining bytes at a
  // time, recording first/last send and receive times. pollTimeout: ms per
  // poll (negative: until a socket is ready or an inactivity time-out is
  // due); totalTimeout: ms after which to return true even with bytes left
  // (negative: none; 0: exactly one cycle). Null entries and sockets with
  // remaining 0 are skipped; when no socket has work, returns true at once.
  // Returns false on the first error: a listed socket with work that is not
  // connected, a peer that closed, a failed send, receive or connection
  // attempt, a socket idle for its inactivity time-out, or one past its
  // request time-out (each of these but the first disconnects that socket). EAGAIN and EINTR move nothing and
  // are no error. True means no error occurred: a caller with a total
  // time-out looks at each socket's remaining count.
  static bool transferAll(const std::vector<Socket*>& sockets, int pollTimeout, int totalTimeout);

  // Receives a response head one byte at a time (the body stays in the
  // connection) up to and including the blank line "\r\n\r\n". Empty on
  // failure: not connected, a failed receive, or a head that does not end
  // within kHeaderCapacity bytes (the socket is then disconnected).
  std::string readHeader();

  // transferText of request.toString() with mode "wt"; false without
  // sending anything when the request is not well formed (isWellFormed).
  bool writeRequest(const HttpRequest& request);

  // HttpResponse::parse(readHeader()). The body stays in the connection for
  // the caller to receive with transfer() and mode "rb".
  HttpResponse readResponse();

  // Sets up a pending transfer without driving it (used by the pool):
  // mode, buffer, done and remaining, and restarts the inactivity clock.
  void beginTransfer(const std::string& transferMode, unsigned char* transferBuffer, int64_t transferDone,
                     int64_t transferRemaining);

  // Forgets the pending transfer: mode empty, buffer null, done and
  // remaining 0.
  void clearTransfer();

  // Sets the four send and receive times to 0.
  void clearTimes();

  // ---- The record (read by the pool and by tests; maintained by the
  // operations above).
  std::atomic<bool> connected{false};  // from a successful open() until disconnect()
  int descriptor = -1;                 // -1 when none
  std::string mode;                    // "wt", "rt", "rb" or empty
  unsigned char* buffer = nullptr;     // the caller's bytes (not owned)
  int64_t done = 0;                    // bytes moved; the next goes to/from buffer + done
  int64_t remaining = 0;               // bytes still to move; 0: nothing pending
  int localPort = 0;
  int peerPort = 0;
  std::string localAddress;  // dotted IPv4, empty when disconnected
  std::string peerAddress;
  int64_t firstSendTime = 0;  // Clock ms; 0 = none yet
  int64_t lastSendTime = 0;
  int64_t firstRecvTime = 0;
  int64_t lastRecvTime = 0;
  int64_t inactivityTimeout;     // ms, see the constructor
  int64_t lastActivityTime = 0;  // Clock ms of the last byte moved or transfer set up
  int64_t requestTimeout;        // ms, see the constructor
  int64_t requestStartTime = 0;  // Clock ms of the last open()

 private:
  void closeDescriptor();
  // One send or receive after poll reported revents; false on failure
  // (the socket is then disconnected, unless another thread already did).
  bool moveBytes(short revents);
};

}  // namespace KolvaCpp

#endif  // KOLVA_KERNEL_NET_SOCKET_H
