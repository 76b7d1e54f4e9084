// Child processes for tests: the stand-ins and the real daemon run as
// separate processes, with their standard output and error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Where the build put its programs (build/quorvelle, build/testbed/...).
std::string BuildDir();
std::string QuorvelleBinary();
std::string MongodBinary();
std::string ElasticsearchBinary();
// The path of the program `name` on PATH (Process::Start does not search
// it); "" when none is there.
std::string FindOnPath(const std::string& name);

class Process {
 public:
  // Starts argv[0] with the given arguments; stdout and stderr are read into
  // memory by a background thread. Returns null (with *error set) when the
  // program cannot be started.
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv, std::string* error = nullptr);
  ~Process();  // kills the child when it still runs

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until `text` appears on stdout (or stderr); false at the timeout.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);

  void Signal(int sig);
  // SIGTERM, then wait; SIGKILL after `grace`. Returns the exit status
  // (128+signal when killed by a signal).
  int Terminate(std::chrono::milliseconds grace = std::chrono::seconds(10));
  void Kill();  // SIGKILL and reap
  // Waits for exit at most `timeout`; -1 when still running.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  Process() = default;
  void Reap(int status);

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable reader_cv_;
  bool reader_done_ = false;
  std::string out_, err_;
  std::thread reader_;
};

// A stand-in server started with "--port 0"; its port is read from the
// "listening on 127.0.0.1:PORT" line it prints once ready.
class Server {
 public:
  static std::unique_ptr<Server> Start(const std::string& binary, std::vector<std::string> args,
                                       std::string* error = nullptr);
  static std::unique_ptr<Server> StartMongod(std::vector<std::string> args = {}, std::string* error = nullptr) {
    return Start(MongodBinary(), std::move(args), error);
  }
  static std::unique_ptr<Server> StartElasticsearch(std::vector<std::string> args = {}, std::string* error = nullptr) {
    return Start(ElasticsearchBinary(), std::move(args), error);
  }

  int port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  Process& process() { return *process_; }
  int Stop() { return process_->Terminate(); }
  void Kill() { process_->Kill(); }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

}  // namespace testsupport
