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
#include "status_text.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Commits a prepared image for each test and then completes it with chosen signatures. SetUp makes
// a P-256 key, stages an image that carries its public key but no signature, and signs the image's
// digest separately to get one good and one spoiled signature. The tests hand these to complete(),
// which gives completeImage the prepared file and returns its result. The prepared file is opened
// read-only, so several calls in one test start from the same bytes, and the output path is shared
// by those calls.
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
        // The null signer is what makes this a prepared image: everything the digest covers is
        // final here, so the digest taken below can be signed apart from the image.
        const imagelib::Status made = imagelib::stageImage(request, nullptr, quiet, &staged);
        ASSERT_TRUE(made.ok) << cli::errorText(made).toStdString();
        digest = staged.digest;
        ASSERT_TRUE(staged.commit().ok);
        prepared = request.outputPath;

        // The signer is given a duplicate, so the fixture keeps its own key for verifying the
        // written file later.
        imagelib::KeyFileSigner signer{ossl::PKey(EVP_PKEY_dup(key.get()))};
        QByteArray rs;
        ASSERT_TRUE(signer.signDigest(digest, &rs).ok);
        std::copy(rs.begin(), rs.end(), good.begin());
        bad = good;
        // One flipped bit in byte 10, within the first of the signature's two 32-byte halves,
        // leaves the length and layout intact, so this candidate has to be turned down by
        // verification and not by its form.
        bad[10] ^= 1;
    }

    // Runs one completion over the prepared file. Candidates keep their order, so an index in the
    // result refers to the list passed in. An empty checkCopy means that the caller adds no check
    // of its own.
    imagelib::CompletedImage complete(const std::vector<sigforms::RawSignature> &candidates,
                                      std::function<imagelib::Status(fileio::StagedFile &)> checkCopy = {})
    {
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return an image. The descriptor stays this helper's to close, after completeImage is
        // done with it.
        const int fd = ::open(QFile::encodeName(prepared).constData(), O_RDONLY);
        EXPECT_GE(fd, 0);
        imagelib::Completion c;
        c.inputFd = fd;
        c.size = static_cast<uint64_t>(QFileInfo(prepared).size());
        c.outputPath = output;
        for (const sigforms::RawSignature &candidate : candidates)
            c.candidates.append(candidate);
        c.checkCopy = std::move(checkCopy);
        // Asks for the hash of the staged bytes, which the first test compares with the hash of
        // the committed file.
        c.hashStaged = true;
        imagelib::CompletedImage done = imagelib::completeImage(c);
        ::close(fd);
        return done;
    }

    // Lists staging files still in the directory. Hidden files are included because a temporary
    // name that starts with a dot would otherwise be missed.
    QStringList leftovers() const { return QDir(dir.path()).entryList({"*.tmp-*"}, QDir::Files | QDir::Hidden); }

    // Declared before output, whose initializer calls dir.filePath(); members are initialized in
    // the order of their declaration, so moving it below would use an unconstructed directory.
    QTemporaryDir dir;
    ossl::PKey key;
    QByteArray digest;
    QString prepared;
    QString output = dir.filePath("fw_Signed.bin");
    sigforms::RawSignature good {}, bad {};
};

TEST_F(Completing, TheCandidateThatVerifiesIsWrittenIn)
{
    // The spoiled signature goes first, so a result of index 1 shows that a failed candidate does
    // not end the search.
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
    // Together with the line below, this compares the bytes before and after the 64-byte field, so
    // a header word recomputed during completion would show up here.
    EXPECT_EQ(bytes.left(layout::base::Signature), preparedBytes.left(layout::base::Signature));
    EXPECT_EQ(bytes.mid(layout::base::Signature + 64), preparedBytes.mid(layout::base::Signature + 64));
    EXPECT_TRUE(verifiesRawSignature(key.get(), bytes.mid(layout::kSignedRegionStart), rs));
    EXPECT_EQ(done.fileSha256, sha256(bytes));
}

