// QueryFilter: the factory's names and refusals, every kernel forward and
// inverse on known pairs, the pair walk over a query's grid, and the dataset
// pass followed by a filtered read that gives back the stored samples.
#include "db/query/kolva_query_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/db/query/kolva_query_testing.h"
#include "tests/support/kolva_block_store.h"
#include "tests/support/kolva_test_datasets.h"
#include "tests/support/kolva_test_support.h"

using KolvaCpp::createQueryFilter;
using KolvaCpp::getFilterStep;
using KolvaCpp::QueryFilter;
using KolvaTest::BlockStore;
using KolvaTest::headerText;
using KolvaTest::KolvaFilePtr;
using KolvaTest::parseHeader;

namespace {

struct QueryDeleter {
  void operator()(KolvaQuery* q) const { KolvaFreeQuery(nullptr, q); }
};
using QueryPtr = std::unique_ptr<KolvaQuery, QueryDeleter>;

class FilterTest : public ::testing::Test {
 protected:
  // A data set of one field "data <type> <options>".
  KolvaFilePtr dataset(const std::string& type, const std::string& options,
                       const std::string& box = "0 1 0 0", const std::string& bits = "V0",
                       int bitsperblock = 1) {
    KolvaFilePtr f = parseHeader(headerText(box, "data " + type + " " + options, bits, bitsperblock, 16));
    EXPECT_TRUE(f) << type << " " << options;
    return f;
  }

  // Runs the filter on one pair (first, second) of ndtype components each:
  // a two-sample data set whose level 1 pairs sample 1 with sample 0.
  template <typename T>
  std::vector<T> onePair(const std::string& type, const std::string& name, std::vector<T> pair,
                         bool forward) {
    const int n = int(pair.size() / 2);
    KolvaFilePtr f = dataset(std::to_string(n) + "*" + type, "filter(" + name + ")");
    if (!f) return {};
    QueryFilter::Ptr filter = createQueryFilter(f.get(), &f->fields[0]);
    EXPECT_TRUE(filter) << name;
    if (!filter) return {};
    QueryPtr q(KolvaCreateQuery(f.get(), f->box, f->maxh, 0, 1));
    EXPECT_TRUE(q);
    EXPECT_EQ(q->nsamples[0], 2);
    q->currenth = 1;
    filter->forward = forward;
    filter->applyToQuery(f.get(), &f->fields[0], q.get(), reinterpret_cast<uint8_t*>(pair.data()), nullptr);
    return pair;
  }

