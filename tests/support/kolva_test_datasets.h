// Test helpers for data sets: header records parsed from text, and header
// text assembled from its main keywords.
#ifndef KOLVA_TESTS_SUPPORT_TEST_DATASETS_H
#define KOLVA_TESTS_SUPPORT_TEST_DATASETS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// Creates an empty version-6 data set at path with KolvaCreate (block files
// beside it by the library's default template); true on success.
bool createDataset(const std::string& path, const std::string& box, const std::string& fields,
                   const std::string& bits, int bitsperblock, int blocksperfile);

// The bytes that block number n of field number fieldIndex holds in a data
// set filled by fillDataset: samples (blockdim bytes) then, for a field
// with a bitmask, bitfielddim bytes of bitmask.
std::vector<uint8_t> blockSamples(const KolvaField* field, int fieldIndex, uint64_t n);
std::vector<uint8_t> blockBitmask(const KolvaField* field, int fieldIndex, uint64_t n);

// Number of blocks of the data set (2^maxh samples in blocks of
// 2^bitsperblock, at least 1).
uint64_t numberOfBlocks(const KolvaFile* file);

// Writes every block of every field of the data set at path, at its first
// time step, with blockSamples / blockBitmask, through the library's disk
// access. True when every write and the final close succeeded.
bool fillDataset(const std::string& path);

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_TEST_DATASETS_H
