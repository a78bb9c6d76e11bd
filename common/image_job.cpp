#include "image_job.h"

#include "byteio.h"
#include "chunk_ring.h"
#include "crypto.h"
#include "hash_table.h"
#include "image_check.h"
#include "image_reader.h"
#include "input_file.h"

#include <QFile>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imagelib {

using chunks::ChunkRing;
using chunks::kRingSlots;

namespace {

// The input image, opened as every input is (see input_file.h), read at offsets.
class InputFile : public fileio::InputFile {
public:
    using fileio::InputFile::InputFile;
    bool readAt(uint64_t offset, uint8_t *data, size_t length) const
    {
        return fileio::readFullyAt(fd(), offset, data, length);
    }
};

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
    void update(const void *data, size_t length) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, length) == 1; }
    QByteArray final()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &n) != 1)
            return QByteArray();
        return QByteArray(reinterpret_cast<const char *>(md), static_cast<int>(n));
    }

private:
    ossl::MdCtx ctx_;
    bool ok_ = false;
};

// Reads the payload [offset, offset + length) of input, followed by zeroTail
// zero bytes (the FSBL padding), into ring chunk by chunk, then closes it.
// False when the input cannot be read; the ring is stopped then.
bool feedPayload(const InputFile &input, uint64_t offset, uint64_t length, uint64_t zeroTail, ChunkRing &ring)
{
    const uint64_t total = length + zeroTail;
    for (uint64_t done = 0; done < total;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(total - done, chunks::kRingChunk));
        const size_t fromFile = done < length ? static_cast<size_t>(std::min<uint64_t>(length - done, n)) : 0;
        uint8_t *chunk = ring.acquire();
        if (chunk == nullptr)
            return false;
        if (fromFile > 0 && !input.readAt(offset + done, chunk, fromFile)) {
            ring.stop();
            return false;
        }
        std::fill(chunk + fromFile, chunk + n, 0);
        ring.publish(n);
        done += n;
    }
    ring.close();
    return true;
}

