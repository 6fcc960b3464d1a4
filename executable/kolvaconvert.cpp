// kolvaconvert: creates IDX data sets and moves samples into and out of
// them.
//
//   kolvaconvert JOB.xml
//       copies a range of blocks from one access to another (see
//       convertXmlJob below);
//   kolvaconvert ACTION ARG [OPTIONS] [ACTION ARG [OPTIONS] ...]
//       runs the actions in order on one current image: "--create" an IDX
//       data set, "--read"/"--import" a raw, picture or IDX file (or paste it
//       into a box of the current image with "--inplace BOX"),
//       "--write"/"--export" the current image, "--cast" it to another
//       sample type, "--crop" it to a box, "--mirror" it along an axis. Each
//       action owns the tokens up to the next action word.
//
// Exit status 0 when every action (or the job) ran, 255 (-1) after the first
// failure, which is logged; actions already done keep their effects.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "db/access/kolva_access_config.h"
#include "db/access/kolva_access_disk.h"
#include "db/kolva_volume.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_memoryblock.h"
#include "kernel/core/kolva_path.h"
#include "kernel/core/kolva_stringtree.h"
#include "kernel/core/kolva_utils.h"
#include "kernel/stream/kolva_outputstream.h"
#include "kernel/image/kolva_image.h"
#include "kolvaio/kolva.h"
#include "kolvaio/kolva_foundation.h"

using namespace KolvaCpp;

namespace {

const char kCategory[] = "CONVERT";

#define CONVERT_INFO(...) KOLVA_LOG(kCategory, "INFO", __VA_ARGS__)
#define CONVERT_ERROR(...) KOLVA_LOG(kCategory, "ERROR", __VA_ARGS__)

// ---------------------------------------------------------------------------
// The chain of actions

const char* const kActionWords[] = {"--create", "--read",   "--import", "--write",
                                    "--export", "--cast", "--crop",   "--mirror"};

bool isActionWord(const char* token) {
  for (const char* word : kActionWords)
    if (std::strcmp(token, word) == 0) return true;
  return false;
}

// One action: its tokens, the action word first. Options are looked up among
// these tokens only.
struct Action {
  int argn;
  const char* const* argv;