  KolvaTest::TestApplication app;
};

// ---------------------------------------------------------------------------
// Factory

TEST_F(FilterTest, FactoryNamesTypesAndRefusals) {
  struct Case {
    const char* type;
    const char* options;
    const char* name;  // expected getName(), or null for no filter
    bool error;        // an ERROR line is logged
  } cases[] = {
      {"1*uint8", "", nullptr, false},
      {"1*uint8", "min(0) max(255)", nullptr, false},
      {"1*uint8", "filter(identity)", "identity", false},
      {"1*float32", "filter(IDENTITY)", "identity", false},
      {"1*float64", "filter(Identity)", "identity", false},
      {"1*int16", "filter(identity)", nullptr, true},
      {"2*uint8", "filter(MIN)", "minmax", false},
      {"3*float32", "filter(max)", "minmax", false},
      {"2*float64", "filter(min)", "minmax", false},
      {"2*uint8", "filter(minmax)", nullptr, true},
      {"2*uint8", "filter(discretedehaar)", "discretedehaar", false},
      {"2*float32", "filter(discretedehaar)", nullptr, true},
      {"1*float32", "filter(continousdehaar)", "continousdehaar", false},
      {"4*float64", "filter(ContinousDeHaar)", "continousdehaar", false},
      {"1*uint8", "filter(continousdehaar)", nullptr, true},
      {"1*uint8", "filter(wavelet)", nullptr, true},
      {"1*uint8", "filter(identity", nullptr, true},
      {"1*uint8", "filter()", nullptr, true},
      {"2*uint8", "compressed filter(min) min(0)", "minmax", false},
      // The mask component must hold one bit per data component, and a
      // filter with a mask needs one data component besides it.
      {"9*uint8", "filter(min)", "minmax", false},
      {"10*uint8", "filter(max)", nullptr, true},
      {"33*float32", "filter(min)", "minmax", false},
      {"34*float32", "filter(min)", nullptr, true},
      {"1*uint8", "filter(min)", nullptr, true},
      {"1*uint8", "filter(discretedehaar)", nullptr, true},
      {"10*uint8", "filter(discretedehaar)", nullptr, true},
  };
  for (const Case& c : cases) {
    KolvaFilePtr f = dataset(c.type, c.options);
    ASSERT_TRUE(f);
    app.clearLog();
    QueryFilter::Ptr filter = createQueryFilter(f.get(), &f->fields[0]);
    std::string log = app.logText();
    if (c.name) {
      ASSERT_TRUE(filter) << c.type << " " << c.options << "\n" << log;
      EXPECT_EQ(filter->getName(), c.name);
      EXPECT_EQ(filter->ndtype, f->fields[0].ndtype);
      EXPECT_EQ(filter->size, 2);
      EXPECT_FALSE(filter->forward);
    } else {
      EXPECT_FALSE(filter) << c.type << " " << c.options;
    }
    EXPECT_EQ(log.find("QUERYFILTER ERROR") != std::string::npos, c.error)
        << c.type << " " << c.options << "\n"
        << log;
  }
}

TEST_F(FilterTest, FactoryErrorLinesNameTheFilter) {
  KolvaFilePtr f = dataset("2*uint8", "filter(minmax)");
  ASSERT_TRUE(f);
  app.clearLog();
  EXPECT_FALSE(createQueryFilter(f.get(), &f->fields[0]));
  EXPECT_NE(app.logText().find("QUERYFILTER ERROR file("), std::string::npos);
  EXPECT_NE(app.logText().find("Cannot create filter, wrong name(minmax)\n"), std::string::npos)
      << app.logText();

  // A name is at most 63 characters; it is refused, not cut.
  f = dataset("1*uint8", "filter(" + std::string(64, 'i') + ")");
  ASSERT_TRUE(f);
  EXPECT_FALSE(createQueryFilter(f.get(), &f->fields[0]));
  // Percent signs in the header are text, never a format.
  f = dataset("1*uint8", "filter(%s%n%d)");
  ASSERT_TRUE(f);
  app.clearLog();
  EXPECT_FALSE(createQueryFilter(f.get(), &f->fields[0]));
  EXPECT_NE(app.logText().find("wrong name(%s%n%d)"), std::string::npos) << app.logText();
  EXPECT_FALSE(createQueryFilter(f.get(), nullptr));
}

// ---------------------------------------------------------------------------
// Kernels on one pair

TEST_F(FilterTest, MinMaxKeepsTheMinimumOrMaximumFirstAndSwapsBack) {
  // (data, mask) pairs: first (7, m1), second (3, m2).
  EXPECT_EQ(onePair<uint8_t>("uint8", "min", {7, 0x5a, 3, 0xa5}, true), (std::vector<uint8_t>{3, 0, 7, 1}));
  EXPECT_EQ(onePair<uint8_t>("uint8", "min", {3, 0, 7, 1}, false), (std::vector<uint8_t>{7, 0, 3, 0}));
  EXPECT_EQ(onePair<uint8_t>("uint8", "max", {7, 9, 3, 9}, true), (std::vector<uint8_t>{7, 0, 3, 0}));
  EXPECT_EQ(onePair<uint8_t>("uint8", "max", {7, 0, 3, 0}, false), (std::vector<uint8_t>{7, 0, 3, 0}));
  // Several components: each data component has its own mask bit.
  EXPECT_EQ(onePair<uint8_t>("uint8", "min", {5, 1, 8, 2, 0, 4, 1, 8, 0, 0}, true),
            (std::vector<uint8_t>{4, 1, 8, 0, 0, 5, 1, 8, 2, 1 | 8}));
  EXPECT_EQ(onePair<uint8_t>("uint8", "min", {4, 1, 8, 0, 0, 5, 1, 8, 2, 9}, false),
            (std::vector<uint8_t>{5, 1, 8, 2, 0, 4, 1, 8, 0, 0}));
}

TEST_F(FilterTest, MinMaxMaskIsTheRawBitsOfTheComponent) {
  // first (1.5, -1, m1), second (2.5, -3, m2): component 0 is exchanged.
  std::vector<float> out = onePair<float>("float32", "max", {1.5f, -1.0f, 9.0f, 2.5f, -3.0f, 7.0f}, true);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], 2.5f);
  EXPECT_EQ(out[1], -1.0f);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], 1.5f);
  EXPECT_EQ(out[4], -3.0f);
  uint32_t bits;
  std::memcpy(&bits, &out[5], 4);
  EXPECT_EQ(bits, 1u);  // bit 0, not the value 1.0f
  std::vector<float> back = onePair<float>("float32", "max", out, false);
  EXPECT_EQ(back, (std::vector<float>{1.5f, -1.0f, 0, 2.5f, -3.0f, 0}));

  // 32 data components of a float field use all 32 bits of the mask.
  std::vector<float> pair(66, 0.0f);
  for (int c = 0; c < 32; ++c) {
    pair[c] = float(c);
    pair[33 + c] = float(100 - c);
  }
  std::vector<float> f = onePair<float>("float32", "max", pair, true);
  std::memcpy(&bits, &f[65], 4);
  EXPECT_EQ(bits, 0xffffffffu);
  std::vector<float> b = onePair<float>("float32", "max", f, false);
  pair[65] = 0;
  EXPECT_EQ(b, pair);
}

