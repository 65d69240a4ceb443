/*
 * Hands a subcommand over to a Python module by replacing the current process. The two Dask entry
 * points fix the module name and forward their arguments to a shared launcher, which tries each
 * candidate interpreter in turn. A successful exec never comes back, so reaching the code after
 * the loop means that every candidate failed.
 */
#include "encode_many.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace ryk::cli {

std::vector<std::string> python_interpreters() {
    std::vector<std::string> found;
    if (const char* chosen = std::getenv("RYK_PYTHON"); chosen != nullptr && *chosen != '\0') {
        found.emplace_back(chosen);
        return found;  // an explicit choice is never second-guessed
    }
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An unreadable link only drops this candidate; the bare name below is still added, so the
    // list is never empty and candidates.back() stays valid.
    if (!ec) {
        const auto beside = self.parent_path() / "python3";
        if (std::filesystem::exists(beside, ec)) found.push_back(beside.string());
    }
    found.emplace_back("python3");
    return found;
}

int run_encode_many(char** args) { return run_python_module("encode-many", "ryk.dask", args); }

int run_encode_large(char** args) { return run_python_module("encode-large", "ryk._dask_large", args); }

int run_python_module(const char* command, const char* module, char** args) {
    int last_error = 0;
    const std::vector<std::string> candidates = python_interpreters();
    for (const std::string& python : candidates) {
        // argv borrows the characters of `python` and `args`; execvp does not modify them, which
        // makes the const_casts sound.
        std::vector<char*> argv{const_cast<char*>(python.c_str()), const_cast<char*>("-m"),
                                const_cast<char*>(module)};
        for (char** a = args; *a != nullptr; ++a) argv.push_back(*a);
        argv.push_back(nullptr);
        // Exec discards unflushed stdio buffers along with the old process image.
        std::fflush(stdout);
        execvp(argv[0], argv.data());
        last_error = errno;  // execvp returns only on failure
    }
    std::fprintf(stderr,
                 "ryk: %s runs `%s -m %s`, which could not be started (%s); install the dask "
                 "extra (pip install \"ryk[dask]\") and set RYK_PYTHON to that environment's python\n",
                 command, candidates.back().c_str(), module, std::strerror(last_error));
    return 2;
}

}  // namespace ryk::cli
