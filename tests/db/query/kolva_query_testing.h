// Helpers of the query tests: local data sets on disk whose samples are
// known (written once through the library's disk access), and the samples a
// query's grid should receive from them.
#ifndef KOLVA_TESTS_DB_QUERY_QUERY_TESTING_H
#define KOLVA_TESTS_DB_QUERY_QUERY_TESTING_H

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/access/kolva_access.h"
#include "db/access/kolva_access_disk.h"
#include "db/kolva_volume.h"
#include "kolvaio/kolva.h"
#include "kolvaio/kolva_io.h"
#include "kolvaio/kolva_query.h"
#include "tests/support/kolva_test_datasets.h"
#include "tests/support/kolva_test_support.h"

namespace KolvaQueryTesting {

struct QueryDeleter {
  void operator()(KolvaQuery* q) const { KolvaFreeQuery(nullptr, q); }
};
using QueryPtr = std::unique_ptr<KolvaQuery, QueryDeleter>;

struct AccessDeleter {
  void operator()(KolvaAccess* a) const { KolvaFreeAccess(a); }
};
// A disk access of the library, freed (not closed) when it goes.
using DiskPtr = std::unique_ptr<KolvaAccess, AccessDeleter>;

// Bytes of sample i of a field of ndtype components of one type: a pattern
// that differs between neighbours and levels (and is an integer for floats).
inline void sampleBytes(KolvaDType dtype, int ndtype, int64_t i, uint8_t* out) {
  const int bytes = int(KolvaGetNumBytes(dtype, 1, 1));
  for (int c = 0; c < ndtype; ++c) {
    const int v = int((i * 37 + c * 11 + (i >> 5) * 3) % 250);
    uint8_t* p = out + c * bytes;
    if (dtype == KOLVA_DTYPE_FLOAT32) {
      float f = float(v) - 100.0f;
      std::memcpy(p, &f, 4);
    } else if (dtype == KOLVA_DTYPE_FLOAT64) {
      double d = double(v) * 0.5;
      std::memcpy(p, &d, 8);
    } else {
      for (int b = 0; b < bytes; ++b) p[b] = uint8_t(v + b * 17);
    }
  }
}

// A data set written to disk with known samples: the full grid of its box,
// row-major, x fastest (grid index = position in the box).
struct LocalDataset {
  KolvaTest::TempDir dir;
  std::string path;
  KolvaTest::KolvaFilePtr file;  // open for reading
  std::vector<uint8_t> samples;  // every sample of field 0 over the box
  std::vector<uint8_t> mask;     // its validity bits (empty without a bitmask)
  int64_t sampleBytes = 0;       // bytes of one sample of field 0

  // Creates, fills field 0 (every sample valid unless invalidEvery > 0:
  // then every invalidEvery-th sample is left invalid and reads as zero),
  // closes and reopens the data set. With maskComponent the last component
  // of every sample is 0 (the mask of a min-max or discrete de-Haar filter).
  bool create(const std::string& box, const std::string& fields, const std::string& bits, int bitsperblock,
              int invalidEvery = 0, bool maskComponent = false, int blocksperfile = 4) {
    path = dir.file("ds.idx");
    if (!KolvaTest::createDataset(path, box, fields, bits, bitsperblock, blocksperfile)) return false;
    file.reset(KolvaOpen(path.c_str()));
    if (!file) return false;
    KolvaField* field = &file->fields[0];
    const int64_t n = KolvaPointProduct(KolvaBoxSize(file->box));
    sampleBytes = KolvaGetNumBytes(field->dtype, field->ndtype, 1);
    samples.assign(size_t(n * sampleBytes), 0);
    const int64_t componentBytes = KolvaGetNumBytes(field->dtype, 1, 1);
    for (int64_t i = 0; i < n; ++i) {
      uint8_t* p = &samples[size_t(i * sampleBytes)];
      KolvaQueryTesting::sampleBytes(field->dtype, field->ndtype, i, p);
      if (maskComponent) std::memset(p + sampleBytes - componentBytes, 0, size_t(componentBytes));
    }
    if (field->bitfield) {
      mask.assign(size_t((n + 7) / 8), 0);
      for (int64_t i = 0; i < n; ++i) {
        if (invalidEvery > 0 && i % invalidEvery == invalidEvery - 1) {
          std::memset(&samples[size_t(i * sampleBytes)], 0, size_t(sampleBytes));
        } else {
          mask[size_t(i >> 3)] |= uint8_t(1 << (i & 7));
        }
      }
    }
    bool ok = write(field, samples, mask);
    file.reset(KolvaOpen(path.c_str()));
    return ok && file;
  }

  // Writes a whole grid of field (row-major over the box) through a disk
  // access of the open file.
  bool write(KolvaField* field, std::vector<uint8_t> data, std::vector<uint8_t> bits) {
    DiskPtr disk(KolvaCreateAccess(file.get(), 0));
    QueryPtr q(KolvaCreateQuery(file.get(), file->box, file->maxh, 0, file->maxh));
    if (!disk || !q) return false;
    int status =
        KolvaWriteQuery(file.get(), disk.get(), q.get(), field, 0.0,
                        KolvaMakeQueryBuffers(int64_t(data.size()), data.data(), int64_t(bits.size()),
                                              bits.empty() ? nullptr : bits.data()));
    return status == KOLVA_QUERY_FINISHED;
  }

