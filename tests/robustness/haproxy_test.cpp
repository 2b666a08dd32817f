// Three kespatch-servers behind HAProxy (Debian's package) in TCP mode, configured as
// the shipped sample says, on the client's port 127.0.0.1:7431, with the real client in
// several game folders at once: the runs spread over the servers, and stopping one server
// mid-run (SIGTERM, then another by SIGKILL) loses only the runs it was serving; those
// complete on their next run, and every game folder ends as a clean install.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "robust_fixture.h"

namespace robust {
namespace {

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += "  " + l + "\n";
  return text;
}

// The shipped sample with this machine's addresses: the frontend on 127.0.0.1:7431, and
// the sample's server lines (their options kept) replaced by ours; the port not shared.
std::string ConfigFromSample(const std::vector<uint16_t>& ports, std::string& problem) {
  const std::string sample = ReadText(HAPROXY_SAMPLE);
  std::stringstream in(sample);
  std::string out, options;
  bool bind = false, servers = false;
  static const std::regex serverLine("^\\s*server\\s+\\S+\\s+\\S+(.*)$");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line == "global") {
      // HAProxy binds with SO_REUSEPORT, so a second one (another run of this test, from
      // another build folder) would share the port and take half of each one's clients.
      out += line + "\n    noreuseport\n";
    } else if (std::regex_match(line, std::regex("^\\s*bind\\s+:7431\\s*$"))) {
      out += "    bind 127.0.0.1:7431\n";
      bind = true;
    } else if (std::regex_match(line, m, serverLine)) {
      if (!servers) {
        options = m[1];
        for (size_t i = 0; i < ports.size(); ++i)
          out += "    server patch" + std::to_string(i + 1) + " 127.0.0.1:" + std::to_string(ports[i]) + options + "\n";
      }
      servers = true;
    } else {
      out += line + "\n";
    }
  }
  if (sample.empty())
    problem = std::string("cannot read ") + HAPROXY_SAMPLE;
  else if (!bind)
    problem = std::string(HAPROXY_SAMPLE) + " has no line \"bind :7431\" to put on 127.0.0.1";
  else if (out.find("noreuseport") == std::string::npos)
    problem = std::string(HAPROXY_SAMPLE) + " has no global section";
  else if (!servers)
    problem = std::string(HAPROXY_SAMPLE) + " has no server lines to replace";
  return out;
}

// Bytes a process has written, its file data sent by sendfile included.
uint64_t Written(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string field;
  uint64_t value = 0;
  while (io >> field >> value)
    if (field == "wchar:") return value;
  return 0;
}

bool Exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Whether process pid holds the listening socket of 127.0.0.1:port (another program may
// hold the port, so a successful connect proves nothing).
bool Listens(pid_t pid, uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::vector<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (address == local && state == "0A") inodes.push_back("socket:[" + inode + "]");
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(it->path(), lec).string();
    if (std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
  }
  return false;
}

// HAProxy in the foreground (-db), stopped by its pid.
class Haproxy {
 public:
  Haproxy(const fs::path& program, const fs::path& config, const fs::path& log) : log_(log) {
    // Another run of the tests on the client's port (another build folder) may hold it
    // for a while: HAProxy then ends at once, and is started again.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (pid_ < 0 && std::chrono::steady_clock::now() < deadline) {
      // A fresh log for each start: HAProxy's log lines do not keep to the end of the file
      // (its writes lose O_APPEND), and overwrote what an earlier start had left there.
      std::error_code ec;
      fs::remove(log, ec);
      pid_t pid = Spawn({program.string(), "-db", "-f", config.string()}, config.parent_path(), {}, {}, log);
      for (;;) {
        if (Exited(pid)) {
          WaitFor(pid, 1s);
          usleep(200000);
          break;
        }
        if (Listens(pid, 7431)) {
          pid_ = pid;
          break;
        }
        usleep(5000);
      }
    }
  }
  ~Haproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      WaitFor(pid_, 20s);
    }
  }
  Haproxy(const Haproxy&) = delete;
  Haproxy& operator=(const Haproxy&) = delete;
  bool Running() const { return pid_ > 0; }
  std::string Log() const { return ReadText(log_); }

 private:
  pid_t pid_ = -1;
  fs::path log_;
};

