/*
 * Builds the set of trusted certificates from three sources in a fixed order: the platform bundle,
 * which must load, the depot file, which may be absent or empty, and the customer's proxy
 * certificate, if configured. loadAllCertificates creates a new pool through
 * loadPlatformTrustStore and has the later steps append to it. A source that is present but
 * unusable ends the load with an error, so the caller receives a pool only after every step has
 * succeeded.
 */
#include "trust/certificates.hpp"

#include "config/service_config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "trust/base64.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pf::trust {
namespace {

// Owned copies that last until the process ends, so the references returned by the two path
// functions stay valid.
struct TrustPaths {
    std::string platform;
    std::string depot;
};

const TrustPaths& trustPaths() {
    static const TrustPaths paths{config::serviceConfig().platformTrustBundle,
                                  config::serviceConfig().depotCertificates};
    return paths;
}

// Read during static initialisation, before main: a later change of the environment has
// no effect on the paths.
[[maybe_unused]] const TrustPaths& pathsFixedAtStart = trustPaths();

// "open /x: no such file or directory": the operation, the path and the system's reason.
core::Error fileError(const char* op, const std::string& path, int err) {
    char buf[256];
    // The returned pointer is used rather than buf, because this form of strerror_r may return a
    // fixed text and leave buf untouched.
    std::string reason = strerror_r(err, buf, sizeof buf);
    // The cast matters: tolower is undefined for negative values other than EOF.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return core::Error(core::format("%s %s: %s", op, path, reason));
}

// Closes the descriptor on every way out of readWholeFile, exceptions included. Copying is
// disabled because two guards would close the same number twice, and the second close could hit a
// file opened since.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() { ::close(fd_); }

private:
    int fd_;
};

core::Result<std::string> readWholeFile(const std::string& path) {
    int fd;
    // A signal can interrupt open before it finishes; that is retried, not reported.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fileError("open", path, errno);
    FdGuard guard(fd);
    std::string data;
    try {
        struct stat st {};
        // The size is only a hint to avoid regrowth. The loop below reads until read returns 0, so
        // a file that grows, or reports size 0, is still read to its end.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            data.reserve(static_cast<std::size_t>(st.st_size));
        char chunk[65536];
        while (true) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n == 0) return data;
            if (n < 0) {
                if (errno == EINTR) continue;
                return fileError("read", path, errno);
            }
            // A read may return less than a full chunk, so exactly n bytes are appended.
            data.append(chunk, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        // No size limit is imposed, but a file larger than memory is an error, not a crash.
        return fileError("read", path, ENOMEM);
    }
}

}  // namespace

const std::string& platformTrustBundlePath() { return trustPaths().platform; }
const std::string& depotCertificatesPath() { return trustPaths().depot; }

core::Result<std::shared_ptr<TrustPool>> loadPlatformTrustStore(const std::string& path) {
    auto pool = std::make_shared<TrustPool>();
    auto data = readWholeFile(path);
    if (!data)
        return core::Error(core::format("failed to read platform trust bundle from %s: %v", path, data.error()),
                           data.error());
    if (!pool->appendPem(*data))
        return core::Error(core::format("no valid certificates found in platform trust bundle at %s", path));
    core::logLine(core::format("Loaded platform trust store from %s", path));
    return pool;
}

core::Status loadDepotCertificates(TrustPool& pool, const std::string& path) {
    struct stat st {};
    // Only a missing file counts as "not configured".
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        core::logLine(core::format("Depot certificate file not found at %s (optional - skipping)", path));
        return {};
    }
    // Any other failure of the status query shows up again, with its reason, in the read.
    auto data = readWholeFile(path);
    if (!data)
        return core::Error(core::format("failed to read depot certificates from %s: %v", path, data.error()),
                           data.error());
    // Only a file of zero bytes is skipped; one that has content but no usable certificate is an
    // error below.
    if (data->empty()) {
        core::logLine(core::format("Depot certificate file at %s is empty (skipping)", path));
        return {};
    }
    if (!pool.appendPem(*data))
        return core::Error(core::format("no valid certificates found in depot certificate file at %s", path));
    core::logLine(core::format("Loaded depot certificates from %s", path));
    return {};
}

// Accepts PEM text either plain or wrapped in base64. Plain PEM starts with '-', which is outside
// the base64 alphabet, so decoding fails at byte 0 and the text is returned unchanged. The result
// is not checked here; appendPem decides whether it holds certificates.
std::string decodeBase64IfNeeded(std::string_view text) {
    if (text.empty()) return {};
    auto decoded = decodeBase64(text);
    if (!decoded) {
        core::logLine(core::format("Certificate is not base64-encoded, using as-is: %v", decoded.error()));
        return std::string(text);
    }
    core::logLine("Successfully decoded base64-encoded certificate");
    return std::move(*decoded);
}

core::Result<TrustPoolPtr> loadAllCertificates() {
    auto pool = loadPlatformTrustStore(platformTrustBundlePath());
    if (!pool) return core::Error(core::format("failed to load platform trust store: %v", pool.error()), pool.error());
    // The depot certificates go into the same pool, hence the double dereference: first the
    // Result, then the shared pointer.
    if (auto depot = loadDepotCertificates(**pool, depotCertificatesPath()); !depot)
        return core::Error(core::format("failed to load depot certificates: %v", depot.error()), depot.error());
    std::string customer = config::proxyCertificate();
    // No customer certificate is a normal case: the pool is returned with what the first two steps
    // loaded.
    if (customer.empty()) return TrustPoolPtr(std::move(*pool));
    if (!(*pool)->appendPem(decodeBase64IfNeeded(customer)))
        return core::Error("failed to load customer proxy certificate: invalid PEM format");
    core::logLine("Successfully loaded customer proxy certificate to trust store");
    return TrustPoolPtr(std::move(*pool));
}

}  // namespace pf::trust
