// The image plan and the pure header builder. planImage derives the layout of
// one image (header version, sizes, flags, extension headers) from its
// settings; layHeader lays the header out from the plan, the keys and the
// payload's facts. Neither prints nor writes files.
#pragma once

#include "digest_signer.h"
#include "image_layout.h"
#include "message_sink.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace imagelib {

// Keys of a header version 2 authentication header, at most.
constexpr int kMaxKeys = static_cast<int>(layout::auth::kMaxKeys);
// Cipher block of the FSBL encryption: the payload is zero-padded to it.
constexpr uint64_t kFsblBlock = layout::fsbl::kBlockSize;
constexpr int kFsblSecretSize = static_cast<int>(layout::fsbl::kSecretSize);

// What a run asks for. A field left empty is kept from the input's own header
// when an image is signed again, and is the unsigned default otherwise.
struct ImageSettings {
    int headerVersion = 1;                 // 1 or 2
    uint32_t optionFlags = 0;              // as given: option flags (v1) or extension flags (v2)
    uint32_t ecdsaAlgorithm = 1;           // 1 = P-256, 2 = brainpoolP256t1
    std::optional<uint32_t> entryPoint;
    std::optional<uint32_t> loadAddress;
    std::optional<uint32_t> imageVersion;
    std::optional<uint32_t> binaryType;
    std::optional<uint32_t> derivationConstant;
    QByteArray fsblSecret;                 // 16 bytes for FSBL encryption; wiped by the owner
    int numberOfKeys = 1;                  // keys of the authentication header
    bool requireEightKeys = true;          // key files: a v2 signed image names all 8 keys
    bool deterministic = false;            // padding fill derived (derivePaddingFill), not random
};

struct ImagePlan {
    int headerVersion = 1;
    size_t headerSize = layout::v1::kHeaderSize;
    uint32_t flags = 0;                    // as written: v2 gains the padding bit
    bool isUnsigned = false;
    bool authentication = false;           // v2 extension headers
    bool fsblEncryption = false;
    bool padding = false;
    int numberOfKeys = 1;
    size_t authenticationSize = 0;
    size_t fsblSize = 0;
    size_t paddingSize = 0;
};

// The default output names of a run, made from its input's path: "_Signed"
// or "_Prepared" goes before the extension (".bin" in any case, else the
// last six characters, as in ".velka"). "fw.bin" -> "fw_Signed.bin".
QString signedOutputName(const QString &inputPath);
QString preparedOutputName(const QString &inputPath);
// The image completed from a prepared one: "fw_Prepared.bin" ->
// "fw_Signed.bin", any other name as signedOutputName.
QString completedOutputName(const QString &preparedPath);

// What the header version and the option flags alone make of an image:
// whether it is unsigned, which extension headers a version 2 image gets.
// planImage starts from it; a caller that checks settings before it has the
// rest of them (the manifest reader) asks it the same questions.
ImagePlan flagsPlan(int headerVersion, uint32_t optionFlags);

// Derives the plan, or the refusal of settings that cannot make an image.
// Announces the extension headers a version 2 image gets through sink.
Status planImage(const ImageSettings &settings, MessageSink &sink, ImagePlan *plan);

// Everything the header is made of besides the plan.
struct HeaderFacts {
    QByteArray base;            // headerSize bytes the header starts from: the input's own header
                                // when an image is signed again, else zeros
    uint64_t payloadSize = 0;   // bytes after the header (FSBL padding included)
    uint32_t checksum = 0;
    PublicKeySet keys;          // empty for an unsigned image
    QVector<QByteArray> hashTable; // the 8 entries of the public keys hash table (v2 authentication)
    QByteArray plainHash;       // 16 bytes (FSBL encryption)
    QByteArray paddingFill;     // paddingSize - 8 bytes (v2)
};

// Lays out the header (signature field zero), or says why it cannot.
Status layHeader(const ImageSettings &settings, const ImagePlan &plan, const HeaderFacts &facts, QByteArray *header);

// The label that keys the padding fill of a deterministic image.
constexpr char kPaddingFillLabel[] = "image padding fill v1";

// The padding fill of a deterministic image (paddingSize - 8 bytes): the
// first bytes of T(1) || T(2) || ... where
//   T(i) = HMAC-SHA-256(key = kPaddingFillLabel (21 ASCII bytes),
//                       H[0x48, headerSize) || P || uint32_be(i))
// H is the header as layHeader lays it with a zero fill and a zero Checksum
// (so every header field but the fill), and P the SHA-256 of the plain
// payload: the input's payload bytes followed by the FSBL zero padding when
// FSBL encryption is on. facts.paddingFill is ignored.
Status derivePaddingFill(const ImageSettings &settings, const ImagePlan &plan, const HeaderFacts &facts,
                         const QByteArray &plainPayloadSha256, QByteArray *fill);

// Writes the checksum into a laid-out header.
void placeChecksum(QByteArray &header, uint32_t checksum);
// Writes the 64-byte signature into a laid-out header.
void placeSignature(QByteArray &header, const QByteArray &signature);

} // namespace imagelib
