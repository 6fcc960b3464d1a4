// kolvaconvert: creates IDX data sets and moves samples into and out of
// them.
//
//   kolvaconvert JOB.xml
//       copies a range of blocks from one access to another (see
//       kolva_xml_job.h);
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

#include "executable/kolva_xml_job.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_utils.h"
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
  if (!image->open(file, action.argn, action.argv)) {
    // The loader names most reasons itself, but refuses a raw file without
    // --dtype, --ndtype or readable --dims in silence: the program still
    // says which action failed.
    CONVERT_ERROR("%s::Image::open(\"%s\") failed", action.word(), file);
    return false;
  }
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
