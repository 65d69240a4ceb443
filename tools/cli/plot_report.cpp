#include "plot_report.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "encode_many.hpp"

extern char** environ;

namespace ryk::cli {
namespace {

// The analysis JSON in a file of its own for the child to read, removed when
// the report is done whatever happened.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string const& contents) {
        std::string pattern = (std::filesystem::temp_directory_path() / "ryk-analysis-XXXXXX").string();
        const int fd = mkstemp(pattern.data());
        if (fd < 0)
            throw std::runtime_error("cannot create a temporary file for the report: " +
                                     std::string(std::strerror(errno)));
        path_ = pattern;
        std::size_t written = 0;
        while (written < contents.size()) {
            const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = errno;
                ::close(fd);
                remove();
                throw std::runtime_error("cannot write the temporary file " + path_ + ": " + std::strerror(error));
            }
            written += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    ~TemporaryFile() { remove(); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    std::string const& path() const { return path_; }

private:
    void remove() noexcept {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    std::string path_;
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

// Exit status of the command `args`, or -1 when it could not be started.
// Silent: its stdout and stderr go to /dev/null; otherwise its stdout goes to
// our stderr.
int run_command(std::vector<std::string> const& args, bool silent) {
    SpawnActions actions;
    if (silent) {
        posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_adddup2(actions.get(), STDERR_FILENO, STDOUT_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (!WIFEXITED(status)) return -1;
    // 127: the shell's and posix_spawn's "could not run it" where the exec fails in the child.
    return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
}

}  // namespace

void write_plot(std::string const& analysis_json, std::string const& dem, std::string const& out,
                std::string const& context) {
    // `--check` imports ryk.report and matplotlib and draws nothing: the one
    // way to tell a missing package from a failing report without parsing a
    // traceback.
    const std::vector<std::string> candidates = python_interpreters();
    std::string python;
    for (const std::string& candidate : candidates)
        if (run_command({candidate, "-m", "ryk.report", "--check"}, true) == 0) {
            python = candidate;
            break;
        }
    if (python.empty()) {
        std::string tried;
        for (const std::string& candidate : candidates) tried += (tried.empty() ? "" : " or ") + candidate;
        throw std::runtime_error("--plot draws with matplotlib, and " + tried +
                                 " cannot import both ryk and matplotlib: pip install 'ryk[plot]' (and set "
                                 "RYK_PYTHON to that environment's python)");
    }
    const TemporaryFile analysis(analysis_json);
    const int status =
        run_command({python, "-m", "ryk.report", dem, out, "--analysis", analysis.path(), "--context", context}, false);
    if (status != 0)
        throw std::runtime_error("the report " + out + " was not written (" + python + " -m ryk.report exited with " +
                                 (status < 0 ? std::string("a signal") : "status " + std::to_string(status)) + ")");
}

}  // namespace ryk::cli