QString hex8(uint32_t value)
{
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

// Where the payload is and what of the input's own header is kept.
struct Input {
    uint64_t payloadOffset = 0;
    uint64_t payloadLength = 0;
    QByteArray base;
};

Status readFailure(const QString &path)
{
    return Status::fail(FailureKind::Input, QStringLiteral("reading binary file fails: %1").arg(path), path);
}

// Signing again: the input's own header is reused in place. It must be
// complete, of the version this run produces, hold its whole payload, and
// carry no FSBL encryption (its payload would be ciphertext).
Status readInputHeader(const ImageRequest &request, const ImagePlan &plan, const InputFile &input,
                       ImageSettings &settings, Input *in)
{
    const QString &path = request.inputPath;
    const size_t headerSize = plan.headerSize;
    if (input.size() < headerSize)
        return Status::fail(FailureKind::Input,
                            QStringLiteral("input image %1 is too short for header version %2: it has %3 "
                                           "bytes, the header alone needs %4")
                                .arg(path)
                                .arg(plan.headerVersion)
                                .arg(input.size())
                                .arg(headerSize));
    std::vector<uint8_t> head(headerSize);
    if (!input.readAt(0, head.data(), head.size()))
        return readFailure(path);
    const image::ParsedImage parsed = image::parseImage(head.data(), head.size(), image::UnknownVersion::ReadAsVersion2);
    const uint32_t expected = plan.headerVersion == 2 ? layout::v2::kVersion : layout::v1::kVersion;
    const uint32_t found = parsed.base ? parsed.base->headerVersion.value : 0;
    if (found != expected)
        return Status::fail(FailureKind::Input,
                            QStringLiteral("input image %1 has header version field 0x%2, but this run "
                                           "makes header version %3 images (0x%4)")
                                .arg(path, hex8(found))
                                .arg(plan.headerVersion)
                                .arg(hex8(expected)));

    // A cut image would be signed as it is, payload missing: refuse it.
    const uint32_t announced = parsed.base->size.value;
    const uint64_t held = input.size() - headerSize;
    if (held < announced)
        return Status::fail(FailureKind::Input,
                            QStringLiteral("input image %1 is truncated: its Size field announces 0x%2 "
                                           "payload bytes, the file holds 0x%3")
                                .arg(path)
                                .arg(announced, 0, 16)
                                .arg(held, 0, 16));

    const bool encrypted = plan.headerVersion == 2 && ((parsed.base->flags.value & layout::v2::kFlagFsblEncryption) ||
                                                       (parsed.v2 && parsed.v2->fsblEncryption));
    if (encrypted)
        return Status::fail(FailureKind::Input,
                            QStringLiteral("input image %1 carries an FSBL encryption header: its payload "
                                           "is ciphertext and cannot be signed again. Sign the plain binary "
                                           "instead")
                                .arg(path));

    if (!settings.binaryType)
        settings.binaryType = plan.headerVersion == 2 ? parsed.v2->binaryType.value
                                                      : static_cast<uint32_t>(parsed.v1->binaryType.value);
    in->base = QByteArray(reinterpret_cast<const char *>(head.data()), static_cast<int>(head.size()));
    in->payloadOffset = headerSize;
    in->payloadLength = held;
    return Status::success();
}

Status writeFailure(const QString &path, const QString &reason)
{
    return Status::fail(FailureKind::Output, QStringLiteral("cannot write output image %1: %2").arg(path, reason),
                        path);
}

// What the header is made of, read from the input: its own header when it is
// signed again, where the payload is, the FSBL padding, the keys (the
// signer's, or the request's without one) and the hash table. The padding
// fill and the Plain hash are the caller's.
Status gatherFacts(const ImageRequest &request, const ImagePlan &plan, DigestSigner *signer, const InputFile &input,
                   ImageSettings &settings, Input *in, uint64_t *padding, HeaderFacts *facts)
{
    if (input.problem() == fileio::InputFile::Problem::NotRegular)
        return Status::fail(FailureKind::Input,
                            QStringLiteral("reading binary file fails: %1: %2").arg(request.inputPath, input.reason()));
    if (!input.isOpen())
        return readFailure(request.inputPath);
    uint8_t magic[layout::kMagicSize] = {};
    const bool hasHeader = input.size() >= sizeof magic && input.readAt(0, magic, sizeof magic) &&
                           std::memcmp(magic, layout::kMagic, sizeof magic) == 0;

    in->payloadLength = input.size();
    if (plan.isUnsigned) {
        if (hasHeader)
            return Status::toldIn(FailureKind::Input,
                                  {Message{MSG_ERROR, false, QStringLiteral("Binary already contains header\n\n"), {}}},
                                  QStringLiteral("Binary already contains header"));
    } else if (hasHeader) {
        const Status read = readInputHeader(request, plan, input, settings, in);
        if (!read)
            return read;
    } else {
        std::vector<Message> missing;
        const auto require = [&](bool given, const char *text) {
            if (!given)
                missing.push_back({MSG_ERROR, false, QString::fromLatin1(text), QByteArray()});
        };
        require(settings.entryPoint.has_value(), "Entry point input value is mandatory\n");
        require(settings.imageVersion.has_value(), "Image version input value is mandatory\n");
        require(settings.loadAddress.has_value(), "Load address input value is mandatory\n");
        if (!missing.empty())
            return Status::toldIn(FailureKind::Usage, std::move(missing));
    }
    if (in->base.isEmpty())
        in->base = QByteArray(static_cast<int>(plan.headerSize), '\0');
    *padding =
        plan.fsblEncryption && in->payloadLength % kFsblBlock != 0 ? kFsblBlock - in->payloadLength % kFsblBlock : 0;
    const uint64_t payloadSize = in->payloadLength + *padding;
    if (payloadSize > 0xFFFFFFFFull)
        return Status::fail(FailureKind::Input, QStringLiteral("binary file is too large: %1").arg(request.inputPath));

    // The keys the header names.
    facts->base = in->base;
    facts->payloadSize = payloadSize;
    if (!plan.isUnsigned) {
        if (signer != nullptr) {
            const Status named = signer->publicKeys(curveNidOf(settings.ecdsaAlgorithm), &facts->keys);
            if (!named)
                return named;
        } else {
            facts->keys = request.publicKeys;
        }
        if (plan.authentication)
            facts->hashTable = hashtable::createHashTable(settings.ecdsaAlgorithm, facts->keys.keys);
        if (request.keysNamed) {
            const Status allowed = request.keysNamed(facts->keys);
            if (!allowed)
                return allowed;
        }
    }
    return Status::success();
}

// The first pass of FSBL encryption (and of a deterministic padding fill):
// the SHA-256 of the zero-padded plain payload, whose first 16 bytes are the
// Plain hash and the IV. The input is read on a thread of its own while this
// one hashes.
bool plainSha256Of(const InputFile &input, const Input &in, uint64_t padding, QByteArray *plainSha256)
{
    ChunkRing ring(kRingSlots, static_cast<size_t>(std::min<uint64_t>(in.payloadLength + padding, chunks::kRingChunk)), 1);
    auto reading = std::async(std::launch::async, [&] {
        return feedPayload(input, in.payloadOffset, in.payloadLength, padding, ring);
    });
    Sha256 plain;
    const uint8_t *data = nullptr;
    size_t n = 0;
    while (ring.next(0, &data, &n))
        plain.update(data, n);
    if (!reading.get())
        return false;
    *plainSha256 = plain.final();
    return true;
}

// The plain payload's pass when a header field needs it, then the Plain hash
// and the padding fill: derived for a deterministic image, else random.
Status plainFacts(const ImageSettings &settings, const ImagePlan &plan, const InputFile &input, const Input &in,
                  uint64_t padding, const QString &inputPath, HeaderFacts *facts)
{
    const bool derived = plan.padding && settings.deterministic;
    QByteArray plainSha256;
    if ((plan.fsblEncryption || derived) && !plainSha256Of(input, in, padding, &plainSha256))
        return readFailure(inputPath);
    if (plan.fsblEncryption)
        facts->plainHash = plainSha256.left(static_cast<int>(layout::fsbl::kPlainHashSize));
    if (derived)
        return derivePaddingFill(settings, plan, *facts, plainSha256, &facts->paddingFill);
    if (plan.padding) {
        facts->paddingFill = QByteArray(static_cast<int>(plan.paddingSize - layout::pad::Fill), '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char *>(facts->paddingFill.data()), facts->paddingFill.size()) != 1) {
            ERR_clear_error();
            return Status::fail(FailureKind::Internal, QStringLiteral("no random bytes for the padding header"));
        }
    }
    return Status::success();
}

// The input's payload summed and added to region in one pass: one thread
// reads, one sums and this one hashes. False when the input cannot be read.
bool sumAndHash(const InputFile &input, const Input &in, Sha256 &region, uint32_t *checksum)
{
    ChunkRing ring(kRingSlots, static_cast<size_t>(std::min<uint64_t>(in.payloadLength, chunks::kRingChunk)), 2);
    auto reading = std::async(std::launch::async, [&] {
        return feedPayload(input, in.payloadOffset, in.payloadLength, 0, ring);
    });
    uint32_t sum = 0;
    auto summing = consume(ring, 1, [&](const uint8_t *data, size_t n) { sum += layout::checksum(data, n); });
    const uint8_t *data = nullptr;
    size_t n = 0;
    while (ring.next(0, &data, &n))
        region.update(data, n);
    summing.get();
    *checksum = sum;
    return reading.get();
}

// What the FSBL encryption pass yields.
struct EncryptionPass {
    bool read = false;      // the whole input was read
    bool encrypted = false; // and encrypted
    bool written = false;   // and its ciphertext written
    uint32_t checksum = 0;  // of the ciphertext
};

// The second pass of FSBL encryption, as a pipeline of chunks: one thread
// reads the plain payload, this one encrypts it, and the ciphertext is summed,
// added to region and written to file at offset (its writeback started behind
// each chunk) on three more, progress being called with the number of bytes
// written so far after each chunk. Without a file the ciphertext is only
// summed and hashed. A failed write stops the pass; reason says why.
EncryptionPass encryptPayload(const InputFile &input, const Input &in, uint64_t padding, FsblPayloadCipher &cipher,
                              Sha256 &region, fileio::StagedFile *file, uint64_t offset, QString *reason,
                              const std::function<void(uint64_t)> &progress = {})
{
    const size_t chunkSize = static_cast<size_t>(std::min<uint64_t>(in.payloadLength + padding, chunks::kRingChunk));
    ChunkRing plain(kRingSlots, chunkSize, 1);
    ChunkRing encrypted(kRingSlots, chunkSize, file != nullptr ? 3 : 2);
    EncryptionPass pass;
    auto reading = std::async(std::launch::async, [&] {
        return feedPayload(input, in.payloadOffset, in.payloadLength, padding, plain);
    });
    auto hashing = consume(encrypted, 0, [&](const uint8_t *data, size_t n) { region.update(data, n); });
    auto summing = consume(encrypted, 1, [&](const uint8_t *data, size_t n) { pass.checksum += layout::checksum(data, n); });
    std::future<void> writing;
    bool written = true;
    if (file != nullptr) {
        writing = consume(encrypted, 2, [&, at = offset](const uint8_t *data, size_t n) mutable {
            written = file->writeAtBesideReads(at, reinterpret_cast<const char *>(data), n, reason);
            if (!written) {
                encrypted.stop();
                plain.stop();
                return;
            }
            file->startWriteback(at, n);
            at += n;
            if (progress)
                progress(at - offset);
        });
    }
    pass.encrypted = true;
    const uint8_t *data = nullptr;
    size_t n = 0;
    while (plain.next(0, &data, &n)) {
        uint8_t *out = encrypted.acquire();
        if (out == nullptr)
            break;
        if (!cipher.update(data, n, out)) {
            pass.encrypted = false;
            plain.stop();
            encrypted.stop();
            break;
        }
        encrypted.publish(n);
    }
    encrypted.close();
    pass.read = reading.get();
    hashing.get();
    summing.get();
    if (writing.valid())
        writing.get();
    pass.written = written;
    return pass;
}

// How far the staged file has been written, so that the check's pass reads
// each chunk back right behind the writer instead of after it: a read waits
// until its bytes are written, and fails once the writer ended short of them.
class WrittenExtent {
public:
    explicit WrittenExtent(uint64_t end) : end_(end) {}
    void reached(uint64_t end)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        end_ = end;
        progress_.notify_all();
    }
    // The writer is done, whether it wrote everything or not.
    void ended()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        progress_.notify_all();
    }
    // Reads file like StagedFile::readAt, each read once its bytes are written.
    imagecheck::ReadAt readerOf(const fileio::StagedFile &file)
    {
        return [this, &file](uint64_t offset, uint8_t *buffer, size_t length) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                progress_.wait(lock, [&] { return ended_ || offset + length <= end_; });
                if (offset + length > end_)
                    return false;
            }
            return file.readAt(offset, reinterpret_cast<char *>(buffer), length);
        };
    }

