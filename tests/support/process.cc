/*
 * Runs child programs for tests: Process forks and executes one with its output on pipes, and
 * Server wraps a Process that prints the port it listens on. A reader thread per child drains both
 * pipes into out_ and err_ under mu_, so output can be searched while the child runs and a full
 * pipe does not stall it. Running and Kill collect the child with waitpid and pass its status to
 * Reap, after which exited_ keeps later calls off the pid.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#ifndef QUORVELLE_BUILD_DIR
#error "QUORVELLE_BUILD_DIR must be defined"
#endif

namespace testsupport {

std::string BuildDir() {
  if (const char* dir = getenv("QUORVELLE_BUILD_DIR")) return dir;
  return QUORVELLE_BUILD_DIR;
}
std::string QuorvelleBinary() { return BuildDir() + "/quorvelle"; }
std::string MongodBinary() { return BuildDir() + "/testbed/testbed-mongod"; }
std::string ElasticsearchBinary() { return BuildDir() + "/testbed/testbed-elasticsearch"; }

std::string FindOnPath(const std::string& name) {
  const char* path = getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  // For "/usr/bin:/bin", at is 0, then 9, then 14, which ends the loop. Empty entries are skipped,
  // so the current directory is not searched for them.
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& given, std::string* error) {
  // QUORVELLE_TEST_ENCODE_THREADS runs every daemon of a suite with that
  // many encoding threads, so one suite checks both ways of encoding; a
  // test's own -encode-threads comes later and wins.
  std::vector<std::string> argv = given;
  const char* encoders = getenv("QUORVELLE_TEST_ENCODE_THREADS");
  if (encoders && *encoders && !argv.empty() && argv[0] == QuorvelleBinary())
    argv.insert(argv.begin() + 1, std::string("-encode-threads=") + encoders);
  int out[2], err[2], exec_err[2];
  // Close-on-exec keeps these descriptors out of the executed program; the copies dup2 makes as 1
  // and 2 do not carry the flag. It also makes exec_err report: a successful exec closes it, a
  // failed one leaves it open for errno.
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(exec_err, O_CLOEXEC)) {
    if (error) *error = strerror(errno);
    return nullptr;
  }
  // Built before the fork, since a child forked from a threaded process should not allocate
  // memory. The pointers lead into argv, which must not change from here on.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    if (error) *error = strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Tests may block signals in their own threads; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(args[0], args.data());
    int e = errno;
    ssize_t ignored = write(exec_err[1], &e, sizeof e);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  // While the parent holds a write end, neither the read below nor the reader thread can see end
  // of file.
  close(out[1]);
  close(err[1]);
  close(exec_err[1]);
  int e = 0;
  // Blocks until the exec is decided: no bytes mean it succeeded, a whole int is the child's
  // errno.
  ssize_t n = read(exec_err[0], &e, sizeof e);
  close(exec_err[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    waitpid(pid, nullptr, 0);
    close(out[0]);
    close(err[0]);
    if (error) *error = argv[0] + ": " + strerror(e);
    return nullptr;
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->out_fd_ = out[0];
  p->err_fd_ = err[0];
  // The thread uses the object's address, which stays the same when the unique_ptr is moved; the
  // destructor joins the thread before the members go.
  Process* self = p.get();
  p->reader_ = std::thread([self] {
    struct pollfd fds[2] = {{self->out_fd_, POLLIN, 0}, {self->err_fd_, POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t r = read(fds[i].fd, buf, sizeof buf);
        // After a hang-up, read still returns what is left in the pipe, and 0 only once it is
        // empty.
        if (r <= 0) {
          close(fds[i].fd);
          // poll ignores negative descriptors, so the other pipe is still served.
          fds[i].fd = -1;
          --open_fds;
          continue;
        }
        std::lock_guard<std::mutex> lock(self->mu_);
        (i == 0 ? self->out_ : self->err_).append(buf, static_cast<size_t>(r));
      }
    }
    std::lock_guard<std::mutex> lock(self->mu_);
    self->reader_done_ = true;
    self->reader_cv_.notify_all();
  });
  return p;
}

Process::~Process() {
  // The kill comes first: the reader ends when the pipes close, which a living child would put
  // off.
  if (!exited_) Kill();
  if (reader_.joinable()) reader_.join();
}

std::string Process::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}
std::string Process::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

// Searches all output since the start, so text printed before the call counts, and looks at least
// once even with a zero timeout.
static bool WaitFor(const Process& p, bool out, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if ((out ? p.Stdout() : p.Stderr()).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(*this, true, text, timeout);
}
bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(*this, false, text, timeout);
}

void Process::Signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (!exited_) kill(pid_, sig);
}

void Process::Reap(int status) {
  exited_ = true;
  // An exit gives its own code, a signal 128 plus its number: SIGKILL gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Whatever the child wrote before it ended is read before callers look at
  // its output. A grandchild that kept the pipes open must not hold us up.
  std::unique_lock<std::mutex> lock(mu_);
  // Waiting releases mu_, which the reader needs to append the last output.
  reader_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return reader_done_; });
}

bool Process::Running() {
  if (exited_) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) Reap(status);
  return !exited_;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    // -1 can only mean a timeout, as recorded statuses are never negative.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

int Process::Terminate(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  int s = Wait(grace);
  if (s >= 0) return s;
  Kill();
  return status_;
}

void Process::Kill() {
  if (exited_) return;
  kill(pid_, SIGKILL);
  int status;
  if (waitpid(pid_, &status, 0) == pid_) Reap(status);
}

std::unique_ptr<Server> Server::Start(const std::string& binary, std::vector<std::string> args, std::string* error) {
  // Port 0 lets the system choose a free port, so servers can run side by side; the real one is
  // read from the output.
  std::vector<std::string> argv{binary, "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto process = Process::Start(argv, error);
  if (!process) return nullptr;
  static const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    // The match results point into this string, so it has to be a named copy.
    std::string out = process->Stdout();
    if (std::regex_search(out, m, listening)) {
      std::unique_ptr<Server> s(new Server());
      s->port_ = std::stoi(m[1]);
      s->process_ = std::move(process);
      return s;
    }
    // A child that has already ended is not waited for until the deadline.
    if (!process->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (error) *error = binary + " did not start: " + process->Stderr();
  process->Kill();
  return nullptr;
}

}  // namespace testsupport
