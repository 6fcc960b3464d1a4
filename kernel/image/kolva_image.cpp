/*
 * Fills an image, that is typed samples over five axes with an optional mask, from a data set
 * query, a raw file, a picture or plain zeros, and derives new images by doubling or halving an
 * axis. open picks the reader from the file name and passes the arguments on to those that need
 * them. The raw reader works in a separate block and swaps it in at the end, while the others
 * write into the image's own blocks. upsample and split leave their source unchanged and express
 * their geometry as boxes and shifts for one shared copy routine. A negative byte count is handled
 * as a failed allocation throughout.
 */
#include "kernel/image/kolva_image.h"

#include <FreeImage.h>

#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_path.h"
#include "kernel/core/kolva_utils.h"
#include "kernel/image/kolva_image_internal.h"
#include "kolvaio/kolva.h"
#include "kolvaio/kolva_io.h"
#include "kolvaio/kolva_query.h"

namespace KolvaCpp {

namespace {

using namespace ImageInternal;

// A new image of this type and dims with its blocks allocated (a mask when
// withMask); null when memory runs out. The samples are zeroed when the copy
// into them may skip some (a masked source).
Image::Ptr makeImage(KolvaDType dtype, int32_t ndtype, const KolvaPoint& dims, bool withMask) {
  int64_t bytes = samplesBytes(dtype, ndtype, dims);
  int64_t mask = withMask ? maskBytes(dims) : 0;
  if (bytes < 0 || mask < 0) return nullptr;
  auto image = std::make_shared<Image>();
  image->dtype = dtype;
  image->ndtype = ndtype;
  image->dims = dims;
  if (!image->buffer.resize(bytes)) return nullptr;
  // Without a mask the samples are not filled here, so the caller must write each of them.
  if (withMask) {
    if (!image->bitfield.resize(mask)) return nullptr;
    image->buffer.fill(0);
    image->bitfield.fill(0);
  }
  return image;
}

// Reads "--dims": five extents, every 0 made 1. False when fewer than two
// numbers were read.
bool readDims(const std::string& text, KolvaPoint* dims) {
  // The zeros are replaced even when the scan fails, and openNull depends on that because it
  // ignores the result. An axis of extent 1 leaves the sample count unchanged, while a 0 would
  // make the product zero.
  bool ok = KolvaScanfPoint(text.c_str(), dims);
  for (int k = 0; k < 5; ++k)
    if ((*dims)[k] == 0) (*dims)[k] = 1;
  return ok;
}

// Signs are checked one by one because a product can hide them: extents -2 and -3 multiply to a
// valid looking 6.
bool anyNegative(int32_t ndtype, const KolvaPoint& dims) {
  if (ndtype < 0) return true;
  for (int k = 0; k < 5; ++k)
    if (dims[k] < 0) return true;
  return false;
}

// Logs the smallest and the largest of the float32 samples of block.
void logFloatRange(const char* name, const MemoryBlock& block) {
  // The first sample seeds both limits, so an all-negative block does not report 0 as its maximum;
  // an empty block reports 0 for both. NaN samples after the first lose every comparison and are
  // skipped, but a NaN in first place stays as both limits. memcpy reads the floats without
  // requiring aligned data.
  const int64_t n = block.size / 4;
  float lo = 0.0f, hi = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    float v;
    std::memcpy(&v, block.data + 4 * i, 4);
    if (i == 0 || v < lo) lo = v;
    if (i == 0 || v > hi) hi = v;
  }
  KOLVA_LOG(kCategory, "INFO", "field(%s) min(%f==%e) max(%f==%e)", name, static_cast<double>(lo),
            static_cast<double>(lo), static_cast<double>(hi), static_cast<double>(hi));
}

// True when a picture of width x height pixels of bpp bits, decoded by the
// picture library and copied into an image, fits what is left under the
// memory limit; else logs why.
bool fitsMemory(const std::string& file, int64_t width, int64_t height, int64_t bpp) {
  // Rows are rounded up to whole 32-bit words. Ten pixels of 24 bits are 240 bits, so (240 + 31) /
  // 32 = 8 words or 32 bytes; with ten rows, decoded is 320 for the bitmap plus 300 for the packed
  // copy. Both are counted because they exist at the same time while the rows are copied.
  const int64_t pitch = ((width * bpp + 31) / 32) * 4;  // the library's rows
  const int64_t decoded = pitch * height + (bpp / 8) * width * height;
  Application* app = Application::instance;
  // Without an Application there is no limit to ask for, and any size is accepted.
  const int64_t room = app ? app->getMemoryRoom() : INT64_MAX;
  if (decoded <= room) return true;
  KOLVA_LOG(kCategory, "ERROR",
            "KolvaPluginReadImage:: the file %s (%lld x %lld pixels of %lld bits) needs %s to decode, more than the "
            "%s the memory limit leaves",
            file.c_str(), static_cast<long long>(width), static_cast<long long>(height), static_cast<long long>(bpp),
            Utils::formatByteSize(decoded).c_str(), Utils::formatByteSize(room).c_str());
  return false;
}

// Reads exactly n bytes; false when the file ends first or fails.
bool readExactly(FILE* f, unsigned char* data, int64_t n) {
  while (n > 0) {
    // One call asks for at most 2^30 bytes, which fits size_t on 32-bit platforms as well. A short
    // read is continued by the loop, and n = 0 succeeds without touching the file.
    size_t chunk = static_cast<size_t>(n < (int64_t(1) << 30) ? n : (int64_t(1) << 30));
    size_t got = std::fread(data, 1, chunk, f);
    if (got == 0) return false;
    data += got;
    n -= static_cast<int64_t>(got);
  }
  return true;
}

}  // namespace

