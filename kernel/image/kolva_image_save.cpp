// Image writers: into a box of an IDX data set, raw sample files and
// pictures through FreeImage.
#include <FreeImage.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_path.h"
#include "kernel/image/kolva_image.h"
#include "kernel/image/kolva_image_internal.h"
#include "kolvaio/kolva.h"
#include "kolvaio/kolva_io.h"
#include "kolvaio/kolva_query.h"

namespace KolvaCpp {

namespace {

using namespace ImageInternal;

// Writes n bytes; false when the stream fails first.
bool writeExactly(FILE* f, const unsigned char* data, int64_t n) {
  while (n > 0) {
    size_t chunk = static_cast<size_t>(n < (int64_t(1) << 30) ? n : (int64_t(1) << 30));
    size_t put = std::fwrite(data, 1, chunk, f);
    if (put == 0) return false;
    data += put;
    n -= static_cast<int64_t>(put);
  }
  return true;
}

// A new, empty file beside path that nobody else writes, open for writing
// (and reading back, which some picture writers do); its name goes to
// *name. Null when it cannot be made.
FILE* createSibling(const std::string& path, std::string* name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = path + ".kolva-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    int fd = ::open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      FILE* f = fdopen(fd, "w+b");
      if (!f) {
        ::close(fd);
        ::unlink(name->c_str());
      }
      return f;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// True when path names something other than a regular file (a device, a
// pipe, a link): such a target is written in place, never replaced.
bool isSpecialTarget(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode);
}

// FreeImage's file procedures over a stream, remembering whether any write
// fell short (a full disk, a file size limit), which the library itself
// does not report.
struct PictureStream {
  FILE* file;
  bool failed;
};

unsigned DLL_CALLCONV pictureRead(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<PictureStream*>(handle)->file));
}

unsigned DLL_CALLCONV pictureWrite(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* stream = static_cast<PictureStream*>(handle);
  const size_t put = std::fwrite(buffer, size, count, stream->file);
  if (put != count) stream->failed = true;
  return static_cast<unsigned>(put);
}

int DLL_CALLCONV pictureSeek(fi_handle handle, long offset, int origin) {
  return fseeko(static_cast<PictureStream*>(handle)->file, static_cast<off_t>(offset), origin);
}

long DLL_CALLCONV pictureTell(fi_handle handle) {
  return static_cast<long>(ftello(static_cast<PictureStream*>(handle)->file));
}

// The name of a sample type code: "uint8", "int16", "float32", ...;
// "undefined" for 0.
std::string typeName(KolvaDType type) {
  if (type == 0) return "undefined";
  const char* kind = (type & 0x10000) ? "float" : (type & 0x20000) ? "int" : "uint";
  return kind + std::to_string(KolvaDTypeBits(type));
}

}  // namespace

bool Image::save(std::string file, int32_t argn, const char* const* argv) {
  if (file == "/dev/null") return true;
  const int64_t bytes = samplesBytes(dtype, ndtype, dims);
  if (bytes < 0 || buffer.size < bytes) {
    KOLVA_LOG(kCategory, "ERROR", "Image::save(\"%s\") the image holds fewer samples than its dimensions",
              file.c_str());
    return false;
  }
  const std::string extension = Path(file).getExtension();
  if (extension == ".idx") return saveIdx(file, argn, argv);
  if (extension == ".raw" || extension == ".bin" || extension == ".brick") return saveRaw(file, argn, argv);
  return savePicture(file);
}

