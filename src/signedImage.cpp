#include "signedImage.h"

#include "input_file.h"

#include <QFile>

SignedImage::SignedImage()
{
    binaryTypes.insert(QStringLiteral("ssbl"), 0x00);
    binaryTypes.insert(QStringLiteral("fsbl"), 0x10);
    binaryTypes.insert(QStringLiteral("teeh"), 0x20);
    binaryTypes.insert(QStringLiteral("teex"), 0x21);
    binaryTypes.insert(QStringLiteral("teed"), 0x22);
    binaryTypes.insert(QStringLiteral("copro"), 0x30);
}

bool SignedImage::read(const QString &path, uint8_t *buffer, int32_t length)
{
    if (length < 0)
        return false;
    QFile file(path);
    if (!fileio::openInput(file))
        return false;
    qint64 done = 0;
    while (done < length) {
        const qint64 n = file.read(reinterpret_cast<char *>(buffer) + done, length - done);
        if (n <= 0)
            break;
        done += n;
    }
    return done == length;
}