Image::Image() : dims(KolvaPointFill(0)) {}

Image::~Image() {
  bitfield.clear();
  buffer.clear();
}

bool Image::copyFrom(const Image& source) {
  if (&source == this) return true;
  if (source.buffer.size < 0) return false;
  // Both blocks are sized before type, range and dims are taken over, so a failed allocation
  // leaves those fields alone, although the sample block may already have its new size.
  if (!buffer.reserve(source.buffer.size) || !buffer.resize(source.buffer.size)) return false;
  if (!bitfield.reserve(source.bitfield.size) || !bitfield.resize(source.bitfield.size)) return false;
  dtype = source.dtype;
  ndtype = source.ndtype;
  rangeMin = source.rangeMin;
  rangeMax = source.rangeMax;
  dims = source.dims;
  // memcpy must not be given a null pointer even for zero bytes, hence the size tests for blocks
  // that may be empty.
  if (buffer.size) std::memcpy(buffer.data, source.buffer.data, static_cast<size_t>(buffer.size));
  if (bitfield.size) std::memcpy(bitfield.data, source.bitfield.data, static_cast<size_t>(bitfield.size));
  return true;
}

// Doubles the extent of one axis by repeating samples. The mask, if there is one, is doubled the
// same way. An invalid axis, an empty result, an extent too large to double or a failed allocation
// gives an empty pointer.
Image::Ptr Image::upsample(int32_t axis) const {
  if (axis < 0 || axis > 4) return nullptr;
  KolvaPoint newDims = dims;
  // Checked before the multiplication, since signed overflow is undefined; the largest extent
  // accepted is 1073741823.
  if (dims[axis] > INT32_MAX / 2) return nullptr;
  newDims[axis] = dims[axis] * 2;
  if (!hasSamples(newDims)) return nullptr;
  bool masked = bitfield.size != 0;
  Ptr result = makeImage(dtype, ndtype, newDims, masked);
  if (!result) return nullptr;

  KolvaBox box = fullBox(newDims);
  KolvaPoint shift = KolvaPointFill(0);
  // The shift halves the coordinate on this axis when the source is addressed, so new points 2k
  // and 2k + 1 both take sample k. An extent of 3 becomes 6, and points 4 and 5 repeat sample 2.
  shift[axis] = 1;
  KolvaCopySamples(dtype, ndtype, box, KolvaPointFill(1), box, KolvaPointFill(0), newDims,
                   result->buffer.data, masked ? result->bitfield.data : nullptr, box, shift, dims,
                   buffer.data, masked ? bitfield.data : nullptr);
  return result;
}

