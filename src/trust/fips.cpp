#include "trust/fips.hpp"

#include "config/service_config.hpp"
#include "trust/openssl_ptr.hpp"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace pf::trust {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One known-answer test: computes an answer and compares it with the expected one. A
// spoiled test flips one bit of its expected answer (or of the signed message), which a
// working primitive must then reject.
struct Kat {
    const char* name;
    std::function<bool(bool spoil)> run;
};

Bytes digest(const char* md, const Bytes& in) {
    MdPtr alg(EVP_MD_fetch(nullptr, md, nullptr));
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (!alg || EVP_Digest(in.data(), in.size(), out.data(), &len, alg.get(), nullptr) != 1) return {};
    out.resize(len);
    return out;
}

Bytes hmac(const char* md, const Bytes& key, const Bytes& in) {
    MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) return {};
    MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(md), 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(EVP_MAX_MD_SIZE);
    std::size_t len = 0;
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), in.data(), in.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1)
        return {};
    out.resize(len);
    return out;
}

// AES-GCM with a zero key, a zero 96-bit nonce and one zero block: ciphertext, then tag.
Bytes aesGcmZero(const char* cipherName, std::size_t keyLen) {
    CipherPtr cipher(EVP_CIPHER_fetch(nullptr, cipherName, nullptr));
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    Bytes key(keyLen), iv(12), plain(16), out(32);
    int len = 0, fin = 0;
    if (!cipher || !ctx || EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), 16) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 16) != 1)
        return {};
    return out;
}

KeyPtr publicKey(const char* pem) {
    BioPtr bio(BIO_new_mem_buf(pem, -1));
    return KeyPtr(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// 1 valid, 0 invalid, -1 the check could not run.
int verifySignature(const char* pem, const Bytes& msg, const Bytes& sig, int rsaPadding) {
    KeyPtr key = publicKey(pem);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!key || !ctx || EVP_DigestVerifyInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1)
        return -1;
    if (rsaPadding != 0 &&
        (EVP_PKEY_CTX_set_rsa_padding(pctx, rsaPadding) != 1 ||
         (rsaPadding == RSA_PKCS1_PSS_PADDING && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)))
        return -1;
    int rc = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size());
    return rc == 1 ? 1 : (rc == 0 ? 0 : -1);
}

constexpr std::string_view kSignedMessage = "proxy forwarder known-answer test";

constexpr const char* kEcdsaKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEVgVReyVtyZgnjlTnuyqWUtbSFSzN\n"
    "tNci3miaZG4XmzuJ52F6j6AWekAy0tnhFgCssi/DEqZyb/Vw7SeuR+uoqw==\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view kEcdsaSig =
    "3044022025bfd4a6eafd67c19e5a8c6f146bd595682dc4af044a33b70dae00c8196e24f202206cd5a2bbfb1c"
    "e4e5e283240f6e39250e587e4fcb66be85c0602ffc96586784c1";

constexpr const char* kRsaKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEApfDGxtZlg0GhFY2e914v\n"
    "Xq+tdDw4up4Bac8MzCWd3uMqT956PD/i8dmfbZeoY5ojLju556h5+Iunab6pVwPd\n"
    "+ZR0AwesfjAyVbE0+cI+dmzrKUguwUgKOozSs5jwHHmvEaOCchdqv+MYvCdfifnY\n"
    "LRtxOOwm9JPXddiX9qN1kqY/iFPQGTGfgmb5ygLCPWWvaZv2gJsK6b5denkuGfZh\n"
    "YYk6afAC51k+xvXIKhuMUORAJjZXD6yNb8k5XM24OArmzy8gr4XaYzpEUo5C5CqO\n"
    "8A0HhtLxH6rL/DG9OxwiAOnzmaSG+56LQTuf08D07m5H3dVvvWnPWT0VyC/P+QO4\n"
    "OwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view kRsaPkcs1Sig =
    "1047a757b9ecce901f2e2f879b630c9e113978979533c10b2f783d82090dc6e0264398a2d1c2cc497aa307f6"
    "df0b8e4f25883ca983573f795239332c3e149617e0c55233ef69fc500b64236acd3621167283842bcb440918"
    "0a4e4a3dd30380879439e479eba05e3e3a7f5d002b9f875160d789b4976d3d96471207c8868293ffd94cbb90"
    "081871b6741eafb5a84a6036a39b1c8984094261ad6d6b80493b61ba440262e1f92d59a33d869300309e032c"
    "564c2836b977eeea86fab7d38d19b0780d8ce187008a46703a2f60dc7e4181262f65dc8d47807fea01fce80a"
    "f409e2bbd98e3aa87aaca07c620766a81ead2b9179742acfe328c1b5bc0daa10fde1c3ca";
