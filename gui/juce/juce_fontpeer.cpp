// The font peer: text drawn by the toolkit into an ARGB image and copied,
// rows bottom first, into one reused 8-bit RGBA Image.
#include <cstdint>
#include <cstring>
#include <memory>

#include "gui/juce/juce_peers.h"
#include "kernel/image/kolva_image.h"

namespace KolvaCpp {

namespace {

const char* const kSource = "gui/juce/juce_fontpeer";

// No texture takes an image of 2^31 bytes or more.
const int64_t kMaxImageBytes = int64_t(1) << 31;

uint8_t toByte(float channel) { return uint8_t(int(channel * 255)); }

class JuceFontPeer : public FontPeer {
 public:
  JuceFontPeer(float height, int styleFlags) : font(height, styleFlags), image(std::make_shared<Image>()) {
    image->dtype = KOLVA_DTYPE_UINT8;
    image->ndtype = 4;
    image->rangeMin = 0;
    image->rangeMax = 255;
  }

  int getTextWidth(const std::string& text) override { return font.getStringWidth(toJuceString(text)); }

  int getHeight(const std::string& /*text*/) override { return int(font.getHeight()); }

  std::shared_ptr<Image> renderText(const std::string& text, float red, float green, float blue, float alpha,
                                    int width, int height) override {
    if (!prepare(width, height)) return nullptr;
    if (width == 0 || height == 0) return image;
    {
      juce::Graphics g(pixels);
      begin(g, red, green, blue, alpha);
      g.drawText(toJuceString(text), 0, 0, width, height, juce::Justification::bottomLeft, true);
    }
    copyRows();
    return image;
  }

  std::shared_ptr<Image> renderTexts(const std::vector<std::string>& texts, float red, float green,
                                     float blue, float alpha, const std::vector<Point3d>& positions,
                                     int justification, int width, int height) override {
    if (!prepare(width, height)) return nullptr;
    if (width == 0 || height == 0) return image;
    {
      juce::Graphics g(pixels);
      begin(g, red, green, blue, alpha);
      const size_t n = texts.size() < positions.size() ? texts.size() : positions.size();
      for (size_t i = 0; i < n; i++)
        g.drawText(toJuceString(texts[i]), int(positions[i].x), int(positions[i].y), width,
                   int(font.getHeight()), juce::Justification(justification), true);
    }
    copyRows();
    return image;
  }

 private:
  // Sizes the Image (and the toolkit image, when both sides are above 0);
  // false for a negative side, a size no texture takes, or memory refused.
  bool prepare(int width, int height) {
    if (width < 0 || height < 0) return false;
    const int64_t bytes = int64_t(width) * int64_t(height) * 4;
    if (bytes >= kMaxImageBytes) return false;
    if (image->dims[0] != width || image->dims[1] != height || image->buffer.size != bytes) {
      image->dims[0] = 0;
      image->dims[1] = 0;
      if (!image->buffer.resize(bytes, kSource, __LINE__)) return false;
      image->dims[0] = width;
      image->dims[1] = height;
      image->dims[2] = image->dims[3] = image->dims[4] = 1;
    }
    if (width == 0 || height == 0) return true;
    if (!pixels.isValid() || pixels.getWidth() != width || pixels.getHeight() != height)
      pixels = juce::Image(juce::Image::ARGB, width, height, true, juce::NativeImageType());
    return pixels.isValid();
  }

  // Transparent black, the font, and the colour with red and blue exchanged:
  // the toolkit's ARGB pixels lie in memory as blue, green, red, alpha, so
  // the bytes come out red, green, blue, alpha.
  void begin(juce::Graphics& g, float red, float green, float blue, float alpha) {
    pixels.clear(pixels.getBounds());
    g.setFont(font);
    g.setColour(juce::Colour(toByte(blue), toByte(green), toByte(red), toByte(alpha)));
  }

  // Row r of the Image receives toolkit row height - 1 - r.
  void copyRows() {
    const int width = pixels.getWidth(), height = pixels.getHeight();
    juce::Image::BitmapData data(pixels, juce::Image::BitmapData::readOnly);
    unsigned char* out = image->buffer.getData();
    const size_t rowBytes = size_t(width) * 4;
    for (int r = 0; r < height; r++)
      std::memcpy(out + size_t(r) * rowBytes, data.getLinePointer(height - 1 - r), rowBytes);
  }

  juce::Font font;
  juce::Image pixels;
  std::shared_ptr<Image> image;
};

}  // namespace

juce::String toJuceString(const std::string& text) {
  if (juce::CharPointer_UTF8::isValidString(text.data(), int(text.size())))
    return juce::String::fromUTF8(text.data(), int(text.size()));
  juce::String result;
  result.preallocateBytes(text.size() * 2);
  for (unsigned char c : text) result += juce::juce_wchar(c);
  return result;
}

FontPeer* makeJuceFontPeer(float height, int styleFlags) { return new JuceFontPeer(height, styleFlags); }

}  // namespace KolvaCpp
