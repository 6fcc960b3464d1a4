// Paths: normal form, aliases, parent/child/name/extension, existence and
// the special folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "kernel/core/kolva_path.h"
#include "tests/support/kolva_test_support.h"

using KolvaCpp::Path;

namespace {

// Checks the text rules of paths by comparing results with expected strings, and existence by
// probing files in a temporary folder. The results depend on process-wide state: two environment
// variables and the working directory. Tests that expect fixed folder texts therefore hold an
// EnvOverride in scope while they call Path, and the others build their expected text from cwd().
// cwd() returns an empty string when getcwd fails.
std::string cwd() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// Sets (or unsets, for null) an environment variable for one scope.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    hadOld_ = old != nullptr;
    // Copied at once, because setenv or unsetenv may invalidate the text getenv points to.
    if (old) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~EnvOverride() {
    // A variable that was absent is removed again instead of being left empty, so later tests see
    // the same environment.
    if (hadOld_) setenv(name_, old_.c_str(), 1); else unsetenv(name_);
  }

 private:
  // The pointer alone is kept, so the name must outlive the object, as the string literals here
  // do.
  const char* name_;
  bool hadOld_;
  std::string old_;
};

TEST(PathTest, NormalForm) {
  EnvOverride docs("XDG_DOCUMENTS_DIR", "/home/u/Docs");
  std::string here = cwd();
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"C:\\data\\x.idx", "C:/data/x.idx"},
               {"C:\\", "C:"},
               {"C:/data//", "C:/data"},
               {"//", "/"},
               {"/", "/"},
               {"./", "."},
               {".", "."},
               {"./a", here + "/./a"},
               {"../x", here + "/../x"},
               {"~/data", "/home/u/Docs/kolva/data"},
               {"$(CurrentWorkingDirectory)/x", here + "/x"},
               {"$(KolvaUserDirectory)/a/$(KolvaUserDirectory)", "/home/u/Docs/kolva/a//home/u/Docs/kolva"},
               {"$(kolvauserdirectory)/x", "$(kolvauserdirectory)/x"},  // aliases match with their case
               {"$(Other)/x", "$(Other)/x"},
               {"a/b/", "a/b"}};
  // Trailing slashes go, but a lone root slash stays and doubled slashes inside are kept, as in
  // "a//home". "./a" gains the working directory without its dot being resolved.
  for (const Case& c : cases) EXPECT_EQ(Path::normalize(c.in), c.out) << c.in;
  EXPECT_EQ(Path("x\\y\\").toString(), "x/y");
}

TEST(PathTest, ApplicationFileAliasIsTheExecutable) {
  std::string exe = Path::getSpecialPath(Path::CurrentApplicationFile).toString();
  EXPECT_EQ(Path(exe).getFileName(), "kernel_tests");
  EXPECT_EQ(Path::normalize("$(CurrentApplicationFile)"), exe);
}

TEST(PathTest, ParentChildNameExtension) {
  EXPECT_EQ(Path("/a").getParent().toString(), "/");
  // A path without a slash is its own parent, so a loop climbing upwards must stop when nothing
  // changes.
  EXPECT_EQ(Path("a").getParent().toString(), "a");
  EXPECT_EQ(Path("C:/a/b").getParent().toString(), "C:/a");
  EXPECT_EQ(Path("/a//b").getParent().toString(), "/a");
  EXPECT_EQ(Path("C:/a").getChild("b.idx").toString(), "C:/a/b.idx");
  EXPECT_EQ(Path("C:/a").getChild("sub\\").toString(), "C:/a/sub");
  EXPECT_EQ(Path("C:/a/b.idx").getFileName(), "b.idx");
  EXPECT_EQ(Path("name").getFileName(), "name");
  // A dot in a folder name does not count as the start of an extension.
  EXPECT_EQ(Path("C:/d.x/file").getExtension(), "");
  EXPECT_EQ(Path("a.tar.gz").getExtension(), ".gz");
  EXPECT_EQ(Path("/x/file.idx").getExtension(), ".idx");
}

TEST(PathTest, ComparisonIgnoresCase) {
  EXPECT_TRUE(Path("C:/Data/X.IDX") == Path("c:\\data\\x.idx"));
  EXPECT_TRUE(Path("/a") != Path("/b"));
}

TEST(PathTest, ExistsOnlyForReadableRegularFiles) {
  KolvaTest::TempDir dir;
  KolvaTest::writeFile(dir.file("f.txt"), "x");
  dir.makeDir("folder");
  EXPECT_TRUE(Path(dir.file("f.txt")).exists());
  EXPECT_FALSE(Path(dir.file("folder")).exists());
  EXPECT_FALSE(Path(dir.file("missing")).exists());
  EXPECT_FALSE(Path("").exists());
  // The null device can be read but is not a regular file.
  EXPECT_FALSE(Path("/dev/null").exists());
}

TEST(PathTest, UserDirectoryFromTheEnvironment) {
  {
    EnvOverride docs("XDG_DOCUMENTS_DIR", "/x/docs/");
    EXPECT_EQ(Path::getSpecialPath(Path::KolvaUserDirectory).toString(), "/x/docs/kolva");
  }
  {
    EnvOverride docs("XDG_DOCUMENTS_DIR", nullptr);
    EnvOverride home("HOME", "/home/me");
    EXPECT_EQ(Path::getSpecialPath(Path::KolvaUserDirectory).toString(), "/home/me/Documents/kolva");
  }
  {
    EnvOverride docs("XDG_DOCUMENTS_DIR", "");
    EnvOverride home("HOME", nullptr);
    // An empty documents variable counts as unset, otherwise this would be "/kolva".
    EXPECT_EQ(Path::getSpecialPath(Path::KolvaUserDirectory).toString(), "");
    EXPECT_EQ(Path::normalize("~/a"), "/a");
  }
  {
    // A folder text that itself holds an alias is taken literally.
    EnvOverride docs("XDG_DOCUMENTS_DIR", "~/$(KolvaUserDirectory)");
    // The tilde is replaced first, giving "~/$(KolvaUserDirectory)/kolva/a". Then the alias in
    // that text is replaced once by "~/$(KolvaUserDirectory)/kolva", and the result is not
    // searched again.
    EXPECT_EQ(Path::normalize("~/a"), "~/~/$(KolvaUserDirectory)/kolva/kolva/a");
  }
  EXPECT_EQ(Path::getSpecialPath(7).toString(), "");
  EXPECT_EQ(Path::getSpecialPath(Path::CurrentWorkingDirectory).toString(), cwd());
}

}  // namespace
