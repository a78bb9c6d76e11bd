// Captures what the code under test writes to standard output.
#pragma once

#include <cstdio>
#include <string>

#include <unistd.h>

class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(fileno(stdout));
        dup2(fileno(file_), fileno(stdout));
    }
    ~StdoutCapture() { finish(); }

    // Restores standard output and returns everything written meanwhile.
    std::string finish()
    {
        if (file_ == nullptr)
            return text_;
        std::fflush(stdout);
        dup2(saved_, fileno(stdout));
        close(saved_);
        std::rewind(file_);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
            text_.append(buffer, n);
        std::fclose(file_);
        file_ = nullptr;
        return text_;
    }

private:
    std::FILE *file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};
