// nfq-delay: holds every packet of one NFQUEUE queue for a fixed delay plus a random jitter, then
// accepts it. The kernel here has no netem, so the test bed's router delays packets in user space.
//
// Packets leave in the order they came (a packet never overtakes an earlier one), so under load the
// jitter mostly turns into extra delay; sparse packets such as pings see the full spread. The program
// ends by itself after --seconds and lets every packet it still holds go before it exits.
//
// With --rate-mbit the program is the link's bottleneck too: packets wait in a queue that empties at
// that rate (Ethernet bytes, as tbf counts them), then travel for the delay. --fq-codel manages that
// queue as Linux's fq_codel does with its defaults (1024 flows, quantum 1514, CoDel target 5 ms and
// interval 100 ms, 10240 packets; drops, no ECN marks), which the kernel here lacks. Flows are told
// apart by their IPv4 addresses, protocol and ports (the ICMP echo id), so the senders must not use
// TSO/GSO: a packet is one packet on the wire.
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: nfq-delay --queue N --delay-ms D [--jitter-ms J] --seconds S [--seed X]\n"
    "                 [--rate-mbit R [--fq-codel]]\n"
    "Holds each packet of NFQUEUE queue N for D +/- J ms (uniform, never reordered), for S seconds.\n"
    "--rate-mbit: first through a queue emptied at R Mbit/s (tail drop at 10240 packets, or fq_codel).\n";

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

  // After the link's queue: the packet's last byte left at `sentNs`.
  void admitAt(uint32_t id, int64_t sentNs) {
    int64_t d = delayNs;
    if (jitterNs > 0) d += std::uniform_int_distribution<int64_t>(-jitterNs, jitterNs)(rng);
    const int64_t at = std::max(sentNs + std::max<int64_t>(d, 0), lastReleaseNs);
    lastReleaseNs = at;
    held.push_back({id, at});
    ++packets;
  }
};

constexpr int64_t kTargetNs = 5'000'000;
constexpr int64_t kIntervalNs = 100'000'000;
constexpr uint32_t kQuantum = 1514;
constexpr size_t kFlows = 1024;
constexpr size_t kLimit = 10240;
constexpr uint32_t kEthernetHeader = 14;

struct Queued {
  uint32_t id;
  uint32_t bytes;
  int64_t enqueuedNs;
};

// One flow's queue with its CoDel state (RFC 8289, as in the kernel's codel_dequeue).
struct Flow {
  std::deque<Queued> q;
  uint64_t backlog = 0;
  int64_t deficit = 0;
  enum { Idle, New, Old } list = Idle;
  bool dropping = false;
  uint32_t count = 0, lastCount = 0;
  int64_t firstAboveNs = 0, dropNextNs = 0;
};

// The bottleneck of --rate-mbit: a FIFO or fq_codel, emptied at the rate. Dequeued packets go on
// to the Delayer; dropped ones get their verdict at once.
struct Link {
  nfq_q_handle* qh = nullptr;
  double nsPerByte = 0;
  bool fq = false;
  std::array<Flow, kFlows> flows;
  std::deque<size_t> newFlows, oldFlows;
  size_t packets = 0;
  int64_t freeNs = 0;  // when the packet on the wire is through
  uint64_t drops = 0;

  bool empty() const { return packets == 0; }

  void drop(uint32_t id) {
    nfq_set_verdict(qh, id, NF_DROP, 0, nullptr);
    ++drops;
  }

  std::optional<Queued> pop(Flow& f) {
    if (f.q.empty()) return std::nullopt;
    Queued p = f.q.front();
    f.q.pop_front();
    f.backlog -= p.bytes;
    --packets;
    return p;
  }

  void enqueue(uint32_t id, uint32_t bytes, size_t flow, int64_t now) {
    if (packets == 0 && freeNs < now) freeNs = now;
    Flow& f = flows[fq ? flow : 0];
    f.q.push_back({id, bytes, now});
    f.backlog += bytes;
    ++packets;
    if (fq && f.list == Flow::Idle) {
      f.list = Flow::New;
      f.deficit = kQuantum;
      newFlows.push_back(&f - flows.data());
    }
    if (packets <= kLimit) return;
    // Over the limit: the tail of a FIFO, the head of the fattest flow under fq_codel.
    if (!fq) {
      drop(f.q.back().id);
      f.backlog -= f.q.back().bytes;
      f.q.pop_back();
      --packets;
      return;
    }
    Flow* fattest = &flows[0];
    for (Flow& g : flows)
      if (g.backlog > fattest->backlog) fattest = &g;
    if (auto p = pop(*fattest)) drop(p->id);
  }

