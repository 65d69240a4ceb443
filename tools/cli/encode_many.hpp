// `ryk encode-many`: batch encodes run on a Dask cluster, which lives on the
// Python side, so this subcommand hands its arguments to `python -m ryk.dask`.
#pragma once

#include <string>
#include <vector>

namespace ryk::cli {

/// The Python interpreters to try, in order: $RYK_PYTHON alone when set
/// (an explicit choice is never second-guessed), else python3 beside this
/// program (an environment's bin directory after `pip install`), then
/// python3 on the PATH.
std::vector<std::string> python_interpreters();

/// Replaces the process with `python -m ryk.dask ARGS...` (`args` are the
/// arguments after "encode-many", null-terminated as argv is). The interpreter
/// is $RYK_PYTHON, else python3 beside this program (an environment's bin
/// directory after `pip install`), else python3 on the PATH. Returns only when
/// none could be started, after printing why: exit status 2.
int run_encode_many(char** args);

/// The same for `ryk encode-large` and `python -m ryk._dask_large`: one raster
/// coded stripe by stripe on a Dask cluster.
int run_encode_large(char** args);

/// Replaces the process with `python -m MODULE ARGS...` as above; `command`
/// names the subcommand in the message printed when no interpreter starts.
int run_python_module(const char* command, const char* module, char** args);

}  // namespace ryk::cli
