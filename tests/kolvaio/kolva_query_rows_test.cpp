// Row copies of the box query engine: every kernel the processor runs
// against the sample-by-sample reference, over parts laid out like the
// levels of real data sets (row bits anywhere among the address bits, rows
// with gaps that other levels fill), and the parts the fast path leaves to
// the general copy loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "kolvaio/kolva_query_internal.h"

using KolvaInternal::RowKernel;
using KolvaInternal::RowPlan;

namespace {

struct PlanFreer {
  void operator()(RowPlan* p) const { KolvaInternal::freeRowPlan(p); }
};
using PlanPtr = std::unique_ptr<RowPlan, PlanFreer>;

// Sets a kernel for one scope and goes back to Auto.
struct KernelScope {
  explicit KernelScope(RowKernel k) : ok(KolvaInternal::setRowKernel(k)) {}
  ~KernelScope() { KolvaInternal::setRowKernel(RowKernel::Auto); }
  bool ok;
};

// A part of a 3-D grid: its bits interleave the axes in random order, axis
// 0 moves by `gap` samples per step, the other axes by 1 or 2 rows or
// planes. extra widens the grid so that rows do not end at the part.
struct Part {
  int bytes = 1, bits = 0;
  std::vector<int64_t> weight;
  int64_t base = 0, samples = 0;
};

Part makePart(std::mt19937& rng, int bytes, int bits, int rowBits, int gap) {
  Part p;
  p.bytes = bytes;
  p.bits = bits;
  std::vector<int> axis(size_t(bits), 0);
  for (int j = rowBits; j < bits; ++j) axis[size_t(j)] = int(rng() % 3);
  std::shuffle(axis.begin(), axis.end(), rng);
  int count[3] = {0, 0, 0};
  for (int a : axis) ++count[a];
  const int64_t step[3] = {gap, 1 + int64_t(rng() % 2), 1 + int64_t(rng() % 2)};
  int64_t n[3], lo[3];
  for (int a = 0; a < 3; ++a) {
    const int64_t span = step[a] * (int64_t(1) << count[a]);
    n[a] = span + int64_t(rng() % 5);
    lo[a] = int64_t(rng() % uint32_t(n[a] - span + 1));
  }
  const int64_t stride[3] = {1, n[0], n[0] * n[1]};
  int seen[3] = {0, 0, 0};
  for (int j = 0; j < bits; ++j) {
    const int a = axis[size_t(j)];
    p.weight.push_back((int64_t(1) << seen[a]++) * step[a] * stride[a]);
  }
  p.base = lo[0] + lo[1] * stride[1] + lo[2] * stride[2];
  p.samples = n[0] * n[1] * n[2];
  return p;
}

std::vector<RowKernel> fastKernels() {
  std::vector<RowKernel> ks;
  for (RowKernel k : {RowKernel::Ssse3, RowKernel::Avx2})
    if (KolvaInternal::rowKernelSupported(k)) ks.push_back(k);
  return ks;
}

// Every fast kernel writes the part's samples where the reference does and
// leaves every other byte of the caller's buffer alone.
TEST(RowCopy, KernelsMatchReference) {
  const std::vector<RowKernel> kernels = fastKernels();
  if (kernels.empty()) GTEST_SKIP() << "no SIMD kernel on this processor";
  std::mt19937 rng(42);
  struct Shape {
    int bytes, rowBits;
  } shapes[] = {{1, 4}, {2, 3}, {4, 2}, {8, 1}};
  int built = 0;
  for (const Shape& sh : shapes)
    for (int gap : {1, 2, 4})
      for (int bits = sh.rowBits; bits <= 12; ++bits)
        for (int rowBits = sh.rowBits; rowBits <= std::min(bits, sh.rowBits + 2); ++rowBits)
          for (int trial = 0; trial < 3; ++trial) {
            const Part p = makePart(rng, sh.bytes, bits, rowBits, gap);
            PlanPtr plan(KolvaInternal::buildRowPlan(p.bytes, p.bits, p.weight.data()));
            ASSERT_TRUE(plan) << "bytes " << sh.bytes << " gap " << gap << " bits " << bits;
            ++built;
            std::vector<uint8_t> src(size_t(p.bytes) << p.bits);
            for (auto& b : src) b = uint8_t(rng());
            std::vector<uint8_t> before(size_t(p.samples * p.bytes));
            for (auto& b : before) b = uint8_t(rng());
            std::vector<uint8_t> want = before;
            KolvaInternal::copyRowsReference(p.bytes, p.bits, p.weight.data(), want.data(), p.base,
                                             src.data());
            for (RowKernel k : kernels) {
              KernelScope scope(k);
              std::vector<uint8_t> got = before;
              ASSERT_TRUE(KolvaInternal::copyRows(*plan, got.data(), p.base, src.data()));
              ASSERT_EQ(got, want) << "kernel " << int(k) << " bytes " << sh.bytes << " gap " << gap
                                   << " bits " << bits << " row bits " << rowBits << " trial " << trial;
            }
          }
  EXPECT_GT(built, 300);
}

// The gather direction of every plan whose rows have no gaps takes each
// sample of the part from where the copy direction puts it, with every fast
// kernel; plans with gaps have none.
TEST(RowCopy, GatherIsTheInverseOfTheCopy) {
  const std::vector<RowKernel> kernels = fastKernels();
  if (kernels.empty()) GTEST_SKIP() << "no SIMD kernel on this processor";
  std::mt19937 rng(43);
  struct Shape {
    int bytes, rowBits;
  } shapes[] = {{1, 4}, {2, 3}, {4, 2}, {8, 1}};
  int built = 0;
  for (const Shape& sh : shapes)
    for (int gap : {1, 2})
      for (int bits = sh.rowBits; bits <= 12; ++bits)
        for (int rowBits = sh.rowBits; rowBits <= std::min(bits, sh.rowBits + 2); ++rowBits)
          for (int trial = 0; trial < 3; ++trial) {
            const Part p = makePart(rng, sh.bytes, bits, rowBits, gap);
            PlanPtr plan(KolvaInternal::buildRowPlan(p.bytes, p.bits, p.weight.data()));
            ASSERT_TRUE(plan);
            ASSERT_EQ(plan->gather, gap == 1 ? 1 : 0) << "bytes " << sh.bytes << " bits " << bits;
            if (!plan->gather) continue;
            ++built;
            std::vector<uint8_t> caller(size_t(p.samples * p.bytes));
            for (auto& b : caller) b = uint8_t(rng());
            std::vector<uint8_t> want(size_t(p.bytes) << p.bits);
            KolvaInternal::gatherRowsReference(p.bytes, p.bits, p.weight.data(), caller.data(), p.base, want.data());
            for (RowKernel k : kernels) {
              KernelScope scope(k);
              std::vector<uint8_t> got(want.size(), 0xA5);
              ASSERT_TRUE(KolvaInternal::gatherRows(*plan, caller.data(), p.base, got.data()));
              ASSERT_EQ(got, want) << "kernel " << int(k) << " bytes " << sh.bytes << " bits " << bits
                                   << " row bits " << rowBits << " trial " << trial;
            }
          }
  EXPECT_GT(built, 100);
}

// Runs of samples with gaps of 2 and 4 move exactly the samples of the run,
// both ways, whatever their count (the caller's buffer ends at the run's
// last sample, so a kernel that reads or writes past it is caught by the
// sanitizers), and leave the caller's samples between them alone.
TEST(RowCopy, SpreadRowsMoveTheRunOnly) {
  const std::vector<RowKernel> kernels = fastKernels();
  if (kernels.empty()) GTEST_SKIP() << "no SIMD kernel on this processor";
  std::mt19937 rng(44);
  for (RowKernel k : kernels) {
    KernelScope scope(k);
    for (int bytes : {1, 2, 4, 8})
      for (int gap : {2, 4}) {
        const KolvaInternal::SpreadRows* rows = KolvaInternal::spreadRows(bytes, gap);
        ASSERT_NE(rows, nullptr);
        for (int64_t n = 1; n <= 70; ++n) {
          std::vector<uint8_t> dense(size_t(n * bytes)), caller(size_t(((n - 1) * gap + 1) * bytes));
          for (auto& b : dense) b = uint8_t(rng());
          for (auto& b : caller) b = uint8_t(rng());
          std::vector<uint8_t> want = caller;
          for (int64_t i = 0; i < n; ++i)
            std::memcpy(want.data() + i * gap * bytes, dense.data() + i * bytes, size_t(bytes));
          KolvaInternal::copySpread(*rows, caller.data(), dense.data(), n);
          ASSERT_EQ(caller, want) << "bytes " << bytes << " gap " << gap << " n " << n;
          std::vector<uint8_t> back(dense.size(), 0);
          KolvaInternal::gatherSpread(*rows, caller.data(), back.data(), n);
          ASSERT_EQ(back, dense) << "bytes " << bytes << " gap " << gap << " n " << n;
        }
      }
  }
  EXPECT_EQ(KolvaInternal::spreadRows(1, 8), nullptr);
  EXPECT_EQ(KolvaInternal::spreadRows(3, 2), nullptr);
  KernelScope scalar(RowKernel::Scalar);
  EXPECT_EQ(KolvaInternal::spreadRows(1, 2), nullptr);
}

// Parts the fast path does not take: the general copy loops do them.
TEST(RowCopy, PartsLeftToTheGeneralLoops) {
  auto builds = [](int bytes, std::vector<int64_t> w) {
    return bool(PlanPtr(KolvaInternal::buildRowPlan(bytes, int(w.size()), w.data())));
  };
  EXPECT_TRUE(builds(1, {1, 100, 2, 200, 4, 400, 8, 800}));
  EXPECT_TRUE(builds(1, {2, 100, 4, 200, 8, 400, 16, 800}));     // rows with gaps of 2
  EXPECT_FALSE(builds(1, {8, 100, 16, 200, 32, 400, 64, 800}));  // gaps of 8
  EXPECT_FALSE(builds(3, {1, 100, 2, 200, 4, 400, 8, 800}));     // 24-bit samples
  EXPECT_FALSE(builds(1, {1, 100, 2, 200, 4, 400, 800, 1600}));  // rows of 8, registers of 16
  EXPECT_TRUE(builds(2, {1, 100, 2, 200, 4, 400, 800, 1600}));   // registers of 8 samples
  EXPECT_FALSE(builds(1, {1, 100, 2, 200, 4, 400, 8, 100}));     // two bits move to one sample
  EXPECT_FALSE(builds(1, {1, 2, 4}));                            // smaller than a register
  std::vector<int64_t> huge(size_t(KolvaInternal::kRowPlanMaxBits + 1));
  for (size_t j = 0; j < huge.size(); ++j) huge[j] = int64_t(1) << j;
  EXPECT_FALSE(builds(1, huge));
  huge.pop_back();
  EXPECT_TRUE(builds(1, huge));
}

TEST(RowCopy, ScalarKernelCopiesNothing) {
  std::mt19937 rng(3);
  const Part p = makePart(rng, 1, 8, 4, 1);
  PlanPtr plan(KolvaInternal::buildRowPlan(1, p.bits, p.weight.data()));
  ASSERT_TRUE(plan);
  KernelScope scope(RowKernel::Scalar);
  ASSERT_TRUE(scope.ok);
  EXPECT_EQ(KolvaInternal::rowKernel(), RowKernel::Scalar);
  std::vector<uint8_t> src(256, 1), data(size_t(p.samples), 0);
  EXPECT_FALSE(KolvaInternal::copyRows(*plan, data.data(), p.base, src.data()));
  EXPECT_FALSE(KolvaInternal::gatherRows(*plan, data.data(), p.base, src.data()));
  EXPECT_EQ(data, std::vector<uint8_t>(size_t(p.samples), 0));
  EXPECT_EQ(src, std::vector<uint8_t>(256, 1));
}

}  // namespace
