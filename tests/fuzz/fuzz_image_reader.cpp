// libFuzzer target: the image parser, the header dump and the verifier's
// checks over arbitrary bytes. Beyond the sanitizers' own checks it traps
// when a parse result contradicts itself: a part that lies outside the
// input, a walk that does not end at the end of the header, or a dump whose
// status disagrees with the parse.
#include "header_dump.h"
#include "image_check.h"
#include "image_layout.h"
#include "image_reader.h"

#include <cstdio>

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void checkInside(size_t offset, size_t length, size_t size)
{
    require(offset <= size && length <= size - offset);
}

void checkParse(const image::ParsedImage &p, size_t size)
{
    require(p.fileSize == size);
    if (!p.base) {
        require(!p.ok() && !p.v1 && !p.v2);
        return;
    }
    checkInside(0, layout::base::End, size);
    if (p.v1)
        checkInside(0, layout::v1::kHeaderSize, size);
    if (!p.v2) {
        require(p.ok() == (p.version == image::HeaderVersion::V1 && p.v1.has_value()));
        return;
    }
    const image::Version2Header &v2 = *p.v2;
    size_t next = layout::v2::Extensions;
    if (v2.authentication) {
        const image::AuthenticationHeader &a = *v2.authentication;
        require(a.offset == next && a.keyNumber.value >= 1 && a.keyNumber.value <= 8);
        require(a.keyHashes.size() == a.keyNumber.value && a.keyIndex.value < a.keyNumber.value);
        require(a.size.value == layout::auth::sizeFor(a.keyNumber.value));
        checkInside(a.offset, a.size.value, size);
        next += a.size.value;
    }
    if (v2.fsblEncryption) {
        require(v2.fsblEncryption->offset == next && v2.fsblEncryption->size.value == layout::fsbl::kSize);
        checkInside(next, layout::fsbl::kSize, size);
        next += layout::fsbl::kSize;
    }
    if (v2.padding) {
        const image::PaddingHeader &pad = *v2.padding;
        require(pad.offset == next && pad.offset + pad.size.value == layout::v2::kHeaderSize);
        require(pad.fill.size() == pad.size.value - layout::pad::Fill);
        checkInside(pad.offset, pad.size.value, size);
    }
    require(p.ok() == v2.padding.has_value());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The dump prints to standard output; keep the fuzzer's log readable.
    require(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkParse(image::parseImage(data, size), size);
    // The dump reads any header version other than 1 as version 2.
    const image::ParsedImage shown = image::parseImage(data, size, image::UnknownVersion::ReadAsVersion2);
    checkParse(shown, size);
    require(decode_image(data, size, imagelib::silentSink()) == shown.ok());

    // The verifier's checks over the same bytes, with and without an FSBL
    // secret (which makes them decrypt whatever payload there is).
    const QByteArray file(reinterpret_cast<const char *>(data), static_cast<int>(size));
    imagecheck::Anchors anchors;
    const imagecheck::Report plain = imagecheck::verifyImage(file, anchors);
    require(plain.usable || !plain.error.empty());
    anchors.hasSecret = true;
    anchors.secret = QByteArray(16, '\x5a');
    const imagecheck::Report decrypted = imagecheck::verifyImage(file, anchors);
    require(decrypted.usable == plain.usable);
    return 0;
}