bool Image::saveIdx(const std::string& file, int32_t argn, const char* const* argv) {
  KolvaFile* vf = KolvaOpen(file.c_str());
  if (!vf) {
    KOLVA_LOG(kCategory, "ERROR", "KolvaOpen(\"%s\") failed", file.c_str());
    return false;
  }
  // The access, whose block buffers are sized by the largest field, is made
  // only once the image is known to fit the field: a field far larger than
  // the image must not cost its memory first.
  KolvaAccess* access = nullptr;
  KolvaQuery* query = nullptr;
  auto release = [&]() {
    KolvaFreeQuery(vf, query);
    if (access) KolvaFreeAccess(access);
    KolvaClose(vf);
  };

  const bool lock = !option("--use-write-lock", argn, argv, "").empty();
  if (!lock) {
    KOLVA_LOG(kCategory, "INFO", "you are writing not using lock. ");
    KOLVA_LOG(kCategory, "INFO", "Make sure that you have NO parallel writing in the same file");
    KOLVA_LOG(kCategory, "INFO", "Otherwise use --use-write-lock");
  }

  float time = static_cast<float>(vf->time_from);
  const std::string timeText = option("--time", argn, argv, "");
  if (!timeText.empty()) time = static_cast<float>(std::atof(timeText.c_str()));

  KolvaBox box;
  if (!KolvaScanfBox(option("--box", argn, argv, "").c_str(), &box)) {
    KOLVA_LOG(kCategory, "ERROR", "KolvaScanfBox(Utils::getShellOption(\"--box\",argn,argv)) failed ");
    release();
    return false;
  }
  box = KolvaBoxIntersection(KolvaGetBox(vf, vf->maxh), box);

  const std::string fieldName = option("--field", argn, argv, "");
  KolvaField* field =
      !fieldName.empty() ? KolvaFindField(vf, fieldName.c_str()) : (vf->nfields > 0 ? vf->fields : nullptr);
  if (!field) {
    KOLVA_LOG(kCategory, "ERROR", "invalid field, use --field");
    release();
    return false;
  }

  int maxh = Utils::toInt(option("--maxh", argn, argv, "-1"));
  int fromh = Utils::toInt(option("--fromh", argn, argv, "-1"));
  int toh = Utils::toInt(option("--toh", argn, argv, "-1"));
  if (maxh < 0) maxh = vf->maxh;
  if (fromh < 0) fromh = 0;
  if (toh < 0) toh = maxh;
  // A maximum level below the data set's cannot address its samples.
  if (maxh < vf->maxh || !(query = KolvaCreateQuery(vf, box, maxh, fromh, toh))) {
    KOLVA_LOG(kCategory, "ERROR", "KolvaCreateQuery(vf,...) failed");
    release();
    return false;
  }

  const int64_t dataBytes = KolvaGetNumBytes(field->dtype, field->ndtype, query->totsamples);
  const int64_t maskBytesNeeded = field->bitfield ? KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, query->totsamples) : 0;
  if (!KolvaPointEqual(query->nsamples, dims)) {
    KOLVA_LOG(kCategory, "ERROR", " KolvaGetNumSamples(vf,Q) returned different dimension from this->dims");
    release();
    return false;
  }
  if (field->dtype != dtype || field->ndtype != ndtype) {
    KOLVA_LOG(kCategory, "ERROR", " data not compatible, kolva field has type %d*%s , current image has type %d*%s ",
              field->ndtype, field->dtype_name, ndtype, typeName(dtype).c_str());
    release();
    return false;
  }

  if (field->bitfield && bitfield.size < maskBytesNeeded) {
    KOLVA_LOG(kCategory, "ERROR",
              "field %s stores a validity bit per sample, but the image has none: a raw or picture file cannot be "
              "written into it",
              field->name);
    release();
    return false;
  }
  access = KolvaCreateAccess(vf, 0);
  if (!access) {
    KOLVA_LOG(kCategory, "ERROR", "Cannot allocate memory");
    release();
    return false;
  }
  KolvaSetWriteLock(access, lock ? 1 : 0);

  const int64_t start = Application::clock();
  // The buffers are handed over with their real sizes: the engine refuses
  // buffers smaller than the query (an image without a mask for a field
  // with one among them) instead of reading past them.
  KolvaQueryBuffers buffers = KolvaMakeQueryBuffers(dataBytes <= buffer.size ? dataBytes : buffer.size,
                                                    buffer.getData(), maskBytesNeeded ? bitfield.size : 0,
                                                    maskBytesNeeded ? bitfield.getData() : nullptr);
  KolvaWriteQuery(vf, access, query, field, static_cast<double>(time), buffers);
  if (query->status != KOLVA_QUERY_FINISHED) {
    KOLVA_LOG(kCategory, "ERROR", "KolvaGetQueryStatus(vf,Q)!=\"KOLVA_QUERY_FINISHED\"");
    release();
    return false;
  }

  KOLVA_LOG(kCategory, "INFO", "field(%s) blockdim(%d) bitfielddim(%d) ", field->name, field->blockdim,
            field->bitfielddim);
  KOLVA_LOG(kCategory, "INFO", "original-size(%s) bytes_read(%s) bytes_write(%s)",
            Utils::formatByteSize(dataBytes).c_str(), Utils::formatByteSize(access->rok).c_str(),
            Utils::formatByteSize(access->wok).c_str());
  if (dtype == KOLVA_DTYPE_FLOAT32) {
    const int64_t n = dataBytes / 4;
    float lo = 0.0f, hi = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
      float v;
      std::memcpy(&v, buffer.data + 4 * i, 4);
      if (i == 0 || v < lo) lo = v;
      if (i == 0 || v > hi) hi = v;
    }
    KOLVA_LOG(kCategory, "INFO", "field(%s) min(%f==%e) max(%f==%e)", field->name, static_cast<double>(lo),
              static_cast<double>(lo), static_cast<double>(hi), static_cast<double>(hi));
  }
  KOLVA_LOG(kCategory, "INFO", "Image::save(\"%s\") done in %.2f seconds", file.c_str(),
            static_cast<double>(Application::clock() - start) / 1000.0);
  release();
  return true;
}

