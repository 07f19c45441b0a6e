// `tarnwick serve` as a browser meets it: the built program on 127.0.0.1 with its provider
// pointed at an in-process scripted server, and plain-socket HTTP clients (TCP_NODELAY)
// holding GET /events open.
//
// BM_EmitCost/N: Broadcaster::Emit of one text event with N subscribers whose queues are
//   drained between batches of 32, in process; ns_per_emit is the time of one Emit.
// BM_FirstEvent: one POST /submit per iteration. first_event: from the moment the scripted
//   server's handler starts its answer (its first piece follows with no delay) to the
//   moment the first "text" data line is read at an /events client; submit_to_started:
//   from writing POST /submit to reading the "turn_started" data line.
// BM_Fanout/S: 64 clients on /events, plus S clients that never read (a tiny receive
//   buffer, their streams stalled in a write by an earlier 5 MB turn); one turn of 40 text
//   pieces per iteration, timed from POST /submit to the last of the 64 reading clients
//   getting "turn_done". Counters: events a client got per second, deliveries per second
//   over all clients, the fewest and most events one client got per turn.
// BM_ServeMemory: the program's resident memory idle and with 64 streams open.
// BM_StatusUnderLoad: the program under a descriptor limit of 4096 holding 1,000 idle
//   keep-alive connections (each after one GET /status) and 200 /events subscribers that
//   do not read; GET /status on a fresh connection per iteration. Counters: p50/p99 of
//   /status in ms (target p99 <= 50), the program's RSS with everything held (target
//   <= 64 MiB), and its thread count before and after (target: the same).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "live_child.h"
#include "serve/broadcaster.h"
#include "support/chat_script.h"
#include "support/scripted_server.h"