constexpr std::string_view kRsaPssSig =
    "3698de19d58dbc09b19b0fd62770f634917702d061e9af39d3d58a71339d9ad3678c352b187f0c344b54fe9f"
    "3505390e84ba724cba4d6dded6205fbebb88f95b0354ed36b953021fa677665a7846ab67112e8fc081020eed"
    "1f27ea7c2909253db9fdcefe6a0f3aa305c7bc62f7a4cb0bc9dadef7033400854c016ad6d38c1d19874b78c5"
    "3a7ce81cd44ede2f3ce1beafa73fd21d6124e6eea29aff676e43a6a89fb8ff63522a2b359f7d8808e7b24c59"
    "da6dbdf6ea1cdfd618344fcd68e7ad1fcc1a7b2abf065d4d03298f2af571a9bd91da0cd445ba27c8d296ee5c"
    "e36a28e46ddc73548b9f58d4028de3be8a51cd7a2a04fdef02af2a8f7a05bd17a42713e2";

Bytes spoiled(Bytes b, bool spoil) {
    if (spoil && !b.empty()) b[0] ^= 0x01;
    return b;
}

// A signature test passes when the genuine message verifies and an altered one does not.
bool signatureKat(const char* pem, std::string_view sigHex, int padding, bool spoil) {
    Bytes msg = spoiled(bytesOf(kSignedMessage), spoil);
    Bytes altered = bytesOf(kSignedMessage);
    altered.back() ^= 0x01;
    Bytes sig = fromHex(sigHex);
    return verifySignature(pem, msg, sig, padding) == 1 && verifySignature(pem, altered, sig, padding) == 0;
}

