// A text file written whole or not at all: the text goes into a new file
// beside the target, which replaces the target (rename) only once every
// write, the flush and the close have succeeded. A failure at any step
// removes the new file and leaves the target as it was.
//
// Messages (category "PALTO", level "ERROR", with the target's name):
// "Cannot open file %s" when the new file cannot be made, "Cannot write
// file %s" when a write, the flush, the close or the rename fails.
//
// Threading: one writer per thread; nothing is shared.
#ifndef KOLVA_EXECUTABLE_PALTO_TEXTFILE_H
#define KOLVA_EXECUTABLE_PALTO_TEXTFILE_H

#include <cstdio>
#include <string>

namespace KolvaCpp {

class PaltoTextFile {
 public:
  // Makes the new file beside target (a symbolic link is followed, so the
  // file it names is the one replaced and the link stays). An existing
  // target's permission bits are given to the new file. isOpen tells
  // whether that worked; the message is logged when it did not.
  explicit PaltoTextFile(const std::string& target);
  // Removes the new file when commit did not run.
  ~PaltoTextFile();
  PaltoTextFile(const PaltoTextFile&) = delete;
  PaltoTextFile& operator=(const PaltoTextFile&) = delete;

  bool isOpen() const { return file != nullptr; }

  // Appends text; false once any write has failed (later writes are not
  // tried). Nothing is logged here: commit reports.
  bool write(const std::string& text);

  // Flushes, syncs and closes the new file, then renames it over the
  // target. True when all of it worked; otherwise the message is logged,
  // the new file removed and the target untouched. Only the first call
  // does anything; later calls answer false.
  bool commit();

 private:
  void abandon();

  std::string target;     // the name as given (for the messages)
  std::string finalPath;  // the file replaced: target, or what its link names
  std::string tempPath;   // the new file
  FILE* file = nullptr;
  bool failed = false;
};

}  // namespace KolvaCpp

#endif  // KOLVA_EXECUTABLE_PALTO_TEXTFILE_H
