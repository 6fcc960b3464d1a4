// Test helpers for data sets: header records parsed from text, and header
// text assembled from its main keywords.
#ifndef KOLVA_TESTS_SUPPORT_TEST_DATASETS_H
#define KOLVA_TESTS_SUPPORT_TEST_DATASETS_H

#include <memory>
#include <string>

#include "kolvaio/kolva.h"

namespace KolvaTest {

struct KolvaFileCloser {
  void operator()(KolvaFile* file) const { KolvaClose(file); }
};
// An open header record closed with KolvaClose.
using KolvaFilePtr = std::unique_ptr<KolvaFile, KolvaFileCloser>;

// Header text of a version-6 data set: box ("0 63 0 63"), fields
// ("data 1*uint8 + mask 1*uint8 bitfield"), bitmask pattern ("V010101..."),
// bitsperblock, blocksperfile and the block file template
// ("./blocks/%04x.bin"; empty for none).
std::string headerText(const std::string& box, const std::string& fields, const std::string& bits,
                       int bitsperblock, int blocksperfile,
                       const std::string& filenameTemplate = "./blocks/%04x.bin");

// The record parsed from header text as if read from path; null (with the
// parse error logged) when it does not parse.
KolvaFilePtr parseHeader(const std::string& text, const std::string& path = "/tmp/kolva-test.idx");

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_TEST_DATASETS_H
