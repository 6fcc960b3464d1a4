// kolvawavelet run as a user runs it: the exact samples its filter pass
// leaves in a small field, a filtered read of the result restoring the
// original, its options and every refusal with its exit code.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/query/kolva_query_filter.h"
#include "kolvaio/kolva.h"
#include "kolvaio/kolva_io.h"
#include "kolvaio/kolva_query.h"
#include "tests/executable/kolva_tool_test.h"

namespace {

using KolvaTest::pattern;

// The deleter carries the file because KolvaFreeQuery takes it along with the query. A QueryPtr
// must therefore be destroyed or reset while its file is still open.
struct QueryFree {
  KolvaFile* file;
  void operator()(KolvaQuery* q) const { KolvaFreeQuery(file, q); }
};
using QueryPtr = std::unique_ptr<KolvaQuery, QueryFree>;

// Reads field 0 of the whole data set as a query thread reads a filtered
// field: one level at a time, each merged from the previous one and
// inverse-filtered (no filter: a plain read).
std::string filteredRead(const std::string& path, bool inverse) {
  KolvaFile* f = KolvaOpen(path.c_str());
  if (!f) return std::string();
  KolvaAccess* access = KolvaCreateAccess(f, 0);
  KolvaField* field = &f->fields[0];
  KolvaCpp::QueryFilter::Ptr filter = inverse ? KolvaCpp::createQueryFilter(f, field) : nullptr;
  EXPECT_TRUE(!inverse || filter);
  QueryPtr prev(nullptr, QueryFree{f});
  std::vector<uint8_t> pd;
  // The levels go from coarse to fine, the opposite of the order in which the filter pass works:
  // undoing a level needs its averages, and those are restored by the level before it.
  for (int h = 0; h <= f->maxh; ++h) {
    QueryPtr q(KolvaCreateQuery(f, f->box, f->maxh, 0, h), QueryFree{f});
    // A level without a query is skipped. prev and pd then still describe the last level that had
    // one, and the next level merges from that.
    if (!q) continue;
    std::vector<uint8_t> d(size_t(KolvaGetNumBytes(field->dtype, field->ndtype, q->totsamples)));
    KolvaQueryBuffers b = KolvaMakeQueryBuffers(int64_t(d.size()), d.data(), 0, nullptr);
    // The first level has nothing to merge. For later ones the merge comes before the read and the
    // filter, so the restored coarser samples are in the buffer when this level is undone.
    if (prev) {
      EXPECT_EQ(KolvaMergeQueries(1, field->dtype, field->ndtype, q.get(), b, prev.get(),
                                  KolvaMakeQueryBuffers(int64_t(pd.size()), pd.data(), 0, nullptr)),
                1);
    }
    EXPECT_EQ(KolvaReadQuery(f, access, q.get(), field, f->time_from, b), KOLVA_QUERY_FINISHED);
    // The inverse is applied to d before d is handed on as pd, so the next level merges from
    // restored samples and not from stored averages.
    if (filter) filter->applyToQuery(f, field, q.get(), d.data(), nullptr);
    // The query and its samples move on together, because the next merge uses prev to interpret
    // the layout of pd. The assignment also frees the query of the level before.
    prev = std::move(q);
    pd.swap(d);
  }
  // Freed by hand: left to the end of the function, the deleter would use f after KolvaClose.
  prev.reset();
  KolvaFreeAccess(access);
  KolvaClose(f);
  return std::string(pd.begin(), pd.end());
}

// Gives the samples as raw bytes in the machine's own order, four per float, so they compare
// directly with what exported and filteredRead return.
std::string floats(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  std::memcpy(&out[0], v.data(), out.size());
  return out;
}

class WaveletTest : public KolvaTest::ToolTest {
 protected:
  // Creates name.idx with box and fields and imports raw samples into its
  // whole box.
  void dataset(const std::string& name, const std::string& box, const std::string& dims, const std::string& fields,
               const std::string& dtype, const std::string& ndtype, const std::string& samples,
               std::vector<std::string> createExtra = {}) {
    std::vector<std::string> create{"--create", name + ".idx", "--box", box, "--fields", fields, "--bitsperblock", "4"};
    create.insert(create.end(), createExtra.begin(), createExtra.end());
    auto run = convert(create);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    write(name + ".raw", samples);
    run = convert({"--import", name + ".raw", "--dtype", dtype, "--ndtype", ndtype, "--dims", dims, "--export",
                   name + ".idx", "--box", box});
    ASSERT_EQ(run.exitCode, 0) << run.out;
  }
  // Reads through the convert tool, which returns the samples as stored, filtered or not.
  // filteredRead is the counterpart that undoes the filter.
  std::string exported(const std::string& name, const std::string& box, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--read", name + ".idx", "--box", box};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--write");
    args.push_back(name + "-out.raw");
    auto run = convert(args);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    return read(name + "-out.raw");
  }
};

