/*
 * Turns the command line into an Options value and prints the help text. parseOptions walks the
 * arguments with getopt_long; each action option goes through setMode, which lets one action
 * through per parse, and its argument then goes to a validator or to splitText. A refused argument
 * does not stop the walk: it prints a line and sets showUsage, so a caller has to look at
 * showUsage and unknownOption before acting on mode. The result is returned, not written to
 * g_option. getopt keeps its position in global variables, so two threads must not parse at once.
 */
#include "options.h"

#include "program.h"

#include <tr_updater.h>

#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <regex>

#ifndef TR_UPDATER_VERSION
// Used when the build sets no version; with the revision missing too, usage prints 0.0-0-unknown.
#define TR_UPDATER_VERSION "0.0-0"
#endif
#ifndef TR_UPDATER_REVISION
#define TR_UPDATER_REVISION "unknown"
#endif

Options g_option;
// Atomic, so that a callback on the library's download thread and the main thread can share it
// without a lock.
std::atomic<int> g_returnValue{0};

bool isValidURL(const std::string& url)
{
    static const std::regex pattern("^(https?):\\/\\/([^\\s\\/$.?#].[^\\s]*\\.zip)$",
                                    std::regex::ECMAScript | std::regex::icase);
    // The length is tested first, so the regex never runs on text of 4096 characters or more.
    return url.size() < 4096 && std::regex_match(url, pattern);
}

bool isValidFileName(const std::string& name)
{
    // Exactly two digits follow the dot and nine hex digits end the name:
    // ecosystem-1.02-345-0a1b2c3d4.zip matches, ecosystem-1.2-345-0a1b2c3d4.zip does not.
    static const std::regex plain("^ecosystem-\\d+\\.\\d{2}-\\d+-[a-f0-9]{9}\\.zip$",
                                  std::regex::ECMAScript | std::regex::icase);
    static const std::regex production("^ecosystem-\\d+\\.\\d{2}-\\d+-[a-f0-9]{9}_[a-f0-9]{9}\\.zip$",
                                       std::regex::ECMAScript | std::regex::icase);
    return name.size() < 4096 && (std::regex_match(name, plain) || std::regex_match(name, production));
}

