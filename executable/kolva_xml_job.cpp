#include "executable/kolva_xml_job.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "db/access/kolva_access_config.h"
#include "db/access/kolva_access_disk.h"
#include "db/kolva_volume.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_path.h"
#include "kernel/core/kolva_stringtree.h"
#include "kernel/core/kolva_utils.h"
#include "kernel/stream/kolva_outputstream.h"
#include "kolvaio/kolva_foundation.h"
#include "kolvaio/kolva_io.h"

namespace KolvaCpp {

namespace {

#define SPLIT_INFO(...) KOLVA_LOG("SPLIT", "INFO", __VA_ARGS__)
#define SPLIT_WARNING(...) KOLVA_LOG("SPLIT", "WARNING", __VA_ARGS__)
#define SPLIT_ERROR(...) KOLVA_LOG("SPLIT", "ERROR", __VA_ARGS__)

std::string decimal(uint64_t v) { return std::to_string(v); }
std::string decimal(int64_t v) { return std::to_string(v); }

uint64_t gcd(uint64_t a, uint64_t b) {
  while (b) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// True when every window [from + k * step, + full) starting below limit lies
// inside one block of blockSize samples.
bool windowsFitBlocks(uint64_t from, uint64_t limit, uint64_t step, uint64_t full, uint64_t blockSize) {
  if (full > blockSize) return false;
  if (limit <= from) return true;
  const uint64_t windows = (limit - from - 1) / step + 1;
  const uint64_t g = gcd(step % blockSize, blockSize);  // the residues repeat with period blockSize / g
  const uint64_t period = blockSize / g;
  if (windows >= period) return (from % g) + (blockSize - g) + full <= blockSize;
  for (uint64_t k = 0, r = from % blockSize; k < windows; ++k, r = (r + step) % blockSize)
    if (r + full > blockSize) return false;
  return true;
}

// Bytes of the samples and of the validity bits of one window of a side; -1
// when they do not fit 64 bits.
int64_t windowBytes(const KolvaField* f, int64_t full, int64_t* maskBytes) {
  const int64_t data = KolvaGetNumBytes(f->dtype, f->ndtype, full);
  *maskBytes = f->bitfield ? KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, full) : 0;
  return data < 0 || *maskBytes < 0 ? -1 : data;
}

// The checks of one side before anything is read; each refusal logs one
// ERROR line.
bool checkSide(XmlJobSide& side) {
  if (!side.access) {
    SPLIT_ERROR("the %s has no usable access (its \"access\" node builds none)", side.role);
    return false;
  }
  if (!side.field) {
    SPLIT_ERROR("the %s data set has no field", side.role);
    return false;
  }
  if (side.from < 0 || side.to < 0) {
    SPLIT_ERROR("the %s range [%s,%s) has a negative end", side.role, decimal(side.from).c_str(),
                decimal(side.to).c_str());
    return false;
  }
  // The data set holds the HZ addresses [0, 2^maxh): a range reaching past
  // them is cut there, one starting beyond them has nothing to move.
  const int maxh = side.file->maxh;
  const uint64_t end = maxh >= 63 ? uint64_t(INT64_MAX) : uint64_t(1) << maxh;
  if (side.to > side.from) {
    if (uint64_t(side.from) >= end) {
      SPLIT_ERROR("the %s range [%s,%s) lies beyond its data set's HZ range [0,%s)", side.role,
                  decimal(side.from).c_str(), decimal(side.to).c_str(), decimal(end).c_str());
      return false;
    }
    if (uint64_t(side.to) > end) {
      SPLIT_WARNING("the %s range [%s,%s) is cut to its data set's HZ range [0,%s)", side.role,
                    decimal(side.from).c_str(), decimal(side.to).c_str(), decimal(end).c_str());
      side.to = int64_t(end);
    }
  }
  // An empty range runs no window, whatever its step.
  if (side.to > side.from && (side.step <= 0 || side.full <= 0)) {
    SPLIT_ERROR("the %s step(%s) and full(%s) must be positive", side.role, decimal(side.step).c_str(),
                decimal(side.full).c_str());
    return false;
  }
  // A window is one block for every access: its bytes must fit a block's
  // limits before they size a buffer.
  int64_t mask = 0;
  const int64_t data = windowBytes(side.field, side.full > 0 ? side.full : 0, &mask);
  if (data < 0 || data > INT32_MAX - mask) {
    SPLIT_ERROR("the %s windows of %s samples are larger than a block can be", side.role,
                decimal(side.full).c_str());
    return false;
  }
  return true;
}

bool allocateBuffers(XmlJobSide& side, bool allValid) {
  int64_t mask = 0;
  const int64_t data = windowBytes(side.field, side.full > 0 ? side.full : 0, &mask);  // an empty range may leave full 0
  if (!side.samples.resize(data)) return false;
  if (side.field->bitfield && !side.bitmask.resize(mask)) return false;
  side.samples.fill(0);
  side.bitmask.fill(allValid ? 0xff : 0);
  return true;
}

// One side of the job read from its node: the data set, the range and the
// access, in this order. False when the data set does not open.
bool openSide(const StringTree::Ptr& node, Volume::Ptr* volume, XmlJobSide* side) {
  const Url url(node->readString("url", ""));
  *volume = std::make_shared<Volume>();
  const bool opened = (*volume)->setFile(readidx(url));
  (*volume)->url = url;
  side->from = Utils::toInt64(node->readString("from", ""));
  side->to = Utils::toInt64(node->readString("to", ""));
  // The default step is the range's length, unless that does not fit (a
  // negative range is refused later anyway).
  int64_t length = 0;
  if (__builtin_sub_overflow(side->to, side->from, &length)) length = 0;
  side->step = Utils::toInt64(node->readString("step", Utils::toString(length)));
  side->full = Utils::toInt64(node->readString("full", Utils::toString(side->step)));
  if (!opened) return false;
  side->file = (*volume)->vf;
  side->access = createAccess(node->findChild("access"), *volume, url);
  side->field = side->file->nfields > 0 ? side->file->fields : nullptr;
  side->time = side->file->time_from;
  return true;
}

}  // namespace

bool checkXmlJob(XmlJobSide& src, XmlJobSide& dst) {
  if (!checkSide(src) || !checkSide(dst)) return false;
  KOLVA_ASSERT(src.field->dtype == dst.field->dtype && src.field->ndtype == dst.field->ndtype);
  const uint64_t limit = uint64_t(std::min(src.to, dst.to));
  // A destination with an empty range of its own still meets the windows the
  // source reads up to its end: a window of 0 samples, or one that wraps,
  // would be written there again and again.
  if (limit > uint64_t(src.from) && (dst.step <= 0 || dst.full <= 0)) {
    SPLIT_ERROR("the %s step(%s) and full(%s) must be positive", dst.role, decimal(dst.step).c_str(),
                decimal(dst.full).c_str());
    return false;
  }
  // A disk access moves blocks of its data set: a source window must lie
  // inside one block, a destination window must be one whole block.
  if (src.to > src.from && dynamic_cast<DiskAccess*>(src.access.get())) {
    const uint64_t block = uint64_t(1) << src.access->getBitsPerBlock();
    if (!windowsFitBlocks(uint64_t(src.from), limit, uint64_t(src.step), uint64_t(src.full), block)) {
      SPLIT_ERROR("the source windows (from %s, step %s, full %s) do not fit the blocks of %s samples of its disk access",
                  decimal(src.from).c_str(), decimal(src.step).c_str(), decimal(src.full).c_str(),
                  decimal(block).c_str());
      return false;
    }
  }
  if (dst.to > dst.from && dynamic_cast<DiskAccess*>(dst.access.get())) {
    const int64_t block = int64_t(1) << dst.access->getBitsPerBlock();
    if (dst.full != block || dst.from % block != 0 || dst.step % block != 0) {
      SPLIT_ERROR("the destination windows (from %s, step %s, full %s) are not whole blocks of %s samples of its disk "
                  "access",
                  decimal(dst.from).c_str(), decimal(dst.step).c_str(), decimal(dst.full).c_str(),
                  decimal(block).c_str());
      return false;
    }
  }
  return true;
}

bool allocateXmlJob(XmlJobSide& src, XmlJobSide& dst) {
  // A source without validity bits has every sample valid.
  if (!allocateBuffers(src, false) || !allocateBuffers(dst, src.bitmask.size == 0)) {
    SPLIT_ERROR("Cannot allocate memory");
    return false;
  }
  return true;
}

bool prepareXmlJob(XmlJobSide& src, XmlJobSide& dst) { return checkXmlJob(src, dst) && allocateXmlJob(src, dst); }

XmlJobTally runXmlJob(XmlJobSide& src, XmlJobSide& dst) {
  XmlJobTally tally;
  const KolvaDType dtype = src.field->dtype;
  const int32_t ndtype = src.field->ndtype;
  const int64_t start = Application::clock();
  int64_t lastProgress = start;
  const uint64_t srcEnd = uint64_t(std::min(src.to, dst.to));
  const uint64_t sFull = uint64_t(src.full), dFull = uint64_t(dst.full), dStep = uint64_t(dst.step);
  uint64_t D = uint64_t(dst.from);
  for (uint64_t S = uint64_t(src.from); S < srcEnd; S += uint64_t(src.step)) {
    // What a wait hands back belongs to this window only, and only when the
    // wait answered 1.
    int32_t format = 0;
    KolvaField* field = src.field;
    double time = src.time;
    uint64_t from = S, to = S + sFull;
    int answer = src.access->readBlock(KOLVA_ACCESS_READ, src.field, src.time, S, S + sFull, &format, src.buffers());
    while (answer == KOLVA_ACCESS_PENDING)
      answer = src.access->waitBlock(KOLVA_ACCESS_READ, &field, &time, &from, &to, &format, src.buffers());
    ++tally.windowsRead;
    // A block that was never written is no failure: it has nothing to copy.
    if (answer != KOLVA_ACCESS_DONE && answer != KOLVA_ACCESS_ABSENT) ++tally.readFailures;
    if (answer == KOLVA_ACCESS_DONE) {
      tally.samplesRead += src.full;
      const uint64_t dEnd = std::min(uint64_t(dst.to), S + sFull);
      while (D < std::min(uint64_t(dst.to), S)) D += dStep;
      while (D >= S && D + dFull <= dEnd) {
        if (src.samples.size && dst.samples.size)
          KolvaCopyBits(dtype, ndtype, int64_t(dFull), dst.samples.data, 0, src.samples.data, int64_t(D - S));
        if (src.bitmask.size && dst.bitmask.size)
          KolvaCopyBits(KOLVA_DTYPE_BIT, 1, int64_t(dFull), dst.bitmask.data, 0, src.bitmask.data, int64_t(D - S));
        ++tally.windowsWritten;
        if (dst.access->writeBlock(KOLVA_ACCESS_WRITE, dst.field, dst.time, D, D + dFull, format, dst.buffers()) ==
            1) {
          tally.samplesWritten += dst.full;
        } else {
          ++tally.writeFailures;
          SPLIT_WARNING("Failed to write Range[%s,%s)", decimal(D).c_str(), decimal(D + dFull).c_str());
        }
        D += dStep;
      }
    }
    const int64_t now = Application::clock();
    if (now - lastProgress > 1000) {
      const double ratio = dst.to > 0 ? double(D) / double(dst.to) : 0.0;
      const double elapsed = double(now - start);
      // Without progress yet there is no estimate; figures are kept within int.
      const double eta = ratio > 0.0 ? std::min((elapsed / ratio - elapsed) / 1000.0, 2147483647.0) : 0.0;
      SPLIT_INFO("%d%% ETA %dsec  SFrom/Sto(%s/%s) DFrom/DTo(%s/%s))", int(std::min(ratio * 100.0, 2147483647.0)),
                 int(eta), decimal(S).c_str(), decimal(src.to).c_str(), decimal(D).c_str(), decimal(dst.to).c_str());
      lastProgress = now;
    }
  }
  return tally;
}

bool convertXmlJob(const std::string& path) {
  FileInputStream in;
  if (!in.open(Path(path).toString())) {
    SPLIT_ERROR("cannot open the job file %s", path.c_str());
    return false;
  }
  StringTree::Ptr job = StringTree::fromXml(in.readAll());
  if (!job) return false;

  XmlJobSide src, dst;
  src.role = "source";
  dst.role = "destination";
  const StringTree::Ptr srcNode = job->findChild("source"), dstNode = job->findChild("destination");
  if (!srcNode || !dstNode) {
    SPLIT_ERROR("the job file has no \"%s\" node", srcNode ? "destination" : "source");
    return false;
  }
  // The volumes own the data sets and outlive the sides' accesses.
  Volume::Ptr srcVolume, dstVolume;
  const bool srcOpened = openSide(srcNode, &srcVolume, &src);
  const bool dstOpened = openSide(dstNode, &dstVolume, &dst);
  if (!srcOpened || !dstOpened) {
    SPLIT_ERROR("cannot open the %s data set", srcOpened ? "destination" : "source");
    return false;
  }
  if (!prepareXmlJob(src, dst)) return false;

  const XmlJobTally tally = runXmlJob(src, dst);
  SPLIT_INFO("Finished conversion");
  SPLIT_INFO("samples read  without headers %s", Utils::formatByteSize(tally.samplesRead).c_str());
  SPLIT_INFO("samples write without headers %s", Utils::formatByteSize(tally.samplesWritten).c_str());
  src.access->endIO();
  // Blocks written since the last table write-back are lost when it fails.
  bool ok = true;
  if (!dst.access->endIO()) {
    SPLIT_ERROR("the destination could not finish its writes: blocks written may be lost");
    ok = false;
  }
  if (tally.readFailures || tally.writeFailures) {
    SPLIT_ERROR("the copy is incomplete: %s of %s source windows could not be read, %s of %s destination windows "
                "could not be written",
                decimal(tally.readFailures).c_str(), decimal(tally.windowsRead).c_str(),
                decimal(tally.writeFailures).c_str(), decimal(tally.windowsWritten).c_str());
    ok = false;
  }
  return ok;
}

}  // namespace KolvaCpp
