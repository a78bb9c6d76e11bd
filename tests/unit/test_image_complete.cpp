// Completing a prepared image (image_signer -sig, image_release
// --import-signatures): the signature goes in only when the staged bytes then
// pass every check, and a refused completion leaves nothing behind.
#include "crypto.h"
#include "ec_crypto.h"
#include "image_complete.h"
#include "image_job.h"
#include "image_layout.h"
#include "key_file_signer.h"
#include "openssl_verify.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

class Completing : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        key = ossl::PKey(EVP_EC_gen("P-256"));
        ASSERT_TRUE(key);
        imagelib::CollectingSink quiet;
        EC_Crypto ec(quiet, kNidPrime256v1);
        QByteArray xy;
        ASSERT_EQ(ec.GetPubKeyBin(key.get(), xy), 1);

        QFile binary(dir.filePath("fw.bin"));
        ASSERT_TRUE(binary.open(QIODevice::WriteOnly));
        binary.write(QByteArray(1000, '\x5a'));
        binary.close();
        imagelib::ImageRequest request;
        request.inputPath = binary.fileName();
        request.outputPath = dir.filePath("fw_Prepared.bin");
        request.settings.entryPoint = 0x104;
        request.settings.loadAddress = 0x100;
        request.settings.imageVersion = 1;
        request.settings.binaryType = 0x10;
        request.publicKeys.keys = {xy};
        request.publicKeys.active = 0;
        imagelib::StagedImage staged;
        const imagelib::Status made = imagelib::stageImage(request, nullptr, quiet, &staged);
        ASSERT_TRUE(made.ok) << made.message.toStdString();
        digest = staged.digest;
        ASSERT_TRUE(staged.commit().ok);
        prepared = request.outputPath;

        imagelib::KeyFileSigner signer{ossl::PKey(EVP_PKEY_dup(key.get()))};
        QByteArray rs;
        ASSERT_TRUE(signer.signDigest(digest, &rs).ok);
        std::copy(rs.begin(), rs.end(), good.begin());
        bad = good;
        bad[10] ^= 1;
    }

    imagelib::CompletedImage complete(const std::vector<sigforms::RawSignature> &candidates,
                                      std::function<imagelib::Status(fileio::StagedFile &)> checkCopy = {})
    {
        const int fd = ::open(QFile::encodeName(prepared).constData(), O_RDONLY);
        EXPECT_GE(fd, 0);
        imagelib::Completion c;
        c.inputFd = fd;
        c.size = static_cast<uint64_t>(QFileInfo(prepared).size());
        c.outputPath = output;
        for (const sigforms::RawSignature &candidate : candidates)
            c.candidates.append(candidate);
        c.checkCopy = std::move(checkCopy);
        c.hashStaged = true;
        imagelib::CompletedImage done = imagelib::completeImage(c);
        ::close(fd);
        return done;
    }

    QStringList leftovers() const { return QDir(dir.path()).entryList({"*.tmp-*"}, QDir::Files | QDir::Hidden); }

    QTemporaryDir dir;
    ossl::PKey key;
    QByteArray digest;
    QString prepared;
    QString output = dir.filePath("fw_Signed.bin");
    sigforms::RawSignature good {}, bad {};
};

TEST_F(Completing, TheCandidateThatVerifiesIsWrittenIn)
{
    imagelib::CompletedImage done = complete({bad, good});
    ASSERT_EQ(done.problem, imagelib::CompletedImage::Problem::None) << done.report.summary();
    EXPECT_EQ(done.chosen, 1);
    EXPECT_FALSE(QFile::exists(output)); // staged until the caller commits
    ASSERT_TRUE(done.file->commit());

    QFile written(output);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray bytes = written.readAll();
    QFile before(prepared);
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray preparedBytes = before.readAll();
    const QByteArray rs(reinterpret_cast<const char *>(good.data()), 64);
    // Only the signature field changed, and OpenSSL accepts it over bytes 0x48 to the end.
    EXPECT_EQ(bytes.mid(layout::base::Signature, 64), rs);
    EXPECT_EQ(bytes.left(layout::base::Signature), preparedBytes.left(layout::base::Signature));
    EXPECT_EQ(bytes.mid(layout::base::Signature + 64), preparedBytes.mid(layout::base::Signature + 64));
    EXPECT_TRUE(verifiesRawSignature(key.get(), bytes.mid(layout::kSignedRegionStart), rs));
    EXPECT_EQ(done.fileSha256, sha256(bytes));
}

TEST_F(Completing, ARefusalLeavesNothingBehind)
{
    const imagelib::CompletedImage wrong = complete({bad});
    EXPECT_EQ(wrong.problem, imagelib::CompletedImage::Problem::DoesNotVerify);
    EXPECT_FALSE(wrong.report.passed());
    EXPECT_EQ(wrong.file, nullptr);

    bool asked = false;
    const imagelib::CompletedImage refused = complete({good}, [&](fileio::StagedFile &file) {
        asked = true;
        char magic[4] = {};
        EXPECT_TRUE(file.readAt(0, magic, 4)); // the prepared bytes are in the staged file
        EXPECT_EQ(QByteArray(magic, 4), "VELK");
        return imagelib::Status::failure("Error: not this release's image\n");
    });
    EXPECT_TRUE(asked);
    EXPECT_EQ(refused.problem, imagelib::CompletedImage::Problem::Refused);
    EXPECT_EQ(refused.refusal.message, "Error: not this release's image\n");

    // A prepared image is no image that passes without its signature.
    EXPECT_EQ(complete({}).problem, imagelib::CompletedImage::Problem::DoesNotVerify);
    EXPECT_FALSE(QFile::exists(output));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

TEST(SignatureFiles, EachProblemIsToldApart)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [&](const char *name, const QByteArray &bytes) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    using P = imagelib::SignatureFile::Problem;
    const imagelib::SignatureFile hex = imagelib::readSignatureFile(write("hex.sig", QByteArray(64, '\x11').toHex()));
    EXPECT_EQ(hex.problem, P::None);
    EXPECT_FALSE(hex.reading.candidates.empty());
    EXPECT_EQ(imagelib::readSignatureFile(dir.filePath("none.sig")).problem, P::CannotOpen);
    EXPECT_EQ(imagelib::readSignatureFile(write("long.sig", QByteArray(5000, 'a'))).problem, P::TooLong);
    const imagelib::SignatureFile junk = imagelib::readSignatureFile(write("junk.sig", "not a signature"));
    EXPECT_EQ(junk.problem, P::NoSignature);
    EXPECT_FALSE(junk.reading.error.empty());
}

} // namespace
