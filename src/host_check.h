// The host's health as an administrator checks it: each check looks at one thing the plug-in
// needs (the kernel's audit rules, its entry for the audit daemon, its own process, its status
// file, the main agent, its directories and files) and says what it saw. Reads only: nothing on
// the host is changed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_audit.h"
#include "util/status.h"

namespace quelby {

// Where the checks look. The shipped program checks the system's places; tests put a host of
// their own together.
struct HostPlaces {
  std::string logFile;
  // The built-in data directory, where the settings file is looked for.
  std::string dataDirectory;
  std::string statusDirectory;
  std::string pluginEntry;
  // This program, which the entry must name; empty for the running executable.
  std::string program;
  // The name of the process that must be the plug-in's parent.
  std::string daemonName = "auditd";
  std::chrono::milliseconds pingPeriod{std::chrono::seconds(60)};
  // How long the main agent gets to accept a connection.
  std::chrono::milliseconds connectLimit{std::chrono::seconds(2)};
  std::function<Result<KernelAuditState>()> kernel = [] { return ReadKernelAudit(); };
};

enum class Verdict { Ok, Warn, Fail };
std::string_view VerdictName(Verdict v);  // "ok", "warn", "FAIL"

struct CheckResult {
  std::string check;
  Verdict verdict;
  std::string seen;
};

// The rule keys the plug-in's records carry.
inline constexpr std::string_view kRuleKeys[] = {"quelby_filemon", "quelby_procmon",
                                                 "quelby_audit"};

// Every check, in a fixed order.
std::vector<CheckResult> CheckHost(const HostPlaces& places);

// One line per check: the verdict, the check's name, what was seen.
std::string CheckText(const std::vector<CheckResult>& results);
// {"result":"ok"|"warn"|"FAIL","checks":[{"check":..,"result":..,"seen":..},...]}, the
// worst verdict first.
std::string CheckJson(const std::vector<CheckResult>& results);
bool AnyFailed(const std::vector<CheckResult>& results);

}  // namespace quelby
