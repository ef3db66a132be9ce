// vcCreateContext: the order of its checks, the null handle on every
// failure, and that no failure leaves a block allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/library_state.h"
#include "api/objects.h"
#include "crypto/random_pool.h"
#include "support/tracking_allocator.h"
#include "veilcastnet.h"

namespace {

const char GARBAGE_PEM[] = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n";

// Seeds the pool directly and marks the library initialised, as a
// successful vcInitialize would.
class InitialisedLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        uint8_t seed[255];
        for (int i = 0; i < 255; ++i) {
            seed[i] = static_cast<uint8_t>(i);
        }
        ASSERT_EQ(vc::vcSeedCallback(seed, sizeof(seed)), -1);
        vc::libraryInitialized.store(1);
    }
    void TearDown() override { vcTerminate(); }

    int32_t create(const PemInput* certificate, const PemKeyInput* key, const PemInput* cas,
                   int32_t caCount, uint32_t mask, uint32_t role) {
        out_ = reinterpret_cast<VcContext*>(0x1);
        const int32_t result =
            vcCreateContext(certificate, key, cas, caCount, nullptr, mask, role, &out_);
        if (result != VC_OK) {
            EXPECT_EQ(out_, nullptr) << "result " << result;
        }
        return result;
    }

    VcContext* out_ = nullptr;
};

TEST(CreateContextUninitialised, Answers2AndHandsOutNull) {
    vcTerminate();
    VcContext* out = reinterpret_cast<VcContext*>(0x1);
    PemInput ca = {GARBAGE_PEM, sizeof(GARBAGE_PEM) - 1};
    EXPECT_EQ(vcCreateContext(nullptr, nullptr, &ca, 1, nullptr, 3, ROLE_CLIENT, &out),
              VC_NOT_INITIALIZED);
    EXPECT_EQ(out, nullptr);
}

TEST_F(InitialisedLibrary, TerminateMakesContextCreationRefuseAgain) {
    vcTerminate();
    PemInput ca = {GARBAGE_PEM, sizeof(GARBAGE_PEM) - 1};
    EXPECT_EQ(create(nullptr, nullptr, &ca, 1, 3, ROLE_CLIENT), VC_NOT_INITIALIZED);
}

TEST_F(InitialisedLibrary, MissingCertificateIsAllowedOnlyForAKeylessClient) {
    vctest::TrackingAllocator allocator;
    const char keyText[] = "-----BEGIN RSA PRIVATE KEY-----\n";
    PemKeyInput key = {keyText, sizeof(keyText) - 1, nullptr, 0};
    EXPECT_EQ(create(nullptr, &key, nullptr, 1, 3, ROLE_CLIENT), VC_NO_CERTIFICATE);
    EXPECT_EQ(create(nullptr, nullptr, nullptr, 1, 3, ROLE_SERVER), VC_NO_CERTIFICATE);
    EXPECT_EQ(create(nullptr, nullptr, nullptr, 1, 3, ROLE_SERVER_AUTH_CLIENT), VC_NO_CERTIFICATE);
    // The role is checked last, but an unknown role is not a client role.
    EXPECT_EQ(create(nullptr, nullptr, nullptr, 1, 3, 3), VC_NO_CERTIFICATE);
    // A keyless client gets past this check to the CA list.
    EXPECT_EQ(create(nullptr, nullptr, nullptr, 0, 3, ROLE_CLIENT), VC_NO_CA_CERTIFICATES);
    EXPECT_EQ(create(nullptr, nullptr, nullptr, -5, 3, ROLE_CLIENT), VC_NO_CA_CERTIFICATES);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
}

TEST_F(InitialisedLibrary, UnreadableCredentialsAreReportedAndReleased) {
    vctest::TrackingAllocator allocator;
    PemInput bad = {GARBAGE_PEM, sizeof(GARBAGE_PEM) - 1};
    EXPECT_EQ(create(&bad, nullptr, &bad, 1, 3, ROLE_SERVER), VC_CERTIFICATE_BAD);
    EXPECT_EQ(create(nullptr, nullptr, &bad, 1, 3, ROLE_CLIENT), VC_CA_CERTIFICATES_BAD);
    EXPECT_EQ(create(nullptr, nullptr, nullptr, 2, 3, ROLE_CLIENT), VC_CA_CERTIFICATES_BAD);
    PemInput empty = {nullptr, 0};
    EXPECT_EQ(create(&empty, nullptr, &bad, 1, 3, ROLE_SERVER), VC_CERTIFICATE_BAD);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
    // The context record of each failed attempt was wiped before release.
    EXPECT_TRUE(allocator.releasedZeroed(sizeof(vc::Context)));
}

TEST_F(InitialisedLibrary, EveryAllocationFailureGives3AndLeavesNothing) {
    vctest::TrackingAllocator allocator;
    PemInput ca = {GARBAGE_PEM, sizeof(GARBAGE_PEM) - 1};
    // Client without a certificate: context, CA array, CA scratch buffer.
    for (int failing = 1; failing <= 3; ++failing) {
        allocator.failAllocation(failing);
        EXPECT_EQ(create(nullptr, nullptr, &ca, 1, 3, ROLE_CLIENT), VC_NO_MEMORY)
            << "allocation " << failing;
        EXPECT_EQ(allocator.liveBlocks(), 0u) << "allocation " << failing;
    }
    // Server with a certificate: context, then the certificate's DER buffer.
    for (int failing = 1; failing <= 2; ++failing) {
        allocator.failAllocation(failing);
        EXPECT_EQ(create(&ca, nullptr, &ca, 1, 3, ROLE_SERVER), VC_NO_MEMORY)
            << "allocation " << failing;
        EXPECT_EQ(allocator.liveBlocks(), 0u) << "allocation " << failing;
    }
}

TEST_F(InitialisedLibrary, AbsurdCaCountIsAnAllocationFailureNotACrash) {
    vctest::TrackingAllocator allocator;
    PemInput ca = {GARBAGE_PEM, sizeof(GARBAGE_PEM) - 1};
    // The array of INT32_MAX records cannot be had; the host's single entry
    // is never read past because the allocation fails first.
    EXPECT_EQ(create(nullptr, nullptr, &ca, INT32_MAX, 3, ROLE_CLIENT), VC_NO_MEMORY);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
}

TEST_F(InitialisedLibrary, NullContextOutIsHarmless) {
    vctest::TrackingAllocator allocator;
    PemInput ca = {GARBAGE_PEM, sizeof(GARBAGE_PEM) - 1};
    EXPECT_NE(vcCreateContext(nullptr, nullptr, &ca, 1, nullptr, 3, ROLE_CLIENT, nullptr), VC_OK);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
}

TEST_F(InitialisedLibrary, SecondInitializeWhileInitialisedDoesNotReseed) {
    const vc::RandomPool before = vc::randomPoolSnapshot();
    // A relative path would fail if it were read at all.
    EXPECT_EQ(vcInitialize(nullptr, nullptr, nullptr, nullptr, "relative.seed"), VC_OK);
    const vc::RandomPool after = vc::randomPoolSnapshot();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
}

}  // namespace
