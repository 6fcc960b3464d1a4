#include "tests/support/kolva_test_datasets.h"

#include <vector>

namespace KolvaTest {

std::string headerText(const std::string& box, const std::string& fields, const std::string& bits,
                       int bitsperblock, int blocksperfile, const std::string& filenameTemplate) {
  std::string t = "(version)\n6\n(box)\n" + box + "\n(fields)\n" + fields + "\n(bits)\n" + bits +
                  "\n(bitsperblock)\n" + std::to_string(bitsperblock) + "\n(blocksperfile)\n" +
                  std::to_string(blocksperfile) + "\n";
  if (!filenameTemplate.empty()) t += "(filename_template)\n" + filenameTemplate + "\n";
  return t;
}

KolvaFilePtr parseHeader(const std::string& text, const std::string& path) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  return KolvaFilePtr(KolvaOpenFromBuffer(path.c_str(), buffer.data()));
}

}  // namespace KolvaTest