TEST_F(WaveletTest, ExactResultOnASmallField) {
  // Eight samples along x (bitmask V000): level 3 pairs neighbours, level 2
  // every second sample, level 1 the two halves; each pair (a, b) becomes
  // ((a + b) / 2, (a - b) / 2).
  dataset("line", "0 7 0 0", "8 1", "data 1*float32 filter(continousdehaar)", "float32", "1",
          floats({1, 3, 5, 7, 2, 4, 6, 8}));
  auto run = wavelet({"line.idx", "--window-size", "2"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(lines(run, "WAVELET"), std::vector<std::string>{"INFO starting conversion..."});
  // The finest level comes first, since each coarser level pairs the averages that the finer one
  // left behind.
  EXPECT_EQ(lines(run, "FILTER"), (std::vector<std::string>{
                                      "INFO Applying filter to dataset resolution(3) range([1 3])",
                                      "INFO Applying filter to dataset resolution(2) range([1 3])",
                                      "INFO Applying filter to dataset resolution(1) range([1 3])",
                                  }));
  // Level 3 turns the pairs into (2, -1) (6, -1) (3, -1) (7, -1). Level 2 pairs the averages: (2,
  // 6) gives (4, -2) and (3, 7) gives (5, -2). Level 1 makes (4, 5) into (4.5, -0.5). Each average
  // stays at the place of its pair's first sample, each half difference at that of the second.
  EXPECT_EQ(exported("line", "0 7 0 0"), floats({4.5f, -1, -2, -1, -0.5f, -1, -2, -1}));
  // The inverse takes sum and difference: 4.5 and -0.5 give back 4 and 5, and so on down to the
  // single samples.
  EXPECT_EQ(filteredRead(file("line.idx"), true), floats({1, 3, 5, 7, 2, 4, 6, 8}));
}

TEST_F(WaveletTest, AFilteredReadRestoresTheOriginal) {
  // A volume in two components (the discrete de-Haar filter keeps its sign
  // bits in the second), filtered window by window.
  std::string samples;
  // Each sample is two bytes, the pattern value and a zero second component that the filter can
  // use.
  for (char c : pattern(16 * 16 * 4, 37, 11)) samples += std::string(1, c) + '\0';
  dataset("vol", "0 15 0 15 0 3", "16 16 4", "data 2*uint8 filter(discretedehaar)", "uint8", "2", samples);
  auto run = wavelet({"vol.idx", "--window-size", "4"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  // One pass per halving: 16 x 16 x 4 samples are 2^10, so ten levels.
  ASSERT_EQ(lines(run, "FILTER").size(), 10u);
  const std::string stored = exported("vol", "0 15 0 15 0 3");
  // Shows that the pass really changed the stored samples, before the next check shows that the
  // change can be undone.
  EXPECT_NE(stored, samples);
  EXPECT_EQ(filteredRead(file("vol.idx"), true), samples);

  // A float64 field with the default window.
  std::vector<double> values(8 * 8);
  // The values are whole numbers from -4 to 12. Six levels of halving leave multiples of 1/64,
  // which a double holds exactly, so the round trip can be compared byte by byte.
  for (size_t i = 0; i < values.size(); ++i) values[i] = double((i * 13) % 17) - 4.0;
  std::string doubles(values.size() * 8, '\0');
  std::memcpy(&doubles[0], values.data(), doubles.size());
  dataset("plane", "0 7 0 7", "8 8", "data 1*float64 filter(continousdehaar)", "float64", "1", doubles);
  run = wavelet({"plane.idx"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(exported("plane", "0 7 0 7"), doubles);
  EXPECT_EQ(filteredRead(file("plane.idx"), true), doubles);
}

TEST_F(WaveletTest, IdentityChangesNothingAndTheFirstTimeStepIsTheDefault) {
  dataset("same", "0 7 0 7", "8 8", "data 1*uint8 filter(identity)", "uint8", "1", pattern(64));
  const std::string before = exported("same", "0 7 0 7");
  auto run = wavelet({"same.idx", "--window-size", "1"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(exported("same", "0 7 0 7"), before);

  // Time steps 2 and 3: without "--time" the pass filters step 2 only.
  dataset("timed", "0 7 0 0", "8 1", "data 1*float32 filter(continousdehaar)", "float32", "1",
          floats({1, 3, 5, 7, 2, 4, 6, 8}), {"--time", "2", "3", "t%d/"});
  // dataset imported without a time and so filled step 2. The same raw file now fills step 3,
  // which gives both steps equal samples before the pass.
  run = convert({"--import", "timed.raw", "--dtype", "float32", "--ndtype", "1", "--dims", "8 1", "--export",
                 "timed.idx", "--box", "0 7 0 0", "--time", "3"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  run = wavelet({"timed.idx"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(exported("timed", "0 7 0 0", {"--time", "2"}), floats({4.5f, -1, -2, -1, -0.5f, -1, -2, -1}));
  // Step 3 still holds the raw samples, so the run without a time did not touch it.
  EXPECT_EQ(exported("timed", "0 7 0 0", {"--time", "3"}), floats({1, 3, 5, 7, 2, 4, 6, 8}));
  run = wavelet({"timed.idx", "--time", "3", "--field", "data"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(exported("timed", "0 7 0 0", {"--time", "3"}), floats({4.5f, -1, -2, -1, -0.5f, -1, -2, -1}));
}

TEST_F(WaveletTest, RefusalsLeaveTheDataSetUntouched) {
  // The three fields cover the cases of a usable filter, no filter at all, and a filter name that
  // cannot be created.
  dataset("vol", "0 7 0 7", "8 8", "data 1*uint8 filter(identity) + plain 1*uint8 + odd 1*uint8 filter(sharpen)",
          "uint8", "1", pattern(64));
  const std::string blocks = read("vol/00.bin");
  // Without this check a wrong path would compare two empty strings at the end and pass.
  ASSERT_FALSE(blocks.empty());
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "ERROR Usage: kolvawavelet idx_file.idx"},
      {{"missing.idx"}, "ERROR cannot open file missing.idx"},
      {{"vol.idx", "--window-size", "3"}, "ERROR window size must be power of two"},
      {{"vol.idx", "--window-size", "0"}, "ERROR window size must be power of two"},
      {{"vol.idx", "--window-size", "-4"}, "ERROR window size must be power of two"},
      {{"vol.idx", "--window-size", "many"}, "ERROR window size must be power of two"},
      {{"vol.idx", "--field", "nothere"}, "ERROR invalid field, use --field"},
      {{"vol.idx", "--field", "plain"},
       "ERROR field(plain) has no filter the tool can apply, use the field option filter(NAME)"},
      {{"vol.idx", "--field", "odd"},
       "ERROR field(odd) has no filter the tool can apply, use the field option filter(NAME)"},
  };
  for (const auto& c : cases) {
    auto run = wavelet(c.args);
    EXPECT_EQ(run.exitCode, 255) << c.line;
    std::vector<std::string> own = lines(run, "WAVELET");
    ASSERT_FALSE(own.empty()) << c.line;
    // The refusal is compared with the last line, as the tool may log other lines of its own
    // before it.
    EXPECT_EQ(own.back(), c.line);
    // No level was announced, so the refusal came before any filtering began.
    EXPECT_TRUE(lines(run, "FILTER").empty());
  }
  EXPECT_EQ(read("vol/00.bin"), blocks);
  // The tool's own line says what it could not do. The cause is logged by the layer below under
  // its own module name, so both are checked.
  EXPECT_TRUE(logged(wavelet({"missing.idx"}), "NKOLVAIO", "ERROR", "cannot open IDX file missing.idx"));
  EXPECT_TRUE(logged(wavelet({"vol.idx", "--field", "odd"}), "QUERYFILTER", "ERROR",
                     "Cannot create filter, wrong name(sharpen)"));
  // A window of one sample is a power of two; an option without its value
  // is absent.
  EXPECT_EQ(wavelet({"vol.idx", "--window-size", "1"}).exitCode, 0);
  // The run goes on with the default window instead of refusing, unlike a value that is present
  // but unreadable, such as "many" above.
  EXPECT_EQ(wavelet({"vol.idx", "--window-size"}).exitCode, 0);
}

}  // namespace
