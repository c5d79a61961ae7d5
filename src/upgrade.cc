#include "upgrade.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "util/log.h"
#include "util/path.h"
#include "util/unique_fd.h"

namespace quelby {

const std::string_view gUpgradeRepositoryDomain = QUELBY_UPGRADE_DOMAIN;

BoundedQueue<std::string> gUpgradeRequests(1);

namespace {

constexpr std::string_view kInstallName = "quelby-agent-auditd";
constexpr std::string_view kTempPrefix = "quelby-agent-upgrade-";
constexpr int kTempNameTries = 10000;
constexpr std::size_t kCopyBuffer = std::size_t{64} * 1024;

std::string osError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::system_category().message(err);
}

// Returns 0 or the errno of the failed write.
int writeAll(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

// The download's scratch file. Its name is removed as soon as it is open, so no way out of the
// process (a terminate, an exec, a crash) can leave it behind; the download, the hash and the
// copy all go through the descriptor. The name stays for the log.
struct TempFile {
  std::string path;
  UniqueFd fd;
};

Result<TempFile> createTempFile() {
  const char* env = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): nothing sets it
  std::string base = (env != nullptr && *env != '\0') ? env : "/tmp";
  if (base.back() != '/') base.push_back('/');
  base.append(kTempPrefix);
  std::random_device random;
  for (int i = 0; i < kTempNameTries; ++i) {
    std::string path = base + std::to_string(static_cast<std::uint32_t>(random()));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      TempFile out;
      out.fd = UniqueFd(fd);
      if (::unlink(path.c_str()) != 0) return Status::Error(osError("unlink", path, errno));
      out.path = std::move(path);
      return out;
    }
    if (errno != EEXIST) return Status::Error(osError("open", path, errno));
  }
  return Status::Error(osError("createtemp", base + "*", EEXIST));
}

// Like `mkdir -p` with the given mode; directories that exist are left as they are.
Status makeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Status::Error(osError("mkdir", dir, ENOTDIR));
  }
  std::size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && dir[start - 1] != '/') --start;
  if (start > 1) {
    if (Status parent = makeDirs(dir.substr(0, start - 1), mode); !parent.ok()) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::Ok();
    return Status::Error(osError("mkdir", dir, err));
  }
  return Status::Ok();
}

// Reads up to `len` bytes at `offset`; the count, 0 at the end, or -1 with errno set.
ssize_t readAt(int fd, char* buf, std::size_t len, std::int64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Copies the whole content of `in`, from its start, to `out`.
CopyResult copyContent(int in, const std::string& inName, int out, const std::string& outName) {
  std::vector<char> buf(kCopyBuffer);
  std::int64_t copied = 0;
  for (;;) {
    const ssize_t n = readAt(in, buf.data(), buf.size(), copied);
    if (n == 0) break;
    if (n < 0) return {copied, Status::Error(osError("read", inName, errno))};
    if (const int err = writeAll(out, buf.data(), static_cast<std::size_t>(n)); err != 0) {
      return {copied, Status::Error(osError("write", outName, err))};
    }
    copied += n;
  }
  return {copied, Status::Ok()};
}

// Opens (creating missing parents, 0700) and truncates the install destination.
Result<UniqueFd> openDestination(const std::string& destinationPath) {
  const std::size_t slash = destinationPath.rfind('/');
  if (slash != std::string::npos) {
    const std::string parent = slash == 0 ? "/" : destinationPath.substr(0, slash);
    if (Status made = makeDirs(parent, 0700); !made.ok()) return made;
  }
  UniqueFd out(::open(destinationPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return Status::Error(osError("open", destinationPath, errno));
  return out;
}

// Digest of what `fd` holds, given what examining it found; `name` is for error texts.
Result<Sha256Digest> hashContent(int fd, const struct stat& st, std::int64_t sizeLimit,
                                 const std::string& name) {
  if (!S_ISREG(st.st_mode) || st.st_size > sizeLimit) {
    char text[128];
    std::snprintf(text, sizeof text, "bad_filesize=%lld; mode=%u; sizelimit=%lld",
                  static_cast<long long>(st.st_size), static_cast<unsigned>(st.st_mode),
                  static_cast<long long>(sizeLimit));
    return Status::Error(text);
  }
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Status::Error("sha256: cannot initialise");
  }
  // One byte beyond the size seen above is enough to hash a file that grew meanwhile.
  const std::int64_t limit = static_cast<std::int64_t>(st.st_size) + 1;
  std::int64_t done = 0;
  std::vector<char> buf(kCopyBuffer);
  while (done < limit) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(limit - done, static_cast<std::int64_t>(buf.size())));
    const ssize_t n = readAt(fd, buf.data(), want, done);
    if (n == 0) break;
    if (n < 0) return Status::Error(osError("read", name, errno));
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    done += n;
  }
  Sha256Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return digest;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one GET, shared with libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  int fd = -1;
  std::int64_t maxBody = 0;
  std::int64_t written = 0;
  bool gotResponse = false;  // the final response's headers are complete
  long status = 0;
  bool oversized = false;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  const std::string_view line(data, len);
  if (line != "\r\n" && line != "\n") return len;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return len;  // interim response; the real one follows
  t->gotResponse = true;
  t->status = code;
  // The body of a refused response is of no use: stop before reading it.
  return code == 200 ? len : 0;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  // Stop as soon as the body can no longer be verified, rather than fill the disk.
  if (static_cast<std::int64_t>(len) > t->maxBody - t->written) {
    t->oversized = true;
    return 0;
  }
  if (writeAll(t->fd, data, len) != 0) return 0;
  t->written += static_cast<std::int64_t>(len);
  return len;
}