// A server's connection lines from byte from of its log on: the patch reported and the
// ending. Health checks (a connect and a close) report no patch ("-").
struct Connection {
  std::string patch, ending;
};
std::vector<Connection> Connections(const std::string& log, size_t from) {
  std::vector<Connection> found;
  static const std::regex line("peer [^ ]+ patch ([^:]+): [0-9]+ files, [0-9]+ bytes, ended: ([^\n]*)");
  const std::string text = log.substr(std::min(from, log.size()));
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
    found.push_back({(*it)[1], (*it)[2]});
  return found;
}
// HAProxy's line for each connection it relayed (option tcplog): the server it went to,
// after any redispatch.
struct Relayed {
  std::string server;
};
std::vector<Relayed> RelayedSince(const std::string& log, size_t from) {
  std::vector<Relayed> found;
  static const std::regex line("\\] kespatch kespatch_servers/(\\S+) \\S+ [0-9]+ \\S\\S ");
  const std::string text = log.substr(std::min(from, log.size()));
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) found.push_back({(*it)[1]});
  return found;
}

// A patch run, not a health check (a run stopped before its OP_HELLO arrived has no patch).
bool IsRun(const Connection& c) { return c.patch != "-" || c.ending == "server stopping"; }
bool IsDone(const Connection& c) { return c.ending == "done" || c.ending.rfind("done without OP_DONE_ACK", 0) == 0; }

class BehindHaproxy : public ::testing::Test {
 protected:
  void SetUp() override {
    haproxy_ = FindProgram("haproxy");
    ASSERT_FALSE(haproxy_.empty()) << "haproxy is not installed: this test needs Debian's haproxy package, which "
                                      "scripts/setup installs";
    // Large enough that every run is still receiving when a server is stopped.
    release_ = MakeRelease(work_.Path(), 6000000);
    std::vector<uint16_t> ports;
    for (int i = 0; i < 3; ++i) {
      // Each server has a root of its own, a copy of the same patches, as on separate machines.
      const fs::path root = work_ / ("root" + std::to_string(i + 1));
      fs::copy(release_.root, root, fs::copy_options::recursive);
      // As the sample says: the balancer sends each connection's PROXY header.
      servers_.push_back(std::make_unique<ServerProcess>(root, work_ / ("server" + std::to_string(i + 1) + ".log"),
                                                         std::vector<std::string>{"--proxy-protocol"}));
      ports.push_back(servers_.back()->Port());
    }
    std::string problem;
    WriteText(work_ / "haproxy.cfg", ConfigFromSample(ports, problem));
    ASSERT_EQ(problem, "");
    proxy_ = std::make_unique<Haproxy>(haproxy_, work_ / "haproxy.cfg", work_ / "haproxy.log");
    ASSERT_TRUE(proxy_->Running()) << "haproxy did not listen on 127.0.0.1:7431 within 120 s:\n" << proxy_->Log();
  }

  struct Round {
    std::vector<fs::path> games;
    std::vector<Exit> exits;
    int lost = 0, completed = 0;
    int runsOn[3] = {0, 0, 0};  // as HAProxy sent them
  };

