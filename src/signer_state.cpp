// The ways a run of image_signer ends early: a refusal said and kept in the
// run's result, with or without the help after it.

#include "signer.h"

#include "exit.h"

void exitSign(int status)
{
    program::exit(status);
}

void refuse(SignerRun &run, const QString &words)
{
    run.result.record.sayErrorLine(words);
    exitSign(1);
}

void refuseOpenLine(SignerRun &run, const QString &words)
{
    run.result.record.sayErrorStart(words);
    exitSign(1);
}

void refuseWithHelp(SignerRun &run, const QString &words)
{
    run.result.record.sayErrorLine(words);
    ShowHelp();
    exitSign(1);
}

void refuse(SignerRun &run, const imagelib::Status &status)
{
    run.result.record.fail(status);
    if (status.showHelp)
        ShowHelp();
    exitSign(1);
}

void refuseShowingHelp()
{
    ShowHelp();
    exitSign(1);
}
