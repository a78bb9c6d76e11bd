// image_release declares its option table in the file of its entry point:
// this tool compiles that file with the entry point renamed, and prints the
// table like option_table.cpp does for the other programs.
#define main image_release_main
#include "release_main.cpp"
#undef main

int main()
{
    for (const QString &name : tab_command_name)
        std::puts(name.toLatin1().constData());
    return 0;
}
