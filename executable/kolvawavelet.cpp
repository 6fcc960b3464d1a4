// kolvawavelet: applies, in place, the filter named in a field's options
// ("filter(identity)", "filter(min)", "filter(max)",
// "filter(discretedehaar)", "filter(continousdehaar)") to one field and one
// time step of a local IDX data set, from its finest level down to level 1,
// window by window.
//
//   kolvawavelet FILE.idx [--window-size N] [--time T] [--field NAME]
//
// "--window-size" (default 4096) is the window's extent on every axis the
// data set uses, a power of two. The block files are rewritten without lock
// files: nothing else may write the data set meanwhile.
//
// Exit status 0 after the pass, 255 (-1) after a logged refusal (usage, a
// file that does not open, a bad window size, an unknown field, a field
// without a filter).
#include <memory>
#include <string>

#include "db/query/kolva_query_filter.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_utils.h"
#include "kolvaio/kolva.h"
#include "kolvaio/kolva_io.h"

using namespace KolvaCpp;

namespace {

const char kCategory[] = "WAVELET";

// Closes the data set when the tool is done with it.
struct FileCloser {
  void operator()(KolvaFile* file) const { KolvaClose(file); }
};
using FilePtr = std::unique_ptr<KolvaFile, FileCloser>;

struct AccessFreer {
  void operator()(KolvaAccess* access) const { KolvaFreeAccess(access); }
};
using AccessPtr = std::unique_ptr<KolvaAccess, AccessFreer>;

bool runWavelet(int argc, const char* const* argv) {
  if (argc < 2) {
    KOLVA_LOG(kCategory, "ERROR", "Usage: kolvawavelet idx_file.idx");
    return false;
  }
  const char* path = argv[1];
  FilePtr vf(KolvaOpen(path));
  if (!vf) {
    KOLVA_LOG(kCategory, "ERROR", "cannot open file %s", path);
    return false;
  }

  // Every window extent must be a power of two: 1, or a positive even
  // number the filter pass can cut into whole pairs.
  const int windowSize = Utils::toInt(Utils::getShellOption("--window-size", argc, argv, "4096"));
  if (windowSize <= 0 || (windowSize & (windowSize - 1)) != 0) {
    KOLVA_LOG(kCategory, "ERROR", "window size must be power of two");
    return false;
  }
  KolvaPoint window = KolvaPointFill(1);
  for (int axis = 0; axis < KolvaGetPointDim(vf.get()); ++axis) window[axis] = windowSize;

  const int time = Utils::toInt(Utils::getShellOption("--time", argc, argv, Utils::toString(vf->time_from)));
  const std::string fieldName =
      Utils::getShellOption("--field", argc, argv, vf->nfields > 0 ? vf->fields[0].name : "");
  KolvaField* field = KolvaFindField(vf.get(), fieldName.c_str());
  if (!field) {
    KOLVA_LOG(kCategory, "ERROR", "invalid field, use --field");
    return false;
  }

  AccessPtr access(KolvaCreateAccess(vf.get(), 0));
  if (!access) {
    KOLVA_LOG(kCategory, "ERROR", "cannot create the disk access of %s", path);
    return false;
  }
  QueryFilter::Ptr filter = createQueryFilter(vf.get(), field);
  if (!filter) {
    KOLVA_LOG(kCategory, "ERROR", "field(%s) has no filter the tool can apply, use the field option filter(NAME)",
              field->name);
    return false;
  }

  KOLVA_LOG(kCategory, "INFO", "starting conversion...");
  filter->applyToDataset(vf.get(), field, static_cast<float>(time), access.get(), 1, vf->maxh, window);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Application app;
  const bool ok = runWavelet(argc, argv);
  return ok ? 0 : -1;
}
