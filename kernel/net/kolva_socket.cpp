/*
 * Builds and parses HTTP heads and moves their bytes over non-blocking IPv4 TCP sockets. A request
 * is rendered to text and sent with writeRequest, the head of the answer is read and parsed by
 * readResponse, and a body can then be moved with transfer. These calls all fill the socket's one
 * transfer record (mode, buffer, done, remaining), which transferAll drives with poll and
 * moveBytes advances, so a socket carries one transfer at a time. open must succeed first, and any
 * failure or expired limit clears the connected flag, after which transfers fail until the next
 * open. Host names go through a cache shared by all sockets.
 */
#include "kernel/net/kolva_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_clock.h"
#include "kernel/core/kolva_utils.h"
#include "kernel/net/kolva_url.h"

namespace KolvaCpp {

const char* const kHttpRevisionHeader = "kolva-svn-revision";
// Text form of kRevision below; the two must change together, since parse compares the number with
// what the peer sends as text.
const char* const kHttpRevisionValue = "8746";

namespace {

constexpr int kRevision = 8746;

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the string
// would stop before it.
bool hasLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string headerOf(const std::map<std::string, std::string>& headers, const std::string& name,
                     const std::string& defaultValue) {
  auto it = headers.find(name);
  return it == headers.end() ? defaultValue : it->second;
}

// Decimal integer at the start of text, as "%d" reads it (optional blanks
// and sign, then digits), clamped to the 32-bit range; 0 when there are no
// digits.
int leadingInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Capping at INT_MAX + 1 after each digit keeps the next multiplication far from 64-bit
  // overflow, and still lets a negative number reach INT_MIN: "-9999999999" stops at 2147483648
  // and becomes -2147483648, while the positive form is cut to 2147483647 on return.
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > int64_t(INT_MAX) + 1) value = int64_t(INT_MAX) + 1;
  }
  if (negative) value = -value;
  return int(std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, value)));
}

// Splits at runs of white space and yields no empty words. The casts to unsigned char are needed
// because isspace is undefined for negative values.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Process-wide cache of resolved host names; created on first use, entries
// never removed.
std::mutex& hostCacheMutex() {
  // A function-local static is initialised once even when several threads arrive together, and is
  // ready for callers that run during static initialisation.
  static std::mutex m;
  return m;
}
std::map<std::string, uint32_t>& hostCache() {
  static std::map<std::string, uint32_t> cache;  // guarded by hostCacheMutex()
  return cache;
}

std::string dotted(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {0};
  if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) return std::string();
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// HttpRequest

HttpRequest::HttpRequest() { headers[kHttpRevisionHeader] = kHttpRevisionValue; }

HttpRequest::HttpRequest(const std::string& url, const std::string& method) : method(method), url(url) {
  headers[kHttpRevisionHeader] = kHttpRevisionValue;
}

std::string HttpRequest::getHeader(const std::string& name, const std::string& defaultValue) const {
  return headerOf(headers, name, defaultValue);
}

// Appends the parameters in the container's order: url "/q" with a=1 and b=2 gives "/q?a=1&b=2".
// Only values are encoded; names are copied as they are, which is why isWellFormed checks names.
std::string HttpRequest::getUrlWithParams() const {
  std::string out = url;
  bool first = true;
  for (const auto& param : params) {
    out += first ? "?" : "&";
    first = false;
    out += param.first;
    out += "=";
    out += Url::encode(param.second);
  }
  return out;
}

// Not const: an empty version is filled in and stays set on the object. The blank line at the end
// marks the end of the head.
std::string HttpRequest::toString() {
  if (version.empty()) version = "HTTP/1.0";
  std::string out = method + " " + getUrlWithParams() + " " + version + "\r\n";
  for (const auto& header : headers) out += header.first + ": " + header.second + "\r\n";
  out += "\r\n";
  return out;
}

