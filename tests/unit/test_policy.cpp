// The policy's facts of an image: what a signing run judges before anything
// is written (its settings and the keys the header will name) must be what
// the checks read back from the image it writes, or the signer would let
// through an image the verifier refuses (or refuse one it accepts).
#include "test_image_fixtures.h"

#include "crypto.h"
#include "hash_table.h"
#include "policy.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Case {
    const char *name;
    int headerVersion;
    uint32_t flags;
    int keys;
    int active;
};

class FactsBeforeAndAfter : public ::testing::TestWithParam<Case> {};

TEST_P(FactsBeforeAndAfter, AreTheSame)
{
    const Case &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString input = dir.filePath("fw.bin");
    {
        QFile f(input);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(fixture::pattern(1000, 7));
    }
    imagelib::ImageRequest request;
    request.inputPath = input;
    request.outputPath = dir.filePath("out.bin");
    imagelib::ImageSettings &s = request.settings;
    s.headerVersion = c.headerVersion;
    s.optionFlags = c.flags;
    s.ecdsaAlgorithm = kAlgorithmBrainpool;
    s.numberOfKeys = c.keys;
    s.requireEightKeys = false;
    s.binaryType = 0x22;
    s.entryPoint = fixture::kEntryPoint;
    s.loadAddress = fixture::kLoadAddress;
    s.imageVersion = fixture::kImageVersion;
    if (c.flags & layout::v2::kFlagFsblEncryption) {
        s.derivationConstant = fixture::kDerivationConstant;
        s.fsblSecret = fixture::secret();
    }
    for (int i = 0; i < c.keys; ++i)
        request.publicKeys.keys.append(fixture::publicKey(i));
    request.publicKeys.active = c.active;

    imagelib::CollectingSink sink;
    imagelib::ImagePlan plan;
    ASSERT_TRUE(imagelib::planImage(s, sink, &plan));
    const policy::ImageFacts known = policy::settingsFacts(s, plan);
    std::optional<policy::ImageFacts> before;
    std::optional<policy::ImageFacts> after;
    request.keysNamed = [&](const imagelib::PublicKeySet &keys) {
        before = policy::withKeys(known, keys);
        return imagelib::Status::success();
    };
    request.stagedChecked = [&](const imagecheck::Report &report) {
        after = policy::factsOf(report);
        return imagelib::Status::success();
    };
    imagelib::StagedImage staged;
    ASSERT_TRUE(imagelib::stageImage(request, plan, nullptr, sink, &staged)) << fixture::rendered(sink);
    ASSERT_TRUE(before && after);

    EXPECT_EQ(before->typeCode, after->typeCode);
    EXPECT_EQ(before->headerVersion, after->headerVersion);
    EXPECT_EQ(before->isSigned, after->isSigned);
    EXPECT_EQ(before->algorithm, after->algorithm);
    EXPECT_EQ(before->keyHash, after->keyHash);
    EXPECT_EQ(before->keyIndex, after->keyIndex);
    EXPECT_EQ(before->imageVersion, after->imageVersion);
    EXPECT_EQ(before->loadAddress, after->loadAddress);
    EXPECT_EQ(before->entryPoint, after->entryPoint);
    EXPECT_EQ(before->encrypted, after->encrypted);
    ASSERT_TRUE(before->anchorValues && after->anchorValues);
    QVector<QByteArray> a = *before->anchorValues;
    QVector<QByteArray> b = *after->anchorValues;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);

    // The anchors a device holds, computed here from the fixed keys: the
    // signing key's hash, and for version 2 the table hash over the entries
    // (with fewer than eight keys, also over all eight slots).
    const QByteArray keyHash = sha256(fixture::publicKey(c.active));
    EXPECT_EQ(*after->keyHash, keyHash);
    EXPECT_TRUE(after->anchorValues->contains(keyHash));
    if (c.headerVersion == 2) {
        QByteArray entries;
        for (int i = 0; i < c.keys; ++i)
            entries += hashtable::entry(kAlgorithmBrainpool, fixture::publicKey(i));
        EXPECT_TRUE(after->anchorValues->contains(sha256(entries)));
        EXPECT_EQ(after->anchorValues->size(), c.keys < 8 ? 3 : 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, FactsBeforeAndAfter,
                         ::testing::Values(Case {"v1", 1, 0, 1, 0}, Case {"v2_eight_keys", 2, 1, 8, 5},
                                           Case {"v2_one_key", 2, 1, 1, 0}, Case {"v2_fsbl", 2, 3, 8, 2}),
                         [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

} // namespace