bool Image::saveRaw(const std::string& file, int32_t argn, const char* const* argv) {
  // A regular file (or a new one) is written beside its name and renamed
  // over it once complete; anything else is written in place.
  const bool inPlace = isSpecialTarget(file);
  std::string temp;
  FILE* f = inPlace ? std::fopen(file.c_str(), "wb") : createSibling(file, &temp);
  if (!f) {
    KOLVA_LOG(kCategory, "ERROR", "save:Could not open file %s ", file.c_str());
    return false;
  }
  auto abandon = [&]() {
    std::fclose(f);
    if (!inPlace) ::unlink(temp.c_str());
  };

  const int64_t offset = Utils::toInt64(option("--offset", argn, argv, "0"));
  if (offset != 0 && (offset < 0 || fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0)) {
    abandon();
    KOLVA_LOG(kCategory, "ERROR", "save:Cannot seek file %s position %" PRId64, file.c_str(), offset);
    return false;
  }
  const int64_t bytes = KolvaGetNumBytes(dtype, ndtype, sampleCount(dims));
  bool written = writeExactly(f, buffer.data, bytes) && std::fflush(f) == 0;
  if (written && !inPlace) written = fsync(fileno(f)) == 0;
  if (!written) {
    abandon();
    KOLVA_LOG(kCategory, "ERROR", "save:fwrite error on file %s ", file.c_str());
    return false;
  }
  const bool closed = std::fclose(f) == 0;
  if (!closed || (!inPlace && std::rename(temp.c_str(), file.c_str()) != 0)) {
    if (!inPlace) ::unlink(temp.c_str());
    KOLVA_LOG(kCategory, "ERROR", "save:fwrite error on file %s ", file.c_str());
    return false;
  }
  KOLVA_LOG(kCategory, "INFO", "Image::save(\"%s\") done", file.c_str());
  return true;
}

