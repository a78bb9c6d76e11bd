// image_release --check-reproducible over a stand-in for the image library:
// two builds that differ fail the image at their first differing offset,
// equal builds pass, and an image that cannot be reproduced is built once.
#include "release_build.h"
#include "release_run.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace release;

// The hash and the key index are the same for every build, so two builds can be told apart only
// through size() and readAt().
class BytesStaged : public StagedImage {
public:
    explicit BytesStaged(QByteArray bytes) : bytes_(std::move(bytes)) {}
    QByteArray sha256() const override { return QByteArray(32, '\0'); }
    qint64 size() const override { return bytes_.size(); }
    int keyIndex() const override { return 0; }
    imagelib::Status commit() override { return imagelib::Status::success(); }
    void discard() override {}
    bool readAt(qint64 offset, char *data, qint64 length) const override
    {
        // A range past the end is refused whole and data stays untouched: of 512 bytes, offset 0
        // with length 600 gives false, so a reader must keep within size().
        if (offset + length > bytes_.size())
            return false;
        std::copy(bytes_.constData() + offset, bytes_.constData() + offset + length, data);
        return true;
    }

private:
    QByteArray bytes_;
};

// Hands out the builds in order, one per stage() call.
class Builds : public ImageStager {
public:
    // Fill this before the first stage() call. A call beyond the last entry throws from at(), so
    // an unexpected extra build fails the test.
    std::vector<QByteArray> builds;
    int calls = 0;
    imagelib::Status stage(const ImagePlan &, const KeySetPlan *, imagelib::DigestSigner *,
                           std::unique_ptr<StagedImage> *staged) override
    {
        *staged = std::make_unique<BytesStaged>(builds.at(static_cast<size_t>(calls++)));
        return imagelib::Status::success();
    }
};

struct Case {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters and
    // digits.
    const char *name;
    QByteArray first;
    QByteArray second;
    const char *failure; // empty: reproducible
};

QByteArray big(int size, int changedAt = -1)
{
    QByteArray b(size, '\x5A');
    // Offset 0 is a real position, used by the FirstByte case, so "no change" has to be a negative
    // number.
    if (changedAt >= 0)
        b[changedAt] = '\x00';
    return b;
}

class Reproducibility : public testing::TestWithParam<Case> {};

TEST_P(Reproducibility, ComparesEveryByte)
{
    Builds builds;
    builds.builds = {GetParam().first, GetParam().second};
    ReproducibilityCheck check(builds);
    ImagePlan image;
    image.name = QStringLiteral("fw");
    // Makes the check stage the image twice.
    image.deterministic = true;
    std::unique_ptr<StagedImage> staged;
    const imagelib::Status st = check.stage(image, nullptr, nullptr, &staged);
    // The count is two for differing builds as well as for equal ones.
    EXPECT_EQ(builds.calls, 2);
    if (*GetParam().failure == '\0') {
        ASSERT_TRUE(st) << st.oneLine().toStdString();
        ASSERT_TRUE(staged);
        EXPECT_EQ(check.verdict(QStringLiteral("fw")), QStringLiteral("reproducible"));
    } else {
        EXPECT_FALSE(st);
        // The whole text is compared, offset and sizes included. SecondChunk changes byte (1 <<
        // 20) + 7 = 1048583, which is 0x100007; Prefix has equal bytes up to 512, so 0x200 is the
        // first offset that only one build has.
        EXPECT_EQ(st.oneLine().toStdString(), GetParam().failure);
        // After a failure the caller holds no image that it could commit.
        EXPECT_FALSE(staged);
        EXPECT_TRUE(check.verdict(QStringLiteral("fw")).isEmpty());
    }
}

// Differences in the first and in a later read chunk (1 MiB), and a build
// that is a prefix of the other.
INSTANTIATE_TEST_SUITE_P(
    Builds, Reproducibility,
    testing::Values(Case{"Equal", big(3 << 20), big(3 << 20), ""},
                    Case{"FirstByte", big(100), big(100, 0),
                         "not reproducible: the second build differs from the first at offset 0x0 (100 and 100 bytes)"},
                    Case{"SecondChunk", big(3 << 20), big(3 << 20, (1 << 20) + 7),
                         "not reproducible: the second build differs from the first at offset 0x100007 (3145728 and "
                         "3145728 bytes)"},
                    Case{"Prefix", big(600), big(512),
                         "not reproducible: the second build differs from the first at offset 0x200 (600 and 512 "
                         "bytes)"}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(Reproducibility, AnImageThatCannotBeReproducedIsBuiltOnce)
{
    Builds builds;
    // A single entry: a second stage() call would throw.
    builds.builds = {big(10)};
    ReproducibilityCheck check(builds);
    ImagePlan image;
    image.name = QStringLiteral("tok");
    // The verdict repeats this reason after "not reproducible: ", while stage() itself succeeds.
    image.notReproducible = QStringLiteral("its key set \"hsm\" says deterministic = false");
    std::unique_ptr<StagedImage> staged;
    ASSERT_TRUE(check.stage(image, nullptr, nullptr, &staged));
    EXPECT_EQ(builds.calls, 1);
    EXPECT_EQ(check.verdict(QStringLiteral("tok")),
              QStringLiteral("not reproducible: its key set \"hsm\" says deterministic = false"));
}

} // namespace
