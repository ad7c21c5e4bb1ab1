// Timed comparison with the standard tools on the same data: MD5 of a 200 MB
// file against md5sum, unpacking a 200 MB archive against unzip, a download
// from nginx on loopback against curl, the stale-file scan of an install tree
// of 100 000 files against find. Best of three runs each; the data is made in
// a temp directory and removed at the end.
#include "nginx_fixture.h"
#include "test_support.h"
#include "tr_updater_curl.h"
#include "tr_updater_fs.h"

#include <tr_updater.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace fs = std::filesystem;
using namespace tr_test;

namespace {

constexpr size_t kSize = 200u * 1024 * 1024;
constexpr int kRuns = 3;
constexpr int kTreeFiles = 100000;

double bestSeconds(
    const std::function<bool()>& work, const std::function<void()>& reset = [] {})
{
    double best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        reset();
        const auto start = std::chrono::steady_clock::now();
        if (!work()) {
            std::fprintf(stderr, "run failed\n");
            return -1;
        }
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

bool tool(const std::vector<std::string>& argv)
{
    RunResult r = run(argv);
    if (r.status != 0)
        std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), r.out.c_str());
    return r.status == 0;
}

// Text-like data: compresses about as well as an ecosystem's mix of binaries and web files.
void makeData(const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(42);
    std::string line;
    size_t written = 0;
    while (written < kSize) {
        line.clear();
        for (int w = 0; w < 12; ++w) {
            const uint64_t v = rng();
            line += std::to_string(v % 100000);
            line += (v >> 40) % 3 ? ' ' : ',';
            if ((v >> 50) % 4 == 0)
                line.append(reinterpret_cast<const char*>(&v), 8);
        }
        line += '\n';
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        written += line.size();
    }
}

void report(const char* what, double ours, double theirs, const char* tool)
{
    std::printf("%-34s ours %7.3f s   %-7s %7.3f s   ratio ours/%s = %.2f\n", what, ours, tool, theirs, tool,
                ours / theirs);
}

} // namespace

int main()
{
    TempDir tmp("/tmp");
    const std::string data = tmp / "data.bin";
    makeData(data);

    std::string hex;
    const double md5Ours = bestSeconds([&] { return tr_UpdaterGetMD5(data, &hex) == 0; });
    const double md5Tool = bestSeconds([&] { return tool({"md5sum", data}); });
    report("MD5 of 200 MB", md5Ours, md5Tool, "md5sum");

    if (!tool({"zip", "-q", "-j", tmp / "archive.zip", data}))
        return 1;
    const std::string out = tmp / "out";
    auto clear = [&] { fs::remove_all(out); };
    const double unzipOurs =
        bestSeconds([&] { return tr_updater::unzip(tmp / "archive.zip", out, nullptr) == 0; }, clear);
    const double unzipTool = bestSeconds(
        [&] {
            return tool({"unzip", "-q", "-o", tmp / "archive.zip", "-d", out});
        },
        clear);
    report("Unpack 200 MB archive", unzipOurs, unzipTool, "unzip");

    NginxServer server("bench", "bench");
    fs::create_directories(server.docroot() + "/files");
    fs::rename(data, server.docroot() + "/files/data.zip");
    if (!server.start())
        return 1;
    const std::string url = server.url() + "/files/data.zip";
    CUCurl curl;
    const double dlOurs = bestSeconds([&] { return curl.downloadFile(url, tmp / "dl.zip", "", "") == 0; });
    const double dlTool = bestSeconds([&] { return tool({"curl", "-s", "-f", "-o", tmp / "dl2.zip", url}); });
    report("Download 200 MB from nginx", dlOurs, dlTool, "curl");

    // An install over a tree as large as the archive: every installed file is
    // looked up among the planned ones.
    const std::string tree = tmp / "tree";
    tr_updater::FilePairs planned;
    for (int i = 0; i < kTreeFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/www/%03d/%06d", i / 1000, i);
        if (i % 1000 == 0)
            fs::create_directories(tree + "/www/" + std::string(name + 5, 3));
        std::ofstream(tree + name).put('x');
        planned.emplace_back("src", tree + name);
    }
    std::vector<std::string> stale;
    const double sweepOurs = bestSeconds([&] {
        stale.clear();
        tr_updater::listdirForDelete(tree, "", 0, planned, stale);
        return stale.empty();
    });
    const double sweepTool = bestSeconds([&] { return tool({"find", tree, "-type", "f"}); });
    report("Stale-file scan, 100 000 files", sweepOurs, sweepTool, "find");
    return 0;
}
