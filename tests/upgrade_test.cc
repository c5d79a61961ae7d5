/*
 * Tests the upgrade code one layer at a time: source URL checks, the install path join, file
 * hashing and its size limit, the copy into place, then whole upgrades run by Upgrader against a
 * loopback HTTPS server. The UpgradeTest fixture shares one server across its tests, and gives
 * each test its own TMPDIR (through ScopedEnv), a fresh trace-level log file and download options
 * pointed at the server. Each test builds an Upgrader with up() and then checks the outcome: the
 * queue of handed-off paths, the installed files and their modes, the server's request lines and
 * the log, parsed as one JSON object per line.
 */
#include "upgrade.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/upgrade_https_server.h"
#include "util/log.h"
#include "util/unique_fd.h"

namespace quelby {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Temporary download files are named with this prefix; TempLeftovers and OpenTempFile find them by
// it.
constexpr std::string_view kTempPrefix = "quelby-agent-upgrade-";

using LogLine = std::map<std::string, std::string>;

// Computes the SHA-256 of bytes in memory in one EVP_Digest call and turns it into hex with
// Sha256Hex. The result is the digest an upgrade of these bytes must be given.
std::string DigestOf(std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return Sha256Hex(d);
}

// The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values. Used
// to make digests and domains that differ from the real ones only in case.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Incompressible bytes, so that a build spans many reads and writes.
std::string Build(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on every run, and each test uses its own seed, so each
  // test's build has its own digest and install directory.
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The ofstream is a temporary, so it is flushed and closed at the end of the statement, before
// chmod. The chmod then sets the exact mode, whatever the umask is.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// Reads the whole file as bytes. A file that cannot be opened gives nothing to extract, so the
// result is an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Keeps the setuid, setgid and sticky bits along with the permissions. A failed stat gives 0,
// which matches none of the modes the tests expect.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The condition is checked before any sleep, so one that already holds returns at once. Otherwise
// it is polled every millisecond until a 20-second deadline.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A directory that is missing or cannot be read sets ec and ends the loop, giving an empty list
// instead of throwing.
std::vector<std::string> TempLeftovers(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kTempPrefix)) found.push_back(name);
  }
  return found;
}

// A download's temporary file that this process holds open, found through its descriptor.
struct OpenTemp {
  std::string name;  // as created, before its name was removed
  mode_t mode = 0;
  // Taken from stat through the descriptor, so it grows as the body is written; a size above zero
  // means the body has started to arrive.
  std::int64_t size = 0;
};

// Walks this process's /proc/self/fd links and returns the first one into dir that has the
// temporary prefix. stat on the /proc entry follows the link to the open file itself, so it still
// works after the name is unlinked.
std::optional<OpenTemp> OpenTempFile(const std::string& dir) {
  const std::string prefix = dir + "/" + std::string(kTempPrefix);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec || !target.starts_with(prefix)) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0) continue;  // closed meanwhile
    // Cuts "dir/" off the front. For example, "/t/quelby-agent-upgrade-12 (deleted)" with dir "/t"
    // becomes "quelby-agent-upgrade-12 (deleted)", and the next line drops the suffix.
    std::string name = target.substr(dir.size() + 1);
    if (name.ends_with(" (deleted)")) name.resize(name.size() - std::strlen(" (deleted)"));
    return OpenTemp{name, st.st_mode & 07777, static_cast<std::int64_t>(st.st_size)};
  }
  return std::nullopt;
}

// Descriptors above 2 that an exec would pass on, with what they point at. libcurl's own
// internal socket pair (AF_UNIX, made inside curl_easy_perform) is left out: its flags are not
// ours to set, so the re-exec has to close it.
std::set<std::string> InheritableDescriptors() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::stoi(e.path().filename().string());
    // F_GETFD fails for a descriptor closed since the listing was read; such an entry is skipped.
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd <= 2 || flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    int domain = 0;
    socklen_t len = sizeof domain;
    // getsockopt fails on anything that is not a socket, so this skips only Unix-domain sockets.
    // Every other inheritable descriptor is kept, with its link target.
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX) continue;
    out.insert(std::to_string(fd) + " -> " + fs::read_symlink(e.path(), ec).string());
  }
  return out;
}

