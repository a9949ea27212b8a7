#include "support/postgres_cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace torvak::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The cluster's socket is DIR/.s.PGSQL.<port>; a folder of its own, so the port is never taken.
constexpr const char* kPort = "5432";

// The newest PostgreSQL installed as Debian lays it out, or empty.
fs::path binDir() {
  fs::path best;
  int bestVersion = -1;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ignored)) {
    const fs::path bin = entry.path() / "bin";
    const int version = std::atoi(entry.path().filename().c_str());
    if (version > bestVersion && fs::exists(bin / "initdb") && fs::exists(bin / "postgres")) {
      best = bin;
      bestVersion = version;
    }
  }
  return best;
}

// initdb and postgres refuse to run as root: then they run as the postgres account.
struct Account {
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<Account> account() {
  if (geteuid() != 0) return Account{};
  const passwd* entry = getpwnam("postgres");
  if (!entry) return std::nullopt;
  return Account{true, entry->pw_uid, entry->pw_gid};
}

// Argument vectors built before fork: the child of a threaded process may only make async-signal-safe calls.
struct Command {
  explicit Command(std::vector<std::string> args) : words(std::move(args)) {
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
  }
  Command(const Command&) = delete;  // argv points into words
  Command& operator=(const Command&) = delete;
  std::vector<std::string> words;
  std::vector<char*> argv;
};

// In a forked child: output to the log, the account switched, then the program.
[[noreturn]] void execAs(const Account& who, const char* folder, int log, const Command& command) {
  dup2(log, STDOUT_FILENO);
  dup2(log, STDERR_FILENO);
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull >= 0) dup2(devNull, STDIN_FILENO);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (who.switchUser && (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0)) {
    _exit(126);
  }
  // The test's working folder may be closed to the postgres account; initdb looks up its own.
  if (chdir(folder) != 0) _exit(126);
  execv(command.argv[0], command.argv.data());
  _exit(127);
}

void sleepMs(long milliseconds) {
  const timespec step{milliseconds / 1000, milliseconds % 1000 * 1000000};
  nanosleep(&step, nullptr);
}

class Cluster {
 public:
  Cluster() {
    const fs::path bin = binDir();
    const auto who = account();
    if (bin.empty() || !who) throw std::runtime_error(postgresMissing());
    std::string pattern = (fs::temp_directory_path() / "torvak-pg-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a folder for PostgreSQL");
    folder_ = pattern;
    try {
      if (who->switchUser && chown(folder_.c_str(), who->uid, who->gid) != 0) {
        throw std::runtime_error("cannot hand " + folder_ + " to the postgres account");
      }
      logFile_ = folder_ + "/log";
      log_ = open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (log_ < 0) throw std::runtime_error("cannot create " + logFile_);
      const std::string data = folder_ + "/data";
      initdb(*who, Command({(bin / "initdb").string(), "-D", data, "-A", "trust", "--no-sync", "-U", "torvak",
                            "-E", "UTF8", "--locale=C", "--no-instructions"}));
      start(*who, Command({(bin / "postgres").string(), "-D", data, "-k", folder_, "-p", kPort, "-c",
                           "listen_addresses=", "-c", "fsync=off", "-F", "-c", "shared_buffers=16MB", "-c",
                           "max_connections=40"}));
      waitUntilReady();
    } catch (...) {
      shutDown();
      throw;
    }
  }

  ~Cluster() { shutDown(); }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  std::string newDatabase() {
    std::lock_guard lock(mutex_);
    const std::string name = "torvak_" + std::to_string(++databases_);
    PGconn* admin = PQconnectdb(conninfo("postgres").c_str());
    PGresult* created = PQexec(admin, ("CREATE DATABASE " + name).c_str());
    const bool done = PQresultStatus(created) == PGRES_COMMAND_OK;
    const std::string why = PQerrorMessage(admin);
    PQclear(created);
    PQfinish(admin);
    if (!done) throw std::runtime_error("CREATE DATABASE failed: " + why);
    return conninfo(name);
  }

