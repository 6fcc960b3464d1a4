/*
 * Exercises Texture on a real OpenGL context: choice of target, input checks, value range,
 * replacement and deferred deletion. An upload takes samples through a buffer object into a new
 * texture, and the tests then inspect the public fields, the mapped buffer, GL queries and the
 * TEXTURE log lines. Several tests count texture names to show whether an upload created one. The
 * later tests follow names beyond their owner: a release on a thread without a context leaves them
 * queued until a bind in the context, and names from an earlier context must be left alone.
 */
#include "opengl/kolva_texture.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/image/kolva_image.h"
#include "tests/support/kolva_test_gl.h"

namespace {

using KolvaCpp::Texture;

const KolvaDType kUint8 = 8;
const KolvaDType kUint16 = 16;
const KolvaDType kFloat32 = 0x10020;
const KolvaDType kFloat64 = 0x10040;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Adds log filtering and GL probes to the shared fixture; the probes need the fixture's context to
// be current.
class TextureTest : public KolvaTest::GLFixture {
 protected:
  // Log lines of category TEXTURE written since the last clearLog.
  std::vector<std::string> textureLines() const {
    // The log is split by hand so that a last line without a newline still counts: end becomes the
    // text size, and start then moves past it and ends the loop.
    std::vector<std::string> out;
    std::string text = app.logText();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (line.find(" TEXTURE ") != std::string::npos) out.push_back(line);
      start = end + 1;
    }
    return out;
  }

  // A fresh texture name (taken and given back); names grow by one.
  GLuint nextTextureName() {
    // Each call uses up one name, so two calls with nothing between them differ by one, and a name
    // created in between adds one more.
    GLuint name = 0;
    glGenTextures(1, &name);
    glDeleteTextures(1, &name);
    return name;
  }

  GLint level0(GLenum target, GLenum which) {
    // A failed query leaves v untouched, so the -1 makes it visible as a size no texture can have.
    GLint v = -1;
    glGetTexLevelParameteriv(target, 0, which, &v);
    return v;
  }
};

// Gives a repeatable pattern: seed 1 yields 1, 32, 63 and so on, wrapped to a byte. As 31 is odd,
// the pattern repeats only after 256 bytes, so shifted data does not compare equal.
std::vector<uint8_t> bytes(size_t n, int seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + seed);
  return v;
}

TEST_F(TextureTest, DimensionsChooseTheTarget) {
  struct Case {
    int x, y, z;
    bool threeD;  // asked for a 3-D texture whatever the dims
    GLenum target, binding;
    bool infoLine;  // a verbose upload logs its time for 2-D and 3-D only
  };
  // A z above 1 selects 3-D even when y is 1, as in 64x1x8, and the threeD flag overrides flat
  // dimensions in the last two cases.
  const Case cases[] = {
      {256, 1, 1, false, GL_TEXTURE_1D, GL_TEXTURE_BINDING_1D, false},
      {253, 209, 1, false, GL_TEXTURE_2D, GL_TEXTURE_BINDING_2D, true},
      {64, 1, 8, false, GL_TEXTURE_3D, GL_TEXTURE_BINDING_3D, true},
      {253, 209, 1, true, GL_TEXTURE_3D, GL_TEXTURE_BINDING_3D, true},
      {256, 1, 1, true, GL_TEXTURE_3D, GL_TEXTURE_BINDING_3D, true},
  };
  for (const Case& c : cases) {
    app.clearLog();
    const std::vector<uint8_t> data = bytes(size_t(c.x) * c.y * c.z);
    Texture t;
    t.threeD = c.threeD;
    ASSERT_TRUE(t.upload(kUint8, 1, c.x, c.y, c.z, int64_t(data.size()), data.data(), 0, 0, true));
    EXPECT_EQ(c.infoLine ? 1u : 0u, textureLines().size()) << c.x << "x" << c.y << "x" << c.z;
    ASSERT_TRUE(t.bind(0));
    EXPECT_TRUE(glIsEnabled(c.target));
    EXPECT_EQ(GLint(t.texture), [&] {
      GLint v = 0;
      glGetIntegerv(c.binding, &v);
      return v;
    }());
    // The level queries read whatever is bound to the target, so they have to stay between bind
    // and unbind.
    EXPECT_EQ(c.x, level0(c.target, GL_TEXTURE_WIDTH));
    if (c.target != GL_TEXTURE_1D) {
      EXPECT_EQ(c.y, level0(c.target, GL_TEXTURE_HEIGHT));
    }
    if (c.target == GL_TEXTURE_3D) {
      EXPECT_EQ(c.z, level0(c.target, GL_TEXTURE_DEPTH));
    }
    EXPECT_TRUE(t.bound);
    EXPECT_TRUE(t.unbind(0));
    EXPECT_FALSE(glIsEnabled(c.target));
    EXPECT_FALSE(t.bound);
  }
}

