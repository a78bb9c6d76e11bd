// The image library's entry point: build, sign, check and stage one image
// per call, any number of times in one process.
//
//   imagelib::ImageRequest request;        // input, output, settings
//   imagelib::StagedImage staged;
//   imagelib::Status st = imagelib::stageImage(request, &signer, sink, &staged);
//   if (st) st = staged.commit();           // or keep it staged and commit later
//
// stageImage reads the input in bounded chunks (one pass for the checksum
// and the signed region's SHA-256, a kernel copy of the payload into the
// staged file; two passes for FSBL encryption), lays out the header, hands
// the digest to the signer, writes the signature, flushes the file to disk
// and checks the staged bytes read back from it (every byte again when the
// signer handed the staged file on, as to a signing command; the checks of
// image_verifier) before it reports success. Nothing is at the output path
// until commit(); a StagedImage that is discarded or destroyed uncommitted
// leaves nothing behind. Errors are values; messages go to the sink.
#pragma once

#include "digest_signer.h"
#include "filewriter.h"
#include "image_check.h"
#include "image_plan.h"
#include "message_sink.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

namespace imagelib {

struct ImageRequest {
    QString inputPath;   // a plain binary, or an image to sign again
    QString outputPath;
    ImageSettings settings;
    // The keys of an image laid out without a signer (prepare mode); a
    // signer names its own keys.
    PublicKeySet publicKeys;
    // Called with the 8 entries of the public keys hash table as soon as a
    // version 2 authentication header is laid out (the token front end
    // announces its table hash file there).
    std::function<void(const QVector<QByteArray> &hashTable)> hashTableLaid;
    // Also hash the staged file once it is complete (StagedImage::fileSha256),
    // for a report of what this run wrote whatever lands at the path later.
    bool hashStaged = false;
    // Called with the keys the header names as soon as they are known, before
    // anything is written; a failure ends the staging (a policy's rules on
    // the signing key are checked here).
    std::function<Status(const PublicKeySet &keys)> keysNamed;
    // Called with the checks of the staged image, read back once its bytes
    // are final and it has passed them; a failure discards it (a policy's
    // rules on the whole image are checked here).
    std::function<Status(const imagecheck::Report &report)> stagedChecked;
};

// One image staged next to its output path, checked and flushed to disk.
class StagedImage {
public:
    StagedImage() = default;
    StagedImage(StagedImage &&) = default;
    StagedImage &operator=(StagedImage &&) = default;

    bool isStaged() const { return file_ && file_->isStaged(); }
    // Renames the staged file over the output path.
    Status commit();
    // Removes the staged file; the output path is untouched.
    void discard();
    // Reads length bytes at offset of the staged file (not yet committed).
    bool readStaged(uint64_t offset, char *data, size_t length) const;

    QString outputPath;
    QByteArray digest;          // SHA-256 of the signed region [0x48, end)
    QByteArray signature;       // 64 bytes r || s; zero for an unsigned or prepared image
    bool isUnsigned = false;
    bool isPrepared = false;    // laid out without a signer: zero signature
    PublicKeySet keys;
    QVector<QByteArray> hashTable; // 8 entries (v2 authentication), else empty
    uint64_t size = 0;          // bytes of the image
    QByteArray fileSha256;      // of the staged file's bytes (ImageRequest::hashStaged), else empty
    imagecheck::Report check;   // the checks of the staged bytes, read back before the commit

private:
    friend Status stageImage(const ImageRequest &, const ImagePlan &, DigestSigner *, MessageSink &, StagedImage *);
    std::unique_ptr<fileio::StagedFile> file_;
};

// Plans the image from request.settings (planImage), then stages it.
Status stageImage(const ImageRequest &request, DigestSigner *signer, MessageSink &sink, StagedImage *staged);
// Stages an image of a plan made beforehand. signer may be null: the image is
// then laid out with request.publicKeys and a zero signature field (an
// unsigned plan needs neither), and staged.digest is what a signer must sign.
Status stageImage(const ImageRequest &request, const ImagePlan &plan, DigestSigner *signer, MessageSink &sink,
                  StagedImage *staged);
// What stageImage lays out for a request without a signer (prepare mode, with
// request.publicKeys), computed without writing anything: the header, its
// Checksum in place and its Signature zero, and the SHA-256 of the payload
// after it (the FSBL ciphertext for FSBL encryption). The random fill of a
// version 2 padding header is taken from reference, the header of the image
// this is compared with, so that the headers can be compared byte for byte;
// a deterministic image's fill (settings.deterministic) is derived as staging
// derives it, so that the fill is compared too.
struct ExpectedImage {
    QByteArray header;
    QByteArray payloadSha256;
    uint64_t payloadSize = 0;
    ImagePlan plan;
};
Status expectImage(const ImageRequest &request, const QByteArray &reference, MessageSink &sink,
                   ExpectedImage *expected);

// SHA-256 of length bytes at offset of a staged file, read back through its
// descriptor before it is finished: the bytes this process wrote, not what a
// path names later. Empty when they cannot be read.
QByteArray stagedSha256(const fileio::StagedFile &file, uint64_t offset, uint64_t length);

// stageImage and commit in one call.
Status makeImage(const ImageRequest &request, DigestSigner *signer, MessageSink &sink);

} // namespace imagelib