private:
    std::mutex mutex_;
    std::condition_variable progress_;
    uint64_t end_;
    bool ended_ = false;
};

} // namespace

Status StagedImage::commit()
{
    QString reason;
    if (!file_ || !file_->commit(&reason))
        return writeFailure(outputPath, file_ ? reason : QStringLiteral("nothing is staged"));
    return Status::success();
}

void StagedImage::discard()
{
    if (file_)
        file_->discard();
}

bool StagedImage::readStaged(uint64_t offset, char *data, size_t length) const
{
    if (!isStaged())
        return false;
    if (file_->readAt(offset, data, length))
        return true;
    // A named temporary file is closed once finished: read it by its name.
    QFile named(file_->stagedPath());
    return named.open(QIODevice::ReadOnly) && named.seek(static_cast<qint64>(offset)) &&
           named.read(data, static_cast<qint64>(length)) == static_cast<qint64>(length);
}

Status stageImage(const ImageRequest &request, DigestSigner *signer, MessageSink &sink, StagedImage *staged)
{
    ImagePlan plan;
    const Status planned = planImage(request.settings, sink, &plan);
    if (!planned)
        return planned;
    return stageImage(request, plan, signer, sink, staged);
}

namespace {

// The header of one staging, laid from the input's facts.
struct LaidHeader {
    ImageSettings settings;
    Input in;
    uint64_t padding = 0;
    HeaderFacts facts;
    QByteArray header;
};

Status layStagedHeader(const ImageRequest &request, const ImagePlan &plan, DigestSigner *signer, const InputFile &input,
                       MessageSink &sink, LaidHeader *laid)
{
    laid->settings = request.settings;
    const Status gathered =
        gatherFacts(request, plan, signer, input, laid->settings, &laid->in, &laid->padding, &laid->facts);
    if (!gathered)
        return gathered;
    sink.say(plan.headerVersion == 2 ? "Header version 2 preparation... \n" : "Header version 1 preparation ... \n",
             MSG_TITLE);
    if (plan.authentication && request.hashTableLaid)
        request.hashTableLaid(laid->facts.hashTable);
    const Status plain =
        plainFacts(laid->settings, plan, input, laid->in, laid->padding, request.inputPath, &laid->facts);
    if (!plain)
        return plain;
    return layHeader(laid->settings, plan, laid->facts, &laid->header);
}

// The staged file on its way to the output path, and why a write failed.
struct Staging {
    std::unique_ptr<fileio::StagedFile> file = std::make_unique<fileio::StagedFile>();
    bool written = false; // every write so far succeeded
    QString reason;
    QString flushReason;
    imagecheck::Anchors anchors; // of the check before the rename: the FSBL secret
};

// What the payload's pass yields: the checksum of the payload as written,
// and the check's own pass over the staged bytes when there is a file.
struct PayloadPass {
    uint32_t checksum = 0;
    imagecheck::PayloadScan scan;
};

// The payload goes to the staged file while the input is summed and hashed
// into region. The check before the rename reads the staged bytes back: its
// pass over the payload reads each chunk right behind the writer (the
// Checksum and Signature fields it does not cover are filled in later).
Status writePayload(const ImageRequest &request, const ImagePlan &plan, const LaidHeader &laid, const InputFile &input,
                    uint64_t imageSize, MessageSink &sink, Staging &st, Sha256 &region, PayloadPass *out)
{
    // The check's pass, on a thread of its own, reads what the writer has
    // written (the header is already): started only when there is a file.
    WrittenExtent extent(plan.headerSize);
    std::future<imagecheck::PayloadScan> scanning;
    if (st.written)
        scanning = std::async(std::launch::async, [&, readWritten = extent.readerOf(*st.file)] {
            return imagecheck::scanPayload(imageSize, readWritten, st.anchors);
        });
    const auto wrote = [&](uint64_t done) { extent.reached(plan.headerSize + done); };
    const ImageSettings &settings = laid.settings;
    uint32_t checksum = 0;
    bool readOk = true;
    if (plan.fsblEncryption) {
        sink.say("DATA encryption... \n", MSG_PROMPT);
        FsblPayloadCipher cipher(settings.fsblSecret, settings.derivationConstant.value_or(0), laid.facts.plainHash);
        EncryptionPass pass;
        if (cipher.ok())
            pass = encryptPayload(input, laid.in, laid.padding, cipher, region, st.written ? st.file.get() : nullptr,
                                  plan.headerSize, &st.reason, wrote);
        extent.ended();
        if (!cipher.ok())
            return Status::fail(FailureKind::Internal, QStringLiteral("the FSBL encryption cannot be set up"));
        if (!pass.encrypted)
            return Status::fail(FailureKind::Internal, QStringLiteral("the FSBL encryption failed"));
        // A failed write stops the reading too: its reason is the write's.
        if (pass.written && !pass.read)
            return readFailure(request.inputPath);
        st.written = st.written && pass.written;
        checksum = pass.checksum;
    } else if (st.written) {
        // Three at once: the kernel copies the payload (and hands it to
        // writeback), the check's pass reads it back right behind the copy,
        // and the input is summed and hashed meanwhile.
        auto copying = std::async(std::launch::async, [&] {
            const bool copied = st.file->copyFrom(input.fd(), laid.in.payloadOffset, laid.in.payloadLength,
                                                  plan.headerSize, &st.reason, wrote);
            extent.ended();
            return copied;
        });
        readOk = sumAndHash(input, laid.in, region, &checksum);
        st.written = copying.get();
    } else {
        readOk = sumAndHash(input, laid.in, region, &checksum);
    }
    extent.ended();
    if (scanning.valid())
        out->scan = scanning.get();
    if (!readOk)
        return readFailure(request.inputPath);
    out->checksum = checksum;
    return Status::success();
}

// Signs the digest (a signed plan with a signer: every byte but the
// signature is final) and writes the signature in place. handedOn: the
// signer was given the staged file's path.
Status signStaged(const ImagePlan &plan, DigestSigner *signer, QByteArray &header, Staging &st, StagedImage &result,
                  bool *handedOn)
{
    result.signature = QByteArray(static_cast<int>(layout::kSignatureSize), '\0');
    *handedOn = false;
    if (plan.isUnsigned || signer == nullptr)
        return Status::success();
    if (st.written)
        *handedOn = signer->imageStaged(st.file->stagedPath());
    QByteArray signature;
    const Status signedOk = signer->signDigest(result.digest, &signature);
    if (!signedOk)
        return signedOk;
    if (signature.size() != static_cast<int>(layout::kSignatureSize))
        return Status::fail(FailureKind::Signature, QStringLiteral("the signature has %1 bytes, expected %2")
                                                        .arg(signature.size())
                                                        .arg(layout::kSignatureSize));
    result.signature = signature;
    placeSignature(header, signature);
    st.written = st.written && st.file->writeAt(layout::base::Signature, header.constData() + layout::base::Signature,
                                                layout::kSignatureSize, &st.reason);
    return Status::success();
}

// Fails closed: the staged image goes through the checks of image_verifier
// (with the FSBL secret, so an encrypted payload is decrypted and compared
// too), its header read back now that it is final. The hash of the staged
// file (when asked for) is taken beside the check.
Status checkStaged(const ImageRequest &request, const imagecheck::PayloadScan &scan, bool handedOn, Staging &st,
                   StagedImage &result)
{
    // A staged file handed on may have been changed, cut or grown while it
    // was signed: then the pass made before signing says nothing about it,
    // and every byte on disk is read again.
    if (handedOn) {
        uint64_t onDisk = 0;
        if (!st.file->sizeOnDisk(&onDisk, &st.reason))
            return writeFailure(request.outputPath, st.reason);
        if (onDisk != result.size)
            return Status::fail(FailureKind::Signature,
                                QStringLiteral("the staged image was changed while it was signed: it has "
                                               "%1 bytes, not %2; it was not written")
                                    .arg(onDisk)
                                    .arg(result.size));
    }
    const fileio::StagedFile &file = *st.file;
    std::future<QByteArray> fileHash;
    if (request.hashStaged)
        fileHash = std::async(std::launch::async, [&] { return stagedSha256(file, 0, result.size); });
    const imagecheck::ReadAt readBack = [&](uint64_t offset, uint8_t *buffer, size_t length) {
        return file.readAt(offset, reinterpret_cast<char *>(buffer), length);
    };
    const imagecheck::Report report =
        imagecheck::verifySource(result.size, readBack, st.anchors, {}, handedOn ? nullptr : &scan);
    if (result.isPrepared) {
        // A prepared image has no signature yet, so its signature check says
        // nothing (its keys are the caller's); every other check must pass.
        const imagecheck::Check *failed = imagecheck::checkPrepared(report).besidesSignature;
        if (!report.usable || failed != nullptr)
            return Status::fail(FailureKind::Image,
                                QStringLiteral("the prepared image does not verify, it was not written: %1")
                                    .arg(QString::fromStdString(failed != nullptr ? failed->name + ": " + failed->detail
                                                                                  : report.error)));
    } else if (!report.passed()) {
        return Status::fail(FailureKind::Image,
                            QStringLiteral("the new image does not verify, it was not written: %1%2")
                                .arg(QString::fromStdString(report.summary()),
                                     handedOn ? QStringLiteral(" (the signer was given the staged image: was it "
                                                               "changed while it was signed?)")
                                              : QString()));
    }
    if (request.stagedChecked) {
        const Status allowed = request.stagedChecked(report);
        if (!allowed)
            return allowed;
    }
    result.check = report;
    if (fileHash.valid()) {
        result.fileSha256 = fileHash.get();
        if (result.fileSha256.isEmpty())
            return Status::fail(FailureKind::Output,
                                QStringLiteral("cannot read back the staged image of %1").arg(request.outputPath),
                                request.outputPath);
    }
    return Status::success();
}

} // namespace

