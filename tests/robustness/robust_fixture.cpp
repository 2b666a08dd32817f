// The helpers of the robustness tests: processes, the server, the proxy, patch roots.
#include "robust_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace robust {

namespace {

// Failures are thrown, not ended with exit, so they unwind to the test that called. The system's
// error text is added when errno is non-zero.
[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error(what + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
}

// The steady clock does not jump when the wall clock is set, so the deadlines built on it hold
// their length.
int64_t MsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One send may take just part of the bytes, so this loops until all are handed over. MSG_NOSIGNAL
// turns a peer that has gone into a false return; without it SIGPIPE could end the whole test
// process.
bool SendAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void CloseSocket(int fd, bool reset) {
  if (reset) {
    // Lingering for zero seconds makes close drop unsent data and send a reset, so the peer sees a
    // broken connection instead of an orderly end.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(fd);
}

}  // namespace

const char* Programs::Client() { return KESPATCH_PATH; }
const char* Programs::QuickClient() { return KESPATCH_QUICK_PATH; }
const char* Programs::Server() { return KESPATCH_SERVER_PATH; }
const char* Programs::Pack() { return KESPACK_PATH; }
const char* Programs::StandInGame() { return KESEXE_PATH; }
const char* Programs::FaultClient() { return KESPATCH_FAULTS_PATH; }
const char* Programs::KeyedClient() { return KESPATCH_TESTKEY_PATH; }
const char* Programs::TestKeyDir() { return KES_TEST_KEY_DIR; }

WorkFolder::WorkFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp writes the final name over the X's, so it needs a writable string and path_ is taken
  // afterwards. An empty TMPDIR counts as unset.
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kespatch-robust.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp");
  path_ = pattern;
}

WorkFolder::~WorkFolder() {
  if (std::getenv("KESPATCH_KEEP") != nullptr) {
    std::fprintf(stderr, "kept %s\n", path_.c_str());
    return;
  }
  // The error_code form reports trouble without throwing, which a destructor must not do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string Exit::Describe() const {
  std::ostringstream text;
  // The bound is tested first because WaitFor also records the SIGKILL it sent; otherwise a
  // timeout would read as a plain death by signal.
  if (timedOut)
    text << "still running at its bound (killed)";
  else if (exited)
    text << "exit status " << status;
  else
    text << "killed by signal " << signal;
  text << ", peak RSS " << maxRssKb << " KiB";
  return text.str();
}

pid_t Spawn(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& env,
            const fs::path& input, const fs::path& log) {
  // The array borrows the characters of argv's strings, which must stay unchanged until exec.
  // execv needs the closing null, and the reserve leaves room for it.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    // Both files are opened before chdir, so relative input and log paths are resolved from the
    // test's own directory, while a relative program path is resolved from cwd. An empty input
    // path gives the child an immediate end of input.
    int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    // O_APPEND keeps what an earlier process wrote to the same log, so a caller that wants one
    // run's output alone must remove the file first, as RunProgram does.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be written twice. The waiting side sees 126 for a failed setup and 127 for
    // a failed exec.
    if (in < 0 || out < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // putenv keeps the pointer it gets, which is enough here since exec follows. Entries are added
    // to the inherited environment, and a later one replaces an earlier one of the same name.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    // The test may have blocked signals or set SIGPIPE aside; the child starts as usual.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// A "Name:   123 kB" field of /proc/PID/status, or -1.
long StatusFieldKb(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    // The field is matched from the start of the line and must include its colon. strtol then
    // skips the blanks and stops at the unit: "VmHWM:   5120 kB" gives 5120. A process that is
    // gone has no file to read, so the result is -1.
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return -1;
}

// Polls about every 2 ms instead of blocking, so that it can both sample memory and keep the
// bound. The child has been reaped when this returns, so its pid must not be used again.
Exit WaitFor(pid_t pid, std::chrono::milliseconds bound) {
  Exit result;
  int64_t deadline = MsNow() + bound.count();
  int status = 0;
  rusage usage{};
  // The child's own high-water mark, read while it runs: ru_maxrss would also count the
  // pages of this (large) test process that the child held between fork and exec.
  long peakKb = -1;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  for (;;) {
    // Only once the child runs the client's program (until exec it is a copy of us).
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != self) {
      // Sampled before wait4, because the /proc entry disappears once the child is reaped. The
      // maximum keeps the last good figure when a later read gives -1.
      peakKb = std::max(peakKb, StatusFieldKb(pid, "VmHWM:"));
    }
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) Die("wait4");
    // Checked after wait4, so a child found finished in this pass is not counted as late. The
    // second wait4 blocks, which leaves no zombie after the kill.
    if (MsNow() > deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      break;
    }
    usleep(2000);
  }
  // A child that ended before any sample was taken falls back to the kernel's figure, which Linux
  // also gives in KiB.
  result.maxRssKb = peakKb > 0 ? peakKb : usage.ru_maxrss;
  if (WIFEXITED(status)) {
    // The child may exit by itself between the deadline check and the kill; it is still reported
    // as timed out, not as exited.
    result.exited = !result.timedOut;
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// A missing file reads as empty text. PatchState and the wait for the server's log line rely on
// that.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  // A bare file name has an empty parent, which create_directories would reject.
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before a child process is started to read it.
  std::ofstream(path, std::ios::binary) << text;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  // The same size and seed give the same bytes on each run. The shifts below would stay at zero
  // forever from a zero state; a 32-bit seed cannot cancel the constant's upper half, so that
  // state is not reached.
  uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

long RssKb(pid_t pid) { return StatusFieldKb(pid, "VmRSS:"); }

int OpenFds(pid_t pid) {
  std::error_code ec;
  int count = 0;
  // With the error_code forms, a process that ends during the count gives -1 instead of an
  // exception.
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return ec ? -1 : count;
}

void RaiseFdLimit(uint64_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) return;
  // Raising the hard limit needs privilege, so other users are held to the present one: with 4096
  // wanted, a soft limit of 1024 and a hard limit of 2048, the soft limit becomes 2048.
  if (limit.rlim_max < wanted && geteuid() == 0) limit.rlim_max = wanted;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// --- ServerProcess ---

fs::path FindProgram(const std::string& name) {
  // The sbin folders are often not in an ordinary user's PATH, so they are looked at explicitly,
  // and before PATH.
  std::vector<fs::path> places = {"/usr/sbin", "/usr/local/sbin"};
  if (const char* path = std::getenv("PATH")) {
    std::stringstream parts(path);
    for (std::string dir; std::getline(parts, dir, ':');)
      if (!dir.empty()) places.emplace_back(dir);
  }
  for (const fs::path& dir : places) {
    std::error_code ec;
    // A folder can also pass the X_OK test, hence the check for a regular file first.
    if (fs::is_regular_file(dir / name, ec) && access((dir / name).c_str(), X_OK) == 0) return dir / name;
  }
  return {};
}

ServerProcess::ServerProcess(const fs::path& root, const fs::path& log, const std::vector<std::string>& extra,
                             int descriptorLimit)
    : log_(log) {
  std::vector<std::string> argv;
  // prlimit sets the limit and then becomes the server (exec), so the pid is the server's.
  if (descriptorLimit > 0) {
    const fs::path prlimit = FindProgram("prlimit");
    if (prlimit.empty()) Die("prlimit (util-linux, which scripts/setup installs) is not installed");
    argv = {prlimit.string(), "--nofile=" + std::to_string(descriptorLimit), "--"};
  }
  // Port 0 lets the kernel choose a free port, so servers of parallel tests do not collide. The
  // real number is read back from the log below.
  const std::vector<std::string> program = {Programs::Server(), "--root", root.string(), "--listen", "127.0.0.1",
                                            "--port",           "0"};
  argv.insert(argv.end(), program.begin(), program.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  pid_ = Spawn(argv, root.parent_path(), {}, {}, log);
  // Construction returns once this line appears, so a test can connect at once. The first match
  // counts and Spawn appends, so each server needs a log without an older such line.
  const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  int64_t deadline = MsNow() + 20000;
  while (MsNow() < deadline) {
    std::smatch m;
    std::string text = ReadText(log_);
    if (std::regex_search(text, m, listening)) {
      port_ = static_cast<uint16_t>(std::stoi(m[1]));
      return;
    }
    int status = 0;
    // A server that fails at start is noticed here without waiting out the 20 s. waitpid has
    // reaped it, so pid_ is cleared before the throw.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      Die("kespatch-server ended at start: " + text);
    }
    usleep(5000);
  }
  Die("kespatch-server did not listen within 20 s: " + ReadText(log_));
}

ServerProcess::~ServerProcess() { Stop(); }

// A test may call this to examine how the server ended; the destructor's later call then finds
// pid_ cleared and does nothing. A server that ignores SIGTERM for 20 s is killed by WaitFor and
// reported as timed out.
Exit ServerProcess::Stop() {
  Exit e;
  if (pid_ <= 0) return e;
  kill(pid_, SIGTERM);
  e = WaitFor(pid_, 20s);
  pid_ = -1;
  return e;
}

// --- Proxy ---

Proxy::Proxy(uint16_t upstream, uint16_t port) : upstream_(upstream) {
  // Close-on-exec keeps the programs started by Spawn from inheriting the port, which would stay
  // taken after the proxy is gone.
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets the port be bound again while connections of an earlier proxy are still in TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  // Another run of the end-to-end tests (another preset, another engineer) may hold the
  // client's port for a while: wait for it rather than fail at once.
  int64_t deadline = MsNow() + 120000;
  while (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EADDRINUSE || MsNow() > deadline) Die("cannot listen on 127.0.0.1:" + std::to_string(port));
    usleep(100000);
  }
  if (listen(listener_, 1024) != 0) Die("listen");
  if (pipe2(wake_, O_CLOEXEC) != 0) Die("pipe");
  // Started last, because the loop uses both the listener and the wake pipe.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Proxy::~Proxy() {
  // The flag is set before the byte is written, so a thread woken by the pipe finds it set. Nobody
  // reads that byte: the pipe stays readable and wakes the acceptor and all the relays.
  stop_ = true;
  (void)!write(wake_[1], "x", 1);
  // The acceptor goes first, so no relay can be added after the list is taken. The descriptors are
  // closed last, since the threads poll them until they are joined.
  acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard<std::mutex> guard(lock_);
    relays.swap(relays_);
  }
  for (std::thread& t : relays) t.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

void Proxy::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (stop_) return;
    if (!(p[0].revents & POLLIN)) continue;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    // The cut and the reset are fixed when a connection is accepted, so a change affects later
    // connections. The piece size and delay are read again during the relay and act on running
    // ones.
    uint64_t cut = cutAfter_.load();
    bool reset = reset_.load();
    std::lock_guard<std::mutex> guard(lock_);
    // Finished relays stay in the list as joinable threads until the destructor joins them.
    relays_.emplace_back([this, client, cut, reset] { Relay(client, cut, reset); });
  }
}

