// Fuzz target for the configuration reader: any text must read without a
// crash, a hang or a runaway expansion, and a tree read from ASCII text must
// print as XML that reads again. (TinyXML takes bytes from 0x80 up as UTF-8
// sequences, so a text with invalid sequences need not survive the trip.)
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/core/kolva_stringtree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  KolvaCpp::StringTree::Ptr tree = KolvaCpp::StringTree::fromXml(text);
  if (!tree) return 0;
  tree->findChildren("", true);
  std::string xml = KolvaCpp::StringTree::toXml(tree);
  bool ascii = true;
  for (size_t i = 0; i < size; ++i) ascii = ascii && data[i] < 0x80;
  if (!KolvaCpp::StringTree::fromXml(xml) && ascii) std::abort();
  return 0;
}