// Sets or unsets one environment variable for a scope. The environment is process-wide: only
// for tests that change it while no other thread of theirs reads it.
// NOLINTBEGIN(concurrency-mt-unsafe)
class ScopedEnv {
 public:
  // The old value is saved before anything is changed. getenv returns non-null for a variable set
  // to "", so an empty value is restored as empty and not as unset.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // NOLINTEND(concurrency-mt-unsafe)
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must stay valid until destruction; callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UpgradeSourceUrl, AcceptsOnlyTheRepositoryForms) {
  const std::string d(gUpgradeRepositoryDomain);
  // For example, "x.y.z" becomes "xxy.z". A check that let '.' match any character would accept
  // this host.
  std::string dotless = d;  // the domain with its first dot replaced
  if (auto p = dotless.find('.'); p != std::string::npos) dotless[p] = 'x';
  const struct {
    std::string url;
    bool valid;
  } cases[] = {
      {"https://repository." + d + "/", true},
      {"https://repository." + d + "/builds/agent?v=2#x", true},
      {"https://repository.dev." + d + "/a", true},
      {"https://repository.stage." + d + "/a", true},
      {"https://repository." + d + "//double", true},
      {"", false},
      {"https://repository." + d, false},
      {"https://repository." + d + ":443/a", false},
      {"https://repository." + d + ".example.net/a", false},
      {"https://repository." + d + "x/a", false},
      {"http://repository." + d + "/a", false},
      {"HTTPS://repository." + d + "/a", false},
      {"Https://repository." + d + "/a", false},
      {"https://Repository." + d + "/a", false},
      {"https://repository." + Upper(d) + "/a", false},
      {"https://repository.DEV." + d + "/a", false},
      {"https://repository.test." + d + "/a", false},
      {"https://repository.dev.stage." + d + "/a", false},
      {"https://repositoryx" + d + "/a", false},
      {"https://repository." + dotless + "/a", false},
      {"https://www.repository." + d + "/a", false},
      {" https://repository." + d + "/a", false},
      {"https://example.net/https://repository." + d + "/a", false},
      {"https://user@repository." + d + "/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidSourceUrl(c.url), c.valid) << c.url;
  }
}

// The result is dataDir + "/quelby-agent-auditd" + digest + "/quelby-agent-auditd", cleaned
// lexically: repeated slashes, "." and a trailing slash are removed, and ".." takes away the part
// before it.
TEST(UpgradeInstallPath, JoinsDataDirectoryDigestAndNameCleanly) {
  const std::string digest(64, 'a');
  const struct {
    std::string dataDir;
    std::string digest;
    std::string path;
  } cases[] = {
      {"/var/cache/quelby-agent-auditd", digest,
       "/var/cache/quelby-agent-auditd/quelby-agent-auditd" + digest + "/quelby-agent-auditd"},
      {"/data//x/./", digest, "/data/x/quelby-agent-auditd" + digest + "/quelby-agent-auditd"},
      {"/data/x/../y", "B", "/data/y/quelby-agent-auditdB/quelby-agent-auditd"},
      // The digest is used as it comes; the join still cleans what it makes of it.
      {"/data", "/../../etc", "/etc/quelby-agent-auditd"},
  };
  // Worked example for the last case: "/data/quelby-agent-auditd/../../etc/quelby-agent-auditd".
  // The first ".." removes "quelby-agent-auditd", the second removes "data", which leaves
  // "/etc/quelby-agent-auditd".
  for (const auto& c : cases) {
    // The data directory is given as a callable that the Upgrader calls, not as a fixed string.
    // The lambda holds c by reference, which stays valid for this iteration.
    const Upgrader upgrader(UpgradeOptions{.dataDirectory = [&] { return c.dataDir; }});
    EXPECT_EQ(upgrader.getAuditdUpgradeFilename(c.digest), c.path) << c.dataDir << " " << c.digest;
  }
}

// The expected values are the well-known SHA-256 digests of the empty string, "abc" and one
// million 'a' characters. Each is checked through the file and through a symlink to it.
TEST(UpgradeFileHash, DigestsRegularFilesFollowingLinks) {
  TempDir dir;
  const struct {
    std::string content;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = dir.file("f" + std::to_string(i));
    // i is incremented only here, after both names have used the same index, so "f0" is paired
    // with "l0".
    const std::string link = dir.file("l" + std::to_string(i++));
    WriteFile(path, c.content);
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    for (const std::string& p : {path, link}) {
      const Result<Sha256Digest> h = getFileHash(p);
      ASSERT_TRUE(h.ok()) << h.message();
      EXPECT_EQ(Sha256Hex(*h), c.digest) << p;
    }
  }
}

// A directory, a FIFO, a character device and a file one byte over kUpgradeSizeLimit are all
// refused with the same "bad_filesize=" message, which includes the limit of 1000000000.
TEST(UpgradeFileHash, RefusesAnythingButABoundedRegularFile) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Sparse: a size just over the limit without the disk space.
  const std::string huge = dir.file("huge");
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extending with ftruncate leaves a hole, so st_size is 1000000001 while almost no blocks are
    // used.
    ASSERT_EQ(::ftruncate(fd, kUpgradeSizeLimit + 1), 0);
    ::close(fd);
  }
  for (const std::string& p : {dir.path(), fifo, std::string("/dev/null"), huge}) {
    const Result<Sha256Digest> h = getFileHash(p);
    ASSERT_FALSE(h.ok()) << p;
    EXPECT_THAT(h.message(), StartsWith("bad_filesize=")) << p;
    EXPECT_THAT(h.message(), HasSubstr("; sizelimit=1000000000")) << p;
  }
  // The reported size is the file's own size, 1000000001, followed by its mode.
  EXPECT_THAT(getFileHash(huge).message(), StartsWith("bad_filesize=1000000001; mode="));

  const Result<Sha256Digest> missing = getFileHash(dir.file("missing"));
  ASSERT_FALSE(missing.ok());
  // A missing file fails before any size check, so the message is some other error, and it names
  // the path.
  EXPECT_THAT(missing.message(), ::testing::Not(StartsWith("bad_file")));
  EXPECT_THAT(missing.message(), HasSubstr(dir.file("missing")));
}