// Goes through three refusals in turn: a wrong signature, a good one that the caller's check turns
// down, and no candidate at all. The directory is examined once at the end, so it covers what all
// three may have left.
TEST_F(Completing, ARefusalLeavesNothingBehind)
{
    const imagelib::CompletedImage wrong = complete({bad});
    EXPECT_EQ(wrong.problem, imagelib::CompletedImage::Problem::DoesNotVerify);
    EXPECT_FALSE(wrong.report.passed());
    EXPECT_EQ(wrong.file, nullptr);

    bool asked = false;
    // The signature is good here, so the refusal can come only from the callback. The flag proves
    // that the callback ran, since its expectations would otherwise be skipped silently.
    const imagelib::CompletedImage refused = complete({good}, [&](fileio::StagedFile &file) {
        asked = true;
        char magic[4] = {};
        EXPECT_TRUE(file.readAt(0, magic, 4)); // the prepared bytes are in the staged file
        EXPECT_EQ(QByteArray(magic, 4), "VELK");
        return imagelib::Status::fail(imagelib::FailureKind::Image, QStringLiteral("not this release's image"));
    });
    EXPECT_TRUE(asked);
    EXPECT_EQ(refused.problem, imagelib::CompletedImage::Problem::Refused);
    EXPECT_EQ(cli::errorText(refused.refusal), QStringLiteral("Error: not this release's image\n"));

    // A prepared image is no image that passes without its signature.
    EXPECT_EQ(complete({}).problem, imagelib::CompletedImage::Problem::DoesNotVerify);
    EXPECT_FALSE(QFile::exists(output));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

// What the callers that complete a prepared image are told about it: the
// first problem that applies, the first failure but an empty signature
// field's, and the first failure other than the signature's (which a
// release asks: it overwrites any signature field).
TEST_F(Completing, APreparedImageIsToldFromWhatItsChecksFound)
{
    QFile file(prepared);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray original = file.readAll();
    imagecheck::Anchors otherKey;
    otherKey.hasPublicKey = true;
    otherKey.publicKeyNid = kNidPrime256v1;
    imagelib::CollectingSink quiet;
    EC_Crypto ec(quiet, kNidPrime256v1);
    // The key pair is a temporary that is gone after this statement; just its public point is
    // kept. It is a valid key on the same curve, so the anchor differs from the image's key in
    // value and not in kind.
    ASSERT_EQ(ec.GetPubKeyBin(ossl::PKey(EVP_EC_gen("P-256")).get(), otherKey.publicKey), 1);
    // Replaces 64 bytes by 64 bytes, so the offsets after the field and the file size stay as they
    // were.
    const auto withSignature = [&](const sigforms::RawSignature &rs) {
        QByteArray b = original;
        b.replace(layout::base::Signature, 64, QByteArray(reinterpret_cast<const char *>(rs.data()), 64));
        return b;
    };
    // Flips the lowest bit of the file's last byte, which is payload, and leaves the header and
    // the empty signature field alone. That is why the checksum is the failure expected in both
    // columns.
    QByteArray payloadChanged = original;
    payloadChanged[payloadChanged.size() - 1] = static_cast<char>(payloadChanged.back() ^ 1);
    QByteArray unsignedFlags = original;
    unsignedFlags[static_cast<int>(layout::base::Flags)] = static_cast<char>(layout::v1::kUnsignedFlags);

    using P = imagecheck::Prepared::Problem;
    struct Case {
        const char *name;
        QByteArray bytes;
        const imagecheck::Anchors *anchors;
        P problem;
        const char *failure;          // name of the check, "" for none
        const char *besidesSignature; // likewise
    };
    const imagecheck::Anchors none;
    // Each row differs from the prepared image in as little as possible. The cut row keeps 20
    // bytes, too few for a base header, so no check gets to run and both failure names are empty.
    const Case cases[] = {
        {"prepared", original, &none, P::None, "", ""},
        {"signed", withSignature(good), &none, P::SignedAlready, "", ""},
        {"foreign signature", withSignature(bad), &none, P::CarriesSignature, "signature", ""},
        // The signature's failure comes first; the anchor's is what a release sees.
        {"foreign signature, other anchor", withSignature(bad), &otherKey, P::CarriesSignature, "signature",
         "public key anchor"},
        {"payload changed", payloadChanged, &none, P::DoesNotVerify, "checksum", "checksum"},
        {"unsigned flags", unsignedFlags, &none, P::Unsigned, "signature", ""},
        {"cut", original.left(20), &none, P::NotAnImage, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const imagecheck::Report report = imagecheck::verifyImage(c.bytes, *c.anchors);
        const imagecheck::Prepared p = imagecheck::checkPrepared(report);
        EXPECT_EQ(p.problem, c.problem);
        // A null pointer stands for no such failure and is compared as an empty name.
        EXPECT_EQ(p.failure != nullptr ? p.failure->name : "", c.failure);
        EXPECT_EQ(p.besidesSignature != nullptr ? p.besidesSignature->name : "", c.besidesSignature);
    }
}

TEST(SignatureFiles, EachProblemIsToldApart)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The file object is destroyed on return, which closes it and flushes the bytes before the
    // reader opens the returned path.
    const auto write = [&](const char *name, const QByteArray &bytes) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    using P = imagelib::SignatureFile::Problem;
    // 64 bytes written as hex make 128 characters.
    const imagelib::SignatureFile hex = imagelib::readSignatureFile(write("hex.sig", QByteArray(64, '\x11').toHex()));
    EXPECT_EQ(hex.problem, P::None);
    EXPECT_FALSE(hex.reading.candidates.empty());
    // Nothing was written under this name, so opening it has to fail.
    EXPECT_EQ(imagelib::readSignatureFile(dir.filePath("none.sig")).problem, P::CannotOpen);
    // The letter a is a hex digit, so the content alone does not look foreign; the expected reason
    // is the length.
    EXPECT_EQ(imagelib::readSignatureFile(write("long.sig", QByteArray(5000, 'a'))).problem, P::TooLong);
    const imagelib::SignatureFile junk = imagelib::readSignatureFile(write("junk.sig", "not a signature"));
    EXPECT_EQ(junk.problem, P::NoSignature);
    EXPECT_FALSE(junk.reading.error.empty());
}

} // namespace