// Cuts the image in two along the axis and copies each half, mask included. A half without samples
// is returned as an empty pointer, so callers must test each one; an invalid axis or a failed
// allocation empties both.
std::pair<Image::Ptr, Image::Ptr> Image::split(int32_t axis) const {
  std::pair<Ptr, Ptr> none;
  if (axis < 0 || axis > 4 || dims[axis] < 0) return none;
  // The upper half takes the odd sample: extent 5 splits into 2 and 3. Extent 1 splits into 0 and
  // 1, which leaves no lower half and puts the whole image in the upper one.
  const int32_t h = dims[axis] >> 1;
  KolvaPoint lowerDims = dims, upperDims = dims;
  lowerDims[axis] = h;
  upperDims[axis] = dims[axis] - h;
  bool masked = bitfield.size != 0;

  Ptr lower, upper;
  // Both halves are allocated before anything is copied, so running out of memory never returns
  // just one of them.
  if (hasSamples(lowerDims)) {
    lower = makeImage(dtype, ndtype, lowerDims, masked);
    if (!lower) return none;
  }
  if (hasSamples(upperDims)) {
    upper = makeImage(dtype, ndtype, upperDims, masked);
    if (!upper) return none;
  }

  const KolvaBox sourceBox = fullBox(dims);
  const KolvaPoint zero = KolvaPointFill(0), one = KolvaPointFill(1);
  const uint8_t* sourceMask = masked ? bitfield.data : nullptr;
  if (lower) {
    KolvaBox box = fullBox(lowerDims);
    KolvaCopySamples(dtype, ndtype, box, one, box, zero, lowerDims, lower->buffer.data,
                     masked ? lower->bitfield.data : nullptr, sourceBox, zero, dims, buffer.data, sourceMask);
  }
  if (upper) {
    // Boxes stay in source coordinates, so only the start moves. With extent 5 and h = 2, source
    // points 2, 3 and 4 land at 0, 1 and 2 of the upper image.
    KolvaBox box = sourceBox;
    box.min[axis] = h;  // point p lands at p - (h on the axis)
    KolvaCopySamples(dtype, ndtype, box, one, box, zero, upperDims, upper->buffer.data,
                     masked ? upper->bitfield.data : nullptr, sourceBox, zero, dims, buffer.data, sourceMask);
  }
  return std::make_pair(lower, upper);
}

// The null device is tested before the extension because it stands for a generated image, not a
// file to read. Names with no recognised extension go to the picture reader, which determines the
// format itself.
bool Image::open(std::string file, int32_t argn, const char* const* argv) {
  if (file == "/dev/null") return openNull(file, argn, argv);
  std::string extension = Path(file).getExtension();
  if (extension == ".idx") return openIdx(file, argn, argv);
  if (extension == ".silo") {
    KOLVA_LOG(kCategory, "ERROR", "silo::reading of SILO format not supported");
    return false;
  }
  if (extension == ".raw" || extension == ".bin" || extension == ".brick") return openRaw(file, argn, argv);
  return openPicture(file);
}

