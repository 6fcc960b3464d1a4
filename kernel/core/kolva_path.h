// A file path kept in one normal form: forward slashes, no trailing slash,
// a leading "./", "../" or "~" made absolute, and the aliases
// "$(KolvaUserDirectory)", "$(CurrentApplicationFile)" and
// "$(CurrentWorkingDirectory)" replaced by the special folders.
//
// Paths are plain values; comparison ignores ASCII case. Normalising reads
// the process's working folder, environment and executable file, so it is
// safe from any thread but sees the working folder of the moment.
#ifndef KOLVA_KERNEL_CORE_PATH_H
#define KOLVA_KERNEL_CORE_PATH_H

#include <string>

namespace KolvaCpp {

class Path {
 public:
  // The special folders, numbered as getSpecialPath takes them.
  enum SpecialFolder {
    // The user's documents folder ($XDG_DOCUMENTS_DIR, else $HOME/Documents)
    // followed by "/kolva"; empty when neither variable is set. Not created.
    KolvaUserDirectory = 0,
    // The full file name of the module named by Application::getModuleName,
    // or of the running executable when that name is empty, names no loaded
    // module, or no Application exists.
    CurrentApplicationFile = 1,
    // The process's current folder.
    CurrentWorkingDirectory = 2
  };

  // The empty path.
  Path() = default;
  // The path whose text is normalize(text).
  Path(const std::string& text);
  Path(const char* text) : Path(std::string(text ? text : "")) {}

  // The normal form of text, in this order: '\' becomes '/'; trailing '/'
  // are dropped (a lone "/" stays); a leading "./" or "../" is prefixed with
  // the working folder and "/"; a leading "~" becomes the KolvaUserDirectory
  // folder; then each "$(KolvaUserDirectory)", "$(CurrentApplicationFile)"
  // and "$(CurrentWorkingDirectory)" (matched with case) is replaced by its
  // folder. Other "$(" texts stay. The empty text stays empty.
  static std::string normalize(const std::string& text);

  // The normalised text.
  const std::string& toString() const { return text; }
  bool empty() const { return text.empty(); }

  // The path of text + "/" + name, normalised.
  Path getChild(const std::string& name) const;
  // The text before the last '/'; "/" when the only '/' is the first
  // character; the path itself when it has no '/'.
  Path getParent() const;
  // The text after the last '/', or the whole text.
  std::string getFileName() const;
  // From the last '.' of the file name to its end (".idx"); empty when the
  // file name has no '.'.
  std::string getExtension() const;

  // True when the path names a regular file that opens for reading; a
  // folder, a device or a missing file gives false.
  bool exists() const;

  // The special folder of that number (see SpecialFolder), normalised; the
  // empty path for any other number.
  static Path getSpecialPath(int which);

  // Equal when the texts are equal ignoring ASCII case.
  bool operator==(const Path& other) const;
  bool operator!=(const Path& other) const { return !(*this == other); }

 private:
  std::string text;
};

}  // namespace KolvaCpp

#endif  // KOLVA_KERNEL_CORE_PATH_H