const std::array<Kat, 9>& knownAnswerTests() {
    static const std::array<Kat, 9> tests{{
        {"SHA-256",
         [](bool s) {
             return digest("SHA256", bytesOf("abc")) ==
                    spoiled(fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), s);
         }},
        {"SHA-384",
         [](bool s) {
             return digest("SHA384", bytesOf("abc")) ==
                    spoiled(fromHex("cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
                                    "8086072ba1e7cc2358baeca134c825a7"),
                            s);
         }},
        {"HMAC-SHA-256",
         [](bool s) {
             return hmac("SHA256", bytesOf("Jefe"), bytesOf("what do ya want for nothing?")) ==
                    spoiled(fromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"), s);
         }},
        {"HMAC-SHA-384",
         [](bool s) {
             return hmac("SHA384", bytesOf("Jefe"), bytesOf("what do ya want for nothing?")) ==
                    spoiled(fromHex("af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
                                    "8e2240ca5e69e2c78b3239ecfab21649"),
                            s);
         }},
        {"AES-128-GCM",
         [](bool s) {
             return aesGcmZero("AES-128-GCM", 16) ==
                    spoiled(fromHex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"), s);
         }},
        {"AES-256-GCM",
         [](bool s) {
             return aesGcmZero("AES-256-GCM", 32) ==
                    spoiled(fromHex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"), s);
         }},
        {"ECDSA-P256-SHA256", [](bool s) { return signatureKat(kEcdsaKey, kEcdsaSig, 0, s); }},
        {"RSA-PKCS1-SHA256", [](bool s) { return signatureKat(kRsaKey, kRsaPkcs1Sig, RSA_PKCS1_PADDING, s); }},
        {"RSA-PSS-SHA256", [](bool s) { return signatureKat(kRsaKey, kRsaPssSig, RSA_PKCS1_PSS_PADDING, s); }},
    }};
    return tests;
}

std::atomic<bool> restrictionOn{false};

[[noreturn]] void stop(std::string_view what, std::string_view cause) {
    std::string line = std::string(what) + ": " + std::string(cause) + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    std::_Exit(1);
}

[[noreturn]] void die(std::string_view text) { stop("FIPS self-test failure", text); }

// OpenSSL's error queue as one line, oldest error first, each with the detail OpenSSL
// attached (a file name, a provider's name); empties the queue. Control characters become
// spaces and the line is bounded, so a path from the configuration cannot forge lines.
std::string drainErrors() {
    constexpr std::size_t kLimit = 2048;
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        std::array<char, 256> buf{};
        ERR_error_string_n(e, buf.data(), buf.size());
        if (!text.empty()) text += "; ";
        text += buf.data();
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') text += std::string(" (") + data + ")";
    }
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (text.size() > kLimit) {
        text.resize(kLimit);
        text.append("...");
    }
    return text;
}

bool isOn(const char* value) {
    if (value == nullptr) return false;
    std::string_view v(value);
    return !(v == "0" || v == "no" || v == "false" || v == "off" || v == "n");
}

using ConfPtr = std::unique_ptr<CONF, Free<NCONF_free>>;

// The OpenSSL configuration file in effect (OPENSSL_CONF, else the system's file), read
// into `ctx`; null when there is none or it cannot be read (OpenSSL then runs without it).
ConfPtr readConfiguration(OSSL_LIB_CTX* ctx) {
    ERR_set_mark();
    char* file = CONF_get1_default_config_file();
    ConfPtr conf(NCONF_new_ex(ctx, nullptr));
    if (file == nullptr || conf == nullptr || NCONF_load(conf.get(), file, nullptr) <= 0) conf.reset();
    OPENSSL_free(file);
    ERR_pop_to_mark();
    return conf;
}

// The FIPS provider a configuration lists: one named "fips" or loaded from a module named
// fips.*. `name` is the name it is loaded under, `section` its own section.
struct FipsEntry {
    std::string name;
    const char* section = nullptr;
    bool activated = false;
};

std::optional<FipsEntry> fipsEntry(const CONF* conf) {
    ERR_set_mark();
    std::optional<FipsEntry> found;
    const char* init = NCONF_get_string(conf, nullptr, "openssl_conf");
    const char* providers = init != nullptr ? NCONF_get_string(conf, init, "providers") : nullptr;
    STACK_OF(CONF_VALUE)* list = providers != nullptr ? NCONF_get_section(conf, providers) : nullptr;
    for (int i = 0; list != nullptr && i < sk_CONF_VALUE_num(list) && !found; ++i) {
        const CONF_VALUE* entry = sk_CONF_VALUE_value(list, i);
        const char* identity = NCONF_get_string(conf, entry->value, "identity");
        std::string name = identity != nullptr ? identity : entry->name;
        const char* module = NCONF_get_string(conf, entry->value, "module");
        std::string_view file = module != nullptr ? std::string_view(module) : std::string_view();
        if (std::size_t slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
        if (name == "fips" || file.starts_with("fips."))
            found = FipsEntry{name, entry->value, isOn(NCONF_get_string(conf, entry->value, "activate"))};
    }
    ERR_pop_to_mark();
    return found;
}

bool fipsPropertiesRequired(const CONF* conf) {
    ERR_set_mark();
    const char* init = NCONF_get_string(conf, nullptr, "openssl_conf");
    const char* algorithms = init != nullptr ? NCONF_get_string(conf, init, "alg_section") : nullptr;
    const char* properties = algorithms != nullptr ? NCONF_get_string(conf, algorithms, "default_properties") : nullptr;
    ERR_pop_to_mark();
    return properties != nullptr && std::string_view(properties).find("fips=yes") != std::string_view::npos;
}

// OpenSSL counts a FIPS provider that its configuration fails to activate as a soft failure
// and drops its errors, and a module that failed once stays failed in the process. So the
// provider is first loaded on its own, in a library context of its own: the configuration
// is read there with the provider's activate line left out, which registers its module path
// and parameters only, and the provider is then loaded explicitly, which keeps its errors.
// Returns OpenSSL's errors when it does not load.
std::optional<std::string> loadFipsOnItsOwn(const FipsEntry& wanted) {
    ERR_clear_error();
    std::unique_ptr<OSSL_LIB_CTX, Free<OSSL_LIB_CTX_free>> ctx(OSSL_LIB_CTX_new());
    ConfPtr conf = ctx ? readConfiguration(ctx.get()) : nullptr;
    std::optional<FipsEntry> entry = conf ? fipsEntry(conf.get()) : std::nullopt;
    if (!entry || entry->name != wanted.name) return "the configuration could not be read again";
    // The activate lines go back into the section before it is freed with the rest.
    STACK_OF(CONF_VALUE)* section = NCONF_get_section(conf.get(), entry->section);
    std::vector<std::pair<int, CONF_VALUE*>> removed;
    for (int i = sk_CONF_VALUE_num(section) - 1; i >= 0; --i)
        if (std::string_view(sk_CONF_VALUE_value(section, i)->name) == "activate")
            removed.emplace_back(i, sk_CONF_VALUE_delete(section, i));
    OPENSSL_load_builtin_modules();
    int loaded = CONF_modules_load(conf.get(), nullptr, 0);
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) sk_CONF_VALUE_insert(section, it->second, it->first);
    if (loaded <= 0) return drainErrors();
    OSSL_PROVIDER* provider = OSSL_PROVIDER_load(ctx.get(), entry->name.c_str());
    if (provider == nullptr) return drainErrors();
    OSSL_PROVIDER_unload(provider);
    return std::nullopt;
}

// Loads the OpenSSL configuration. When it asks for a FIPS provider (lists one as active,
// or requires fips=yes), every failure to load that provider (the module missing, its
// checksum or its own self-tests failing) ends the process with OpenSSL's account of it.
void loadConfiguration() {
    ConfPtr conf = readConfiguration(nullptr);
    std::optional<FipsEntry> entry = conf ? fipsEntry(conf.get()) : std::nullopt;
    bool asks = (entry && entry->activated) || (conf && fipsPropertiesRequired(conf.get()));
    conf.reset();
    if (asks && (!entry || !entry->activated))
        stop("FIPS provider not loaded", "the configuration requires fips=yes but activates no FIPS provider");
    if (asks)
        if (std::optional<std::string> failed = loadFipsOnItsOwn(*entry))
            stop("FIPS provider not loaded", failed->empty() ? "no error reported" : *failed);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    if (asks && OSSL_PROVIDER_available(nullptr, entry->name.c_str()) != 1)
        stop("FIPS provider not loaded", "it loads on its own but not from the configuration: " + drainErrors());
}

// The name of a test to spoil, from the test-only switch compiled in by PF_SELFTEST_FAULT.
std::string faultFromEnvironment() {
#ifdef PF_SELFTEST_FAULT
    const std::string& v = config::serviceConfig().selfTestFault;
    return v == "1" ? "*" : v;
#else
    return {};
#endif
}

}  // namespace