Status stageImage(const ImageRequest &request, const ImagePlan &plan, DigestSigner *signer, MessageSink &sink,
                  StagedImage *staged)
{
    StagedImage result;
    result.outputPath = request.outputPath;
    result.isUnsigned = plan.isUnsigned;
    result.isPrepared = !plan.isUnsigned && signer == nullptr;

    const InputFile input(request.inputPath);
    LaidHeader laid;
    const Status headed = layStagedHeader(request, plan, signer, input, sink, &laid);
    if (!headed)
        return headed;
    QByteArray &header = laid.header;
    result.keys = laid.facts.keys;
    result.hashTable = laid.facts.hashTable;
    result.size = plan.headerSize + laid.facts.payloadSize;

    Staging st;
    if (plan.fsblEncryption) {
        st.anchors.hasSecret = true;
        st.anchors.secret = laid.settings.fsblSecret;
    }
    st.written = st.file->begin(request.outputPath, &st.reason) &&
                 st.file->writeAt(0, header.constData(), plan.headerSize, &st.reason);
    Sha256 region;
    region.update(header.constData() + layout::kSignedRegionStart, plan.headerSize - layout::kSignedRegionStart);
    PayloadPass pass;
    const Status wroteOut = writePayload(request, plan, laid, input, result.size, sink, st, region, &pass);
    if (!wroteOut)
        return wroteOut;
    placeChecksum(header, pass.checksum);
    st.written = st.written &&
                 st.file->writeAt(layout::base::Checksum, header.constData() + layout::base::Checksum, 4, &st.reason);
    // The payload goes to disk while the digest is signed.
    std::future<bool> payloadFlush;
    if (st.written)
        payloadFlush = std::async(std::launch::async, [&] { return st.file->sync(&st.flushReason); });
    result.digest = region.final();
    if (result.digest.size() != static_cast<int>(layout::kHashSize))
        return Status::fail(FailureKind::Internal, QStringLiteral("the image digest cannot be computed"));

    bool handedOn = false;
    const Status signedOk = signStaged(plan, signer, header, st, result, &handedOn);
    if (!signedOk)
        return signedOk;
    if (!st.written)
        return writeFailure(request.outputPath, st.reason);
    const Status checked = checkStaged(request, pass.scan, handedOn, st, result);
    if (!checked)
        return checked;
    if (payloadFlush.valid() && !payloadFlush.get())
        return writeFailure(request.outputPath, st.flushReason);
    if (!st.file->finish(fileio::kPublicFileMode, &st.reason))
        return writeFailure(request.outputPath, st.reason);
    result.file_ = std::move(st.file);
    *staged = std::move(result);
    return Status::success();
}

