// Reading versions.json and the pending record. The first JSON value of the text is taken and the
// rest ignored; the fields are then filled one by one, so a wrongly typed field is an error while the
// well-typed ones are still read (the pending record relies on the version read before a failure).
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/json_input.h"
#include "updater/updater.h"

namespace torvak::updater {
namespace {

using nlohmann::json;

const char* typeName(const json& v) {
  return v.type_name();
}

// Collects the first type error; later fields are still read.
class Reader {
 public:
  void text(const json& obj, const char* key, std::string& out, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (it->is_string())
      out = it->get<std::string>();
    else
      fail(where + key, "text", *it);
  }

  void integer(const json& obj, const char* key, int64_t& out, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      out = it->get<int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      fail(where + key, "a 64-bit integer", *it);
    }
  }

  void list(const json& obj, const char* key, std::vector<std::string>& out, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_array()) return fail(where + key, "a list of text", *it);
    out.clear();
    for (const auto& item : *it) {
      if (item.is_string())
        out.push_back(item.get<std::string>());
      else if (item.is_null())
        out.emplace_back();
      else
        fail(where + key, "a list of text", item);
    }
  }

  // The object at key, or nullptr when it is missing or null (or, with an error, not an object).
  const json* object(const json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    if (it->is_object()) return &*it;
    fail(where + key, "an object", *it);
    return nullptr;
  }

  void fail(const std::string& field, const char* want, const json& got) {
    if (!err_) err_ = Error::make("json: " + field + " must be " + want + ", not " + typeName(got));
  }
  Error err() const { return err_; }

 private:
  Error err_;
};

void readEntry(Reader& r, const json* obj, Entry& e, const std::string& where) {
  if (!obj) return;
  r.text(*obj, "file", e.File, where);
  r.text(*obj, "version", e.Version, where);
  r.integer(*obj, "size", e.Size, where);
  r.text(*obj, "sha256", e.SHA256, where);
  r.list(*obj, "notes", e.Notes, where);
}

// The top level must be an object; null reads as an empty one.
Error topLevel(const json& v) {
  if (v.is_object() || v.is_null()) return {};
  return Error::make(std::string("json: the top level must be an object, not ") + typeName(v));
}

}  // namespace

Expected<Manifest> decodeManifest(std::string_view text) {
  auto [v, err] = parseJsonInput(text, false);
  if (err) return {{}, err};
  if (auto e = topLevel(v)) return {{}, e};
  Manifest m;
  if (v.is_null()) return {m, {}};
  Reader r;
  r.text(v, "updated", m.Updated, "");
  readEntry(r, r.object(v, "windows", ""), m.Windows, "windows.");
  readEntry(r, r.object(v, "android", ""), m.Android, "android.");
  readEntry(r, r.object(v, "linux", ""), m.Linux, "linux.");
  return {m, r.err()};
}

Expected<Info> decodeInfo(std::string_view text) {
  // The record is a whole file of ours: anything after its value makes it unreadable.
  auto [v, err] = parseJsonInput(text, true);
  if (err) return {{}, err};
  if (auto e = topLevel(v)) return {{}, e};
  Info info;
  if (v.is_null()) return {info, {}};
  Reader r;
  r.text(v, "version", info.Version, "");
  r.list(v, "notes", info.Notes, "");
  r.text(v, "url", info.URL, "");
  r.text(v, "error", info.Error, "");
  return {info, r.err()};
}

std::string encodeInfo(const Info& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = info.Version;
  if (!info.Notes.empty()) j["notes"] = info.Notes;
  if (!info.URL.empty()) j["url"] = info.URL;
  if (!info.Error.empty()) j["error"] = info.Error;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace torvak::updater
