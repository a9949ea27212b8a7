#include "engine/link/link.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/numtext.h"
#include "core/texts.h"
#include "engine/link/adapter.h"

namespace torvak {

namespace {

std::string joinPieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

}  // namespace

std::string fmtRate(double mbps) {
  // Non-finite rates can only come from a broken driver reading; show nothing rather than "nan".
  if (!std::isfinite(mbps) || mbps <= 0) return "";
  if (mbps >= 1000) {
    double g = mbps / 1000;
    if (std::fabs(g - std::round(g)) < 0.05) return fixedText(std::round(g), 0) + " Gb/s";
    std::string text = fixedText(g, 1);
    // The Czech decimal comma, whatever the process locale says.
    if (auto dot = text.find('.'); dot != std::string::npos) text[dot] = ',';
    return text + " Gb/s";
  }
  // std::round rounds halves away from zero; fixed formatting alone would round them to even.
  return fixedText(std::round(mbps), 0) + " Mb/s";
}

std::string linkRateText(const LinkInfo& l) {
  double rx = l.RxMbps;
  double tx = l.TxMbps;
  if (rx <= 0 && tx <= 0) return "";
  if (rx <= 0 || tx <= 0 || std::fabs(rx - tx) < 1) return fmtRate(std::max(rx, tx));
  return "↓ " + fmtRate(rx) + " / ↑ " + fmtRate(tx);
}

void LinkInfo::Format() {
  std::vector<std::string> pieces;
  std::string rate = linkRateText(*this);
  if (Type == "vpn") {
    pieces.push_back("VPN");
    if (!Name.empty()) pieces.push_back(Name);
  } else if (Type == "wifi") {
    pieces.push_back(Standard.empty() ? "Wi-Fi" : Standard);
    if (!Band.empty()) {
      std::string band = Band;
      if (Channel > 0) band += " (" + texts::channel(Channel) + ")";
      pieces.push_back(band);
    }
    if (!rate.empty()) pieces.push_back(rate);
    if (Signal != 0) pieces.push_back(texts::signal(Signal, SignalUnit == "dBm" ? "dBm" : "%"));
  } else if (Type == "cellular") {
    pieces.push_back(texts::kMobileData);
    if (!rate.empty()) pieces.push_back(rate);
  } else {
    pieces.push_back("Ethernet");
    if (!rate.empty()) pieces.push_back(rate);
  }
  Summary = joinPieces(pieces);
}

std::string LinkLimited(const LinkInfo* link, const Result* result) {
  if (link == nullptr || result == nullptr) return "";
  bool wifi = link->Type == "wifi";
  if (!wifi && link->Type != "ethernet") return "";
  // Wi-Fi rarely delivers more than two thirds of its negotiated rate; a wired card gets close to it.
  double f = wifi ? 0.65 : 0.9;
  double rx = link->RxMbps;
  double tx = link->TxMbps > 0 ? link->TxMbps : link->RxMbps;
  bool down = rx > 0 && result->DLMbps >= f * rx;
  bool up = tx > 0 && result->ULMbps >= tx * f;
  if (!down && !up) return "";
  // A card that reports only its transmit rate is named by that one; the text never holds an empty rate.
  return texts::linkLimited(wifi, fmtRate(rx > 0 ? rx : tx), down, up);
}

std::shared_ptr<LinkInfo> DetectLink(const std::string& localIP) {
  auto a = findAdapter(systemAdapters(), parseIP(localIP));
  if (!a) return nullptr;
  return adapterLink(*a, wlanDetails);
}

}  // namespace torvak
