// The updater's seam on Windows: BCrypt's digest, Win32 files and CreateProcessW.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cstdlib>
#include <vector>

#include "core/text.h"
#include "core/wide.h"
#include "updater/platform.h"
#include "updater/updater.h"

namespace torvak::updater {
namespace platform {
namespace {

// The system's own message for the error code, without the trailing line break.
Error sysError(const std::string& op, const std::string& path, DWORD code) {
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast below and the LocalFree.
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // A code without a system message still gives a readable error, such as "error 1234".
  std::wstring text = n && buf ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  return Error::make(op + " " + path + ": " + narrow(text));
}

// OutFile keeps its handle as an intptr_t so that platform.h needs no windows.h. Its closed value
// -1 is the same as INVALID_HANDLE_VALUE.
HANDLE asHandle(intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    // The hash goes before the provider it was created from.
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // Without a digest nothing can be verified; that is not a state to go on from.
  if (BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
      BCryptCreateHash(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0) != 0)
    std::abort();
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t n) {
  auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    // BCryptHashData takes a 32-bit length, so larger input is fed in pieces: 2.5 GiB goes in as
    // 1, 1 and 0.5 GiB.
    ULONG chunk = static_cast<ULONG>(n > 0x40000000 ? 0x40000000 : n);
    BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), chunk, 0);
    p += chunk;
    n -= chunk;
  }
}

std::string Sha256::hexDigest() {
  // SHA-256 gives 32 bytes, hence 64 hex digits, the length Download demands of an entry's
  // checksum.
  unsigned char md[32];
  // Finishing ends the hash object, which is why the digest can be taken only once.
  BCryptFinishHash(impl_->hash, md, sizeof md, 0);
  std::string out;
  for (unsigned char b : md) appendHex(out, b);
  return out;
}

OutFile::~OutFile() {
  // Reached with an open handle only when close was not called, for example after an early return;
  // nothing is flushed or reported then.
  if (handle_ != -1) CloseHandle(asHandle(handle_));
}

Error OutFile::create(const std::string& path) {
  path_ = path;
  // Share mode 0 keeps others from opening the file until it is closed, and CREATE_ALWAYS empties
  // an existing one.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysError("open", path, GetLastError());
  handle_ = reinterpret_cast<intptr_t>(h);
  return {};
}

Error OutFile::write(const char* data, size_t n) {
  while (n > 0) {
    DWORD chunk = static_cast<DWORD>(n > 0x40000000 ? 0x40000000 : n);
    DWORD done = 0;
    if (!WriteFile(asHandle(handle_), data, chunk, &done, nullptr))
      return sysError("write", path_, GetLastError());
    // Advances by what was really written, which may be less than the chunk asked for.
    data += done;
    n -= done;
  }
  return {};
}

Error OutFile::close() {
  if (handle_ == -1) return {};
  HANDLE h = asHandle(handle_);
  // Cleared before the calls below, so neither a second close nor the destructor can close the
  // handle again, even when one of them fails.
  handle_ = -1;
  // Forces the data to disk before the caller renames the file. The handle is closed even if this
  // fails, and the error code is saved first because CloseHandle may overwrite it.
  bool flushed = FlushFileBuffers(h);
  DWORD err = flushed ? 0 : GetLastError();
  if (!CloseHandle(h)) return sysError("close", path_, GetLastError());
  return flushed ? Error{} : sysError("close", path_, err);
}

bool OutFile::isOpen() const {
  return handle_ != -1;
}

std::string configDir() {
  const wchar_t* appData = _wgetenv(L"AppData");
  if (!appData || !*appData) return {};
  return narrow(appData);
}

// A running program's file cannot be replaced on Windows, only renamed: it is moved aside first and
// moved back when the new file cannot take its place.
Error swapIn(const std::string& program, const std::string& newFile) {
  const std::wstring p = widen(program);
  const std::wstring old = widen(program + ".old");
  // Without MOVEFILE_REPLACE_EXISTING, a leftover .old makes this move fail while the program is
  // still untouched; Replace removes it beforehand.
  if (!MoveFileExW(p.c_str(), old.c_str(), MOVEFILE_WRITE_THROUGH))
    return sysError("rename", program, GetLastError());
  // At this point nothing stands at the program's path; the old file is at .old and the new one
  // still under its own name.
  step("replace-aside");
  if (!MoveFileExW(widen(newFile).c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Saved before moving the old file back, since that call may change the last error and the
    // caller needs the reason for the failed swap.
    DWORD err = GetLastError();
    MoveFileExW(old.c_str(), p.c_str(), MOVEFILE_WRITE_THROUGH);
    return sysError("rename", newFile, err);
  }
  step("replace-swapped");
  return {};
}

Error writeFileAtomic(const std::string& path, const std::string& data) {
  // The process id keeps two running instances from writing the same temporary file: process 4120
  // writes updated.json.tmp4120.
  const std::string tmp = path + ".tmp" + std::to_string(GetCurrentProcessId());
  OutFile out;
  if (Error e = out.create(tmp)) return e;
  Error e = out.write(data.data(), data.size());
  // Closed even after a failed write, because the open handle would block both the rename and the
  // deletion. The first error is the one kept.
  if (Error c = out.close(); !e) e = c;
  if (!e && !MoveFileExW(widen(tmp).c_str(), widen(path).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    e = sysError("rename", tmp, GetLastError());
  // On failure only the temporary file goes; an earlier file at path keeps its content.
  if (e) DeleteFileW(widen(tmp).c_str());
  return e;
}

}  // namespace platform

Error startProgram(const std::string& path) {
  std::wstring app = widen(path);
  // The command line names only the program itself: no arguments.
  std::wstring cmd = L"\"" + app + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Passing app separately means a path with spaces is not split, and cmd must be a writable
  // buffer because CreateProcessW may modify it.
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return platform::sysError("start", path, GetLastError());
  // Closing the handles does not end the new program; it only gives up this process's hold on it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

const Entry& platformEntry(const Manifest& m) {
  // The reference points into m, so the manifest must outlive its use.
  return m.Windows;
}

}  // namespace torvak::updater
