/*
 * Turns path text into one normal form and answers questions about it. The public constructors
 * lead to normalize, which cleans the slashes, then expands leading shorthand, then aliases,
 * asking the helpers for the folders. Those helpers read the environment, the loaded modules and
 * the working folder afresh on each call. getParent and getSpecialPath set the text directly, so
 * their results get slash handling but no substitution.
 */
#include "kernel/core/kolva_path.h"

#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_utils.h"

namespace KolvaCpp {

namespace {

// Steps 1 to 3 of the normal form: slashes and trailing slashes. The special
// folders get only these, so a folder text taken from the environment (which
// may itself start with "~" or hold "$(") can never substitute into itself.
std::string normalizeSlashes(const std::string& input) {
  std::string text = input;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string userDirectory() {
  std::string documents = environment("XDG_DOCUMENTS_DIR");
  if (documents.empty()) {
    std::string home = environment("HOME");
    if (home.empty()) return std::string();
    documents = home + "/Documents";
  }
  documents = normalizeSlashes(documents);
  // A documents folder of "/" is emptied so that the result is "/kolva" and not "//kolva".
  if (documents == "/") documents.clear();
  return documents + "/kolva";
}

std::string readLink(const char* link) {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = readlink(link, buffer.data(), buffer.size());
    if (n < 0) return std::string();
    // readlink cuts a long target without an error and adds no terminator. A result that fills the
    // buffer may therefore be cut, so 4096 bytes returned means another try with 8192.
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

// Carries the wanted name into the dl_iterate_phdr callback and the matching file back out.
struct ModuleSearch {
  std::string name;
  std::string found;
};

// Matches the full name or the part after the last slash, so "libx.so" finds "/opt/libx.so".
// Returning 1 ends the iteration at the first match; entries without a name, as glibc gives the
// main program, are skipped.
int matchModule(struct dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ModuleSearch*>(data);
  if (!info->dlpi_name || !*info->dlpi_name) return 0;
  std::string file = info->dlpi_name;
  size_t slash = file.rfind('/');
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  if (file == search->name || base == search->name) {
    search->found = file;
    return 1;
  }
  return 0;
}

std::string applicationFile() {
  Application* app = Application::instance;
  std::string module = app ? app->getModuleName() : std::string();
  if (!module.empty()) {
    ModuleSearch search{module, std::string()};
    dl_iterate_phdr(matchModule, &search);
    if (!search.found.empty()) return normalizeSlashes(search.found);
  }
  return normalizeSlashes(readLink("/proc/self/exe"));
}

std::string workingDirectory() {
  std::vector<char> buffer(4096);
  while (!getcwd(buffer.data(), buffer.size())) {
    // Every getcwd failure leads to a larger buffer, not just a short one, so this limit ends the
    // loop when the folder cannot be read at all. The last try uses 2 MiB.
    if (buffer.size() > (1u << 20)) return std::string();
    buffer.resize(buffer.size() * 2);
  }
  return normalizeSlashes(buffer.data());
}

}  // namespace

Path::Path(const std::string& input) : text(normalize(input)) {}

std::string Path::normalize(const std::string& input) {
  if (input.empty()) return input;
  std::string text = normalizeSlashes(input);
  if (Utils::startsWith(text, "./") || Utils::startsWith(text, "../")) {
    text = workingDirectory() + "/" + text;
  }
  // Only the "~" is cut, so the slash in "~/a" stays as the separator.
  if (Utils::startsWith(text, "~")) text = userDirectory() + text.substr(1);
  // This test spares ordinary paths the folder lookups; once inside, all three are made, whichever
  // alias is present.
  if (Utils::contains(text, "$(")) {
    text = Utils::replaceAll(text, "$(KolvaUserDirectory)", userDirectory());
    text = Utils::replaceAll(text, "$(CurrentApplicationFile)", applicationFile());
    text = Utils::replaceAll(text, "$(CurrentWorkingDirectory)", workingDirectory());
  }
  return text;
}

// The constructor normalises the joined text, so aliases in name are expanded, but a "../" in it
// is no longer leading and stays as written.
Path Path::getChild(const std::string& name) const { return Path(text + "/" + name); }

// The parent of "/" is "/" and that of "a" is "a", so a loop walking upwards must stop when the
// path no longer changes.
Path Path::getParent() const {
  size_t slash = text.rfind('/');
  if (slash == std::string::npos) return *this;
  // A part of a normalised text needs no substitution again, only the
  // trailing slashes of 'a//b' dropped.
  Path parent;
  parent.text = slash == 0 ? std::string("/") : normalizeSlashes(text.substr(0, slash));
  return parent;
}

std::string Path::getFileName() const {
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Searching the file name alone keeps dots in folders out: "/a.b/c" has no extension, and
// "x.tar.gz" gives ".gz".
std::string Path::getExtension() const {
  std::string name = getFileName();
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool Path::exists() const {
  if (text.empty()) return false;
  FILE* f = std::fopen(text.c_str(), "rb");
  if (!f) return false;
  struct stat st;
  // On Linux fopen can open a folder for reading, so the type is checked too, on the handle
  // already open.
  bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  std::fclose(f);
  return regular;
}

Path Path::getSpecialPath(int which) {
  Path path;
  switch (which) {
    case KolvaUserDirectory: path.text = userDirectory(); break;
    case CurrentApplicationFile: path.text = applicationFile(); break;
    case CurrentWorkingDirectory: path.text = workingDirectory(); break;
    default: break;
  }
  return path;
}

bool Path::operator==(const Path& other) const { return Utils::equalsIgnoreCase(text, other.text); }

}  // namespace KolvaCpp
