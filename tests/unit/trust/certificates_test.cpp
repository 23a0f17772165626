/*
 * Runs the trust store loaders against real files in a temporary directory, comparing the full
 * error text and the number of certificates in the pool. The fixture lays out good, empty,
 * unreadable and oddly linked paths, which the platform and depot tests share. The depot loader
 * adds to a pool that the platform loader has made, so each depot case loads the platform bundle
 * first. The last test needs no files and covers the base64 step alone.
 */
#include "trust/certificates.hpp"

#include "support/cert_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <stdlib.h>

namespace pf::trust {
namespace {

namespace fs = std::filesystem;
using testing::makeCert;
using testing::pemBlock;
using testing::TestCert;

class CertificatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "trust-pool-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place, so `tmpl` holds the real
        // path only after this call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        cert_ = pemBlock(makeCert("platform").der);
        write("bundle.pem", cert_);
        write("empty.pem", "");
        write("blank.pem", " \n\r\n\t");
        // The explicit length keeps the leading NUL, which would otherwise end the string at once;
        // 14 also takes in the NUL that closes the literal.
        write("junk.pem", std::string("\0\x01\xff-----BEGIN", 14));
        fs::create_directory(dir_ / "dir.pem");
        // missing.pem is never created, so this link leads nowhere, while loop.pem below points to
        // itself and can never be resolved.
        fs::create_symlink(dir_ / "missing.pem", dir_ / "dangling.pem");
        fs::create_symlink(dir_ / "loop.pem", dir_ / "loop.pem");
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
    // PEM text of the platform certificate, kept so that a depot file can repeat exactly the same
    // certificate.
    std::string cert_;
};

TEST_F(CertificatesTest, PlatformBundleErrors) {
    const struct {
        std::string name;
        std::string error;  // "%s" stands for the path
    } cases[] = {
        {"missing.pem", "failed to read platform trust bundle from %s: open %s: no such file or directory"},
        {"dangling.pem", "failed to read platform trust bundle from %s: open %s: no such file or directory"},
        {"dir.pem", "failed to read platform trust bundle from %s: read %s: is a directory"},
        {"bundle.pem/x", "failed to read platform trust bundle from %s: open %s: not a directory"},
        {"loop.pem",
         "failed to read platform trust bundle from %s: open %s: too many levels of symbolic "
         "links"},
        {"empty.pem", "no valid certificates found in platform trust bundle at %s"},
        {"blank.pem", "no valid certificates found in platform trust bundle at %s"},
        {"junk.pem", "no valid certificates found in platform trust bundle at %s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = loadPlatformTrustStore(path(c.name));
        ASSERT_FALSE(pool.has_value());
        std::string expected = c.error;
        // Replaces every "%s", as the open and read messages name the path twice. It ends only
        // because the path itself holds no "%s".
        for (std::size_t at; (at = expected.find("%s")) != std::string::npos;) expected.replace(at, 2, path(c.name));
        EXPECT_EQ(pool.error().message(), expected);
    }
    auto pool = loadPlatformTrustStore(path("bundle.pem"));
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    EXPECT_EQ((*pool)->size(), 1u);
}

TEST_F(CertificatesTest, DepotFile) {
    const struct {
        std::string name;
        std::optional<std::string> error;  // "%s" stands for the path; nothing: success
        std::size_t poolSize;
    } cases[] = {
        {"missing.pem", std::nullopt, 1},
        {"dangling.pem", std::nullopt, 1},
        {"empty.pem", std::nullopt, 1},
        {"bundle.pem", std::nullopt, 1},  // all duplicates of the platform certificates
        {"other.pem", std::nullopt, 2},
        {"blank.pem", "no valid certificates found in depot certificate file at %s", 1},
        {"junk.pem", "no valid certificates found in depot certificate file at %s", 1},
        {"bundle.pem/x", "failed to read depot certificates from %s: open %s: not a directory", 1},
        {"dir.pem", "failed to read depot certificates from %s: read %s: is a directory", 1},
        {"loop.pem", "failed to read depot certificates from %s: open %s: too many levels of symbolic links", 1},
    };
    // Label text, a new certificate and the platform one again: the pool grows from 1 to 2, not 3,
    // because the duplicate is not added.
    write("other.pem", "depot\n" + pemBlock(makeCert("depot").der) + cert_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pool for each case, so that certificates from an earlier case do not add to the
        // size.
        auto pool = loadPlatformTrustStore(path("bundle.pem"));
        ASSERT_TRUE(pool.has_value());
        auto st = loadDepotCertificates(**pool, path(c.name));
        if (c.error) {
            ASSERT_FALSE(st.has_value());
            std::string expected = *c.error;
            for (std::size_t at; (at = expected.find("%s")) != std::string::npos;)
                expected.replace(at, 2, path(c.name));
            EXPECT_EQ(st.error().message(), expected);
        } else {
            EXPECT_TRUE(st.has_value()) << st.error().message();
        }
        // Checked after failures too: a depot file that is refused leaves the platform certificate
        // in place.
        EXPECT_EQ((*pool)->size(), c.poolSize);
    }
}

// Text that fails to decode comes back unchanged instead of as an error: "QUJDRA=" lacks its
// second padding character, so it is returned whole and not as a partial result.
TEST(DecodeBase64IfNeeded, DecodesOnlyWholeBase64) {
    EXPECT_EQ(decodeBase64IfNeeded(""), "");
    EXPECT_EQ(decodeBase64IfNeeded("QUJD\nREVG"), "ABCDEF");
    EXPECT_EQ(decodeBase64IfNeeded("-----BEGIN X-----\n"), "-----BEGIN X-----\n");
    EXPECT_EQ(decodeBase64IfNeeded("QUJDRA="), "QUJDRA=");
}

}  // namespace
}  // namespace pf::trust