  // The victim has sent part of a run's stream (2 MB of the 8): no run it serves can have
  // finished, and at least one is in the middle of its files.
  bool WaitUntilSending(ServerProcess& server, uint64_t sentBefore, const std::vector<pid_t>& pids) {
    const auto bound = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < bound) {
      if (Written(server.Pid()) >= sentBefore + (2u << 20)) return true;
      if (std::all_of(pids.begin(), pids.end(), Exited)) return false;
      usleep(500);
    }
    return false;
  }

  void StopServer(size_t victim, int signal) {
    ServerProcess& server = *servers_[victim];
    if (signal == SIGTERM) {
      Exit stopped = server.Stop();
      EXPECT_TRUE(stopped.exited && stopped.status == 0) << "server " << victim + 1 << ": " << stopped.Describe();
      return;
    }
    // Left unreaped until the fixture stops it, so its pid cannot go to another process.
    kill(server.Pid(), signal);
    const auto gone = std::chrono::steady_clock::now() + 20s;
    while (!Exited(server.Pid()) && std::chrono::steady_clock::now() < gone) usleep(1000);
    EXPECT_TRUE(Exited(server.Pid())) << "server " << victim + 1 << " outlived signal " << signal;
  }

  void WaitForRuns(Round& round, const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) round.exits.push_back(WaitFor(pid, 120s));
    for (size_t i = 0; i < pids.size(); ++i) {
      const Exit& e = round.exits[i];
      EXPECT_TRUE(e.exited && (e.status == 0 || e.status == 1))
          << round.games[i].filename() << ": " << e.Describe() << "\n"
          << ReadText(work_ / (round.games[i].filename().string() + ".log"));
      if (e.exited && e.status == 1) ++round.lost;
      if (e.exited && e.status == 0) ++round.completed;
    }
  }

  // What the logs say of a round's runs once they have settled.
  struct Logged {
    std::vector<Relayed> relayed;
    int done = 0;        // runs the other servers finished
    int victimDone = 0;  // runs the victim finished before it was stopped
    std::vector<std::string> unfinished;
  };

  // HAProxy and the servers log a connection once both of its ends have closed, which may
  // be just after the client ended: waits for every line. A run the victim finished before
  // it was stopped (on a busy machine this test may look at the victim's bytes late) is
  // not lost: its log line says so.
  Logged WaitForLogs(const Round& round, size_t runs, size_t victim, const std::vector<size_t>& from,
                     size_t proxyFrom) {
    Logged logged;
    const auto settle = std::chrono::steady_clock::now() + 20s;
    do {
      logged = Logged();
      logged.relayed = RelayedSince(proxy_->Log(), proxyFrom);
      for (const Connection& c : Connections(servers_[victim]->Log(), from[victim]))
        if (IsRun(c) && IsDone(c)) ++logged.victimDone;
      for (size_t s = 0; s < servers_.size(); ++s) {
        if (s == victim) continue;
        for (const Connection& c : Connections(servers_[s]->Log(), from[s])) {
          if (!IsRun(c)) continue;
          if (IsDone(c))
            ++logged.done;
          else
            logged.unfinished.push_back("server " + std::to_string(s + 1) + ": " + c.ending);
        }
      }
      const int accounted = logged.done + logged.victimDone + static_cast<int>(logged.unfinished.size());
      if (logged.relayed.size() >= runs && accounted >= round.completed) break;
      usleep(20000);
    } while (std::chrono::steady_clock::now() < settle);
    return logged;
  }

  // Starts the real client in count new game folders at once; once the server victim is
  // sending a file, stops it with signal; waits for every run, then checks that the runs
  // lost are exactly those HAProxy had sent to the victim, and that the other servers
  // finished each of theirs.
  Round RunAndStop(const std::string& name, int count, size_t victim, int signal) {
    Round round;
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
      round.games.push_back(work_ / (name + std::to_string(i)));
      MakeGame(round.games.back());
    }
    std::vector<size_t> from;
    for (const auto& s : servers_) from.push_back(s->Log().size());
    const size_t proxyFrom = proxy_->Log().size();
    const uint64_t sentBefore = Written(servers_[victim]->Pid());
    for (const fs::path& game : round.games)
      pids.push_back(StartClient(game, game.parent_path() / (game.filename().string() + ".log")));
    EXPECT_TRUE(WaitUntilSending(*servers_[victim], sentBefore, pids))
        << "no run reached server " << victim + 1 << " while it sent a file";
    StopServer(victim, signal);
    WaitForRuns(round, pids);
    const Logged logged = WaitForLogs(round, pids.size(), victim, from, proxyFrom);

    const std::string victimName = "patch" + std::to_string(victim + 1);
    int onVictim = 0;
    for (const Relayed& r : logged.relayed) {
      if (r.server.size() == 6 && r.server[5] >= '1' && r.server[5] <= '3') ++round.runsOn[r.server[5] - '1'];
      if (r.server == victimName) ++onVictim;
    }
    EXPECT_EQ(logged.relayed.size(), pids.size()) << "HAProxy's connection lines:\n" << proxy_->Log().substr(proxyFrom);
    EXPECT_GE(onVictim, 1) << "HAProxy sent no run to server " << victim + 1;
    EXPECT_EQ(round.lost, onVictim - logged.victimDone)
        << "the runs lost are not those HAProxy had sent to server " << victim + 1 << " (" << logged.victimDone
        << " of them finished before it stopped):\n"
        << proxy_->Log().substr(proxyFrom);
    EXPECT_EQ(Lines(logged.unfinished), "") << "runs the other servers did not finish";
    EXPECT_EQ(logged.done + logged.victimDone, round.completed)
        << "the runs completed and the servers' done lines disagree";
    return round;
  }

  // The lost runs again, one after another: each must complete, and then every game folder
  // must be a clean install.
  void CompleteAndCompare(const Round& round) {
    for (size_t i = 0; i < round.games.size(); ++i) {
      const fs::path& game = round.games[i];
      if (round.exits[i].exited && round.exits[i].status == 1) {
        ClientRun again = RunClient(game);
        EXPECT_TRUE(again.exit.exited && again.exit.status == 0)
            << game.filename() << ", next run: " << again.exit.Describe() << "\n"
            << again.output;
      }
      EXPECT_EQ(Lines(CompareGame(game, release_)), "") << game.filename();
    }
  }

  WorkFolder work_;
  fs::path haproxy_;
  Release release_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
  std::unique_ptr<Haproxy> proxy_;
};