 private:
  std::string conninfo(const std::string& database) const {
    return "host=" + folder_ + " port=" + kPort + " dbname=" + database + " user=torvak";
  }

  std::string logText() const {
    std::ifstream in(logFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void initdb(const Account& who, const Command& command) {
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) execAs(who, folder_.c_str(), log_, command);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("initdb failed:\n" + logText());
  }

  // postgres runs under a keeper process that holds the read end of a pipe from us: when the pipe closes
  // (our exit, or our death by any signal) the keeper stops postgres and removes the folder, so a killed
  // test run leaves neither behind.
  void start(const Account& who, const Command& command) {
    int lifeline[2];
    if (pipe2(lifeline, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const Command remove({"/bin/rm", "-rf", "--", folder_});
    const int lastFd = static_cast<int>(std::min(sysconf(_SC_OPEN_MAX), 65536L));
    keeper_ = fork();
    if (keeper_ < 0) {
      close(lifeline[0]);
      close(lifeline[1]);
      throw std::runtime_error("fork failed");
    }
    if (keeper_ == 0) keep(who, command, remove, lifeline[0], lastFd);
    close(lifeline[0]);
    lifeline_ = lifeline[1];
  }

  [[noreturn]] void keep(const Account& who, const Command& command, const Command& remove, int lifeline,
                         int lastFd) {
    // Only the pipe's end and the log stay open: no pipe or socket of the tests' is held up by the keeper.
    for (int fd = 3; fd < lastFd; ++fd) {
      if (fd != lifeline && fd != log_) close(fd);
    }
    // A Ctrl-C reaches the whole process group; the keeper goes only when the pipe closes.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &ignore, nullptr);
    const pid_t server = fork();
    if (server < 0) _exit(1);
    if (server == 0) execAs(who, folder_.c_str(), log_, command);
    pollfd end{lifeline, POLLIN, 0};
    for (;;) {
      char byte = 0;
      if (poll(&end, 1, 200) > 0 && read(lifeline, &byte, 1) <= 0) break;
      // A server that stopped by itself leaves its log for the tests to show; they remove the folder.
      if (waitpid(server, nullptr, WNOHANG) == server) _exit(1);
    }
    kill(server, SIGINT);  // fast shutdown
    for (int waited = 0; waitpid(server, nullptr, WNOHANG) == 0; ++waited) {
      if (waited == 300) kill(server, SIGKILL);
      sleepMs(50);
    }
    const pid_t remover = fork();
    if (remover == 0) execv(remove.argv[0], remove.argv.data());
    if (remover > 0) waitpid(remover, nullptr, 0);
    _exit(0);
  }

  void waitUntilReady() {
    const std::string target = conninfo("postgres") + " connect_timeout=5";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (PQping(target.c_str()) != PQPING_OK) {
      if (std::chrono::steady_clock::now() > deadline || waitpid(keeper_, nullptr, WNOHANG) == keeper_) {
        throw std::runtime_error("PostgreSQL did not start:\n" + logText());
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  void shutDown() {
    if (lifeline_ >= 0) close(lifeline_);
    lifeline_ = -1;
    if (keeper_ > 0) {
      while (waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    keeper_ = -1;
    if (log_ >= 0) close(log_);
    log_ = -1;
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  std::string folder_;
  std::string logFile_;
  int log_ = -1;
  pid_t keeper_ = -1;
  int lifeline_ = -1;
  std::mutex mutex_;
  int databases_ = 0;
};

}  // namespace

std::string postgresMissing() {
  if (binDir().empty()) {
    return "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb and postgres; Debian package "
           "postgresql)";
  }
  if (!account()) return "running as root, and there is no postgres account to run PostgreSQL as";
  return "";
}

bool postgresRequired() {
  const char* required = std::getenv("TORVAK_REQUIRE_POSTGRES");
  return required && std::string_view(required) == "1";
}

std::string newPostgresDatabase() {
  static Cluster cluster;
  return cluster.newDatabase();
}

}  // namespace torvak::test
