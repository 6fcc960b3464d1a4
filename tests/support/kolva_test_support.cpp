/*
 * Gives tests an isolated place to work: temporary folders, file helpers, child processes with
 * captured output, and an Application that runs from its own folder. TestApplication builds on the
 * rest, writing its configuration with writeFile() into a TempDir and constructing the Application
 * while that folder is the working folder. File helpers report failure through their return value,
 * whereas the TempDir and TestApplication constructors throw.
 */
#include "tests/support/kolva_test_support.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace KolvaTest {

namespace {

void removeTree(const std::string& path) {
  struct stat st;
  // lstat() does not follow symbolic links, so a link inside the tree is unlinked and its target
  // stays untouched.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(d);
      // The names were collected and the folder closed first, so the recursion holds no open
      // folder per level and deletes nothing from a listing still being read.
      for (const auto& name : names) removeTree(path + "/" + name);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kolva-test-XXXXXX";
  // mkdtemp() writes the final name over the X characters, so it needs a writable, terminated
  // copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = buffer.data();
}

TempDir::~TempDir() { removeTree(path_); }

std::string TempDir::makeDir(const std::string& name) const {
  std::string full = path_;
  size_t from = 0;
  while (from <= name.size()) {
    size_t slash = name.find('/', from);
    if (slash == std::string::npos) slash = name.size();
    full += "/" + name.substr(from, slash - from);
    // The result is ignored because a parent may exist already. For "a/b" this makes "a" first,
    // then "a/b".
    mkdir(full.c_str(), 0755);
    from = slash + 1;
  }
  return full;
}

std::string readFile(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return text;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

bool writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose() comes first in the condition, so the file is closed even after a short write, and an
  // error while flushing still gives false.
  return std::fclose(f) == 0 && ok;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workDir, const std::vector<std::pair<std::string, const char*>>& env,
                         int timeoutMs) {
  ProcessResult result;
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0) return result;
  if (pipe(errPipe) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  std::vector<std::string> argvText;
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only after argvText is complete; a later push_back could move the strings
  // and leave them dangling.
  for (auto& a : argvText) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    // The child leaves through _exit(), which skips exit handlers and does not flush buffers
    // inherited from the test. Status 126 means the folder could not be entered, 127 that the
    // program could not be started.
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    for (const auto& e : env) {
      if (e.second) setenv(e.first.c_str(), e.second, 1); else unsetenv(e.first.c_str());
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent has to drop its write ends, or read() would never report the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Both pipes are polled together, so a child that fills one of them does not block while the
  // parent waits on the other.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int openPipes = 2;
  while (openPipes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll() ignores entries with a negative descriptor, so the other pipe can go on alone.
        fds[i].fd = -1;
        --openPipes;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, including the SIGKILL at the time-out, has no exit status and gives
  // -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool copyFile(const std::string& from, const std::string& to, int mode) {
  FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) return false;
  FILE* out = std::fopen(to.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    return false;
  }
  char buffer[65536];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) ok = ok && std::fwrite(buffer, 1, n, out) == n;
  std::fclose(in);
  ok = std::fclose(out) == 0 && ok;
  // chmod() sets the mode explicitly, since fopen() creates a file with default permissions
  // reduced by the umask.
  return ok && chmod(to.c_str(), static_cast<mode_t>(mode)) == 0;
}

std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  // A path that cannot be resolved, such as one that does not exist, comes back unchanged.
  if (!resolved) return path;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

TestApplication::TestApplication(const std::string& extraConfig) {
  writeFile(dir_.file("kolva.config"), "<kolva>\n  <logfile url=\"file://" + logPath() + "\"/>\n" + extraConfig +
                                           "</kolva>\n");
  char previous[4096];
  if (!getcwd(previous, sizeof previous)) throw std::runtime_error("getcwd failed");
  // The working folder belongs to the whole process, so it is switched just for the construction
  // and then restored; other threads should not rely on relative paths meanwhile.
  if (chdir(dir_.path().c_str()) != 0) throw std::runtime_error("chdir failed");
  app_.reset(new KolvaCpp::Application());
  if (chdir(previous) != 0) throw std::runtime_error("chdir back failed");
}

// The Application goes first, while its folder and log file still exist; dir_ is removed
// afterwards as a member.
TestApplication::~TestApplication() { app_.reset(); }

}  // namespace KolvaTest