  bool shouldDrop(Flow& f, const Queued& p, int64_t now) {
    if (now - p.enqueuedNs < kTargetNs || f.backlog <= kQuantum) {
      f.firstAboveNs = 0;
      return false;
    }
    if (f.firstAboveNs == 0) {
      f.firstAboveNs = now + kIntervalNs;
      return false;
    }
    return now >= f.firstAboveNs;
  }

  static int64_t controlLaw(int64_t t, uint32_t count) {
    return t + static_cast<int64_t>(kIntervalNs / std::sqrt(static_cast<double>(count)));
  }

  std::optional<Queued> codelDequeue(Flow& f, int64_t now) {
    auto p = pop(f);
    if (!p) {
      f.dropping = false;
      f.firstAboveNs = 0;
      return std::nullopt;
    }
    const bool above = shouldDrop(f, *p, now);
    if (f.dropping) {
      if (!above) {
        f.dropping = false;
      } else {
        while (f.dropping && now >= f.dropNextNs) {
          drop(p->id);
          ++f.count;
          p = pop(f);
          if (!p || !shouldDrop(f, *p, now)) {
            f.dropping = false;
          } else {
            f.dropNextNs = controlLaw(f.dropNextNs, f.count);
          }
        }
      }
    } else if (above) {
      drop(p->id);
      p = pop(f);
      if (p) shouldDrop(f, *p, now);
      f.dropping = true;
      const uint32_t delta = f.count - f.lastCount;
      f.count = delta > 1 && now - f.dropNextNs < 16 * kIntervalNs ? delta : 1;
      f.lastCount = f.count;
      f.dropNextNs = controlLaw(now, f.count);
    }
    return p;
  }

  std::optional<Queued> dequeue(int64_t now) {
    if (!fq) return pop(flows[0]);
    for (;;) {
      std::deque<size_t>& head = !newFlows.empty() ? newFlows : oldFlows;
      if (head.empty()) return std::nullopt;
      Flow& f = flows[head.front()];
      if (f.deficit <= 0) {
        f.deficit += kQuantum;
        oldFlows.push_back(head.front());
        head.pop_front();
        f.list = Flow::Old;
        continue;
      }
      auto p = codelDequeue(f, now);
      if (!p) {
        // An empty new flow goes to the old list once, so that it cannot come back as new at once.
        if (&head == &newFlows && !oldFlows.empty()) {
          oldFlows.push_back(head.front());
          f.list = Flow::Old;
        } else {
          f.list = Flow::Idle;
        }
        head.pop_front();
        continue;
      }
      f.deficit -= p->bytes;
      return p;
    }
  }

  // Puts on the wire every packet whose turn has come by `now`; each is held for the delay after its
  // last byte left.
  void transmit(Delayer& d, int64_t now) {
    while (packets > 0 && freeNs <= now) {
      auto p = dequeue(now);
      if (!p) break;
      freeNs += static_cast<int64_t>(p->bytes * nsPerByte);
      d.admitAt(p->id, freeNs);
    }
  }
};

struct Context {
  Delayer* delayer;
  Link* link;  // null without --rate-mbit
};

// The flow key of an IPv4 packet: addresses, protocol, ports or the ICMP echo id (FNV-1a).
size_t flowOf(const unsigned char* pkt, int len) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const unsigned char* b, int n) {
    for (int i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  if (len < 20) return 0;
  const int ihl = (pkt[0] & 0x0f) * 4;
  mix(pkt + 9, 1);
  mix(pkt + 12, 8);
  if (pkt[9] == 6 || pkt[9] == 17) {
    if (len >= ihl + 4) mix(pkt + ihl, 4);
  } else if (pkt[9] == 1) {
    if (len >= ihl + 6) mix(pkt + ihl + 4, 2);
  }
  return h % kFlows;
}

int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
  auto* c = static_cast<Context*>(data);
  nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (!ph) return 0;
  const uint32_t id = ntohl(ph->packet_id);
  if (!c->link) {
    c->delayer->admit(id);
    return 0;
  }
  unsigned char* pkt = nullptr;
  const int len = nfq_get_payload(nfa, &pkt);
  uint32_t bytes = kQuantum;
  if (len >= 4) bytes = (static_cast<uint32_t>(pkt[2]) << 8 | pkt[3]) + kEthernetHeader;
  c->link->enqueue(id, bytes, len > 0 ? flowOf(pkt, len) : 0, nowNs());
  return 0;
}