// The second argument overrides the limit. A 10-byte file passes with a limit of 10 and fails with
// a limit of 9, with the message "bad_filesize=10; mode=...; sizelimit=9".
TEST(UpgradeFileHash, LimitIsInclusive) {
  TempDir dir;
  WriteFile(dir.file("ten"), "0123456789");
  EXPECT_TRUE(getFileHash(dir.file("ten"), 10).ok());
  const Result<Sha256Digest> over = getFileHash(dir.file("ten"), 9);
  ASSERT_FALSE(over.ok());
  EXPECT_THAT(over.message(), StartsWith("bad_filesize=10; mode="));
  EXPECT_THAT(over.message(), HasSubstr("; sizelimit=9"));
}

// Fixes the umask at 022 for each test, so the expected modes do not depend on the runner's umask,
// and restores the old mask afterwards.
class UpgradeCopyTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  // Copies from the open file, as the download does with what it verified.
  static CopyResult Copy(const std::string& source, const std::string& dest) {
    // UniqueFd closes the source after the copy. If the open fails, the invalid descriptor is
    // still passed on and the EXPECT above reports it.
    const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(in.valid()) << source;
    return UpgradeCopy(in.get(), source, dest);
  }

  TempDir dir_;
  mode_t oldMask_ = 0;
};

// The file gets 0666 & ~022 = 0644. Each created parent gets 0700, which the mask 022 leaves
// unchanged.
TEST_F(UpgradeCopyTest, CreatesMissingParentsOwnerOnly) {
  const std::string content = Build(200'000, 1);
  WriteFile(dir_.file("src"), content);
  const std::string dest = dir_.file("a/b/c/file");
  const CopyResult r = Copy(dir_.file("src"), dest);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.bytes, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(ReadFile(dest), content);
  EXPECT_EQ(ModeOf(dest), 0644u);  // 0666 less the mask
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(dir_.file(d)), 0700u) << d;
}

// The inode stays the same and the mode stays 0600, so the copy truncates and rewrites the
// existing file in place; 5000 bytes of 'x' become the 5 bytes "short".
TEST_F(UpgradeCopyTest, TruncatesAnExistingDestinationInPlace) {
  ASSERT_EQ(::mkdir(dir_.file("open").c_str(), 0755), 0);
  const std::string dest = dir_.file("open/file");
  WriteFile(dest, std::string(5000, 'x'), 0600);
  struct stat before {};
  ASSERT_EQ(::stat(dest.c_str(), &before), 0);
  WriteFile(dir_.file("src"), "short");

  const CopyResult r = Copy(dir_.file("src"), dest);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.bytes, 5);
  EXPECT_EQ(ReadFile(dest), "short");
  struct stat after {};
  ASSERT_EQ(::stat(dest.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ModeOf(dest), 0600u);
  EXPECT_EQ(ModeOf(dir_.file("open")), 0755u);  // existing directories are left alone
}

// A parent path that runs through a regular file, and a destination that is itself a directory,
// both fail with zero bytes copied and a message that names the offending path.
TEST_F(UpgradeCopyTest, FailuresCopyNothing) {
  WriteFile(dir_.file("src"), "content");
  WriteFile(dir_.file("plain"), "a file where a directory should be");
  const struct {
    std::string source;
    std::string dest;
    std::string errorMentions;
  } cases[] = {
      {dir_.file("src"), dir_.file("plain/sub/file"), dir_.file("plain")},
      {dir_.file("src"), dir_.path(), dir_.path()},  // the destination is a directory
  };
  for (const auto& c : cases) {
    const CopyResult r = Copy(c.source, c.dest);
    ASSERT_FALSE(r.status.ok()) << c.dest;
    EXPECT_EQ(r.bytes, 0) << c.dest;
    EXPECT_THAT(r.status.message(), HasSubstr(c.errorMentions));
  }
}

// The fixture for the whole upgrade: a loopback repository with a certificate from a test CA,
// a data directory, a TMPDIR and a log file of its own, all in temporary directories.
class UpgradeTest : public ::testing::Test {
 protected:
  // One server and its root directory serve every test in the suite. They are heap objects behind
  // static pointers, deleted and nulled once the last test has run.
  static void SetUpTestSuite() {
    serverRoot_ = new TempDir;
    server_ = new UpgradeHttpsServer(serverRoot_->path(), gUpgradeRepositoryDomain);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete serverRoot_;
    server_ = nullptr;
    serverRoot_ = nullptr;
  }

  // TMPDIR is pointed at the fixture's own directory before any upgrade runs, so every temporary
  // file lands where TearDown looks. The logger writes a new file at Trace level so that the trace
  // entries can be checked.
  void SetUp() override {
    tmpDir_ = work_.file("tmp");
    ASSERT_EQ(::mkdir(tmpDir_.c_str(), 0700), 0);
    tmpEnv_ = std::make_unique<ScopedEnv>("TMPDIR", tmpDir_.c_str());
    logPath_ = work_.file("agent.log");
    ASSERT_TRUE(gLogger.open(logPath_).ok());
    oldLevel_ = gLogger.level();
    gLogger.setLevel(Level::Trace);
    options_ = Local();
  }

  // The log level and TMPDIR are restored first; tmpDir_ still holds the path for the leftovers
  // check.
  void TearDown() override {
    gLogger.setLevel(oldLevel_);
    tmpEnv_.reset();
    // Every attempt, successful or not, removes its temporary file.
    EXPECT_THAT(TempLeftovers(tmpDir_), IsEmpty());
  }

