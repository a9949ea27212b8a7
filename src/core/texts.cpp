/*
 * Puts run-time values into fixed Czech sentences by plain concatenation and keeps no state. Whole
 * numbers go through std::to_string and the one fractional value through fixedText, so the
 * process's locale cannot change how they look. Strings passed in, such as hosts, rates and option
 * names, are inserted as they come.
 */
#include "core/texts.h"

#include "core/numtext.h"

namespace torvak::texts {

std::string lanVerified(const std::string& ownHost) {
  return "Domácí síť ověřena (certifikát " + ownHost + ")";
}

std::string ooklaFastest(const std::string& host, int candidates, double latencyMs) {
  // One decimal, always with a point: a latency of 12.34 reads "12.3 ms".
  return host + " · nejrychlejší z " + std::to_string(candidates) + " (" + fixedText(latencyMs, 1) + " ms)";
}

std::string serverRejected(const std::string& direction, int status) {
  return direction + ": server odmítl požadavek (HTTP " + std::to_string(status) + ")";
}

std::string rateLimitedTimes(int64_t rejected) {
  // The count stands before ×, which needs no Czech plural form, so 1 and 5 both fit the same
  // sentence.
  return "server omezil počet testů (HTTP 429, " + std::to_string(rejected) + "×) – zkus to za minutu";
}

std::string unreliable(const std::string& lastError, int64_t rejected) {
  // Here the error leads and the count follows; repeatedErrors puts them the other way round, with
  // the error last.
  return lastError + " (" + std::to_string(rejected) + "×) – výsledek by nebyl spolehlivý";
}

std::string repeatedErrors(int64_t errors, const std::string& lastError) {
  return "opakované chyby spojení (" + std::to_string(errors) + "×): " + lastError;
}

std::string channel(int number) {
  return "kanál " + std::to_string(number);
}

std::string signal(int value, const std::string& unit) {
  // The caller chooses the unit, so a negative dBm value and a percentage share this one form.
  return "signál " + std::to_string(value) + " " + unit;
}

std::string virtualAdapterNote(const std::string& adapter) {
  return "Virtuální adaptér (" + adapter + ") – rychlost fyzické linky nelze zjistit.";
}

std::string linkLimited(bool wifi, const std::string& rate, bool down, bool up) {
  std::string text = "Měříte plnou rychlostí ";
  // On Wi-Fi the rate is ignored. A wired link names its rate when there is one, and an empty rate
  // leaves just "linky", without a trailing space.
  text += wifi ? std::string("Wi-Fi připojení") : rate.empty() ? std::string("linky") : "linky " + rate;
  // A direction is named only when it alone reached the link's rate; with both set, or neither,
  // the sentence mentions none.
  if (down && !up) text += " při stahování";
  if (up && !down) text += " při odesílání";
  // The ending follows the same wifi flag as the beginning, so change both together: one blames
  // the Wi-Fi connection, the other the network card.
  text += wifi ? " – rychlejší výsledek současné Wi-Fi spojení neumožní."
               : " – rychlejší výsledek tato síťová karta neumožní.";
  return text;
}

std::string downloadStatus(int status) {
  return "stažení: HTTP " + std::to_string(status);
}

std::string sizeMismatch(uint64_t written, int64_t expected) {
  // Both sizes are written as exact byte counts, unrounded, so even a difference of one byte
  // shows.
  return "velikost " + std::to_string(written) + " B, čekáno " + std::to_string(expected) + " B";
}

std::string testOfCount(int index, int count) {
  return "Měření " + std::to_string(index) + " z " + std::to_string(count);
}

std::string unknownOption(const std::string& option) {
  return "neznámá volba " + option;
}

std::string optionNeedsValue(const std::string& option) {
  return "u volby " + option + " chybí hodnota";
}

std::string unknownMode(const std::string& mode) {
  return "neznámý režim „" + mode + "“ (auto, lan nebo wan)";
}

std::string unknownTarget(const std::string& target) {
  return "neznámý cíl „" + target + "“ (torvak, ookla, ookla-o2, ookla-tmobile nebo ookla-vodafone)";
}

std::string notHttpUrl(const std::string& option, const std::string& value) {
  // The option's name opens the sentence, so one text serves every option that takes an address;
  // the refused value is quoted at the end.
  return option + " čeká adresu http:// nebo https:// (například http://192.168.1.10:8080), ne „" + value +
         "“";
}

std::string builtInAddressesKept(const std::string& options) {
  // The options arrive as one ready-made text, so the caller does the joining when several
  // addresses are named.
  return "upozornění: vestavěná adresa skutečného serveru zůstává u " + options +
         "; pro jeden vlastní server zadej --server URL";
}

}  // namespace torvak::texts
