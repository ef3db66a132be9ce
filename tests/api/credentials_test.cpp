// vcCreateContext from real credentials and from unreadable inputs: every
// result code in the order of its checks, every allocation failing, the
// stored fields of a complete context, the 32000-byte limit of the own
// certificate, and that every failure releases everything, wiped.
#include <gtest/gtest.h>

#include <map>

#include "api/library_state.h"
#include "api/objects.h"
#include "pki/pki_support.h"
#include "support/tracking_allocator.h"
#include "veilcastnet.h"

namespace {

using namespace vctest;

class Credentials : public SeededLibraryTest {
  protected:
    void TearDown() override { vcTerminate(); }

    // A committed credential, one of the inputs named in context.vec, or
    // else the text itself.
    const PemInput* pem(const std::string& name) {
        static const std::map<std::string, std::string> named = {
            {"garbage", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n"},
            {"header", "-----BEGIN RSA PRIVATE KEY-----\n"}};
        static const PemInput empty{nullptr, 0};
        if (name == "-" || name == "empty") {
            return name == "-" ? nullptr : &empty;
        }
        return &inputs_.text(named.contains(name)                             ? named.at(name)
                             : name.ends_with("pem") || name.ends_with("key") ? credential(name)
                                                                              : name);
    }

    // The number in a trailing "name=number" field, or otherwise.
    static int32_t option(const std::vector<std::string>& f, const std::string& name,
                          int32_t otherwise) {
        for (const std::string& field : f) {
            if (field.starts_with(name + "=")) {
                return std::stoi(field.substr(name.size() + 1));
            }
        }
        return otherwise;
    }

    int32_t create(const std::vector<std::string>& f, VcContext** out) {
        const PemInput* certificate = pem(f[0]);
        const PemInput* keyText = pem(f[1]);
        const PemInput& phrase =
            inputs_.text(f[2] == "right" ? credential("passphrase.txt") : f[2]);
        PemKeyInput key{};
        if (keyText != nullptr) {
            key = {keyText->text, keyText->length, f[2] == "-" ? nullptr : phrase.text,
                   phrase.length};
        }
        std::vector<PemInput> cas;
        std::istringstream list(f[3] == "-" ? "" : f[3]);
        for (std::string file; std::getline(list, file, ',');) {
            cas.push_back(*pem(file));
        }
        // out=0 gives the library nowhere to hand the context to.
        const bool given = option(f, "out", 1) != 0;
        *out = given ? reinterpret_cast<VcContext*>(0x1) : nullptr;
        return vcCreateContext(
            certificate, keyText ? &key : nullptr, cas.empty() ? nullptr : cas.data(),
            option(f, "count", int32_t(cas.size())), nullptr, uint32_t(std::stoul(f[4])),
            uint32_t(std::stoul(f[5])), given ? out : nullptr);
    }

    PemInputs inputs_;
};

TEST_F(Credentials, ResultTableAndTeardown) {
    for (const auto& row : readVec("context.vec", "context", 55)) {
        SCOPED_TRACE(row.text);
        const std::vector<std::string> f(row.fields.begin() + 1, row.fields.end());
        TrackingAllocator allocator;
        allocator.failAllocation(option(f, "fail", 0));
        const bool started = option(f, "init", 1) != 0;
        if (!started) {
            vcTerminate();
        }
        VcContext* handle = nullptr;
        const int32_t result = create(f, &handle);
        if (!started) {
            SeededLibraryTest::SetUp();
        }
        ASSERT_EQ(result, std::stoi(f[6]));
        if (result != VC_OK) {
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(allocator.liveBlocks(), 0u);
            EXPECT_EQ(allocator.releasedUnwiped(), 0u);
            EXPECT_TRUE(allocator.releasedZeroed(sizeof(vc::Context)) ||
                        option(f, "fail", 0) == 1 || !started);
            if (f[1] != "-" && f[0] != "-" && result > VC_CERTIFICATE_BAD) {
                // The key's decoding buffer was wiped before its release.
                EXPECT_TRUE(allocator.releasedZeroed(credential(f[1]).size() * 3 / 4));
            }
            continue;
        }
        const auto* context = vc::liveContext(handle);
        EXPECT_EQ(context->credentials.cipherMask, std::stoul(f[4]) & 3u);
        EXPECT_EQ(context->credentials.isServer, f[5] != "2" ? 1u : 0u);
        EXPECT_EQ(context->credentials.requestClientCertificate, f[5] == "0" ? 1u : 0u);
        EXPECT_EQ(context->credentials.caCount,
                  int32_t(std::count(f[3].begin(), f[3].end(), ',') + 1));
        if (f[0] != "-") {
            EXPECT_EQ(Bytes(context->credentials.ownCertificate,
                            context->credentials.ownCertificate +
                                context->credentials.ownCertificateLength),
                      certificateDer(f[0]));
        }
        vcDestroyContext(handle);
        EXPECT_EQ(allocator.liveBlocks(), 0u);
        EXPECT_EQ(allocator.releasedUnwiped(), 0u);
    }
}

#if defined(VC_TEST_OPENSSL)

// OpenSSL supplies the DER of server.pem's key and the PEM armour.
TEST_F(Credentials, OwnCertificateDerOfAtMost32000Bytes) {
    // server.pem's key in a synthetic certificate padded by its extensions.
    std::map<std::string, std::string> parts = baseCertificateParts();
    X509Ptr server = opensslCertificate(credential("server.pem"));
    parts["key"] = toHex(derOf(X509_get_X509_PUBKEY(server.get()), i2d_X509_PUBKEY));
    parts["extensions"] = "";
    const std::size_t bare = buildCertificate(parts).size() / 2;
    for (std::size_t size : {32000u, 32001u}) {
        // The extensions field adds its tag and four length bytes.
        parts["extensions"] = wrap("A3", std::string(2 * (size - bare - 4), '0'));
        const Bytes der = fromHex(buildCertificate(parts));
        ASSERT_EQ(der.size(), size);
        VcContext* handle = nullptr;
        EXPECT_EQ(
            create({pemOf(der, "CERTIFICATE"), "server.key", "-", "ca.pem", "3", "1"}, &handle),
            size == 32000 ? VC_OK : VC_CERTIFICATE_BAD);
        vcDestroyContext(handle);
    }
}

#endif  // VC_TEST_OPENSSL

}  // namespace
