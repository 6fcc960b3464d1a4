/*
 * Builds header text, parses it, and creates and fills small data sets whose contents can be
 * computed again. The fill writes bytes that depend only on field number, block number and byte
 * position, so a test can call the same pattern functions to learn what a block must hold. A data
 * set has to be created before it can be filled, as filling opens it from its path.
 */
#include "tests/support/kolva_test_datasets.h"

#include <vector>

#include "kolvaio/kolva_io.h"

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
  // The parser wants a writable, zero-terminated buffer, so the text is copied and a zero
  // appended; the copy lasts only for this call.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  return KolvaFilePtr(KolvaOpenFromBuffer(path.c_str(), buffer.data()));
}

bool createDataset(const std::string& path, const std::string& box, const std::string& fields,
                   const std::string& bits, int bitsperblock, int blocksperfile) {
  KolvaBox b;
  if (!KolvaScanfBox(box.c_str(), &b)) return false;
  return KolvaCreate(path.c_str(), b, fields.c_str(), bits.c_str(), bitsperblock, blocksperfile, nullptr, 0,
                     0, nullptr) == 1;
}

// The sum is cut to one byte: field 1, block 2, byte 300 gives 62 + 2100 + 101 + 1 = 2264, stored
// as 216. Without the i >> 8 term the pattern would repeat every 256 bytes.
std::vector<uint8_t> blockSamples(const KolvaField* field, int fieldIndex, uint64_t n) {
  std::vector<uint8_t> out(size_t(field->blockdim));
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(n * 31 + i * 7 + fieldIndex * 101 + (i >> 8));
  return out;
}

// Empty for a field without a bitmask. Field 0, block 1, byte 0 gives 0x5a ^ 13 = 0x57.
std::vector<uint8_t> blockBitmask(const KolvaField* field, int fieldIndex, uint64_t n) {
  std::vector<uint8_t> out(size_t(field->bitfield ? field->bitfielddim : 0));
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(0x5a ^ (n * 13 + i + fieldIndex));
  return out;
}

// With maxh 20 and bitsperblock 16 there are 2^4 = 16 blocks. The early return also keeps the
// shift count from going negative.
uint64_t numberOfBlocks(const KolvaFile* file) {
  if (file->maxh <= file->bitsperblock) return 1;
  return uint64_t(1) << (file->maxh - file->bitsperblock);
}

bool fillDataset(const std::string& path) {
  KolvaFilePtr file(KolvaOpen(path.c_str()));
  if (!file) return false;
  KolvaAccess* access = KolvaCreateAccess(file.get(), 0);
  if (!access) return false;
  bool ok = true;
  const uint64_t samples = uint64_t(1) << file->bitsperblock;
  for (int fi = 0; fi < file->nfields; ++fi) {
    KolvaField* field = &file->fields[fi];
    for (uint64_t n = 0; n < numberOfBlocks(file.get()); ++n) {
      std::vector<uint8_t> data = blockSamples(field, fi, n), mask = blockBitmask(field, fi, n);
      KolvaQueryBuffers buffers = KolvaMakeQueryBuffers(
          int64_t(data.size()), data.data(), int64_t(mask.size()), mask.empty() ? nullptr : mask.data());
      // The write stands before && ok, so later blocks are still written after one fails, while ok
      // remembers the failure. Block n covers the half-open range from n * samples to (n + 1) *
      // samples.
      ok = access->write(access, 'w', field, file->time_from, n * samples, (n + 1) * samples, field->format,
                         buffers) == 1 &&
           ok;
    }
  }
  // The close comes first for the same reason: it must run even when a write failed. The access is
  // freed before file goes out of scope, since it was created over that file.
  ok = access->close(access) == 1 && ok;
  KolvaFreeAccess(access);
  return ok;
}

}  // namespace KolvaTest
