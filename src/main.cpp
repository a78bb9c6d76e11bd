// image_signer: wraps a boot binary in an image header and signs it with a
// password-protected key file or a key held in a PKCS#11 token.

#include "signer.h"

#include "commands.h"
#include "messages.h"
#include "signedImage.h"
#include "spkcs11.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Velkan Signing Tool"));
    QCoreApplication::setApplicationVersion(SingingToolVersion);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));

    // Qt reads the process's argument memory on every call, so take our own
    // copy before the password and PIN are blanked out of it.
    const QStringList args = QCoreApplication::arguments().mid(1);
    blankOptionValues(argc, argv, {"-pwd", "--password"});

    printBanner(QStringLiteral("Velkor Signing Tool"), SingingToolVersion, 21);

    SignedImage image;
    sPKCS11 token;
    image.ecdsaAlgorithm = 1;
    image.optionFlags = 0;

    if (argc < 2)
        interactiveMode(image);
    else
        parseCommandLine(args, image, token);
    runSigning(image, token);
}
