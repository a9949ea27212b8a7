// nfq-delay: holds every packet of one NFQUEUE queue for a fixed delay plus a random jitter, then
// accepts it. The kernel here has no netem, so the test bed's router delays packets in user space.
//
// Packets leave in the order they came (a packet never overtakes an earlier one), so under load the
// jitter mostly turns into extra delay; sparse packets such as pings see the full spread. The program
// ends by itself after --seconds and lets every packet it still holds go before it exits.
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: nfq-delay --queue N --delay-ms D [--jitter-ms J] --seconds S [--seed X]\n"
    "Holds each packet of NFQUEUE queue N for D +/- J ms (uniform, never reordered), for S seconds.\n";

volatile sig_atomic_t stopSignal = 0;
void onSignal(int) {
  stopSignal = 1;
}

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Held {
  uint32_t id;
  int64_t releaseNs;
};

struct Delayer {
  int64_t delayNs = 0;
  int64_t jitterNs = 0;
  std::mt19937_64 rng;
  std::deque<Held> held;
  int64_t lastReleaseNs = 0;
  uint64_t packets = 0;

  void admit(uint32_t id) {
    int64_t d = delayNs;
    if (jitterNs > 0) d += std::uniform_int_distribution<int64_t>(-jitterNs, jitterNs)(rng);
    if (d < 0) d = 0;
    // Never before the packet ahead of it: that would reorder the flow.
    const int64_t at = std::max(nowNs() + d, lastReleaseNs);
    lastReleaseNs = at;
    held.push_back({id, at});
    ++packets;
  }
};

int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
  auto* d = static_cast<Delayer*>(data);
  if (nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa)) d->admit(ntohl(ph->packet_id));
  return 0;
}

// Accepts every held packet due by `until` with one batch verdict (ids rise in arrival order, and the
// batch covers every id up to the given one).
bool release(nfq_q_handle* qh, Delayer& d, int64_t until) {
  uint32_t last = 0;
  bool any = false;
  while (!d.held.empty() && d.held.front().releaseNs <= until) {
    last = d.held.front().id;
    any = true;
    d.held.pop_front();
  }
  if (any && nfq_set_verdict_batch(qh, last, NF_ACCEPT) < 0) {
    std::perror("nfq-delay: verdict");
    return false;
  }
  return true;
}

bool parseNumber(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  double queue = -1, delayMs = -1, jitterMs = 0, seconds = -1, seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    double* target = a == "--queue"       ? &queue
                     : a == "--delay-ms"  ? &delayMs
                     : a == "--jitter-ms" ? &jitterMs
                     : a == "--seconds"   ? &seconds
                     : a == "--seed"      ? &seed
                                          : nullptr;
    if (!target || i + 1 >= argc || !parseNumber(argv[++i], *target)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (queue < 0 || queue > 65535 || delayMs < 0 || seconds <= 0 || jitterMs > delayMs) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  Delayer d;
  d.delayNs = static_cast<int64_t>(delayMs * 1e6);
  d.jitterNs = static_cast<int64_t>(jitterMs * 1e6);
  d.rng.seed(static_cast<uint64_t>(seed));

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  nfq_handle* h = nfq_open();
  if (!h) {
    std::perror("nfq-delay: nfq_open");
    return 1;
  }
  nfq_q_handle* qh = nfq_create_queue(h, static_cast<uint16_t>(queue), &onPacket, &d);
  if (!qh) {
    std::perror("nfq-delay: queue in use or not available");
    nfq_close(h);
    return 1;
  }
  // Metadata only: the verdict needs the id, not the payload. GSO packets come whole, as they travel.
  int rc = nfq_set_mode(qh, NFQNL_COPY_META, 0);
  if (rc == 0) rc = nfq_set_queue_maxlen(qh, 200000);
  if (rc == 0) rc = nfq_set_queue_flags(qh, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO);
  if (rc < 0) {
    std::perror("nfq-delay: queue setup");
    nfq_destroy_queue(qh);
    nfq_close(h);
    return 1;
  }
  nfnl_rcvbufsiz(nfq_nfnlh(h), 16 << 20);
  const int fd = nfq_fd(h);
  int on = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
  std::printf("nfq-delay: queue %d, %.3f +/- %.3f ms, %.0f s\n", static_cast<int>(queue), delayMs, jitterMs,
              seconds);
  std::fflush(stdout);

  const int64_t endNs = nowNs() + static_cast<int64_t>(seconds * 1e9);
  alignas(8) static char buf[1 << 17];
  int status = 0;
  while (!stopSignal) {
    const int64_t now = nowNs();
    if (now >= endNs) break;
    if (!release(qh, d, now)) {
      status = 1;
      break;
    }
    int64_t waitNs = endNs - now;
    if (!d.held.empty()) waitNs = std::min(waitNs, d.held.front().releaseNs - now);
    waitNs = std::max<int64_t>(waitNs, 0);
    timespec ts{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
    pollfd pfd{fd, POLLIN, 0};
    int n = ppoll(&pfd, 1, &ts, nullptr);
    if (n < 0 && errno != EINTR) {
      std::perror("nfq-delay: poll");
      status = 1;
      break;
    }
    if (n <= 0) continue;
    for (;;) {
      ssize_t len = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (len < 0) break;
      nfq_handle_packet(h, buf, static_cast<int>(len));
    }
  }
  // Whatever is still held goes now rather than being dropped with the queue.
  release(qh, d, INT64_MAX);
  std::printf("nfq-delay: queue %d passed %llu packets\n", static_cast<int>(queue),
              static_cast<unsigned long long>(d.packets));
  nfq_destroy_queue(qh);
  nfq_close(h);
  return status;
}