// Accepts every held packet due by `until` with one batch verdict (ids rise in arrival order, and the
// batch covers every id up to the given one). Behind a link's queue the order is the link's, so each
// packet gets a verdict of its own.
bool release(nfq_q_handle* qh, Delayer& d, int64_t until, bool batch) {
  uint32_t last = 0;
  bool any = false;
  while (!d.held.empty() && d.held.front().releaseNs <= until) {
    last = d.held.front().id;
    if (!batch && nfq_set_verdict(qh, last, NF_ACCEPT, 0, nullptr) < 0) {
      std::perror("nfq-delay: verdict");
      return false;
    }
    any = true;
    d.held.pop_front();
  }
  if (!batch) return true;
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
  double queue = -1, delayMs = -1, jitterMs = 0, seconds = -1, seed = 1, rateMbit = 0;
  bool fqCodel = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--fq-codel") {
      fqCodel = true;
      continue;
    }
    double* target = a == "--queue"       ? &queue
                     : a == "--delay-ms"  ? &delayMs
                     : a == "--jitter-ms" ? &jitterMs
                     : a == "--seconds"   ? &seconds
                     : a == "--seed"      ? &seed
                     : a == "--rate-mbit" ? &rateMbit
                                          : nullptr;
    if (!target || i + 1 >= argc || !parseNumber(argv[++i], *target)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (queue < 0 || queue > 65535 || delayMs < 0 || seconds <= 0 || jitterMs > delayMs ||
      (fqCodel && rateMbit <= 0)) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  Delayer d;
  d.delayNs = static_cast<int64_t>(delayMs * 1e6);
  d.jitterNs = static_cast<int64_t>(jitterMs * 1e6);
  d.rng.seed(static_cast<uint64_t>(seed));
  Link link;
  link.nsPerByte = rateMbit > 0 ? 8e3 / rateMbit : 0;
  link.fq = fqCodel;
  Context ctx{&d, rateMbit > 0 ? &link : nullptr};

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  nfq_handle* h = nfq_open();
  if (!h) {
    std::perror("nfq-delay: nfq_open");
    return 1;
  }
  nfq_q_handle* qh = nfq_create_queue(h, static_cast<uint16_t>(queue), &onPacket, &ctx);
  if (!qh) {
    std::perror("nfq-delay: queue in use or not available");
    nfq_close(h);
    return 1;
  }
  link.qh = qh;
  // Metadata only: the verdict needs the id, not the payload; the link's queue reads the IPv4 and the
  // port header. GSO packets come whole, as they travel.
  int rc = ctx.link ? nfq_set_mode(qh, NFQNL_COPY_PACKET, 64) : nfq_set_mode(qh, NFQNL_COPY_META, 0);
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
  std::printf("nfq-delay: queue %d, %.3f +/- %.3f ms, %.0f s", static_cast<int>(queue), delayMs, jitterMs,
              seconds);
  if (ctx.link) std::printf(", %.3f Mbit/s through %s", rateMbit, fqCodel ? "fq_codel" : "a FIFO");
  std::printf("\n");
  std::fflush(stdout);

  const int64_t endNs = nowNs() + static_cast<int64_t>(seconds * 1e9);
  alignas(8) static char buf[1 << 17];
  int status = 0;
  while (!stopSignal) {
    const int64_t now = nowNs();
    if (now >= endNs) break;
    if (ctx.link) link.transmit(d, now);
    if (!release(qh, d, now, !ctx.link)) {
      status = 1;
      break;
    }
    int64_t waitNs = endNs - now;
    if (!d.held.empty()) waitNs = std::min(waitNs, d.held.front().releaseNs - now);
    if (!link.empty()) waitNs = std::min(waitNs, link.freeNs - now);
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
  if (ctx.link) {
    while (auto p = link.dequeue(INT64_MIN)) d.admitAt(p->id, 0);
  }
  release(qh, d, INT64_MAX, !ctx.link);
  std::printf("nfq-delay: queue %d passed %llu packets", static_cast<int>(queue),
              static_cast<unsigned long long>(d.packets));
  if (ctx.link) std::printf(", dropped %llu", static_cast<unsigned long long>(link.drops));
  std::printf("\n");
  nfq_destroy_queue(qh);
  nfq_close(h);
  return status;
}
