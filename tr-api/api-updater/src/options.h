// The updater program's command line.
#ifndef TR_UPDATER_OPTIONS_H
#define TR_UPDATER_OPTIONS_H

#include <string>
#include <vector>

enum UpdaterMode {
    MODE_NONE = 0,
    MODE_MD5 = 1,
    MODE_DOWNLOAD = 2,
    MODE_DOWNLOAD_NB = 3,
    MODE_INSTALL = 4,
    MODE_LIST = 5,
    MODE_LIST_NB = 6,
    MODE_LIST_PROD = 7,
    MODE_DOWNLOAD_PROD = 8,
    MODE_LAST = 9
};

struct Options {
    int mode = MODE_NONE;
    bool showUsage = false;
    std::vector<std::string> files;
    std::string url;
    std::string serverFile;
    std::string serverNumber;
    std::string installFile;
    std::string installNumber;
    bool verbose = false;
    bool shortVerbose = false;
    bool webcontrol = false;
    std::string user;
    std::string password;
    // The option character of an unknown option, 0 when none was met.
    int unknownOption = 0;
};

bool isValidURL(const std::string& url);
bool isValidFileName(const std::string& name);
// A download server base address taken from the environment: http(s), no
// user information (it would be printed), no query or fragment.
bool isValidServerAddress(const std::string& address);
std::vector<std::string> splitText(const std::string& text, char separator);

// Parses argv; error lines go to standard error. An unknown option stops the
// parse with `unknownOption` set; the caller ends the process.
Options parseOptions(int argc, char** argv);
void usage(const char* argv0);

#endif
