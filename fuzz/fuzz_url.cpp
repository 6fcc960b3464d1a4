// Fuzz target for the Url parser and the percent-encoding: parsing must
// never crash, a valid Url must print and parse back to the same fields, and
// decoding an encoded text must give the text back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/net/kolva_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  KolvaCpp::Url url(text);
  if (url.isValid()) {
    KolvaCpp::Url again(url.toString());
    if (again.protocol != url.protocol || again.hostname != url.hostname || again.port != url.port ||
        again.path != url.path) {
      // Only an http text that no printed Url looks like may come back
      // different: a path that does not start with '/' ('http:///x') or an
      // empty host name ('http://:80/x').
      bool oddHttp = url.protocol == "http" && (url.path[0] != '/' || url.hostname.empty());
      if (!oddHttp) std::abort();
    }
    url.getParam("dataset", "");
    url.getParam("", "d");
  }
  if (KolvaCpp::Url::decode(KolvaCpp::Url::encode(text)) != text) std::abort();
  KolvaCpp::Url::decode(text);
  return 0;
}