// A line break inside any of these pieces would end its line early and turn the rest into extra
// header lines, so writeRequest refuses such a request before a byte is sent.
bool HttpRequest::isWellFormed() const {
  if (hasLineBreakOrNul(method) || hasLineBreakOrNul(url) || hasLineBreakOrNul(version)) return false;
  for (const auto& param : params)
    if (hasLineBreakOrNul(param.first)) return false;
  for (const auto& header : headers)
    if (hasLineBreakOrNul(header.first) || hasLineBreakOrNul(header.second)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// HttpResponse

HttpResponse::HttpResponse(int status) : status(status) { headers[kHttpRevisionHeader] = kHttpRevisionValue; }

std::string HttpResponse::getHeader(const std::string& name, const std::string& defaultValue) const {
  return headerOf(headers, name, defaultValue);
}

// An absent or blank header counts as 0. Anything but plain digits, including a sign, gives -1, as
// does a length above maxBytes, so callers must test for a negative result before using it as a
// size.
int64_t HttpResponse::getContentLength(int64_t maxBytes) const {
  std::string text = Utils::trim(getHeader("Content-Length", ""));
  if (text.empty()) return 0;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    // Tested before multiplying, so value * 10 + 9 still fits in 64 bits.
    if (value > (INT64_MAX - 9) / 10) return -1;
    value = value * 10 + (c - '0');
  }
  return value > maxBytes ? -1 : value;
}

// Failure is reported as a response with status 0, never by an exception of its own. "HTTP/1.0 200
// OK" yields version "HTTP/1.0", status 200 and reason "OK"; a missing or non-numeric status reads
// as 0 and so rejects the head.
HttpResponse HttpResponse::parse(const std::string& text) {
  HttpResponse invalid(0);
  if (text.empty()) return invalid;
  std::vector<std::string> lines = Utils::split(text, "\r\n");
  if (lines.empty()) return invalid;

  HttpResponse response(0);
  std::vector<std::string> items = words(Utils::trim(lines[0]));
  if (items.size() >= 1) response.version = items[0];
  if (items.size() >= 2) response.status = leadingInt(items[1]);
  if (items.size() >= 3) response.reason = items[2];
  if (response.version.empty() || response.status == 0) return invalid;

  for (size_t i = 1; i < lines.size(); ++i) {
    // Only the first colon separates, so "Host: a:80" keeps "a:80" as its value. One line without
    // a colon rejects the whole head, and a repeated name keeps its last value.
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) return invalid;
    std::string key = Utils::trim(lines[i].substr(0, colon));
    std::string value = Utils::trim(lines[i].substr(colon + 1));
    if (!key.empty()) response.headers[key] = value;
  }

  // The constructor has already stored our own revision in the headers, so a peer that sends none
  // compares as equal and does not set the flag.
  if (Utils::toInt(response.getHeader(kHttpRevisionHeader, "0")) > kRevision && Application::instance)
    Application::instance->outdated = true;
  return response;
}

// ---------------------------------------------------------------------------
// Socket

Socket::Socket(int64_t inactivityTimeout, int64_t requestTimeout)
    : inactivityTimeout(inactivityTimeout), requestTimeout(requestTimeout) {}

Socket::~Socket() { closeDescriptor(); }

void Socket::closeDescriptor() {
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
}

// Starts a connection and returns without waiting for it: true may mean that the handshake is
// still under way, and a refusal then shows up in isReady or the first transfer. The previous
// connection is dropped even when the new arguments are rejected.
bool Socket::open(const std::string& host, int port) {
  closeDescriptor();
  disconnect();
  clearTransfer();

  if (port < 1 || port > 65535) return false;
  int64_t address = resolveHost(host);
  if (address < 0) return false;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  int one = 1;
  // Sends small writes such as a request head at once instead of holding them back to be merged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct linger lingerOption;
  lingerOption.l_onoff = 1;  // closing the descriptor resets the connection at once
  lingerOption.l_linger = 0;
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption);

  clearTimes();
  descriptor = fd;
  // Both clocks start before connect, so the time spent connecting counts against the request
  // limit. Later transfers restart the inactivity clock but not this request clock.
  lastActivityTime = Clock::now();
  requestStartTime = lastActivityTime;
  connected = true;

  sockaddr_in peer;
  std::memset(&peer, 0, sizeof peer);
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  // resolveHost already returns the address in network byte order, so it is stored without
  // conversion, unlike the port.
  peer.sin_addr.s_addr = static_cast<uint32_t>(address);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  } while (rc != 0 && errno == EINTR);
  // On a non-blocking socket EINPROGRESS is the normal answer. EALREADY and EISCONN can follow
  // when a call interrupted by a signal is repeated while the first attempt goes on or has
  // finished.
  if (rc != 0 && errno != EINPROGRESS && errno != EALREADY && errno != EISCONN) {
    closeDescriptor();
    disconnect();
    return false;
  }

  // Both results are zeroed first: a connection still under way has no
  // peer name yet and leaves port 0 and "0.0.0.0".
  sockaddr_in local, remote;
  std::memset(&local, 0, sizeof local);
  std::memset(&remote, 0, sizeof remote);
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  length = sizeof remote;
  getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length);
  localPort = ntohs(local.sin_port);
  localAddress = dotted(local);
  peerPort = ntohs(remote.sin_port);
  peerAddress = dotted(remote);
  return true;
}

// Only marks the connection as gone; the descriptor stays open until closeDescriptor. A thread
// still polling or receiving on it therefore cannot find its number reused for another file. The
// exchange lets just one of several concurrent callers clear the addresses.
void Socket::disconnect() {
  if (!connected.exchange(false)) return;
  localPort = 0;
  peerPort = 0;
  localAddress.clear();
  peerAddress.clear();
}

