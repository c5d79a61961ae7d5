// Audit records as the audit daemon writes them, for tests that feed the real process.
#pragma once

#include <string>

#include "support/agent_process.h"

namespace quelby::testing {

// The records of one successful openat() that created `path` in /srv/w, tagged for file
// monitoring, under event serial `serial`.
inline std::string FileChangeEvent(int serial, const std::string& path) {
  const std::string hdr = "msg=audit(1700000000.100:" + std::to_string(serial) + "):";
  return "type=SYSCALL " + hdr +
         " arch=c000003e syscall=257 success=yes exit=3 ppid=1 pid=4242 auid=1000 uid=1000 "
         "comm=\"touch\" exe=\"/usr/bin/touch\" key=\"quelby_filemon\"\n" +
         "type=CWD " + hdr + " cwd=\"/srv/w\"\n" + "type=PATH " + hdr +
         " item=0 name=\"/srv/w/\" inode=1 dev=08:01 mode=040755 nametype=PARENT\n" + "type=PATH " +
         hdr + " item=1 name=\"" + path + "\" inode=2 dev=08:01 mode=0100644 nametype=CREATE\n" +
         "type=EOE " + hdr + "\n";
}

// The records of one successful execve() by uid 1000 as process `pid`, tagged for process
// monitoring, under event serial `serial`: the agent reports it with a notice of its own.
inline std::string ProcessStartEvent(int serial, int pid) {
  const std::string hdr = "msg=audit(1700000000.200:" + std::to_string(serial) + "):";
  return "type=SYSCALL " + hdr +
         " arch=c000003e syscall=59 success=yes exit=0 ppid=1 pid=" + std::to_string(pid) +
         " auid=1000 uid=1000 comm=\"ls\" exe=\"/usr/bin/ls\" key=\"quelby_procmon\"\n" +
         "type=EOE " + hdr + "\n";
}

// True when a command file in the agent's queue holds `needle`.
inline bool AnyCommandMentions(const AgentProcess& agent, const std::string& needle) {
  for (const auto& name : agent.commandFiles()) {
    if (ReadFile(agent.queueDir() + "/" + name).find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quelby::testing
