// Whether two paths of a run name one file, for the guards that keep an
// output from replacing an input or another output of the same run.
#pragma once

#include <QString>

namespace fileio {

// What a file to be written is known by: its folder with every symbolic link
// followed, also through parts that do not exist yet (a link may point to a
// folder still to be created), and its name. The name itself is not
// followed: a file is put in place by a rename, which replaces a symbolic
// link at the name rather than the file it points to.
QString outputIdentity(const QString &path);

// Whether two paths name one file: by device and inode when both exist (so
// links of either kind count), by outputIdentity when neither exists yet.
bool sameFile(const QString &a, const QString &b);

} // namespace fileio
