// image_release's option table: every option name, short and long, in the
// order of the help text. The one declaration the program looks options up
// in (and that the manual page and completion tests print).
#pragma once

#include <QStringList>

extern const QStringList tab_command_name;
