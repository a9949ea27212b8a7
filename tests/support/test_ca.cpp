/*
 * Creates a short-lived certificate authority by running openssl, issues server certificates from
 * it and can make the current process trust a chosen bundle. All files of an authority live in one
 * temporary folder, so issued paths are valid only while the object lives. Trust is set
 * separately, by mounting a folder over the system's certificate folder in a private mount
 * namespace.
 */
#include "test_ca.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "netns.h"

namespace torvak::test {
namespace {

std::vector<std::string> join(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// -nodes leaves the key unencrypted, so openssl never stops to ask for a passphrase.
std::vector<std::string> newKey(const std::string& keyFile) {
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", keyFile};
}

std::filesystem::path makeTempDir(const char* pattern) {
  std::string tmpl = (std::filesystem::temp_directory_path() / pattern).string();
  // mkdtemp replaces the X characters inside tmpl itself, so tmpl then holds the real name. An
  // empty path reports failure.
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

}  // namespace

TestCA::TestCA() : dir_(makeTempDir("tvk-ca-XXXXXX")) {
  if (dir_.empty()) return;
  ok_ = run(join(
            join({"openssl", "req", "-x509"}, newKey(path("ca.key"))),
            {"-out", path("ca.pem"), "-days", "2", "-subj", "/CN=TORVAK test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"})) == 0;
}

TestCA::~TestCA() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

TestCA::Leaf TestCA::issue(const std::string& name, const std::vector<std::string>& altNames) {
  if (!ok_) return {};
  std::string sans;
  for (const auto& alt : altNames) sans += (sans.empty() ? "" : ",") + alt;
  std::ofstream(path(name + ".ext")) << "subjectAltName=" << sans << "\n";
  // The signing step needs the request file from the first command, so it runs only if that
  // succeeded. The names come from the extension file, as the request carries none.
  const bool made = must(join(join({"openssl", "req"}, newKey(path(name + ".key"))),
                              {"-out", path(name + ".csr"), "-subj", "/CN=" + name})) &&
                    must({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"),
                          "-CAkey", path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
                          path(name + ".ext"), "-out", path(name + ".pem")});
  if (!made) return {};
  return {path(name + ".pem"), path(name + ".key")};
}

bool trustOnly(const std::string& bundle, std::string* whyNot) {
  auto fail = [&](const std::string& why) {
    if (whyNot) *whyNot = why;
    return false;
  };
  if (::geteuid() != 0) return fail("needs root (a private mount namespace)");
  // Beside the bundle, so it goes away with the bundle's own folder.
  const auto folder = std::filesystem::path(bundle).parent_path() / "trusted";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // This also catches a folder that could not be created, because the copy then fails and sets ec.
  std::filesystem::copy_file(bundle, folder / "ca-certificates.crt",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail("copying the bundle: " + ec.message());
  // Only the calling thread moves to the new namespace, along with threads and processes it starts
  // later.
  if (::unshare(CLONE_NEWNS) != 0) return fail(std::string("unshare: ") + std::strerror(errno));
  // Private first, so the bind mount below never reaches the machine's own mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail(std::string("making / private: ") + std::strerror(errno));
  }
  // A second call in the same process (tests run one after another) replaces the earlier folder,
  // which may be gone by now.
  static bool mountedBefore = false;
  // The new namespace starts as a copy of the current one, earlier bind mount included. MNT_DETACH
  // removes that even if files in it are still open.
  if (mountedBefore) ::umount2("/etc/ssl/certs", MNT_DETACH);
  std::filesystem::create_directories("/etc/ssl/certs", ec);
  if (::mount(folder.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
    return fail(std::string("bind mount: ") + std::strerror(errno));
  }
  // Set only after a successful mount, so a failed first call leaves nothing for the next one to
  // unmount.
  mountedBefore = true;
  return true;
}

}  // namespace torvak::test