// Returns the IPv4 address in network byte order, widened to 64 bits so that -1 can stand for
// failure. The lock is not held during the lookup, which may block; two threads may thus resolve
// the same name and the later store wins. Failures are not cached, so the next call tries again.
int64_t Socket::resolveHost(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(hostCacheMutex());
    auto it = hostCache().find(name);
    if (it != hostCache().end()) return it->second;
  }
  if (name.empty() || name.find('\0') != std::string::npos) return -1;

  const uint32_t broadcast = 0xFFFFFFFFu;
  uint32_t found = broadcast;
  in_addr dottedAddress;
  if (inet_pton(AF_INET, name.c_str(), &dottedAddress) == 1 && dottedAddress.s_addr != broadcast) {
    found = dottedAddress.s_addr;
  } else {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &answer) != 0) return -1;
    for (addrinfo* a = answer; a; a = a->ai_next) {
      if (a->ai_family != AF_INET || !a->ai_addr) continue;
      uint32_t candidate = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      if (candidate != broadcast) {
        found = candidate;
        break;
      }
    }
    freeaddrinfo(answer);
    if (found == broadcast) return -1;
  }

  std::lock_guard<std::mutex> lock(hostCacheMutex());
  hostCache()[name] = found;
  return found;
}

// Polls with a zero timeout and so never waits. A pending socket error disconnects; a hang-up
// counts as ready for reading, because the next receive will then report the end of the stream at
// once.
bool Socket::isReady(bool forWriting) {
  if (!connected || descriptor < 0) return false;
  pollfd p;
  p.fd = descriptor;
  p.events = forWriting ? POLLOUT : POLLIN;
  p.revents = 0;
  int n = ::poll(&p, 1, 0);
  if (n <= 0) return false;
  if (p.revents & (POLLERR | POLLNVAL)) {
    int error = 0;
    socklen_t length = sizeof error;
    if ((p.revents & POLLNVAL) || getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      disconnect();
      return false;
    }
  }
  return (p.revents & p.events) != 0 || (!forWriting && (p.revents & POLLHUP));
}

// The buffer is borrowed and must outlive the transfer. A mode starting with 'r' receives, any
// other sends; transferDone is also the position in the buffer where the first byte goes or comes
// from.
void Socket::beginTransfer(const std::string& transferMode, unsigned char* transferBuffer,
                           int64_t transferDone, int64_t transferRemaining) {
  mode = transferMode;
  buffer = transferBuffer;
  done = transferDone;
  remaining = transferRemaining;
  lastActivityTime = Clock::now();
}

void Socket::clearTransfer() {
  mode.clear();
  buffer = nullptr;
  done = 0;
  remaining = 0;
}

void Socket::clearTimes() { firstSendTime = lastSendTime = firstRecvTime = lastRecvTime = 0; }

bool Socket::transfer(void* data, int64_t offset, int64_t size, const std::string& transferMode) {
  if (!connected || offset < 0 || size < 0) return false;
  beginTransfer(transferMode, static_cast<unsigned char*>(data), offset, size);
  Socket* self = this;
  // Waits for completion with no overall limit, though the socket's own timeouts still apply.
  // Waking at least every 10 ms lets the loop notice a disconnect made by another thread.
  return transferAll(std::vector<Socket*>(1, self), 10, -1);
}

bool Socket::transferText(const std::string& text, const std::string& transferMode) {
  // The cast is harmless only while transferMode sends; a mode starting with 'r' would write into
  // the caller's constant text.
  return transfer(const_cast<char*>(text.data()), 0, static_cast<int64_t>(text.size()), transferMode);
}

// Makes one receive or send after poll reported revents. Returns true also when nothing could be
// moved yet, and false once the socket is disconnected. With 100 bytes remaining and 40 received,
// done grows by 40 and remaining drops to 60.
bool Socket::moveBytes(short revents) {
  if (revents & POLLNVAL) {
    disconnect();
    return false;
  }
  if (revents & POLLERR) {
    // A refused or reset connection: the pending error says so.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      disconnect();
      return false;
    }
  }
  bool receiving = !mode.empty() && mode[0] == 'r';
  size_t n = static_cast<size_t>(std::min<int64_t>(remaining, int64_t(1) << 30));
  // MSG_NOSIGNAL turns a write to a closed connection into an error result instead of a SIGPIPE
  // that would end the process.
  ssize_t result = receiving ? ::recv(descriptor, buffer + done, n, 0)
                             : ::send(descriptor, buffer + done, n, MSG_NOSIGNAL);
  int error = errno;
  if (!connected) return false;  // disconnected meanwhile by another thread
  if (result < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) return true;
  // A receive of 0 means the peer closed its side; as bytes were still expected, this is a failure
  // too.
  if (result <= 0) {
    disconnect();
    return false;
  }
  int64_t now = Clock::now();
  if (receiving) {
    if (firstRecvTime == 0) firstRecvTime = now;
    lastRecvTime = now;
  } else {
    if (firstSendTime == 0) firstSendTime = now;
    lastSendTime = now;
  }
  lastActivityTime = now;
  done += result;
  remaining -= result;
  return true;
}