TEST_F(BehindHaproxy, RunsSpreadOverTheServersAndAStoppedServerLosesOnlyItsOwnRuns) {
  constexpr int kGames = 6;
  uint64_t compared = 0;
  for (const auto& [name, bytes] : release_.files) compared += bytes.size();

  // Server 2 stopped by SIGTERM (it closes its connections and ends), then server 3
  // killed (SIGKILL): each time, the runs lost are those it was serving, and they complete
  // on their next run, on the servers left.
  Round first = RunAndStop("first", kGames, 1, SIGTERM);
  for (size_t s = 0; s < 3; ++s) EXPECT_GE(first.runsOn[s], 1) << "HAProxy sent no run to server " << s + 1;
  ASSERT_FALSE(HasFailure()) << proxy_->Log();
  CompleteAndCompare(first);

  Round second = RunAndStop("second", kGames, 2, SIGKILL);
  ASSERT_FALSE(HasFailure()) << proxy_->Log();
  CompleteAndCompare(second);
  // The server left stops cleanly (in a sanitizer build: with nothing reported).
  const Exit last = servers_[0]->Stop();
  EXPECT_TRUE(last.exited && last.status == 0) << last.Describe() << "\n" << servers_[0]->Log().substr(0, 20000);

  std::printf(
      "behind haproxy: %d game folders, %llu bytes compared in each; first round %d parallel runs over 3 servers "
      "(%d, %d, %d), server 2 stopped by SIGTERM mid-run: %d lost; second round %d parallel runs over servers 1 and "
      "3 (%d, %d), server 3 killed by SIGKILL mid-run: %d lost; every lost run completed on its next one\n",
      2 * kGames, static_cast<unsigned long long>(compared), kGames, first.runsOn[0], first.runsOn[1], first.runsOn[2],
      first.lost, kGames, second.runsOn[0], second.runsOn[2], second.lost);
}

// The sample's stick table: one source holds at most 256 connections through the balancer,
// one more is turned away there; the servers see the player's address, not the balancer's
// own, and time out connections that never send OP_HELLO.
TEST_F(BehindHaproxy, OneSourceHoldsAtMost256Connections) {
  constexpr int kLimit = 256;
  std::vector<int> held;
  auto connectOne = [] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(7431);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  std::vector<uint16_t> ports;
  for (int i = 0; i < kLimit + 1; ++i) {
    held.push_back(connectOne());
    ASSERT_GE(held.back(), 0) << i;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(held.back(), reinterpret_cast<sockaddr*>(&local), &size);
    ports.push_back(ntohs(local.sin_port));
  }
  // HAProxy's threads take them in any order: one of them, whichever came last, is
  // turned away at once; the others wait at their servers for an OP_HELLO (10 s).
  std::vector<uint16_t> turnedAway;
  const auto settle = std::chrono::steady_clock::now() + 3s;
  std::vector<bool> closed(held.size(), false);
  while (std::chrono::steady_clock::now() < settle) {
    for (size_t i = 0; i < held.size(); ++i) {
      if (closed[i]) continue;
      pollfd p{held[i], POLLIN, 0};
      if (poll(&p, 1, 0) == 1) {
        closed[i] = true;
        turnedAway.push_back(ports[i]);
      }
    }
    usleep(10000);
  }
  EXPECT_EQ(turnedAway.size(), 1u) << "connections closed at once of " << kLimit + 1 << " from one source";
  // A byte of OP_HELLO each, then gone: a player's connection, logged (one that sends
  // nothing is a health check, counted without a line).
  const uint8_t opcode = 1;
  for (size_t i = 0; i < held.size(); ++i)
    if (!closed[i]) send(held[i], &opcode, 1, MSG_NOSIGNAL);
  for (int fd : held) close(fd);
  std::erase_if(ports,
                [&](uint16_t p) { return std::find(turnedAway.begin(), turnedAway.end(), p) != turnedAway.end(); });
  // Each connection's line in its server's log names the client's own port, which only
  // the PROXY header carried (toward the servers HAProxy connects from ports of its own).
  std::vector<uint16_t> missing;
  const auto bound = std::chrono::steady_clock::now() + 30s;
  do {
    std::string all;
    for (const auto& s : servers_) all += s->Log();
    missing.clear();
    for (uint16_t port : ports)
      if (all.find("peer 127.0.0.1:" + std::to_string(port) + " patch -:") == std::string::npos)
        missing.push_back(port);
    if (missing.empty()) break;
    usleep(50000);
  } while (std::chrono::steady_clock::now() < bound);
  EXPECT_TRUE(missing.empty()) << missing.size() << " connections not logged under the player's address:\n"
                               << servers_[0]->Log();
}

}  // namespace
}  // namespace robust
