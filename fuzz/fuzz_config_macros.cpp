// Fuzz target for the configuration macros: whatever aliases, templates and
// calls a text holds, the tree read from it keeps within the expansion bound
// of its size (or the text is refused), without a crash or a hang.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/core/kolva_stringtree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using KolvaCpp::StringTree;
  std::string text(reinterpret_cast<const char*>(data), size);
  StringTree::Ptr tree = StringTree::fromXml(text);
  if (tree && StringTree::textSize(tree) > StringTree::expansionBound(size)) std::abort();
  return 0;
}
