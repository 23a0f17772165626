/*
 * Checks how a pool of trusted certificates is filled from PEM text, searched by subject and
 * turned into an OpenSSL store. The fixture makes three certificates once; the tests encode them
 * as PEM, feed them to a new pool and compare the common names it then holds.
 */
#include "trust/trust_pool.hpp"

#include "support/cert_fixture.hpp"

#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pf::trust {
namespace {

using testing::commonName;
using testing::makeCert;
using testing::pemBlock;
using testing::TestCert;

// Keeps the pool's order, so that a comparison also catches wrong order and duplicates.
std::vector<std::string> names(const TrustPool& pool) {
    std::vector<std::string> out;
    for (X509* c : pool.certificates()) out.push_back(commonName(c));
    return out;
}

class TrustPoolTest : public ::testing::Test {
protected:
    // Made once for the suite and shared by its tests, which must leave them unchanged.
    static void SetUpTestSuite() {
        a_ = new TestCert(makeCert("a"));
        b_ = new TestCert(makeCert("b"));
        c_ = new TestCert(makeCert("c"));
    }
    static void TearDownTestSuite() {
        delete a_;
        delete b_;
        delete c_;
    }
    static std::string pem(const TestCert* t) { return pemBlock(t->der); }

    static inline TestCert* a_ = nullptr;
    static inline TestCert* b_ = nullptr;
    static inline TestCert* c_ = nullptr;
};

TEST_F(TrustPoolTest, TakesCertificateBlocksOnly) {
    std::string bangInBody = pem(b_);
    // The first newline ends the BEGIN line, so + 10 puts the character inside the base64 body and
    // leaves both marker lines intact.
    bangInBody.insert(bangInBody.find('\n') + 10, "!");
    const TestCert negative = makeCert("negative", -5);
    // The flag tells whether the text gave at least one certificate. Broken base64 ends the scan,
    // so c is lost after the bad second block. A block with headers, of another type or without a
    // certificate inside is only passed over, and the next one is still taken.
    const struct {
        const char* name;
        std::string text;
        bool taken;
        std::vector<std::string> pool;
    } cases[] = {
        {"source order", pem(c_) + pem(a_) + pem(b_), true, {"c", "a", "b"}},
        {"text around and between", "# bundle\n" + pem(a_) + "\nlabel: b\n" + pem(b_) + "end", true, {"a", "b"}},
        {"second body not base64: first taken, third not", pem(a_) + bangInBody + pem(c_), true, {"a"}},
        {"CRLF line ends", pemBlock(a_->der, "CERTIFICATE", "\r\n"), true, {"a"}},
        {"duplicates kept once", pem(a_) + pem(b_) + pem(a_), true, {"a", "b"}},
        {"TRUSTED CERTIFICATE only", pemBlock(a_->der, "TRUSTED CERTIFICATE"), false, {}},
        {"certificate with headers skipped, scan goes on",
         pemBlock(a_->der, "CERTIFICATE", "\n", "Comment: x") + pem(b_),
         true,
         {"b"}},
        {"other types skipped", pemBlock("key", "PRIVATE KEY") + pem(a_), true, {"a"}},
        {"block that is not a certificate", pemBlock("ABC") + pem(b_), true, {"b"}},
        {"not a certificate only", pemBlock("ABC"), false, {}},
        {"empty certificate block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", false, {}},
        {"trailing bytes after the certificate", pemBlock(a_->der + std::string(1, '\0')), false, {}},
        {"truncated certificate", pemBlock(a_->der.substr(0, a_->der.size() - 1)), false, {}},
        {"negative serial number", pemBlock(negative.der), false, {}},
        {"truncated PEM", pem(a_).substr(0, 100), false, {}},
        {"DER without armour", a_->der, false, {}},
        {"white space", " \n\t\r\n", false, {}},
        {"empty", "", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrustPool pool;
        EXPECT_EQ(pool.appendPem(c.text), c.taken);
        EXPECT_EQ(names(pool), c.pool);
    }
}

TEST_F(TrustPoolTest, DuplicateFromAnEarlierSourceCountsAsTaken) {
    TrustPool pool;
    EXPECT_TRUE(pool.appendPem(pem(a_) + pem(b_)));
    // Returns true although nothing is added: the result says that the text held a usable
    // certificate, not that the pool grew.
    EXPECT_TRUE(pool.appendPem(pem(b_)));
    // add() drops a duplicate just as appendPem does, so the list below stays at two.
    pool.add(a_->cert.get());
    EXPECT_EQ(names(pool), (std::vector<std::string>{"a", "b"}));
    pool.add(c_->cert.get());
    EXPECT_EQ(pool.size(), 3u);
}

TEST_F(TrustPoolTest, FindsBySubject) {
    TrustPool pool;
    ASSERT_TRUE(pool.appendPem(pem(a_) + pem(b_)));
    auto found = pool.findBySubject(X509_get_subject_name(b_->cert.get()));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(commonName(found[0]), "b");
    EXPECT_TRUE(pool.findBySubject(X509_get_subject_name(c_->cert.get())).empty());
}

// Any pool certificate anchors a chain, also one that is not self-signed.
TEST_F(TrustPoolTest, StoreMakesEveryCertificateAnAnchor) {
    const TestCert root = makeCert("root");
    const TestCert intermediate = makeCert("intermediate", 2, &root);
    const TestCert leaf = makeCert("leaf", 3, &intermediate, false);
    // No untrusted certificates are passed (nullptr), so issuers can come from the pool alone. The
    // context points to the store without owning it and is therefore freed first.
    auto verifies = [&](const TrustPool& pool) {
        X509_STORE* store = pool.newStore();
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leaf.cert.get(), nullptr);
        bool ok = X509_verify_cert(ctx) == 1;
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
        return ok;
    };
    // The root that signed the intermediate is absent here, so verification has to be content to
    // stop at the intermediate.
    TrustPool anchored;
    ASSERT_TRUE(anchored.appendPem(pem(a_) + pemBlock(intermediate.der)));
    EXPECT_TRUE(verifies(anchored));
    // Holding the root does not help, because the intermediate that links it to the leaf is not
    // available.
    TrustPool unrelated;
    ASSERT_TRUE(unrelated.appendPem(pem(a_) + pemBlock(root.der)));
    EXPECT_FALSE(verifies(unrelated));
}

}  // namespace
}  // namespace pf::trust
