// The front end's globals: the settings of one image_signer run that live
// outside the image and the token object.

#include "signer.h"

#include "exit.h"

const QString SingingToolVersion = QStringLiteral(FST_VERSION_TEXT);
QString outputFileName;
QString dumpFileName;
bool doNotPrompt = false;
bool answerYes = false;
bool isDumpFile = false;
bool isOnlyDumpCommand = false;
const keysource::KeySource *keySource = &keysource::defaultSource();
int privateKeyNumber = 0;
bool conversionOK = false;
bool true_command = false;
bool passwordOK = false;
bool Status = false;

void exitSign(int status)
{
    program::exit(status);
}