// Drives several sockets at once until none has bytes remaining. True also comes back when
// totalTimeout runs out, so a caller that sets one must check remaining; a negative totalTimeout
// means no limit. One failing socket ends the call with false, and the others keep the progress
// they made.
bool Socket::transferAll(const std::vector<Socket*>& sockets, int pollTimeout, int totalTimeout) {
  int64_t start = Clock::now();
  std::vector<pollfd> polled;
  std::vector<Socket*> busy;
  for (;;) {
    polled.clear();
    busy.clear();
    int64_t now = Clock::now();
    int64_t wait = pollTimeout < 0 ? INT_MAX : pollTimeout;
    for (Socket* s : sockets) {
      if (!s || s->remaining <= 0) continue;
      // A socket listed twice is polled once, otherwise its second entry would act on an outdated
      // poll result.
      if (std::find(busy.begin(), busy.end(), s) != busy.end()) continue;
      if (!s->connected) return false;
      int64_t idle = now - s->lastActivityTime;
      if (idle >= s->inactivityTimeout) {
        s->disconnect();
        return false;
      }
      // The wait shrinks to the nearest deadline: with a poll timeout of 10, an inactivity limit
      // of 5000 and 4996 already idle, poll sleeps at most 4 ms. A negative requestTimeout
      // switches that limit off.
      wait = std::min(wait, s->inactivityTimeout - idle);
      if (s->requestTimeout >= 0) {
        int64_t elapsed = now - s->requestStartTime;
        if (elapsed >= s->requestTimeout) {
          s->disconnect();
          return false;
        }
        wait = std::min(wait, s->requestTimeout - elapsed);
      }
      pollfd p;
      p.fd = s->descriptor;
      p.events = (!s->mode.empty() && s->mode[0] == 'r') ? POLLIN : POLLOUT;
      p.revents = 0;
      polled.push_back(p);
      busy.push_back(s);
    }
    if (busy.empty()) return true;

    int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(0, wait)));
    if (ready < 0) {
      if (errno != EINTR) return false;
      // A signal is no failure; the next round recomputes the deadlines and polls again.
      ready = 0;
    }
    if (ready > 0) {
      for (size_t i = 0; i < busy.size(); ++i) {
        Socket* s = busy[i];
        if (!s->connected) return false;
        if (polled[i].revents == 0) continue;
        if (!s->moveBytes(polled[i].revents)) return false;
      }
    }
    if (totalTimeout >= 0 && Clock::now() - start >= totalTimeout) return true;
  }
}

// Reads one byte per transfer so that it stops exactly after the blank line and leaves the body in
// the socket for the next transfer. "HTTP/1.0 200 OK" plus two line breaks takes 19 rounds.
// Returns an empty string on failure.
std::string Socket::readHeader() {
  if (!connected) return std::string();
  unsigned char head[kHeaderCapacity];
  beginTransfer("rt", head, 0, 1);
  Socket* self = this;
  std::vector<Socket*> alone(1, self);
  for (;;) {
    if (!transferAll(alone, 10, -1)) {
      clearTransfer();
      return std::string();
    }
    // Checked before the capacity, so a head that fills the buffer exactly is still accepted.
    if (done >= 4 && std::memcmp(head + done - 4, "\r\n\r\n", 4) == 0) break;
    if (done >= kHeaderCapacity) {
      // The head does not fit: the rest of the response cannot be found.
      clearTransfer();
      disconnect();
      return std::string();
    }
    remaining = 1;
  }
  std::string text(reinterpret_cast<const char*>(head), static_cast<size_t>(done));
  // The transfer record points into the local array, so it must be cleared before returning.
  clearTransfer();
  return text;
}

bool Socket::writeRequest(const HttpRequest& request) {
  if (!request.isWellFormed()) return false;
  // toString may fill in the version, so it works on a copy and leaves the caller's request
  // untouched.
  HttpRequest copy = request;
  return transferText(copy.toString(), "wt");
}

// A failed read gives empty text, which parse turns into status 0.
HttpResponse Socket::readResponse() { return HttpResponse::parse(readHeader()); }

}  // namespace KolvaCpp