TEST_F(TextureTest, UploadRecordsWhatWasSent) {
  const std::vector<uint8_t> rgb = bytes(5 * 4 * 3, 9);
  Texture t;
  ASSERT_TRUE(t.upload(kUint8, 3, 5, 4, 1, int64_t(rgb.size()), rgb.data(), 0, 0, false));
  EXPECT_EQ(kUint8, t.dtype);
  EXPECT_EQ(3, t.components);
  EXPECT_EQ(5, t.dims[0]);
  EXPECT_EQ(4, t.dims[1]);
  EXPECT_EQ(1, t.dims[2]);
  EXPECT_EQ(2, t.getTargetDims());
  ASSERT_NE(0u, t.buffer);
  ASSERT_NE(0u, t.texture);
  // Spoils the scale so that the next upload can be seen to put it back to 1.
  t.scale[0] = 0.5;
  ASSERT_TRUE(t.upload(kUint8, 4, 2, 2, 1, 16, bytes(16).data(), 0, 0, false));
  EXPECT_EQ(1.0, t.scale[0]);
  EXPECT_EQ(4, t.components);

  const std::vector<uint8_t> data = bytes(300, 5);
  ASSERT_TRUE(t.upload(kUint8, 1, 300, 1, 1, int64_t(data.size()), data.data(), 0, 0, false));
  const uint8_t* mapped = static_cast<const uint8_t*>(t.mapBuffer());
  ASSERT_TRUE(mapped != nullptr);
  EXPECT_EQ(0, std::memcmp(mapped, data.data(), data.size()));
  t.unmapBuffer();
}

// Refused inputs create no OpenGL name and log nothing.
TEST_F(TextureTest, RefusedInputsMakeNothing) {
  const std::vector<uint8_t> data = bytes(4096);
  struct Case {
    const char* what;
    KolvaDType dtype;
    int components, x, y, z;
    int64_t byteSize;
    const void* samples;
  };
  // Each case is meant to break one rule. The component cases pass enough bytes, such as 8x8x3x4 =
  // 768 for float32, so the count alone is at fault. The float64 case passes 256 where 8x8x8 = 512
  // are needed, which a check assuming four-byte samples would accept. In the last case 2^30 cubed
  // is 2^90, which wraps to 0 in 64 bits and would seem to fit into 64 bytes.
  const Case cases[] = {
      {"uint8 with two components", kUint8, 2, 8, 8, 1, 128, data.data()},
      {"float32 with three components", kFloat32, 3, 8, 8, 1, 768, data.data()},
      {"float64 with two components", kFloat64, 2, 4, 4, 1, 256, data.data()},
      {"uint16", kUint16, 1, 8, 8, 1, 128, data.data()},
      {"negative x", kUint8, 1, -8, 8, 1, 64, data.data()},
      {"negative z", kUint8, 1, 8, 8, -1, 64, data.data()},
      {"negative byte size", kUint8, 1, 8, 8, 1, -64, data.data()},
      {"2 GiB size as 32 bits", kUint8, 1, 8, 8, 1, int64_t(INT32_MIN), data.data()},
      {"null samples", kUint8, 1, 8, 8, 1, 64, nullptr},
      {"fewer bytes than uint8 samples", kUint8, 1, 8, 8, 1, 63, data.data()},
      {"fewer bytes than rgb samples", kUint8, 3, 8, 8, 1, 64 * 3 - 1, data.data()},
      {"fewer bytes than float32 samples", kFloat32, 1, 8, 8, 1, 255, data.data()},
      {"fewer bytes than float64 samples", kFloat64, 1, 8, 8, 1, 256, data.data()},
      {"sample count beyond 64 bits", kUint8, 1, 1 << 30, 1 << 30, 1 << 30, 64, data.data()},
  };
  for (const Case& c : cases) {
    app.clearLog();
    const GLuint next = nextTextureName();
    Texture t;
    EXPECT_FALSE(t.upload(c.dtype, c.components, c.x, c.y, c.z, c.byteSize, c.samples, 0, 0, true)) << c.what;
    EXPECT_EQ(0u, t.texture) << c.what;
    EXPECT_EQ(0u, t.buffer) << c.what;
    // next was used up by the probe itself, so next + 1 means the refused upload took no name.
    EXPECT_EQ(next + 1, nextTextureName()) << c.what;
    EXPECT_TRUE(textureLines().empty()) << c.what;
    EXPECT_FALSE(t.bind(0)) << c.what;
  }
}

