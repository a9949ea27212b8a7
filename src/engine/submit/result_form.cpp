/*
 * Turns a finished Result into the URL-encoded telemetry form and reads the ID out of the reply.
 * Going out, telemetryForm gathers the details into a JSON object, compactJson makes it text, and
 * that text becomes one form field beside the plain numbers. Coming back, telemetryID trims the
 * body, then either cuts out the ID or builds an error that shows the body through quoteText. No
 * state is kept between calls.
 */
#include "engine/submit/result_form.h"

#include <algorithm>
#include <map>

#include "core/json.h"
#include "core/numtext.h"
#include "core/text.h"
#include "core/utf8.h"
#include "engine/platform.h"
#include "engine/settings.h"
#include "http/http.h"

namespace torvak {

namespace {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Close to Go's unicode.IsPrint for what a server may plausibly send: controls, non-ASCII spaces,
// invisible format marks and private-use code points are escaped; unassigned ones are not tracked.
bool isPrintable(char32_t r) {
  // The second range ends at 0xA0 so that the no-break space is escaped too, while the plain space
  // 0x20 passes.
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x61C || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F))
    return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || (r >= 0xE0000 && r <= 0xE007F)) return false;
  return true;
}

}  // namespace

std::string compactJson(const nlohmann::json& j) {
  // Replacing invalid UTF-8 keeps a bad byte from outside from aborting the whole submission.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // In compact JSON these characters can only occur inside strings.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

std::string telemetryForm(const Result& r, const Profile& profile, const IPInfo& info) {
  nlohmann::json extra = nlohmann::json::object();
  extra["version"] = appVersion;
  extra["client"] = std::string("TORVAK Speedtest pro ") + platformName();
  extra["mode"] = profile.Name;
  if (!r.Target.empty()) {
    extra["target"] = r.Target;
    extra["targetHost"] = r.TargetHost;
  }
  putIf(extra, "publicIp", info.PublicIP);
  putIf(extra, "isp", info.ISP);
  putIf(extra, "city", info.City);
  putIf(extra, "region", info.Region);
  putIf(extra, "country", info.Country);
  putIf(extra, "loc", info.Loc);
  putIf(extra, "localIp", info.LocalIP);
  // Latency under load, when it was measured; texts like every member (the object keeps its members in
  // name order, so these sit among the others).
  if (r.LoadedDL.Samples > 0 && r.LoadedUL.Samples > 0) {
    extra["loadedDlMs"] = fixedText(r.LoadedDL.MedianMs, 2);
    extra["loadedUlMs"] = fixedText(r.LoadedUL.MedianMs, 2);
    putIf(extra, "bloatGrade", r.BloatGrade);
  }

  std::string ispinfo = info.rawGetIP;
  // A raw answer is forwarded unchanged, even if it could not be parsed. Without one, an object
  // with the same two members is built, so the field still holds JSON.
  if (ispinfo.empty()) {
    nlohmann::json j = nlohmann::json::object();
    j["processedString"] = info.ProcessedString;
    j["rawIspInfo"] = nlohmann::json::object();
    ispinfo = compactJson(j);
  }

  // std::map keeps the fields sorted by name, as the server's form reader expects them.
  const std::map<std::string, std::string> fields = {
      {"dl", fixedText(r.DLMbps, 2)},
      {"extra", compactJson(extra)},
      {"ispinfo", ispinfo},
      {"jitter", fixedText(r.JitterMs, 2)},
      {"log", ""},
      {"ping", fixedText(r.PingMs, 2)},
      {"ul", fixedText(r.ULMbps, 2)},
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += http::queryEscape(name) + "=" + http::queryEscape(value);
  }
  return out;
}

// Puts text in double quotes with everything unprintable escaped, so a server's reply cannot break
// up an error message. A tab becomes \t, and printable non-ASCII characters stay as they are.
std::string quoteText(std::string_view s) {
  std::string out = "\"";
  auto escByte = [&](unsigned char c) {
    out += "\\x";
    appendHex(out, c);
  };
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeRune(s, i, r);
    // A length of 0 marks a byte that is not valid UTF-8: that one byte is escaped and decoding
    // resumes at the next.
    if (n == 0) {
      escByte(static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    // Tested before isPrintable, which accepts both characters and would let them through
    // unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x80) {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          escByte(static_cast<unsigned char>(r));
      }
    } else {
      bool wide = r > 0xFFFF;
      out += wide ? "\\U" : "\\u";
      for (int shift = wide ? 24 : 8; shift >= 0; shift -= 8)
        appendHex(out, static_cast<unsigned char>((r >> shift) & 0xFF));
    }
    i += n;
  }
  out += '"';
  return out;
}

// One forward pass notes the first non-space and the end of the last one: " id 7\n" gives start 1
// and end 5, so "id 7". With nothing but spaces, start stays at the size and end at 0, giving an
// empty view. The result points into the caller's text.
std::string_view trimSpace(std::string_view s) {
  size_t start = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeRune(s, i, r);
    bool space = n != 0 && isUnicodeSpace(r);
    // An invalid byte counts as one non-space character, so it is kept and the loop still
    // advances.
    if (n == 0) n = 1;
    if (!space) {
      start = std::min(start, i);
      end = i + n;
    }
    i += n;
  }
  return start < end ? s.substr(start, end - start) : std::string_view{};
}

// Status 200 with "id 42\n" gives "42". As the text is trimmed before the prefix test, a bare "id
// " shrinks to "id" and is an error, so a successful ID is never empty.
Expected<std::string> telemetryID(int status, std::string_view body) {
  std::string_view text = trimSpace(body);
  if (status != 200 || !text.starts_with("id "))
    return {"", Error::make("telemetrie: HTTP " + std::to_string(status) + " " + quoteText(text))};
  return {std::string(trimSpace(text.substr(3))), {}};
}

}  // namespace torvak