bool Image::openNull(const std::string& file, int32_t argn, const char* const* argv) {
  std::string dtypeText = option("--dtype", argn, argv, "");
  int32_t components = Utils::toInt(option("--ndtype", argn, argv, ""));
  KolvaPoint shape = KolvaPointFill(0);
  std::string dimsText = option("--dims", argn, argv, "");
  // Without --dims the shape keeps its zeros instead of getting the ones that readDims puts in, so
  // leaving the option out is not taken as a single sample.
  if (!dimsText.empty()) readDims(dimsText, &shape);
  if (anyNegative(components, shape)) {
    KOLVA_LOG(kCategory, "ERROR", "Image::open(\"%s\") negative --ndtype or --dims", file.c_str());
    return false;
  }
  KolvaDType type = KolvaParseDType(dtypeText.c_str());
  int64_t bytes = samplesBytes(type, components, shape);
  // Incomplete arguments end here: a missing --ndtype is read as 0 and missing --dims leave zero
  // extents. The zero test is separate from the negative one below so that the two causes get
  // different messages.
  if (bytes == 0) {
    KOLVA_LOG(kCategory, "ERROR", "Image::open(\"%s\") total number of bytes for the field is zero",
              file.c_str());
    return false;
  }
  dtype = type;
  ndtype = components;
  dims = shape;
  if (bytes < 0 || !buffer.resize(bytes)) {
    KOLVA_LOG(kCategory, "ERROR", "Cannot allocate memory");
    return false;
  }
  buffer.fill(0);
  return true;
}

// Opens the data set, works out time, box, field and levels from the arguments, runs one query and
// takes its samples as the image. The data set, access and query live only for this call.
bool Image::openIdx(const std::string& file, int32_t argn, const char* const* argv) {
  KolvaFile* vf = KolvaOpen(file.c_str());
  if (!vf) {
    KOLVA_LOG(kCategory, "ERROR", "KolvaOpen(\"%s\") failed", file.c_str());
    return false;
  }
  KolvaAccess* access = KolvaCreateAccess(vf, 0);
  KolvaQuery* query = nullptr;
  // Every way out releases the query, the access and the data set, in this
  // order.
  auto release = [&]() {
    KolvaFreeQuery(vf, query);
    if (access) KolvaFreeAccess(access);
    KolvaClose(vf);
  };
  // Releases everything before it returns, so vf, access and query must not be used afterwards;
  // callers return its false at once.
  auto fail = [&](const char* message) {
    KOLVA_LOG(kCategory, "ERROR", "%s", message);
    release();
    return false;
  };
  if (!access) return fail("Cannot allocate memory");

  // The data set's first time is the default. A --time text that atof cannot read counts as 0, not
  // as missing.
  float time = static_cast<float>(vf->time_from);
  std::string timeText = option("--time", argn, argv, "");
  if (!timeText.empty()) time = static_cast<float>(std::atof(timeText.c_str()));

  KolvaBox box;
  if (!KolvaScanfBox(option("--box", argn, argv, "").c_str(), &box))
    return fail("KolvaScanfBox(Utils::getShellOption(\"--box\",argn,argv)) failed ");
  // What lies outside the data set is cut from the requested box, so the image can be smaller than
  // the box asked for.
  box = KolvaBoxIntersection(KolvaGetBox(vf, vf->maxh), box);

  std::string fieldName = option("--field", argn, argv, "");
  // Only a missing --field falls back to the first field; a name that is not found is an error, so
  // a misspelling never loads other data.
  KolvaField* field = !fieldName.empty() ? KolvaFindField(vf, fieldName.c_str()) : (vf->nfields > 0 ? vf->fields : nullptr);
  if (!field) return fail("invalid field, use --field");

  int maxh = Utils::toInt(option("--maxh", argn, argv, "-1"));
  int fromh = Utils::toInt(option("--fromh", argn, argv, "-1"));
  int toh = Utils::toInt(option("--toh", argn, argv, "-1"));
  // maxh is settled first because toh takes its default from it. With a data set maximum of 20 and
  // only --toh 15 given, the levels become maxh 20, fromh 0 and toh 15.
  if (maxh < 0) maxh = vf->maxh;
  if (fromh < 0) fromh = 0;
  if (toh < 0) toh = maxh;
  // A maximum level below the data set's cannot address its samples.
  if (maxh < vf->maxh || !(query = KolvaCreateQuery(vf, box, maxh, fromh, toh)))
    return fail("KolvaCreateQuery(vf,...) failed");

  // The sizes follow the query's sample count, so they can be computed only once the query exists.
  // A field without a mask gives 0 mask bytes, which also drops a mask left from an earlier open.
  const int64_t bytes = KolvaGetNumBytes(field->dtype, field->ndtype, query->totsamples);
  const int64_t bitfieldBytes = field->bitfield ? KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, query->totsamples) : 0;
  if (bytes < 0 || !buffer.resize(bytes) || !bitfield.resize(bitfieldBytes)) return fail("Cannot allocate memory");
  // Samples that the query does not write keep this zero, and their mask bits stay 0.
  buffer.fill(0);
  bitfield.fill(0);

  const int64_t start = Application::clock();
  KolvaQueryBuffers buffers = KolvaMakeQueryBuffers(buffer.size, buffer.getData(), bitfield.size, bitfield.getData());
  // The outcome is taken from the query's status; anything but finished discards the read.
  KolvaReadQuery(vf, access, query, field, static_cast<double>(time), buffers);
  if (query->status != KOLVA_QUERY_FINISHED) return fail("KolvaGetQueryStatus(vf,Q)!=\"KOLVA_QUERY_FINISHED\"");
  // Blocks that exist but could not be read would leave zeros that look
  // like data (the disk access has named each of them).
  if (const int64_t lost = KolvaDiskUnreadableBlocks(access)) {
    KOLVA_LOG(kCategory, "ERROR", "Image::open(\"%s\") %lld block(s) could not be read: the image is incomplete",
              file.c_str(), static_cast<long long>(lost));
    release();
    return false;
  }

  dtype = field->dtype;
  ndtype = field->ndtype;
  // The extents come from the query and not from the box, since a query that stops at a coarse
  // level delivers fewer samples than the box has points.
  dims = query->nsamples;
  KOLVA_LOG(kCategory, "INFO", "field(%s) blockdim(%d) bitfielddim(%d) ", field->name, field->blockdim,
            field->bitfielddim);
  KOLVA_LOG(kCategory, "INFO", "original-size(%s) bytes_read(%s) bytes_write(%s)", Utils::formatByteSize(bytes).c_str(),
            Utils::formatByteSize(access->rok).c_str(), Utils::formatByteSize(access->wok).c_str());
  // The range helper interprets the bytes as 32-bit floats, so other types must not reach it.
  if (dtype == KOLVA_DTYPE_FLOAT32) logFloatRange(field->name, buffer);
  KOLVA_LOG(kCategory, "INFO", "Image::open(%s) done in %.2f seconds", file.c_str(),
            static_cast<double>(Application::clock() - start) / 1000.0);
  // This comes last because the log lines above still read field and access.
  release();
  return true;
}

