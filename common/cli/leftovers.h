// Telling the user about files a killed run left where this run writes.
#pragma once

#include <QStringList>

namespace program {

// For each folder of outputPaths (each folder once), prints one warning line
// on standard error for every file there whose name has the form of a staged
// temporary file (see fileio::stagingLeftovers). Nothing is removed: such a
// file may be the one another run is committing at this moment. Returns the
// warnings printed, without "Warning: ", for the run's result.
QStringList warnAboutStagingLeftovers(const QStringList &outputPaths);

} // namespace program
