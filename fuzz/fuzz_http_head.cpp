// Fuzz target for the HTTP response head parser and the request head text:
// parsing any bytes must not crash, an invalid head must carry only the
// revision header, Content-Length must come out within the cap or -1, and a
// request built from the bytes either is refused or has exactly one line per
// header.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/net/kolva_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  KolvaCpp::HttpResponse response = KolvaCpp::HttpResponse::parse(text);
  if (response.status == 0 && (response.headers.size() != 1 || !response.version.empty())) std::abort();
  if (response.status != 0 && response.version.empty()) std::abort();
  if (response.headers.count("kolva-svn-revision") != 1) std::abort();
  for (int64_t cap : {int64_t(0), int64_t(4096), INT64_MAX}) {
    int64_t length = response.getContentLength(cap);
    if (length < -1 || length > cap) std::abort();
  }

  KolvaCpp::HttpRequest request("/mod_kolva", "GET");
  request.params["dataset"] = text;
  request.headers["session"] = text;
  bool unsafe = text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
  if (request.isWellFormed() == unsafe) std::abort();
  if (!unsafe) {
    std::string head = request.toString();
    size_t lines = 0;
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) ++lines;
    if (lines != request.headers.size() + 2) std::abort();
  }
  return 0;
}