// Reads headerless samples, so type, component count and extents must come from the arguments;
// without them it returns false and logs nothing. Bytes beyond the computed size are ignored,
// while a file that is too short is an error.
bool Image::openRaw(const std::string& file, int32_t argn, const char* const* argv) {
  std::string dtypeText = option("--dtype", argn, argv, "");
  if (dtypeText.empty()) return false;
  int32_t components = Utils::toInt(option("--ndtype", argn, argv, "0"));
  if (components == 0) return false;
  KolvaPoint shape;
  if (!readDims(option("--dims", argn, argv, ""), &shape)) return false;
  int64_t offset = Utils::toInt64(option("--offset", argn, argv, "0"));
  // Any non-empty value switches this on, even "0" or "false".
  bool interleave = !option("--interleave", argn, argv, "").empty();
  if (anyNegative(components, shape)) {
    KOLVA_LOG(kCategory, "ERROR", "Image::open(\"%s\") negative --ndtype or --dims", file.c_str());
    return false;
  }
  KolvaDType type = KolvaParseDType(dtypeText.c_str());
  if (type == 0) {
    KOLVA_LOG(kCategory, "ERROR", "import:unknown --dtype %s", dtypeText.c_str());
    return false;
  }

  // The reordering below moves whole bytes with memcpy, so a component of, say, one bit could not
  // be placed.
  if (interleave && KolvaGetNumBits(type, 1, 1) % 8 != 0) {
    KOLVA_LOG(kCategory, "ERROR", "import:request to interleave samples, but a sample is not byte aligned");
    return false;
  }
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) {
    KOLVA_LOG(kCategory, "ERROR", "import:Could not open file %s ", file.c_str());
    return false;
  }
  // Skipping the seek at offset 0 also lets a source that cannot seek, such as a pipe, be read
  // from its start.
  if (offset != 0 && fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) {
    std::fclose(f);
    KOLVA_LOG(kCategory, "ERROR", "import:Cannot seek file %s position %" PRId64, file.c_str(), offset);
    return false;
  }

  int64_t bytes = samplesBytes(type, components, shape);
  // Reading goes into a local block, so the image keeps its old samples and dims if anything below
  // fails.
  MemoryBlock block;
  if (bytes < 0 || !block.resize(bytes)) {
    std::fclose(f);
    KOLVA_LOG(kCategory, "ERROR", "import:Cannot allocate memory");
    return false;
  }
  if (!readExactly(f, block.data, bytes)) {
    std::fclose(f);
    KOLVA_LOG(kCategory, "ERROR", "import:fread Error of file %s ", file.c_str());
    return false;
  }

  if (interleave) {
    // The file holds one plane per component: component 0 of every sample,
    // then component 1, ...
    MemoryBlock planes;
    if (!planes.resize(bytes)) {
      std::fclose(f);
      KOLVA_LOG(kCategory, "ERROR", "Cannot allocate memory");
      return false;
    }
    // c is the size of one component and s the distance between samples. With three one-byte
    // components and 4 samples, c = 1 and s = 3, so file bytes 4 to 7, the second plane, go to
    // positions 1, 4, 7 and 10.
    const size_t c = static_cast<size_t>(KolvaGetNumBytes(type, 1, 1));
    const size_t s = c * static_cast<size_t>(components);
    const int64_t n = KolvaPointProduct(shape);
    const unsigned char* from = block.data;
    // from is never reset and runs on through the planes in file order, while to restarts at the
    // component's place in the first sample.
    for (int32_t k = 0; k < components; ++k) {
      unsigned char* to = planes.data + static_cast<size_t>(k) * c;
      for (int64_t i = 0; i < n; ++i, from += c, to += s) std::memcpy(to, from, c);
    }
    block.swap(planes);
  }

  KOLVA_LOG(kCategory, "INFO", "import::file %s read", file.c_str());
  std::fclose(f);
  // The old samples move into the local block and go away with it at return. Type and dims follow
  // only now, so they match the new samples.
  buffer.swap(block);
  dtype = type;
  ndtype = components;
  dims = shape;
  KOLVA_LOG(kCategory, "INFO", "Image::open(\"%s\") done", file.c_str());
  return true;
}