namespace {

// Moves what from has, at most want bytes, on to to. 0 when from's side has ended or to
// takes nothing more (from is then closed for the relay, to told by a shutdown), -1 on an
// error that ends the relay, else the bytes moved.
ssize_t Forward(int from, int to, std::vector<char>& buffer, size_t want, bool& fromOpen) {
  // want must be above zero, since a recv of no bytes returns 0 and would be taken for the end of
  // the stream.
  ssize_t n = recv(from, buffer.data(), want, 0);
  if (n > 0 && SendAll(to, buffer.data(), static_cast<size_t>(n))) return n;
  fromOpen = false;
  // Just the sending half is shut, so the other direction goes on: a client that has finished its
  // request still gets the rest of the answer.
  shutdown(to, SHUT_WR);
  return n < 0 ? -1 : 0;
}

}  // namespace

void Proxy::Relay(int client, uint64_t cutAfter, bool reset) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(upstream_);
  int one = 1;
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  uint64_t relayed = 0;
  // Shared by all relays: it starts again with each connection, and with several at once it holds
  // the count of whichever wrote last.
  lastRelayed_ = 0;
  if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // A server that cannot be reached is shown to the client as a reset, whatever the reset
    // setting.
    CloseSocket(client, true);
    close(server);
    return;
  }
  std::vector<char> buffer(65536);
  bool clientOpen = true, serverOpen = true;
  while (!stop_ && (clientOpen || serverOpen)) {
    // Tested before polling, so a cut of 0 ends the connection before any byte is passed on,
    // though after the server was connected. Bytes from the client do not count.
    if (relayed >= cutAfter) break;
    pollfd p[3] = {{client, static_cast<short>(clientOpen ? POLLIN : 0), 0},
                   {server, static_cast<short>(serverOpen ? POLLIN : 0), 0},
                   {wake_[0], POLLIN, 0}};
    // The timeout brings the loop back to its condition at least once a second even when both
    // sides are silent.
    if (poll(p, 3, 1000) <= 0) continue;
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && Forward(client, server, buffer, buffer.size(), clientOpen) < 0)
      break;
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      size_t want = std::min(buffer.size(), piece_.load());
      // Shortens the last piece so that the cut falls on the exact byte: with a cut at 100000 and
      // 65536 already relayed, at most 34464 are read.
      if (cutAfter != kNoCut) want = static_cast<size_t>(std::min<uint64_t>(want, cutAfter - relayed));
      ssize_t n = Forward(server, client, buffer, want, serverOpen);
      if (n < 0) break;
      if (n > 0) {
        relayed += static_cast<uint64_t>(n);
        lastRelayed_ = relayed;
        // The pause follows each piece, so piece size and delay together set the speed: 1000 bytes
        // and 10 ms give at most about 100 kB per second.
        if (int delay = delayMs_.load(); delay > 0) usleep(static_cast<useconds_t>(delay) * 1000);
      }
    }
    if (!clientOpen && !serverOpen) break;
  }
  CloseSocket(client, reset);
  CloseSocket(server, reset);
}