// The connection must not outlive an exec that replaces the process mid-download.
curl_socket_t openSocket(void* /*user*/, curlsocktype /*purpose*/, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// 64 hexadecimal digits of either case: the only digest text that may become part of a path.
// Capitals are let through: they never match, and are refused as a mismatch after the download.
bool isDigestForm(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Status refuseMismatch(const std::string& expectedSha256, const std::string& actual) {
  Log(Level::Warning, "Upgrade task SHA256 mismatch",
      {{"task", "upgrade"}, {"source_sha256", expectedSha256}, {"actual_sha256", actual}});
  return Status::Error("mismatched_sha256");
}

}  // namespace

std::string Sha256Hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

Status Upgrader::Upgrade(const std::string& expectedSha256, const std::string& sourceUrl) const {
  Log(Level::Trace, "Agent instructed to in-place upgrade",
      {{"task", "upgrade"}, {"SourceSHA256", expectedSha256}, {"SourceURL", sourceUrl}});
  if (!isValidSourceUrl(sourceUrl)) {
    Log(Level::Warning, "Missing Source URL", {{"task", "upgrade"}});
    return Status::Error("missing_source_url");
  }
  if (expectedSha256.empty()) {
    Log(Level::Warning, "Missing Source SHA256", {{"task", "upgrade"}});
    return Status::Error("missing_source_sha256");
  }
  // Anything else ("/..", a short or non-hex text) cannot name a build, and would name a path
  // of the caller's choosing: refused before it is used as one.
  if (!isDigestForm(expectedSha256)) return refuseMismatch(expectedSha256, "");
  std::string installPath = getAuditdUpgradeFilename(expectedSha256);
  if (!localVersionExists(expectedSha256, installPath)) {
    if (Status got = downloadVersion(sourceUrl, expectedSha256, installPath); !got.ok()) {
      return got;
    }
  }
  if (o_.requests == nullptr || !o_.requests->Put(std::move(installPath))) {
    return Status::Error("upgrade queue closed");
  }
  return Status::Ok();
}

bool isValidSourceUrl(std::string_view url) {
  constexpr std::string_view kPrefix = "https://repository.";
  if (!url.starts_with(kPrefix)) return false;
  url.remove_prefix(kPrefix.size());
  const auto onDomain = [](std::string_view rest) {
    return rest.starts_with(gUpgradeRepositoryDomain) &&
           rest.substr(gUpgradeRepositoryDomain.size()).starts_with('/');
  };
  if (onDomain(url)) return true;
  for (const std::string_view label : {"dev.", "stage."}) {
    if (url.starts_with(label) && onDomain(url.substr(label.size()))) return true;
  }
  return false;
}

std::string Upgrader::getAuditdUpgradeFilename(std::string_view expectedSha256) const {
  std::string versionDir(kInstallName);
  versionDir.append(expectedSha256);
  const std::string dataDirectory = o_.dataDirectory ? o_.dataDirectory() : std::string();
  return JoinClean(JoinClean(dataDirectory, versionDir), kInstallName);
}

bool localVersionExists(const std::string& expectedSha256, const std::string& installPath) {
  const Result<Sha256Digest> hash = getFileHash(installPath);
  if (!hash.ok()) return false;
  if (Sha256Hex(*hash) != expectedSha256) {
    Log(Level::Warning,
        "Local agent version file exists, but sha256 does not match.  Downloading new file.",
        {{"task", "upgrade"}, {"sha256", expectedSha256}});
    return false;
  }
  if (::chmod(installPath.c_str(), 0700) != 0) {
    Log(Level::Warning,
        "Local agent version file exists, sha256 matches, but couldn't chmo  Downloading new file.",
        {{"task", "upgrade"}, {"path", installPath}});
    return false;
  }
  Log(Level::Trace, "Local agent version file exists.",
      {{"task", "upgrade"}, {"sha256", expectedSha256}});
  return true;
}

Status Upgrader::downloadVersion(const std::string& sourceUrl, const std::string& expectedSha256,
                                 const std::string& installPath) const {
  Result<TempFile> created = createTempFile();
  if (!created.ok()) return created.status();
  const TempFile tmp = std::move(created).value();

  const DownloadOptions& options = o_.download;
  initCurlOnce();
  std::unique_ptr<curl_slist, CurlSlistDeleter> connectTo;  // outlives the handle using it
  const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Status::Error("Error Downloading new agent version");
  Transfer t;
  t.curl = curl.get();
  t.fd = tmp.fd.get();
  t.maxBody = options.maxBodyBytes;

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, sourceUrl.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // One limit for everything from connecting to the last byte of the body.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // The first response is the answer: a redirect is just a response that is not 200.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Ask for the encodings libcurl can undo and save the decoded content.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy's CONNECT answer must not pass for the server's response.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);

  if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  for (const std::string& entry : options.connectTo) {
    curl_slist* grown = curl_slist_append(connectTo.get(), entry.c_str());
    if (grown == nullptr) return Status::Error("Error Downloading new agent version");
    static_cast<void>(connectTo.release());
    connectTo.reset(grown);
  }
  if (connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
  if (options.noProxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");

  Log(Level::Trace, "Downloading new agent version",
      {{"task", "upgrade"}, {"sourceUrl", sourceUrl}});
  const CURLcode rc = curl_easy_perform(c);
  if (!t.gotResponse) return Status::Error("Error Downloading new agent version");
  if (t.status != 200) {
    Log(Level::Warning, "Source URL gave non-200 response code",
        {{"task", "upgrade"}, {"sourceUrl", sourceUrl}});
    return Status::Error("Source URL gave non-200 response code");
  }
  // An oversized body was stopped on purpose; the digest check below refuses it.
  struct stat st {};
  if ((rc != CURLE_OK && !t.oversized) || ::fstat(tmp.fd.get(), &st) != 0) {
    Log(Level::Error, "failed to write http body to tmp file",
        {{"task", "upgrade"}, {"fileName", tmp.path}});
    return Status::Error("failed to write http body to tmp file");
  }

  Log(Level::Trace, "Verifying new agent version hash",
      {{"task", "upgrade"}, {"fileName", tmp.path}, {"sha256", expectedSha256}});
  std::string actual;
  bool verified = false;
  if (!t.oversized) {
    const Result<Sha256Digest> hash = hashContent(tmp.fd.get(), st, kUpgradeSizeLimit, tmp.path);
    if (hash.ok()) {
      actual = Sha256Hex(*hash);
      verified = true;
    }
  }
  if (!verified || actual != expectedSha256) return refuseMismatch(expectedSha256, actual);

  Log(Level::Trace, "Saving new agent version", {{"task", "upgrade"}, {"filename", installPath}});
  if (CopyResult copy = UpgradeCopy(tmp.fd.get(), tmp.path, installPath); !copy.status.ok()) {
    return copy.status;
  }
  if (::chmod(installPath.c_str(), 0700) != 0) {
    const int err = errno;
    Log(Level::Warning, "Error on chmod?", {{"task", "upgrade"}, {"filename", installPath}});
    return Status::Error(osError("chmod", installPath, err));
  }
  return Status::Ok();
}

CopyResult UpgradeCopy(int source, const std::string& sourceName,
                       const std::string& destinationPath) {
  Result<UniqueFd> out = openDestination(destinationPath);
  if (!out.ok()) return {0, out.status()};
  // Closed when this returns, before the caller changes the file's mode.
  return copyContent(source, sourceName, out->get(), destinationPath);
}

Result<Sha256Digest> getFileHash(const std::string& path, std::int64_t sizeLimit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Status::Error(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > sizeLimit) return hashContent(-1, st, sizeLimit, path);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Status::Error(osError("open", path, errno));
  return hashContent(fd.get(), st, sizeLimit, path);
}

}  // namespace quelby