TEST_F(TextureTest, UploadImageBridgesTheImageAndRefusesABlockOf2GiB) {
  auto image = std::make_shared<KolvaCpp::Image>();
  image->dtype = kUint8;
  image->ndtype = 1;
  image->dims = KolvaPoint{{16, 8, 1, 1, 1}};
  ASSERT_TRUE(image->buffer.resize(128));
  image->buffer.fill(7);
  // Two different ends count as a given range, which is why rangeGiven is expected to be true
  // below.
  image->rangeMin = 2;
  image->rangeMax = 9;
  Texture t;
  ASSERT_TRUE(t.uploadImage(image, false));
  EXPECT_EQ(1, image.use_count());  // the texture kept no reference
  EXPECT_EQ(16, t.dims[0]);
  EXPECT_EQ(2.0, t.rangeMin);
  EXPECT_EQ(9.0, t.rangeMax);
  EXPECT_TRUE(t.rangeGiven);
  EXPECT_FALSE(t.uploadImage(nullptr, false));

  // A 2 GiB block: its size does not fit the bridge's 32 bits, and the
  // texture keeps what it had.
  const GLuint name = t.texture;
  auto huge = std::make_shared<KolvaCpp::Image>();
  huge->dtype = kUint8;
  huge->ndtype = 1;
  // 65536 x 32768 is exactly 2^31, so dimensions and byte size agree, and the size is one more
  // than a signed 32-bit integer can hold.
  huge->dims = KolvaPoint{{1 << 16, 1 << 15, 1, 1, 1}};
  huge->buffer.size = int64_t(1) << 31;  // no bytes behind it: the size alone is refused
  app.clearLog();
  EXPECT_FALSE(t.uploadImage(huge, true));
  // Takes the invented size back before huge is destroyed, as the buffer has no such bytes.
  huge->buffer.size = 0;
  EXPECT_EQ(name, t.texture);
  EXPECT_EQ(16, t.dims[0]);
  EXPECT_TRUE(textureLines().empty());
}

TEST_F(TextureTest, Float64IsSentAsFloat32AndLogsThePassedType) {
  const int x = 4, y = 3, z = 2, n = x * y * z;
  std::vector<double> samples(n);
  // Steps of 0.25 from -1 to 4.75 are exact as floats too, so the sent values can be compared for
  // equality and the minimum is samples[0].
  for (int i = 0; i < n; ++i) samples[i] = 0.25 * i - 1;
  samples[5] = 1e300;  // beyond float: the range is read from the doubles
  app.clearLog();
  Texture t;
  ASSERT_TRUE(t.upload(kFloat64, 1, x, y, z, int64_t(n) * 8, samples.data(), 0, 0, true));
  EXPECT_EQ(kFloat32, t.dtype);
  EXPECT_EQ(-1.0, t.rangeMin);
  EXPECT_EQ(1e300, t.rangeMax);
  EXPECT_FALSE(t.rangeGiven);

  const float* sent = static_cast<const float*>(t.mapBuffer());
  ASSERT_TRUE(sent != nullptr);
  GLint size = 0;
  // The query relies on mapBuffer leaving the buffer bound to the pack target. The 24 samples take
  // 96 bytes as floats, half of the 192 passed in.
  glGetBufferParameteriv(GL_PIXEL_PACK_BUFFER, GL_BUFFER_SIZE, &size);
  EXPECT_EQ(4 * n, size);
  for (int i = 0; i < n; ++i) {
    // 1e300 has no finite float value, so this sample gets its own check after the loop.
    if (i != 5) {
      ASSERT_EQ(float(samples[i]), sent[i]) << i;
    }
  }
  EXPECT_TRUE(std::isinf(sent[5]));
  t.unmapBuffer();

  const std::vector<std::string> lines = textureLines();
  ASSERT_EQ(1u, lines.size());
  // The line mixes both sides of the conversion: the dtype is the float64 that was passed, while
  // size(96) is what was sent. The time varies, so only digits are required.
  EXPECT_TRUE(std::regex_search(
      lines[0],
      std::regex(" INFO dtype\\(0x00010040\\) ndtype\\(1\\) dimension \\(4,3,2\\) size\\(96\\) transfered "
                 "on GPU in [0-9]+ msec$")))
      << lines[0];
}