  // Trusts the test CA and sends every connection to the loopback server.
  static DownloadOptions Local(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Each test starts from these options; tests that need others replace options_ before calling
    // up().
    DownloadOptions o;
    o.caFile = server_->caFile();
    // In libcurl's connect-to form the host and port left empty match any, so every request goes
    // to the loopback server. The URL's host name is still checked against the certificate, as the
    // "mirror." case shows.
    o.connectTo = {"::127.0.0.1:" + std::to_string(server_->port())};
    // Proxy variables in the environment are ignored, so the requests go straight to the server.
    o.noProxy = true;
    o.timeout = timeout;
    return o;
  }

  static std::string Url(const std::string& path, const std::string& label = "") {
    return "https://repository." + label + std::string(gUpgradeRepositoryDomain) + path;
  }

  // Requests the server saw for one file name.
  static std::vector<std::string> RequestsFor(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& r : server_->requests()) {
      if (r.find("/" + name + " ") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // The log's entries, each as its members' texts.
  std::vector<LogLine> LogEntries() const {
    std::vector<LogLine> out;
    EXPECT_TRUE(gLogger.flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    std::ifstream f(logPath_);
    for (std::string line; std::getline(f, line);) {
      LogLine entry;
      const boost::json::value parsed = boost::json::parse(line);
      for (const auto& [key, value] : parsed.as_object()) {
        entry[std::string(key)] =
            value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
      }
      EXPECT_EQ(entry["task"], "upgrade") << line;
      out.push_back(std::move(entry));
    }
    return out;
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& e : LogEntries()) out.push_back(e["msg"]);
    return out;
  }

  // The one entry with this message.
  LogLine Entry(const std::string& msg) const {
    LogLine found;
    int n = 0;
    for (auto& e : LogEntries()) {
      if (e["msg"] == msg) {
        found = e;
        ++n;
      }
    }
    EXPECT_EQ(n, 1) << msg;
    return found;
  }

  // An upgrade as the process runs it, with the fixture's data directory, queue and download
  // options.
  Upgrader up() {
    return Upgrader(UpgradeOptions{
        .requests = &requests_,
        .dataDirectory = [this] { return work_.file("data"); },
        .download = options_,
    });
  }

  // Must give the same path as getAuditdUpgradeFilename for the fixture's data directory, as the
  // JoinsDataDirectory test shows for such paths.
  std::string InstallPath(const std::string& digest) const {
    return work_.file("data/quelby-agent-auditd" + digest + "/quelby-agent-auditd");
  }

  static TempDir* serverRoot_;
  static UpgradeHttpsServer* server_;

  TempDir work_;
  BoundedQueue<std::string> requests_{1};
  DownloadOptions options_;
  std::string tmpDir_;
  std::unique_ptr<ScopedEnv> tmpEnv_;
  std::string logPath_;
  // Only a placeholder; SetUp overwrites it with the logger's level before changing that level.
  Level oldLevel_ = Level::Warning;
};

TempDir* UpgradeTest::serverRoot_ = nullptr;
UpgradeHttpsServer* UpgradeTest::server_ = nullptr;

// One fresh download goes all the way through: a single GET, the build saved at 0700 in a 0700
// directory, its path queued, and exactly four log entries in order. The temporary file's name is
// TMPDIR plus the prefix and digits.
TEST_F(UpgradeTest, DownloadsVerifiesInstallsAndHandsOver) {
  const std::string build = Build(300'000, 2);
  const std::string digest = DigestOf(build);
  server_->serve("fresh", build);

  EXPECT_EQ(up().Upgrade(digest, Url("/ok/fresh")), Status::Ok());

  const std::string path = InstallPath(digest);
  EXPECT_EQ(ReadFile(path), build);
  EXPECT_EQ(ModeOf(path), 0700u);
  EXPECT_EQ(ModeOf(fs::path(path).parent_path()), 0700u);
  EXPECT_EQ(requests_.TryTake(), path);
  EXPECT_THAT(RequestsFor("fresh"), ElementsAre(StartsWith("GET /ok/fresh ")));

  EXPECT_THAT(Messages(),
              ElementsAre("Agent instructed to in-place upgrade", "Downloading new agent version",
                          "Verifying new agent version hash", "Saving new agent version"));
  auto first = Entry("Agent instructed to in-place upgrade");
  EXPECT_EQ(first["level"], "trace");
  EXPECT_EQ(first["SourceSHA256"], digest);
  EXPECT_EQ(first["SourceURL"], Url("/ok/fresh"));
  EXPECT_EQ(Entry("Downloading new agent version")["sourceUrl"], Url("/ok/fresh"));
  auto verifying = Entry("Verifying new agent version hash");
  EXPECT_EQ(verifying["sha256"], digest);
  EXPECT_THAT(verifying["fileName"],
              ::testing::MatchesRegex(tmpDir_ + "/quelby-agent-upgrade-[0-9]+"));
  EXPECT_EQ(Entry("Saving new agent version")["filename"], path);
}

// The installed file already matches the digest, so no request is made. Its mode goes from 0644 to
// 0700 and only two entries are logged.
TEST_F(UpgradeTest, ReusesAVerifiedInstallWithoutTheNetwork) {
  const std::string build = Build(10'000, 3);
  const std::string digest = DigestOf(build);
  const std::string path = InstallPath(digest);
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, build, 0644);

  EXPECT_EQ(up().Upgrade(digest, Url("/ok/reused")), Status::Ok());

  EXPECT_EQ(ModeOf(path), 0700u);
  EXPECT_EQ(requests_.TryTake(), path);
  EXPECT_THAT(RequestsFor("reused"), IsEmpty());
  EXPECT_THAT(Messages(), ElementsAre("Agent instructed to in-place upgrade",
                                      "Local agent version file exists."));
  auto reuse = Entry("Local agent version file exists.");
  EXPECT_EQ(reuse["level"], "trace");
  EXPECT_EQ(reuse["sha256"], digest);
}

// The wrong 80,000-byte file is overwritten with the right build in the same inode. The warning
// text, with its double space, is matched exactly.
TEST_F(UpgradeTest, AWrongInstalledFileIsDownloadedAgainInPlace) {
  const std::string build = Build(50'000, 4);
  const std::string digest = DigestOf(build);
  server_->serve("rewrite", build);
  const std::string path = InstallPath(digest);
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, std::string(80'000, 'x'), 0644);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  EXPECT_EQ(up().Upgrade(digest, Url("/ok/rewrite")), Status::Ok());

  EXPECT_EQ(ReadFile(path), build);
  EXPECT_EQ(ModeOf(path), 0700u);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(requests_.TryTake(), path);
  auto warning =
      Entry("Local agent version file exists, but sha256 does not match.  Downloading new file.");
  EXPECT_EQ(warning["level"], "warning");
  EXPECT_EQ(warning["sha256"], digest);
  EXPECT_THAT(RequestsFor("rewrite"), ElementsAre(StartsWith("GET /ok/rewrite ")));
}

// The server records only the /status/ request, so the redirect target, which would have served
// the real build, was never fetched.
TEST_F(UpgradeTest, AnyStatusButOkIsRefusedAndRedirectsAreNotFollowed) {
  const std::string build = Build(1000, 5);
  const std::string digest = DigestOf(build);
  for (int code : {301, 302, 404, 500}) {
    const std::string name = "moved" + std::to_string(code);
    server_->serve(name, build);  // what a followed redirect would fetch
    const std::string url = Url("/status/" + std::to_string(code) + "/" + name);

    EXPECT_EQ(up().Upgrade(digest, url), Status::Error("Source URL gave non-200 response code"))
        << code;

    EXPECT_THAT(RequestsFor(name), ElementsAre(StartsWith("GET /status/"))) << code;
    auto warning = Entry("Source URL gave non-200 response code");
    EXPECT_EQ(warning["level"], "warning");
    EXPECT_EQ(warning["sourceUrl"], url);
    EXPECT_FALSE(fs::exists(InstallPath(digest))) << code;
    EXPECT_FALSE(requests_.TryTake()) << code;
    // Each code gets a new log file, and logPath_ follows it, so Entry finds exactly one warning
    // per round.
    ASSERT_TRUE(gLogger.open(logPath_ + std::to_string(code)).ok());
    logPath_ += std::to_string(code);
  }
}

// Returns a loopback port with nothing listening on it.
int ClosedPort() {
  // Binding to port 0 gets a free port from the kernel; closing the socket right away leaves
  // nothing listening on it. If no port can be bound, the test throws.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(s);
  if (!ok) throw std::runtime_error("no free loopback port");
  return ntohs(a.sin_port);
}

TEST_F(UpgradeTest, NoResponseIsOneErrorWithoutALogLine) {
  const std::string build = Build(1000, 6);
  const std::string digest = DigestOf(build);
  server_->serve("unreached", build);
  DownloadOptions untrusted = Local();
  // Without caFile the download uses the system store, in which the server's certificate does not
  // verify.
  untrusted.caFile.clear();  // the system store does not know the test CA
  DownloadOptions refused = Local();
  refused.connectTo = {"::127.0.0.1:" + std::to_string(ClosedPort())};
  const std::string d(gUpgradeRepositoryDomain);
  const struct {
    std::string what;
    DownloadOptions options;
    std::string url;
  } cases[] = {
      {"untrusted certificate", untrusted, Url("/ok/unreached")},
      {"name not in the certificate", Local(), "https://mirror." + d + "/ok/unreached"},
      {"connection refused", refused, Url("/ok/unreached")},
      {"no headers within the limit", Local(std::chrono::milliseconds(1500)),
       Url("/hang/unreached")},
      {"unparsable URL", Local(), "https://[/x"},
  };
  for (const auto& c : cases) {
    // Set before up() so that the Upgrader built on the next line uses this case's options.
    options_ = (c.options);
    const std::string path = InstallPath(digest);
    EXPECT_EQ(up().downloadVersion(c.url, digest, path),
              Status::Error("Error Downloading new agent version"))
        << c.what;
    EXPECT_FALSE(fs::exists(path)) << c.what;
    EXPECT_THAT(TempLeftovers(tmpDir_), IsEmpty()) << c.what;
  }
  // Only the hanging request reached the server: verification stopped the others first.
  EXPECT_THAT(RequestsFor("unreached"), ElementsAre(StartsWith("GET /hang/")));
  // Each case logs only its "Downloading" entry; none of the five failures adds an entry of its
  // own.
  EXPECT_THAT(Messages(), ::testing::Each("Downloading new agent version"));
  EXPECT_EQ(Messages().size(), 5u);
}

TEST_F(UpgradeTest, BodyOutlastingTheTimeLimitIsNotSaved) {
  const std::string build = Build(1000, 7);  // trickles at 4 bytes a second
  const std::string digest = DigestOf(build);
  server_->serve("slow", build);
  // 1000 bytes at 4 bytes a second would take 250 seconds, far beyond this 1.5-second limit.
  options_ = (Local(std::chrono::milliseconds(1500)));

  // Watch the temporary file while the body trickles in: it was made in TMPDIR, owner-only, and
  // its name is gone already, so nothing can leave it behind; only the descriptor holds it.
  Status result;
  // Taken before the download starts, so descriptors this process already had are not blamed on
  // it.
  const std::set<std::string> inheritedBefore = InheritableDescriptors();
  std::thread upgrade([&] { result = up().Upgrade(digest, Url("/slow/slow")); });
  std::optional<OpenTemp> seen;
  // Waits until the temporary file holds part of the body, so the checks that follow happen
  // mid-download.
  const bool appeared = WaitFor([&] {
    seen = OpenTempFile(tmpDir_);
    return seen && seen->size > 0;
  });
  // Listing the directory by name finds nothing, because the temporary file is reachable only
  // through its open descriptor.
  std::vector<std::string> namedMidBody = TempLeftovers(tmpDir_);
  // Mid-body, after the handshake (the TLS library opens its CA file without close-on-exec).
  const std::set<std::string> inherited = InheritableDescriptors();
  upgrade.join();

  ASSERT_TRUE(appeared);
  EXPECT_THAT(seen->name, ::testing::MatchesRegex("quelby-agent-upgrade-[0-9]+"));
  EXPECT_EQ(seen->mode, 0600u);
  EXPECT_THAT(namedMidBody, IsEmpty());
  // Nothing the download holds open may leak into a re-executed image.
  EXPECT_EQ(inherited, inheritedBefore);
  EXPECT_EQ(result, Status::Error("failed to write http body to tmp file"));
  auto error = Entry("failed to write http body to tmp file");
  EXPECT_EQ(error["level"], "error");
  // The logged name is the one the file was created with, even though that name no longer exists.
  EXPECT_EQ(error["fileName"], tmpDir_ + "/" + seen->name);
  EXPECT_FALSE(fs::exists(InstallPath(digest)));
  EXPECT_FALSE(requests_.TryTake());
  // Once Upgrade has returned, the descriptor is closed and the unnamed file is gone.
  EXPECT_FALSE(OpenTempFile(tmpDir_).has_value());
}

// An uppercase digest is still 64 hexadecimal digits, so it passes the format check and the build
// is downloaded. The lowercase digest actually computed does not equal it, so the result is a
// mismatch and nothing is installed under either spelling.
TEST_F(UpgradeTest, CapitalisedDigestIsDownloadedThenRefused) {
  const std::string build = Build(20'000, 8);
  const std::string digest = DigestOf(build);
  server_->serve("capital", build);

  EXPECT_EQ(up().Upgrade(Upper(digest), Url("/ok/capital")), Status::Error("mismatched_sha256"));

  EXPECT_THAT(RequestsFor("capital"), ElementsAre(StartsWith("GET /ok/capital ")));
  auto mismatch = Entry("Upgrade task SHA256 mismatch");
  EXPECT_EQ(mismatch["level"], "warning");
  EXPECT_EQ(mismatch["source_sha256"], Upper(digest));
  EXPECT_EQ(mismatch["actual_sha256"], digest);
  EXPECT_FALSE(fs::exists(InstallPath(Upper(digest))));
  EXPECT_FALSE(fs::exists(InstallPath(digest)));
  EXPECT_FALSE(requests_.TryTake());
}

// What is opened or read in one directory (the directory itself or a file in it) from the
// moment this is made, as inotify reports it.
class DirWatch {
 public:
  // Non-blocking, so seen() can drain the events without waiting. Construction throws if the
  // directory cannot be watched.
  explicit DirWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ACCESS) < 0) {
      throw std::runtime_error("cannot watch " + dir);
    }
  }
  ~DirWatch() { ::close(fd_); }
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // The names seen so far ("." for the directory itself).
  std::vector<std::string> seen() const {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        names.emplace_back(e->len > 0 ? e->name : ".");
        // Each event takes the header plus len bytes, and len already includes the padding after
        // the name.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};

// A digest that is not 64 hexadecimal digits can name no build, only a path: it is refused as a
// mismatch before any file is looked at or anything is fetched.
TEST_F(UpgradeTest, MalformedDigestIsRefusedBeforeAnyFileOrDownload) {
  const std::string build = Build(2000, 18);
  const std::string digest = DigestOf(build);
  server_->serve("malformed", build);
  // Where a climb of two levels out of the data directory lands, with a build in place.
  const std::string planted = work_.file("planted");
  fs::create_directories(planted);
  WriteFile(planted + "/quelby-agent-auditd", build, 0644);
  // Shows that the join really would reach the planted file, so the refusal below comes from the
  // digest check and not from the path.
  ASSERT_EQ(up().getAuditdUpgradeFilename("/../../planted"), planted + "/quelby-agent-auditd");
  // "/../../planted" is 14 characters; 25 copies of "/." add 50, giving exactly 64. The cleaned
  // path is the same, so length alone cannot make a digest acceptable.
  std::string longClimb = "/../../planted";
  while (longClimb.size() < 64) longClimb += "/.";
  ASSERT_EQ(longClimb.size(), 64u);
  std::string nonHex = digest;
  // Position 10 becomes 'g', which is not a hexadecimal digit, while the length stays 64.
  nonHex[10] = 'g';
  const struct {
    const char* what;
    std::string digest;
  } cases[] = {
      {"a climb out of the data directory", "/../../planted"},
      {"the same climb, 64 characters long", longClimb},
      {"a digit short", digest.substr(0, 63)},
      {"a digit too many", digest + "0"},
      {"a letter that is not hexadecimal", nonHex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(gLogger.open(logPath_ + "x").ok());
    logPath_ += "x";
    // Made anew for each case after the new log file is opened. An empty seen() then means neither
    // the planted directory nor its file was opened or read.
    const DirWatch watch(planted);

    EXPECT_EQ(up().Upgrade(c.digest, Url("/ok/malformed")), Status::Error("mismatched_sha256"));

    EXPECT_THAT(watch.seen(), IsEmpty());
    EXPECT_THAT(Messages(), ElementsAre("Agent instructed to in-place upgrade",
                                        "Upgrade task SHA256 mismatch"));
    auto mismatch = Entry("Upgrade task SHA256 mismatch");
    EXPECT_EQ(mismatch["level"], "warning");
    EXPECT_EQ(mismatch["source_sha256"], c.digest);
    // Empty because no file was hashed.
    EXPECT_EQ(mismatch["actual_sha256"], "");
  }
  EXPECT_THAT(RequestsFor("malformed"), IsEmpty());
  // The data directory was never even created.
  EXPECT_FALSE(fs::exists(work_.file("data")));
  EXPECT_FALSE(requests_.TryTake());
}

// With maxBodyBytes at 4096, a body of exactly 4096 bytes is installed, and any larger body is
// stopped. The larger ones end as a digest mismatch with an empty actual digest, because nothing
// was hashed.
TEST_F(UpgradeTest, BodyOverTheLimitIsStoppedAndRefused) {
  constexpr std::int64_t kLimit = 4096;
  DownloadOptions small = Local();
  small.maxBodyBytes = kLimit;
  options_ = (small);
  const struct {
    std::string name;
    std::string body;
    std::string route;
    bool installed;
  } cases[] = {
      {"at-limit", Build(kLimit, 9), "/ok/", true},
      {"over-limit", Build(kLimit + 1, 10), "/ok/", false},
      {"far-over", Build(1'000'000, 11), "/ok/", false},
      // The limit is on the content saved, not on what travels.
      {"gzip-over", std::string(1'000'000, '\0'), "/gzip/", false},
  };
  for (const auto& c : cases) {
    const std::string digest = DigestOf(c.body);
    server_->serve(c.name, c.body);
    ASSERT_TRUE(gLogger.open(logPath_ + c.name).ok());
    logPath_ += c.name;

    const auto result = up().Upgrade(digest, Url(c.route + c.name));

    EXPECT_EQ(fs::exists(InstallPath(digest)), c.installed) << c.name;
    if (c.installed) {
      EXPECT_EQ(result, Status::Ok()) << c.name;
      EXPECT_EQ(requests_.TryTake(), InstallPath(digest));
      continue;
    }
    EXPECT_EQ(result, Status::Error("mismatched_sha256")) << c.name;
    EXPECT_THAT(Messages(),
                ElementsAre("Agent instructed to in-place upgrade", "Downloading new agent version",
                            "Verifying new agent version hash", "Upgrade task SHA256 mismatch"))
        << c.name;
    auto mismatch = Entry("Upgrade task SHA256 mismatch");
    EXPECT_EQ(mismatch["source_sha256"], digest);
    EXPECT_EQ(mismatch["actual_sha256"], "") << c.name;
    EXPECT_FALSE(requests_.TryTake());
  }
}

// The saved file equals the decoded bytes, so the digest is checked against the content and not
// against what was sent.
TEST_F(UpgradeTest, GzipCodedBodyIsSavedDecoded) {
  const std::string build = std::string(100'000, 'z') + Build(1000, 12);
  const std::string digest = DigestOf(build);
  server_->serve("packed", build);

  EXPECT_EQ(up().Upgrade(digest, Url("/gzip/packed")), Status::Ok());

  EXPECT_EQ(ReadFile(InstallPath(digest)), build);
  // The request line stored for "packed" mentions gzip, so the request asked for gzip coding.
  EXPECT_THAT(RequestsFor("packed"), ElementsAre(HasSubstr("gzip")));
}

TEST_F(UpgradeTest, TemporaryFileFollowsTmpdir) {
  const std::string build = Build(1000, 13);
  const std::string digest = DigestOf(build);
  server_->serve("where", build);
  // The trailing slash in TMPDIR must not produce a double slash in the temporary path, which the
  // regex below would reject.
  const std::string custom = work_.file("custom-tmp/");
  ASSERT_EQ(::mkdir(custom.c_str(), 0700), 0);
  const struct {
    const char* tmpdir;  // null: unset
    std::string dir;
  } cases[] = {
      {custom.c_str(), work_.file("custom-tmp")},
      {"", "/tmp"},
      {nullptr, "/tmp"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TMPDIR", c.tmpdir);
    ASSERT_TRUE(gLogger.open(logPath_ + "x").ok());
    logPath_ += "x";

    EXPECT_EQ(up().downloadVersion(Url("/ok/where"), digest, InstallPath(digest)), Status::Ok());

    const std::string used = Entry("Verifying new agent version hash")["fileName"];
    EXPECT_THAT(used, ::testing::MatchesRegex(c.dir + "/quelby-agent-upgrade-[0-9]+"));
    // The name logged while verifying no longer exists once the download has finished.
    EXPECT_FALSE(fs::exists(used)) << used;
  }
  EXPECT_THAT(TempLeftovers(custom), IsEmpty());
}

// The temporary file is made before any network traffic. When that fails, nothing is logged and
// nothing is requested, and the error names the path that was tried.
TEST_F(UpgradeTest, TemporaryFileThatCannotBeMadeEndsTheDownload) {
  const std::string build = Build(1000, 14);
  const std::string digest = DigestOf(build);
  server_->serve("nowhere", build);
  ScopedEnv env("TMPDIR", work_.file("no-such-dir").c_str());

  const auto result = up().downloadVersion(Url("/ok/nowhere"), digest, InstallPath(digest));

  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.message(), HasSubstr(work_.file("no-such-dir/quelby-agent-upgrade-")));
  EXPECT_THAT(Messages(), IsEmpty());
  EXPECT_THAT(RequestsFor("nowhere"), IsEmpty());
}

// The "dev." and "stage." hosts are both accepted. Each digest gets its own directory, and the
// data directory holds exactly those two.
TEST_F(UpgradeTest, TwoDigestsInstallSideBySide) {
  const std::string a = Build(5000, 15);
  const std::string b = Build(6000, 16);
  server_->serve("side-a", a);
  server_->serve("side-b", b);

  EXPECT_EQ(up().Upgrade(DigestOf(a), Url("/ok/side-a", "dev.")), Status::Ok());
  EXPECT_EQ(requests_.TryTake(), InstallPath(DigestOf(a)));
  EXPECT_EQ(up().Upgrade(DigestOf(b), Url("/ok/side-b", "stage.")), Status::Ok());
  EXPECT_EQ(requests_.TryTake(), InstallPath(DigestOf(b)));

  EXPECT_EQ(ReadFile(InstallPath(DigestOf(a))), a);
  EXPECT_EQ(ReadFile(InstallPath(DigestOf(b))), b);
  std::vector<std::string> dirs;
  for (const auto& e : fs::directory_iterator(work_.file("data"))) {
    dirs.push_back(e.path().filename().string());
  }
  std::sort(dirs.begin(), dirs.end());
  std::vector<std::string> expected = {"quelby-agent-auditd" + DigestOf(a),
                                       "quelby-agent-auditd" + DigestOf(b)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dirs, expected);
}

// The URL is checked before the digest: with both empty, the URL error is the one reported. A
// plain-http or foreign URL counts as missing too. Each warning carries exactly the four members
// noted below, so neither the URL nor the digest is logged.
TEST_F(UpgradeTest, MissingUrlOrDigestIsRefusedBeforeAnythingElse) {
  const std::string digest = DigestOf("never fetched");
  server_->serve("refused", "never fetched");
  const struct {
    std::string digest;
    std::string url;
    std::string error;
    std::string warning;
  } cases[] = {
      {"", "", "missing_source_url", "Missing Source URL"},
      {digest, "http://repository." + std::string(gUpgradeRepositoryDomain) + "/ok/refused",
       "missing_source_url", "Missing Source URL"},
      {digest, "https://example.net/ok/refused", "missing_source_url", "Missing Source URL"},
      {"", Url("/ok/refused"), "missing_source_sha256", "Missing Source SHA256"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(gLogger.open(logPath_ + "x").ok());
    logPath_ += "x";

    EXPECT_EQ(up().Upgrade(c.digest, c.url), Status::Error(c.error)) << c.url;

    EXPECT_THAT(Messages(), ElementsAre("Agent instructed to in-place upgrade", c.warning));
    auto warning = Entry(c.warning);
    EXPECT_EQ(warning["level"], "warning");
    EXPECT_EQ(warning.size(), 4u);  // task, level, msg, time
  }
  EXPECT_THAT(RequestsFor("refused"), IsEmpty());
  EXPECT_FALSE(fs::exists(work_.file("data")));
  EXPECT_FALSE(requests_.TryTake());
}

TEST_F(UpgradeTest, HandOffWaitsWhileAnEarlierPathIsQueued) {
  const std::string build = Build(1000, 17);
  const std::string digest = DigestOf(build);
  const std::string path = InstallPath(digest);
  fs::create_directories(fs::path(path).parent_path());
  // Installed as a valid build at 0700, so the upgrade reuses it and goes straight to the hand-off
  // without the network.
  WriteFile(path, build, 0700);
  ASSERT_TRUE(requests_.TryPut(std::string("earlier")));

  std::atomic<bool> returned{false};
  Status result = Status::Error("not returned");
  std::thread upgrade([&] {
    result = up().Upgrade(digest, Url("/ok/queued"));
    returned = true;
  });
  // The path is queued behind the earlier one; the call cannot return until that is taken.
  const bool queued = WaitFor([this] { return requests_.size() == 2; });
  // Checked only after the queue has reached two entries, so the call is still blocked on the
  // hand-off at this point.
  EXPECT_FALSE(returned);
  EXPECT_EQ(requests_.TryTake(), "earlier");
  upgrade.join();

  EXPECT_TRUE(queued);
  EXPECT_EQ(result, Status::Ok());
  EXPECT_EQ(requests_.TryTake(), path);
}

}  // namespace
}  // namespace quelby
