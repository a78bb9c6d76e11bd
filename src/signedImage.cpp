/*
 * Fills the name-to-code table of binary types from the image layout, and reads an exact number of
 * bytes from a file.
 */
#include "signedImage.h"

#include "image_layout.h"
#include "input_file.h"

#include <QFile>

SignedImage::SignedImage()
{
    for (const layout::BinaryType &t : layout::kBinaryTypes)
        binaryTypes.insert(QLatin1String(t.name), t.code);
}

bool SignedImage::read(const QString &path, uint8_t *buffer, int32_t length)
{
    if (length < 0)
        return false;
    QFile file(path);
    if (!fileio::openInput(file))
        return false;
    qint64 done = 0;
    // One read may return less than asked, so it repeats until length bytes, end of file or an
    // error.
    while (done < length) {
        const qint64 n = file.read(reinterpret_cast<char *>(buffer) + done, length - done);
        if (n <= 0)
            break;
        done += n;
    }
    return done == length;
}
