/*
 * Runs the administrator options: RunAdminOption matches argv[first] against each option name and
 * hands it to a runner that prints to stdout or stderr and returns the exit status, or returns no
 * value so the plug-in starts. --check prints the host checks as text or JSON, --status copies the
 * status file, and --check-settings reads the settings file, decodes it onto the built-in record,
 * adds range problems and checks the two directories it names.
 */
#include "admin_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "settings.h"
#include "status_file.h"
#include "telemetry.h"
#include "util/path.h"

namespace quelby {

namespace {

// Returned for option arguments that do not fit, distinct from the 1 a failed check or missing
// file gives.
constexpr int kUsageError = 64;

void print(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  // Each text is flushed as written, so stdout and stderr output keeps its order.
  std::fflush(to);
}

std::string usage() {
  return std::string("usage: ") + kProgramName +
         " [--version | --help | --check [--json] | --status | --check-settings [FILE]]\n"
         "Started without an option by the audit daemon, it reads audit records on standard "
         "input.\n"
         "  --version               print the program's name and version\n"
         "  --help                  print this text\n"
         "  --check [--json]        check the host the plug-in runs on, one line per check\n"
         "                          (ok, warn or FAIL); exit 1 when a check failed\n"
         "  --status                print the running plug-in's status file\n"
         "  --check-settings [FILE] report every bad member of the settings file; exit 1 if any\n";
}

int runCheck(bool json, const HostPlaces& places) {
  const std::vector<CheckResult> results = CheckHost(places);
  print(stdout, json ? CheckJson(results) : CheckText(results));
  return AnyFailed(results) ? 1 : 0;
}

int runStatus(const HostPlaces& places) {
  const std::string path = places.statusDirectory + "/" + std::string(kStatusFileName);
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) {
    print(stderr, std::string(kProgramName) + ": no status at " + path + ": " +
                      std::generic_category().message(errno) +
                      " (the plug-in writes it at each telemetry interval while it runs)\n");
    return 1;
  }
  std::string text;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  // An empty file prints nothing; any other text always ends in a newline.
  if (!text.empty() && text.back() != '\n') text += '\n';
  print(stdout, text);
  return 0;
}

std::string line(Verdict v, const std::string& what) {
  std::string out(VerdictName(v));
  // Pads or cuts the verdict name to five columns so the descriptions line up, e.g. "ok" becomes
  // "ok   " and "FAIL" becomes "FAIL ".
  out.resize(5, ' ');
  return out + what + "\n";
}

// A directory the settings name, which the plug-in writes into.
std::string directoryLine(const char* member, const std::string& path, bool& failed) {
  struct stat st {};
  std::string what = std::string(member) + " " + path + ": ";
  // stat follows symbolic links, so a link to a directory counts as a directory.
  if (::stat(path.c_str(), &st) != 0) {
    failed = true;
    return line(Verdict::Fail, what + std::generic_category().message(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    failed = true;
    return line(Verdict::Fail, what + "not a directory");
  }
  return line(Verdict::Ok, what + "a directory");
}

// Decodes onto the built-in record, as a load at start does.
int runCheckSettings(const std::string& path, AuditdSettings s) {
  std::string out;
  bool failed = false;
  // An error means the file could not be read; a value holding nothing means it does not exist.
  const Result<std::optional<std::string>> content = ReadSettingsFile(path);
  if (!content.ok()) {
    print(stdout, line(Verdict::Fail, content.message()));
    return 1;
  }
  if (!content->has_value()) {
    print(stdout, line(Verdict::Fail, path + ": no such file"));
    return 1;
  }
  out += line(Verdict::Ok, path + ": trusted (a regular file only root or our own user writes)");
  std::vector<SettingsProblem> problems;
  const Status decoded = DecodeSettings(**content, s, &problems);
  // A decode failure that names no member still prints one FAIL line carrying its message.
  if (!decoded.ok() && problems.empty()) problems.push_back({"", "", decoded.message()});
  // Range checks run on the record even after a failed decode, on whatever decoded onto the
  // built-in values.
  for (SettingsProblem& p : SettingsOutOfRange(s)) problems.push_back(std::move(p));
  for (const SettingsProblem& p : problems) {
    failed = true;
    out += line(Verdict::Fail,
                p.member.empty() ? p.reason : p.member + " = " + p.value + ": " + p.reason);
  }
  if (problems.empty()) out += line(Verdict::Ok, "every member decodes");
  // Both directories are checked even when members failed; directoryLine sets failed itself.
  out += directoryLine("cmd_path", s.CommandPath, failed);
  out += directoryLine("data_directory", s.DataDirectory, failed);
  print(stdout, out);
  return failed ? 1 : 0;
}

}  // namespace

std::optional<int> RunAdminOption(int argc, char** argv, int first, const HostPlaces& places) {
  if (first >= argc) return std::nullopt;
  const std::string_view option = argv[first];
  // Counts the arguments after the option: with argc 3 and first 1, more is 1 and next(1) is
  // argv[2].
  const int more = argc - first - 1;
  auto next = [&](int i) { return std::string_view(argv[first + i]); };
  if (option == "--version") {
    print(stdout, std::string(kProgramName) + " " + std::string(gAgentVersion) + "\n");
    return 0;
  }
  if (option == "--help") {
    print(stdout, usage());
    return 0;
  }
  if (option == "--check") {
    if (more == 0) return runCheck(false, places);
    // Only the exact word --json is accepted after --check; anything else prints usage to stderr.
    if (more == 1 && next(1) == "--json") return runCheck(true, places);
    print(stderr, usage());
    return kUsageError;
  }
  if (option == "--status") return runStatus(places);
  if (option == "--check-settings") {
    if (more > 1) {
      print(stderr, usage());
      return kUsageError;
    }
    AuditdSettings builtIn;
    // The data directory given to the program replaces the built-in one, so the default settings
    // path and the data_directory check follow it.
    if (!places.dataDirectory.empty()) builtIn.DataDirectory = places.dataDirectory;
    return runCheckSettings(
        more == 1 ? std::string(next(1)) : JoinClean(builtIn.DataDirectory, builtIn.SettingsFile),
        builtIn);
  }
  // Any other first argument, with or without leading dashes, lets the plug-in start.
  return std::nullopt;
}

}  // namespace quelby
