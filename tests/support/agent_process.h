// Runs the real plug-in process (the agent-sandbox entry point) in a temporary directory of its
// own: its standard input is a pipe the test writes, its log file and data directory live in the
// directory, and its settings file is written before it starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/eventually.h"
#include "support/notice_sink.h"
#include "support/temp_dir.h"

namespace quelby::testing {

// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort();

std::string ReadFile(const std::string& path);
// Writes `content` to `path`; a file it creates gets mode 0644.
void WriteFile(const std::string& path, std::string_view content);

class AgentProcess {
 public:
  struct Options {
    // Members added to the settings file; the process always gets its own ports, data
    // directory and command queue inside the temporary directory.
    std::string extraSettings;
    // Start the process with hang-up, interrupt, quit and terminate blocked.
    bool blockSignals = false;
    // Point the log file into a directory that does not exist.
    bool missingLogDirectory = false;
    // The log file's path; empty for agent.log in the temporary directory.
    std::string logFile;
    // Arguments after the two the entry point needs.
    std::vector<std::string> extraArgs;
    // Standard input: a pipe (default) or one end of a stream socket pair, as the audit
    // daemon gives it.
    bool stdinSocket = false;
    // Executable to run; defaults to the agent-sandbox entry point.
    std::string program;
    // Serve the outbound endpoint with a NoticeSink (see sink()); off when a test brings its
    // own main agent.
    bool withSink = true;
    // How long the sink takes to answer each notice.
    std::chrono::milliseconds sinkReplyDelay{0};
    // Return from the constructor only once the process is ready (see waitReady).
    bool waitUntilReady = true;
    // "NAME=value" entries added to the environment the process inherits.
    std::vector<std::string> extraEnv;
    // A file the process inherits open as descriptor 3 without close-on-exec, as a careless
    // parent would leave it; empty for none.
    std::string inheritedFile;
    // Refuse close_range to the process (ENOSYS), as kernels before 5.11 do.
    bool withoutCloseRange = false;
    // Give the process its standard input in non-blocking mode.
    bool nonBlockingStdin = false;
    // The command server's port; 0 for one that was free a moment ago.
    int inboundPort = 0;
    // The host named in rpc_outbound_address (its port is always outboundPort()).
    std::string outboundHost = "127.0.0.1";
    // A file the process sees as /etc/hosts, through a mount namespace of its own (needs root);
    // empty for the host's.
    std::string hostsFile;
  };

  explicit AgentProcess(Options options);
  AgentProcess() : AgentProcess(Options{}) {}
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  const TempDir& dir() const { return dir_; }
  std::string logPath() const { return logFile_.empty() ? dir_.file("agent.log") : logFile_; }
  std::string dataDir() const { return dir_.file("data"); }
  std::string queueDir() const { return dir_.file("cmdqueue"); }
  std::string settingsPath() const { return dir_.file("data/settings.json"); }
  int inboundPort() const { return inboundPort_; }
  int outboundPort() const { return outboundPort_; }

  // The notices received from the process (when started withSink).
  NoticeSink& sink() { return *sink_; }

  // Waits for the start-up daemon-start notice (by then signals are handled) and for the
  // command server to listen. Needs the sink.
  bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  void write(std::string_view bytes);
  // Bytes written to standard input that the process has not read yet (a pipe only).
  std::size_t unreadInput() const;
  void closeStdin();
  void signal(int sig);

  // The exit status (or 128 + signal number when killed) once the process ended.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::string log() const { return ReadFile(logPath()); }
  // What the process wrote to its standard output and error (sanitizer reports among it).
  std::string errors() const { return ReadFile(dir_.file("stderr.txt")); }
  // Log lines holding `needle`.
  std::vector<std::string> logLines(std::string_view needle) const;
  bool waitForLog(std::string_view needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Command files currently in the queue directory, by name.
  std::vector<std::string> commandFiles() const;

 private:
  TempDir dir_;
  std::string logFile_;
  int inboundPort_;
  int outboundPort_;
  std::unique_ptr<NoticeSink> sink_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::optional<int> status_;
};

}  // namespace quelby::testing
