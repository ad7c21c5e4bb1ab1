/*
 * Runs a command with standard error joined to its output, and takes MD5 sums as hex text through
 * the updater library's own function.
 */
#include "test_support.h"

#include <tr_updater.h>

namespace tr_test {

RunResult run(const std::vector<std::string>& argv, const std::string& cwd)
{
    tr_testing::RunOptions options;
    options.cwd = cwd;
    options.joinOutput = true;
    return tr_testing::run(argv, options);
}

std::string md5Hex(const std::string& data)
{
    std::string hex;
    tr_UpdaterGetMD5(std::vector<unsigned char>(data.begin(), data.end()), &hex);
    return hex;
}

} // namespace tr_test