TEST_F(TextureTest, ValueRangeIsGivenOrComputed) {
  struct Case {
    const char* what;
    KolvaDType dtype;
    std::vector<double> values;
    double lo, hi;          // passed
    double wantLo, wantHi;  // recorded
    bool given;
  };
  // Equal ends mean that no range was given. Uint8 data is then not scanned and records 0 to 1
  // although the samples run from 3 to 200, whereas float data is scanned for its finite minimum
  // and maximum. The value -1e-300 would become zero as a float, so finding it in rangeMin shows
  // that the doubles were read.
  const Case cases[] = {
      {"uint8 without range", kUint8, {3, 200, 7, 9}, 0, 0, 0, 1, false},
      {"uint8 with range", kUint8, {3, 200, 7, 9}, 0, 255, 0, 255, true},
      {"float32 equal ends", kFloat32, {3, -2.5, 7, 9}, 5, 5, -2.5, 9, false},
      {"float32 with range", kFloat32, {3, -2.5, 7, 9}, -10, 10, -10, 10, true},
      {"float32 NaN and infinities ignored", kFloat32, {kNaN, 4, -kInf, 2}, 0, 0, 2, 4, false},
      {"float32 nothing finite", kFloat32, {kNaN, kInf, -kInf, kNaN}, 0, 0, 0, 0, false},
      {"float64 equal ends", kFloat64, {0.5, -1e-300, 8, 2}, 1, 1, -1e-300, 8, false},
      {"float64 NaN ignored", kFloat64, {kNaN, 6, 5, kNaN}, 0, 0, 5, 6, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> raw;
    // upload takes untyped memory and a byte count, so the four values are first packed in the
    // layout of the case's dtype.
    for (double v : c.values) {
      if (c.dtype == kUint8) {
        raw.push_back(uint8_t(v));
      } else if (c.dtype == kFloat32) {
        float f = float(v);
        raw.insert(raw.end(), reinterpret_cast<uint8_t*>(&f), reinterpret_cast<uint8_t*>(&f) + 4);
      } else {
        raw.insert(raw.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 8);
      }
    }
    Texture t;
    ASSERT_TRUE(t.upload(c.dtype, 1, 2, 2, 1, int64_t(raw.size()), raw.data(), c.lo, c.hi, false)) << c.what;
    EXPECT_EQ(c.wantLo, t.rangeMin) << c.what;
    EXPECT_EQ(c.wantHi, t.rangeMax) << c.what;
    EXPECT_EQ(c.given, t.rangeGiven) << c.what;
  }
}

TEST_F(TextureTest, TooLargeForTheGpuKeepsTheOldTexture) {
  Texture t;
  const std::vector<uint8_t> small = bytes(16);
  ASSERT_TRUE(t.upload(kUint8, 1, 4, 4, 1, 16, small.data(), 0, 0, false));
  const GLuint buffer = t.buffer, texture = t.texture;
  const GLuint before = nextTextureName();
  // One long side is enough to exceed the limit, which keeps the data at 65536 bytes. The byte
  // count matches the dimensions, so the input checks pass and the refusal comes from the GPU
  // test.
  const std::vector<uint8_t> big = bytes(4096 * 4 * 4);
  app.clearLog();
  EXPECT_FALSE(t.upload(kUint8, 1, 4096, 4, 4, int64_t(big.size()), big.data(), 0, 255, false));
  const std::vector<std::string> lines = textureLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(" ERROR ")) << lines[0];
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(" dim\\(4096,4,4\\) cannot fit on the GPU$")))
      << lines[0];
  EXPECT_EQ(buffer, t.buffer);
  EXPECT_EQ(texture, t.texture);
  EXPECT_EQ(4, t.dims[0]);
  // The first upload recorded 0 to 1; a 255 here would mean that the failed call had already
  // stored its range.
  EXPECT_EQ(1.0, t.rangeMax);
  EXPECT_TRUE(glIsTexture(texture));
  EXPECT_TRUE(glIsBuffer(buffer));
  // The name made for the failed upload was deleted again.
  EXPECT_EQ(before + 2, nextTextureName());
  // The earlier probe used up before itself, so before + 1 is the name the failed upload took.
  EXPECT_FALSE(glIsTexture(before + 1));
  EXPECT_TRUE(t.bind(0));
  t.unbind(0);
}

