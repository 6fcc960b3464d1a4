/*
 * Splits a location text into scheme, host, port and path, prints it back, and converts query
 * values to and from percent-encoding. The parsing constructor sets path on success and leaves it
 * empty on failure, and toString takes an empty path as the mark of an invalid value. The query
 * stays inside path, still encoded, until getParam cuts it apart and decodes the one value it
 * returns. encode and decode are static and share no state with the fields.
 */
#include "kernel/net/kolva_url.h"

#include <cstdint>
#include <vector>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_memoryblock.h"
#include "kernel/core/kolva_utils.h"

namespace KolvaCpp {

namespace {

// The -1 lets decode tell a character that is no hexadecimal digit from the digit '0'.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isAlphaNumeric(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

Url::Url(const std::string& text) {
  if (text.find("://") == std::string::npos) return;
  std::vector<std::string> pieces = Utils::split(text, "://");
  if (pieces.empty()) return;
  std::string scheme = pieces[0];
  if (scheme != "file" && scheme != "http") return;

  size_t restAt = scheme.size() + 3;
  std::string rest = restAt < text.size() ? text.substr(restAt) : std::string();

  if (scheme == "file") {
    hostname = "localhost";
    port = 0;
    path = rest;
    if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  } else {
    std::vector<std::string> parts = Utils::split(rest, "/");
    if (parts.empty()) return;
    hostname = parts[0];
    // hostname still holds ":PORT" here, and its full length finds the path: 'h:81/x' skips 4
    // characters and gives '/x'. The port must therefore be cut off afterwards.
    path = rest.size() > hostname.size() ? rest.substr(hostname.size()) : std::string();
    size_t colon = hostname.find(':');
    if (colon != std::string::npos) {
      port = Utils::toInt(hostname.substr(colon + 1));
      hostname.erase(colon);
    } else {
      port = 80;
    }
  }
  protocol = scheme;

  if (path.empty()) {
    protocol.clear();
    hostname.clear();
    port = 0;
  }
}

std::string Url::toString() const {
  if (path.empty()) return std::string();
  std::string text = protocol + "://";
  if (protocol == "http") {
    text += hostname;
    if (port != 80) text += ":" + Utils::toString(port);
  }
  // Only a file path that starts with a drive lost its leading '/' when
  // parsed; any other ':' (an http query value, a file name) is left alone.
  if (protocol == "file" && path.size() >= 2 && path[1] == ':') text += "/";
  text += path;
  return text;
}

std::string Url::getParam(const std::string& name, const std::string& defaultValue) const {
  size_t question = path.find('?');
  std::string query = question == std::string::npos ? std::string() : path.substr(question + 1);
  for (const std::string& piece : Utils::split(query, "&")) {
    std::vector<std::string> keyValue = Utils::split(piece, "=");
    std::string key = keyValue.empty() ? std::string() : keyValue[0];
    if (key == name) return keyValue.size() >= 2 ? decode(keyValue[1]) : std::string();
  }
  return defaultValue;
}

std::string Url::encode(const std::string& text) {
  if (text.empty()) return std::string();
  static const char kHex[] = "0123456789ABCDEF";
  // One byte grows to at most three, so the buffer is sized once for the worst case and the loop
  // writes without checks. The bound keeps size * 3 within 64 bits.
  bool bOk = text.size() <= static_cast<size_t>(INT64_MAX / 3);
  KOLVA_ASSERT(bOk);
  MemoryBlock buffer;
  bOk = buffer.resize(static_cast<int64_t>(text.size()) * 3);
  KOLVA_ASSERT(bOk);
  unsigned char* out = buffer.data;
  for (unsigned char c : text) {
    if (isAlphaNumeric(c)) {
      *out++ = c;
    } else {
      *out++ = '%';
      *out++ = static_cast<unsigned char>(kHex[c >> 4]);
      *out++ = static_cast<unsigned char>(kHex[c & 15]);
    }
  }
  return std::string(reinterpret_cast<const char*>(buffer.data), static_cast<size_t>(out - buffer.data));
}

std::string Url::decode(const std::string& text) {
  if (text.empty()) return std::string();
  MemoryBlock buffer;
  bool bOk = buffer.resize(static_cast<int64_t>(text.size()));
  KOLVA_ASSERT(bOk);
  unsigned char* out = buffer.data;
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    int high, low;
    // The length test comes first so that both digits lie inside text, and low is read only after
    // high proved valid. In '%4g' the second digit fails, so '%' is copied alone and '4g' follows
    // as plain text.
    if (text[i] == '%' && i + 2 < n && (high = hexValue(text[i + 1])) >= 0 && (low = hexValue(text[i + 2])) >= 0) {
      *out++ = static_cast<unsigned char>(high * 16 + low);
      i += 3;
    } else {
      *out++ = static_cast<unsigned char>(text[i]);
      i += 1;
    }
  }
  // The length comes from the write position, so a decoded %00 stays in the text instead of ending
  // it.
  return std::string(reinterpret_cast<const char*>(buffer.data), static_cast<size_t>(out - buffer.data));
}

}  // namespace KolvaCpp