namespace fips {

bool chainKeyApproved(const EVP_PKEY* key) {
    if (key == nullptr) return false;
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA: {
            int bits = EVP_PKEY_get_bits(key);
            return bits >= 2048 && bits <= 16384;
        }
        case EVP_PKEY_EC: {
            char curve[64] = {};
            std::size_t len = 0;
            if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &len) != 1)
                return false;  // explicit curve parameters are not a named approved curve
            std::string_view name(curve, len);
            return name == "prime256v1" || name == "secp384r1" || name == "secp521r1";
        }
        default:
            return false;
    }
}

std::optional<std::string> runSelfTests(const std::string& faultIn) {
    for (const Kat& t : knownAnswerTests()) {
        bool spoil = faultIn == "*" || faultIn == t.name;
        if (!t.run(spoil)) return std::string(t.name);
    }
    return std::nullopt;
}

}  // namespace fips

void initialiseFips() {
    static std::once_flag once;
    std::call_once(once, [] {
        loadConfiguration();
        // A FIPS provider activated by the system's configuration runs its own power-on
        // tests when it loads; all fetches then go to it.
        if (OSSL_PROVIDER_available(nullptr, "fips") == 1) {
            if (EVP_default_properties_enable_fips(nullptr, 1) != 1 ||
                EVP_default_properties_is_fips_enabled(nullptr) != 1)
                stop("FIPS provider not in FIPS mode", "default properties could not require fips=yes");
        }
        if (auto failed = fips::runSelfTests(faultFromEnvironment())) die(*failed);
        restrictionOn = true;
    });
}

bool fipsRestrictionActive() { return restrictionOn.load(); }

std::string cryptoModule() {
    std::string found = "stand-in layer";
    OSSL_PROVIDER_do_all(
        nullptr,
        [](OSSL_PROVIDER* provider, void* out) -> int {
            if (std::string_view(OSSL_PROVIDER_get0_name(provider)) != "fips") return 1;
            const char* name = nullptr;
            const char* version = nullptr;
            int status = 0;
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_ptr(OSSL_PROV_PARAM_NAME, const_cast<char**>(&name), 0),
                OSSL_PARAM_construct_utf8_ptr(OSSL_PROV_PARAM_VERSION, const_cast<char**>(&version), 0),
                OSSL_PARAM_construct_int(OSSL_PROV_PARAM_STATUS, &status), OSSL_PARAM_construct_end()};
            if (OSSL_PROVIDER_get_params(provider, params) != 1 || name == nullptr || version == nullptr) {
                *static_cast<std::string*>(out) = "fips (no name or version reported)";
                return 0;
            }
            *static_cast<std::string*>(out) = std::string(name) + " " + version + (status == 1 ? "" : " (not running)");
            return 0;
        },
        &found);
    return found + (EVP_default_properties_is_fips_enabled(nullptr) == 1 ? ", fips=yes" : ", fips=no");
}

}  // namespace pf::trust
