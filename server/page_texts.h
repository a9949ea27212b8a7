// The Czech texts of the server's pages and result image, in one place.
#pragma once

namespace torvak::server::texts {

// Holds fixed Czech wording as UTF-8 constants without markup, from which the page code takes its
// labels. Being inline constexpr, they can be included by several sources without clashing
// definitions.
inline constexpr const char* kProduct = "TORVAK Speedtest";
inline constexpr const char* kDownload = "Stahování";
inline constexpr const char* kUpload = "Odesílání";
inline constexpr const char* kPing = "Ping";
inline constexpr const char* kJitter = "Jitter";
inline constexpr const char* kMbps = "Mbit/s";
inline constexpr const char* kMs = "ms";
inline constexpr const char* kServer = "Server";
inline constexpr const char* kProvider = "Poskytovatel";

inline constexpr const char* kHistoryTitle = "Historie měření";
// The column names serve twice in the history: as the table's head and, on narrow screens, as the
// label in front of each value, so they must make sense standing alone.
inline constexpr const char* kColumnTime = "Datum a čas";
inline constexpr const char* kColumnDownload = "Stahování (Mbit/s)";
inline constexpr const char* kColumnUpload = "Odesílání (Mbit/s)";
inline constexpr const char* kColumnPing = "Ping (ms)";
inline constexpr const char* kColumnJitter = "Jitter (ms)";
inline constexpr const char* kColumnLoaded = "Odezva při zátěži (ms)";
inline constexpr const char* kColumnProvider = "Poskytovatel / server";
inline constexpr const char* kColumnImage = "Výsledek";
inline constexpr const char* kShowImage = "obrázek";
inline constexpr const char* kNoResults = "Zatím nebylo uloženo žádné měření.";
// The pager puts these four into the HTML without escaping, so they must stay free of markup
// characters such as < and &.
inline constexpr const char* kNewer = "← Novější";
inline constexpr const char* kOlder = "Starší →";
inline constexpr const char* kPage = "Strana";
inline constexpr const char* kOf = "z";

inline constexpr const char* kAppTitle = "Stažení aplikace";
inline constexpr const char* kAppIntro = "Aktuální vydání aplikace TORVAK Speedtest ke stažení:";
inline constexpr const char* kVersion = "Verze";
inline constexpr const char* kWhatsNew = "Novinky";
inline constexpr const char* kDownloadFile = "Stáhnout";
inline constexpr const char* kUpdated = "Aktualizováno";
inline constexpr const char* kNoRelease = "Žádné vydání aplikace zatím není k dispozici.";

}  // namespace torvak::server::texts