// --- Releases and game folders ---

namespace {}  // namespace

// Blocks until the pack program ends, so successive calls make patches in call order. They share
// one log, so the text of a failure also holds the output of earlier calls in the same work
// folder.
void Publish(const fs::path& work, const fs::path& root, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {Programs::Pack(), "publish", root.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  fs::path log = work / "publish.log";
  Exit e = WaitFor(Spawn(argv, work, {}, {}, log), 120s);
  if (!e.exited || e.status != 0) Die("kespack publish failed: " + ReadText(log));
}

namespace {

void Put(Release& r, const fs::path& tree, const std::string& name, const std::string& bytes) {
  WriteText(tree / name, bytes);
  // A later Put of the same name replaces the earlier bytes, so the map ends as the state expected
  // after the last patch.
  r.files[name] = bytes;
}

}  // namespace

Release MakeRelease(const fs::path& work, size_t big, uint32_t seed) {
  Release r;
  r.root = work / "root";
  fs::create_directories(r.root);
  // Each source tree holds just what its patch adds or changes. For example m1.map comes from the
  // first tree and again from the second, and the second edition is the one expected.
  const fs::path s1 = work / "src1", s2 = work / "src2", s3 = work / "src3", plain = work / "plain";

  Put(r, s1, "data/maps/m1.map", "map one\n");
  Put(r, s1, "data/big.bin", RandomBytes(big, seed));
  Put(r, s1, "readme.txt", "first release\n");
  fs::create_directories(s1 / "data/empty");
  // Plain files are named to be served before their patch's package: a client records
  // the patch when its package is unpacked, so anything served after it could be missed.
  WriteText(plain / "1/aa_notes.txt", RandomBytes(70000, seed + 1));
  r.files["aa_notes.txt"] = ReadText(plain / "1/aa_notes.txt");
  Publish(work, r.root, {s1.string(), "--plain", (plain / "1/aa_notes.txt").string()});

  Put(r, s2, "data/maps/m1.map", "map one, second edition\n");
  Put(r, s2, "data/maps/m2.map", RandomBytes(200000, seed + 2));
  WriteText(plain / "2/ab_manual.txt", "manual\n");
  r.files["ab_manual.txt"] = "manual\n";
  WriteText(work / "notice.txt", "Server maintenance at 10:00");
  Publish(work, r.root,
          {s2.string(), "--plain", (plain / "2/ab_manual.txt").string(), "--notice", (work / "notice.txt").string()});

  Put(r, s3, "readme.txt", "third release\n");
  Put(r, s3, "data/sounds/s1.wav", RandomBytes(big / 3, seed + 3));
  Publish(work, r.root, {s3.string()});
  r.lastPatch = 3;
  // The trailing slash marks an empty folder, in the same form CompareGame uses for those it
  // finds.
  r.files["data/empty/"] = "";  // a folder

  // Adds up the sizes of the published files, leaving out the notice, which is not part of the
  // install.
  for (auto it = fs::recursive_directory_iterator(r.root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && it->path().filename() != "notice.txt") r.bytes += it->file_size();
  }
  return r;
}

void MakeGame(const fs::path& game) {
  fs::create_directories(game);
  // CompareGame skips this file by name, so the two must agree on it.
  fs::copy_file(Programs::StandInGame(), game / "kesexe.exe", fs::copy_options::overwrite_existing);
}

int32_t PatchState(const fs::path& game) {
  std::string bytes = ReadText(game / "patch.inf");
  // A missing file reads as empty and so counts as patch 0, like one of any other wrong size.
  if (bytes.size() != 4) return 0;
  uint32_t v = 0;
  // The number is stored with its lowest byte first, so the loop starts at the last byte: 03 00 00
  // 00 gives 3. The cast to uint8_t stops bytes of 0x80 and above from being sign-extended.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
  return static_cast<int32_t>(v);
}

std::vector<std::string> CompareGame(const fs::path& game, const Release& release) {
  std::vector<std::string> differences;
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(game); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = fs::relative(it->path(), game).generic_string();
    // These names are relative to the game folder, so the same name in a subfolder is still
    // compared. patch.inf is checked by its number at the end.
    if (name == "kesexe.exe" || name == "syncstream_error.txt" || name == "patch.inf") continue;
    if (it->is_directory()) {
      // A folder with contents is implied by the names inside it; just an empty one needs an entry
      // of its own.
      if (fs::is_empty(it->path())) found[name + "/"] = "";
      continue;
    }
    found[name] = ReadText(it->path());
  }
  for (const auto& [name, bytes] : release.files) {
    auto f = found.find(name);
    if (f == found.end()) {
      differences.push_back("missing: " + name);
    } else if (f->second != bytes) {
      size_t at = 0;
      while (at < bytes.size() && at < f->second.size() && bytes[at] == f->second[at]) ++at;
      // When one file is the beginning of the other, the reported position is the shorter length:
      // "man" against "manual\n" differs at byte 3.
      differences.push_back("differs: " + name + " (" + std::to_string(f->second.size()) + " bytes, expected " +
                            std::to_string(bytes.size()) + ", first difference at byte " + std::to_string(at) + ")");
    }
  }
  // The reverse pass catches leftovers, such as temporary files or unexpected empty folders. An
  // empty result means that the install matches in full.
  for (const auto& [name, bytes] : found) {
    if (release.files.count(name) == 0) differences.push_back("not part of the install: " + name);
  }
  if (PatchState(game) != release.lastPatch)
    differences.push_back("patch.inf holds " + std::to_string(PatchState(game)) + ", expected " +
                          std::to_string(release.lastPatch));
  return differences;
}

