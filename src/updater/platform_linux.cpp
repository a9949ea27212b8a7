// The updater's seam on Linux: OpenSSL's digest, POSIX files and posix_spawn.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "updater/platform.h"
#include "updater/updater.h"

extern char** environ;

namespace torvak::updater {
namespace platform {
namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error::make(op + " " + path + ": " + std::generic_category().message(err));
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a finished rename survive a crash of the machine, not only of the program.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Error syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  return rc == 0 ? Error{} : sysError("sync", path, err);
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // Without a digest context nothing can be verified; that is not a state to go on from.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t n) {
  if (n > 0) EVP_DigestUpdate(impl_->ctx, data, n);
}

std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) appendHex(out, md[i]);
  return out;
}

OutFile::~OutFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Error OutFile::create(const std::string& path) {
  path_ = path;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", path, errno);
  handle_ = fd;
  return {};
}

Error OutFile::write(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(static_cast<int>(handle_), data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path_, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Error OutFile::close() {
  if (handle_ < 0) return {};
  int rc = ::close(static_cast<int>(handle_));
  handle_ = -1;
  return rc == 0 ? Error{} : sysError("close", path_, errno);
}

bool OutFile::isOpen() const {
  return handle_ >= 0;
}

std::string configDir() {
  // Relative values are to be ignored, as the XDG rules say.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return std::string(home) + "/.config";
  return {};
}

// Linux lets one name be replaced atomically, so the old file is kept by a second link and the new
// one renamed over the program: the program path is never missing, whenever the process dies.
Error swapIn(const std::string& program, const std::string& newFile) {
  const std::string old = program + ".old";
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return sysError("stat", program, errno);
  // The new release must stay runnable like the one it replaces.
  if (::chmod(newFile.c_str(), st.st_mode & 07777) != 0) return sysError("chmod", newFile, errno);
  if (Error e = syncFile(newFile)) return e;

  bool linked = ::link(program.c_str(), old.c_str()) == 0;
  if (!linked) {
    const int err = errno;
    // Without hard links (some removable-media file systems) fall back to moving it aside.
    if (err != EPERM && err != EXDEV && err != ENOTSUP && err != EMLINK)
      return sysError("link", program, err);
    if (::rename(program.c_str(), old.c_str()) != 0) return sysError("rename", program, errno);
  }
  step("replace-aside");
  if (::rename(newFile.c_str(), program.c_str()) != 0) {
    const int err = errno;
    if (linked)
      ::unlink(old.c_str());
    else
      ::rename(old.c_str(), program.c_str());
    return sysError("rename", newFile, err);
  }
  step("replace-swapped");
  syncDir(dirOf(program));
  return {};
}

Error writeFileAtomic(const std::string& path, const std::string& data) {
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return sysError("create", tmpl, errno);
  const std::string tmp(name.data());
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError(op, tmp, err);
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(w);
  }
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("rename", tmp, err);
  }
  syncDir(dirOf(path));
  return {};
}

}  // namespace platform

Error startProgram(const std::string& path) {
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  // The calling thread may block or ignore signals (a front end routes them to one thread); the new
  // program starts like one started by hand, with none blocked and the usual dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // glibc reports a failed exec here, so a missing or broken file is an error, not a silent child.
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::make("start " + path + ": " + std::generic_category().message(rc));
  return {};
}

const Entry& platformEntry(const Manifest& m) {
  return m.Linux;
}

}  // namespace torvak::updater
