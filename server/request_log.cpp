/*
 * Keeps recent requests in memory for a JSON report, and writes access lines to a file descriptor
 * from a background thread. Requests sit in a bounded list, and one mutex covers both changing it
 * and building the report. Access lines are formatted without a lock, queued by AccessLog::add and
 * written in batches by a detached thread that shares the queue. Destroying the AccessLog asks
 * that thread to write what is left and waits a limited time for it.
 */
#include "request_log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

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
      // Looking up a new name creates a null slot, which tells a first value from a repeat: a and
      // b under one name become "a, b".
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

namespace torvak::server {
namespace {

// Escapes spaces and line breaks so that a field cannot run into the next one or start a new line.
// The percent sign is escaped too, so %20 in the input becomes %2520 and stays distinct from a
// real space.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
}

// How long the writer gathers lines after the first one, and how many make a full batch.
constexpr auto kGather = std::chrono::milliseconds(20);
constexpr std::size_t kBatch = 512;

}  // namespace

std::string accessLine(std::chrono::system_clock::time_point when, std::string_view client,
                       std::string_view method, std::string_view target, int status, std::uint64_t bytes,
                       std::chrono::microseconds duration) {
  const auto since = when.time_since_epoch();
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);

  std::string line;
  line.reserve(128);
  line += stamp;
  line += '.';
  line += static_cast<char>('0' + millis / 100);
  line += static_cast<char>('0' + millis / 10 % 10);
  line += static_cast<char>('0' + millis % 10);
  line += "Z ";
  appendEscaped(line, client.empty() ? "-" : client);
  line += ' ';
  appendEscaped(line, method);
  line += ' ';
  const auto mark = target.find('?');
  // Only the query is shortened, and the cut comes before escaping so that it cannot split an
  // escape sequence.
  if (mark == std::string_view::npos || target.size() - mark - 1 <= AccessLog::kQueryBytes) {
    appendEscaped(line, target);
  } else {
    appendEscaped(line, target.substr(0, mark + 1 + AccessLog::kQueryBytes));
    line += "...";
  }
  // Tenths of a millisecond, rounded down: 12345 microseconds give 123, printed as 12.3.
  const auto tenths = duration.count() / 100;
  line += ' ' + std::to_string(status) + ' ' + std::to_string(bytes) + ' ' + std::to_string(tenths / 10) +
          '.' + std::to_string(tenths % 10) + '\n';
  return line;
}

struct AccessLog::Queue {
  explicit Queue(int descriptor) : fd(descriptor) {}

  // Takes every waiting line at once and writes them with one call: under load a write per line would
  // cost more than serving the request.
  void writeLines() {
    std::unique_lock lock(mutex);
    std::deque<std::string> taken;
    std::string out;
    for (;;) {
      wake.wait(lock, [this] { return closing || !lines.empty(); });
      // Waking with nothing queued means closing, so lines left at shutdown are written before the
      // loop ends.
      if (lines.empty()) break;
      // Lines that follow within a moment go out with this one: one wake-up and one write per batch.
      wake.wait_for(lock, kGather, [this] { return closing || lines.size() >= kBatch; });
      taken.swap(lines);
      lock.unlock();
      out.clear();
      for (const auto& line : taken) out += line;
      taken.clear();
      bool ok = true;
      // A write may take only part of the batch, so the loop continues from where it stopped; an
      // interrupted call is repeated.
      for (std::size_t done = 0; ok && done < out.size();) {
        const ssize_t wrote = ::write(fd, out.data() + done, out.size() - done);
        if (wrote > 0) {
          done += static_cast<std::size_t>(wrote);
        } else if (wrote < 0 && errno != EINTR) {
          ok = false;
        }
      }
      lock.lock();
      if (!ok) {
        // One failed write ends logging for good: waiting lines are dropped and add refuses new
        // ones.
        failed = true;
        lines.clear();
      }
    }
    finished = true;
    drained.notify_all();
  }

  const int fd;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable drained;
  std::deque<std::string> lines;
  bool closing = false;
  bool failed = false;
  bool finished = false;
};

AccessLog::AccessLog(int fd) : queue_(std::make_shared<Queue>(fd)) {
  // The thread holds its own reference to the queue, which stays valid even if the destructor
  // stops waiting first.
  std::thread([queue = queue_] { queue->writeLines(); }).detach();
}

AccessLog::~AccessLog() {
  std::unique_lock lock(queue_->mutex);
  queue_->closing = true;
  queue_->wake.notify_one();
  // Waiting releases the mutex, which the writer needs in order to finish.
  queue_->drained.wait_for(lock, kFlushWait, [this] { return queue_->finished; });
}

void AccessLog::add(std::string line) {
  {
    std::lock_guard lock(queue_->mutex);
    // A full backlog drops the new line instead of making the caller wait for the descriptor.
    if (queue_->failed || queue_->closing || queue_->lines.size() >= kBacklog) return;
    queue_->lines.push_back(std::move(line));
    // The writer is woken for the first line, and again only when a batch is full.
    if (queue_->lines.size() != 1 && queue_->lines.size() != kBatch) return;
  }
  queue_->wake.notify_one();
}

}  // namespace torvak::server
