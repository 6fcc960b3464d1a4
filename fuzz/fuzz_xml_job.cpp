// Fuzz target for the XML copy job's window set-up: whatever ranges,
// steps, windows, block sizes and sample types a job names, the set-up
// either refuses it or gives each side buffers that hold every window its
// access is asked to move, and the copy loop stays inside them.
//
// The input is two lines of text, one per side:
//   ROLE FROM TO STEP FULL KIND BITS MAXH DTYPE NDTYPE MASK
// KIND "disk" is a read-only disk access over a data set whose block files
// do not exist (the disk window rules apply, nothing is ever created);
// anything else is a fake access that checks the buffers of every block it
// is handed. Both sides take the first side's sample type and component
// count (fields that differ in them are fatal by design).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/access/kolva_access.h"
#include "db/access/kolva_access_disk.h"
#include "executable/kolva_xml_job.h"
#include "kolvaio/kolva.h"

namespace {

using namespace KolvaCpp;

void quietLog(const char*, int, const char*, const char*, const char*, ...) {}

// Moves blocks of any range: a read fills the buffers, a write reads them;
// either aborts when the buffers cannot hold the range's bytes.
class CheckingAccess : public Access {
 public:
  explicit CheckingAccess(int bits) : Access(bits, "rw") {}
  void printInfo() override {}
  int endIO() override { return 1; }
  void abort() override {}
  int readBlock(int, KolvaField* field, double, uint64_t from, uint64_t to, int32_t* format,
                KolvaQueryBuffers buffers) override {
    touch(field, from, to, buffers, true);
    *format = 0;
    return (from / 7) % 5 == 3 ? 0 : 1;  // some windows fail
  }
  int writeBlock(int, KolvaField* field, double, uint64_t from, uint64_t to, int32_t,
                 KolvaQueryBuffers buffers) override {
    touch(field, from, to, buffers, false);
    return (from / 11) % 7 == 5 ? 0 : 1;
  }
  int waitBlock(int, KolvaField**, double*, uint64_t*, uint64_t*, int32_t*, KolvaQueryBuffers) override { return 0; }

 private:
  static void touch(const KolvaField* field, uint64_t from, uint64_t to, KolvaQueryBuffers b, bool fill) {
    if (to <= from) std::abort();
    const int64_t n = int64_t(to - from);
    const int64_t data = KolvaGetNumBytes(field->dtype, field->ndtype, n);
    const int64_t mask = KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, n);
    if (data < 0 || (b.data && b.data_size < data)) std::abort();
    if (field->bitfield && b.bitmask && b.bitmask_size < mask) std::abort();
    // Every byte is touched, so that a buffer shorter than it says shows.
    volatile uint8_t sink = 0;
    for (int64_t i = 0; b.data && i < data; ++i) {
      if (fill) b.data[i] = uint8_t(i);
      sink = sink + b.data[i];
    }
    for (int64_t i = 0; b.bitmask && field->bitfield && i < mask; ++i) {
      if (fill) b.bitmask[i] = 0xff;
      sink = sink + b.bitmask[i];
    }
  }
};

struct SideSpec {
  std::string role, kind, dtype;
  int64_t from = 0, to = 0, step = 0, full = 0;
  int bits = 1, maxh = 1, ndtype = 1, mask = 0;
};

bool parse(std::istringstream& in, SideSpec* s) {
  return bool(in >> s->role >> s->from >> s->to >> s->step >> s->full >> s->kind >> s->bits >> s->maxh >> s->dtype >>
              s->ndtype >> s->mask);
}

// A data set of maxh levels (axes 0 to 2 in turn) with one field.
KolvaFile* dataSet(const SideSpec& s, const std::string& dtype, int index) {
  std::string bits = "V";
  for (int p = 0; p < s.maxh; ++p) bits += char('0' + p % 3);
  const std::string header = "(version)\n6\n(box)\n0 0 0 0 0 0\n(fields)\ndata " + std::to_string(s.ndtype) + "*" +
                             dtype + (s.mask ? " bitfield" : "") + "\n(bits)\n" + bits + "\n(bitsperblock)\n" +
                             std::to_string(s.bits) + "\n(blocksperfile)\n16\n(filename_template)\n./%04x.bin\n";
  std::vector<char> text(header.begin(), header.end());
  text.push_back(0);
  const std::string path = "/nonexistent/kolva-fuzz/side" + std::to_string(index) + ".idx";
  return KolvaOpenFromBuffer(path.c_str(), text.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KolvaLogHook = quietLog;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  SideSpec spec[2];
  if (!parse(in, &spec[0]) || !parse(in, &spec[1])) return 0;
  static const char* const kTypes[] = {"uint8", "int16", "float32", "float64", "uint1", "uint12", "uint64"};
  const char* dtype = kTypes[0];
  for (const char* t : kTypes)
    if (spec[0].dtype == t) dtype = t;
  for (SideSpec& s : spec) {
    s.maxh = std::min(std::max(s.maxh, 1), 16);
    s.bits = std::min(std::max(s.bits, 1), std::min(s.maxh, 12));
    s.ndtype = std::min(std::max(spec[0].ndtype, 1), 8);
  }

  KolvaFile* files[2] = {dataSet(spec[0], dtype, 0), dataSet(spec[1], dtype, 1)};
  if (files[0] && files[1]) {
    XmlJobSide sides[2];
    for (int i = 0; i < 2; ++i) {
      XmlJobSide& side = sides[i];
      side.role = i == 0 ? "source" : "destination";
      side.file = files[i];
      side.field = files[i]->fields;
      side.from = spec[i].from;
      side.to = spec[i].to;
      side.step = spec[i].step;
      side.full = spec[i].full;
      if (spec[i].kind == "disk")
        side.access = std::make_shared<DiskAccess>(files[i], "r", false, false);
      else
        side.access = std::make_shared<CheckingAccess>(spec[i].bits);
    }
    if (checkXmlJob(sides[0], sides[1])) {
      // Buffers and the loop itself only for jobs of a few dozen windows of
      // at most 64 kb (what was accepted fits a block anyway).
      const uint64_t end = uint64_t(std::min(sides[0].to, sides[1].to)), from = uint64_t(sides[0].from);
      const uint64_t windows =
          end > from && sides[0].step > 0 ? (end - from - 1) / uint64_t(sides[0].step) + 1 : 0;
      int64_t bytes = 0;
      for (const XmlJobSide& side : sides)
        bytes += KolvaGetNumBytes(side.field->dtype, side.field->ndtype, std::max<int64_t>(side.full, 0));
      if (windows <= 64 && bytes <= (int64_t(1) << 16) && allocateXmlJob(sides[0], sides[1]))
        runXmlJob(sides[0], sides[1]);
      for (XmlJobSide& side : sides) side.access->endIO();
    }
  }
  KolvaClose(files[0]);
  KolvaClose(files[1]);
  return 0;
}
