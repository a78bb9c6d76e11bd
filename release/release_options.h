// image_release's command line: the settings of a run, read from its
// options, and the two ways a run ends.
#pragma once

#include "release_report.h"

#include <QString>
#include <QStringList>

// What the command line asks of one run.
struct Settings {
    bool json = false;
    QString manifest;
    bool dryRun = false;
    QString exportDir;
    QString importDir;
    bool checkReproducible = false;
    QString attest; // key set name
    QString policy; // --policy: wins over the manifest's
    QString anchorHeader; // the C header of the anchors, empty when not asked for
    QString log;    // --log: the signing log folder
};

QString releaseToolVersion();

// Reads the options (the arguments after the program name); a refusal, the
// help and the version end the run.
Settings parseCommandLine(const QStringList &args);

// Ends the run with its report, as text or, in JSON mode, as one JSON object.
[[noreturn]] void finish(const Settings &s, const release::ReleaseResult &result);
// Ends the run with a refusal: with the help after it when asked (not in
// JSON mode), else as a report of its own.
[[noreturn]] void refuse(const Settings &s, const QString &message, bool withHelp);
