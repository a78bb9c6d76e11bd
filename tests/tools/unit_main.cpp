// The main of every unit test. The tests compare console bytes, colour
// included, as a terminal that shows colour gets them: a NO_COLOR or a
// TERM=dumb of the environment the suite runs in (a CI runner's, an editor's
// shell) would change every one of them. A test that wants either sets it
// itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    ::unsetenv("NO_COLOR");
    const char *term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0)
        ::unsetenv("TERM");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
