// The self-updater: the release manifest, the version order, fetching and verifying a release beside
// the program file, swapping it in, and the record that tells the next start an update was installed.
//
// Every operation is synchronous and takes no lock; the update flow in App runs them on one task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace torvak::updater {

// One platform's release as versions.json describes it.
struct Entry {
  std::string File;  // appended to the download base as given
  std::string Version;
  int64_t Size = 0;  // exact length in bytes
  std::string SHA256;
  std::vector<std::string> Notes;
};

struct Manifest {
  std::string Updated;
  Entry Windows;  // the release the Windows build acts on
  Entry Android;
  Entry Linux;  // the release the Linux build acts on
};

// The entry of the platform this program was built for: a build never installs another platform's file.
const Entry& platformEntry(const Manifest& m);

// The update notice: what the app announces and what the pending record holds. The record is a file
// of its own (encodeInfo, decodeInfo); the page's payload is written by the app.
struct Info {
  std::string Version;
  std::vector<std::string> Notes;
  std::string URL;
  std::string Error;
};

inline constexpr size_t kManifestLimit = 1 << 20;

// Decodes the first JSON value of text into a manifest; whatever follows that value is ignored.
// Unknown keys are ignored and missing ones stay empty; a wrong type is an error.
Expected<Manifest> decodeManifest(std::string_view text);
// The pending record: the whole text must be one JSON value. After a type error the fields read so
// far are still returned beside the error.
Expected<Info> decodeInfo(std::string_view text);
// The pending record's text: {"version", "notes", "url", "error"}, the last three omitted when empty.
std::string encodeInfo(const Info& info);

// GET downloadBase + "versions.json?r=<stamp>" within 15 s; only status 200 and the first JSON value
// within 1 MiB are accepted.
Expected<Manifest> FetchManifest(const Context& ctx, const std::string& downloadBase);

// True when version a is newer than b: dotted parts compared as integers, unreadable parts count 0.
bool Newer(std::string_view a, std::string_view b);

// Fetches entry.File from downloadBase into dest, checking its exact size and SHA-256 on the way.
// On any failure after dest was created, dest is deleted.
Error Download(const Context& ctx, const std::string& dest, const Entry& entry,
               const std::string& downloadBase);

// Puts newFile in place of program, keeping the previous file as program + ".old". The program
// path names the old or the new file at every moment, never nothing.
Error Replace(const std::string& program, const std::string& newFile);

// Removes program + ".old" and program + ".new"; failures are ignored.
void Cleanup(const std::string& program);

// <configuration folder>/TORVAK-Speedtest/updated.json, or empty without a configuration folder.
std::string statePath();

// Stores the record (replacing an earlier one) without ever leaving a half-written file; failures
// are ignored.
void SavePending(const Info& info);

// The record when it names exactly the running version (it is then deleted). A record of a newer
// version stays; an older or unreadable one is deleted.
std::optional<Info> TakePending(const std::string& running);

// Lower-case hex SHA-256 digests, for the benchmarks and tests.
std::string sha256Hex(std::string_view data);
// Of a file's content; empty with an error when it cannot be read.
Expected<std::string> sha256File(const std::string& path);

// Starts the program file as a new process with no arguments, the same environment and working
// directory, and does not wait for it.
Error startProgram(const std::string& path);

// Test-only failpoints: when set, called with the name of each step of Download and Replace as it is
// reached ("download-open", "download-body", "download-closed", "replace-aside", "replace-swapped").
// Set it before any update runs.
using StepHook = void (*)(const char* step);
void setStepHook(StepHook hook);

}  // namespace torvak::updater