namespace {

using namespace tarnwick;
using bench::Clock;
using namespace std::chrono_literals;

int connectLocal(int port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string hostHeader(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

/// A JSON POST on a connection of its own; the response's status code, 0 on failure.
int post(int port, const std::string& path, const std::string& body) {
  const int fd = connectLocal(port);
  if (fd < 0) return 0;
  sendAll(fd, "POST " + path + " HTTP/1.1\r\n" + hostHeader(port) +
                  "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return resp.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(resp.c_str() + 9) : 0;
}

int submit(int port, const std::string& input) {
  return post(port, "/submit", R"({"input":")" + input + R"("})");
}

/// One GET /events client: a thread reads the stream and stamps each "data: " frame.
class EventClient {
 public:
  explicit EventClient(int port) : fd_(connectLocal(port)) {
    if (fd_ < 0 || !sendAll(fd_, "GET /events HTTP/1.1\r\n" + hostHeader(port) + "\r\n")) {
      throw std::runtime_error("cannot open /events");
    }
    reader_ = std::thread([this] { read(); });
  }
  ~EventClient() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;

  bool waitConnected() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return connected_ || eof_; }) && connected_;
  }
  size_t mark() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  /// The first data frame at or after from whose JSON contains needle; empty when none
  /// came within the timeout. *count gets the number of frames from `from` up to it.
  bench::StampedLine waitFrame(size_t from, const std::string& needle, std::chrono::milliseconds timeout,
                               size_t* count = nullptr) {
    std::unique_lock lock(mu_);
    bench::StampedLine found;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < frames_.size(); ++i) {
        if (frames_[i].text.find(needle) != std::string::npos) {
          found = frames_[i];
          if (count) *count = i + 1 - from;
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

 private:
  void read() {
    std::string buf;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0;) {
      const auto now = Clock::now();
      buf.append(chunk, static_cast<size_t>(n));
      std::lock_guard lock(mu_);
      for (size_t end; (end = buf.find("\n\n")) != std::string::npos; buf.erase(0, end + 2)) {
        const std::string frame = buf.substr(0, end);
        if (frame.find(": connected") != std::string::npos) connected_ = true;
        const size_t data = frame.find("data: ");
        if (data != std::string::npos) frames_.push_back({now, frame.substr(data + 6, 256)});
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  int fd_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bench::StampedLine> frames_;  // mu_
  bool connected_ = false;                  // mu_
  bool eof_ = false;                        // mu_
};

/// `tarnwick serve --addr 127.0.0.1:0` and the port it logged.
struct Serve {
  bench::LiveChild child;
  int port = 0;
  explicit Serve(const bench::BenchHome& home) : child({TW_BINARY, "serve", "--addr", "127.0.0.1:0"}, home) {
    static const std::regex re(R"(serve: listening"? addr=127\.0\.0\.1:([0-9]+))");
    const auto deadline = Clock::now() + 30s;
    while (port == 0 && Clock::now() < deadline) {
      std::smatch m;
      const std::string text = child.errText();
      if (std::regex_search(text, m, re)) {
        port = std::stoi(m[1]);
      } else {
        std::this_thread::sleep_for(1ms);  // start-up, not measured
      }
    }
  }
};

void BM_EmitCost(benchmark::State& state) {
  serve::Broadcaster b;
  std::vector<serve::Subscription> subs;
  for (int64_t i = 0; i < state.range(0); ++i) subs.push_back(b.Subscribe());
  event::Event e;
  e.Kind = event::Kind::kText;
  e.Text = "a streamed piece of the answer, <b>with</b> markup & an escape";
  constexpr int kBatch = 32;  // below the queue size, so every offer is taken
  double totalNs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) b.Emit(e);
    const auto end = Clock::now();
    const double ns = std::chrono::duration<double, std::nano>(end - start).count();
    totalNs += ns;
    state.SetIterationTime(ns / 1e9);
    for (auto& s : subs) {
      while (s.queue.TryRecv()) {
      }
    }
  }
  state.counters["ns_per_emit"] = totalNs / (static_cast<double>(state.iterations()) * kBatch);
  for (auto& s : subs) s.unsubscribe();
}
BENCHMARK(BM_EmitCost)->Arg(0)->Arg(1)->Arg(64)->UseManualTime()->Unit(benchmark::kNanosecond);

void BM_FirstEvent(benchmark::State& state) {
  testsupport::ScriptedServer server;
  std::atomic<int64_t> answeredNs{0};
  server.Route("POST", "/v1/chat/completions", [&](const testsupport::RecordedRequest&) {
    answeredNs = bench::monoNs(Clock::now());
    return testsupport::ChatTurn().Text("hello there").Text(" and more").Usage(10, 2, 0).Response();
  });
  bench::BenchHome home(server.BaseURL());
  Serve serve(home);
  if (serve.port == 0) {
    state.SkipWithError(("serve did not listen: " + serve.child.errText()).c_str());
    return;
  }
  EventClient events(serve.port);
  if (!events.waitConnected()) {
    state.SkipWithError("no : connected on /events");
    return;
  }
  std::vector<double> first, started;
  for (auto _ : state) {
    const size_t from = events.mark();
    answeredNs = 0;
    const auto sent = Clock::now();
    const int status = submit(serve.port, "say hello");
    const auto turnStarted = events.waitFrame(from, R"("kind":"turn_started")", 30s);
    const auto text = events.waitFrame(from, R"("kind":"text")", 30s);
    const auto done = events.waitFrame(from, R"("kind":"turn_done")", 30s);
    if (status != 202 || turnStarted.text.empty() || text.text.empty() || done.text.empty() ||
        answeredNs == 0) {
      state.SkipWithError(("the turn did not count: status " + std::to_string(status)).c_str());
      break;
    }
    const double firstMs = (bench::monoNs(text.at) - answeredNs.load()) / 1e6;
    first.push_back(firstMs);
    started.push_back(std::chrono::duration<double, std::milli>(turnStarted.at - sent).count());
    state.SetIterationTime(firstMs / 1e3);
  }
  const auto [fMedian, fP90] = bench::medianP90(first);
  const auto [sMedian, sP90] = bench::medianP90(started);
  state.counters["first_event_median_ms"] = fMedian;
  state.counters["first_event_p90_ms"] = fP90;
  state.counters["submit_to_started_median_ms"] = sMedian;
  state.counters["submit_to_started_p90_ms"] = sP90;
}
BENCHMARK(BM_FirstEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

constexpr int kClients = 64;
constexpr int kPieces = 40;  // below the queue size: a client that keeps up loses nothing
// An untimed turn of 5 MB of text, more than a socket's largest send buffer, sent before
// the 64 clients connect: a client that never reads has its stream blocked in a write
// from then on.
constexpr int kFloodPieces = 50;

/// Opens n clients on /events, each past ": connected"; empty when one failed.
std::vector<std::unique_ptr<EventClient>> openClients(int port, int n) {
  std::vector<std::unique_ptr<EventClient>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<EventClient>(port));
    if (!clients.back()->waitConnected()) return {};
  }
  return clients;
}

void BM_Fanout(benchmark::State& state) {
  testsupport::ScriptedServer server;
  testsupport::ChatTurn turn, flood;
  for (int i = 0; i < kPieces; ++i) turn.Text("piece " + std::to_string(i) + " ");
  for (int i = 0; i < kFloodPieces; ++i) flood.Text(std::string(100 << 10, 'x'));
  const testsupport::ScriptedResponse answer = turn.Usage(10, kPieces, 0).Response();
  const testsupport::ScriptedResponse floodAnswer = flood.Usage(10, kFloodPieces, 0).Response();
  std::atomic<bool> flooding{true};
  server.Route("POST", "/v1/chat/completions",
               [&](const testsupport::RecordedRequest&) { return flooding ? floodAnswer : answer; });
  bench::BenchHome home(server.BaseURL());
  Serve serve(home);
  if (serve.port == 0) {
    state.SkipWithError(("serve did not listen: " + serve.child.errText()).c_str());
    return;
  }
  // Clients that never read: their requests are sent, their bytes never taken. The
  // flood is watched by one reading client, then dropped from the history by /new.
  std::vector<int> silent;
  for (int64_t i = 0; i < state.range(0); ++i) {
    const int fd = connectLocal(serve.port, 1024);
    sendAll(fd, "GET /events HTTP/1.1\r\n" + hostHeader(serve.port) + "\r\n");
    silent.push_back(fd);
  }
  const char* failed = nullptr;
  {
    EventClient probe(serve.port);
    const size_t from = probe.mark();
    if (!probe.waitConnected() || submit(serve.port, "flood") != 202 ||
        probe.waitFrame(from, R"("kind":"turn_done")", 120s).text.empty()) {
      failed = "the 5 MB turn failed";
    }
  }
  flooding = false;
  if (!failed && post(serve.port, "/new", "{}") != 204) failed = "POST /new failed";
  auto clients = failed ? decltype(openClients(0, 0)){} : openClients(serve.port, kClients);
  if (!failed && clients.empty()) failed = "a client got no : connected";

  // One turn: from POST /submit to the last reading client's "turn_done"; false when a
  // reading client missed it. Adds each client's event count to the totals.
  size_t fewest = SIZE_MAX, most = 0, delivered = 0;
  const auto runTurn = [&](double* seconds) {
    std::vector<size_t> from;
    for (auto& c : clients) from.push_back(c->mark());
    const auto sent = Clock::now();
    if (submit(serve.port, "stream it") != 202) return false;
    Clock::time_point last = sent;
    size_t lo = SIZE_MAX, hi = 0, sum = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      size_t n = 0;
      const auto done = clients[i]->waitFrame(from[i], R"("kind":"turn_done")", 30s, &n);
      if (done.text.empty()) return false;
      last = std::max(last, done.at);
      lo = std::min(lo, n);
      hi = std::max(hi, n);
      sum += n;
    }
    if (seconds) {
      *seconds = std::chrono::duration<double>(last - sent).count();
      fewest = std::min(fewest, lo);
      most = std::max(most, hi);
      delivered += sum;
    }
    return true;
  };
  for (int i = 0; !failed && i < 10; ++i) failed = !runTurn(nullptr) ? "a warm-up turn failed" : nullptr;
  if (failed) {
    state.SkipWithError(failed);
    for (int fd : silent) ::close(fd);
    return;
  }
  double total = 0;
  for (auto _ : state) {
    double s = 0;
    if (!runTurn(&s)) {
      state.SkipWithError("a reading client missed turn_done");
      break;
    }
    total += s;
    state.SetIterationTime(s);
  }
  if (total > 0) {
    state.counters["events_per_s_per_client"] = static_cast<double>(delivered) / kClients / total;
    state.counters["deliveries_per_s"] = static_cast<double>(delivered) / total;
  }
  state.counters["fewest_events_per_turn"] = static_cast<double>(fewest == SIZE_MAX ? 0 : fewest);
  state.counters["most_events_per_turn"] = static_cast<double>(most);
  clients.clear();
  for (int fd : silent) ::close(fd);
}
BENCHMARK(BM_Fanout)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Resident memory of the program once listening, and with 64 event streams open.
void BM_ServeMemory(benchmark::State& state) {
  testsupport::ScriptedServer server;
  bench::BenchHome home(server.BaseURL());
  for (auto _ : state) {
    Serve serve(home);
    if (serve.port == 0) {
      state.SkipWithError("serve did not listen");
      break;
    }
    const long idle = bench::rssKiB(serve.child.pid());
    auto clients = openClients(serve.port, kClients);
    if (clients.empty()) {
      state.SkipWithError("a client got no : connected");
      break;
    }
    state.counters["rss_idle_KiB"] = static_cast<double>(idle);
    state.counters["rss_64_streams_KiB"] = static_cast<double>(bench::rssKiB(serve.child.pid()));
  }
}
BENCHMARK(BM_ServeMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

/// Threads of a process (the Threads: line of its status), 0 when it cannot be read.
long threadsOf(pid_t pid) {
  std::istringstream in(bench::readWhole("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return 0;
}

/// Reads from fd until the text holds needle or 30 s pass; the text read.
std::string readUntil(int fd, const std::string& needle) {
  std::string got;
  char buf[4096];
  const auto deadline = Clock::now() + 30s;
  while (got.find(needle) == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void BM_StatusUnderLoad(benchmark::State& state) {
  // The program inherits the limit; this process needs the same room for its own ends.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  const rlimit saved = rl;
  rl.rlim_cur = std::min<rlim_t>(4096, rl.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  testsupport::ScriptedServer server;
  bench::BenchHome home(server.BaseURL());
  Serve serve(home);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  if (serve.port == 0) {
    state.SkipWithError(("serve did not listen: " + serve.child.errText()).c_str());
    return;
  }
  rl.rlim_cur = std::min<rlim_t>(8192, rl.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  const std::string status = "GET /status HTTP/1.1\r\n" + hostHeader(serve.port) + "\r\n";
  const std::string statusClose =
      "GET /status HTTP/1.1\r\n" + hostHeader(serve.port) + "Connection: close\r\n\r\n";
  // Warm: one answer, so the handler threads exist before counting.
  {
    const int fd = connectLocal(serve.port);
    sendAll(fd, statusClose);
    readUntil(fd, "\n}");
    ::close(fd);
  }
  const long threadsBefore = threadsOf(serve.child.pid());
  std::vector<int> held;
  const char* failed = nullptr;
  for (int i = 0; i < 1000 && !failed; ++i) {
    const int fd = connectLocal(serve.port);
    if (fd < 0 || !sendAll(fd, status) || readUntil(fd, "}").find("HTTP/1.1 200") != 0) {
      failed = "an idle connection's first /status failed";
    }
    held.push_back(fd);
  }
  for (int i = 0; i < 200 && !failed; ++i) {
    const int fd = connectLocal(serve.port, 4096);
    if (fd < 0 || !sendAll(fd, "GET /events HTTP/1.1\r\n" + hostHeader(serve.port) + "\r\n") ||
        readUntil(fd, ": connected").find(": connected") == std::string::npos) {
      failed = "an /events subscriber got no : connected";
    }
    held.push_back(fd);
  }
  std::vector<double> ms;
  for (auto _ : state) {
    if (failed) break;
    const auto t0 = Clock::now();
    const int fd = connectLocal(serve.port);
    sendAll(fd, statusClose);
    const std::string got = readUntil(fd, "\n}");
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ::close(fd);
    if (got.find("HTTP/1.1 200") != 0) {
      failed = "/status failed under load";
      break;
    }
    ms.push_back(took);
    state.SetIterationTime(took / 1e3);
  }
  if (failed) state.SkipWithError(failed);
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["status_p50_ms"] = ms[ms.size() / 2];
    state.counters["status_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  state.counters["rss_held_KiB"] = static_cast<double>(bench::rssKiB(serve.child.pid()));
  state.counters["threads_before"] = static_cast<double>(threadsBefore);
  state.counters["threads_held"] = static_cast<double>(threadsOf(serve.child.pid()));
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}
BENCHMARK(BM_StatusUnderLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