TEST_F(TextureTest, ReuploadDeletesTheFirstNames) {
  Texture t;
  const std::vector<uint8_t> data = bytes(64);
  ASSERT_TRUE(t.upload(kUint8, 1, 8, 8, 1, 64, data.data(), 0, 0, false));
  // The names are copied because the second upload overwrites the fields, and the old objects
  // could not be looked up afterwards.
  const GLuint buffer = t.buffer, texture = t.texture;
  ASSERT_TRUE(glIsBuffer(buffer));
  ASSERT_TRUE(glIsTexture(texture));
  ASSERT_TRUE(t.upload(kUint8, 1, 8, 8, 1, 64, data.data(), 0, 0, false));
  EXPECT_NE(texture, t.texture);
  EXPECT_FALSE(glIsBuffer(buffer));
  EXPECT_FALSE(glIsTexture(texture));
  EXPECT_TRUE(glIsTexture(t.texture));
}

TEST_F(TextureTest, ReleaseOnAnotherThreadDefersDeletionToTheNextBind) {
  const std::vector<uint8_t> data = bytes(64);
  auto doomed = std::make_shared<Texture>();
  ASSERT_TRUE(doomed->upload(kUint8, 1, 8, 8, 1, 64, data.data(), 0, 0, false));
  const GLuint buffer = doomed->buffer, texture = doomed->texture;
  // The lambda takes over the only reference, so the destructor runs on the worker. It must be
  // mutable, since reset changes the captured pointer.
  std::thread worker([moved = std::move(doomed)]() mutable { moved.reset(); });  // no context there
  worker.join();
  EXPECT_TRUE(glIsBuffer(buffer));
  EXPECT_TRUE(glIsTexture(texture));

  // Binding a texture that has no name yet drains the queue all the same.
  Texture empty;
  // The call reports false because there is nothing to bind, yet the queued names must be gone
  // when it returns.
  EXPECT_FALSE(empty.bind(0));
  EXPECT_FALSE(glIsBuffer(buffer));
  EXPECT_FALSE(glIsTexture(texture));
}

// Names restart with every context: those of an earlier context must never
// be deleted in a new one, where the same numbers name live objects.
TEST_F(TextureTest, NamesOfAnEarlierContextAreNeverDeleted) {
  const std::vector<uint8_t> data = bytes(64);
  // The two textures cover two ways of dropping stale names: old1 is destroyed, while old2 lives
  // on and is uploaded again.
  auto old1 = std::make_shared<Texture>();
  Texture old2;
  ASSERT_TRUE(old1->upload(kUint8, 1, 8, 8, 1, 64, data.data(), 0, 0, false));
  ASSERT_TRUE(old2.upload(kUint8, 1, 8, 8, 1, 64, data.data(), 0, 0, false));
  const GLuint texture1 = old1->texture, texture2 = old2.texture;

  gl.init();  // as the canvas does for a new context; the names now stand for other objects
  old1.reset();
  Texture fresh;
  ASSERT_TRUE(fresh.upload(kUint8, 1, 8, 8, 1, 64, data.data(), 0, 0, false));
  EXPECT_TRUE(fresh.bind(0));
  // The upload and the bind of fresh have given the queue its chance to delete, so texture1 still
  // being a texture shows that the stale name was discarded.
  EXPECT_TRUE(glIsTexture(texture1));
  ASSERT_TRUE(old2.upload(kUint8, 1, 8, 8, 1, 64, data.data(), 0, 0, false));
  EXPECT_TRUE(glIsTexture(texture2));
  // A successful upload also moves the texture to the current context's generation, so its new
  // names count as belonging there.
  EXPECT_EQ(KolvaCpp::GLState::contextGeneration(), old2.generation);
}

// A texture released while the program's static objects are destroyed still
// finds the deletion queue (the sanitized build checks the memory).
struct StaticTextureHolder {
  std::shared_ptr<Texture> texture;
  ~StaticTextureHolder() { texture.reset(); }
};
// Static objects are destroyed in reverse order of construction. This one exists before the tests
// run, so its destructor comes after those of statics first made inside a test.
StaticTextureHolder staticHolder;

TEST_F(TextureTest, ReleaseDuringStaticDestructionFindsTheQueue) {
  const std::vector<uint8_t> data = bytes(64);
  auto t = std::make_shared<Texture>();
  ASSERT_TRUE(t->upload(kUint8, 1, 8, 8, 1, 64, data.data(), 0, 0, false));
  t.reset();
  Texture().bind(0);  // the queue exists from here on, made after the holder
  // The outcome cannot be checked in the test body, because the holder lets go only after main has
  // returned; a failure would show as a crash or a memory report at exit.
  staticHolder.texture = std::make_shared<Texture>();
  staticHolder.texture->texture = 12345;  // released at exit, after the queue's first use
  staticHolder.texture->buffer = 12346;
}

}  // namespace