  const char* word() const { return argv[0]; }
  const char* argument() const { return argv[1]; }
  std::string option(const char* name, const char* defaultValue) const {
    return Utils::getShellOption(name, argn, argv, defaultValue);
  }
  bool is(const char* name) const { return std::strcmp(word(), name) == 0; }
};

bool runCreate(const Action& action) {
  const char* file = action.argument();
  KolvaBox box;
  KolvaScanfBox(action.option("--box", "0 0 0 0").c_str(), &box);

  // Every "--time" is followed by FROM TO TEMPLATE; the last one wins.
  int32_t timeFrom = 0, timeTo = 0;
  std::string timeTemplate;
  for (int i = 2; i < action.argn; ++i) {
    if (std::strcmp(action.argv[i], "--time") != 0) continue;
    if (i + 3 >= action.argn) {
      CONVERT_ERROR("%s::--time needs three values: FROM TO TEMPLATE", action.word());
      return false;
    }
    timeFrom = Utils::toInt(action.argv[i + 1]);
    timeTo = Utils::toInt(action.argv[i + 2]);
    timeTemplate = action.argv[i + 3];
    i += 3;
  }
  const std::string filenameTemplate = action.option("--filename-template", "");
  const std::string bits = action.option("--bits", "");
  const std::string fields = action.option("--fields", "");
  const int32_t blocksperfile = Utils::toInt(action.option("--blocksperfile", "0"));
  const int32_t bitsperblock = Utils::toInt(action.option("--bitsperblock", "0"));

  if (!KolvaCreate(file, box, fields.c_str(), bits.c_str(), bitsperblock, blocksperfile, filenameTemplate.c_str(),
                   timeFrom, timeTo, timeTemplate.c_str())) {
    CONVERT_ERROR("%s::KolvaCreate(\"%s\",...) failed", action.word(), file);
    return false;
  }
  KolvaFile* vf = KolvaOpen(file);
  if (!vf) {
    CONVERT_ERROR("%s::KolvaOpen(\"%s\",...) failed", action.word(), file);
    return false;
  }
  CONVERT_INFO("create::file %s created", file);
  KolvaPrintInfo(vf, "");
  KolvaClose(vf);
  return true;
}

bool runRead(const Action& action, Image::Ptr& current) {
  const char* file = action.argument();
  const std::string inplace = action.option("--inplace", "");
  auto image = std::make_shared<Image>();
  if (!image->open(file, action.argn, action.argv)) return false;
  if (inplace.empty()) {
    current = image;
    return true;
  }
  KolvaBox box = KolvaBoxInvalid();
  if (!KolvaScanfBox(inplace.c_str(), &box)) {
    CONVERT_ERROR("%s::KolvaScanfBox(Utils::getShellOption(\"--inplace\",action_argn,action_argv)) the box is wrong",
                  action.word());
    return false;
  }
  return current->paste(image, box);
}

bool runAction(const Action& action, Image::Ptr& current) {
  char dims[KOLVA_POINT_TEXT_SIZE];
  KolvaSprintfPoint(current->dims, dims);
  CONVERT_INFO("%s", "");
  CONVERT_INFO("[%s] Got in input dtype(%d) ndtype(%d) dims(%s) ******", action.word(), current->dtype,
               current->ndtype, dims);

  if (!isActionWord(action.word())) {
    CONVERT_ERROR("%s::unknow operation", action.word());
    return false;
  }
  // Every action takes a first argument of its own; another action's word
  // is never one.
  if (action.argn < 2) {
    CONVERT_ERROR("%s::missing argument", action.word());
    return false;
  }
  if (action.is("--create")) return runCreate(action);
  if (action.is("--import") || action.is("--read")) return runRead(action, current);
  if (action.is("--export") || action.is("--write")) {
    if (current->save(action.argument(), action.argn, action.argv)) return true;
    CONVERT_ERROR("%s::current->save(\"%s\") failed", action.word(), action.argument());
    return false;
  }
  if (action.is("--cast")) {
    if (current->cast(action.argument())) return true;
    CONVERT_ERROR("%s:: current->cast(\"%s\") failed", action.word(), action.argument());
    return false;
  }
  if (action.is("--crop")) {
    KolvaBox box;
    if (!KolvaScanfBox(action.argument(), &box)) {
      CONVERT_ERROR("%s::KolvaScanfBox(action_argv[1]) the box is wrong", action.word());
      return false;
    }
    current->crop(box);
    return true;
  }
  // "--mirror"
  const int axis = Utils::toInt(action.argument());
  if (axis < 0 || axis > 4) {
    CONVERT_ERROR("%s::wrong axis(%s), use 0 to 4", action.word(), action.argument());
    return false;
  }
  current->mirror(axis);
  return true;
}

// Cuts the command line into actions (each from its first token up to the
// next action word) and runs them in order; stops at the first failure.
bool runActions(int argc, char** argv, Image::Ptr& current) {
  for (int i = 1; i < argc;) {
    int j = i + 1;
    while (j < argc && !isActionWord(argv[j])) ++j;
    if (!runAction(Action{j - i, argv + i}, current)) return false;
    i = j;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The XML copy job
//
// The job file's root element holds a "source" and a "destination" node,
// each with "url" (the data set), "from" and "to" (the HZ range, "to"
// excluded), "step" (distance between window starts, default to - from)
// and "full" (samples of one window, default step), and an "access" child
// (see createAccess). Windows of the first field at the first time step are
// read from the source and written to the destination, each destination
// window cut from inside one source window.

#define SPLIT_INFO(...) KOLVA_LOG("SPLIT", "INFO", __VA_ARGS__)
#define SPLIT_WARNING(...) KOLVA_LOG("SPLIT", "WARNING", __VA_ARGS__)
#define SPLIT_ERROR(...) KOLVA_LOG("SPLIT", "ERROR", __VA_ARGS__)

std::string decimal(uint64_t v) { return std::to_string(v); }

// One side of the job.
struct Side {
  const char* role;  // "source" or "destination"
  Volume::Ptr volume;
  KolvaField* field = nullptr;
  double time = 0.0;
  int64_t from = 0, to = 0, step = 0, full = 0;
  Access::Ptr access;
  MemoryBlock samples, bitmask;

  KolvaQueryBuffers buffers() {
    return KolvaMakeQueryBuffers(samples.size, samples.getData(), bitmask.size, bitmask.getData());
  }
};

// Reads one side of the job from its node: the data set, the range and the
// access, in this order. False when the data set does not open.
bool openSide(const StringTree::Ptr& node, Side* side) {
  const Url url(node->readString("url", ""));
  side->volume = std::make_shared<Volume>();
  const bool opened = side->volume->setFile(readidx(url));
  side->volume->url = url;
  side->from = Utils::toInt64(node->readString("from", ""));
  side->to = Utils::toInt64(node->readString("to", ""));
  side->step = Utils::toInt64(node->readString("step", Utils::toString(side->to - side->from)));
  side->full = Utils::toInt64(node->readString("full", Utils::toString(side->step)));
  if (!opened) return false;
  side->access = createAccess(node->findChild("access"), side->volume, url);
  side->field = side->volume->vf->nfields > 0 ? side->volume->vf->fields : nullptr;
  side->time = side->volume->vf->time_from;
  return true;
}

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

// The checks that keep the job from running forever or writing what it must
// not; each refusal logs one ERROR line.
bool checkJob(Side& src, Side& dst) {
  for (Side* side : {&src, &dst}) {
    if (!side->access) {
      SPLIT_ERROR("the %s has no usable access (its \"access\" node builds none)", side->role);
      return false;
    }
    if (!side->field) {
      SPLIT_ERROR("the %s data set has no field", side->role);
      return false;
    }
    if (side->from < 0 || side->to < 0) {
      SPLIT_ERROR("the %s range [%s,%s) has a negative end", side->role, Utils::toString(side->from).c_str(),
                  Utils::toString(side->to).c_str());
      return false;
    }
    // An empty range runs no window, whatever its step.
    if (side->to > side->from && (side->step <= 0 || side->full <= 0)) {
      SPLIT_ERROR("the %s step(%s) and full(%s) must be positive", side->role, Utils::toString(side->step).c_str(),
                  Utils::toString(side->full).c_str());
      return false;
    }
  }
  // A disk access moves blocks of its data set: a source window must lie
  // inside one block, a destination window must be one whole block.
  const uint64_t limit = uint64_t(std::min(src.to, dst.to));
  if (src.to > src.from && dynamic_cast<DiskAccess*>(src.access.get())) {
    const uint64_t block = uint64_t(1) << src.access->getBitsPerBlock();
    if (!windowsFitBlocks(uint64_t(src.from), limit, uint64_t(src.step), uint64_t(src.full), block)) {
      SPLIT_ERROR("the source windows (from %s, step %s, full %s) do not fit the blocks of %s samples of its disk access",
                  Utils::toString(src.from).c_str(), Utils::toString(src.step).c_str(),
                  Utils::toString(src.full).c_str(), decimal(block).c_str());
      return false;
    }
  }
  if (dst.to > dst.from && dynamic_cast<DiskAccess*>(dst.access.get())) {
    const int64_t block = int64_t(1) << dst.access->getBitsPerBlock();
    if (dst.full != block || dst.from % block != 0 || dst.step % block != 0) {
      SPLIT_ERROR("the destination windows (from %s, step %s, full %s) are not whole blocks of %s samples of its disk "
                  "access",
                  Utils::toString(dst.from).c_str(), Utils::toString(dst.step).c_str(),
                  Utils::toString(dst.full).c_str(), Utils::toString(block).c_str());
      return false;
    }
  }
  return true;
}

bool allocateBuffers(Side& side, bool allValid) {
  const KolvaField* f = side.field;
  const int64_t n = side.full > 0 ? side.full : 0;  // an empty range may leave full 0
  if (!side.samples.resize(KolvaGetNumBytes(f->dtype, f->ndtype, n))) return false;
  if (f->bitfield && !side.bitmask.resize(KolvaGetNumBytes(KOLVA_DTYPE_BIT, 1, n))) return false;
  side.samples.fill(0);
  side.bitmask.fill(allValid ? 0xff : 0);
  return true;
}

// Runs the job of the XML file at path. True when it ran to its end (failed
// reads skip their window silently, failed writes log a WARNING each);
// false after an ERROR line when the job file cannot be read or parsed, a
// data set or an access cannot be opened, the windows are refused, memory
// runs out, or the destination cannot finish its writes. Source and
// destination fields of different types are fatal.
bool convertXmlJob(const std::string& path) {
  FileInputStream in;
  if (!in.open(Path(path).toString())) {
    SPLIT_ERROR("cannot open the job file %s", path.c_str());
    return false;
  }
  StringTree::Ptr job = StringTree::fromXml(in.readAll());
  if (!job) return false;

  Side src, dst;
  src.role = "source";
  dst.role = "destination";
  const StringTree::Ptr srcNode = job->findChild("source"), dstNode = job->findChild("destination");
  if (!srcNode || !dstNode) {
    SPLIT_ERROR("the job file has no \"%s\" node", srcNode ? "destination" : "source");
    return false;
  }
  const bool srcOpened = openSide(srcNode, &src);
  const bool dstOpened = openSide(dstNode, &dst);
  if (!srcOpened || !dstOpened) {
    SPLIT_ERROR("cannot open the %s data set", srcOpened ? "destination" : "source");
    return false;
  }
  if (!checkJob(src, dst)) return false;
  KOLVA_ASSERT(src.field->dtype == dst.field->dtype && src.field->ndtype == dst.field->ndtype);
  const KolvaDType dtype = src.field->dtype;
  const int32_t ndtype = src.field->ndtype;

  // A source without validity bits has every sample valid.
  if (!allocateBuffers(src, false) || !allocateBuffers(dst, src.bitmask.size == 0)) {
    SPLIT_ERROR("Cannot allocate memory");
    return false;
  }

  const int64_t start = Application::clock();
  int64_t lastProgress = start;
  int64_t samplesRead = 0, samplesWritten = 0;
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
    if (answer == KOLVA_ACCESS_DONE) {
      samplesRead += src.full;
      const uint64_t dEnd = std::min(uint64_t(dst.to), S + sFull);
      while (D < std::min(uint64_t(dst.to), S)) D += dStep;
      while (D >= S && D + dFull <= dEnd) {
        if (src.samples.size && dst.samples.size)
          KolvaCopyBits(dtype, ndtype, int64_t(dFull), dst.samples.data, 0, src.samples.data, int64_t(D - S));
        if (src.bitmask.size && dst.bitmask.size)
          KolvaCopyBits(KOLVA_DTYPE_BIT, 1, int64_t(dFull), dst.bitmask.data, 0, src.bitmask.data, int64_t(D - S));
        if (dst.access->writeBlock(KOLVA_ACCESS_WRITE, dst.field, dst.time, D, D + dFull, format, dst.buffers()) == 1)
          samplesWritten += dst.full;
        else
          SPLIT_WARNING("Failed to write Range[%s,%s)", decimal(D).c_str(), decimal(D + dFull).c_str());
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
                 int(eta),
                 decimal(S).c_str(), Utils::toString(src.to).c_str(), decimal(D).c_str(),
                 Utils::toString(dst.to).c_str());
      lastProgress = now;
    }
  }

  SPLIT_INFO("Finished conversion");
  SPLIT_INFO("samples read  without headers %s", Utils::formatByteSize(samplesRead).c_str());
  SPLIT_INFO("samples write without headers %s", Utils::formatByteSize(samplesWritten).c_str());
  src.access->endIO();
  // Blocks written since the last table write-back are lost when it fails.
  if (!dst.access->endIO()) {
    SPLIT_ERROR("the destination could not finish its writes: blocks written may be lost");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Application app;
  auto current = std::make_shared<Image>();
  bool ok;
  if (argc > 1 && Utils::endsWith(argv[1], ".xml", false))
    ok = convertXmlJob(argv[1]);
  else
    ok = runActions(argc, argv, current);
  return ok ? 0 : -1;
}