bool Image::savePicture(const std::string& file) {
  if (dims[2] != 1 || dims[3] != 1 || dims[4] != 1) {
    KOLVA_LOG(kCategory, "ERROR", "KolvaWriteImage:: data in input is not 2d");
    return false;
  }
  if (dtype != KOLVA_DTYPE_UINT8 && dtype != KOLVA_DTYPE_UINT16) {
    KOLVA_LOG(kCategory, "ERROR", "KolvaWriteImage:: data in input has dtype(%d) but uint8 or uint16 is needed",
              dtype);
    return false;
  }
  const int width = dims[0], height = dims[1];
  const FREE_IMAGE_FORMAT fif = FreeImage_GetFIFFromFilename(file.c_str());
  if (fif == FIF_UNKNOWN) {
    KOLVA_LOG(kCategory, "ERROR", "KolvaWriteImage:: failed to save %s with FreeImage (reason: fif == FIF_UNKNOWN)",
              file.c_str());
    return false;
  }

  FIBITMAP* bitmap = nullptr;
  size_t pixelBytes = 0;
  if (ndtype == 1) {
    const bool bytesPerPixel1 = dtype == KOLVA_DTYPE_UINT8;
    pixelBytes = bytesPerPixel1 ? 1 : 2;
    if (width > 0 && height > 0)
      bitmap = FreeImage_AllocateT(bytesPerPixel1 ? FIT_BITMAP : FIT_UINT16, width, height, bytesPerPixel1 ? 8 : 16,
                                   0, 0, 0);
    if (bitmap && bytesPerPixel1) {
      RGBQUAD* palette = FreeImage_GetPalette(bitmap);
      for (int i = 0; palette && i < 256; ++i) {
        palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
        palette[i].rgbReserved = 0;
      }
    }
  } else if (ndtype == 3 || ndtype == 4) {
    if (dtype != KOLVA_DTYPE_UINT8) {
      KOLVA_LOG(kCategory, "ERROR", "KolvaWriteImage:: must have uint8 dtype to write RGB/RGBA images.");
      return false;
    }
    pixelBytes = static_cast<size_t>(ndtype);
    if (width > 0 && height > 0) bitmap = FreeImage_Allocate(width, height, ndtype * 8, 0, 0, 0);
  } else {
    KOLVA_LOG(kCategory, "ERROR", "KolvaWriteImage:: unsupported ndtype(%d) for FreeImage format", ndtype);
    return false;
  }
  if (!bitmap) {
    KOLVA_LOG(kCategory, "ERROR", "KolvaWriteImage:: failed to save %s with FreeImage (reason: cannot allocate the bitmap)",
              file.c_str());
    return false;
  }

  const unsigned pitch = FreeImage_GetPitch(bitmap);
  BYTE* bits = FreeImage_GetBits(bitmap);
  const size_t rowBytes = pixelBytes * static_cast<size_t>(width);
  for (int y = 0; y < height; ++y) {
    const unsigned char* from = buffer.data + static_cast<size_t>(y) * rowBytes;
    BYTE* to = bits + static_cast<size_t>(y) * pitch;
    if (ndtype == 1) {
      std::memcpy(to, from, rowBytes);
    } else {
      for (int x = 0; x < width; ++x, from += pixelBytes, to += pixelBytes) {
        to[0] = from[2];
        to[1] = from[1];
        to[2] = from[0];
        if (ndtype == 4) to[3] = from[3];
      }
    }
  }
  // A regular file (or a new one) is written beside its name and renamed
  // over it once the library, every write and the close succeeded, so a
  // failed save leaves the earlier file as it was; anything else (a device,
  // a pipe) is written in place.
  const bool inPlace = isSpecialTarget(file);
  std::string temp;
  FILE* out = inPlace ? std::fopen(file.c_str(), "wb") : createSibling(file, &temp);
  bool saved = false;
  if (out) {
    FreeImageIO io;
    io.read_proc = pictureRead;
    io.write_proc = pictureWrite;
    io.seek_proc = pictureSeek;
    io.tell_proc = pictureTell;
    PictureStream stream{out, false};
    saved = FreeImage_SaveToHandle(fif, bitmap, &io, static_cast<fi_handle>(&stream), 0) != 0 && !stream.failed;
    saved = saved && std::fflush(out) == 0 && (inPlace || fsync(fileno(out)) == 0);
    saved = std::fclose(out) == 0 && saved;
    if (!inPlace) saved = saved && std::rename(temp.c_str(), file.c_str()) == 0;
    if (!saved && !inPlace) ::unlink(temp.c_str());
  }
  FreeImage_Unload(bitmap);
  if (!saved) {
    KOLVA_LOG(kCategory, "ERROR", "KolvaWriteImage:: failed to save %s with FreeImage", file.c_str());
    return false;
  }
  KOLVA_LOG(kCategory, "INFO", "Image::save(\"%s\") done", file.c_str());
  return true;
}

}  // namespace KolvaCpp
