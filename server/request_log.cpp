#include "request_log.h"

namespace torvak::server {

void RequestLog::add(LoggedRequest entry) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

nlohmann::ordered_json RequestLog::toJson() {
  std::lock_guard lock(mutex_);
  auto list = nlohmann::ordered_json::array();
  for (const auto& entry : entries_) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : entry.headers) {
      auto& slot = headers[name];
      // A repeated header is reported once, its values joined as HTTP allows.
      slot = slot.is_null() ? value : slot.get<std::string>() + ", " + value;
    }
    nlohmann::ordered_json item;
    item["method"] = entry.method;
    item["target"] = entry.target;
    item["headers"] = std::move(headers);
    item["bodyBytes"] = entry.bodyBytes;
    if (entry.body) item["body"] = *entry.body;
    item["status"] = entry.status;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace torvak::server