  // The bytes of the sample at point p (inside the box).
  const uint8_t* at(const KolvaPoint& p) const {
    KolvaPoint size = KolvaBoxSize(file->box);
    int64_t idx = 0, stride = 1;
    for (int k = 0; k < 5; ++k) {
      idx += int64_t(p[k] - file->box.min[k]) * stride;
      stride *= size[k];
    }
    return &samples[size_t(idx * sampleBytes)];
  }
  bool validAt(const KolvaPoint& p) const {
    if (mask.empty()) return true;
    KolvaPoint size = KolvaBoxSize(file->box);
    int64_t idx = 0, stride = 1;
    for (int k = 0; k < 5; ++k) {
      idx += int64_t(p[k] - file->box.min[k]) * stride;
      stride *= size[k];
    }
    return (mask[size_t(idx >> 3)] >> (idx & 7)) & 1;
  }

  // What the grid of a box query (levels 0..toh over box, at the file's
  // maxh) holds after a read into zero-filled buffers: the stored sample at
  // every grid point inside the data box, zeros elsewhere.
  std::vector<uint8_t> expected(const KolvaQuery* q) const {
    std::vector<uint8_t> out(size_t(q->totsamples * sampleBytes), 0);
    int64_t i = 0;
    KolvaPoint p;
    for (int v = 0; v < q->nsamples[4]; ++v)
      for (int u = 0; u < q->nsamples[3]; ++u)
        for (int z = 0; z < q->nsamples[2]; ++z)
          for (int y = 0; y < q->nsamples[1]; ++y)
            for (int x = 0; x < q->nsamples[0]; ++x, ++i) {
              int idx[5] = {x, y, z, u, v};
              bool inside = true;
              for (int k = 0; k < 5; ++k) {
                p[k] = q->aligned_box.min[k] + idx[k] * q->step[k];
                inside = inside && p[k] >= file->box.min[k] && p[k] <= file->box.max[k];
              }
              if (inside && validAt(p))
                std::memcpy(&out[size_t(i * sampleBytes)], at(p), size_t(sampleBytes));
            }
    return out;
  }

  // The samples of box at levels 0..toh read straight from disk (and their
  // validity bits into bitsOut when given).
  std::vector<uint8_t> read(KolvaBox box, int toh, KolvaQuery** keep = nullptr,
                            std::vector<uint8_t>* bitsOut = nullptr) const {
    KolvaField* field = &file->fields[0];
    DiskPtr disk(KolvaCreateAccess(file.get(), 0));
    QueryPtr q(KolvaCreateQuery(file.get(), box, file->maxh, 0, toh));
    if (!disk || !q) return {};
    std::vector<uint8_t> d(size_t(KolvaGetNumBytes(field->dtype, field->ndtype, q->totsamples)));
    std::vector<uint8_t> m(field->bitfield ? size_t(KolvaGetNumBytes(1, 1, q->totsamples)) : 0);
    KolvaReadQuery(file.get(), disk.get(), q.get(), field, 0.0,
                   KolvaMakeQueryBuffers(int64_t(d.size()), d.data(), int64_t(m.size()),
                                         m.empty() ? nullptr : m.data()));
    if (keep) *keep = q.release();
    if (bitsOut) *bitsOut = m;
    return d;
  }
};

// The class layer's disk access over a file the caller keeps open.
inline KolvaCpp::Access::Ptr diskAccess(KolvaFile* file) {
  return std::make_shared<KolvaCpp::DiskAccess>(file, "r", false, false);
}

// Forwards to an inner access, but can hold reads at a gate: while the gate
// is closed a read waits (without limit) until the gate opens, answering as
// the inner access does, or until abort(), answering 0. Lets a test stop a
// pass in the middle of a read, like a data server that does not answer.
class GateAccess : public KolvaCpp::Access {
 public:
  explicit GateAccess(KolvaCpp::Access::Ptr inner)
      : KolvaCpp::Access(inner->getBitsPerBlock(), "r"), inner_(std::move(inner)) {}

  void printInfo() override { inner_->printInfo(); }
  int endIO() override { return inner_->endIO(); }
  void abort() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++aborts_;
    cv_.notify_all();
  }
  int readBlock(int mode, KolvaField* field, double time, uint64_t from, uint64_t to, int32_t* format,
                KolvaQueryBuffers buffers) override {
    int64_t start = beginRead();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++reads_;
      if (closed_) {
        const int aborts = aborts_;
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !closed_ || aborts_ != aborts; });
        --waiting_;
        if (aborts_ != aborts) {
          endRead(start);
          return 0;
        }
      }
    }
    int r = inner_->readBlock(mode, field, time, from, to, format, buffers);
    if (r == 1) addReadOk(int64_t(field->blockdim) + field->bitfielddim);
    endRead(start);
    return r;
  }
  int writeBlock(int, KolvaField*, double, uint64_t, uint64_t, int32_t, KolvaQueryBuffers) override {
    return 0;
  }
  int waitBlock(int mode, KolvaField** field, double* time, uint64_t* from, uint64_t* to, int32_t* format,
                KolvaQueryBuffers buffers) override {
    return inner_->waitBlock(mode, field, time, from, to, format, buffers);
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    cv_.notify_all();
  }
  // Waits until a read is held at the gate.
  void waitForHeldRead() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  int reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  int aborts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborts_;
  }

 private:
  KolvaCpp::Access::Ptr inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  int waiting_ = 0;
  int reads_ = 0;
  int aborts_ = 0;
};

// A Volume over a data set's header file (opened anew: the volume owns it).
inline KolvaCpp::Volume::Ptr openVolume(const std::string& path) {
  auto vol = std::make_shared<KolvaCpp::Volume>();
  if (!vol->setFile(KolvaOpen(path.c_str()))) return nullptr;
  return vol;
}

}  // namespace KolvaQueryTesting

#endif  // KOLVA_TESTS_DB_QUERY_QUERY_TESTING_H
