// A parsed location: "file://PATH" for a local file or
// "http://HOST[:PORT]/PATH[?QUERY]" for the data server, with the
// percent-encoding of query parameter values.
//
// Url is a plain value, copied freely; parsing never fails loudly: a text
// that does not parse gives an invalid Url (all fields empty, port 0), which
// callers test with isValid before use. Safe to use from any thread.
#ifndef KOLVA_KERNEL_NET_URL_H
#define KOLVA_KERNEL_NET_URL_H

#include <string>

namespace KolvaCpp {

class Url {
 public:
  // The invalid Url.
  Url() = default;

  // Parses text:
  //   - the scheme before "://" must be exactly "file" or "http";
  //   - "file": hostname "localhost", port 0, path the rest, with the first
  //     '/' dropped before a drive ('/C:/a.idx' gives 'C:/a.idx');
  //   - "http": hostname up to the first '/', an optional ":PORT" cut from
  //     it (atoi; 0 when no digits follow; 80 when there is no ':'), path
  //     from that '/' to the end, query string included.
  // A text without "://", with another scheme, or without a path gives the
  // invalid Url ('http://host' has no path; 'http://host/' has path "/").
  explicit Url(const std::string& text);

  // True when path is not empty.
  bool isValid() const { return !path.empty(); }

  // The text rebuilt from the fields; empty for an invalid Url. "http"
  // writes the port only when it is not 80; "file" writes no host and puts
  // a '/' before a path that starts with a drive ('C:...'), so parsing and
  // printing round-trip: 'file:///C:/a.idx', 'file:///a.idx',
  // 'http://h:81/x?y=1:2'.
  std::string toString() const;

  // The percent-decoded value of the first parameter called name (exact
  // match, key not decoded) in the query part of path (after the first
  // '?'; pieces split at '&', then at '='; empty pieces dropped), or
  // defaultValue when there is none. 'x' in '/p?x' gives the empty text.
  std::string getParam(const std::string& name, const std::string& defaultValue) const;

  // Every byte but ASCII letters and digits becomes '%' and two upper-case
  // hexadecimal digits: 'a b/\xC3\xA9' gives 'a%20b%2F%C3%A9'.
  static std::string encode(const std::string& text);

  // '%' followed by two hexadecimal digits becomes that byte; every other
  // character (an incomplete '%' escape, '+') is copied: '%41%4a%4' gives
  // 'AJ%4'.
  static std::string decode(const std::string& text);

  std::string protocol;  // "file" or "http" when valid, else empty
  std::string hostname;  // "localhost" for "file"; the host for "http"
  int port = 0;          // 0 for "file"; for "http" the port (default 80)
  std::string path;      // the file path, or the request path with its query
};

}  // namespace KolvaCpp

#endif  // KOLVA_KERNEL_NET_URL_H
