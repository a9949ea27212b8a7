// Every Czech text the programs show or report, in one place: the code builds its messages from these
// and the tests compare with them. Texts that carry values are functions; numbers in them are written
// locale-independently.
#pragma once

#include <cstdint>
#include <string>

namespace torvak::texts {

// Choosing the own server (the "detect" text of the connection info).
inline constexpr const char* kManualLan = "LAN zvolen ručně";
inline constexpr const char* kManualWan = "Internet zvolen ručně";
inline constexpr const char* kOutsideHome = "Mimo domácí síť (nebo přes VPN) → měří se přes internet";
inline constexpr const char* kLanNoIdentity = "Server v LAN neprokázal identitu (certifikát) → přes internet";
inline constexpr const char* kLanUnreachable = "Server v LAN nedostupný → měří se přes internet";
inline constexpr const char* kLanNoAnswer = "Server v LAN neodpovídá → měří se přes internet";
std::string lanVerified(const std::string& ownHost);

// Public Ookla servers.
inline constexpr const char* kOoklaListFailed = "seznam serverů Ookla";
inline constexpr const char* kOoklaNotFound = "server Ookla nenalezen";
inline constexpr const char* kOoklaNoneAnswered = "žádný server Ookla neodpověděl";
// What broke on the way to a server, as the user reads it (the host follows in brackets).
inline constexpr const char* kConnRefused = "spojení odmítnuto";
inline constexpr const char* kConnTimedOut = "vypršel čas spojení";
inline constexpr const char* kNameNotFound = "název serveru nenalezen";
inline constexpr const char* kCertRefused = "certifikát serveru odmítnut";
inline constexpr const char* kConnBroken = "spojení přerušeno";
// "<host> · nejrychlejší z <n> (<ms> ms)", the latency with one decimal.
std::string ooklaFastest(const std::string& host, int candidates, double latencyMs);

// Measuring: the phase names that prefix a phase's error, and the errors themselves.
inline constexpr const char* kPing = "Ping";
inline constexpr const char* kDownload = "Stahování";
inline constexpr const char* kUpload = "Odesílání";
inline constexpr const char* kPingFailed = "ping selhal";
inline constexpr const char* kNoData = "nepřenesla se žádná data";
inline constexpr const char* kRateLimited = "server omezil počet testů (HTTP 429) – zkus to za minutu";
// direction is "download" or "upload".
std::string serverRejected(const std::string& direction, int status);
std::string rateLimitedTimes(int64_t rejected);
std::string unreliable(const std::string& lastError, int64_t rejected);
std::string repeatedErrors(int64_t errors, const std::string& lastError);

// The local link.
inline constexpr const char* kMobileData = "Mobilní data";
inline constexpr const char* kVirtualAdapter = "virtuální adaptér";
inline constexpr const char* kWifiNeedsLocation =
    "Podrobnosti Wi-Fi vyžadují ve Windows povolení polohy pro desktopové aplikace.";
std::string channel(int number);                             // "kanál 36"
std::string signal(int value, const std::string& unit);      // "signál -55 dBm", "signál 80 %"
std::string virtualAdapterNote(const std::string& adapter);  // the link's note for a virtual adapter
// The warning that the link itself limits the result. rate is the wired link's rate text; down and up
// say in which direction the result reached the link's rate.
std::string linkLimited(bool wifi, const std::string& rate, bool down, bool up);

// Self-update.
inline constexpr const char* kIncompleteEntry = "neúplný záznam ve versions.json";
inline constexpr const char* kChecksumMismatch = "kontrolní součet SHA-256 nesouhlasí";
std::string downloadStatus(int status);                        // "stažení: HTTP 404"
std::string sizeMismatch(uint64_t written, int64_t expected);  // "velikost 10 B, čekáno 12 B"

// The terminal front end: phases as the page names them, and the labels of its report.
inline constexpr const char* kFindingServer = "Hledám server…";
inline constexpr const char* kChoosingServer = "Vybírám nejrychlejší server podle pingu…";
inline constexpr const char* kMeasuringPing = "Měřím odezvu…";
inline constexpr const char* kMeasuringDownload = "Měřím stahování…";
inline constexpr const char* kMeasuringUpload = "Měřím odesílání…";
inline constexpr const char* kSavingResult = "Ukládám výsledek…";
inline constexpr const char* kConnection = "Připojení";
inline constexpr const char* kLocalIp = "Lokální IP";
inline constexpr const char* kPublicIp = "veřejná IP";
inline constexpr const char* kLink = "Linka";
inline constexpr const char* kServer = "Server";
inline constexpr const char* kJitter = "Jitter";
inline constexpr const char* kLoadedLatency = "Odezva při zátěži";
inline constexpr const char* kGrade = "stupeň";
inline constexpr const char* kTestDone = "Měření dokončeno";
inline constexpr const char* kTestDoneNotSaved = "Měření dokončeno, ale neuložilo se";
inline constexpr const char* kTestId = "ID testu";
inline constexpr const char* kShareLink = "Odkaz";
inline constexpr const char* kSaveFailed = "Uložení do historie selhalo";
inline constexpr const char* kTestFailed = "Chyba měření";
inline constexpr const char* kTestAborted = "Měření přerušeno";
// "Měření 2 z 3", above each test of a repeated run.
std::string testOfCount(int index, int count);

// torvak-cli's command line. The help's @NAME@ marks are the built-in settings, filled in by the program.
inline constexpr const char* kCliUsage =
    "použití: torvak-cli [--mode auto|lan|wan] [--target CÍL] [--json | --csv] [--no-progress] [--bytes]\n"
    "                    [--repeat N] [--interval S] [--server URL] [další volby serverů]\n"
    "        torvak-cli --help | --version\n";
inline constexpr const char* kCliMoreHelp = "Všechny volby vypíše torvak-cli --help.\n";
inline constexpr const char* kCliHelp =
    "Změří odezvu, jitter, stahování a odesílání proti serveru TORVAK (v domácí síti nebo na internetu)\n"
    "nebo proti serveru sítě Ookla, ukazuje průběh a vypíše souhrn. Výsledek se uloží do historie\n"
    "serveru TORVAK. Hodnotu volby lze zadat i jako --volba=hodnota.\n"
    "\n"
    "Měření:\n"
    "  --mode auto|lan|wan    Který server TORVAK: auto zvolí server v domácí síti, když v ní počítač je\n"
    "                         a server prokáže identitu, jinak internetový; lan domácí; wan internetový.\n"
    "                         Výchozí: auto. Příklad: --mode wan\n"
    "  --target CÍL           torvak (server TORVAK), ookla (server Ookla s nejnižší odezvou), ookla-o2,\n"
    "                         ookla-tmobile, ookla-vodafone (nejbližší server operátora).\n"
    "                         Výchozí: torvak. Příklad: --target ookla-o2\n"
    "  --repeat N             Kolik měření provést za sebou (1–100000). Výchozí: 1. Příklad: --repeat 24\n"
    "  --interval S           Kolik sekund čekat mezi koncem jednoho měření a začátkem dalšího\n"
    "                         (0–86400). Výchozí: 0. Příklad: --repeat 6 --interval 600\n"
    "\n"
    "Výstup (výchozí: průběh na jednom řádku a český souhrn; rychlosti v Mb/s, tedy megabitech za sekundu):\n"
    "  --json                 Události měření jako JSON, jeden objekt na řádek, čísla s desetinnou tečkou.\n"
    "                         Řádek události \"failed\" nese i pole \"detail\" s technickým popisem chyby.\n"
    "                         Příklad: --json | jq .\n"
    "  --csv                  Řádek záhlaví a pak jeden řádek na každé měření, i na neúspěšné (RFC 4180,\n"
    "                         čísla s desetinnou tečkou, rychlosti v Mb/s, odezvy v ms). Sloupce: time,\n"
    "                         mode, server, host, pingMs, jitterMs, dlMbps, ulMbps, loadedDlMs, loadedUlMs,\n"
    "                         bloatGrade, testId, shareUrl, telemetry, error, detail.\n"
    "                         Příklad z cronu: --csv --no-progress >> mereni.csv\n"
    "  --no-progress          Bez průběhu: jen připojení, server a souhrn. Výchozí: průběh se ukazuje.\n"
    "  --bytes                Rychlosti v souhrnu a průběhu v MB/s (megabajtech za sekundu) místo Mb/s.\n"
    "                         --json a --csv zůstávají v Mb/s.\n"
    "\n"
    "Servery (výchozí jsou vestavěné adresy skutečných serverů):\n"
    "  --server URL           Jeden vlastní server pro vše: nastaví --wan-base, --lan-base a --ipinfo-base\n"
    "                         na URL a --download-base na URL/download/. Volby níže jej jednotlivě\n"
    "                         přepíší. Příklad: --server http://192.168.1.10:8080\n"
    "  --wan-base URL         Internetový server TORVAK. Výchozí: @WAN_BASE@\n"
    "  --lan-base URL         Server TORVAK v domácí síti. Výchozí: @LAN_BASE@\n"
    "  --ipinfo-base URL      Služba, která zjistí veřejnou IP a poskytovatele (GET URL/json).\n"
    "                         Výchozí: @IPINFO_BASE@\n"
    "  --download-base URL    Soubory aktualizací aplikace (torvak-cli je nestahuje).\n"
    "                         Výchozí: @DOWNLOAD_BASE@\n"
    "  --ookla-list-base URL  Seznam serverů Ookla; --server jej nemění. Výchozí: @OOKLA_LIST_BASE@\n"
    "  --own-host NÁZEV       Název, na který musí znít certifikát serveru v domácí síti.\n"
    "                         Výchozí: @OWN_HOST@\n"
    "  --lan-tls-port N       Port, na kterém se ověřuje certifikát serveru v domácí síti.\n"
    "                         Výchozí: @LAN_TLS_PORT@\n"
    "  Adresa musí začínat http:// nebo https://. Kdo bez --server zadá jen některou z adres --wan-base,\n"
    "  --lan-base a --ipinfo-base, měří zbytek proti vestavěným adresám; program na to upozorní.\n"
    "\n"
    "Návratový kód: 0 všechna měření proběhla, 1 některé selhalo, 2 chybná volba, 130 přerušeno (Ctrl-C).\n"
    "Ctrl-C zastaví celý běh i s dalšími opakováními.\n";
std::string unknownOption(const std::string& option);     // "neznámá volba --x"
std::string optionNeedsValue(const std::string& option);  // "u volby --mode chybí hodnota"
std::string unknownMode(const std::string& mode);
std::string unknownTarget(const std::string& target);
std::string notHttpUrl(const std::string& option, const std::string& value);
inline constexpr const char* kBadLanTlsPort = "--lan-tls-port čeká číslo portu 1–65535";
inline constexpr const char* kBadOwnHost = "--own-host čeká název serveru, bez http:// a lomítek";
inline constexpr const char* kBadRepeat = "--repeat čeká celé číslo 1–100000";
inline constexpr const char* kBadInterval = "--interval čeká celý počet sekund 0–86400";
inline constexpr const char* kJsonOrCsv = "--json a --csv nelze zadat zároveň";
// The own-server addresses the user left at their built-in values while setting others.
std::string builtInAddressesKept(const std::string& options);

// The window on Windows, when it cannot open: the message box's title and text, then the shell's error.
inline constexpr const char* kWindowFailedTitle = "TORVAK Speedtest";
inline constexpr const char* kWebView2Needed =
    "Okno aplikace se nepodařilo otevřít.\n\n"
    "TORVAK Speedtest potřebuje WebView2 Runtime od Microsoftu. Ve Windows 11 je jeho součástí, jinak "
    "jej nainstalujete zdarma ze stránek Microsoftu (WebView2 Runtime, Evergreen). Soubor "
    "WebView2Loader.dll musí ležet ve stejné složce jako program.\n\nPodrobnosti: ";

// torvak-server's pages and result image. The figures' names are the measuring section's kDownload,
// kUpload, kPing and kJitter, and the footer's server label is kServer.
inline constexpr const char* kProduct = "TORVAK Speedtest";
inline constexpr const char* kMbps = "Mbit/s";
inline constexpr const char* kMs = "ms";
inline constexpr const char* kProvider = "Poskytovatel";
// The pages' common header.
inline constexpr const char* kHomeIntro = "Server pro měření rychlosti připojení aplikací TORVAK Speedtest.";
inline constexpr const char* kHistoryBlurb =
    "Uložená měření, nejnovější nahoře. Měření najdete i podle ID testu.";
inline constexpr const char* kAppBlurb = "Aktuální vydání aplikace s velikostí a kontrolním součtem SHA-256.";
// The shared result's page.
inline constexpr const char* kResultTitle = "Výsledek měření";
inline constexpr const char* kNoSuchResultTitle = "Výsledek nenalezen";
inline constexpr const char* kNoSuchResult = "Měření s tímto ID v historii není.";
inline constexpr const char* kMeasuredAt = "Změřeno";
// The history page.
inline constexpr const char* kHistoryTitle = "Historie měření";
inline constexpr const char* kColumnTime = "Datum a čas";
inline constexpr const char* kColumnDownload = "Stahování (Mbit/s)";
inline constexpr const char* kColumnUpload = "Odesílání (Mbit/s)";
inline constexpr const char* kColumnPing = "Ping (ms)";
inline constexpr const char* kColumnJitter = "Jitter (ms)";
inline constexpr const char* kColumnLoaded = "Odezva při zátěži (ms)";
inline constexpr const char* kColumnProvider = "Poskytovatel / server";
inline constexpr const char* kFindById = "Najít měření podle ID testu";
inline constexpr const char* kFind = "Najít";
inline constexpr const char* kNoResults = "Zatím nebylo uloženo žádné měření.";
inline constexpr const char* kNewer = "← Novější";
inline constexpr const char* kOlder = "Starší →";
inline constexpr const char* kPage = "Strana";
inline constexpr const char* kOf = "z";
// The application's download page.
inline constexpr const char* kAppTitle = "Stažení aplikace";
inline constexpr const char* kAppIntro = "Aktuální vydání aplikace TORVAK Speedtest ke stažení:";
inline constexpr const char* kHowToInstall =
    "Instalace: stáhněte soubor pro svůj systém, porovnejte jeho SHA-256 s údajem níže (ve Windows "
    "příkazem Get-FileHash v PowerShellu, v Linuxu sha256sum) a spusťte jej. Nainstalovaná aplikace "
    "se pak aktualizuje sama.";
inline constexpr const char* kVersion = "Verze";
inline constexpr const char* kReleased = "vydáno";
inline constexpr const char* kFileSize = "Velikost";
inline constexpr const char* kWhatsNew = "Novinky";
inline constexpr const char* kDownloadFile = "Stáhnout";
inline constexpr const char* kUpdated = "Aktualizováno";
inline constexpr const char* kNoRelease = "Žádné vydání aplikace zatím není k dispozici.";

}  // namespace torvak::texts