namespace {

// The game client's record and the client's traces go beside the game folder, never in it.
std::vector<std::string> ClientEnvironment(const fs::path& game, const fs::path& runtime) {
  const std::string stem = (game.parent_path() / game.filename()).string();
  return {"XDG_RUNTIME_DIR=" + runtime.string(), "KESEXE_RECORD=" + stem + ".kesexe",
          "KESPATCH_TRACE_FILE=" + stem + ".trace"};
}

}  // namespace

// Returns while the client is still running, for tests that act on it meanwhile. The caller owns
// the pid and must reap it, for instance with WaitFor.
pid_t StartClient(const fs::path& game, const fs::path& log) {
  fs::path runtime = game.parent_path() / (game.filename().string() + ".run");
  fs::create_directories(runtime);
  // A runtime directory must be open to its owner alone, and the mode create_directories leaves
  // depends on the umask.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  return Spawn({Programs::Client()}, game, ClientEnvironment(game, runtime), {}, log);
}

ClientRun RunClient(const fs::path& game, const std::string& input, std::chrono::seconds bound, const char* program) {
  return RunProgram(program, game, {}, input, bound);
}

ClientRun RunProgram(const std::string& program, const fs::path& game, const std::vector<std::string>& env,
                     const std::string& input, std::chrono::seconds bound) {
  fs::path runtime = game.parent_path() / (game.filename().string() + ".run");
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  fs::path in;
  // Without input the path stays empty, and Spawn then connects standard input to /dev/null.
  if (!input.empty()) {
    in = game.parent_path() / (game.filename().string() + ".input");
    WriteText(in, input);
  }
  fs::path log = game.parent_path() / (game.filename().string() + ".log");
  // Spawn appends, so the old log is removed to leave just this run's output in the result.
  fs::remove(log);
  std::vector<std::string> environment = ClientEnvironment(game, runtime);
  // The caller's entries come last, so they override the defaults of the same name.
  environment.insert(environment.end(), env.begin(), env.end());
  pid_t pid = Spawn({program}, game, environment, in, log);
  ClientRun run;
  run.exit = WaitFor(pid, bound);
  run.output = ReadText(log);
  return run;
}

int SoakSeconds() {
  // An unset variable or one that is not a number gives 0.
  const char* s = std::getenv("KESPATCH_SOAK_SECONDS");
  return s != nullptr ? std::atoi(s) : 0;
}

}  // namespace robust
