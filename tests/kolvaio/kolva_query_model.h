// Brute-force model of a data set behind the in-memory block store, shared
// by the box and point query tests.
#ifndef KOLVA_TESTS_KOLVAIO_QUERY_MODEL_H
#define KOLVA_TESTS_KOLVAIO_QUERY_MODEL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_query.h"
#include "tests/support/kolva_block_store.h"
#include "tests/support/kolva_test_log.h"

namespace KolvaQueryModel {

using KolvaTest::BlockStore;
using KolvaTest::LogCapture;

struct FileCloser {
  void operator()(KolvaFile* f) const { KolvaClose(f); }
};
using FilePtr = std::unique_ptr<KolvaFile, FileCloser>;

struct QueryFreer {
  void operator()(KolvaQuery* q) const { KolvaFreeQuery(nullptr, q); }
};
using QueryPtr = std::unique_ptr<KolvaQuery, QueryFreer>;

// A header held in memory only (the engine never touches files itself).
inline FilePtr openHeader(const std::string& box, const std::string& fields, const std::string& bits, int bpb) {
  std::string text = "(version)\n6\n(box)\n" + box + "\n(fields)\n" + fields + "\n(bits)\n" + bits +
                     "\n(bitsperblock)\n" + std::to_string(bpb) + "\n(blocksperfile)\n16\n(filename_template)\n"
                     "./d/%04x.bin\n";
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back(0);
  LogCapture quiet;
  return FilePtr(KolvaOpenFromBuffer("/nowhere/test.idx", buf.data()));
}

inline bool getBitAt(const std::vector<uint8_t>& v, int64_t i) { return (v[size_t(i >> 3)] >> (i & 7)) & 1; }
inline void putBitAt(std::vector<uint8_t>& v, int64_t i, bool b) {
  if (b)
    v[size_t(i >> 3)] |= uint8_t(1u << (i & 7));
  else
    v[size_t(i >> 3)] &= uint8_t(~(1u << (i & 7)));
}
// Copies sample si (s bits) of src to sample di of dst, bit by bit.
inline void copySample(std::vector<uint8_t>& dst, int64_t di, const std::vector<uint8_t>& src, int64_t si, int s) {
  for (int k = 0; k < s; ++k) putBitAt(dst, di * s + k, getBitAt(src, si * s + k));
}

inline std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// The brute-force model of one field of a data set behind a BlockStore:
// it knows where every HZ address lives and computes what a query must
// deliver and request.
class Model {
 public:
  Model(KolvaFile* file, KolvaField* field, int maxh, BlockStore& mem)
      : file_(file), field_(field), maxh_(maxh), b_(mem.access()->bitsperblock), mem_(mem) {
    bits_ = KolvaDTypeBits(field->dtype) * field->ndtype;
  }

  int bits() const { return bits_; }
  int64_t blockSamples() const { return int64_t(1) << b_; }
  uint64_t blockCount() const { return uint64_t(1) << (maxh_ - b_); }

  // Stores random blocks: each block present with probability present.
  void fill(std::mt19937& rng, double present, int format) {
    std::bernoulli_distribution keep(present), valid(0.7);
    for (uint64_t blk = 0; blk < blockCount(); ++blk) {
      if (!keep(rng)) continue;
      BlockStore::Block& B = mem_.blocks[{field_->name, blk}];
      B.data = randomBytes(rng, size_t(KolvaGetNumBytes(field_->dtype, field_->ndtype, blockSamples())));
      if (field_->bitfield) {
        B.bitmask.assign(size_t(KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, blockSamples())), 0);
        for (int64_t i = 0; i < blockSamples(); ++i) putBitAt(B.bitmask, i, valid(rng));
      }
      B.format = format;
    }
  }

  // Position of hz inside its block for a block format.
  int64_t posInBlock(uint64_t hz, int format) const {
    const uint64_t from = (hz >> b_) << b_, to = from + (uint64_t(1) << b_);
    if (format != 1) return int64_t(hz - from);
    KolvaBox bbox{point(from), point(to - 1)};
    KolvaPoint dims = KolvaGetHzRangeDims(file_, from, to);
    KolvaPoint shift = KolvaGetSampleShift(bbox, dims);
    KolvaPoint p = point(hz);
    int64_t pos = 0, st = 1;
    for (int k = 0; k < 5; ++k) {
      pos += ((p[k] - bbox.min[k]) >> shift[k]) * st;
      st *= dims[k];
    }
    return pos;
  }

  KolvaPoint point(uint64_t hz) const {
    return KolvaZToPoint(file_->bitmask, maxh_, KolvaHzToZ(file_->bitmask, maxh_, hz));
  }

  // Caller index of a point of q's grid; checks the point is on the grid.
  int64_t indexOf(const KolvaQuery* q, const KolvaPoint& p) const {
    int64_t idx = 0, st = 1;
    for (int k = 0; k < 5; ++k) {
      int64_t d = int64_t(p[k]) - q->aligned_box.min[k];
      EXPECT_GE(d, 0);
      EXPECT_EQ(d & (int64_t(q->step[k]) - 1), 0) << "point off the query grid";
      EXPECT_LT(d >> q->shift[k], q->nsamples[k]);
      idx += (d >> q->shift[k]) * st;
      st *= q->nsamples[k];
    }
    return idx;
  }