Status expectImage(const ImageRequest &request, const QByteArray &reference, MessageSink &sink,
                   ExpectedImage *expected)
{
    ImagePlan plan;
    const Status planned = planImage(request.settings, sink, &plan);
    if (!planned)
        return planned;
    ImageSettings settings = request.settings;
    const InputFile input(request.inputPath);
    Input in;
    uint64_t padding = 0;
    HeaderFacts facts;
    const Status gathered = gatherFacts(request, plan, nullptr, input, settings, &in, &padding, &facts);
    if (!gathered)
        return gathered;
    const Status plain = plainFacts(settings, plan, input, in, padding, request.inputPath, &facts);
    if (!plain)
        return plain;
    if (plan.padding && !settings.deterministic) {
        // A random fill cannot be made again: it is the reference's.
        const int fill = static_cast<int>(plan.paddingSize - layout::pad::Fill);
        const int at = static_cast<int>(plan.headerSize) - fill;
        facts.paddingFill = reference.mid(at, fill);
        facts.paddingFill.append(QByteArray(fill - facts.paddingFill.size(), '\0'));
    }

    // The payload as staging writes it: the input's bytes, or their FSBL ciphertext.
    uint32_t checksum = 0;
    Sha256 payload;
    bool ok = true;
    if (plan.fsblEncryption) {
        FsblPayloadCipher cipher(settings.fsblSecret, settings.derivationConstant.value_or(0), facts.plainHash);
        if (!cipher.ok())
            return Status::fail(FailureKind::Internal, QStringLiteral("the FSBL encryption cannot be set up"));
        const EncryptionPass pass = encryptPayload(input, in, padding, cipher, payload, nullptr, 0, nullptr);
        if (!pass.encrypted)
            return Status::fail(FailureKind::Internal, QStringLiteral("the FSBL encryption failed"));
        ok = pass.read;
        checksum = pass.checksum;
    } else {
        ok = sumAndHash(input, in, payload, &checksum);
    }
    if (!ok)
        return readFailure(request.inputPath);
    facts.checksum = checksum;
    ExpectedImage result;
    const Status laid = layHeader(settings, plan, facts, &result.header);
    if (!laid)
        return laid;
    placeChecksum(result.header, checksum);
    result.payloadSha256 = payload.final();
    if (result.payloadSha256.size() != static_cast<int>(layout::kHashSize))
        return Status::fail(FailureKind::Internal, QStringLiteral("the payload digest cannot be computed"));
    result.plan = plan;
    result.payloadSize = facts.payloadSize;
    *expected = std::move(result);
    return Status::success();
}

QByteArray stagedSha256(const fileio::StagedFile &file, uint64_t offset, uint64_t length)
{
    // The next chunks are read on a thread of their own while this one hashes.
    ChunkRing ring(kRingSlots, static_cast<size_t>(std::min<uint64_t>(length, chunks::kRingChunk)), 1);
    auto reading = std::async(std::launch::async, [&] {
        return chunks::feedRing(
            [&](uint64_t at, uint8_t *chunk, size_t n) { return file.readAt(at, reinterpret_cast<char *>(chunk), n); },
            offset, length, ring);
    });
    Sha256 hash;
    const uint8_t *data = nullptr;
    size_t n = 0;
    while (ring.next(0, &data, &n))
        hash.update(data, n);
    return reading.get() ? hash.final() : QByteArray();
}

Status makeImage(const ImageRequest &request, DigestSigner *signer, MessageSink &sink)
{
    StagedImage staged;
    const Status made = stageImage(request, signer, sink, &staged);
    return made ? staged.commit() : made;
}

} // namespace imagelib