TEST_F(FilterTest, DiscreteDeHaarExamplesAndEveryPairRoundTrips) {
  EXPECT_EQ(onePair<uint8_t>("uint8", "discretedehaar", {10, 0, 13, 0}, true),
            (std::vector<uint8_t>{11, 0, 3, 1}));
  EXPECT_EQ(onePair<uint8_t>("uint8", "discretedehaar", {11, 0, 3, 1}, false),
            (std::vector<uint8_t>{10, 0, 13, 0}));
  EXPECT_EQ(onePair<uint8_t>("uint8", "discretedehaar", {255, 0, 0, 0}, true),
            (std::vector<uint8_t>{127, 0, 255, 0}));
  EXPECT_EQ(onePair<uint8_t>("uint8", "discretedehaar", {127, 0, 255, 0}, false),
            (std::vector<uint8_t>{255, 0, 0, 0}));

  // All 65536 pairs of uint8 values.
  KolvaFilePtr f = dataset("2*uint8", "filter(discretedehaar)");
  ASSERT_TRUE(f);
  QueryFilter::Ptr filter = createQueryFilter(f.get(), &f->fields[0]);
  ASSERT_TRUE(filter);
  QueryPtr q(KolvaCreateQuery(f.get(), f->box, f->maxh, 0, 1));
  ASSERT_TRUE(q);
  q->currenth = 1;
  int bad = 0;
  for (int e = 0; e < 256; ++e) {
    for (int g = 0; g < 256; ++g) {
      uint8_t pair[4] = {uint8_t(e), 0, uint8_t(g), 0};
      filter->forward = true;
      filter->applyToQuery(f.get(), &f->fields[0], q.get(), pair, nullptr);
      if (pair[0] != (e + g) >> 1 || pair[2] != std::abs(e - g) || pair[3] != (e < g ? 1 : 0)) ++bad;
      filter->forward = false;
      filter->applyToQuery(f.get(), &f->fields[0], q.get(), pair, nullptr);
      if (pair[0] != e || pair[2] != g || pair[1] != 0 || pair[3] != 0) ++bad;
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST_F(FilterTest, ContinuousDeHaarAveragesAndDifferences) {
  EXPECT_EQ(onePair<float>("float32", "continousdehaar", {3.0f, 1.0f}, true),
            (std::vector<float>{2.0f, 1.0f}));
  EXPECT_EQ(onePair<float>("float32", "continousdehaar", {2.0f, 1.0f}, false),
            (std::vector<float>{3.0f, 1.0f}));
  EXPECT_EQ(onePair<double>("float64", "continousdehaar", {1.0, -4.0, 5.0, 2.0}, true),
            (std::vector<double>{3.0, -1.0, -2.0, -3.0}));
  EXPECT_EQ(onePair<double>("float64", "continousdehaar", {3.0, -1.0, -2.0, -3.0}, false),
            (std::vector<double>{1.0, -4.0, 5.0, 2.0}));
}

TEST_F(FilterTest, IdentityAndLevelZeroChangeNothing) {
  EXPECT_EQ(onePair<uint8_t>("uint8", "identity", {7, 3}, true), (std::vector<uint8_t>{7, 3}));
  EXPECT_EQ(onePair<float>("float32", "identity", {7.5f, 3.0f}, false), (std::vector<float>{7.5f, 3.0f}));

  KolvaFilePtr f = dataset("2*uint8", "filter(min)");
  ASSERT_TRUE(f);
  QueryFilter::Ptr filter = createQueryFilter(f.get(), &f->fields[0]);
  QueryPtr q(KolvaCreateQuery(f.get(), f->box, f->maxh, 0, 1));
  ASSERT_TRUE(filter && q);
  uint8_t pair[4] = {7, 5, 3, 5};
  filter->forward = true;
  q->currenth = 0;
  filter->applyToQuery(f.get(), &f->fields[0], q.get(), pair, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(pair, pair + 4), (std::vector<uint8_t>{7, 5, 3, 5}));
  // A query with one sample along the level's axis holds no pair.
  QueryPtr one(KolvaCreateQuery(f.get(), KolvaBoxMake(1, 0, 0, 0, 0, 1, 0, 0, 0, 0), f->maxh, 1, 1));
  ASSERT_TRUE(one);
  one->currenth = 1;
  filter->applyToQuery(f.get(), &f->fields[0], one.get(), pair, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(pair, pair + 4), (std::vector<uint8_t>{7, 5, 3, 5}));
}

// ---------------------------------------------------------------------------
// The pair walk

TEST_F(FilterTest, LevelStepIsTheSpacingOfTheCoarserLevels) {
  // V0101 over 4 x 4: level 1 (2,0) pairs with (0,0) along x; level 2
  // (0,2),(2,2) with (0,0),(2,0) along y; level 3 along x with step 2 ...
  KolvaFilePtr f = dataset("1*uint8", "", "0 3 0 3", "V0101", 2);
  ASSERT_TRUE(f);
  struct Step {
    int h, x, y;
  } steps[] = {{0, 8, 8}, {1, 4, 4}, {2, 2, 4}, {3, 2, 2}, {4, 1, 2}};
  for (const Step& s : steps) {
    KolvaPoint p = getFilterStep(f.get(), 4, s.h, 2);
    EXPECT_EQ(p[0], s.x) << s.h;
    EXPECT_EQ(p[1], s.y) << s.h;
    // Unused axes: twice their extent at level 0 (nothing halved), else 1.
    EXPECT_EQ(p[2], s.h == 0 ? 2 : 1);
    EXPECT_EQ(p[4], s.h == 0 ? 2 : 1);
  }
}

// The inverse at each level pairs exactly the samples a brute-force walk
// over the level's points pairs: every sample of level H with the one half
// a step before it, both inside the data box, on a non-square box that cuts
// pairs at its edges.
TEST_F(FilterTest, PairsOfEveryLevelMatchABruteForceWalk) {
  KolvaFilePtr f = dataset("1*float64", "filter(continousdehaar)", "0 6 0 4", "V010101", 2);
  ASSERT_TRUE(f);
  QueryFilter::Ptr filter = createQueryFilter(f.get(), &f->fields[0]);
  ASSERT_TRUE(filter);
  const int maxh = f->maxh;
  for (int H = 1; H <= maxh; ++H) {
    // A query over part of the data, levels 0..H.
    KolvaBox box = KolvaBoxMake(1, 1, 0, 0, 0, 6, 4, 0, 0, 0);
    QueryPtr q(KolvaCreateQuery(f.get(), box, maxh, 0, H));
    if (!q) continue;  // no sample of levels 0..H in the box
    q->currenth = H;
    std::vector<double> data(size_t(q->totsamples));
    for (size_t i = 0; i < data.size(); ++i) data[i] = double(i * 7 % 13);
    std::vector<double> want = data;
    // Brute force: the level's axis and spacing from the HZ geometry.
    const int a = f->bitmask[H];
    KolvaPoint delta = KolvaGetLevelDelta(f->bitmask, maxh, H);
    KolvaBox lb = KolvaGetLevelBox(f->bitmask, maxh, H);
    auto index = [&](int x, int y) -> int64_t {
      KolvaPoint l = KolvaQueryLocalPoint(q.get(), x, y, 0, 0, 0);
      return int64_t(l[0]) * q->stride[0] + int64_t(l[1]) * q->stride[1];
    };
    auto inQuery = [&](int x, int y) {
      return x >= q->aligned_box.min[0] && x <= q->aligned_box.max[0] && y >= q->aligned_box.min[1] &&
             y <= q->aligned_box.max[1] && x <= f->box.max[0] && y <= f->box.max[1];
    };
    for (int y = lb.min[1]; y <= lb.max[1]; y += delta[1]) {
      for (int x = lb.min[0]; x <= lb.max[0]; x += delta[0]) {
        int px = x, py = y;
        (a == 0 ? px : py) -= (a == 0 ? delta[0] : delta[1]) / 2;
        if (!inQuery(x, y) || !inQuery(px, py)) continue;
        double e = want[size_t(index(px, py))], g = want[size_t(index(x, y))];
        want[size_t(index(px, py))] = e + g;
        want[size_t(index(x, y))] = e - g;
      }
    }
    filter->applyToQuery(f.get(), &f->fields[0], q.get(), reinterpret_cast<uint8_t*>(data.data()), nullptr);
    EXPECT_EQ(data, want) << "level " << H;
  }
}

// ---------------------------------------------------------------------------
// The dataset pass

// Writes samples (the full grid of the data box, row-major) into the store.
void store(KolvaFile* f, BlockStore& mem, const std::vector<uint8_t>& samples,
           const std::vector<uint8_t>& mask) {
  KolvaField* field = &f->fields[0];
  QueryPtr q(KolvaCreateQuery(f, f->box, f->maxh, 0, f->maxh));
  ASSERT_TRUE(q);
  std::vector<uint8_t> d = samples, m = mask;
  ASSERT_EQ(KolvaWriteQuery(f, mem.access(), q.get(), field, 0.0,
                            KolvaMakeQueryBuffers(int64_t(d.size()), d.data(), int64_t(m.size()),
                                                  m.empty() ? nullptr : m.data())),
            KOLVA_QUERY_FINISHED);
}

// Reads the whole data box as the query thread reads a filtered field: one
// level at a time, each merged from the previous and inverse-filtered.
std::vector<uint8_t> filteredRead(KolvaFile* f, KolvaAccess* access, QueryFilter* filter,
                                  std::vector<uint8_t>* mask) {
  KolvaField* field = &f->fields[0];
  QueryPtr prev;
  std::vector<uint8_t> pd, pm;
  for (int h = 0; h <= f->maxh; ++h) {
    QueryPtr q(KolvaCreateQuery(f, f->box, f->maxh, 0, h));
    if (!q) continue;
    std::vector<uint8_t> d(size_t(KolvaGetNumBytes(field->dtype, field->ndtype, q->totsamples)));
    std::vector<uint8_t> m(field->bitfield ? size_t(KolvaGetNumBytes(1, 1, q->totsamples)) : 0);
    KolvaQueryBuffers b =
        KolvaMakeQueryBuffers(int64_t(d.size()), d.data(), int64_t(m.size()), m.empty() ? nullptr : m.data());
    if (prev) {
      EXPECT_EQ(KolvaMergeQueries(1, field->dtype, field->ndtype, q.get(), b, prev.get(),
                                  KolvaMakeQueryBuffers(int64_t(pd.size()), pd.data(), int64_t(pm.size()),
                                                        pm.empty() ? nullptr : pm.data())),
                1);
    }
    EXPECT_EQ(KolvaReadQuery(f, access, q.get(), field, 0.0, b), KOLVA_QUERY_FINISHED);
    if (filter) filter->applyToQuery(f, field, q.get(), d.data(), m.empty() ? nullptr : m.data());
    prev = std::move(q);
    pd.swap(d);
    pm.swap(m);
  }
  if (mask) *mask = pm;
  return pd;
}

struct DatasetCase {
  const char* box;
  const char* bits;
  int bpb;
  const char* type;
  const char* options;
  int window;  // per axis in use
};

void PrintTo(const DatasetCase& c, std::ostream* os) {
  *os << c.type << " " << c.options << " box(" << c.box << ") " << c.bits << " window " << c.window;
}

class FilterDatasetTest : public FilterTest, public ::testing::WithParamInterface<DatasetCase> {};

// After the pass the stored samples differ (for every filter but identity),
// and a filtered read gives the original samples back exactly.
TEST_P(FilterDatasetTest, FilteredReadRestoresTheOriginal) {
  const DatasetCase& c = GetParam();
  KolvaFilePtr f = dataset(c.type, c.options, c.box, c.bits, c.bpb);
  ASSERT_TRUE(f);
  KolvaField* field = &f->fields[0];
  QueryFilter::Ptr filter = createQueryFilter(f.get(), field);
  ASSERT_TRUE(filter);
  const int64_t n = KolvaPointProduct(KolvaBoxSize(f->box));
  const int64_t bytesPer = KolvaGetNumBytes(field->dtype, field->ndtype, 1);
  std::mt19937 rng(99);
  std::vector<uint8_t> original(size_t(n * bytesPer));
  // Integers (exact under the de-Haar arithmetic) for float fields; the
  // mask component of a masked filter starts at zero.
  const int comps = field->ndtype;
  const int masked = filter->getName() == "minmax" || filter->getName() == "discretedehaar";
  for (int64_t i = 0; i < n; ++i) {
    for (int c2 = 0; c2 < comps; ++c2) {
      int v = int(rng() % 200);
      if (masked && c2 == comps - 1) v = 0;
      uint8_t* p = original.data() + (i * comps + c2) * (bytesPer / comps);
      if (field->dtype == KOLVA_DTYPE_UINT8) *p = uint8_t(v);
      if (field->dtype == KOLVA_DTYPE_FLOAT32) {
        float x = float(v);
        std::memcpy(p, &x, 4);
      }
      if (field->dtype == KOLVA_DTYPE_FLOAT64) {
        double x = double(v);
        std::memcpy(p, &x, 8);
      }
    }
  }
  std::vector<uint8_t> mask;
  if (field->bitfield) {
    mask.assign(size_t((n + 7) / 8), 0xff);
    mask[0] = 0xfb;  // one sample without a valid bit: never stored, read as zeros
    std::memset(original.data() + 2 * bytesPer, 0, size_t(bytesPer));
  }
  BlockStore mem(f->bitsperblock);
  store(f.get(), mem, original, mask);

  KolvaPoint window = KolvaPointFill(1);
  for (int k = 0; k < KolvaGetPointDim(f.get()); ++k) window[k] = c.window;
  app.clearLog();
  mem.requests.clear();
  EXPECT_TRUE(filter->applyToDataset(f.get(), field, 0.0f, mem.access(), 1, f->maxh, window));
  EXPECT_FALSE(filter->forward);
  EXPECT_FALSE(mem.writes().empty());  // identity, too, reads and rewrites every window

  // One line per level, finest first.
  std::string log = app.logText();
  for (int h = f->maxh; h >= 1; --h) {
    std::string line = "FILTER  INFO Applying filter to dataset resolution(" + std::to_string(h) +
                       ") range([1 " + std::to_string(f->maxh) + "])\n";
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  EXPECT_EQ(log.find("resolution(0)"), std::string::npos);

  std::vector<uint8_t> plainMask;
  std::vector<uint8_t> plain = filteredRead(f.get(), mem.access(), nullptr, &plainMask);
  if (filter->getName() == "identity") {
    EXPECT_EQ(plain, original);
  } else {
    EXPECT_NE(plain, original);
  }
  std::vector<uint8_t> readMask;
  std::vector<uint8_t> back = filteredRead(f.get(), mem.access(), filter.get(), &readMask);
  EXPECT_EQ(back, original);
  if (field->bitfield) {
    EXPECT_EQ(readMask, mask);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Filters, FilterDatasetTest,
    ::testing::Values(DatasetCase{"0 7 0 7", "V010101", 2, "2*uint8", "filter(min)", 4096},
                      DatasetCase{"0 7 0 7", "V010101", 2, "2*uint8", "filter(max)", 2},
                      DatasetCase{"0 6 0 4", "V010101", 3, "2*uint8", "filter(discretedehaar)", 4},
                      DatasetCase{"0 6 0 4", "V010101", 3, "2*uint8", "filter(discretedehaar)", 1},
                      DatasetCase{"0 3 0 3 0 3", "V012012", 3, "1*float32", "filter(continousdehaar)", 2},
                      DatasetCase{"0 4 0 2 0 5", "V012012012", 4, "3*float64", "filter(max)", 2},
                      DatasetCase{"0 15 0 0", "V0000", 2, "1*float64", "filter(continousdehaar) bitfield", 4},
                      DatasetCase{"0 7 0 7", "V010101", 2, "2*uint8", "filter(discretedehaar) bitfield", 2},
                      DatasetCase{"0 5 0 5", "V010101", 2, "1*uint8", "filter(identity)", 2}));

// The wavelet tool's road: the pass through the library's disk access over
// block files, then, on the reopened data set, a filtered read that gives
// back every stored sample while a plain read does not.
TEST_F(FilterTest, DatasetPassOnDiskIsUndoneByTheFilteredRead) {
  struct Case {
    const char* box;
    const char* fields;
    const char* bits;
    int bpb;
    int invalidEvery;
  } cases[] = {{"0 15 0 15", "data 2*uint8 filter(discretedehaar)", "V01010101", 4, 0},
               {"0 9 0 6 0 4", "data 1*float32 filter(continousdehaar)", "V0120120120", 5, 0},
               {"0 12 0 9", "data 3*float64 filter(min) bitfield", "V01010101", 3, 7}};
  for (const Case& c : cases) {
    KolvaQueryTesting::LocalDataset ds;
    const bool masked = std::strstr(c.fields, "discretedehaar") || std::strstr(c.fields, "min)");
    ASSERT_TRUE(ds.create(c.box, c.fields, c.bits, c.bpb, c.invalidEvery, masked)) << c.fields;
    KolvaFile* f = ds.file.get();
    KolvaField* field = &f->fields[0];
    QueryFilter::Ptr filter = createQueryFilter(f, field);
    ASSERT_TRUE(filter);
    {
      KolvaQueryTesting::DiskPtr disk(KolvaCreateAccess(f, 0));
      KolvaPoint window = KolvaPointFill(1);
      for (int k = 0; k < KolvaGetPointDim(f); ++k) window[k] = 4;
      EXPECT_TRUE(filter->applyToDataset(f, field, 0.0f, disk.get(), 1, f->maxh, window));
      EXPECT_EQ(disk->wfail, 0);
      EXPECT_GT(disk->wok, 0);
      KolvaDiskClose(disk.get());
    }
    ds.file.reset(KolvaOpen(ds.path.c_str()));
    ASSERT_TRUE(ds.file);
    f = ds.file.get();
    field = &f->fields[0];
    KolvaQueryTesting::DiskPtr disk(KolvaCreateAccess(f, 0));
    std::vector<uint8_t> plain = filteredRead(f, disk.get(), nullptr, nullptr);
    EXPECT_NE(plain, ds.samples) << c.fields;
    std::vector<uint8_t> mask;
    std::vector<uint8_t> back = filteredRead(f, disk.get(), filter.get(), &mask);
    EXPECT_EQ(back, ds.samples) << c.fields;
    if (field->bitfield) {
      EXPECT_EQ(mask, ds.mask);
    }
  }
}

TEST_F(FilterTest, DatasetPassWithFromAboveToDoesNothing) {
  KolvaFilePtr f = dataset("2*uint8", "filter(min)", "0 7 0 7", "V010101", 2);
  ASSERT_TRUE(f);
  QueryFilter::Ptr filter = createQueryFilter(f.get(), &f->fields[0]);
  ASSERT_TRUE(filter);
  BlockStore mem(f->bitsperblock);
  app.clearLog();
  EXPECT_TRUE(filter->applyToDataset(f.get(), &f->fields[0], 0.0f, mem.access(), 5, 4, KolvaPointFill(2)));
  EXPECT_TRUE(mem.requests.empty());
  EXPECT_EQ(app.logText(), "");

  // Level 0 pairs with nothing: a pass down to it logs the level and
  // touches no block for it.
  EXPECT_TRUE(filter->applyToDataset(f.get(), &f->fields[0], 0.0f, mem.access(), 0, 0, KolvaPointFill(2)));
  EXPECT_NE(app.logText().find("Applying filter to dataset resolution(0) range([0 0])"), std::string::npos);
  EXPECT_TRUE(mem.requests.empty());
}

TEST(FilterDeathTest, OddWindowIsAFailedAssertion) {
  KolvaTest::TempDir dir;
  std::string logPath = dir.file("filter.log");
  EXPECT_EXIT(
      {
        setenv("TMPDIR", dir.path().c_str(), 1);
        KolvaTest::TestApplication app;
        app->logFile = logPath;
        KolvaFilePtr f = parseHeader(headerText("0 7 0 7", "data 2*uint8 filter(min)", "V010101", 2, 16));
        QueryFilter::Ptr filter = createQueryFilter(f.get(), &f->fields[0]);
        BlockStore mem(2);
        KolvaPoint window = KolvaPointFill(1);
        window[0] = 3;
        filter->applyToDataset(f.get(), &f->fields[0], 0.0f, mem.access(), 1, f->maxh, window);
      },
      ::testing::ExitedWithCode(255), "");
  std::string log = KolvaTest::readFile(logPath);
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(APPL ERROR file\([^)]*kolva_query_filter\.cpp\) line\(\d+\) )"
                                        R"(size==1 \|\| \(size/2\)\*2==size\n$)")))
      << log;
}

}  // namespace