  // Calls visit(hz, p, level) for the samples of q's levels still to do.
  template <class F>
  void forEachWanted(const KolvaQuery* q, F visit) const {
    const int lo = std::max(q->currenth + 1, 0), hi = std::min(q->toh, maxh_);
    for (uint64_t hz = 0; hz < (uint64_t(1) << maxh_); ++hz) {
      int H = KolvaGetHzLevel(hz);
      if (H < lo || H > hi) continue;
      KolvaPoint p = point(hz);
      if (KolvaBoxContainsPoint(q->user_box, p)) visit(hz, p, H);
    }
  }

  // Blocks a read of q must request, in order.
  std::vector<uint64_t> expectedBlocks(const KolvaQuery* q) const {
    std::vector<uint64_t> out;
    const int lo = std::max(q->currenth + 1, 0), hi = std::min(q->toh, maxh_);
    for (int H = lo; H <= hi; ++H) {
      std::set<uint64_t> level;
      forEachWanted(q, [&](uint64_t hz, const KolvaPoint&, int h) {
        if (h == H) level.insert(hz >> b_);
      });
      out.insert(out.end(), level.begin(), level.end());
      if (!level.empty() && H <= b_) H = b_;
    }
    return out;
  }

  // Every wanted sample is one of q's grid and they fill the grid exactly.
  void checkGrid(const KolvaQuery* q) const {
    std::set<int64_t> seen;
    int lo = q->currenth;
    KolvaQuery all = *q;
    all.currenth = all.fromh - 1;
    forEachWanted(&all, [&](uint64_t, const KolvaPoint& p, int) { seen.insert(indexOf(q, p)); });
    (void)lo;
    EXPECT_EQ(int64_t(seen.size()), q->totsamples) << "the grid holds other points than the query's samples";
  }

  // What a read of q does to (data, bitmask).
  void applyRead(const KolvaQuery* q, std::vector<uint8_t>& data, std::vector<uint8_t>& mask) const {
    forEachWanted(q, [&](uint64_t hz, const KolvaPoint& p, int) {
      auto it = mem_.blocks.find({field_->name, hz >> b_});
      if (it == mem_.blocks.end() || mem_.failRead.count(hz >> b_)) return;
      const BlockStore::Block& B = it->second;
      const int64_t idx = indexOf(q, p), pos = posInBlock(hz, B.format);
      if (!field_->bitfield) {
        copySample(data, idx, B.data, pos, bits_);
        return;
      }
      const bool valid = getBitAt(B.bitmask, pos);
      if (valid) copySample(data, idx, B.data, pos, bits_);
      if (valid) putBitAt(mask, idx, true);
    });
  }

  // What a write of q from (data, bitmask) does to the stored blocks.
  void applyWrite(const KolvaQuery* q, const std::vector<uint8_t>& data, const std::vector<uint8_t>& mask) {
    std::set<uint64_t> touched;
    forEachWanted(q, [&](uint64_t hz, const KolvaPoint&, int) { touched.insert(hz >> b_); });
    for (uint64_t blk : touched) {
      if (mem_.failRead.count(blk)) continue;
      if (!mem_.blocks.count({field_->name, blk})) {
        BlockStore::Block& B = mem_.blocks[{field_->name, blk}];
        B.data.assign(size_t(KolvaGetNumBytes(field_->dtype, field_->ndtype, blockSamples())), 0);
        if (field_->bitfield) B.bitmask.assign(size_t(KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, blockSamples())), 0);
        B.format = field_->format;
      }
    }
    forEachWanted(q, [&](uint64_t hz, const KolvaPoint& p, int) {
      const uint64_t blk = hz >> b_;
      if (mem_.failRead.count(blk) || mem_.failWrite.count(blk)) return;
      BlockStore::Block& B = mem_.blocks[{field_->name, blk}];
      const int64_t idx = indexOf(q, p), pos = posInBlock(hz, B.format);
      if (!field_->bitfield) {
        copySample(B.data, pos, data, idx, bits_);
        return;
      }
      const bool valid = getBitAt(mask, idx);
      if (valid) copySample(B.data, pos, data, idx, bits_);
      if (valid) putBitAt(B.bitmask, pos, true);
    });
  }

 private:
  KolvaFile* file_;
  KolvaField* field_;
  int maxh_, b_, bits_;
  BlockStore& mem_;
};

// The caller's buffers of a query, filled with noise so that untouched
// samples are visible.
struct Buffers {
  std::vector<uint8_t> data, mask;
  Buffers(std::mt19937& rng, const KolvaField* f, int64_t n) {
    data = randomBytes(rng, size_t(KolvaGetNumBytes(f->dtype, f->ndtype, n)));
    mask = randomBytes(rng, size_t(KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, n)));
  }
  KolvaQueryBuffers get() {
    return KolvaMakeQueryBuffers(int64_t(data.size()), data.data(), int64_t(mask.size()), mask.data());
  }
};

inline KolvaBox randomBox(std::mt19937& rng, const KolvaBox& within) {
  KolvaBox b = within;
  for (int k = 0; k < 5; ++k) {
    std::uniform_int_distribution<int> d(within.min[k], within.max[k]);
    int x = d(rng), y = d(rng);
    b.min[k] = std::min(x, y);
    b.max[k] = std::max(x, y);
  }
  return b;
}

}  // namespace KolvaQueryModel

#endif  // KOLVA_TESTS_KOLVAIO_QUERY_MODEL_H