bool isValidServerAddress(const std::string& address)
{
    static const std::regex pattern("^https?://[^\\s/?#@]+(/[^\\s?#]*)?$",
                                    std::regex::ECMAScript | std::regex::icase);
    return address.size() < 4096 && std::regex_match(address, pattern);
}

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one empty part, so the
// result always has an element.
std::vector<std::string> splitText(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // This must return before the step below: npos + 1 wraps to 0 and the search would start
        // over for ever.
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

namespace {

// The first action stays in force. A second one, even the same option repeated, returns false, and
// the caller must then leave its argument unstored.
bool setMode(Options& o, int mode)
{
    if (o.mode != MODE_NONE) {
        std::fprintf(stderr, "Key combination error.\n");
        o.showUsage = true;
        return false;
    }
    o.mode = mode;
    return true;
}

void keyError(Options& o, const char* argument)
{
    std::fprintf(stderr, "Error key --get: %s\n", argument);
    o.showUsage = true;
}

// FILE or NUMBER arguments of -n, -t and -i.
void fileOrNumber(Options& o, const char* argument, std::string& file, std::string& number)
{
    const std::string value = argument;
    // Text that is not a full archive name goes to `number` without a digit check; an empty
    // argument leaves both fields as they were.
    if (isValidFileName(value))
        file = value;
    else if (!value.empty())
        number = value;
    else
        keyError(o, argument);
}

} // namespace

Options parseOptions(int argc, char** argv)
{
    // The last member of each entry is the short option's letter, so both spellings reach the same
    // case. The zero entry ends the table.
    static const struct option longOptions[] = {{"md5", required_argument, nullptr, 'm'},
                                                {"download", required_argument, nullptr, 'd'},
                                                {"download_nb", required_argument, nullptr, 'n'},
                                                {"install", required_argument, nullptr, 'i'},
                                                {"list", no_argument, nullptr, 'l'},
                                                {"list_nb", no_argument, nullptr, 'r'},
                                                {"list_prod", no_argument, nullptr, 'p'},
                                                {"download_prod", required_argument, nullptr, 't'},
                                                {"last", no_argument, nullptr, 'e'},
                                                {"auth", required_argument, nullptr, 'a'},
                                                {"verbose", no_argument, nullptr, 'v'},
                                                {"short_verbose", no_argument, nullptr, 's'},
                                                {"webcontrol", no_argument, nullptr, 'w'},
                                                {nullptr, 0, nullptr, 0}};
    Options o;
    // 0, not 1: glibc then also drops where an earlier scan that ended
    // early stood (a pointer into that scan's arguments).
    optind = 0;
    opterr = 0;
    // An int, because where char is unsigned it could never equal -1 and the loop would not end.
    int c;
    while ((c = getopt_long(argc, argv, "m:d:vn:li:rswpa:t:e", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'm':
            // This case ends the parse: -v before -m is honoured, after it is not read.
            if (setMode(o, MODE_MD5))
                o.files = splitText(optarg, ',');
            return o;
        case 'd':
            // The mode stays MODE_DOWNLOAD even when the address is refused; url is then empty and
            // showUsage is set.
            if (setMode(o, MODE_DOWNLOAD)) {
                if (isValidURL(optarg))
                    o.url = optarg;
                else
                    keyError(o, optarg);
            }
            break;
        case 'n':
            if (setMode(o, MODE_DOWNLOAD_NB))
                fileOrNumber(o, optarg, o.serverFile, o.serverNumber);
            break;
        case 't':
            if (setMode(o, MODE_DOWNLOAD_PROD))
                fileOrNumber(o, optarg, o.serverFile, o.serverNumber);
            break;
        case 'i':
            if (setMode(o, MODE_INSTALL))
                fileOrNumber(o, optarg, o.installFile, o.installNumber);
            break;
        case 'l': setMode(o, MODE_LIST); break;
        case 'r': setMode(o, MODE_LIST_NB); break;
        case 'p': setMode(o, MODE_LIST_PROD); break;
        case 'e': setMode(o, MODE_LAST); break;
        case 'a': {
            // Exactly one colon is accepted: u:p is stored, u:p:q splits into three parts and is
            // refused, and u: gives an empty password.
            const std::vector<std::string> parts = splitText(optarg, ':');
            if (parts.size() == 2) {
                o.user = parts[0];
                o.password = parts[1];
            } else {
                // The argument holds a password: it is never echoed.
                keyError(o, "--auth");
            }
            break;
        }
        case 'v': o.verbose = true; break;
        case 's': o.shortVerbose = true; break;
        case 'w': o.webcontrol = true; break;
        // getopt_long returns '?' for an unknown option and for a missing argument alike, and that
        // is the value stored.
        default: o.unknownOption = c; return o;
        }
    }
    return o;
}

void usage(const char* argv0)
{
    const char* slash = std::strrchr(argv0, '/');
    const char* name = slash ? slash + 1 : argv0;
    std::fprintf(stderr, "%s Version: %s-%s\n", name, TR_UPDATER_VERSION, TR_UPDATER_REVISION);
    std::fprintf(stderr, "\nUsage: %s -m file,file,...\n", name);
    // Each entry serves as a printf format with `name` as its sole argument, so it must hold
    // exactly one %s.
    for (const char* synopsis :
         {"%s -d URL [-v]", "%s -n FILE [-v]", "%s -n NUMBER [-v]", "%s -i FILE [-v]", "%s -i NUMBER [-v]",
          "%s -l", "%s -p", "%s -a USER:PASSWORD", "%s -r", "%s -w", "%s -e"}) {
        std::fprintf(stderr, "       ");
        std::fprintf(stderr, synopsis, name);
        std::fprintf(stderr, "\n");
    }
    std::fprintf(stderr, "\n");
    // The table below keeps a pointer to this buffer, so it must be filled first and outlive the
    // loop; a long directory is cut to fit.
    char download[128];
    std::snprintf(download, sizeof download, "Downloads a file to a directory: %s.", TR_UPDATER_DOWNLOAD_DIR);
    const char* rows[][3] = {
        {"--md5=FILES", "-m FILES", "Calculates md5 for the specified files."},
        {"--download=URL", "-d URL", download},
        {"--download_nb=FILE", "-n FILE", "Download ecosystem by file name from NB server."},
        {"--download_nb=NUMBER", "-n NUMBER", "Download ecosystem by build number from NB server."},
        {"--download_prod=FILE", "-t FILE", "Download ecosystem by file name from Prod server."},
        {"--download_prod=NUMBER", "-t NUMBER", "Download ecosystem by build number from Prod server."},
        {"--install=FILE", "-i FILE", "Installs the ecosystem by file name on the SD card."},
        {"--install=NUMBER", "-i NUMBER", "Installs the ecosystem by build number on the SD card."},
        {"--list", "-l", "List of loaded ecosystems."},
        {"--list_nb", "-r", "List of ecosystems on the server in the NB folder."},
        {"--list_prod", "-p", "List of ecosystems on the server in the Production folder."},
        {"--auth", "-a USER:PASSWORD", "Login and password."},
        {"--verbose", "-v", "Produce verbose output."},
        {"--webcontrol", "-w", "Starts websocket control mode."},
        {"--last", "-e", "Downloads and installs the latest version from NB."}};
    // The widths pad but never cut, so a first column over 25 characters would push the others
    // right.
    for (const auto& row : rows)
        std::fprintf(stderr, "  %-25s%-19s%s\n", row[0], row[1], row[2]);
    std::fprintf(stderr, "\n\n");
}