bool Image::openPicture(const std::string& file) {
  // The file's content decides the format first; its name is used only if the content is not
  // recognised.
  FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(file.c_str(), 0);
  if (fif == FIF_UNKNOWN) fif = FreeImage_GetFIFFromFilename(file.c_str());
  if (fif == FIF_UNKNOWN) {
    KOLVA_LOG(kCategory, "ERROR",
              "KolvaPluginReadImage:: FreeImage does not know the file format of the file %s (FIF_UNKNOWN)",
              file.c_str());
    return false;
  }
  // The decoded size is checked against the memory limit before any pixel
  // is decoded: the library's bitmap (rows padded to 32 bits) and the image's
  // copy of it. A format that cannot tell its size without decoding is
  // decoded and checked afterwards.
  if (FreeImage_FIFSupportsNoPixels(fif)) {
    // If the header cannot be loaded, control falls through to the full load, which reports the
    // error.
    if (FIBITMAP* header = FreeImage_Load(fif, file.c_str(), FIF_LOAD_NOPIXELS)) {
      const int64_t width = FreeImage_GetWidth(header), height = FreeImage_GetHeight(header);
      const int64_t bpp = FreeImage_GetBPP(header);
      FreeImage_Unload(header);
      if (!fitsMemory(file, width, height, bpp)) return false;
    }
  }
  FIBITMAP* bitmap = FreeImage_Load(fif, file.c_str(), 0);
  if (!bitmap) {
    KOLVA_LOG(kCategory, "ERROR",
              "KolvaPluginReadImage:: FreeImage cannot open the file %s (FreeImage_Load failed)",
              file.c_str());
    return false;
  }
  const BYTE* bits = FreeImage_GetBits(bitmap);
  const unsigned width = FreeImage_GetWidth(bitmap);
  const unsigned height = FreeImage_GetHeight(bitmap);
  const unsigned bpp = FreeImage_GetBPP(bitmap);
  const unsigned pitch = FreeImage_GetPitch(bitmap);
  const FREE_IMAGE_TYPE type = FreeImage_GetImageType(bitmap);
  dims = KolvaPointFill(1);
  dims[0] = static_cast<int32_t>(width);
  dims[1] = static_cast<int32_t>(height);

  if (!FreeImage_FIFSupportsNoPixels(fif) && !fitsMemory(file, width, height, bpp)) {
    FreeImage_Unload(bitmap);
    return false;
  }
  // Extents must fit the signed 32-bit dims. The type test is needed because bits per pixel do not
  // tell sample kinds apart: a signed 16-bit picture would otherwise be taken for unsigned.
  if (!bits || width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX ||
      (type != FIT_BITMAP && type != FIT_UINT16)) {
    FreeImage_Unload(bitmap);
    KOLVA_LOG(kCategory, "ERROR", "KolvaPluginReadImage:: FreeImage returned wrong dimension for file %s",
              file.c_str());
    return false;
  }
  if (bpp == 16) {
    dtype = KOLVA_DTYPE_UINT16;
    ndtype = 1;
  } else if (bpp == 8 || bpp == 24 || bpp == 32) {
    // Each byte of a pixel becomes one component: 8 bits give 1, 24 give 3 and 32 give 4.
    dtype = KOLVA_DTYPE_UINT8;
    ndtype = static_cast<int32_t>(bpp / 8);
  } else {
    FreeImage_Unload(bitmap);
    KOLVA_LOG(kCategory, "ERROR", "KolvaPluginReadImage:: Don't know how to handle an image with bpp %d",
              static_cast<int>(bpp));
    return false;
  }
  // Rows in the image are packed while the library's are padded, so they are copied one at a time.
  // Three pixels of 24 bits take 9 bytes here, but the library's next row starts after 12.
  const size_t pixelBytes = bpp / 8;
  const size_t rowBytes = pixelBytes * width;
  if (!buffer.resize(static_cast<int64_t>(rowBytes) * static_cast<int64_t>(height))) {
    FreeImage_Unload(bitmap);
    KOLVA_LOG(kCategory, "ERROR", "Cannot allocate memory");
    return false;
  }

  // Scan lines in the order FreeImage delivers them (the first one becomes
  // row 0); blue and red exchanged back for 24 and 32 bits.
  for (unsigned y = 0; y < height; ++y) {
    // Widening y before the multiplication keeps the offset from wrapping in 32 bits for large
    // pictures. FreeImage stores the bottom line first, so row 0 of the image is the bottom of the
    // picture.
    const BYTE* from = bits + static_cast<size_t>(y) * pitch;
    unsigned char* to = buffer.data + static_cast<size_t>(y) * rowBytes;
    if (bpp == 24 || bpp == 32) {
      for (unsigned x = 0; x < width; ++x, from += pixelBytes, to += pixelBytes) {
        to[0] = from[2];
        to[1] = from[1];
        to[2] = from[0];
        if (bpp == 32) to[3] = from[3];
      }
    } else {
      std::memcpy(to, from, rowBytes);
    }
  }
  // bits points into the bitmap, so it can be released only after the last row is copied.
  FreeImage_Unload(bitmap);
  KOLVA_LOG(kCategory, "INFO", "Image::open(\"%s\") done", file.c_str());
  return true;
}

}  // namespace KolvaCpp
